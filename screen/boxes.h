// The backdrop, the alert box with its beep and three-second countdown, and the timing it
// needs: countdowns on the BIOS tick counter and waits of some milliseconds.
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

inline constexpr int32_t TicksPerDay = 1573040;  // 1800B0h

struct Countdown {
    int32_t start = 0;
    int32_t end = 0;
};

// Microseconds WaitMs sleeps per millisecond asked; set by CalibrateWait at start-up.
extern uint16_t LoopsPerMs;

void PaintBackdrop(uint8_t style);
void AlertBox(const std::string& text, bool haltAfter);
void StartCountdown(Countdown& countdown, int32_t seconds);
int32_t CountdownTicks(const Countdown& countdown);
int32_t CountdownSeconds(const Countdown& countdown);
void CalibrateWait();
void WaitMs(uint16_t milliseconds);
void TakeKey();

}  // namespace kevsan
