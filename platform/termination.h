// Program termination. A halt runs the installed termination handlers, newest first, and then
// ends the process. Each handler is installed by saving the current one and putting itself in
// its place; when it runs it puts the saved one back, so the sequence continues with it.
// Break signals (SIGINT, SIGTERM, SIGHUP) only set a flag; the program halts through the same
// handlers at its next safe point (PollBreak), never from inside the signal handler.
#pragma once

namespace kevsan {

using ExitProc = void (*)();

ExitProc CurrentExitProc();
void SetExitProc(ExitProc proc);

[[noreturn]] void Halt(int exitCode);
int HaltExitCode();  // the code of the halt in progress (for handlers)

void InstallBreakSignals();
bool BreakPending();
void PollBreak();  // halts with 128 + signal number when a break signal arrived
// A pending break's exit code (128 + signal number), or 0 when none arrived.
int PendingBreakExitCode();
// Between HoldBreaks and ReleaseBreaks (they nest) PollBreak does not halt: steps that must
// not be parted (a report entry and the deletion it announces) run as one. A break that came
// meanwhile stays pending for the next safe point after the release.
void HoldBreaks();
void ReleaseBreaks();

// Exit codes of the program.
inline constexpr int ExitRebuilt = 0;
inline constexpr int ExitRebuildFailed = 1;
inline constexpr int ExitBadCommandLine = 2;
inline constexpr int ExitConfigRefused = 3;
inline constexpr int ExitNoMemory = 4;
// The check of a database: sound, damaged (a rebuild is advised), or it could not be checked;
// and a database that another run holds (a rebuild or check refuses at once).
inline constexpr int ExitCheckSound = 0;
inline constexpr int ExitCheckDamaged = 10;
inline constexpr int ExitCheckFailed = 11;
inline constexpr int ExitDatabaseInUse = 12;

}  // namespace kevsan
