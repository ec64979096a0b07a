// Command-line forms: parsing into ProgramOptions, the usage text, and the dispatch to the run
// of each form. Messages of the new forms go to standard error; the bare form's usage and
// error lines stay on the console as they always were.
#include "driver/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/all_run.h"
#include "driver/check_run.h"
#include "driver/command_line.h"
#include "driver/rebuild_run.h"
#include "driver/report_view.h"
#include "driver/verbose.h"
#include "platform/termination.h"
#include "screen/text_utils.h"

namespace kevsan {

namespace {

bool IsOption(std::string_view arg) {
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') return true;
    return arg.size() >= 2 && arg[0] == '-' &&
           ((arg[1] >= 'a' && arg[1] <= 'z') || (arg[1] >= 'A' && arg[1] <= 'Z'));
}

// Sets the form once; a second, different form is a usage error.
bool SetForm(ProgramOptions& o, RunForm form, std::string_view name, RunForm& seen,
             std::string& seenName) {
    if (seen != RunForm::Rebuild && seen != form) {
        o.error = std::string(name) + " cannot be given with " + seenName;
        return false;
    }
    seen = form;
    seenName = name;
    o.form = form;
    return true;
}

}  // namespace

ProgramOptions ParseOptions(int argc, const char* const* argv) {
    ProgramOptions o;
    RunForm seen = RunForm::Rebuild;
    std::string seenName;
    bool optionsEnded = false;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || !IsOption(arg)) {
            o.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            if (!SetForm(o, RunForm::Help, arg, seen, seenName)) return o;
        } else if (arg == "--version") {
            if (!SetForm(o, RunForm::Version, arg, seen, seenName)) return o;
        } else if (arg == "--report") {
            if (!SetForm(o, RunForm::Report, arg, seen, seenName)) return o;
        } else if (arg == "--check") {
            if (!SetForm(o, RunForm::Check, arg, seen, seenName)) return o;
        } else if (arg == "--all") {
            o.all = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "-C" || arg == "--directory") {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                o.error = std::string(arg) + " needs a directory";
                return o;
            }
            o.directory = argv[++i];
        } else if (arg.substr(0, 2) == "-C") {
            o.directory = std::string(arg.substr(2));
        } else if (arg.substr(0, 12) == "--directory=") {
            o.directory = std::string(arg.substr(12));
        } else {
            o.error = "unknown option " + std::string(arg);
            return o;
        }
    }
    if (o.form == RunForm::Help || o.form == RunForm::Version) return o;
    if (o.form == RunForm::Report) {
        if (o.all) {
            o.error = "--report shows one CD-ROM's report: give its number, not --all";
        } else if (o.operands.size() != 1) {
            o.error = "--report needs one CD-ROM number";
        } else if (OperandNumber(o.operands[0]) == 0) {
            o.error = "invalid CD-ROM number '" + o.operands[0] + "'";
        }
        return o;
    }
    if (o.form == RunForm::Check && !o.all) {
        if (o.operands.size() != 1) {
            o.error = "--check needs one CD-ROM number, or --all";
        } else if (OperandNumber(o.operands[0]) == 0) {
            o.error = "invalid CD-ROM number '" + o.operands[0] + "'";
        }
        return o;
    }
    if (o.all && !o.operands.empty()) {
        o.error = "--all takes no CD-ROM number";
    }
    return o;
}

uint8_t OperandNumber(const std::string& operand) {
    // The bare form's reading: a short string, TextNumber, the low 8 bits.
    return uint8_t(uint32_t(TextNumber(operand.substr(0, 255))) & 0xFFu);
}

const std::string& UsageText() {
    static const std::string text =
        "Usage: kevsan [-C DIR] [--verbose] N        rebuild the database of CD-ROM N\n"
        "       kevsan [-C DIR] [--verbose] --all    rebuild every CD-ROM database, in number "
        "order\n"
        "       kevsan [-C DIR] --check N            check CD-ROM N's database, changing nothing\n"
        "       kevsan [-C DIR] --check --all        check every CD-ROM database, in number order\n"
        "       kevsan [-C DIR] --report N           show CD-ROM N's problem report as text\n"
        "       kevsan --help                        this text\n"
        "       kevsan --version                     the program's name and version\n"
        "\n"
        "N is decimal, or hexadecimal after $; its low 8 bits count (1 to 255). The door\n"
        "directory holds QELTRA.DAT and one directory ROMnn per CD-ROM (ROM07, ROM100).\n"
        "\n"
        "  -C DIR     work in the door directory DIR instead of the current one\n"
        "  --verbose  one line per pass of a rebuild on standard error\n"
        "\n"
        "Exit codes: 0 done (a check: sound), 1 rebuild failed, 2 bad command line,\n"
        "3 QELTRA.DAT refused, 4 no memory, 10 damaged: a rebuild is advised, 11 could not\n"
        "check, 12 in use by another run, 128+n stopped by signal n; see kevsan(1).\n";
    return text;
}

void UsageError(const std::string& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "kevsan: %s\n%s", error.c_str(), UsageText().c_str());
    std::fflush(stderr);
    Halt(ExitBadCommandLine);
}

void RunProgram(int argc, const char* const* argv, void (*beforeRun)()) {
    const ProgramOptions o = ParseOptions(argc, argv);
    if (!o.error.empty()) UsageError(o.error);
    if (o.form == RunForm::Help) {
        std::fputs(UsageText().c_str(), stdout);
        Halt(ExitRebuilt);
    }
    if (o.form == RunForm::Version) {
        std::puts(VersionLine);
        Halt(ExitRebuilt);
    }
    if (!o.directory.empty() && ::chdir(o.directory.c_str()) != 0) {
        const int e = errno;
        std::fprintf(stderr, "kevsan: cannot work in %s: %s\n", o.directory.c_str(),
                     std::strerror(e));
        Halt(ExitBadCommandLine);
    }
    VerbosePasses = o.verbose;
    if (o.form == RunForm::Report) Halt(ShowReport(OperandNumber(o.operands[0])));
    if (o.form == RunForm::Check) {
        if (o.all) RunCheckAll();
        Halt(RunCheck(OperandNumber(o.operands[0])));
    }
    if (o.all) RunAll(o.verbose);

    // The bare form: its own usage and error lines for a missing or invalid number.
    const char* rebuildArgv[3] = {argc > 0 ? argv[0] : "kevsan", nullptr, nullptr};
    int rebuildArgc = 1;
    if (!o.operands.empty()) rebuildArgv[rebuildArgc++] = o.operands[0].c_str();
    ReadCdRomNumber(rebuildArgc, rebuildArgv);
    if (beforeRun != nullptr) beforeRun();
    RunRebuild();
}

}  // namespace kevsan
