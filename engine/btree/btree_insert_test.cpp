// AddKey: new roots, filling, shifting into one sibling, the split placement, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_internal.h"
#include "engine/btree/btree_test_support.h"
#include "engine/open_close.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"

namespace kevsan::test {
namespace {

class AddKeyTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        file_ = MakeAndOpen("T", 32, {{11, false}, {11, true}, {30, false}});
        ASSERT_NE(file_, nullptr) << StatusText();
    }
    void TearDown() override {
        if (file_ != nullptr) CloseIndexedFile(file_);
        EngineTest::TearDown();
    }
    HeaderState& Key(uint16_t k) { return *file_->states[k]; }
    std::vector<std::string> Keys(uint16_t k) {
        std::vector<std::string> out;
        for (const TreeEntry& e : CheckKeyTree(file_, k).entries) out.push_back(e.key);
        return out;
    }
    IndexedFile* file_ = nullptr;
};

TEST_F(AddKeyTest, FirstEntryMakesALeafRoot) {
    AddKey(file_, 1, 7, "HELLO");
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(EngineError, 0);
    EXPECT_EQ(Key(1).entryCount, 1);
    ASSERT_NE(Key(1).rootPage, 0);
    const IndexPage root = CopyOfPage(file_, 1, Key(1).rootPage);
    EXPECT_EQ(PageCount(root), 1);
    EXPECT_EQ(PageLeftChild(root), 0);
    EXPECT_EQ(EntryChild(root, 1), 0);
    EXPECT_EQ(EntryDataRef(root, 1), 7);
    EXPECT_EQ(EntryKeyText(root, 1), "HELLO");
    EXPECT_TRUE(SoundTree(file_, 1));
}

TEST_F(AddKeyTest, SixtySecondFillsTheRootSixtyThirdSplitsIt) {
    for (int i = 1; i <= 62; ++i) {
        AddKey(file_, 1, i, NumKey(i));
        ASSERT_TRUE(EngineOk) << i << ": " << StatusText();
    }
    TreeCheck full = CheckKeyTree(file_, 1);
    ASSERT_TRUE(full.ok()) << full.problem;
    EXPECT_EQ(full.depth, 1);
    EXPECT_EQ(full.treePages, 1);
    EXPECT_EQ(PageCount(CopyOfPage(file_, 1, Key(1).rootPage)), 62);

    AddKey(file_, 1, 63, NumKey(63));
    ASSERT_TRUE(EngineOk) << StatusText();
    TreeCheck split = CheckKeyTree(file_, 1);
    ASSERT_TRUE(split.ok()) << split.problem;
    EXPECT_EQ(split.depth, 2);
    EXPECT_EQ(split.treePages, 3);
    EXPECT_EQ(Key(1).entryCount, 63);
    const IndexPage root = CopyOfPage(file_, 1, Key(1).rootPage);
    ASSERT_EQ(PageCount(root), 1);
    EXPECT_EQ(EntryKeyText(root, 1), NumKey(32));
    EXPECT_EQ(ChildCounts(file_, 1), (std::vector<int>{31, 31}));
}

// The 63 entries of a split, in key order: 1..31 stay, 32 goes up, 33..63 move right, wherever
// the new entry falls.
TEST_F(AddKeyTest, SplitPlacesTheSixtyThreeEntriesInKeyOrder) {
    for (int after : {0, 1, 15, 30, 31, 32, 45, 61, 62}) {
        SCOPED_TRACE("new entry after entry " + std::to_string(after));
        CloseIndexedFile(file_);
        file_ = MakeAndOpen("S" + std::to_string(after), 32, {{11, false}});
        ASSERT_NE(file_, nullptr);
        ShapeBuilder b(file_, 1, 6);
        ASSERT_TRUE(b.Build(Leaf(62)));
        const std::string key = NumKey(10 * after + 5);
        AddKey(file_, 1, 999, key);
        ASSERT_TRUE(EngineOk) << StatusText();
        std::vector<std::string> all;
        for (int i = 1; i <= 62; ++i) all.push_back(NumKey(10 * i));
        all.push_back(key);
        std::sort(all.begin(), all.end());
        const IndexPage root = CopyOfPage(file_, 1, Key(1).rootPage);
        ASSERT_EQ(PageCount(root), 1);
        EXPECT_EQ(EntryKeyText(root, 1), all[31]);
        const IndexPage left = CopyOfPage(file_, 1, PageLeftChild(root));
        const IndexPage right = CopyOfPage(file_, 1, EntryChild(root, 1));
        ASSERT_EQ(PageCount(left), 31);
        ASSERT_EQ(PageCount(right), 31);
        for (int i = 1; i <= 31; ++i) {
            EXPECT_EQ(EntryKeyText(left, i), all[size_t(i) - 1]);
            EXPECT_EQ(EntryKeyText(right, i), all[size_t(i) + 31]);
        }
        EXPECT_TRUE(SoundTree(file_, 1));
    }
}

