// The program's command line beyond the bare CD-ROM number: which form of run is asked for
// (rebuild or check one or every database, show a problem report, help, version) and the options
// that go with it. Parsing only looks at the arguments; it neither writes nor halts, so that the
// forms can be tested as a table.
//
// An argument is an option when it starts with "--", or with "-" and a letter ("-C", "-h");
// anything else is an operand, read as a CD-ROM number the way the bare form reads it (so
// "-5" and "$0C" stay numbers). "--" ends the options. The first operand is the CD-ROM number
// of a rebuild; further operands of a rebuild are ignored, as they always were.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kevsan {

enum class RunForm : uint8_t {
    Rebuild,  // kevsan N, or --all
    Check,    // --check N, or --check --all
    Report,   // --report N
    Help,
    Version,
};

struct ProgramOptions {
    RunForm form = RunForm::Rebuild;
    bool all = false;
    bool verbose = false;
    std::string directory;              // -C DIR; empty: the current directory
    std::vector<std::string> operands;  // in order
    std::string error;                  // a usage error: the line to show, without the name
};

ProgramOptions ParseOptions(int argc, const char* const* argv);

// The usage of every form, for --help (standard output) and after a usage error (standard
// error). Ends with a line end.
const std::string& UsageText();

// The CD-ROM number of an operand as the bare form reads it: its low 8 bits; 0 when it is not
// a number or its low 8 bits are 0.
uint8_t OperandNumber(const std::string& operand);

// Writes "kevsan: <error>" and the usage on standard error and halts with ExitBadCommandLine.
[[noreturn]] void UsageError(const std::string& error);

// Runs the form the arguments ask for. The bare form (a rebuild of one CD-ROM) keeps its own
// usage and error lines; beforeRun, when given, runs just before its rebuild run. Never
// returns.
[[noreturn]] void RunProgram(int argc, const char* const* argv, void (*beforeRun)() = nullptr);

}  // namespace kevsan
