// The command-line forms of the whole program, run as a child process in temporary door
// directories: --help and usage errors, -C DIR, --report on the report a real rebuild wrote,
// --all over a door directory with databases, skipped directories and a failing rebuild, and
// --verbose's pass lines. Standard output is a pipe, so nothing is drawn and nothing waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/door_fixture.h"
#include "testsupport/test_dir.h"
#include "tools/sample/sample_db.h"

namespace kevsan {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class KevsanFormsTest : public test::DoorTest {
  protected:
    test::ChildRun Run(const std::vector<std::string>& args, const std::string& where = "") {
        std::vector<std::string> argv = {test::BuiltProgram("kevsan")};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ChildOptions options;
        options.directory = where.empty() ? door_ : where;
        test::ChildRun run = test::RunChild(argv, options);
        EXPECT_FALSE(run.timedOut);
        return run;
    }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        lines.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return lines;
}

TEST_F(KevsanFormsTest, HelpAndUsageErrors) {
    const test::ChildRun help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    for (const char* form : {"kevsan [-C DIR] [--verbose] N ", "kevsan [-C DIR] [--verbose] --all",
                             "kevsan [-C DIR] --check N ", "kevsan [-C DIR] --check --all",
                             "kevsan [-C DIR] --report N", "kevsan --help", "kevsan --version"})
        EXPECT_NE(help.out.find(form), std::string::npos) << "--help lacks " << form;

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string errFirstLine;  // empty: nothing on standard error
    };
    const std::string usage = "USAGE: KEVSAN <CD-ROM #>\n";
    const std::vector<Case> cases = {
        {{}, 2, usage, ""},
        {{"abc"}, 2, "ERROR: Invalid CD-ROM number.\n\n" + usage, ""},
        {{"0"}, 2, "ERROR: Invalid CD-ROM number.\n\n" + usage, ""},
        {{"--verbose"}, 2, usage, ""},
        {{"-x"}, 2, "", "kevsan: unknown option -x"},
        {{"7", "--no-such-option"}, 2, "", "kevsan: unknown option --no-such-option"},
        {{"--report"}, 2, "", "kevsan: --report needs one CD-ROM number"},
        {{"--report", "abc"}, 2, "", "kevsan: invalid CD-ROM number 'abc'"},
        {{"--all", "7"}, 2, "", "kevsan: --all takes no CD-ROM number"},
        {{"--check"}, 2, "", "kevsan: --check needs one CD-ROM number, or --all"},
        {{"--check", "0"}, 2, "", "kevsan: invalid CD-ROM number '0'"},
        {{"--check", "--all", "7"}, 2, "", "kevsan: --all takes no CD-ROM number"},
        {{"--check", "7", "--report"}, 2, "", "kevsan: --report cannot be given with --check"},
        {{"-C"}, 2, "", "kevsan: -C needs a directory"},
        {{"-C", "no-such-dir", "7"},
         2,
         "",
         "kevsan: cannot work in no-such-dir: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE("kevsan" + shown);
        const test::ChildRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, c.out);
        if (c.errFirstLine.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            ASSERT_FALSE(Lines(run.err).empty());
            EXPECT_EQ(Lines(run.err)[0], c.errFirstLine);
            // A usage error is followed by the usage; a directory that cannot be used is not.
            if (c.args.size() < 3) {
                EXPECT_NE(run.err.find("Usage: kevsan"), std::string::npos);
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(door_)) << "a refused command line touched the directory";
}

TEST_F(KevsanFormsTest, DirectoryOptionRunsInTheNamedDoorDirectory) {
    sample::SampleOptions o;
    o.records = 60;
    MakeSample("ROM07", o);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-C", "door", "7"}, {"-Cdoor", "7"}, {"7", "-C", "door"}}) {
        const test::ChildRun run = Run(args, dir_.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "ROM07\\ROMFILES rebuilt: 60 records kept, no problems.\n");
        EXPECT_FALSE(fs::exists(dir_.path() + "/ROM07")) << "worked in the current directory";
    }
}

TEST_F(KevsanFormsTest, ReportShowsEveryEntryOfARealReportAndLeavesItAlone) {
    sample::SampleOptions o;
    o.records = 200;
    o.duplicates = 2;
    o.selfLinked = 1;
    o.cycles = 1;
    MakeSample("ROM07", o);
    ASSERT_EQ(Run({"7"}).exitCode, 0);
    const std::string msg = door_ + "/ROM07/ROMFILES.MSG";
    const Bytes before = test::ReadFileBytes(msg);
    struct stat st {};
    ASSERT_EQ(::stat(msg.c_str(), &st), 0);
    const auto mtime = st.st_mtim;

    const test::ChildRun run = Run({"--report", "7"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_GT(before.size(), 999u);
    ASSERT_LT(before.size(), 10000u);
    const std::string size = std::to_string(before.size());
    EXPECT_EQ(Lines(run.out)[0], "ROM07\\ROMFILES.MSG: " + size.substr(0, 1) + "," +
                                     size.substr(1) +
                                     " bytes, 4 entries (2 unreadable chains, 2 duplicate keys)");
    const std::regex entry("^Entry ([0-9]+) \\(at byte [0-9]+\\): (.*)$");
    std::vector<std::string> kinds;
    for (const std::string& line : Lines(run.out)) {
        std::smatch m;
        if (std::regex_match(line, m, entry)) kinds.push_back(m[2]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"unreadable chain: \"Data not readable\"",
                                               "unreadable chain: \"Data not readable\"",
                                               "duplicate of key 1, record dropped",
                                               "duplicate of key 1, record dropped"}));
    EXPECT_NE(run.out.find("  dump: 441 bytes of the record\n  00000000: 0000 0000 "),
              std::string::npos);
    EXPECT_TRUE(test::ReadFileBytes(msg) == before);
    ASSERT_EQ(::stat(msg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);

    // No report, or none for that CD-ROM: said on standard error.
    const test::ChildRun none = Run({"--report", "9"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
              "kevsan: ROM09\\ROMFILES.MSG: no problem report (a rebuild without problems leaves "
              "none)\n");
}

TEST_F(KevsanFormsTest, AllRebuildsEveryDatabaseInNumberOrderAndExitsWithTheWorst) {
    sample::SampleOptions clean;
    clean.records = 50;
    sample::SampleOptions damaged;
    damaged.records = 40;
    damaged.duplicates = 1;
    MakeSample("ROM12", damaged);
    MakeSample("ROM03", clean);
    MakeSample("rom100", clean);             // found whatever its letter case
    fs::create_directory(door_ + "/ROM05");  // no data file
    fs::create_directory(door_ + "/ROM7");   // not the name a run of CD-ROM 7 uses
    fs::create_directory(door_ + "/docs");
    test::WriteFileBytes(door_ + "/README", Bytes(3, 'x'));  // files are no directories

    test::ChildRun run = Run({"--all"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{
                  "ROM03\\ROMFILES rebuilt: 50 records kept, no problems.",
                  "ROM05: skipped, no data file ROMFILES.DAT.",
                  "ROM12\\ROMFILES rebuilt: 40 records kept, 0 unreadable chains and 1 duplicate "
                  "key written to ROM12\\ROMFILES.MSG.",
                  "ROM100\\ROMFILES rebuilt: 50 records kept, no problems.",
                  "ROM7: skipped, not a CD-ROM directory (ROMnn).",
                  "docs: skipped, not a CD-ROM directory (ROMnn).",
              }));

    // A rebuild that fails (its index file cannot be made) makes the whole run fail, and the
    // databases after it are still rebuilt.
    MakeSample("ROM05", clean);
    fs::remove(door_ + "/ROM05/ROMFILES.IX");
    fs::create_directory(door_ + "/ROM05/ROMFILES.IX");
    run = Run({"--all"});
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> lines = Lines(run.out);
    // The failure takes two lines: the result, and where the old data is now.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[1].rfind("ROM05\\ROMFILES was not rebuilt: result ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2],
              "The old data is kept in ROM05\\ROMFILES.SAV; the next run completes the rebuild "
              "from it.");
    EXPECT_EQ(lines[4], "ROM100\\ROMFILES rebuilt: 50 records kept, no problems.");

    // A door directory without any database.
    const test::ChildRun empty = Run({"--all"}, dir_.path() + "/door/docs");
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "kevsan: no CD-ROM database here: no directory ROMnn with a data file\n");
}

// A break for the --all run itself stops the rebuild in progress (forwarded to it) and ends the
// loop with the break's exit code; the databases after it are not touched.
TEST_F(KevsanFormsTest, AllStopsAtABreakAndLeavesTheRestAlone) {
    sample::SampleOptions big;
    big.records = 100000;
    sample::SampleOptions small;
    small.records = 50;
    MakeSample("ROM03", big);
    MakeSample("ROM07", small);
    const Bytes data7 = test::ReadFileBytes(door_ + "/ROM07/ROMFILES.DAT");
    const Bytes index7 = test::ReadFileBytes(door_ + "/ROM07/ROMFILES.IX");
    test::ChildOptions options;
    options.directory = door_;
    // The break comes in the middle of ROM03's rebuild: as its data pass ends, which --verbose
    // tells on standard error.
    options.signalAfterOutput = "data pass: ";
    options.signalAfterMs = 0;
    options.signal = SIGTERM;
    const test::ChildRun run =
        test::RunChild({test::BuiltProgram("kevsan"), "--all", "--verbose"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0) << "killed by the signal instead of halting";
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
    EXPECT_EQ(run.out.find("ROM07"), std::string::npos) << run.out;
    // The rebuild in progress was stopped, not waited for.
    EXPECT_EQ(run.out.find("ROM03\\ROMFILES rebuilt"), std::string::npos) << run.out;
    EXPECT_TRUE(test::ReadFileBytes(door_ + "/ROM07/ROMFILES.DAT") == data7);
    EXPECT_TRUE(test::ReadFileBytes(door_ + "/ROM07/ROMFILES.IX") == index7);
}

// Every file below dir with its bytes and modification time.
struct FileState {
    Bytes bytes;
    int64_t mtimeNs = 0;
    bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> StateBelow(const std::string& dir) {
    std::map<std::string, FileState> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
        files[fs::relative(entry.path(), dir).string()] = {
            test::ReadFileBytes(entry.path()),
            int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return files;
}

TEST_F(KevsanFormsTest, CheckChangesNothingAndExitsWithItsVerdict) {
    sample::SampleOptions clean;
    clean.records = 80;
    sample::SampleOptions damaged;
    damaged.records = 60;
    damaged.selfLinked = 1;
    MakeSample("ROM03", clean);
    ASSERT_EQ(Run({"3"}).exitCode, 0);  // a database the rebuild left is sound
    MakeSample("ROM07", damaged);
    fs::create_directory(door_ + "/ROM05");  // no data file
    fs::create_directory(door_ + "/docs");
    const auto before = StateBelow(door_);
    ASSERT_EQ(before.size(), 4u);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string lastLine;
    };
    const std::vector<Case> cases = {
        {{"--check", "3"}, 0, "ROM03\\ROMFILES sound: 80 records, "},
        {{"--check", "7"}, 10, "ROM07\\ROMFILES damaged: a rebuild is advised ("},
        {{"--check", "9"}, 11, "ROM09\\ROMFILES could not be checked: "},
        {{"--check", "--all"}, 10, "docs: skipped, not a CD-ROM directory (ROMnn)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const test::ChildRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(c.lastLine, 0), 0u) << lines.back();
        EXPECT_TRUE(StateBelow(door_) == before) << "a check changed a file or its time";
    }
    // --check --all: each database's summary in number order, the skipped ones named.
    const std::vector<std::string> all = Lines(Run({"--check", "--all"}).out);
    std::vector<std::string> summaries;
    for (const std::string& line : all)
        if (line.find(": ") == std::string::npos || line.find("skipped") != std::string::npos ||
            line.find(" sound: ") != std::string::npos ||
            line.find(" damaged: ") != std::string::npos)
            summaries.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(summaries, (std::vector<std::string>{"ROM03\\ROMFILES sound", "ROM05",
                                                   "ROM07\\ROMFILES damaged", "docs"}));
}

// On a terminal too small for the screen, only a form that would draw says so; it says it once.
TEST_F(KevsanFormsTest, SmallTerminalIsSaidOnlyByAFormThatDraws) {
    const std::string notice =
        "kevsan: the terminal is 60 x 20, smaller than the 80 x 25 screen: plain lines instead\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, ""},
        {{"--report", "7"},
         "kevsan: ROM07\\ROMFILES.MSG: no problem report (a rebuild without problems leaves "
         "none)\n"},
        {{"--check", "7"}, ""},
        {{"7"}, notice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {test::BuiltProgram("kevsan")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::ChildOptions options;
        options.directory = door_;
        options.terminal = true;
        options.rows = 20;
        options.columns = 60;
        options.environment = {"TERM=xterm"};
        const test::ChildRun run = test::RunChild(argv, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out.find("\x1b[?1049h"), std::string::npos) << "the screen was drawn";
        EXPECT_LT(run.seconds, 1.5) << "waited with no screen drawn";
    }
}

TEST_F(KevsanFormsTest, VerboseWritesOneLinePerPass) {
    sample::SampleOptions o;
    o.records = 300;
    o.duplicates = 2;
    o.selfLinked = 1;
    MakeSample("ROM07", o);
    const test::ChildRun run = Run({"--verbose", "7"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "ROM07\\ROMFILES rebuilt: 300 records kept, 1 unreadable chain and 2 duplicate keys "
              "written to ROM07\\ROMFILES.MSG, 1 section not salvaged; the old data file is kept "
              "as ROM07\\ROMFILES.BAK.\n");
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 4u) << run.err;
    const std::regex time(", [0-9]+\\.[0-9]{2} s$");
    // 302 records salvaged (the broken chain is not read as a record); the 2 duplicates of
    // key 1 are removed, which leaves the later passes 300 records.
    const std::vector<std::string> starts = {
        "data pass: 302 records read, 302 salvaged", "key 1 pass: 302 records read, ",
        "key 2 pass: 300 records read, ", "key 3 pass: 300 records read, "};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
        EXPECT_TRUE(std::regex_search(lines[i], time)) << lines[i];
    }
    const std::regex keys("^key ([1-3]) pass: [0-9]+ records read, ([0-9]+) keys added, ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[1], m, keys)) << lines[1];
    // The leading record gets no key, and the two duplicates are not added.
    EXPECT_EQ(m[2], "299");
}

}  // namespace
}  // namespace kevsan