struct ShiftCase {
    const char* name;
    std::vector<int> leaves;  // leaf counts under a root
    int target;               // leaf (from 0) the new key goes into
    std::vector<int> after;   // leaf counts afterwards
};

TEST_F(AddKeyTest, FullLeafShiftsIntoOneSiblingOrSplits) {
    const ShiftCase cases[] = {
        {"right sibling of 61 takes one", {62, 61}, 0, {62, 62}},
        {"right sibling of 31 evens out", {62, 31}, 0, {47, 47}},
        // 96 entries with the separator: the page that overflowed keeps the extra one.
        {"right sibling of 32: the full page keeps the extra", {62, 32}, 0, {48, 47}},
        {"left sibling of 32: the full page keeps the extra", {32, 62}, 1, {47, 48}},
        {"full right sibling: split", {62, 62}, 0, {31, 31, 62}},
        {"last child uses its left sibling", {61, 62}, 1, {62, 62}},
        {"last child with full left sibling splits", {62, 62}, 1, {62, 31, 31}},
        {"middle child uses the right, not the left", {40, 62, 62}, 1, {40, 31, 31, 62}},
    };
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        CloseIndexedFile(file_);
        file_ = MakeAndOpen(std::string("H") + char('A' + (&c - cases)), 32, {{11, false}});
        ASSERT_NE(file_, nullptr);
        std::vector<Shape> leaves;
        for (int n : c.leaves) leaves.push_back(Leaf(n));
        ShapeBuilder b(file_, 1, 6);
        ASSERT_TRUE(b.Build(Inner(leaves)));
        const std::vector<std::string> before = Keys(1);
        // A key inside the target leaf: just after the leaf's first entry.
        int first = 1;
        for (int i = 0; i < c.target; ++i) first += c.leaves[size_t(i)] + 1;
        const std::string key = NumKey(10 * first + 5);
        AddKey(file_, 1, 5000, key);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(ChildCounts(file_, 1), c.after);
        std::vector<std::string> expected = before;
        expected.insert(std::upper_bound(expected.begin(), expected.end(), key), key);
        EXPECT_EQ(Keys(1), expected);
        EXPECT_TRUE(SoundTree(file_, 1));
    }
}

TEST_F(AddKeyTest, EqualEntriesAreRefusedWithoutChange) {
    AddKey(file_, 1, 1, "ALPHA");
    ASSERT_TRUE(EngineOk);
    AddKey(file_, 1, 2, "ALPHA");  // no duplicates: the reference does not matter
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrDuplicateKey);
    EXPECT_EQ(Key(1).entryCount, 1);

    AddKey(file_, 2, 9, "X");
    AddKey(file_, 2, 5, "X");  // duplicates allowed: sorted by reference
    ASSERT_TRUE(EngineOk) << StatusText();
    AddKey(file_, 2, 9, "X");
    EXPECT_EQ(EngineError, ErrDuplicateKey);
    EXPECT_EQ(Key(2).entryCount, 2);
    TreeCheck dup = CheckKeyTree(file_, 2);
    ASSERT_TRUE(dup.ok()) << dup.problem;
    EXPECT_EQ(dup.entries, (std::vector<TreeEntry>{{"X", 5}, {"X", 9}}));
}

