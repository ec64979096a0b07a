#include "tools/sample/sample_db.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/btree/page_pool.h"
#include "engine/open_close.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/dos_path.h"

#ifndef KEVSAN_SAMPLE_DATA
#define KEVSAN_SAMPLE_DATA "tools/data"
#endif

namespace kevsan::sample {

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

void PutShort(std::vector<uint8_t>& record, size_t offset, const std::string& text, size_t max) {
    size_t n = std::min(text.size(), max);
    record[offset] = uint8_t(n);
    std::memcpy(record.data() + offset + 1, text.data(), n);
}

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(v >> (8 * i));
}

// Plain file damage, done outside the engine as a crash or a bad disk would.
class RawFile {
  public:
    explicit RawFile(const std::string& hostPath)
        : file_(hostPath, std::ios::binary | std::ios::in | std::ios::out) {}
    // False once an open, seek or write has failed.
    bool ok() const { return bool(file_); }
    int64_t Size() {
        file_.seekg(0, std::ios::end);
        return int64_t(file_.tellg());
    }
    void Write(int64_t at, const std::vector<uint8_t>& bytes) {
        file_.seekp(at);
        file_.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // Writes out what the stream still buffers; the file is cut afterwards by name.
    bool Close() {
        file_.close();
        return !file_.fail();
    }

  private:
    std::fstream file_;
};

std::vector<uint8_t> Section(bool head, uint16_t count, int32_t link, uint8_t fill) {
    std::vector<uint8_t> s(ListingSectionLength, fill);
    if (head) {
        std::memset(s.data(), 0, 4);
    } else {
        s[0] = 1;
    }
    s[ListingSectionLength - 6] = uint8_t(count);
    s[ListingSectionLength - 5] = uint8_t(count >> 8);
    PutU32(s, ListingSectionLength - 4, uint32_t(link));
    return s;
}

// Appends sections at the end of the data file; the chain helpers below lay out chains the
// way the engine writes them (continuations first, the head last).
struct Appender {
    RawFile& file;
    int32_t next;  // record number of the next section appended
    int32_t Add(const std::vector<uint8_t>& section) {
        file.Write(int64_t(next) * ListingSectionLength, section);
        return next++;
    }
};

}  // namespace

std::string BundledListingPath() {
    // Appended rather than joined with operator+, whose inlined copy GCC 12 misreads under
    // link-time optimisation (a false -Wstringop-overread).
    std::string path(KEVSAN_SAMPLE_DATA);
    path.append("/bfds-files.tsv");
    return path;
}

