// The rebuild run: the body of the program once the command line gave a valid CdRomNumber
// (driver/command_line.h). It never returns; every way out is a halt.
#pragma once

namespace kevsan {

[[noreturn]] void RunRebuild();

}  // namespace kevsan