TEST_F(AddKeyTest, KeyStringsLongerThanTheKeyAreRefused) {
    const std::string forty(40, 'k');
    struct Case {
        uint16_t keyNo;
        std::string key;
        int16_t code;
    } cases[] = {
        {1, std::string(11, 'a'), 0},
        {1, std::string(12, 'a'), ErrKeyTooLong},
        {1, forty, ErrKeyTooLong},
        {3, forty, 0},  // cut to 30, which the key holds
        {3, "", 0},     // the empty key is a key
    };
    for (const Case& c : cases) {
        AddKey(file_, c.keyNo, 1, c.key);
        EXPECT_EQ(EngineError, c.code) << c.key.size() << " bytes into key " << c.keyNo;
    }
    EXPECT_EQ(Key(1).entryCount, 1);
    EXPECT_EQ(Keys(3), (std::vector<std::string>{"", std::string(30, 'k')}));
    DeleteKey(file_, 3, 1, std::string(30, 'k'));
    EXPECT_TRUE(EngineOk) << StatusText();
}

TEST_F(AddKeyTest, KeyNumbersOutsideTheFileAreRefused) {
    for (uint16_t k : {uint16_t(0), uint16_t(4), uint16_t(257)}) {
        AddKey(file_, k, 1, "A");
        EXPECT_EQ(EngineError, ErrBadKeyNumber) << k;
        DeleteKey(file_, k, 1, "A");
        EXPECT_EQ(EngineError, ErrBadKeyNumber) << k;
    }
}

// ---- Pages kept in the file's layout ----------------------------------------------------------

// One page write as the file is handed it, and whether the buffer was in the file's layout.
struct PageWrite {
    int32_t position;
    std::vector<uint8_t> bytes;
    bool packed;
    bool operator==(const PageWrite& o) const { return position == o.position && bytes == o.bytes; }
};
std::vector<PageWrite>* RecordedWrites = nullptr;

void RecordPageWrite(const IndexedFile*, int32_t position, const uint8_t* bytes, int length) {
    bool packed = false;
    PageDescriptor* d = PagePool.head;
    for (uint32_t n = 0; n < PagePool.count; ++n, d = d->next)
        if (d->page()->page.image == bytes) packed = d->packed;
    RecordedWrites->push_back({position, std::vector<uint8_t>(bytes, bytes + length), packed});
}

// What a run of changes did: every page write in order, each change's result, the index file.
struct RunTrace {
    std::vector<PageWrite> writes;
    std::vector<int16_t> results;
    std::vector<uint8_t> index;
};

// Ends a traced run: the close's result, the recording off, the default layout again, and the
// index file as the run left it.
void EndTrace(IndexedFile*& file, const std::string& name, RunTrace& t) {
    CloseIndexedFile(file);
    t.results.push_back(EngineError);
    ResetStatus();
    WatchPageWrites = nullptr;
    RecordedWrites = nullptr;
    PackedInsertion = true;
    t.index = ReadFileBytes(name + ".IX");
}

// The same page writes, in order, the same results and the same index file.
void ExpectSameTrace(const RunTrace& kept, const RunTrace& slots) {
    ASSERT_FALSE(slots.writes.empty());
    ASSERT_EQ(kept.writes.size(), slots.writes.size());
    for (size_t i = 0; i < slots.writes.size(); ++i)
        ASSERT_EQ(kept.writes[i], slots.writes[i]) << "page write " << i;
    EXPECT_EQ(kept.results, slots.results);
    EXPECT_EQ(kept.index, slots.index);
}

