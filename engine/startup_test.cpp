// Engine start-up and shutdown, the engine's critical-error handler, and the termination
// handler seen from real child processes that halt with a file open.
#include "engine/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "engine/btree/page_pool.h"
#include "engine/open_close.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/termination.h"
#include "testsupport/engine_fixture.h"

namespace kevsan {
namespace {

class StartupTest : public test::EngineTest {};

TEST_F(StartupTest, SecondStartFailsAndChangesNothing) {
    ASSERT_TRUE(EngineStarted);
    const uint32_t pages = PagePool.count;
    EXPECT_EQ(StartEngine(0, MinimumPoolRequest, 0), 0);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrAlreadyStarted);
    EXPECT_TRUE(EngineStarted);
    EXPECT_EQ(PagePool.count, pages);
}

TEST_F(StartupTest, StartRefusesUnknownNetworkTypeAndStopNeedsAStart) {
    StopEngine();
    ASSERT_TRUE(EngineOk) << test::StatusText();
    ASSERT_FALSE(EngineStarted);

    StopEngine();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrNotStarted);

    const uint32_t heapBefore = HeapUsed();
    EXPECT_EQ(StartEngine(3, MinimumPoolRequest, 0), 0);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrBadNetworkType);
    EXPECT_FALSE(EngineStarted);
    EXPECT_EQ(HeapUsed(), heapBefore);  // no pool was allocated

    // Every operation needs the started state.
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, "X", false, false, false, false);
    EXPECT_EQ(EngineError, ErrNotStarted);

    // A start after a stop works again.
    EXPECT_EQ(StartEngine(0, MinimumPoolRequest, 0), MinimumPoolPages);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_TRUE(EngineStarted);
}

TEST_F(StartupTest, PoolWithoutRoomForEightBuffersFails) {
    StopEngine();
    ASSERT_TRUE(EngineOk);
    const uint32_t heapBefore = HeapUsed();
    // Room for three buffers and a little more.
    SetHeapBudget(HeapUsed() + 3 * PoolBytesPerPage + 100);
    int32_t pages = StartEngine(0, MinimumPoolRequest, 0);
    SetHeapBudget(DefaultHeapBudget);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrPoolTooSmall);
    EXPECT_EQ(pages, 3);
    EXPECT_FALSE(EngineStarted);
    EXPECT_EQ(HeapUsed(), heapBefore);
    EXPECT_EQ(PagePool.count, 0u);
}

TEST_F(StartupTest, StopClosesEveryOpenFileCleanly) {
    IndexedFile* file = test::MakeAndOpen("S", 32, {{4}});
    ASSERT_NE(file, nullptr) << test::StatusText();
    MarkModified(file);
    ASSERT_EQ(test::ReadFileBytes("S.DAT")[20], 1);
    StopEngine();
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(EngineStarted);
    EXPECT_EQ(test::OpenFileCount(), 0);
    EXPECT_EQ(test::ReadFileBytes("S.DAT")[20], 0);
}

TEST_F(StartupTest, StopThatCannotCloseAFileKeepsTheEngineStarted) {
    IndexedFile* file = test::MakeAndOpen("S", 32, {{4}});
    ASSERT_NE(file, nullptr) << test::StatusText();
    SetFaultPlan(FaultPlan{HostCall::Write, 1, true, FaultKind::Fail, DosAccessDenied});
    StopEngine();
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrDos);
    EXPECT_TRUE(EngineStarted);
    EXPECT_EQ(PagePool.count, uint32_t(MinimumPoolPages));
    EXPECT_EQ(test::OpenFileCount(), 1);
    // The caller can try again.
    StopEngine();
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(EngineStarted);
    EXPECT_EQ(test::OpenFileCount(), 0);
}

uint8_t g_passedOn = 0;
uint8_t RecordingHandler(uint8_t code, uint8_t) {
    g_passedOn = code;
    return CriticalFail;
}

TEST_F(StartupTest, DriveNotReadyFailsTheOperationOtherCriticalErrorsArePassedOn) {
    ASSERT_EQ(GetCriticalVector(), EngineCriticalHandler);
    ASSERT_TRUE(test::MakeIndexedFile("CR", 32, {{4}}));
    auto saved = SavedCriticalVector;
    SavedCriticalVector = RecordingHandler;

    const struct {
        uint8_t code;
        int16_t result;
        uint8_t passedOn;
    } cases[] = {
        {CriticalCodeDriveNotReady, ErrDriveNotReady, 0},
        {0 /* write protected */, ErrDos, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        g_passedOn = 0xEE;
        FaultPlan plan{HostCall::Open, 1, false, FaultKind::Critical, DosGeneralFailure};
        plan.criticalCode = c.code;
        SetFaultPlan(plan);
        IndexedFile* file = nullptr;
        OpenIndexedFile(file, "CR", false, false, false, false);
        ClearFaultPlan();
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, c.result) << test::StatusText();
        EXPECT_EQ(g_passedOn, c.passedOn == 0xFF ? c.code : 0xEE);
        EXPECT_EQ(test::OpenFileCount(), 0);
    }
    SavedCriticalVector = saved;
}

// Runs body in a child process and answers its exit status (as from waitpid).
int RunChild(void (*body)()) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(99);  // the body should have halted
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

void OpenModifyAndHalt() {
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, "H", false, false, false, false);
    if (!EngineOk) ::_exit(98);
    MarkModified(file);
    Halt(0);
}

void OpenModifyAndFail() {
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, "H", false, false, false, false);
    if (!EngineOk) ::_exit(98);
    MarkModified(file);
    SetFaultPlan(FaultPlan{HostCall::Read, 1, false, FaultKind::Fail, DosAccessDenied});
    uint8_t modified = 0;
    ReadHeader(file, 0, modified);  // a failed operation before the halt
    Halt(ExitRebuildFailed);
}

void OpenModifyAndBreak() {
    InstallBreakSignals();
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, "H", false, false, false, false);
    if (!EngineOk) ::_exit(98);
    MarkModified(file);
    ::raise(SIGTERM);
    // The next file-layer call is the safe point where the break halts the program.
    uint8_t modified = 0;
    ReadHeader(file, 0, modified);
    ::_exit(97);
}

void OpenModifyAndDie() {
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, "H", false, false, false, false);
    if (!EngineOk) ::_exit(98);
    MarkModified(file);
    ::_exit(0);  // no halt: nothing closes the file
}

TEST_F(StartupTest, HaltingChildLeavesItsOpenFileClosedCleanly) {
    const struct {
        const char* what;
        void (*body)();
        int exitCode;
        uint8_t flag;
    } cases[] = {
        {"normal halt", OpenModifyAndHalt, 0, 0},
        {"halt after a failed operation", OpenModifyAndFail, ExitRebuildFailed, 0},
        {"break signal", OpenModifyAndBreak, 128 + SIGTERM, 0},
        {"ending without a halt", OpenModifyAndDie, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::MakeIndexedFile("H", 32, {{4}, {2}}));
        int status = RunChild(c.body);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        EXPECT_EQ(test::ReadFileBytes("H.DAT")[20], c.flag);
    }
}

}  // namespace
}  // namespace kevsan
