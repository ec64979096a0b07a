#include "driver/program.h"

#include "driver/options.h"
#include "engine/startup.h"
#include "engine/var_records.h"
#include "platform/heap.h"
#include "platform/termination.h"
#include "screen/boxes.h"
#include "screen/screen.h"

namespace kevsan {

namespace {

// Console and heap set-up. Console lines go to standard output (the halt flushes it); the
// heap answers a request it cannot meet with no block instead of ending the program.
void ConsoleAndHeapSetup() {
    SetHeapBudget(DefaultHeapBudget);
}

}  // namespace

void StartProgramModules() {
    ConsoleAndHeapSetup();
    ScreenSetup();
    CalibrateWait();
    // The start-up integrity self-check of the program file has its place here, before the
    // engine starts; this build has no such check.
    InitEngineModule();
    InitVarRecModule();
    InstallBreakSignals();
}

void ProgramMain(int argc, const char* const* argv, void (*beforeRun)()) {
    StartProgramModules();
    // The command line's form; the bare number hands over to the rebuild run.
    RunProgram(argc, argv, beforeRun);
}

}  // namespace kevsan