// A seeded run of adds (mostly full-length keys, some shorter, some refused as equal) and
// deletes on a file with one key, optionally with the failOn-th host call failing. (Keys of
// length 1 take any byte, longer ones six letters, so that every tree grows past the pool.)
RunTrace RunChanges(const std::string& name, uint8_t keyLength, bool duplicates, bool journal,
                    bool packed, uint32_t seed, uint64_t failOn) {
    RunTrace t;
    PackedInsertion = packed;
    OpenOptions options;
    options.journal = journal;
    IndexedFile* file = MakeAndOpen(name, 24, {{keyLength, duplicates}}, options);
    EXPECT_NE(file, nullptr) << StatusText();
    if (file == nullptr) return t;
    RecordedWrites = &t.writes;
    WatchPageWrites = RecordPageWrite;
    FailHostCallsFrom(failOn, false);
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, int32_t>> added;
    // A journaled change commits (and waits for the disk): fewer of them keep the test short.
    const int steps = journal ? 80 : 2500;
    for (int step = 0; step < steps; ++step) {
        if (rng() % 100 < 85 || added.empty()) {
            int len = keyLength;
            if (rng() % 10 == 0) len = int(rng() % (keyLength + 1u));
            std::string key;
            for (int i = 0; i < len; ++i) key += char(keyLength == 1 ? rng() : 'A' + rng() % 6);
            const int32_t ref = int32_t(1 + rng() % 4000);
            AddKey(file, 1, ref, key);
            if (EngineOk) added.push_back({key, ref});
        } else {
            const size_t i = rng() % added.size();
            DeleteKey(file, 1, added[i].second, added[i].first);
            added.erase(added.begin() + long(i));
        }
        t.results.push_back(EngineError);
        ResetStatus();
    }
    ClearFaultPlan();
    EndTrace(file, name, t);
    return t;
}

struct LayoutCase {
    uint8_t keyLength;
    bool duplicates;
    bool journal;
    uint64_t failOn;  // 0: no failure
};

// The descent's work on pages kept as read changes nothing the file or a caller sees: at every
// kind of key width (one to four words, runs of 24 and 39 bytes, 30 with no packing at all),
// with and without duplicates, with a journal (which never keeps pages packed) and with a host
// call failing midway, both ways make the same page writes byte for byte in the same order,
// give every change the same result and leave the same index file.
TEST_F(AddKeyTest, PagesKeptAsReadMakeTheSameWritesAsTheSlotLayout) {
    const LayoutCase cases[] = {
        {1, true, false, 0},    {4, true, false, 0},    {7, false, false, 0},
        {8, true, false, 0},    {9, false, false, 0},   {11, true, false, 0},
        {12, false, false, 0},  {15, true, false, 0},   {16, false, false, 0},
        {20, true, false, 0},   {24, false, false, 0},  {25, true, false, 0},
        {29, false, false, 0},  {30, true, false, 0},   {11, false, true, 0},
        {11, false, true, 120}, {11, true, false, 900}, {11, false, false, 2500},
        {9, true, false, 1300},
    };
    int n = 0;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE("key length " + std::to_string(c.keyLength) +
                     (c.duplicates ? ", duplicates" : "") + (c.journal ? ", journal" : "") +
                     ", host call " + std::to_string(c.failOn) + " fails");
        const std::string tag = std::to_string(n++);
        const uint32_t seed = 77 + uint32_t(n);
        const RunTrace slots =
            RunChanges("S" + tag, c.keyLength, c.duplicates, c.journal, false, seed, c.failOn);
        const RunTrace kept =
            RunChanges("P" + tag, c.keyLength, c.duplicates, c.journal, true, seed, c.failOn);
        ASSERT_NO_FATAL_FAILURE(ExpectSameTrace(kept, slots));
        // The runs reached the paths compared: writes of pages kept as read (outside journal
        // mode only), and with a failure, a change that failed.
        const auto packedWrites = std::count_if(kept.writes.begin(), kept.writes.end(),
                                                [](const PageWrite& w) { return w.packed; });
        EXPECT_EQ(packedWrites > 0, !c.journal);
        EXPECT_EQ(std::count_if(slots.writes.begin(), slots.writes.end(),
                                [](const PageWrite& w) { return w.packed; }),
                  0);
        if (c.failOn != 0) {
            EXPECT_TRUE(std::any_of(kept.results.begin(), kept.results.end(),
                                    [](int16_t r) { return r != 0 && r != ErrDuplicateKey; }));
        }
    }
}

