// FirstKey and NextKey: a whole walk in key order over trees of several levels and a pool of
// eight pages, duplicates ordered by record, changes between two steps, the empty index,
// refusals, and damaged pages that must end the walk with an error instead of a loop.
#include "engine/btree/key_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/status.h"
#include "testsupport/engine_fixture.h"
#include "testsupport/test_dir.h"

namespace kevsan::test {
namespace {

using Entry = std::pair<std::string, int32_t>;  // std::string orders bytes as unsigned

class KeyWalkTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        file_ = MakeAndOpen("T", 32, {{12, false}, {12, true}, {5, false}});
        ASSERT_NE(file_, nullptr) << StatusText();
    }
    void TearDown() override {
        if (file_ != nullptr) CloseIndexedFile(file_);
        EngineTest::TearDown();
    }
    // Every entry of key k by FirstKey and NextKey; stops at the first failure, which the test
    // then sees in the status values.
    std::vector<Entry> Walk(uint16_t k) {
        std::vector<Entry> out;
        std::string key;
        int32_t ref = 0;
        for (bool more = FirstKey(file_, k, key, ref); more; more = NextKey(file_, k, key, ref)) {
            out.emplace_back(key, ref);
            if (out.size() > 100000) break;  // a walk that never ends is a failure, not a hang
        }
        return out;
    }
    IndexedFile* file_ = nullptr;
};

// Keys over the whole byte range (bytes above 7Fh sort after the letters), of varying length,
// so that prefixes and unsigned order both count.
std::string RandomKey(std::mt19937& rng, size_t maxLength) {
    std::string k(1 + rng() % maxLength, '\0');
    for (char& c : k) c = char(rng() % 256);
    return k;
}