std::vector<ListingEntry> LoadListing(const std::string& tsvPath) {
    std::vector<ListingEntry> entries;
    std::ifstream in(tsvPath);
    std::string line;
    if (!std::getline(in, line)) return entries;  // header
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> f = SplitTabs(line);
        if (f.size() < 3 || f[2].empty()) continue;
        ListingEntry e;
        e.area = uint16_t(std::strtoul(f[0].c_str(), nullptr, 10));
        e.name = f[2];
        if (f.size() > 3) e.size = uint32_t(std::strtoul(f[3].c_str(), nullptr, 10));
        if (f.size() > 4) e.date = f[4];
        if (f.size() > 5) e.description = f[5];
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<uint8_t> MakeListingRecord(const ListingEntry& entry, uint8_t flags) {
    std::vector<uint8_t> r(ListingRecordLength, 0);
    PutShort(r, 4, entry.name, 20);
    r[25] = uint8_t(entry.area);
    r[26] = uint8_t(entry.area >> 8);
    r[30] = flags;
    PutU32(r, 31, entry.size);
    std::string date;
    if (entry.date.size() == 10)
        date =
            entry.date.substr(5, 2) + "-" + entry.date.substr(8, 2) + "-" + entry.date.substr(2, 2);
    PutShort(r, 35, date, 8);
    PutShort(r, 44, entry.description, 255);
    return r;
}

void ListingKeys(KeyDescriptor keys[MaxKeys]) {
    for (int i = 0; i < MaxKeys; ++i) keys[i] = KeyDescriptor{};
    keys[0] = {11, 0};
    keys[1] = {9, 1};
    keys[2] = {12, 0};
}

SampleResult WriteSampleDatabase(const std::string& dosBase,
                                 const std::vector<ListingEntry>& entries,
                                 const SampleOptions& options) {
    SampleResult result;
    if (entries.empty()) {
        result.error = "the listing holds no entries";
        return result;
    }
    std::mt19937 rng(options.seed);
    uint32_t count = options.records != 0 ? options.records : uint32_t(entries.size());

    bool started = EngineStarted;
    if (!started) StartEngine(0, MinimumPoolRequest, 0);
    bool ownBuffer = VarRecBufferSize == 0;
    if (ownBuffer && !CreateVarRecBuffer(512)) {
        result.error = "no memory for the record buffer";
        if (!started) StopEngine();
        return result;
    }
    KeyDescriptor keys[MaxKeys];
    ListingKeys(keys);
    CreateIndexedFile(dosBase, ListingSectionLength, 3, keys);
    IndexedFile* file = nullptr;
    if (EngineOk) OpenIndexedFile(file, dosBase, false, false, false, false);
    if (!EngineOk) {
        result.error = std::string("cannot make the database: ") + std::to_string(EngineError);
        if (ownBuffer) FreeVarRecBuffer();
        if (!started) StopEngine();
        return result;
    }

    std::vector<int32_t> numbers;
    auto add = [&](const std::vector<uint8_t>& record) {
        int32_t n = 0;
        AddVarRecord(file, n, record.data(), uint16_t(record.size()));
        if (!EngineOk) return false;
        numbers.push_back(n);
        result.added.push_back(record);
        return true;
    };
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
        ListingEntry e = entries[i % entries.size()];
        // Further passes over the listing move the entries to areas of their own, so that
        // (area, name) stays unique as on a real disc.
        e.area = uint16_t(e.area + 1000u * (i / entries.size()));
        uint8_t flags = (options.key3Every != 0 && i % options.key3Every == 0) ? 0x08 : 0x00;
        ok = add(MakeListingRecord(e, flags));
    }
    // A duplicate of key 1: the same name in the other letter case, in the same area.
    for (uint32_t d = 0; d < options.duplicates && ok; ++d) {
        // Never a copy of the leading record: it has no keys, so its copy would collide with
        // nothing.
        size_t pick = count > 1 ? 1 + size_t(rng()) % (count - 1) : 0;
        ListingEntry e = entries[pick % entries.size()];
        e.area = uint16_t(e.area + 1000u * (pick / entries.size()));
        for (char& c : e.name)
            c = char(std::islower(uint8_t(c)) ? std::toupper(uint8_t(c))
                                              : std::tolower(uint8_t(c)));
        e.description = "duplicate of an earlier entry";
        ok = add(MakeListingRecord(e, 0));
    }
    // At most `deleted` records go: a pick of one already deleted is not repeated.
    for (uint32_t d = 0; d < options.deleted && ok && numbers.size() > 1; ++d) {
        size_t pick = 1 + size_t(rng()) % (numbers.size() - 1);  // never the leading record
        if (numbers[pick] == 0) continue;
        DeleteVarRecord(file, numbers[pick]);
        ok = EngineOk;
        numbers[pick] = 0;
        result.added[pick].clear();  // no longer in the file
    }
    // Closed even after a failure, so that the caller's engine holds no file of ours.
    CloseIndexedFile(file);
    ok = ok && EngineOk;
    if (ownBuffer) FreeVarRecBuffer();
    if (!started) StopEngine();
    if (!ok) {
        result.error = "an engine operation failed while writing the sample";
        return result;
    }
    result.added.erase(std::remove_if(result.added.begin(), result.added.end(),
                                      [](const std::vector<uint8_t>& r) { return r.empty(); }),
                       result.added.end());

    std::string dataPath = HostPathOf(dosBase + ".DAT");
    RawFile raw(dataPath);
    if (!raw.ok()) {
        result.error = "cannot reopen " + dataPath;
        return result;
    }
    int64_t size = raw.Size();
    Appender app{raw, int32_t(size / ListingSectionLength)};
    for (uint32_t i = 0; i < options.selfLinked; ++i) {
        int32_t cont = app.next;
        app.Add(Section(false, 121, cont, 'S'));  // links to itself
        result.brokenHeads.push_back(Section(true, 122, cont, 'S'));
        app.Add(result.brokenHeads.back());
        ++result.brokenChains;
    }
    for (uint32_t i = 0; i < options.cycles; ++i) {
        int32_t a = app.next;
        app.Add(Section(false, 1, a + 1, 'C'));
        app.Add(Section(false, 1, a, 'C'));
        result.brokenHeads.push_back(Section(true, 122, a + 1, 'C'));
        app.Add(result.brokenHeads.back());
        ++result.brokenChains;
    }
    for (uint32_t i = 0; i < options.oversized; ++i) {
        int32_t link = 0;
        for (int s = 0; s < 542; ++s) link = app.Add(Section(false, 121, link, 'O'));
        result.brokenHeads.push_back(Section(true, 122, link, 'O'));
        app.Add(result.brokenHeads.back());
        ++result.brokenChains;
    }
    if (options.zeroStretch != 0) {
        int32_t first = app.next / 2;
        raw.Write(int64_t(first) * ListingSectionLength,
                  std::vector<uint8_t>(size_t(options.zeroStretch) * ListingSectionLength, 0));
    }
    if (options.garbageHeader) {
        std::vector<uint8_t> junk(ListingSectionLength);
        for (auto& b : junk) b = uint8_t(1 + rng() % 255);
        raw.Write(0, junk);
    }
    result.sections = app.next;
    if (!raw.ok() || !raw.Close()) {
        result.error = "cannot damage " + dataPath;
        return result;
    }
    if (options.truncate != 0) {
        int64_t end = int64_t(app.next) * ListingSectionLength;
        std::error_code ec;
        std::filesystem::resize_file(dataPath, uint64_t(end - options.truncate), ec);
        if (ec) {
            result.error = "cannot cut " + dataPath + ": " + ec.message();
            return result;
        }
    }
    result.ok = true;
    return result;
}

}  // namespace kevsan::sample
