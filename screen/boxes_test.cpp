// Backdrop, alert box and countdowns, on a fake clock: a sleep moves the clock on, so the alert
// box's three seconds pass at once, and a pipe stands in for the keyboard.
#include "screen/boxes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/speaker.h"
#include "platform/terminal.h"
#include "platform/termination.h"
#include "platform/ticks.h"
#include "platform/video.h"
#include "screen/screen.h"

namespace kevsan {
namespace {

uint8_t Ch(int row, int column) {
    return VideoMemory()[((row - 1) * 80 + (column - 1)) * 2];
}
uint8_t At(int row, int column) {
    return VideoMemory()[((row - 1) * 80 + (column - 1)) * 2 + 1];
}
std::vector<uint8_t> Snapshot() {
    return {VideoMemory(), VideoMemory() + VideoBytes};
}

int64_t g_now = 0;
int g_sleeps = 0;
int64_t FakeNow() {
    return g_now;
}
void FakeSleep(int64_t micros) {
    ++g_sleeps;
    g_now += micros;
}
const TimeSource kFakeClock{FakeNow, FakeSleep};

void SetTick(int32_t tick) {
    g_now = MicrosAtTick(tick);
}

// What the alert box's countdown shows, each time it changes, and the screen when it first
// shows.
std::vector<std::string> g_countdownShown;
std::vector<uint8_t> g_firstBoxScreen;
void WatchCountdown() {
    if (Ch(12, 34) != 0xD5 || At(12, 34) != 0x4E) return;  // the box is not up
    std::string shown = {char(Ch(14, 39)), char(Ch(14, 40)), char(Ch(14, 41))};
    if (shown[0] == char(0xCD)) return;  // countdown not yet written
    if (g_countdownShown.empty()) g_firstBoxScreen = Snapshot();
    if (g_countdownShown.empty() || g_countdownShown.back() != shown) {
        g_countdownShown.push_back(shown);
    }
}

class BoxesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetConsoleDevicesAllowed(false);
        SetVideoMode(VideoModeColour);
        ScreenSetup();
        CalibrateWait();
        SetTimeSource(&kFakeClock);
        g_now = 0;
        g_sleeps = 0;
        g_countdownShown.clear();
        g_firstBoxScreen.clear();
        ASSERT_EQ(::pipe(keys_), 0);
        SetKeyboardInput(keys_[0]);
    }
    void TearDown() override {
        SetVideoObserver(nullptr);
        SetTimeSource(nullptr);
        SetKeyboardInput(-1);
        ::close(keys_[0]);
        if (keys_[1] >= 0) ::close(keys_[1]);
    }
    int keys_[2] = {-1, -1};
};

TEST_F(BoxesTest, BackdropStyles) {
    struct Case {
        uint8_t style;
        bool middlePainted;
        uint8_t character;
        uint8_t attribute;
    };
    for (Case c : {Case{0, true, 0xB1, 0x07}, Case{1, true, 0xB0, 0x01}, Case{2, false, 0, 0}}) {
        FillArea(1, 1, 80, 25, 'q', 0x5C);
        PaintBackdrop(c.style);
        int painted = 0;
        for (int row = 1; row <= 25; ++row) {
            for (int column = 1; column <= 80; ++column) {
                if (row == 1 || row == 25) {
                    ASSERT_EQ(Ch(row, column), ' ');
                    ASSERT_EQ(At(row, column), 0x70);
                } else if (c.middlePainted) {
                    ASSERT_EQ(Ch(row, column), c.character);
                    ASSERT_EQ(At(row, column), c.attribute);
                } else {
                    ASSERT_EQ(Ch(row, column), 'q');
                    ASSERT_EQ(At(row, column), 0x5C);
                }
                ++painted;
            }
        }
        EXPECT_EQ(painted, 2000);
    }
}

