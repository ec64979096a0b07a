#include "platform/termination.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace kevsan {

namespace {
ExitProc g_exitProc = nullptr;
int g_exitCode = 0;
bool g_halting = false;
int g_breakHolds = 0;
volatile std::sig_atomic_t g_breakSignal = 0;

extern "C" void OnBreakSignal(int sig) {
    g_breakSignal = sig;
}
}  // namespace

ExitProc CurrentExitProc() {
    return g_exitProc;
}
void SetExitProc(ExitProc proc) {
    g_exitProc = proc;
}
int HaltExitCode() {
    return g_exitCode;
}

void Halt(int exitCode) {
    // A handler that halts again (a failure while it closes files) replaces the exit code, and
    // the handlers not yet run still run: the terminal is restored on every way out.
    g_halting = true;
    g_exitCode = exitCode;
    g_breakSignal = 0;
    // Each handler restores its predecessor; a handler that does not is run only once.
    while (ExitProc proc = g_exitProc) {
        g_exitProc = nullptr;
        proc();
    }
    std::fflush(nullptr);
    ::_exit(g_exitCode);
}

void InstallBreakSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnBreakSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool BreakPending() {
    return g_breakSignal != 0;
}

void PollBreak() {
    if (g_breakSignal != 0 && !g_halting && g_breakHolds == 0) Halt(128 + g_breakSignal);
}

int PendingBreakExitCode() {
    return g_breakSignal != 0 ? 128 + g_breakSignal : 0;
}

void HoldBreaks() {
    ++g_breakHolds;
}

void ReleaseBreaks() {
    if (g_breakHolds > 0) --g_breakHolds;
}

}  // namespace kevsan