// A tree of one key of length 11 built by seeded adds, closed, damaged at one page, reopened
// and changed further: every page write, each change's result and the index file.
RunTrace RunOnDamagedTree(const std::string& name, bool packed,
                          void (*damage)(std::vector<uint8_t>& ix), uint32_t seed) {
    RunTrace t;
    PackedInsertion = packed;
    std::mt19937 rng(seed);
    {
        IndexedFile* file = MakeAndOpen(name, 24, {{11, true}});
        EXPECT_NE(file, nullptr) << StatusText();
        if (file == nullptr) return t;
        for (int i = 0; i < 4000; ++i) {
            AddKey(file, 1, int32_t(1 + rng() % 9000), NumKey(int(rng() % 2000), 11));
            ResetStatus();
        }
        CloseIndexedFile(file);
        EXPECT_TRUE(EngineOk) << StatusText();
    }
    std::vector<uint8_t> ix = ReadFileBytes(name + ".IX");
    damage(ix);
    WriteFileBytes(name + ".IX", ix);
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, name, false, false, false, false);
    EXPECT_TRUE(EngineOk) << StatusText();
    if (file == nullptr) return t;
    RecordedWrites = &t.writes;
    WatchPageWrites = RecordPageWrite;
    for (int i = 0; i < 1500; ++i) {
        if (rng() % 10 == 0)
            DeleteKey(file, 1, int32_t(1 + rng() % 9000), NumKey(int(rng() % 2000), 11));
        else
            AddKey(file, 1, int32_t(1 + rng() % 9000), NumKey(int(rng() % 2000), 11));
        t.results.push_back(EngineError);
        ResetStatus();
    }
    EndTrace(file, name, t);
    return t;
}

// Pages of the one key of length 11 (rows of 1246 bytes, entries of 20) in a damaged image.
constexpr size_t DamageRow = 62 * 11 + 564;
constexpr size_t DamageEntry = 20;
// The n-th page (from 1) that is a leaf, or (leaf false) an inner page other than the root.
size_t NthPage(const std::vector<uint8_t>& ix, bool leaf, int n) {
    const int32_t root = GetI32(&ix[16]);
    for (size_t p = 1; (p + 1) * DamageRow <= ix.size(); ++p) {
        const size_t at = p * DamageRow;
        if (int32_t(p) == root || GetU16(&ix[at]) == 0) continue;
        if ((GetI32(&ix[at + 2]) == 0) == leaf && --n == 0) return at;
    }
    ADD_FAILURE() << "no such page";
    return DamageRow;
}

// The descent's work on pages kept in the file's layout meets damage as the slot layout does:
// a page that fails its check when a shift fetches it as a sibling or parent, a cycle of child
// pointers, a leaf beside an inner page. Both ways make the same page writes, results
// (the damage reported at the same change) and index file.
TEST_F(AddKeyTest, PagesKeptAsReadMeetDamageAsTheSlotLayout) {
    struct DamageCase {
        const char* name;
        void (*apply)(std::vector<uint8_t>& ix);
    };
    const DamageCase cases[] = {
        {"a leaf with a left child",
         [](auto& ix) {
             const size_t leaf = NthPage(ix, true, 7);
             PutI32(&ix[leaf + 2], GetI32(&ix[16]));
         }},
        {"a key one byte longer than the key's length",
         [](auto& ix) { ix[NthPage(ix, true, 3) + 6 + 10 * DamageEntry + 8] = 12; }},
        {"a leaf's count above 62", [](auto& ix) { PutU16(&ix[NthPage(ix, true, 11)], 63); }},
        {"a child in a leaf",
         [](auto& ix) { PutI32(&ix[NthPage(ix, true, 5) + 6 + 20 * DamageEntry + 4], 2); }},
        {"an inner page's child that is the page itself",
         [](auto& ix) {
             const size_t inner = NthPage(ix, false, 1);
             PutI32(&ix[inner + 6 + 4], int32_t(inner / DamageRow));
         }},
        {"an inner page's child that is the root",
         [](auto& ix) {
             const size_t inner = NthPage(ix, false, 2);
             PutI32(&ix[inner + 6 + 3 * DamageEntry + 4], GetI32(&ix[16]));
         }},
        {"an inner page's child that is an inner page",
         [](auto& ix) {
             const size_t inner = NthPage(ix, false, 1);
             const size_t other = NthPage(ix, false, 2);
             PutI32(&ix[inner + 6 + 2 * DamageEntry + 4], int32_t(other / DamageRow));
         }},
    };
    int n = 0;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n++);
        const uint32_t seed = 501 + uint32_t(n);
        const RunTrace slots = RunOnDamagedTree("DS" + tag, false, c.apply, seed);
        const RunTrace kept = RunOnDamagedTree("DP" + tag, true, c.apply, seed);
        ASSERT_NO_FATAL_FAILURE(ExpectSameTrace(kept, slots));
        EXPECT_TRUE(std::count(kept.results.begin(), kept.results.end(), ErrIndexDamaged) > 0);
        EXPECT_TRUE(std::any_of(kept.writes.begin(), kept.writes.end(),
                                [](const PageWrite& w) { return w.packed; }));
    }
}