TEST_F(KeyWalkTest, WalksEveryEntryInKeyOrderThroughASmallPool) {
    std::mt19937 rng(20);
    std::vector<Entry> unique, dups;
    for (int32_t r = 1; unique.size() < 3000; ++r) {
        std::string k = RandomKey(rng, 12);
        if (std::any_of(unique.begin(), unique.end(), [&](const Entry& e) { return e.first == k; }))
            continue;
        AddKey(file_, 1, r, k);
        ASSERT_TRUE(EngineOk) << StatusText();
        unique.emplace_back(k, r);
    }
    // Few distinct keys, so that long runs of equal keys span pages; added in random order.
    std::vector<int32_t> refs(3000);
    for (int32_t i = 0; i < 3000; ++i) refs[size_t(i)] = i + 1;
    std::shuffle(refs.begin(), refs.end(), rng);
    for (int32_t r : refs) {
        std::string k = "DUP" + std::to_string(r % 7);
        AddKey(file_, 2, r, k);
        ASSERT_TRUE(EngineOk) << StatusText();
        dups.emplace_back(k, r);
    }
    std::sort(unique.begin(), unique.end());
    std::sort(dups.begin(), dups.end());
    ASSERT_GE(CheckKeyTree(file_, 1).depth, 2);  // more pages than the pool holds

    std::vector<Entry> walked = Walk(1);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(walked, unique);
    walked = Walk(2);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(walked, dups);

    // The same from a read-only open of the closed file.
    CloseIndexedFile(file_);
    ASSERT_TRUE(EngineOk) << StatusText();
    OpenIndexedFile(file_, "T", true, false, false, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    walked = Walk(1);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(walked, unique);
}

TEST_F(KeyWalkTest, EmptyIndexAndTheEndAreNotFailures) {
    std::string key = "untouched";
    int32_t ref = 77;
    EXPECT_FALSE(FirstKey(file_, 3, key, ref));
    EXPECT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(key, "untouched");
    EXPECT_EQ(ref, 77);

    AddKey(file_, 3, 5, "ONLY");
    ASSERT_TRUE(EngineOk) << StatusText();
    ASSERT_TRUE(FirstKey(file_, 3, key, ref));
    EXPECT_EQ(key, "ONLY");
    EXPECT_EQ(ref, 5);
    EXPECT_FALSE(NextKey(file_, 3, key, ref));
    EXPECT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(key, "ONLY");  // left as given
}

TEST_F(KeyWalkTest, StepsPastEntriesChangedBetweenTwoCalls) {
    for (int i = 1; i <= 200; ++i) {
        AddKey(file_, 1, i, NumKey(10 * i, 5));
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    std::string key;
    int32_t ref = 0;
    ASSERT_TRUE(FirstKey(file_, 1, key, ref));
    for (int i = 1; i < 100; ++i) ASSERT_TRUE(NextKey(file_, 1, key, ref));
    ASSERT_EQ(key, NumKey(1000, 5));
    // The entry just handed out and the one after it go; one is added right after it.
    DeleteKey(file_, 1, 100, NumKey(1000, 5));
    ASSERT_TRUE(EngineOk) << StatusText();
    DeleteKey(file_, 1, 101, NumKey(1010, 5));
    ASSERT_TRUE(EngineOk) << StatusText();
    AddKey(file_, 1, 999, NumKey(1001, 5));
    ASSERT_TRUE(EngineOk) << StatusText();
    ASSERT_TRUE(NextKey(file_, 1, key, ref));
    EXPECT_EQ(key, NumKey(1001, 5));
    EXPECT_EQ(ref, 999);
    ASSERT_TRUE(NextKey(file_, 1, key, ref));
    EXPECT_EQ(key, NumKey(1020, 5));
    EXPECT_EQ(ref, 102);

    // In a key without duplicates the reference given does not matter; with duplicates it
    // places the walk among equal keys.
    key = NumKey(1020, 5);
    ref = 1;
    ASSERT_TRUE(NextKey(file_, 1, key, ref));
    EXPECT_EQ(ref, 103);
    for (int32_t r : {30, 10, 20}) {
        AddKey(file_, 2, r, "SAME");
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    key = "SAME";
    ref = 15;
    ASSERT_TRUE(NextKey(file_, 2, key, ref));
    EXPECT_EQ(ref, 20);
}

TEST_F(KeyWalkTest, RefusesKeyNumbersOutsideTheFileAndNoHandle) {
    AddKey(file_, 1, 1, "A");
    ASSERT_TRUE(EngineOk) << StatusText();
    std::string key;
    int32_t ref = 0;
    for (uint16_t k : {0, 4, 257}) {
        EXPECT_FALSE(FirstKey(file_, k, key, ref)) << k;
        EXPECT_EQ(EngineError, ErrBadKeyNumber) << k;
        EXPECT_FALSE(NextKey(file_, k, key, ref)) << k;
        EXPECT_EQ(EngineError, ErrBadKeyNumber) << k;
    }
    // A closed handle is none; the handle check refuses it.
    CloseIndexedFile(file_);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_FALSE(FirstKey(file_, 1, key, ref));
    EXPECT_EQ(EngineError, ErrBadHandle);
    EXPECT_FALSE(NextKey(nullptr, 1, key, ref));
    EXPECT_EQ(EngineError, ErrBadHandle);
    EXPECT_FALSE(FirstKey(NoHandle(), 1, key, ref));
    EXPECT_EQ(EngineError, ErrBadHandle);
}

// Overwrites the 4-byte field at `offset` of page pageNo of key 1 in the closed file T.
void PatchPage(int32_t rowSize, int32_t pageNo, int offset, int32_t value) {
    std::vector<uint8_t> ix = ReadFileBytes("T.IX");
    ASSERT_GT(ix.size(), size_t(pageNo) * size_t(rowSize) + size_t(offset) + 4);
    PutI32(ix.data() + size_t(pageNo) * size_t(rowSize) + size_t(offset), value);
    WriteFileBytes("T.IX", ix);
}

TEST_F(KeyWalkTest, DamagedPagesEndTheWalkWithAnError) {
    for (int i = 1; i <= 300; ++i) {
        AddKey(file_, 1, i, NumKey(i, 5));
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    const int32_t root = file_->states[1]->rootPage;
    const int32_t rowSize = file_->RowSize;
    ASSERT_NE(PageLeftChild(CopyOfPage(file_, 1, root)), 0);  // two levels
    CloseIndexedFile(file_);
    ASSERT_TRUE(EngineOk) << StatusText();

    struct Damage {
        const char* what;
        int32_t leftChild;
    };
    for (const Damage& d : {Damage{"a child beyond the pages used", 100000},
                            Damage{"a child that is the root itself", root}}) {
        PatchPage(rowSize, root, 2, d.leftChild);  // leftChild of the root
        OpenIndexedFile(file_, "T", true, false, false, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        std::vector<Entry> walked = Walk(1);
        EXPECT_TRUE(walked.empty()) << d.what;
        EXPECT_EQ(EngineError, ErrIndexDamaged) << d.what << ": " << StatusText();
        CloseIndexedFile(file_);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
}

}  // namespace
}  // namespace kevsan::test
