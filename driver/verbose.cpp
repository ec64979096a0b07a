// Per-pass lines of --verbose. A pass begins with the first hook call carrying its key number
// and ends with the first call of the next pass (or the rebuild's return), so each pass's
// seconds include the work between its last record and the next pass (the flush after the data
// pass, the close after the last key pass).
#include "driver/verbose.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "driver/progress.h"
#include "platform/terminal.h"
#include "screen/text_utils.h"

namespace kevsan {

bool VerbosePasses = false;

namespace {

using Clock = std::chrono::steady_clock;

struct PassState {
    bool running = false;
    int16_t keyNo = 0;
    int32_t read = 0;
    int32_t added = 0;
    int16_t lastKeyNo = -1;  // last pass that got its line
    uint16_t keyCount = 0;
    Clock::time_point started;
    std::vector<std::string> held;
};
PassState g_pass;

void Emit(const std::string& line) {
    // Standard error on the terminal the screen is drawn on would land inside the screen.
    if (TerminalDisplayActive() && ::isatty(STDERR_FILENO) == 1) {
        g_pass.held.push_back(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void EndPass(Clock::time_point now) {
    if (!g_pass.running) return;
    const double seconds = std::chrono::duration<double>(now - g_pass.started).count();
    Emit(VerbosePassLine(g_pass.keyNo, g_pass.read, g_pass.added, seconds));
    g_pass.lastKeyNo = g_pass.keyNo;
    g_pass.running = false;
}

}  // namespace

std::string VerbosePassLine(int16_t keyNo, int32_t read, int32_t added, double seconds) {
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    std::string line =
        keyNo == 0 ? std::string("data pass: ") : "key " + NumberText(keyNo) + " pass: ";
    line += NumberText(read) + (read == 1 ? " record read, " : " records read, ");
    line += NumberText(added) +
            (keyNo == 0 ? " salvaged, " : (added == 1 ? " key added, " : " keys added, "));
    return line + time;
}

void StartVerbosePasses(uint16_t keyCount) {
    g_pass = PassState{};
    g_pass.keyCount = keyCount;
    g_pass.started = Clock::now();
}

void VerboseProgress(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                     uint16_t length) {
    if (!g_pass.running || g_pass.keyNo != keyNo) {
        const Clock::time_point now = Clock::now();
        if (g_pass.running) {
            EndPass(now);
            g_pass.started = now;
        }
        g_pass.running = true;
        g_pass.keyNo = keyNo;
    }
    g_pass.read = read;
    g_pass.added = added;
    ShowRebuildProgress(keyNo, read, added, record, length);
}

void FinishVerbosePasses(bool rebuilt) {
    const Clock::time_point now = Clock::now();
    EndPass(now);
    if (!rebuilt) return;
    // Passes that met no record (an empty database) still ran.
    for (int k = g_pass.lastKeyNo + 1; k <= int(g_pass.keyCount); ++k)
        Emit(VerbosePassLine(int16_t(k), 0, 0, 0.0));
}

void FlushVerboseLines() {
    for (const std::string& line : g_pass.held) std::fprintf(stderr, "%s\n", line.c_str());
    g_pass.held.clear();
    std::fflush(stderr);
}

}  // namespace kevsan
