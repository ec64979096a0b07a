// Tick counter from the host's local time of day; sleeps are nanosleep, resumed after signals.
#include "platform/ticks.h"

#include <time.h>

#include <cerrno>

#include "platform/terminal.h"

namespace kevsan {

namespace {
constexpr int64_t TickNumerator = 1193182;          // PIT input clock, Hz
constexpr int64_t TickDenominator = 65536'000'000;  // 65536 PIT counts a tick, in microseconds
const TimeSource* g_source = nullptr;
}  // namespace

void SetTimeSource(const TimeSource* source) {
    g_source = source;
}

int64_t HostMicrosSinceMidnight() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    time_t seconds = ts.tv_sec;
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) return 0;
    int64_t secondOfDay = int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
    if (secondOfDay >= 86400) secondOfDay = 86399;  // a leap second
    return secondOfDay * 1'000'000 + ts.tv_nsec / 1000;
}

int32_t TicksAtMicros(int64_t microsSinceMidnight) {
    if (microsSinceMidnight < 0) microsSinceMidnight = 0;
    int64_t ticks = microsSinceMidnight * TickNumerator / TickDenominator;
    // The last fraction of a second before midnight would count past 1800B0h; the BIOS counter
    // has already restarted by then.
    if (ticks >= BiosTicksPerDay) ticks = BiosTicksPerDay - 1;
    return static_cast<int32_t>(ticks);
}

int64_t MicrosAtTick(int32_t tick) {
    return (int64_t(tick) * TickDenominator + TickNumerator - 1) / TickNumerator;
}

int32_t BiosTicks() {
    int64_t now = g_source != nullptr ? g_source->microsSinceMidnight() : HostMicrosSinceMidnight();
    return TicksAtMicros(now);
}

void SleepMicros(int64_t micros) {
    if (micros <= 0) return;
    RenderNow();
    if (g_source != nullptr) {
        g_source->sleepMicros(micros);
        return;
    }
    struct timespec left {};
    left.tv_sec = time_t(micros / 1'000'000);
    left.tv_nsec = long(micros % 1'000'000) * 1000;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace kevsan
