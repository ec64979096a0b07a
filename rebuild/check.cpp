// The check of an indexed file without changing it (see check.h). Both files are opened
// read-only through the host layer and read in large sequential blocks (the data file) or one
// page at a time (the index); nothing goes through an engine operation that could write.
//
// The data file is read twice. The first pass keeps, per slot, its first four bytes, its count
// and its link; every chain and the free chain are then followed in memory, and each slot ends
// up in one state (free, head, broken head, continuation of one chain, stray). The second pass
// assembles every readable record and asks the key builder for its keys. Each index is then
// walked from its root, and its entries, sorted, are merged with the keys the records call for.
#include "rebuild/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>

#include "engine/btree/btree.h"
#include "engine/btree/page_pool.h"
#include "engine/dos_file.h"
#include "engine/var_records.h"
#include "platform/host_file.h"
#include "platform/termination.h"

namespace kevsan {

namespace {

constexpr uint32_t ScanBlockBytes = 1u << 20;
// A record's continuation sections normally lie just below its head; the window of the key
// pass starts this many sections before the head it is loaded for.
constexpr int32_t WindowMargin = 64;
// No sound tree of at most 2^31 entries with 31 or more per page is deeper than this.
constexpr int MaxTreeDepth = 16;

std::string Num(int64_t n) {
    return std::to_string(n);
}

std::string Hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A key string (length byte, bytes) as hex; "empty" for the empty key.
std::string KeyText(const uint8_t* key) {
    return key[0] == 0 ? std::string("(empty)") : Hex(key + 1, key[0]);
}

// A file opened read-only on the host; every read lies within the length taken at open.
struct ReadOnlyFile {
    int fd = -1;
    uint32_t length = 0;
    std::string name;
    ~ReadOnlyFile() {
        uint16_t err = 0;
        if (fd >= 0) HostClose(fd, err);
    }
    bool Open(const std::string& dosName, uint16_t& err) {
        name = dosName;
        fd = HostOpen(dosName, true, err);
        if (fd < 0) return false;
        return HostLength(fd, length, err);
    }
    // Reads count bytes at pos, all of which lie within the file; false with err set when the
    // host call fails or the file gave fewer bytes than it held when opened.
    bool Read(uint32_t pos, uint32_t count, uint8_t* buf, uint16_t& err) const {
        // Each read is a safe point for a break, as each call of the DOS file layer is: the
        // check holds nothing that a halt must settle.
        PollBreak();
        while (count > 0) {
            int32_t got = HostRead(fd, pos, buf, count, err);
            if (got < 0) return false;
            if (got == 0) {
                err = DosGeneralFailure;  // the file became shorter while being read
                return false;
            }
            pos += uint32_t(got);
            buf += got;
            count -= uint32_t(got);
        }
        return true;
    }
};

enum SlotState : uint8_t {
    Unclaimed,     // starts with the marker byte 1, reached by no chain (yet)
    FreeSlot,      // on the free chain
    SoundHead,     // head of a record whose chain can be followed
    BrokenHead,    // head of a record whose chain cannot be followed
    Continuation,  // continuation section of exactly one chain (owner)
    Stray,         // none of these: no head, no marker, not free
};

// Key entries of one index, each as a fixed-width row: the key string (length byte and
// keyLength bytes, zero beyond the length), the record number and the page number (0 for
// keys made from records).
struct KeyRows {
    int keyLength = 0;
    size_t width = 0;
    std::vector<uint8_t> bytes;
    void Init(int length) {
        keyLength = length;
        width = size_t(1 + length + 8);
        bytes.clear();
    }
    size_t size() const { return width == 0 ? 0 : bytes.size() / width; }
    const uint8_t* Key(size_t i) const { return bytes.data() + i * width; }
    int32_t Ref(size_t i) const { return GetI32(Key(i) + 1 + keyLength); }
    int32_t Page(size_t i) const { return GetI32(Key(i) + 1 + keyLength + 4); }
    void Add(const uint8_t* key, int32_t ref, int32_t page) {
        const size_t at = bytes.size();
        bytes.resize(at + width, 0);
        uint8_t* row = bytes.data() + at;
        const uint8_t n = std::min<uint8_t>(key[0], uint8_t(keyLength));
        row[0] = n;
        std::memcpy(row + 1, key + 1, n);
        PutI32(row + 1 + keyLength, ref);
        PutI32(row + 1 + keyLength + 4, page);
    }
    // Row order: key, then record number (the order of an index with duplicates).
    int Compare(size_t a, size_t b) const {
        return CompareKeys(Key(a), Key(b), Ref(a), Ref(b), true);
    }
    std::vector<uint32_t> SortedOrder() const {
        std::vector<uint32_t> order(size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(),
                  [this](uint32_t a, uint32_t b) { return Compare(a, b) < 0; });
        return order;
    }
};

struct Checker {
    const CheckRequest& rq;
    CheckResult& out;
    ReadOnlyFile data;
    ReadOnlyFile index;
    int32_t s = 0;  // section length