TEST_F(BoxesTest, CountdownSecondsFollowTheTicksLeft) {
    SetTick(1000);
    Countdown countdown;
    StartCountdown(countdown, 3);
    EXPECT_EQ(countdown.start, 1000);
    EXPECT_EQ(countdown.end, 1054);
    struct Case {
        int32_t ticksLeft;
        int32_t seconds;
    };
    for (Case c : {Case{54, 3}, Case{46, 3}, Case{45, 2}, Case{28, 2}, Case{27, 1}, Case{10, 1},
                   Case{9, 0}, Case{0, 0}}) {
        SetTick(1054 - c.ticksLeft);
        EXPECT_EQ(CountdownTicks(countdown), c.ticksLeft);
        EXPECT_EQ(CountdownSeconds(countdown), c.seconds) << c.ticksLeft << " ticks left";
    }
    SetTick(1100);  // past the end: never below 0
    EXPECT_EQ(CountdownTicks(countdown), 0);
}

TEST_F(BoxesTest, CountdownTicksAcrossMidnight) {
    SetTick(TicksPerDay - 10);
    Countdown countdown;
    StartCountdown(countdown, 3);
    EXPECT_EQ(countdown.end, TicksPerDay + 44);  // not reduced modulo a day
    SetTick(TicksPerDay - 1);
    EXPECT_EQ(CountdownTicks(countdown), 45);
    SetTick(0);  // the counter restarted
    EXPECT_EQ(CountdownTicks(countdown), 44);
    SetTick(20);
    EXPECT_EQ(CountdownTicks(countdown), 24);
    SetTick(50);
    EXPECT_EQ(CountdownTicks(countdown), 0);
}

TEST_F(BoxesTest, StartCountdownIsCappedAtOneDay) {
    SetTick(500);
    for (int32_t seconds : {100000, 2000000, 2147483647}) {
        Countdown countdown;
        StartCountdown(countdown, seconds);
        EXPECT_EQ(countdown.end - countdown.start, TicksPerDay) << seconds;
    }
    Countdown countdown;
    StartCountdown(countdown, 86000);  // under a day: 86000 * 1675 / 92 ticks
    EXPECT_EQ(countdown.end - countdown.start, 1565760);
}

// A wait of n milliseconds is one sleep of about n milliseconds (within 1 %), whatever the
// calibration works out; 0 returns at once.
TEST_F(BoxesTest, WaitMsSleepsAboutThatLongAndZeroReturnsAtOnce) {
    WaitMs(0);
    EXPECT_EQ(g_sleeps, 0);
    EXPECT_EQ(g_now, 0);
    int64_t before = 0;
    int sleeps = 0;
    for (uint16_t ms : {1, 20, 2000, 65535}) {
        SCOPED_TRACE(ms);
        WaitMs(ms);
        EXPECT_EQ(g_sleeps, ++sleeps);
        const int64_t slept = g_now - before;
        EXPECT_GE(slept, int64_t(ms) * 990);
        EXPECT_LE(slept, int64_t(ms) * 1010);
        before = g_now;
    }
}

