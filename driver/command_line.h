// The one command-line argument: the number of the CD-ROM whose listing database is rebuilt.
// It is read as TextNumber reads a text (decimal, or hexadecimal after "$"); its low 8 bits
// are the number, and 0 is refused. Further arguments are ignored.
#pragma once
#include <cstdint>

namespace kevsan {

// 1 to 255 once ReadCdRomNumber has returned; read by the rebuild run and the progress display.
extern uint8_t CdRomNumber;

enum class CommandLineVerdict : uint8_t {
    Accepted,  // number holds the CD-ROM number
    Missing,   // no argument
    Invalid,   // not a number, or its low 8 bits are 0
};

// Looks at the arguments (argv[0] is the program) without writing or halting.
CommandLineVerdict CheckCommandLine(int argc, const char* const* argv, uint8_t& number);

// Returns with CdRomNumber set, or writes the usage (after the error line for an invalid
// number) on the console and halts with ExitBadCommandLine.
void ReadCdRomNumber(int argc, const char* const* argv);

inline constexpr const char* UsageLine = "USAGE: KEVSAN <CD-ROM #>";
inline constexpr const char* InvalidNumberLine = "ERROR: Invalid CD-ROM number.";
extern const char* const VersionLine;  // "kevsan " and the version

}  // namespace kevsan