    // Data header as read.
    int32_t freeHead = -1, freeCount = 0, slotsUsed = 0;
    int32_t n = 0;  // slots examined: those handed out that the file holds
    bool dataUsable = false;

    std::vector<int32_t> first;
    std::vector<int32_t> link;
    std::vector<uint16_t> count;
    std::vector<uint8_t> state;
    std::vector<int32_t> owner;

    KeyRows expected[MaxKeys];
    int32_t rowSize = 0;
    int32_t rowOffset[MaxKeys] = {};
    bool indexUsable = false;

    Checker(const CheckRequest& request, CheckResult& result) : rq(request), out(result) {}

    void Report(CheckKind kind, uint16_t keyNo, int32_t where, std::string text) {
        const int k = int(kind);
        if (out.counts[k] < rq.perKindLimit)
            out.problems.push_back(CheckProblem{kind, keyNo, where, std::move(text)});
        ++out.counts[k];
        ++out.totalProblems;
    }

    bool CouldNot(const std::string& why, uint16_t err) {
        out.outcome = CheckOutcome::CouldNotCheck;
        out.failure = why;
        out.dosError = err;
        return false;
    }
    bool ReadFailed(const ReadOnlyFile& f, uint16_t err) {
        return CouldNot(f.name + " cannot be read: DOS error " + Num(err), err);
    }