// A roll-back restores pages through the pool's least recently used buffer, which may be a page
// of another file kept as read: the same writes and files as with the slot layout.
TEST_F(AddKeyTest, ARollBackReusesABufferKeptAsReadLikeAnyOther) {
    for (uint64_t failOn : {1, 3, 4}) {
        SCOPED_TRACE("host call " + std::to_string(failOn) + " of the journaled add fails");
        RunTrace trace[2];
        bool packedInPool = false;
        for (int way = 0; way < 2; ++way) {
            RunTrace& t = trace[way];
            PackedInsertion = way == 1;
            const std::string tag = std::to_string(failOn) + (way == 1 ? "P" : "S");
            OpenOptions journaled;
            journaled.journal = true;
            IndexedFile* plain = MakeAndOpen("Q" + tag, 24, {{11, false}});
            IndexedFile* jf = MakeAndOpen("J" + tag, 24, {{11, false}}, journaled);
            ASSERT_NE(plain, nullptr);
            ASSERT_NE(jf, nullptr);
            RecordedWrites = &t.writes;
            WatchPageWrites = RecordPageWrite;
            for (int i = 0; i < 8; ++i) {
                AddKey(jf, 1, i + 1, NumKey(i * 7919 % 1000, 11));
                t.results.push_back(EngineError);
                ResetStatus();
            }
            for (int i = 0; i < 900; ++i) {
                AddKey(plain, 1, i + 1, NumKey(i * 7919 % 100000, 11));
                t.results.push_back(EngineError);
                ResetStatus();
            }
            PageDescriptor* d = PagePool.head;
            for (uint32_t n = 0; n < PagePool.count; ++n, d = d->next)
                packedInPool = packedInPool || d->packed;
            FailHostCallsFrom(failOn, false);
            AddKey(jf, 1, 5000, NumKey(500, 10) + "X");
            EXPECT_EQ(EngineError, ErrAddKeyRolledBack);
            t.results.push_back(EngineError);
            ClearFaultPlan();
            ResetStatus();
            for (int i = 0; i < 100; ++i) {
                AddKey(plain, 1, i + 1, NumKey(i * 104729 % 100000 + 1, 11));
                if (i % 10 == 0) AddKey(jf, 1, i + 1, NumKey(i * 31 % 1000 + 1, 10) + "Y");
                t.results.push_back(EngineError);
                ResetStatus();
            }
            CloseIndexedFile(plain);
            CloseIndexedFile(jf);
            ResetStatus();
            WatchPageWrites = nullptr;
            RecordedWrites = nullptr;
            PackedInsertion = true;
            t.index = ReadFileBytes("Q" + tag + ".IX");
            const std::vector<uint8_t> j = ReadFileBytes("J" + tag + ".IX");
            t.index.insert(t.index.end(), j.begin(), j.end());
        }
        EXPECT_TRUE(packedInPool);
        ASSERT_EQ(trace[1].writes.size(), trace[0].writes.size());
        for (size_t i = 0; i < trace[0].writes.size(); ++i)
            ASSERT_EQ(trace[1].writes[i], trace[0].writes[i]) << "page write " << i;
        EXPECT_EQ(trace[1].results, trace[0].results);
        EXPECT_EQ(trace[1].index, trace[0].index);
    }
}

// ---- Keys handed over as key strings ------------------------------------------------------

