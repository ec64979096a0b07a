// DeleteKey: leaves and inner pages, borrowing and merging on either side, root collapse.
#include <gtest/gtest.h>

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

struct RebalanceCase {
    const char* name;
    std::vector<int> leaves;
    int target;  // leaf (from 0) an entry is deleted from
    std::vector<int> after;
};

TEST_F(DeleteKeyTest, UnderfullLeavesBorrowOrMergeWithOneSibling) {
    const RebalanceCase cases[] = {
        {"merge with right of 31", {31, 31, 40}, 0, {62, 40}},
        {"borrow one from right of 32", {31, 32, 40}, 0, {31, 31, 40}},
        {"borrow half from right of 62", {31, 62, 40}, 0, {46, 46, 40}},
        {"middle child uses the right", {40, 31, 31}, 1, {40, 62}},
        {"last child merges with left of 31", {40, 31, 31}, 2, {40, 62}},
        {"last child borrows from left of 32", {40, 32, 31}, 2, {40, 31, 31}},
        {"last child borrows from left of 62", {40, 62, 31}, 2, {40, 46, 46}},
        {"no underflow above 31", {32, 31, 40}, 0, {31, 31, 40}},
    };
    for (const RebalanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Shape> leaves;
        for (int n : c.leaves) leaves.push_back(Leaf(n));
        Fresh(std::string("B") + char('A' + (&c - cases)), Inner(leaves));
        std::vector<TreeEntry> expected = Entries(1);
        int first = 0;  // index of the target leaf's first entry
        for (int i = 0; i < c.target; ++i) first += c.leaves[size_t(i)] + 1;
        const TreeEntry gone = expected[size_t(first) + 1];
        expected.erase(expected.begin() + first + 1);
        DeleteKey(file_, 1, gone.dataRef, gone.key);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(ChildCounts(file_, 1), c.after);
        EXPECT_EQ(Entries(1), expected);
        EXPECT_TRUE(SoundTree(file_, 1));
    }
}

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