    bool Run();
    bool OpenFiles();
    bool CheckDataHeader();
    bool ScanSections();
    void FollowFreeChain();
    void FollowChains();
    bool BuildExpectedKeys();
    bool CheckIndex(uint16_t k);
};

bool Checker::OpenFiles() {
    std::string dataPart, indexPart, dataName, indexName;
    SplitNames(rq.name, dataPart, indexPart);
    ForceExtension(dataName, dataPart, "DAT");
    uint16_t err = 0;
    if (!data.Open(dataName, err))
        return CouldNot(dataName + " cannot be opened: DOS error " + Num(err), err);
    if (rq.keyCount > 0) {
        ForceExtension(indexName, indexPart, "IX");
        if (!index.Open(indexName, err))
            return CouldNot(indexName + " cannot be opened: DOS error " + Num(err), err);
    }
    return true;
}

bool Checker::CheckDataHeader() {
    if (data.length < uint32_t(DataHeaderBytes)) {
        Report(CheckKind::DataHeader, 0, 0,
               "data header cut short: the data file holds " + Num(data.length) + " bytes");
        return true;
    }
    uint8_t h[DataHeaderBytes];
    uint16_t err = 0;
    if (!data.Read(0, DataHeaderBytes, h, err)) return ReadFailed(data, err);
    freeHead = GetI32(h);
    freeCount = GetI32(h + 4);
    slotsUsed = GetI32(h + 8);
    const int32_t recordLength = GetI32(h + 12);
    const uint8_t keyCount = h[16];
    const uint8_t modified = h[20];
    if (recordLength != s)
        Report(CheckKind::DataHeader, 0, 0,
               "data header: record length " + Num(recordLength) + ", " + Num(s) + " expected");
    if (keyCount != rq.keyCount)
        Report(CheckKind::DataHeader, 0, 0,
               "data header: key count " + Num(keyCount) + ", " + Num(rq.keyCount) + " expected");
    if (modified != 0)
        Report(CheckKind::ModifiedFlag, 0, 0,
               "data header: modified flag set (" + Num(modified) +
                   "): the file was not closed cleanly");
    if (slotsUsed < 0) {
        Report(CheckKind::DataHeader, 0, 0, "data header: slots used " + Num(slotsUsed));
        slotsUsed = 0;
    }
    if (freeCount < 0 || freeCount > slotsUsed)
        Report(CheckKind::DataHeader, 0, 0,
               "data header: free count " + Num(freeCount) + " with " + Num(slotsUsed) +
                   " slots used");
    if (freeHead != -1 && (freeHead < 1 || freeHead > slotsUsed))
        Report(CheckKind::FreeChain, 0, 0,
               "data header: free-chain head " + Num(freeHead) + " is no slot");

    if (data.length < uint32_t(s)) {
        Report(CheckKind::DataFileLength, 0, 0,
               "data file cut short: " + Num(data.length) + " bytes, less than its header slot");
        n = 0;
        dataUsable = true;
        return true;
    }
    const int64_t fileSlots = int64_t(data.length / uint32_t(s)) - 1;
    const uint32_t rest = data.length % uint32_t(s);
    if (slotsUsed > fileSlots) {
        Report(CheckKind::DataFileLength, 0, 0,
               "data file cut short: it ends after slot " + Num(fileSlots) + " of " +
                   Num(slotsUsed) + " used" + (rest != 0 ? " and a part of a slot" : ""));
    } else if (fileSlots > slotsUsed || rest != 0) {
        const int64_t beyond = int64_t(data.length) - (int64_t(slotsUsed) + 1) * s;
        Report(CheckKind::DataFileLength, 0, 0,
               "data file holds " + Num(beyond) + " bytes beyond its last slot " + Num(slotsUsed));
    }
    n = int32_t(std::min<int64_t>(slotsUsed, fileSlots));
    dataUsable = true;
    return true;
}

bool Checker::ScanSections() {
    first.assign(size_t(n) + 1, 0);
    link.assign(size_t(n) + 1, 0);
    count.assign(size_t(n) + 1, 0);
    state.assign(size_t(n) + 1, Unclaimed);
    owner.assign(size_t(n) + 1, 0);
    const int32_t perBlock = std::max<int32_t>(1, int32_t(ScanBlockBytes / uint32_t(s)));
    std::vector<uint8_t> block(size_t(perBlock) * size_t(s));
    uint16_t err = 0;
    for (int32_t from = 1; from <= n; from += perBlock) {
        const int32_t take = std::min(perBlock, n - from + 1);
        if (!data.Read(uint32_t(from) * uint32_t(s), uint32_t(take) * uint32_t(s), block.data(),
                       err))
            return ReadFailed(data, err);
        for (int32_t i = 0; i < take; ++i) {
            const uint8_t* p = block.data() + size_t(i) * size_t(s);
            const size_t slot = size_t(from + i);
            first[slot] = GetI32(p);
            count[slot] = GetU16(p + s - 6);
            link[slot] = GetI32(p + s - 4);
        }
    }
    return true;
}

void Checker::FollowFreeChain() {
    int32_t p = freeHead;
    int32_t prev = 0;
    int32_t held = 0;
    bool clean = true;
    auto from = [&] { return prev == 0 ? std::string("data header") : "free slot " + Num(prev); };
    while (p != -1) {
        if (p < 1 || p > slotsUsed) {
            if (prev != 0)  // a bad head is reported with the header
                Report(CheckKind::FreeChain, 0, prev,
                       "free chain: " + from() + " links to " + Num(p) + ", which is no slot");
            clean = false;
            break;
        }
        if (p > n) {
            Report(CheckKind::FreeChain, 0, prev,
                   "free chain: " + from() + " links to slot " + Num(p) +
                       ", beyond the end of the file");
            clean = false;
            break;
        }
        if (state[size_t(p)] == FreeSlot) {
            Report(CheckKind::FreeChain, 0, p,
                   "free chain: " + from() + " links back to slot " + Num(p) + " (a cycle)");
            clean = false;
            break;
        }
        state[size_t(p)] = FreeSlot;
        ++held;
        prev = p;
        p = first[size_t(p)];
    }
    if (clean && held != freeCount)
        Report(CheckKind::FreeChain, 0, 0,
               "free chain holds " + Num(held) + " slots, the header counts " + Num(freeCount));
    out.freeSlots = held;
}

void Checker::FollowChains() {
    for (int32_t r = 1; r <= n; ++r) {
        uint8_t& st = state[size_t(r)];
        if (st == FreeSlot) continue;
        if (first[size_t(r)] == 0)
            st = SoundHead;
        else if ((first[size_t(r)] & 0xFF) != 1)
            st = Stray;
    }
    const int32_t headData = s - 6;
    const int32_t contData = s - 7;
    for (int32_t r = 1; r <= n; ++r) {
        if (state[size_t(r)] != SoundHead) continue;
        ++out.recordsInUse;
        const std::string rec = "record " + Num(r) + ": ";
        std::string broken;  // why the chain cannot be followed; empty while it can
        bool reported = false;
        uint32_t total = count[size_t(r)];
        if (total < 4 || int32_t(total) > headData)
            broken = "its head holds " + Num(total) + " bytes";
        int32_t prev = r;
        int32_t l = broken.empty() ? link[size_t(r)] : 0;
        int sections = 0;
        while (l != 0) {
            const std::string at = "section " + Num(prev) + " links to " + Num(l);
            if (++sections >= MaxChainSections) {
                broken = "more than " + Num(MaxChainSections - 1) + " continuation sections";
                break;
            }
            if (l < 1 || l > slotsUsed) {
                broken = at + ", which is no slot";
                break;
            }
            if (l > n) {
                broken = at + ", beyond the end of the file";
                break;
            }
            if (l == prev) {
                broken = "section " + Num(l) + " links to itself";
                break;
            }
            const uint8_t ls = state[size_t(l)];
            if (ls == FreeSlot) {
                Report(CheckKind::FreeInUse, 0, r,
                       rec + "section " + Num(l) + " of its chain is on the free chain");
                reported = true;
                break;
            }
            if (ls == SoundHead || ls == BrokenHead) {
                broken = at + ", the head of a record";
                break;
            }
            if (ls == Stray) {
                broken = at + ", which is no continuation section";
                break;
            }
            if (ls == Continuation) {
                if (owner[size_t(l)] == r) {
                    broken = at + ", which is already in its chain (a cycle)";
                } else {
                    Report(CheckKind::SharedSection, 0, r,
                           rec + "section " + Num(l) + " is also in the chain of record " +
                               Num(owner[size_t(l)]));
                    reported = true;
                }
                break;
            }
            const uint16_t c = count[size_t(l)];
            if (c > contData) {
                broken = "section " + Num(l) + " holds " + Num(c) + " bytes, more than fit";
                break;
            }
            if (total + c > MaxVarRecordLength) {
                broken = "longer than " + Num(MaxVarRecordLength) + " bytes";
                break;
            }
            state[size_t(l)] = Continuation;
            owner[size_t(l)] = r;
            total += c;
            prev = l;
            l = link[size_t(l)];
        }
        if (!broken.empty() || reported) {
            state[size_t(r)] = BrokenHead;
            if (!broken.empty())
                Report(CheckKind::BrokenChain, 0, r, rec + "chain broken: " + broken);
        }
    }
    for (int32_t r = 1; r <= n; ++r) {
        const uint8_t st = state[size_t(r)];
        if (st == Unclaimed) {
            Report(CheckKind::StraySection, 0, r,
                   "section " + Num(r) + " is a continuation in no record's chain");
        } else if (st == Stray) {
            uint8_t b[4];
            PutI32(b, first[size_t(r)]);
            Report(CheckKind::StraySection, 0, r,
                   "slot " + Num(r) + " is no record, no continuation and not free (starts " +
                       Hex(b, 4) + ")");
        }
    }
    out.slots = n;
}

bool Checker::BuildExpectedKeys() {
    for (uint16_t k = 1; k <= rq.keyCount; ++k) expected[k - 1].Init(rq.keys[k - 1].keyLength);
    if (rq.keyBuilder == nullptr || rq.keyCount == 0) return true;

    // Bytes beyond a record's length read as zero to the key builder, as in the key passes.
    std::vector<uint8_t> record(MaxVarRecordLength + size_t(s), 0);
    uint32_t dirtyEnd = 0;
    const int32_t perWindow = std::max<int32_t>(1, int32_t(ScanBlockBytes / uint32_t(s)));
    std::vector<uint8_t> window(size_t(perWindow) * size_t(s));
    std::vector<uint8_t> single(static_cast<size_t>(s), 0);
    int32_t windowFirst = 0, windowCount = 0;
    uint16_t err = 0;
    auto section = [&](int32_t slot, const uint8_t*& at) {
        if (slot >= windowFirst && slot < windowFirst + windowCount) {
            at = window.data() + size_t(slot - windowFirst) * size_t(s);
            return true;
        }
        at = single.data();
        return data.Read(uint32_t(slot) * uint32_t(s), uint32_t(s), single.data(), err);
    };
    uint8_t key[1 + MaxKeyLength];
    for (int32_t r = 1; r <= n; ++r) {
        if (state[size_t(r)] != SoundHead) continue;
        if (r >= windowFirst + windowCount) {
            windowFirst = std::max<int32_t>(1, r - WindowMargin);
            windowCount = std::min(perWindow, n - windowFirst + 1);
            if (!data.Read(uint32_t(windowFirst) * uint32_t(s), uint32_t(windowCount) * uint32_t(s),
                           window.data(), err))
                return ReadFailed(data, err);
        }
        uint32_t length = 0;
        const uint8_t* p = nullptr;
        if (!section(r, p)) return ReadFailed(data, err);
        std::memcpy(record.data(), p, count[size_t(r)]);
        length = count[size_t(r)];
        for (int32_t l = link[size_t(r)]; l != 0; l = link[size_t(l)]) {
            if (!section(l, p)) return ReadFailed(data, err);
            std::memcpy(record.data() + length, p + 1, count[size_t(l)]);
            length += count[size_t(l)];
        }
        if (dirtyEnd > length) std::memset(record.data() + length, 0, dirtyEnd - length);
        dirtyEnd = length;

        for (uint16_t k = 1; k <= rq.keyCount; ++k) {
            std::string text = rq.keyBuilder(record.data(), k);
            if (text.size() > size_t(MaxKeyLength)) text.resize(MaxKeyLength);
            if (text.empty() && !rq.indexEmptyKeys) continue;
            key[0] = uint8_t(text.size());
            std::memcpy(key + 1, text.data(), text.size());
            if (text.size() > rq.keys[k - 1].keyLength) {
                Report(CheckKind::MissingKey, k, r,
                       "record " + Num(r) + ": its key " + Num(k) + " (" + KeyText(key) +
                           ") is longer than the index's " + Num(rq.keys[k - 1].keyLength) +
                           " bytes");
                continue;
            }
            expected[k - 1].Add(key, r, 0);
        }
    }
    return true;
}

// One key's tree, walked from its root in key order; its entries go to `found`.
struct TreeWalk {
    Checker& c;
    uint16_t k;
    int keyLength;
    bool duplicates;
    int32_t pageSize;
    int32_t pagesUsed;
    int32_t pagesInFile;
    std::vector<uint8_t> pageState;  // 0 unseen, 1 in the tree, 2 on the free chain
    KeyRows& found;
    bool orderFault = false;
    bool failed = false;  // a read failed: the check cannot go on
    uint16_t err = 0;
    int leafDepth = 0;
    bool depthReported = false;
    uint8_t lastKey[1 + MaxKeyLength] = {};
    int32_t lastRef = 0;
    bool haveLast = false;