// What one change left for its caller to see.
struct ChangeOutcome {
    bool ok;
    int16_t error;
    uint16_t dosCode;
    uint16_t dosFunction;
    std::string dosFile;
    bool changeFailed;
    bool operator==(const ChangeOutcome&) const = default;
};

ChangeOutcome Outcome(const IndexedFile* file) {
    return {EngineOk,
            EngineError,
            DosErrorCode,
            DosErrorFunction,
            std::string(DosErrorFile),
            file != nullptr && file != NoHandle() && file->changeFailed};
}

struct KeyStringRun {
    std::vector<ChangeOutcome> outcomes;
    std::vector<PageWrite> writes;
    std::vector<uint8_t> data, index;
};

struct KeyStringCase {
    const char* what;
    OpenOptions options;
    uint8_t keyLength;
    bool duplicates;
    uint64_t failOn;  // the host call that fails (0: none)
    bool persistent;  // and every one after it
};

// A seeded run of adds on a fresh file, through AddKey's string or through AddKeyString: keys of
// every length up to past the key's (refused as too long), some equal to earlier ones, and key
// numbers the file lacks; then the close. Every change's outcome, the page writes in order and
// both files.
KeyStringRun RunKeyStrings(const std::string& name, const KeyStringCase& c, bool asKeyString) {
    KeyStringRun run;
    IndexedFile* file = MakeAndOpen(name, 24, {{c.keyLength, c.duplicates}, {6, false}});
    EXPECT_NE(file, nullptr) << StatusText();
    if (file == nullptr) return run;
    if (c.options.readOnly || c.options.journal) {
        CloseIndexedFile(file);
        OpenIndexedFile(file, name, c.options.readOnly, c.options.noLocking, c.options.journal,
                        c.options.shared);
        EXPECT_TRUE(EngineOk) << StatusText();
        if (!EngineOk) return run;
    }
    RecordedWrites = &run.writes;
    WatchPageWrites = RecordPageWrite;
    FailHostCallsFrom(c.failOn, c.persistent);
    std::mt19937 rng(77);
    const int steps = c.options.journal ? 60 : 1500;
    for (int step = 0; step < steps; ++step) {
        const uint16_t k =
            step % 97 == 5 ? uint16_t(3 + step % 2 * 254) : uint16_t(1 + (step % 7 == 0));
        const int width = k == 1 ? c.keyLength : 6;
        int len = rng() % 50 == 0 ? width + 1 + int(rng() % 30) : width - int(rng() % 3);
        len = std::max(len, 0);
        std::string key;
        for (int i = 0; i < len; ++i) key += char('A' + rng() % 5);
        const int32_t ref = int32_t(1 + rng() % 300);
        if (asKeyString) {
            AddKeyString(file, k, ref, MakeKeyString(key));
        } else {
            AddKey(file, k, ref, key);
        }
        // The status stays as the change left it: the next one starts from there.
        run.outcomes.push_back(Outcome(file));
    }
    ClearFaultPlan();
    WatchPageWrites = nullptr;
    RecordedWrites = nullptr;
    CloseIndexedFile(file);
    run.outcomes.push_back(Outcome(nullptr));
    ResetStatus();
    run.data = ReadFileBytes(name + ".DAT");
    run.index = ReadFileBytes(name + ".IX");
    return run;
}

