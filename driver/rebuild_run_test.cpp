// The rebuild run's early way out: without heap for the 512-byte record buffer the run writes
// its message and halts with ExitNoMemory before anything is drawn, leaving the started engine
// to its termination handler. Run in a forked child, since the run ends in a halt.
#include "driver/rebuild_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/door_config.h"
#include "engine/btree/page_pool.h"
#include "engine/engine_state.h"
#include "engine/startup.h"
#include "engine/var_records.h"
#include "platform/heap.h"
#include "platform/terminal.h"
#include "platform/termination.h"
#include "platform/video.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

std::vector<uint8_t> g_screenBefore;
ExitProc g_saved = nullptr;
int g_report = -1;

// Runs first among the handlers: says whether the screen is as it was and the engine still up.
void ReportingExitProc() {
    SetExitProc(g_saved);
    bool untouched = std::memcmp(VideoMemory(), g_screenBefore.data(), VideoBytes) == 0;
    char report[2] = {untouched ? 'U' : 'D', EngineStarted ? 'S' : '-'};
    if (::write(g_report, report, 2) != 2) ::_exit(98);
}

TEST(RebuildRunTest, NoHeapForTheRecordBufferEndsBeforeAnythingIsDrawn) {
    test::TestDir dir;
    int out[2], report[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(report[0]);
        g_report = report[1];
        SetConsoleDevicesAllowed(false);
        InitEngineModule();
        InitVarRecModule();
        CdRomNumber = 7;

        // What the configuration record and the engine's minimum pool take, learnt by taking
        // them once; the budget then leaves less than the 512 bytes of the record buffer.
        SetHeapBudget(DefaultHeapBudget);
        const uint32_t before = HeapUsed();
        LoadDoorConfig();
        StartEngine(0, MinimumPoolRequest, 0);
        if (!EngineOk) ::_exit(97);
        const uint32_t needed = HeapUsed() - before;
        StopEngine();
        FreeDoorConfig();
        SetHeapBudget(HeapUsed() + needed + 256);

        g_screenBefore.assign(VideoMemory(), VideoMemory() + VideoBytes);
        g_saved = CurrentExitProc();
        SetExitProc(ReportingExitProc);
        RunRebuild();
    }
    ::close(out[1]);
    ::close(report[1]);
    std::string output;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, size_t(n));
    ::close(out[0]);
    char seen[2] = {0, 0};
    EXPECT_EQ(::read(report[0], seen, 2), 2) << "the halt did not run the termination handlers";
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ExitNoMemory);
    EXPECT_EQ(output, "Insufficent Memory to create a variable rec buffer.\n\n");
    EXPECT_EQ(seen[0], 'U') << "the screen was drawn on before the message";
    EXPECT_EQ(seen[1], 'S') << "the engine should be left to its termination handler";
    EXPECT_FALSE(test::FileExists("ROM07")) << "nothing is made";
}

}  // namespace
}  // namespace kevsan
