// The problem report read back as text: reports as the rebuild writes them (hand-made entries
// and a real rebuild's report), reports that were added to by a later run, cut or damaged
// reports, and a bounded sweep of cut and scrambled reports in which every byte of the file
// must be shown exactly once and nothing may crash.
#include "driver/report_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "driver/key_packing.h"
#include "driver/listing_key.h"

namespace kevsan {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void Append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// A listing record of `size` bytes with a name and an area.
Bytes Listing(const std::string& name, uint16_t area, size_t size = ListingRecordBytes) {
    Bytes r(std::max<size_t>(size, 27), 0);
    r[4] = uint8_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) r[5 + i] = uint8_t(name[i]);
    r[25] = uint8_t(area & 0xFF);
    r[26] = uint8_t(area >> 8);
    r.resize(size);  // a short record: what lies beyond its end is gone
    return r;
}

std::string Key1(const std::string& name, uint16_t area) {
    return WordKey(area) + PackPrintable(name, 9);
}

Bytes UnreadableEntry(const Bytes& head) {
    Bytes e = Text("Data not readable\r\nDump follows\r\n");
    Append(e, head);
    return e;
}

Bytes DuplicateEntry(const std::string& key, int k, const Bytes& record) {
    Bytes e = Text("Key " + key + "\r\nwith Number " + std::to_string(k) +
                   " duplicate!\r\nDump follows\r\n");
    Append(e, record);
    return e;
}

// Every byte of the file belongs to exactly one entry, in order.
void ExpectWholeFileShown(const ParsedReport& r, size_t size) {
    size_t pos = 0;
    for (const ReportEntry& e : r.entries) {
        ASSERT_EQ(e.offset, pos);
        ASSERT_GE(e.dumpAt, e.offset);
        pos = e.dumpAt + e.dump.size();
    }
    EXPECT_EQ(pos, size);
}

