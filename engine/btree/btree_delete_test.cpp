// DeleteKey: leaves and inner pages, borrowing and merging on either side, root collapse.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/status.h"
#include "testsupport/engine_fixture.h"

namespace kevsan::test {
namespace {

class DeleteKeyTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        file_ = MakeAndOpen("T", 32, {{11, false}, {11, true}});
        ASSERT_NE(file_, nullptr) << StatusText();
    }
    void TearDown() override {
        if (file_ != nullptr) CloseIndexedFile(file_);
        EngineTest::TearDown();
    }
    void Fresh(const std::string& name, const Shape& shape, uint16_t keyNo = 1) {
        CloseIndexedFile(file_);
        file_ = MakeAndOpen(name, 32, {{11, false}, {11, true}});
        ASSERT_NE(file_, nullptr) << StatusText();
        ShapeBuilder b(file_, keyNo, 6);
        ASSERT_TRUE(b.Build(shape));
    }
    HeaderState& Key(uint16_t k) { return *file_->states[k]; }
    std::vector<TreeEntry> Entries(uint16_t k) { return CheckKeyTree(file_, k).entries; }
    IndexedFile* file_ = nullptr;
};

TEST_F(DeleteKeyTest, TheOnlyEntryLeavesAnEmptyIndexAndFreesTheRoot) {
    AddKey(file_, 1, 3, "ONLY");
    ASSERT_TRUE(EngineOk);
    const int32_t root = Key(1).rootPage;
    DeleteKey(file_, 1, 3, "ONLY");
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(Key(1).rootPage, 0);
    EXPECT_EQ(Key(1).entryCount, 0);
    TreeCheck check = CheckKeyTree(file_, 1);
    ASSERT_TRUE(check.ok()) << check.problem;
    EXPECT_EQ(check.freePages, std::vector<int32_t>{root});
    AddKey(file_, 1, 4, "NEXT");  // a new root, from the free chain
    ASSERT_TRUE(EngineOk);
    EXPECT_EQ(Key(1).rootPage, root);
    EXPECT_TRUE(SoundTree(file_, 1));
}

TEST_F(DeleteKeyTest, ALeafRootNeverRebalances) {
    Fresh("R", Leaf(5));
    DeleteKey(file_, 1, 0, NumKey(30));
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(PageCount(CopyOfPage(file_, 1, Key(1).rootPage)), 4);
    EXPECT_EQ(Key(1).entryCount, 4);
    EXPECT_TRUE(SoundTree(file_, 1));
}

TEST_F(DeleteKeyTest, AnInnerEntryIsReplacedByItsPredecessor) {
    Fresh("P", Inner({Leaf(40), Leaf(40)}));
    const std::vector<TreeEntry> before = Entries(1);
    DeleteKey(file_, 1, 41, NumKey(410));  // the root's only entry
    ASSERT_TRUE(EngineOk) << StatusText();
    const IndexPage root = CopyOfPage(file_, 1, Key(1).rootPage);
    EXPECT_EQ(EntryKeyText(root, 1), NumKey(400));
    EXPECT_EQ(EntryDataRef(root, 1), 40);
    EXPECT_EQ(ChildCounts(file_, 1), (std::vector<int>{39, 40}));
    std::vector<TreeEntry> expected = before;
    expected.erase(expected.begin() + 40);
    EXPECT_EQ(Entries(1), expected);
    EXPECT_TRUE(SoundTree(file_, 1));
}

// The data references of a page's entries, runs written "a-b" (step 1) or "a-b/d" (step d):
// "1,3-63" is a leaf without entry 2, "64-2016/32" the separators over leaves of 31.
std::string Runs(const IndexPage& page) {
    std::vector<int32_t> refs;
    for (int i = 1; i <= PageCount(page); ++i) refs.push_back(EntryDataRef(page, i));
    std::string out;
    size_t i = 0;
    while (i < refs.size()) {
        if (!out.empty()) out += ',';
        size_t end = i;  // a run of three or more with one step
        if (i + 2 < refs.size()) {
            const int32_t step = refs[i + 1] - refs[i];
            if (step > 0 && refs[i + 2] - refs[i + 1] == step) {
                end = i + 2;
                while (end + 1 < refs.size() && refs[end + 1] - refs[end] == step) ++end;
                out += std::to_string(refs[i]) + '-' + std::to_string(refs[end]);
                if (step != 1) out += '/' + std::to_string(step);
                i = end + 1;
                continue;
            }
        }
        out += std::to_string(refs[i]);
        ++i;
    }
    return out;
}

