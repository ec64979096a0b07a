// The BIOS timer tick counter and sleeping. The counter is derived from the local time of day at
// 1193182/65536 ticks a second and restarts at 0 at midnight; it never reaches TicksPerDay
// (1800B0h). The time source can be replaced by tests, which then also own the sleeping: a fake
// sleep advances the fake clock, so countdowns run without real waiting.
#pragma once
#include <cstdint>

namespace kevsan {

inline constexpr int64_t MicrosPerDay = 86'400'000'000;
inline constexpr int32_t BiosTicksPerDay = 1573040;  // 1800B0h

struct TimeSource {
    int64_t (*microsSinceMidnight)();  // local time of day, 0 <= value < MicrosPerDay
    void (*sleepMicros)(int64_t micros);
};

// nullptr puts the host's clock back.
void SetTimeSource(const TimeSource* source);

int32_t BiosTicks();
int32_t TicksAtMicros(int64_t microsSinceMidnight);
// The first microsecond of the day at which the counter shows tick (tests).
int64_t MicrosAtTick(int32_t tick);

// Sleeps about that long (nothing when micros <= 0), showing a display frame first.
void SleepMicros(int64_t micros);

int64_t HostMicrosSinceMidnight();

}  // namespace kevsan
