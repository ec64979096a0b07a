// Backdrop, alert box and timing. Nothing here spins: waits sleep through the platform clock
// (which shows a display frame first), and the countdown sleeps briefly between checks.
#include "screen/boxes.h"

#include <algorithm>

#include "platform/keyboard.h"
#include "platform/speaker.h"
#include "platform/termination.h"
#include "platform/ticks.h"
#include "platform/video.h"
#include "screen/screen.h"
#include "screen/text_utils.h"

namespace kevsan {

uint16_t LoopsPerMs = 0;

namespace {
constexpr uint8_t BarAttribute = 0x70;
constexpr uint8_t AlertBoxAttribute = 0x4E;
constexpr uint8_t AlertTextAttribute = 0x4F;
constexpr uint16_t AlertToneHz = 2000;
constexpr uint16_t AlertToneMs = 20;
constexpr int32_t AlertSeconds = 3;
constexpr int64_t CountdownCheckMicros = 10'000;  // a key ends the box within this
// Microseconds of one tick: 65536 / 1193182 s.
constexpr int32_t MicrosPerTick = 54925;
constexpr int32_t NominalMicrosPerMs = 1000;
}  // namespace

void PaintBackdrop(uint8_t style) {
    if (style == 0) {
        FillArea(1, 1, 80, 25, 0xB1, 0x07);
    } else if (style == 1) {
        FillArea(1, 1, 80, 25, 0xB0, 0x01);
    }
    FillArea(1, 1, 80, 1, ' ', BarAttribute);
    FillArea(1, 25, 80, 25, ' ', BarAttribute);
}

void AlertBox(const std::string& text, bool haltAfter) {
    std::string shown = text.substr(0, 80);
    uint8_t n = static_cast<uint8_t>(shown.size());
    bool cursorWasVisible = CursorVisible;
    HideCursor();
    OpenCentredBox(static_cast<uint8_t>(n + 4), 3, AlertBoxAttribute);
    SetConsoleTextAttribute(AlertTextAttribute);
    PutText(shown, 13, static_cast<uint8_t>(40 - n / 2), AlertTextAttribute);
    SpeakerOn(AlertToneHz);
    WaitMs(AlertToneMs);
    SpeakerOff();

    Countdown countdown;
    StartCountdown(countdown, AlertSeconds);
    bool keyWaiting = false;
    for (;;) {
        uint8_t seconds = static_cast<uint8_t>(CountdownSeconds(countdown));
        PutText(GroupedNumber(seconds, 2) + " ", 14, 39, AlertTextAttribute);
        keyWaiting = KeystrokeWaiting();
        if (seconds == 0 || keyWaiting) break;
        SleepMicros(CountdownCheckMicros);
    }
    if (keyWaiting) TakeKey();
    PopArea(true);
    if (cursorWasVisible) RestoreCursor();
    if (haltAfter) Halt(0);
}

void StartCountdown(Countdown& countdown, int32_t seconds) {
    // 1675/92 ticks a second. Worked in 64 bits: seconds * 1675 would overflow 32 bits from
    // 1282093 seconds on and wrap to a countdown that has already run out.
    int64_t ticks = int64_t(seconds) * 1675 / 92;
    ticks = std::min<int64_t>(ticks, TicksPerDay);
    ticks = std::max<int64_t>(ticks, -int64_t(TicksPerDay));
    countdown.start = BiosTicks();
    countdown.end = countdown.start + static_cast<int32_t>(ticks);
}

int32_t CountdownTicks(const Countdown& countdown) {
    int32_t now = BiosTicks();
    int32_t left = now >= countdown.start ? countdown.end - now : countdown.end - TicksPerDay - now;
    return left < 0 ? 0 : left;
}

int32_t CountdownSeconds(const Countdown& countdown) {
    return (CountdownTicks(countdown) + 9) * 92 / 1675;
}

// No loop is counted: a millisecond of WaitMs is a sleep, and LoopsPerMs is the microseconds of
// sleep that make one. It is worked out as a busy loop's calibration would share out its passes:
// the length of one tick (65536/1193182 s) in microseconds, over the 55 ms a tick is reckoned to
// last, which gives 998.
void CalibrateWait() {
    LoopsPerMs = static_cast<uint16_t>(MicrosPerTick / 55);
}

void WaitMs(uint16_t milliseconds) {
    if (milliseconds == 0) return;
    int32_t perMs = LoopsPerMs != 0 ? LoopsPerMs : NominalMicrosPerMs;
    SleepMicros(int64_t(milliseconds) * perMs);
}

void TakeKey() {
    TakeKeystroke();
}

}  // namespace kevsan