// Page number of the page at `path` from the root: child positions separated by dots ("" is
// the root, "1.0" the leftChild of the root's entry 1); 0 when the path leaves the tree.
int32_t PageAt(IndexedFile* file, uint16_t keyNo, const std::string& path) {
    int32_t pageNo = file->states[keyNo]->rootPage;
    size_t at = 0;
    while (at < path.size() && pageNo != 0) {
        size_t dot = path.find('.', at);
        if (dot == std::string::npos) dot = path.size();
        const int i = std::stoi(path.substr(at, dot - at));
        const IndexPage page = CopyOfPage(file, keyNo, pageNo);
        if (i > PageCount(page)) return 0;
        pageNo = i == 0 ? PageLeftChild(page) : EntryChild(page, i);
        at = dot + 1;
    }
    return pageNo;
}

struct PageWant {
    const char* path;
    const char* entries;  // Runs() of the page's data references
};

// One deletion from a tree laid out by ShapeBuilder (entry n has key NumKey(10 n) and data
// reference n), and the pages the rules leave: borrowing moves (s - 30) div 2 entries through
// the separator, a merge puts child, separator and sibling into the left page of the two.
struct DeletionCase {
    const char* name;
    Shape shape;
    int32_t entry;                   // the entry deleted
    std::vector<PageWant> pages;     // pages after the deletion, by their path then
    std::vector<const char*> freed;  // pages freed, by their path before
};

void PrintTo(const DeletionCase& c, std::ostream* os) {
    *os << c.name << ": entry " << c.entry << " out of ";
    PrintTo(c.shape, os);
}

std::vector<Shape> Leaves(std::initializer_list<int> counts) {
    std::vector<Shape> leaves;
    for (int n : counts) leaves.push_back(Leaf(n));
    return leaves;
}

// Three levels: a root of one entry over two inner pages with `left` and `right` leaves of 31
// each. Inner(32, ...) holds 31 separators 32, 64, ..., 992 over leaves 1-31, 33-63, ...; the
// root's entry is 1024 (for left = 32), the right inner page counts on from there.
Shape ThreeLevels(int left, int right) {
    return Inner({Inner(left, Leaf(31)), Inner(right, Leaf(31))});
}

// Leaf level: Leaves({31, 31, 40}) numbers 1-31, 32, 33-63, 64, 65-104.
const DeletionCase kLeafCases[] = {
    {"LeafMergesWithRightOf31",
     Inner(Leaves({31, 31, 40})),
     2,
     {{"", "64"}, {"0", "1,3-63"}, {"1", "65-104"}},
     {"1"}},
    {"LeafBorrowsOneFromRightOf32",
     Inner(Leaves({31, 32, 40})),  // 1-31, 32, 33-64, 65, 66-105
     2,
     {{"", "33,65"}, {"0", "1,3-32"}, {"1", "34-64"}, {"2", "66-105"}},
     {}},
    {"LeafBorrowsOneFromRightOf33",
     Inner(Leaves({31, 33, 40})),  // 1-31, 32, 33-65, 66, 67-106
     2,
     {{"", "33,66"}, {"0", "1,3-32"}, {"1", "34-65"}},
     {}},
    {"LeafBorrowsSixteenFromRightOf62",
     Inner(Leaves({31, 62, 40})),  // 1-31, 32, 33-94, 95, 96-135
     2,
     {{"", "48,95"}, {"0", "1,3-47"}, {"1", "49-94"}, {"2", "96-135"}},
     {}},
    {"MiddleLeafUsesItsRightSibling",
     Inner(Leaves({40, 31, 31})),  // 1-40, 41, 42-72, 73, 74-104
     43,
     {{"", "41"}, {"0", "1-40"}, {"1", "42,44-104"}},
     {"2"}},
    {"LastLeafMergesWithLeftOf31",
     Inner(Leaves({40, 31, 31})),
     75,
     {{"", "41"}, {"1", "42-74,76-104"}},
     {"2"}},
    {"LastLeafBorrowsOneFromLeftOf32",
     Inner(Leaves({40, 32, 31})),  // 1-40, 41, 42-73, 74, 75-105
     76,
     {{"", "41,73"}, {"1", "42-72"}, {"2", "74,75,77-105"}},
     {}},
    {"LastLeafBorrowsTwoFromLeftOf35",
     Inner(Leaves({40, 35, 31})),  // 1-40, 41, 42-76, 77, 78-108
     79,
     {{"", "41,75"}, {"1", "42-74"}, {"2", "76-78,80-108"}},
     {}},
    {"LastLeafBorrowsSixteenFromLeftOf62",
     Inner(Leaves({40, 62, 31})),  // 1-40, 41, 42-103, 104, 105-135
     106,
     {{"", "41,88"}, {"1", "42-87"}, {"2", "89-105,107-135"}},
     {}},
    {"LeafAbove31DoesNotRebalance",
     Inner(Leaves({32, 31, 40})),  // 1-32, 33, 34-64, 65, 66-105
     2,
     {{"", "33,65"}, {"0", "1,3-32"}, {"1", "34-64"}},
     {}},
    {"MergedLeavesBecomeTheRoot", Inner(Leaves({31, 31})), 1, {{"", "2-63"}}, {"", "1"}},
    // The predecessor (72) leaves its leaf at 30, fixed at the deleting page's level by
    // borrowing five from the right sibling of 40.
    {"PredecessorLeafBorrowsAtTheDeletingPage",
     Inner(Leaves({40, 31, 40})),  // 1-40, 41, 42-72, 73, 74-113
     73,
     {{"", "41,78"}, {"1", "42-72,74-77"}, {"2", "79-113"}},
     {}},
};

