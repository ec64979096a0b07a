// The tick counter's rate and its restart at midnight, the host clock, and injected sleeping.
#include "platform/ticks.h"

#include <gtest/gtest.h>

namespace kevsan {
namespace {

TEST(TicksTest, RateAndMidnight) {
    struct Case {
        int64_t micros;
        int32_t ticks;
    };
    for (Case c : {Case{0, 0}, Case{54'925, 0}, Case{54'926, 1}, Case{1'000'000, 18},
                   Case{3'600'000'000, 65543}, Case{43'200'000'000, 786521},
                   Case{86'399'000'000, 1573024}, Case{MicrosPerDay - 1, BiosTicksPerDay - 1}}) {
        EXPECT_EQ(TicksAtMicros(c.micros), c.ticks) << c.micros;
    }
    for (int32_t tick : {1, 18, 54, 65543, 1000000, BiosTicksPerDay - 1}) {
        EXPECT_EQ(TicksAtMicros(MicrosAtTick(tick)), tick);
        EXPECT_EQ(TicksAtMicros(MicrosAtTick(tick) - 1), tick - 1);
    }
}

TEST(TicksTest, HostClockIsTheLocalTimeOfDay) {
    SetTimeSource(nullptr);
    int64_t before = HostMicrosSinceMidnight();
    int32_t ticks = BiosTicks();
    int64_t after = HostMicrosSinceMidnight();
    ASSERT_GE(before, 0);
    ASSERT_LT(after, MicrosPerDay);
    if (after >= before) {  // not across midnight
        EXPECT_GE(ticks, TicksAtMicros(before));
        EXPECT_LE(ticks, TicksAtMicros(after));
    }
}

int64_t g_now = 0;
int64_t g_slept = 0;
TEST(TicksTest, InjectedClockOwnsTheSleeping) {
    static const TimeSource fake{[] { return g_now; },
                                 [](int64_t us) {
                                     g_slept += us;
                                     g_now += us;
                                 }};
    SetTimeSource(&fake);
    g_now = MicrosAtTick(100);
    EXPECT_EQ(BiosTicks(), 100);
    SleepMicros(0);
    SleepMicros(-5);
    EXPECT_EQ(g_slept, 0);
    SleepMicros(MicrosAtTick(10));
    EXPECT_EQ(BiosTicks(), 110);
    SetTimeSource(nullptr);
}

}  // namespace
}  // namespace kevsan
