// AddKey: new roots, filling, shifting into one sibling, the split placement, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/status.h"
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

}  // namespace
}  // namespace kevsan::test
