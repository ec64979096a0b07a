// The program's own road, as main takes it: the modules start in their fixed order, the
// command line is read, and the rebuild run takes over. Tests that run the program in a forked
// child take the same road, so that a change to the start-up is a change to what they run.
#pragma once

namespace kevsan {

// Console and heap set-up, the screen layer and timer calibration, the engine module (critical-
// error handler, engine globals, termination handler), the variable-record layer, and the
// break signals; in that order.
void StartProgramModules();

// StartProgramModules, the command line (driver/options.h), then the run of its form; the
// rebuild run never returns: every way out is a halt through the termination handlers.
// beforeRun, when given, runs after the bare form's number has been read and just before the
// rebuild run (tests install their hooks there).
[[noreturn]] void ProgramMain(int argc, const char* const* argv, void (*beforeRun)() = nullptr);

}  // namespace kevsan
