// The program's entry: the modules start in their fixed order, then the command line is read
// and the rebuild run takes over. Every way out is a halt through the termination handlers.
#include "driver/command_line.h"
#include "driver/rebuild_run.h"
#include "engine/startup.h"
#include "engine/var_records.h"
#include "platform/heap.h"
#include "platform/termination.h"
#include "screen/boxes.h"
#include "screen/screen.h"

namespace {

// Console and heap set-up. Console lines go to standard output (the halt flushes it); the
// heap answers a request it cannot meet with no block instead of ending the program.
void ConsoleAndHeapSetup() {
    kevsan::SetHeapBudget(kevsan::DefaultHeapBudget);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kevsan;
    ConsoleAndHeapSetup();
    ScreenSetup();
    CalibrateWait();
    // The start-up integrity self-check of the program file has its place here, before the
    // engine starts; this build has no such check.
    InitEngineModule();
    InitVarRecModule();
    InstallBreakSignals();

    ReadCdRomNumber(argc, argv);
    RunRebuild();
}