    std::string Where(int32_t page) const { return "key " + Num(k) + ", page " + Num(page); }

    void Entry(const uint8_t* key, int32_t ref, int32_t page) {
        if (haveLast) {
            const int order = CompareKeys(lastKey, key, lastRef, ref, duplicates);
            const int bytes = CompareKeys(lastKey, key, 0, 0, false);
            if (order >= 0) orderFault = true;  // the rows must be sorted for the merge
            if (bytes == 0 && !duplicates)
                c.Report(CheckKind::DuplicateKey, k, page,
                         Where(page) + ": key " + KeyText(key) + " twice, for records " +
                             Num(lastRef) + " and " + Num(ref));
            else if (order == 0)
                c.Report(CheckKind::DuplicateKey, k, page,
                         Where(page) + ": the entry of record " + Num(ref) + ", key " +
                             KeyText(key) + ", twice");
            else if (order > 0)
                c.Report(CheckKind::KeyOrder, k, page,
                         Where(page) + ": key " + KeyText(key) + " of record " + Num(ref) +
                             " is out of key order");
        }
        std::memcpy(lastKey, key, size_t(1 + key[0]));
        lastRef = ref;
        haveLast = true;
        found.Add(key, ref, page);
    }

    void Walk(int32_t page, int depth, int32_t parent) {
        if (failed) return;
        const std::string from = parent == 0 ? "the key header" : "page " + Num(parent);
        if (page < 1 || page > pagesUsed) {
            c.Report(CheckKind::PageDamaged, k, parent,
                     "key " + Num(k) + ": " + from + " links to page " + Num(page) +
                         ", which is no page of the key");
            return;
        }
        if (page > pagesInFile) {
            c.Report(CheckKind::PageDamaged, k, page,
                     Where(page) + " lies beyond the end of the index file");
            return;
        }
        if (pageState[size_t(page)] != 0) {
            c.Report(CheckKind::PageDamaged, k, page,
                     Where(page) + " is linked twice (again from " + from + ")");
            return;
        }
        pageState[size_t(page)] = 1;
        if (depth > MaxTreeDepth) {
            c.Report(CheckKind::LeafDepth, k, page,
                     Where(page) + " lies deeper than " + Num(MaxTreeDepth) + " levels");
            return;
        }
        IndexPage image;
        std::memset(image.image, 0, sizeof image.image);
        const uint32_t pos = uint32_t(page) * uint32_t(c.rowSize) + uint32_t(c.rowOffset[k - 1]);
        if (!c.index.Read(pos, uint32_t(pageSize), image.image, err)) {
            failed = true;
            return;
        }
        const int entries = PageCount(image);
        if (entries > MaxPageEntries) {
            c.Report(CheckKind::PageDamaged, k, page,
                     Where(page) + " holds " + Num(entries) + " entries, more than a page can");
            return;
        }
        UnpackPage(image, uint8_t(keyLength));
        const int least = parent == 0 ? 1 : MinPageEntries;
        if (entries < least)
            c.Report(CheckKind::PageFill, k, page,
                     Where(page) + " holds " + Num(entries) + " entries, fewer than " + Num(least));
        bool leaf = PageLeftChild(image) == 0;
        for (int i = 1; i <= entries; ++i) {
            if ((EntryChild(image, i) == 0) != leaf) {
                c.Report(CheckKind::PageDamaged, k, page,
                         Where(page) + " mixes leaf and inner entries");
                leaf = true;  // its entries are taken, its links not followed
                break;
            }
        }
        for (int i = 1; i <= entries; ++i) {
            uint8_t* key = EntryKey(image, i);
            if (key[0] > keyLength) {
                c.Report(CheckKind::PageDamaged, k, page,
                         Where(page) + ": entry " + Num(i) + " has a key of " + Num(key[0]) +
                             " bytes, longer than the key's " + Num(keyLength));
                key[0] = uint8_t(keyLength);
            }
        }
        if (leaf) {
            if (leafDepth == 0) leafDepth = depth;
            // Said once per key: every leaf after a misplaced one would differ as well.
            if (depth != leafDepth && !depthReported) {
                depthReported = true;
                c.Report(CheckKind::LeafDepth, k, page,
                         Where(page) + " is a leaf at depth " + Num(depth) + ", the first at " +
                             Num(leafDepth) + ": the leaves are not at one depth");
            }
            for (int i = 1; i <= entries; ++i)
                Entry(EntryKey(image, i), EntryDataRef(image, i), page);
            return;
        }
        Walk(PageLeftChild(image), depth + 1, page);
        for (int i = 1; i <= entries && !failed; ++i) {
            Entry(EntryKey(image, i), EntryDataRef(image, i), page);
            Walk(EntryChild(image, i), depth + 1, page);
        }
    }
};

bool Checker::CheckIndex(uint16_t k) {
    const KeyDescriptor& d = rq.keys[k - 1];
    const int32_t pageSize = PageSizeOf(d.keyLength);
    const std::string key = "key " + Num(k);
    uint8_t h[KeyHeaderBytes];
    uint16_t err = 0;
    if (!index.Read(uint32_t(rowOffset[k - 1]), KeyHeaderBytes, h, err))
        return ReadFailed(index, err);
    const int32_t freeHeadK = GetI32(h);
    const int32_t freeCountK = GetI32(h + 4);
    int32_t pagesUsed = GetI32(h + 8);
    const int32_t headerPageSize = GetI32(h + 12);
    const int32_t root = GetI32(h + 16);
    const uint8_t dup = h[20];
    const int32_t entryCount = GetI32(h + 22);
    if (headerPageSize != pageSize)
        Report(CheckKind::IndexHeader, k, 0,
               key + " header: page size " + Num(headerPageSize) + ", " + Num(pageSize) +
                   " for keys of " + Num(d.keyLength) + " bytes");
    if ((dup != 0) != (d.duplicates != 0))
        Report(CheckKind::IndexHeader, k, 0,
               key + " header: duplicates flag " + Num(dup) + ", " +
                   (d.duplicates != 0 ? "duplicates" : "no duplicates") + " expected");
    if (pagesUsed < 0) {
        Report(CheckKind::IndexHeader, k, 0, key + " header: pages used " + Num(pagesUsed));
        pagesUsed = 0;
    }
    if (freeCountK < 0 || freeCountK > pagesUsed)
        Report(CheckKind::IndexHeader, k, 0,
               key + " header: free count " + Num(freeCountK) + " with " + Num(pagesUsed) +
                   " pages used");
    if (entryCount < 0)
        Report(CheckKind::IndexHeader, k, 0, key + " header: entry count " + Num(entryCount));
    const int32_t rowsInFile = int32_t(index.length / uint32_t(rowSize)) - 1;
    // The last row may end early for a key whose slot is not the row's last, but every page of
    // a key must be whole.
    int32_t pagesInFile = rowsInFile;
    if (int64_t(rowsInFile + 1) * rowSize + rowOffset[k - 1] + pageSize <= int64_t(index.length))
        ++pagesInFile;
    if (pagesUsed > pagesInFile)
        Report(CheckKind::IndexFileLength, k, 0,
               key + ": " + Num(pagesUsed) + " pages used, the index file holds " +
                   Num(std::max(pagesInFile, 0)));
    pagesInFile = std::clamp(pagesInFile, 0, pagesUsed);

    KeyRows found;
    found.Init(d.keyLength);
    TreeWalk w{*this, k, d.keyLength, dup != 0, pageSize, pagesUsed, pagesInFile, {}, found};
    w.pageState.assign(size_t(pagesInFile) + 1, 0);
    if (root != 0) w.Walk(root, 1, 0);
    if (w.failed) return ReadFailed(index, w.err);
    out.entries[k - 1] = int32_t(found.size());
    if (entryCount != int32_t(found.size()))
        Report(
            CheckKind::EntryCount, k, 0,
            key + " header: " + Num(entryCount) + " entries, the tree holds " + Num(found.size()));

    // The index free chain: every page on it once, none in the tree.
    int32_t p = freeHeadK;
    int32_t prev = 0;
    int32_t held = 0;
    bool clean = true;
    while (p != -1) {
        const std::string from = prev == 0 ? key + " header" : key + ", free page " + Num(prev);
        if (p < 1 || p > pagesUsed || p > pagesInFile) {
            Report(CheckKind::IndexFreeChain, k, prev,
                   from + " links to " + Num(p) + ", which is no page in the file");
            clean = false;
            break;
        }
        uint8_t& ps = w.pageState[size_t(p)];
        if (ps == 1) {
            Report(CheckKind::PageFreeAndInTree, k, p,
                   key + ", page " + Num(p) + " is on the free chain and in the tree");
            clean = false;
            break;
        }
        if (ps == 2) {
            Report(CheckKind::IndexFreeChain, k, p,
                   from + " links back to page " + Num(p) + " (a cycle)");
            clean = false;
            break;
        }
        ps = 2;
        ++held;
        uint8_t l[4];
        const uint32_t pos = uint32_t(p) * uint32_t(rowSize) + uint32_t(rowOffset[k - 1]);
        if (!index.Read(pos, 4, l, err)) return ReadFailed(index, err);
        prev = p;
        p = GetI32(l);
    }
    if (clean && held != freeCountK)
        Report(CheckKind::IndexFreeChain, k, 0,
               key + ": the free chain holds " + Num(held) + " pages, the header counts " +
                   Num(freeCountK));
    for (int32_t q = 1; q <= pagesInFile; ++q)
        if (w.pageState[size_t(q)] == 0)
            Report(CheckKind::IndexFreeChain, k, q,
                   key + ", page " + Num(q) + " is neither in the tree nor free");

    // The cross-check: the entries against the keys the records call for, both in row order.
    if (!dataUsable || rq.keyBuilder == nullptr) return true;
    const KeyRows& want = expected[k - 1];
    const std::vector<uint32_t> wantOrder = want.SortedOrder();
    std::vector<uint32_t> foundOrder;
    if (w.orderFault) {
        foundOrder = found.SortedOrder();
    } else {
        foundOrder.resize(found.size());
        std::iota(foundOrder.begin(), foundOrder.end(), 0u);
    }
    // Records whose keys collide where the index allows no duplicates: a rebuild keeps the
    // first and drops the others, so neither may be missed by the index on its own.
    std::vector<bool> colliding(want.size(), false);
    if (d.duplicates == 0) {
        for (size_t i = 1; i < wantOrder.size(); ++i) {
            const uint32_t a = wantOrder[i - 1], b = wantOrder[i];
            if (CompareKeys(want.Key(a), want.Key(b), 0, 0, false) != 0) continue;
            colliding[a] = colliding[b] = true;
            Report(CheckKind::DuplicateKey, k, want.Ref(b),
                   "records " + Num(want.Ref(a)) + " and " + Num(want.Ref(b)) + " have the same " +
                       key + " (" + KeyText(want.Key(b)) + "), which allows no duplicates");
        }
    }
    auto stray = [&](size_t f) {
        const int32_t r = found.Ref(f);
        const std::string at =
            key + ", page " + Num(found.Page(f)) + ": entry " + KeyText(found.Key(f)) + " ";
        if (r < 1 || r > slotsUsed) {
            Report(CheckKind::StrayEntry, k, found.Page(f),
                   at + "points at record " + Num(r) + ", which is no slot");
        } else if (r > n) {
            Report(CheckKind::StrayEntry, k, found.Page(f),
                   at + "points at record " + Num(r) + ", beyond the end of the data file");
        } else {
            switch (state[size_t(r)]) {
                case BrokenHead:
                    return;  // its broken chain is reported
                case SoundHead:
                    Report(CheckKind::StrayEntry, k, found.Page(f),
                           at + "points at record " + Num(r) + ", whose key is another");
                    return;
                case FreeSlot:
                    Report(CheckKind::StrayEntry, k, found.Page(f),
                           at + "points at record " + Num(r) + ", a free slot");
                    return;
                default:
                    Report(CheckKind::StrayEntry, k, found.Page(f),
                           at + "points at slot " + Num(r) + ", which holds no record");
                    return;
            }
        }
    };
    size_t i = 0, j = 0;
    while (i < wantOrder.size() || j < foundOrder.size()) {
        if (j > 0 && j < foundOrder.size() &&
            found.Compare(foundOrder[j - 1], foundOrder[j]) == 0) {
            ++j;  // the same entry twice is reported by the walk
            continue;
        }
        int c;
        if (i == wantOrder.size())
            c = 1;
        else if (j == foundOrder.size())
            c = -1;
        else
            c = CompareKeys(want.Key(wantOrder[i]), found.Key(foundOrder[j]),
                            want.Ref(wantOrder[i]), found.Ref(foundOrder[j]), true);
        if (c == 0) {
            ++i;
            ++j;
        } else if (c < 0) {
            const uint32_t e = wantOrder[i++];
            if (!colliding[e])
                Report(CheckKind::MissingKey, k, want.Ref(e),
                       "record " + Num(want.Ref(e)) + " lacks its " + key + " (" +
                           KeyText(want.Key(e)) + ")");
        } else {
            stray(foundOrder[j++]);
        }
    }
    return true;
}

bool Checker::Run() {
    s = rq.recordLength;
    if (s < MinRecordLength || s > int32_t(MaxVarRecordLength) || rq.keyCount > MaxKeys)
        return CouldNot(
            "no check of record length " + Num(s) + " and " + Num(rq.keyCount) + " keys", 0);
    for (uint16_t k = 1; k <= rq.keyCount; ++k) {
        const uint8_t length = rq.keys[k - 1].keyLength;
        if (length < 1 || length > MaxKeyLength)
            return CouldNot("no check of key " + Num(k) + " with length " + Num(length), 0);
        rowOffset[k - 1] = rowSize;
        rowSize += PageSizeOf(length);
    }
    if (!OpenFiles()) return false;
    if (!CheckDataHeader()) return false;
    if (dataUsable) {
        if (!ScanSections()) return false;
        FollowFreeChain();
        FollowChains();
        // What each later step no longer needs goes before the next one takes its tables.
        std::vector<int32_t>().swap(first);
        std::vector<int32_t>().swap(owner);
        if (!BuildExpectedKeys()) return false;
        std::vector<int32_t>().swap(link);
        std::vector<uint16_t>().swap(count);
    }
    if (rq.keyCount > 0) {
        if (index.length < uint32_t(rowSize)) {
            Report(CheckKind::IndexFileLength, 0, 0,
                   "index file cut short: " + Num(index.length) + " bytes, its key headers take " +
                       Num(rowSize));
        } else {
            for (uint16_t k = 1; k <= rq.keyCount; ++k)
                if (!CheckIndex(k)) return false;
        }
    }
    out.outcome = out.totalProblems == 0 ? CheckOutcome::Sound : CheckOutcome::Damaged;
    return true;
}

}  // namespace

const char* CheckKindName(CheckKind kind) {
    static const char* const names[CheckKindCount] = {
        "data header",
        "modified flag",
        "data file length",
        "broken chain",
        "section in two chains",
        "stray section",
        "free chain",
        "slot free and in use",
        "key header",
        "index file length",
        "damaged page",
        "key order",
        "page fill",
        "leaf depth",
        "entry count",
        "index free chain",
        "page free and in the tree",
        "missing key",
        "stray entry",
        "duplicate key",
    };
    const int k = int(kind);
    return k >= 0 && k < CheckKindCount ? names[k] : "problem";
}

CheckResult CheckIndexedFile(const CheckRequest& request) {
    CheckResult result;
    // The check holds its tables in ordinary memory; a file too large for it cannot be
    // checked, which is said as such rather than ending the program.
    try {
        Checker checker(request, result);
        checker.Run();
    } catch (const std::bad_alloc&) {
        CheckResult none;
        none.outcome = CheckOutcome::CouldNotCheck;
        none.failure = "not enough memory to check " + request.name;
        none.dosError = DosNoMemory;
        return none;
    } catch (const std::length_error&) {
        CheckResult none;
        none.outcome = CheckOutcome::CouldNotCheck;
        none.failure = "not enough memory to check " + request.name;
        none.dosError = DosNoMemory;
        return none;
    }
    return result;
}

}  // namespace kevsan
