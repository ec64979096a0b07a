#include "driver/command_line.h"

#include <cstdio>
#include <string>

#include "platform/termination.h"
#include "screen/text_utils.h"

namespace kevsan {

uint8_t CdRomNumber = 0;
const char* const VersionLine = "kevsan " KEVSAN_VERSION;

namespace {
void ConsoleLine(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}
}  // namespace

CommandLineVerdict CheckCommandLine(int argc, const char* const* argv, uint8_t& number) {
    bool present = argc > 1 && argv[1] != nullptr;
    // The argument is a short string: its first 255 characters.
    std::string argument = present ? std::string(argv[1]).substr(0, 255) : std::string();
    number = uint8_t(uint32_t(TextNumber(argument)) & 0xFFu);
    if (!present) return CommandLineVerdict::Missing;
    return number == 0 ? CommandLineVerdict::Invalid : CommandLineVerdict::Accepted;
}

void ReadCdRomNumber(int argc, const char* const* argv) {
    CommandLineVerdict verdict = CheckCommandLine(argc, argv, CdRomNumber);
    if (verdict == CommandLineVerdict::Accepted) return;
    if (verdict == CommandLineVerdict::Invalid) {
        ConsoleLine(InvalidNumberLine);
        ConsoleLine("");
    }
    ConsoleLine(UsageLine);
    Halt(ExitBadCommandLine);
}

}  // namespace kevsan