TEST_F(BoxesTest, WaitMsOnTheHostClockSleeps) {
    SetTimeSource(nullptr);
    struct timespec a {
    }, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    WaitMs(0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    int64_t zeroNs = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
    EXPECT_LT(zeroNs, 1000000);
    clock_gettime(CLOCK_MONOTONIC, &a);
    WaitMs(30);
    clock_gettime(CLOCK_MONOTONIC, &b);
    int64_t waitedNs = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
    EXPECT_GE(waitedNs, 29000000);
}

TEST_F(BoxesTest, AlertBoxCountsDownAndRestoresTheScreen) {
    PaintBackdrop(0);
    RestoreCursor();
    std::vector<uint8_t> before = Snapshot();
    uint32_t tones = SpeakerToneCount();
    SetTick(3000);
    SetVideoObserver(WatchCountdown);
    AlertBox("Finished", false);
    SetVideoObserver(nullptr);

    EXPECT_EQ(g_countdownShown, (std::vector<std::string>{" 3 ", " 2 ", " 1 ", " 0 "}));
    ASSERT_FALSE(g_firstBoxScreen.empty());
    auto ch = [&](int row, int column) {
        return g_firstBoxScreen[((row - 1) * 80 + column - 1) * 2];
    };
    auto at = [&](int row, int column) {
        return g_firstBoxScreen[((row - 1) * 80 + column - 1) * 2 + 1];
    };
    EXPECT_EQ(ch(12, 34), 0xD5);
    EXPECT_EQ(ch(12, 45), 0xB8);
    EXPECT_EQ(ch(14, 34), 0xD4);
    EXPECT_EQ(ch(14, 45), 0xBE);
    EXPECT_EQ(ch(12, 33), 0xB1);
    EXPECT_EQ(ch(12, 46), 0xB1);
    EXPECT_EQ(at(13, 35), 0x4E);
    std::string text;
    for (int column = 36; column < 44; ++column) {
        text += char(ch(13, column));
        EXPECT_EQ(at(13, column), 0x4F);
    }
    EXPECT_EQ(text, "Finished");
    EXPECT_EQ(at(14, 39), 0x4F);
    EXPECT_EQ(at(14, 41), 0x4F);
    EXPECT_EQ(ch(14, 38), 0xCD);
    EXPECT_EQ(ch(14, 42), 0xCD);
    for (int row = 13; row <= 15; ++row) {
        EXPECT_EQ(at(row, 46), 0x08);
        EXPECT_EQ(at(row, 47), 0x08);
        EXPECT_EQ(ch(row, 46), 0xB1);
    }
    EXPECT_EQ(at(15, 36), 0x08);
    EXPECT_EQ(at(15, 35), 0x07);
    EXPECT_EQ(at(12, 46), 0x07);

    // The box went when 9 or fewer of the 54 ticks were left.
    int32_t elapsed = BiosTicks() - 3000;
    EXPECT_GE(elapsed, 45);
    EXPECT_LE(elapsed, 46);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(SavedAreaCount(), 0);
    EXPECT_EQ(SpeakerToneCount(), tones + 1);
    EXPECT_EQ(SpeakerTone(), 0);
    EXPECT_EQ(ConsoleTextAttribute(), 0x4F);
    EXPECT_TRUE(CursorVisible);
    EXPECT_EQ(CursorType(), 0x0B0D);
}

TEST_F(BoxesTest, AlertBoxLeavesAHiddenCursorHidden) {
    HideCursor();
    AlertBox("Done", false);
    EXPECT_FALSE(CursorVisible);
    EXPECT_EQ(CursorType(), 0x2000);
}

TEST_F(BoxesTest, WaitingKeyClosesTheAlertBoxAndIsConsumed) {
    PaintBackdrop(0);
    std::vector<uint8_t> before = Snapshot();
    ASSERT_EQ(::write(keys_[1], "xy", 2), 2);
    SetTick(3000);
    SetVideoObserver(WatchCountdown);
    AlertBox("Finished", false);
    SetVideoObserver(nullptr);
    EXPECT_EQ(g_countdownShown, (std::vector<std::string>{" 3 "}));
    EXPECT_EQ(BiosTicks() - 3000, 0);  // only the 20 ms beep passed
    EXPECT_EQ(Snapshot(), before);
    // 'x' ended the wait and is gone; 'y' is still there for later input.
    EXPECT_TRUE(KeystrokeWaiting());
    EXPECT_EQ(TakeKeystroke(), 'y');
    EXPECT_FALSE(KeystrokeWaiting());
}

TEST_F(BoxesTest, EndedInputIsNoKeystroke) {
    ::close(keys_[1]);
    keys_[1] = -1;
    SetTick(3000);
    AlertBox("Finished", false);
    EXPECT_GE(BiosTicks() - 3000, 45);  // the full countdown ran
    TakeKey();                          // returns: no key can come any more
    EXPECT_FALSE(KeystrokeWaiting());
}

void ChainedExitProc() {
    std::fputs("handlers ran\n", stderr);
}

TEST_F(BoxesTest, AlertBoxHaltsWithExitCodeZeroThroughTheHandlers) {
    EXPECT_EXIT(
        {
            SetExitProc(ChainedExitProc);
            AlertBox("Finished", true);
        },
        ::testing::ExitedWithCode(0), "handlers ran");
}

}  // namespace
}  // namespace kevsan