TEST(ReportViewTest, EntriesAsTheRebuildWritesThem) {
    const Bytes head = Listing("BROKEN.ZIP", 3, ListingHeadSectionBytes);
    const Bytes record = Listing("UNIQ12.ZIP", 1);
    // Packed key bytes that hold CR and LF themselves.
    const std::string crlfKey = std::string("\x00\x02\r\n", 4) + PackPrintable("X", 7);
    struct Case {
        const char* what;
        Bytes file;
        std::vector<ReportEntry::Kind> kinds;
        std::vector<int> runs;
        std::vector<size_t> dumpSizes;
        std::vector<bool> cut;
    };
    Bytes plain = UnreadableEntry(head);
    Append(plain, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 1, record));
    Append(plain, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 3, record));
    Bytes appended = plain;  // an interrupted run's entries, then a whole run's
    Append(appended, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 1, record));
    Append(appended, UnreadableEntry(head));
    Bytes cutInDump = UnreadableEntry(head);
    Append(cutInDump, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 2, record));
    cutInDump.resize(cutInDump.size() - 100);
    Bytes cutThenNewRun = DuplicateEntry(Key1("A.ZIP", 2), 2, record);
    cutThenNewRun.resize(cutThenNewRun.size() - 200);  // a run killed while writing its dump
    Append(cutThenNewRun, DuplicateEntry(Key1("A.ZIP", 2), 1, record));
    Bytes shortRecord = DuplicateEntry(Key1("S.ZIP", 4), 1, Listing("S.ZIP", 4, 60));
    Append(shortRecord, UnreadableEntry(head));
    Bytes garbageFirst = Text("garbage\r\n");
    Append(garbageFirst, UnreadableEntry(head));
    Bytes cutInHead = UnreadableEntry(head);
    Append(cutInHead, Text("Key \x01\x02\r\nwith Num"));
    const Bytes dumpHoldsText = DuplicateEntry(Key1("T.ZIP", 5), 1, [&] {
        Bytes r = Listing("T.ZIP", 5);
        const Bytes text = Text("Key 12345678901\r\nwith");
        std::copy(text.begin(), text.end(), r.begin() + 100);
        return r;
    }());
    using K = ReportEntry::Kind;
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}, {}, {}},
        {"one run",
         plain,
         {K::Unreadable, K::Duplicate, K::Duplicate},
         {1, 1, 1},
         {128, 441, 441},
         {false, false, false}},
        {"added to by a later run",
         appended,
         {K::Unreadable, K::Duplicate, K::Duplicate, K::Duplicate, K::Unreadable},
         {1, 1, 1, 2, 3},
         {128, 441, 441, 441, 128},
         {false, false, false, false, false}},
        {"cut inside a dump",
         cutInDump,
         {K::Unreadable, K::Duplicate},
         {1, 1},
         {128, 341},
         {false, true}},
        {"a cut entry, then a later run",
         cutThenNewRun,
         {K::Duplicate, K::Duplicate},
         {1, 2},
         {241, 441},
         {false, false}},
        {"a record shorter than a listing",
         shortRecord,
         {K::Duplicate, K::Unreadable},
         {1, 2},
         {60, 128},
         {false, false}},
        {"bytes before the first entry",
         garbageFirst,
         {K::Unrecognised, K::Unreadable},
         {1, 1},
         {9, 128},
         {false, false}},
        {"cut inside an entry's head",
         cutInHead,
         {K::Unreadable, K::Unrecognised},
         {1, 1},
         {128, 16},
         {false, false}},
        {"key bytes with CR LF",
         DuplicateEntry(crlfKey, 1, record),
         {K::Duplicate},
         {1},
         {441},
         {false}},
        {"a dump holding report text", dumpHoldsText, {K::Duplicate}, {1}, {441}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ParsedReport r = ParseReport(c.file.data(), c.file.size());
        ASSERT_EQ(r.entries.size(), c.kinds.size());
        ExpectWholeFileShown(r, c.file.size());
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            SCOPED_TRACE("entry " + std::to_string(i + 1));
            EXPECT_EQ(r.entries[i].kind, c.kinds[i]);
            EXPECT_EQ(r.entries[i].run, c.runs[i]);
            EXPECT_EQ(r.entries[i].dump.size(), c.dumpSizes[i]);
            EXPECT_EQ(r.entries[i].cut, c.cut[i]);
        }
    }
    // The key with CR LF in it is taken whole.
    const Bytes crlf = DuplicateEntry(crlfKey, 1, record);
    const ParsedReport r = ParseReport(crlf.data(), crlf.size());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].key, crlfKey);
    EXPECT_EQ(r.entries[0].keyNo, 1);
}

TEST(ReportViewTest, TextNamesKindRecordFieldsAndDump) {
    Bytes file = UnreadableEntry(Listing("BROKEN.ZIP", 3, ListingHeadSectionBytes));
    Append(file, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 1, Listing("UNIQ12.ZIP", 1)));
    Append(file, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 3, Listing("UNIQ12.ZIP", 1)));
    Append(file, DuplicateEntry(Key1("OLD.ZIP", 9), 1, Listing("OLD.ZIP", 9)));
    const std::string text =
        FormatReport("ROM07\\ROMFILES.MSG", ParseReport(file.data(), file.size()), file.size());
    const std::vector<std::string> lines = {
        "ROM07\\ROMFILES.MSG: 1,655 bytes, 4 entries (1 unreadable chain, 3 duplicate keys), "
        "from 2 runs: a run that took up an interrupted rebuild added to its report\n",
        "== Run 1 of 2: an earlier run, interrupted\n",
        "Entry 1 (at byte 0): unreadable chain: \"Data not readable\"\n"
        "  area 3, file name \"BROKEN.ZIP\"\n"
        "  dump: 128 bytes of the chain's head section\n"
        "  00000000: 0000 0000 0a42 524f 4b45 4e2e 5a49 5000  .....BROKEN.ZIP.\n",
        "Entry 2 (at byte 161): duplicate of key 1, record dropped\n"
        "  key bytes: 00 01 D6 EA 71 45 23 BA A7 00 00 (area 1, name UNIQ12.ZIP)\n"
        "  area 1, file name \"UNIQ12.ZIP\"\n"
        "  dump: 441 bytes of the record\n",
        "  000001b0: 0000 0000 0000 0000 00" + std::string(19, ' ') + ".........\n",
        "== Run 2 of 2: the latest run\n",
        "Entry 4 (at byte 1",
    };
    for (const std::string& line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << text;
}

