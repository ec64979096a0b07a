// The command line's forms as a table: what each argument list asks for, and the usage errors.
// The bare form's own reading of a number (sign, "$" hexadecimal, low 8 bits) is kept for
// operands, so "-5" stays a number and not an option.
#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kevsan {
namespace {

struct Case {
    std::vector<const char*> args;  // after the program's name
    RunForm form;
    bool all;
    bool verbose;
    std::string directory;
    std::vector<std::string> operands;
    std::string error;  // empty: accepted
};

TEST(OptionsTest, FormsAndUsageErrors) {
    const std::vector<Case> cases = {
        {{}, RunForm::Rebuild, false, false, "", {}, ""},
        {{"7"}, RunForm::Rebuild, false, false, "", {"7"}, ""},
        {{"7", "extra"}, RunForm::Rebuild, false, false, "", {"7", "extra"}, ""},
        {{"-5"}, RunForm::Rebuild, false, false, "", {"-5"}, ""},
        {{"$0C", "--verbose"}, RunForm::Rebuild, false, true, "", {"$0C"}, ""},
        {{"-C", "/door", "7"}, RunForm::Rebuild, false, false, "/door", {"7"}, ""},
        {{"-C/door", "7"}, RunForm::Rebuild, false, false, "/door", {"7"}, ""},
        {{"--directory=/d", "--all"}, RunForm::Rebuild, true, false, "/d", {}, ""},
        {{"--all", "--verbose"}, RunForm::Rebuild, true, true, "", {}, ""},
        {{"--report", "12"}, RunForm::Report, false, false, "", {"12"}, ""},
        {{"12", "--report"}, RunForm::Report, false, false, "", {"12"}, ""},
        {{"--", "--report"}, RunForm::Rebuild, false, false, "", {"--report"}, ""},
        {{"--help"}, RunForm::Help, false, false, "", {}, ""},
        {{"-h", "7"}, RunForm::Help, false, false, "", {"7"}, ""},
        {{"--version"}, RunForm::Version, false, false, "", {}, ""},
        {{"-x"}, RunForm::Rebuild, false, false, "", {}, "unknown option -x"},
        {{"7", "--frobnicate"},
         RunForm::Rebuild,
         false,
         false,
         "",
         {"7"},
         "unknown option --frobnicate"},
        {{"-C"}, RunForm::Rebuild, false, false, "", {}, "-C needs a directory"},
        {{"--all", "7"}, RunForm::Rebuild, true, false, "", {"7"}, "--all takes no CD-ROM number"},
        {{"--report"}, RunForm::Report, false, false, "", {}, "--report needs one CD-ROM number"},
        {{"--report", "7", "8"},
         RunForm::Report,
         false,
         false,
         "",
         {"7", "8"},
         "--report needs one CD-ROM number"},
        {{"--report", "256"},
         RunForm::Report,
         false,
         false,
         "",
         {"256"},
         "invalid CD-ROM number '256'"},
        {{"--report", "--all"},
         RunForm::Report,
         true,
         false,
         "",
         {},
         "--report shows one CD-ROM's report: give its number, not --all"},
        {{"--report", "7", "--help"},
         RunForm::Report,
         false,
         false,
         "",
         {"7"},
         "--help cannot be given with --report"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"kevsan"};
        std::string shown;
        for (const char* a : c.args) {
            argv.push_back(a);
            shown += std::string(" ") + a;
        }
        SCOPED_TRACE("kevsan" + shown);
        const ProgramOptions o = ParseOptions(int(argv.size()), argv.data());
        EXPECT_EQ(o.error, c.error);
        if (!c.error.empty()) continue;
        EXPECT_EQ(o.form, c.form);
        EXPECT_EQ(o.all, c.all);
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_EQ(o.directory, c.directory);
        EXPECT_EQ(o.operands, c.operands);
    }
}

TEST(OptionsTest, OperandsAreReadAsTheBareFormReadsTheNumber) {
    struct Number {
        const char* text;
        uint8_t number;
    };
    for (Number n : {Number{"7", 7}, Number{"$0C", 12}, Number{"257", 1}, Number{" 12", 12},
                     Number{"256", 0}, Number{"abc", 0}, Number{"12 ", 0}, Number{"-5", 251}}) {
        EXPECT_EQ(OperandNumber(n.text), n.number) << n.text;
    }
}

}  // namespace
}  // namespace kevsan