// Inner level: the leaf merge below leaves an inner page at 30, which in turn borrows or
// merges; the children travel with the entries that move.
const DeletionCase kInnerCases[] = {
    {"InnerMergesWithRightOf31AndTheRootGoes",
     ThreeLevels(32, 32),  // inner pages 32-992/32 and 1056-2016/32 under the root's 1024
     2,
     {{"", "64-2016/32"}, {"0", "1,3-63"}, {"1", "65-95"}, {"30", "993-1023"}, {"31", "1025-1055"}},
     {"", "0.1", "1"}},
    {"InnerBorrowsTwoFromRightOf34",
     ThreeLevels(32, 35),  // right inner page 1056-2112/32
     2,
     {{"", "1088"},
      {"0", "64-1056/32"},
      {"0.0", "1,3-63"},
      {"0.30", "993-1023"},
      {"0.31", "1025-1055"},
      {"0.32", "1057-1087"},
      {"1", "1120-2112/32"},
      {"1.0", "1089-1119"}},
     {"0.1"}},
    {"LastInnerBorrowsTwoFromLeftOf34",
     ThreeLevels(35, 32),  // left inner page 32-1088/32, root 1120, right 1152-2112/32
     1122,
     {{"", "1056"},
      {"0", "32-1024/32"},
      {"1", "1088,1120,1184-2112/32"},
      {"1.0", "1057-1087"},
      {"1.1", "1089-1119"},
      {"1.2", "1121,1123-1183"}},
     {"1.1"}},
    {"LastInnerMergesWithLeftOf31AndTheRootGoes",
     ThreeLevels(32, 32),
     1026,
     {{"", "32-1024/32,1088-2016/32"}, {"31", "993-1023"}, {"32", "1025,1027-1087"}},
     {"", "1", "1.1"}},
    // The predecessor 1023 comes from the last leaf of the left inner page; that leaf merges
    // with its left sibling, the inner page drops to 30 and merges at the root's level.
    {"PredecessorUnderflowIsFixedAtEveryLevel",
     ThreeLevels(32, 32),
     1024,
     {{"", "32-960/32,1023,1056-2016/32"}, {"30", "961-1022"}, {"31", "1025-1055"}},
     {"", "0.31", "1"}},
    {"PredecessorUnderflowBorrowsAtTheRootLevel",
     ThreeLevels(32, 35),
     1024,
     {{"", "1088"},
      {"0", "32-960/32,1023,1056"},
      {"0.30", "961-1022"},
      {"0.31", "1025-1055"},
      {"0.32", "1057-1087"},
      {"1", "1120-2112/32"},
      {"1.0", "1089-1119"}},
     {"0.31"}},
};

