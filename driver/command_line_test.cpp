// The command line: which arguments give which CD-ROM number, and the messages and exit code
// of the real program for the refused ones.
#include "driver/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/termination.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

const std::string Usage = "USAGE: KEVSAN <CD-ROM #>\n";
const std::string Invalid = "ERROR: Invalid CD-ROM number.\n\n" + Usage;

struct RunResult {
    int exitCode = -1;
    std::string output;
};

// Runs the built program with args in the current directory; standard output comes back.
RunResult RunKevsan(const std::vector<std::string>& args) {
    std::string program = test::BuiltProgram("kevsan");
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv{program.data()};
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    RunResult r;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TEST(CheckCommandLineTest, NumbersAndVerdicts) {
    struct Case {
        std::vector<const char*> args;
        CommandLineVerdict verdict;
        uint8_t number;
    };
    const Case cases[] = {
        {{}, CommandLineVerdict::Missing, 0},
        {{"7"}, CommandLineVerdict::Accepted, 7},
        {{"100"}, CommandLineVerdict::Accepted, 100},
        {{"255"}, CommandLineVerdict::Accepted, 255},
        {{"257"}, CommandLineVerdict::Accepted, 1},  // low 8 bits
        {{" 12"}, CommandLineVerdict::Accepted, 12},
        {{"$0C"}, CommandLineVerdict::Accepted, 12},
        {{"-1"}, CommandLineVerdict::Accepted, 255},
        {{"7", "junk", "more"}, CommandLineVerdict::Accepted, 7},
        {{"0"}, CommandLineVerdict::Invalid, 0},
        {{"256"}, CommandLineVerdict::Invalid, 0},
        {{"abc"}, CommandLineVerdict::Invalid, 0},
        {{" 7 "}, CommandLineVerdict::Invalid, 0},
        {{""}, CommandLineVerdict::Invalid, 0},
        {{"abc", "7"}, CommandLineVerdict::Invalid, 0},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"kevsan"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        uint8_t number = 99;
        const char* shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(CheckCommandLine(int(argv.size()), argv.data(), number), c.verdict) << shown;
        EXPECT_EQ(number, c.number) << shown;
    }
}

TEST(ReadCdRomNumberTest, AcceptedNumberIsStoredAndReturns) {
    const char* argv[] = {"kevsan", "$0C", "x"};
    CdRomNumber = 0;
    ReadCdRomNumber(3, argv);
    EXPECT_EQ(CdRomNumber, 12);
}

ExitProc g_saved = nullptr;
int g_pipe = -1;
void RecordingExitProc() {
    SetExitProc(g_saved);
    if (::write(g_pipe, "H", 1) != 1) ::_exit(98);
}

TEST(ReadCdRomNumberTest, RefusalHaltsThroughTheTerminationHandlers) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        g_pipe = fds[1];
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        g_saved = CurrentExitProc();
        SetExitProc(RecordingExitProc);
        const char* argv[] = {"kevsan", "0"};
        ReadCdRomNumber(2, argv);
        ::_exit(99);
    }
    ::close(fds[1]);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'H');
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ExitBadCommandLine);
}

TEST(KevsanProgramTest, RefusedCommandLinesPrintTheMessagesAndExitWith2) {
    test::TestDir dir;  // an empty door directory: nothing there to rebuild
    struct Case {
        std::vector<std::string> args;
        const std::string& output;
    };
    const Case cases[] = {
        {{}, Usage},        {{"0"}, Invalid}, {{"abc"}, Invalid},    {{"256"}, Invalid},
        {{" 7 "}, Invalid}, {{""}, Invalid},  {{"x", "7"}, Invalid},
    };
    for (const Case& c : cases) {
        RunResult r = RunKevsan(c.args);
        std::string shown = c.args.empty() ? "(none)" : '"' + c.args[0] + '"';
        EXPECT_EQ(r.exitCode, ExitBadCommandLine) << shown;
        EXPECT_EQ(r.output, c.output) << shown;
    }
}

TEST(KevsanProgramTest, AcceptedNumbersGoOnToTheRebuild) {
    test::TestDir dir;
    // Each run goes through a whole (failing) rebuild run; the numbers themselves are covered
    // by CheckCommandLineTest.
    const std::vector<std::vector<std::string>> cases = {{"257"}, {" 12", "extra", "args"}};
    for (const auto& args : cases) {
        RunResult r = RunKevsan(args);
        // Whatever the rebuild run then reports, the command line was not refused.
        EXPECT_NE(r.exitCode, ExitBadCommandLine) << '"' << args[0] << '"';
        EXPECT_NE(r.exitCode, 127) << "program did not start";
        EXPECT_EQ(r.output.find("USAGE"), std::string::npos) << '"' << args[0] << '"';
        EXPECT_EQ(r.output.find("ERROR: Invalid"), std::string::npos) << '"' << args[0] << '"';
    }
}

}  // namespace
}  // namespace kevsan