TEST(ReportViewTest, RecordFieldsAsFarAsTheBytesHoldThem) {
    Bytes longLength = Listing("NAME", 7, 40);
    longLength[4] = 200;
    struct Case {
        const char* what;
        Bytes record;
        std::string fields;
    };
    const std::vector<Case> cases = {
        {"whole", Listing("A.ZIP", 258), "area 258, file name \"A.ZIP\""},
        {"cut before the area", Listing("LONGNAME.TXT", 1, 12),
         "file name \"LONGNAM\" (cut: 7 of 12 characters)"},
        {"length byte past the field", longLength,
         "area 7, file name \"NAME\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
         "\\x00\\x00\\x00\\x00\" (its length byte says 200)"},
        {"too short", Bytes(3, 0), "no listing fields (too short)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ListingFields(c.record), c.fields) << c.what;
}

// Heads the rebuild never writes but a damaged report may hold: no key bytes, key numbers
// outside a listing's keys. Shown as duplicates of what the head says, without a key meaning.
TEST(ReportViewTest, OddDuplicateHeadsAreShownWithoutAMeaning) {
    for (const std::string& key : {std::string(), std::string("\x01", 1)}) {
        for (int k : {0, 1, 4, 99999}) {
            const Bytes file = DuplicateEntry(key, k, Listing("A.ZIP", 1));
            const ParsedReport r = ParseReport(file.data(), file.size());
            ASSERT_EQ(r.entries.size(), 1u);
            EXPECT_EQ(r.entries[0].kind, ReportEntry::Kind::Duplicate);
            EXPECT_EQ(r.entries[0].keyNo, k);
            const std::string text = FormatReport("R.MSG", r, file.size());
            EXPECT_NE(text.find("duplicate of key " + std::to_string(k)), std::string::npos);
            EXPECT_EQ(text.find("(area "), std::string::npos) << "a meaning for key " << k;
        }
    }
}

// Cut at every length, and scrambled at random places: parsing covers every byte once and the
// text is made without a crash (the sanitizer build checks the reads).
TEST(ReportViewTest, CutAndScrambledReportsAreShownWhole) {
    Bytes file = UnreadableEntry(Listing("BROKEN.ZIP", 3, ListingHeadSectionBytes));
    Append(file, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 1, Listing("UNIQ12.ZIP", 1)));
    Append(file, DuplicateEntry(Key1("UNIQ12.ZIP", 1), 3, Listing("UNIQ12.ZIP", 1)));
    for (size_t size = 0; size <= file.size(); ++size) {
        const ParsedReport r = ParseReport(file.data(), size);
        ExpectWholeFileShown(r, size);
        EXPECT_FALSE(FormatReport("R.MSG", r, size).empty());
    }
    std::mt19937 random(19);
    for (int round = 0; round < 2000; ++round) {
        Bytes scrambled = file;
        const int changes = 1 + int(random() % 8);
        for (int i = 0; i < changes; ++i) {
            const size_t at = random() % scrambled.size();
            switch (random() % 3) {
                case 0:
                    scrambled[at] = uint8_t(random());
                    break;
                case 1:
                    scrambled.erase(scrambled.begin() + long(at));
                    break;
                default:
                    scrambled.insert(scrambled.begin() + long(at), uint8_t("\r\nKD"[random() % 4]));
            }
            if (scrambled.empty()) scrambled.push_back(0);
        }
        const ParsedReport r = ParseReport(scrambled.data(), scrambled.size());
        ExpectWholeFileShown(r, scrambled.size());
        EXPECT_FALSE(FormatReport("R.MSG", r, scrambled.size()).empty());
    }
}

}  // namespace
}  // namespace kevsan
