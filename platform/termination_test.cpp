// Halts and break signals, in forked children so that the exit is real.
#include "platform/termination.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace kevsan {
namespace {

int g_out = -1;  // the child's end of the pipe
ExitProc g_savedA = nullptr;
ExitProc g_savedB = nullptr;
ExitProc g_savedC = nullptr;

void Say(const std::string& s) {
    if (::write(g_out, s.data(), s.size()) != ssize_t(s.size())) ::_exit(98);
}

void ProcA() {
    SetExitProc(g_savedA);
    Say("A" + std::to_string(HaltExitCode()) + ";");
}
void ProcB() {
    SetExitProc(g_savedB);
    Say("B" + std::to_string(HaltExitCode()) + ";");
}
// Halts again while the program is halting, as a failing close would.
void ProcHaltsAgain() {
    SetExitProc(g_savedC);
    Say("C;");
    Halt(7);
}

void InstallA() {
    g_savedA = CurrentExitProc();
    SetExitProc(ProcA);
}
void InstallB() {
    g_savedB = CurrentExitProc();
    SetExitProc(ProcB);
}

struct ChildResult {
    int status = -1;
    std::string output;
};

// Runs body in a forked child; the child's writes through Say come back as output.
ChildResult RunChild(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);  // the child's halt must not print the parent's buffers again
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        g_out = fds[1];
        body();
        ::_exit(99);  // the body should have halted
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
    ::close(fds[0]);
    ::waitpid(pid, &r.status, 0);
    return r;
}

int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TerminationTest, HaltRunsTheHandlersNewestFirstWithTheExitCode) {
    ChildResult r = RunChild([] {
        InstallA();
        InstallB();
        Halt(5);
    });
    EXPECT_EQ(ExitCodeOf(r.status), 5);
    EXPECT_EQ(r.output, "B5;A5;");
}

TEST(TerminationTest, HaltWithoutHandlersJustExits) {
    ChildResult r = RunChild([] { Halt(ExitBadCommandLine); });
    EXPECT_EQ(ExitCodeOf(r.status), 2);
    EXPECT_EQ(r.output, "");
}

TEST(TerminationTest, HaltInsideAHandlerReplacesTheCodeAndTheRestStillRun) {
    ChildResult r = RunChild([] {
        InstallA();
        g_savedC = CurrentExitProc();
        SetExitProc(ProcHaltsAgain);
        InstallB();
        Halt(0);
    });
    EXPECT_EQ(ExitCodeOf(r.status), 7);
    EXPECT_EQ(r.output, "B0;C;A7;");
}

TEST(TerminationTest, BreakSignalHaltsAtTheNextPollThroughTheHandlers) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ChildResult r = RunChild([sig] {
            InstallBreakSignals();
            InstallA();
            PollBreak();  // nothing pending: returns
            Say("before;");
            ::raise(sig);
            // The signal handler only noted the break: nothing has run and nothing halted.
            Say(BreakPending() ? "pending;" : "lost;");
            PollBreak();
            Say("not halted;");
        });
        EXPECT_EQ(ExitCodeOf(r.status), 128 + sig) << sig;
        EXPECT_EQ(r.output, "before;pending;A" + std::to_string(128 + sig) + ";") << sig;
    }
}

TEST(TerminationTest, NoBreakPendingWithoutASignal) {
    ChildResult r = RunChild([] {
        InstallBreakSignals();
        Say(BreakPending() ? "pending;" : "quiet;");
        PollBreak();
        Halt(0);
    });
    EXPECT_EQ(ExitCodeOf(r.status), 0);
    EXPECT_EQ(r.output, "quiet;");
}

// The exit codes as the README's table gives them to users and scripts: each constant has its
// documented number, and the table has a row for it.
TEST(TerminationTest, ExitCodesAreTheDocumentedOnes) {
    struct Row {
        int constant;
        int number;
    };
    const Row rows[] = {
        {ExitRebuilt, 0},       {ExitRebuildFailed, 1}, {ExitBadCommandLine, 2},
        {ExitConfigRefused, 3}, {ExitNoMemory, 4},
    };
    std::ifstream in(std::string(KEVSAN_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t table = readme.find("### Exit codes");
    ASSERT_NE(table, std::string::npos);
    for (const Row& row : rows) {
        EXPECT_EQ(row.constant, row.number);
        EXPECT_NE(readme.find("\n| " + std::to_string(row.number) + " | ", table),
                  std::string::npos)
            << "no row for exit code " << row.number;
    }
    EXPECT_NE(readme.find("\n| 128 + n | stopped by signal n", table), std::string::npos);
}

}  // namespace
}  // namespace kevsan
