// The rebuild run: the body of the program once the command line gave a valid CdRomNumber
// (driver/command_line.h). It never returns; every way out is a halt.
#pragma once
#include <string>

namespace kevsan {

// "ROM" and the CD-ROM number with at least two digits, then a backslash (ROM07\, ROM100\).
std::string DatabaseDirectory();

[[noreturn]] void RunRebuild();

}  // namespace kevsan