// AddKeyString (the rebuild's entry, which takes a key already in its key string) leaves exactly
// what AddKey leaves: on plain, journaled and read-only files, with host calls failing once or
// from some point on, every change gives the same status values and failed-change mark, the pool
// makes the same page writes and the files end the same. A shorter way into the insertion for
// the rebuild must keep all of it.
TEST_F(AddKeyTest, KeyStringsAddAsTheirStringsDo) {
    const KeyStringCase cases[] = {
        {"plain", {}, 11, false, 0, false},
        {"plain, duplicates", {}, 9, true, 0, false},
        {"plain, full width", {}, 30, false, 0, false},
        {"journal", {false, false, true, false}, 11, false, 0, false},
        {"read-only", {true, false, false, false}, 11, false, 0, false},
        {"plain, one call fails early", {}, 11, false, 40, false},
        {"plain, one call fails late", {}, 11, true, 400, false},
        {"plain, calls fail from one on", {}, 11, false, 150, true},
        {"journal, one call fails", {false, false, true, false}, 11, false, 30, false},
        {"journal, calls fail from one on", {false, false, true, false}, 11, true, 200, true},
    };
    int n = 0;
    for (const KeyStringCase& c : cases) {
        SCOPED_TRACE(c.what);
        // One name for both runs: the status names the file a failing call was made on.
        const std::string name = "K" + std::to_string(n++);
        const KeyStringRun strings = RunKeyStrings(name, c, false);
        std::remove((name + ".DAT").c_str());
        std::remove((name + ".IX").c_str());
        const KeyStringRun keyStrings = RunKeyStrings(name, c, true);
        ASSERT_FALSE(strings.outcomes.empty());
        ASSERT_EQ(strings.outcomes.size(), keyStrings.outcomes.size());
        for (size_t i = 0; i < strings.outcomes.size(); ++i)
            ASSERT_EQ(strings.outcomes[i], keyStrings.outcomes[i]) << "change " << i;
        ASSERT_EQ(strings.writes.size(), keyStrings.writes.size());
        for (size_t i = 0; i < strings.writes.size(); ++i)
            ASSERT_EQ(strings.writes[i], keyStrings.writes[i]) << "page write " << i;
        EXPECT_EQ(strings.data, keyStrings.data);
        EXPECT_EQ(strings.index, keyStrings.index);
        // The case does what it says: a plain run adds keys, a failing one fails somewhere.
        const auto failed = std::count_if(
            strings.outcomes.begin(), strings.outcomes.end(), [](const ChangeOutcome& o) {
                return !o.ok && o.error != ErrDuplicateKey && o.error != ErrKeyTooLong &&
                       o.error != ErrBadKeyNumber;
            });
        EXPECT_EQ(failed > 0, c.failOn != 0 || c.options.readOnly);
        const auto added = std::count_if(strings.outcomes.begin(), strings.outcomes.end(),
                                         [](const ChangeOutcome& o) { return o.ok; });
        if (c.options.readOnly) {
            EXPECT_LE(added, 1);  // the close
        } else {
            EXPECT_GT(added, 10);
        }
        if (!c.options.readOnly) {
            EXPECT_FALSE(strings.writes.empty());
        }
    }
}

// Handles and key numbers the checks refuse, and a key that goes in: the same outcome both
// ways, each on a file just made.
TEST_F(AddKeyTest, KeyStringsAreRefusedAsTheirStringsAre) {
    auto once = [](bool asKeyString, bool noFile, IndexedFile* handle, uint16_t keyNo) {
        IndexedFile* file = MakeAndOpen("R", 32, {{11, false}, {11, true}, {30, false}});
        EXPECT_NE(file, nullptr) << StatusText();
        IndexedFile* h = noFile ? handle : file;
        if (asKeyString) {
            AddKeyString(h, keyNo, 9, MakeKeyString("ABC"));
        } else {
            AddKey(h, keyNo, 9, "ABC");
        }
        const ChangeOutcome outcome = Outcome(h == file ? file : nullptr);
        CloseIndexedFile(file);
        std::remove("R.DAT");
        std::remove("R.IX");
        ResetStatus();
        return outcome;
    };
    IndexedFile fake{};  // no open file's marker
    for (IndexedFile* handle : {static_cast<IndexedFile*>(nullptr), &fake, file_}) {
        for (uint16_t keyNo : {uint16_t(0), uint16_t(1), uint16_t(3), uint16_t(4), uint16_t(257)}) {
            const bool noFile = handle != file_;
            const ChangeOutcome viaString = once(false, noFile, handle, keyNo);
            EXPECT_EQ(once(true, noFile, handle, keyNo), viaString) << keyNo;
            const bool goesIn = !noFile && keyNo >= 1 && keyNo <= 3;
            EXPECT_EQ(viaString.ok, goesIn) << keyNo;
            if (!goesIn) {
                EXPECT_EQ(viaString.error, noFile ? ErrBadHandle : ErrBadKeyNumber) << keyNo;
            }
        }
    }
}

}  // namespace
}  // namespace kevsan::test
