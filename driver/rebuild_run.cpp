// HAND-OVER POINT: the program's entry calls RunRebuild once start-up and the command line are
// done. Until the rebuild run is wired here, a valid command line ends the program at once
// with exit code 0.
#include "driver/rebuild_run.h"

#include "platform/termination.h"

namespace kevsan {

void RunRebuild() {
    Halt(ExitRebuilt);
}

}  // namespace kevsan