class DeletionRulesTest : public DeleteKeyTest,
                          public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(DeletionRulesTest, LeavesThePagesTheRulesGive) {
    const DeletionCase& c = GetParam();
    Fresh("D", c.shape);
    std::vector<TreeEntry> expected = Entries(1);
    ASSERT_GE(c.entry, 1);
    ASSERT_EQ(expected[size_t(c.entry) - 1].dataRef, c.entry);
    expected.erase(expected.begin() + (c.entry - 1));
    std::vector<int32_t> freed;
    for (const char* path : c.freed) {
        freed.push_back(PageAt(file_, 1, path));
        ASSERT_NE(freed.back(), 0) << path;
    }

    DeleteKey(file_, 1, c.entry, NumKey(10 * c.entry));
    ASSERT_TRUE(EngineOk) << StatusText();

    for (const PageWant& want : c.pages) {
        const int32_t pageNo = PageAt(file_, 1, want.path);
        ASSERT_NE(pageNo, 0) << "no page at \"" << want.path << "\"";
        EXPECT_EQ(Runs(CopyOfPage(file_, 1, pageNo)), want.entries)
            << "page at \"" << want.path << "\"";
    }
    TreeCheck check = CheckKeyTree(file_, 1);
    ASSERT_TRUE(check.ok()) << check.problem;
    EXPECT_EQ(check.entries, expected);
    std::vector<int32_t> freePages = check.freePages;
    std::sort(freePages.begin(), freePages.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freePages, freed);
    EXPECT_EQ(Key(1).entryCount, int32_t(expected.size()));
}

std::string CaseName(const ::testing::TestParamInfo<DeletionCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Leaf, DeletionRulesTest, ::testing::ValuesIn(kLeafCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Inner, DeletionRulesTest, ::testing::ValuesIn(kInnerCases), CaseName);

TEST_F(DeleteKeyTest, MergedChildBecomesTheRoot) {
    Fresh("C", Inner({Leaf(31), Leaf(31)}));
    DeleteKey(file_, 1, 1, NumKey(10));
    ASSERT_TRUE(EngineOk) << StatusText();
    TreeCheck check = CheckKeyTree(file_, 1);
    ASSERT_TRUE(check.ok()) << check.problem;
    EXPECT_EQ(check.depth, 1);
    EXPECT_EQ(check.treePages, 1);
    EXPECT_EQ(check.freePages.size(), 2u);  // the right leaf and the old root
    EXPECT_EQ(PageCount(CopyOfPage(file_, 1, Key(1).rootPage)), 62);
    EXPECT_EQ(Key(1).entryCount, 62);
}

TEST_F(DeleteKeyTest, MergesAtTwoLevelsShrinkTheTree) {
    Fresh("M", Inner({Inner(32, Leaf(31)), Inner(32, Leaf(31))}));
    TreeCheck before = CheckKeyTree(file_, 1);
    ASSERT_TRUE(before.ok()) << before.problem;
    ASSERT_EQ(before.depth, 3);
    DeleteKey(file_, 1, 1, NumKey(10));
    ASSERT_TRUE(EngineOk) << StatusText();
    TreeCheck after = CheckKeyTree(file_, 1);
    ASSERT_TRUE(after.ok()) << after.problem;
    EXPECT_EQ(after.depth, 2);
    EXPECT_EQ(after.treePages, before.treePages - 3);
    EXPECT_EQ(after.freePages.size(), 3u);
    EXPECT_EQ(after.entries.size(), before.entries.size() - 1);
}

TEST_F(DeleteKeyTest, DataReferenceCountsOnlyWithDuplicates) {
    AddKey(file_, 1, 5, "KEY");
    AddKey(file_, 2, 5, "KEY");
    AddKey(file_, 2, 6, "KEY");
    ASSERT_TRUE(EngineOk);

    DeleteKey(file_, 1, 99, "KEY");  // no duplicates: any reference
    EXPECT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(Key(1).entryCount, 0);

    DeleteKey(file_, 2, 99, "KEY");
    EXPECT_EQ(EngineError, ErrKeyNotFound);
    EXPECT_EQ(Key(2).entryCount, 2);
    DeleteKey(file_, 2, 6, "KEY");
    EXPECT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(Entries(2), (std::vector<TreeEntry>{{"KEY", 5}}));
}

TEST_F(DeleteKeyTest, AMissingKeyChangesNothing) {
    Fresh("N", Inner({Leaf(31), Leaf(31)}));
    const std::vector<TreeEntry> before = Entries(1);
    for (const std::string& key : {NumKey(15), NumKey(0), NumKey(99999), std::string(40, '0')}) {
        DeleteKey(file_, 1, 1, key);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrKeyNotFound) << key;
    }
    EXPECT_EQ(Entries(1), before);
    EXPECT_EQ(Key(1).entryCount, 63);
    EXPECT_EQ(ChildCounts(file_, 1), (std::vector<int>{31, 31}));
}

}  // namespace
}  // namespace kevsan::test
