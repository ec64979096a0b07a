// The heap budget: requests beyond it get no block, frees give back exactly what was counted,
// and sizes are counted in whole granules.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kevsan {
namespace {

class HeapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = HeapBudget();
        base_ = HeapUsed();
        SetHeapBudget(base_ + 1024);
    }
    void TearDown() override { SetHeapBudget(saved_); }
    uint32_t saved_ = 0;
    uint32_t base_ = 0;
};

TEST_F(HeapTest, RequestBeyondBudgetGetsNoBlockUntilFreed) {
    void* a = HeapAlloc(1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(HeapTotalFree(), 1024u - 1000u);
    EXPECT_EQ(HeapLargestFree(), HeapTotalFree());
    EXPECT_EQ(HeapAlloc(32), nullptr);
    void* b = HeapAlloc(24);  // exactly what is left
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(HeapTotalFree(), 0u);
    EXPECT_EQ(HeapAlloc(1), nullptr);
    HeapFree(a);
    EXPECT_EQ(HeapTotalFree(), 1000u);
    void* c = HeapAlloc(1000);
    ASSERT_NE(c, nullptr);
    std::memset(c, 0xAB, 1000);  // the block is really that large (ASan checks)
    HeapFree(b);
    HeapFree(c);
    EXPECT_EQ(HeapUsed(), base_);
}

TEST_F(HeapTest, SizesAreCountedInWholeGranules) {
    struct Case {
        uint32_t request;
        uint32_t counted;
    };
    const Case cases[] = {{0, HeapGranule},
                          {1, HeapGranule},
                          {HeapGranule, HeapGranule},
                          {HeapGranule + 1, 2 * HeapGranule},
                          {100, 104}};
    for (const Case& c : cases) {
        void* p = HeapAlloc(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(HeapUsed() - base_, c.counted) << c.request;
        HeapFree(p);
        EXPECT_EQ(HeapUsed(), base_) << c.request;
    }
}

TEST_F(HeapTest, HugeRequestDoesNotWrapRound) {
    SetHeapBudget(0xFFFFFFF0u);
    EXPECT_EQ(HeapAlloc(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(HeapAlloc(0xFFFFFFF9u), nullptr);
    EXPECT_EQ(HeapUsed(), base_);
}

TEST_F(HeapTest, BudgetShrunkBelowUseGivesNoBlock) {
    void* a = HeapAlloc(512);
    ASSERT_NE(a, nullptr);
    SetHeapBudget(base_ + 256);
    EXPECT_EQ(HeapTotalFree(), 0u);
    EXPECT_EQ(HeapLargestFree(), 0u);
    EXPECT_EQ(HeapAlloc(8), nullptr);
    HeapFree(a);
    EXPECT_EQ(HeapTotalFree(), 256u);
    HeapFree(nullptr);  // ignored
    EXPECT_EQ(HeapUsed(), base_);
}

}  // namespace
}  // namespace kevsan
