// Network drivers and lock primitives: driver selection (with fakes of the NetWare shell), the
// file-sharing critical-error handler, the millisecond wait, the record-lock list, and lock
// contention between real processes on open-file-description locks.
#include "engine/net/net_driver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/netware_shell.h"
#include "testsupport/engine_fixture.h"

namespace kevsan {
namespace {

class NetDriverTest : public test::EngineTest {
  protected:
    void TearDown() override {
        // Back to the driver of the started engine (none), undoing a file-sharing driver.
        ShutdownNetDriver();
        SelectNetDriver(0);
        SetNetWareShell(nullptr);
        DayClock = nullptr;
        test::EngineTest::TearDown();
    }
};

// ---- Driver selection ---------------------------------------------------------------------

TEST_F(NetDriverTest, UnknownTypeLeavesEverythingUnchanged) {
    StationNumber = 17;
    MaxStations = 42;
    EXPECT_FALSE(SelectNetDriver(3));
    EXPECT_FALSE(SelectNetDriver(255));
    EXPECT_EQ(StationNumber, 17);
    EXPECT_EQ(MaxStations, 42);
}

TEST_F(NetDriverTest, DriverNoneGrantsEveryLockWithoutASystemCall) {
    StationNumber = 9;
    ASSERT_TRUE(SelectNetDriver(0));
    EXPECT_EQ(StationNumber, 0);
    EXPECT_EQ(MaxStations, 0);
    ResetHostCallCount();
    EXPECT_TRUE(LockRegion(0, 1, -1));
    EXPECT_TRUE(LockRegion(123456, 99, 12345));
    EXPECT_TRUE(UnlockRegion(7, 7, -1));
    EXPECT_TRUE(ShutdownNetDriver());
    EXPECT_EQ(HostCallCount(), 0u);
    EXPECT_EQ(DosErrorCode, 0);
}

TEST_F(NetDriverTest, FileSharingNeedsAStationNumber) {
    const struct {
        uint16_t station;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {250, true}, {251, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station);
        ASSERT_TRUE(SelectNetDriver(0));
        CriticalHandler before = GetCriticalVector();
        StationNumber = c.station;
        EXPECT_EQ(SelectNetDriver(2), c.ok);
        EXPECT_EQ(StationNumber, c.station);
        EXPECT_EQ(MaxStations, c.ok ? 250 : 0);
        EXPECT_EQ(GetCriticalVector(), c.ok ? ShareErrorHandler : before);
        if (c.ok) {
            // Shutdown puts back the vector found at selection.
            EXPECT_EQ(ShareChainVector, before);
            EXPECT_TRUE(ShutdownNetDriver());
            EXPECT_EQ(GetCriticalVector(), before);
        }
    }
}

// A fake NetWare shell whose answers each case sets.
struct FakeShell {
    static inline bool connectionOk = true;
    static inline uint8_t connection = 5;
    static inline uint8_t serverAl = 0;
    static inline uint16_t maxConnections = 100;
    static inline int errorMode = -1;
    static bool Connection(uint8_t& n, uint16_t& err) {
        n = connectionOk ? connection : 0;
        err = connectionOk ? 0 : 0x89;
        return connectionOk;
    }
    static uint8_t Server(uint8_t reply[ServerInfoReplyBytes]) {
        for (int i = 0; i < ServerInfoReplyBytes; ++i) reply[i] = 0xAA;
        reply[ServerInfoMaxConnections] = uint8_t(maxConnections >> 8);
        reply[ServerInfoMaxConnections + 1] = uint8_t(maxConnections);
        return serverAl;
    }
    static void Mode(uint8_t mode) { errorMode = mode; }
    static uint8_t Lock(int32_t, uint32_t, uint32_t) { return 0; }
    static constexpr NetWareShell shell{Connection, Server, Mode, Lock, Lock};
};

TEST_F(NetDriverTest, NetWareTakesStationAndLimitFromTheShell) {
    const struct {
        const char* what;
        bool connectionOk;
        uint8_t connection;
        uint8_t serverAl;
        uint16_t maxConnections;
        bool ok;
        uint16_t maxStations;
        uint16_t dosErrorCode;
    } cases[] = {
        {"connection 5, 100 connections", true, 5, 0, 100, true, 100, 0},
        {"1000 connections are cut to 250", true, 5, 0, 1000, true, 250, 0},
        {"failing server information gives 250", true, 5, 0xFF, 100, true, 250, 0xFF},
        {"connection 250", true, 250, 0, 250, true, 250, 0},
        {"a limit below the own number gives 250", true, 12, 0, 0, true, 250, 0},
        {"connection 0", true, 0, 0, 100, false, 0, 0},
        {"connection 251", true, 251, 0, 100, false, 0, 0},
        {"connection call fails", false, 5, 0, 100, false, 0, 0x89},
    };
    SetNetWareShell(&FakeShell::shell);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SelectNetDriver(0));
        ResetStatus();
        FakeShell::connectionOk = c.connectionOk;
        FakeShell::connection = c.connection;
        FakeShell::serverAl = c.serverAl;
        FakeShell::maxConnections = c.maxConnections;
        FakeShell::errorMode = -1;
        EXPECT_EQ(SelectNetDriver(1), c.ok);
        EXPECT_EQ(StationNumber, c.ok ? c.connection : 0);
        EXPECT_EQ(MaxStations, c.maxStations);
        EXPECT_EQ(FakeShell::errorMode, c.ok ? 0 : -1);
        EXPECT_EQ(DosErrorCode, c.dosErrorCode);
        EXPECT_TRUE(EngineOk);  // selection reports only through its answer
    }
}

TEST_F(NetDriverTest, NetWareStandInLocksLikeTheHost) {
    ASSERT_EQ(setenv(NetWareConnectionVariable, "7", 1), 0);
    bool selected = SelectNetDriver(1);
    unsetenv(NetWareConnectionVariable);
    ASSERT_TRUE(selected);
    EXPECT_EQ(StationNumber, 7);
    EXPECT_EQ(MaxStations, 250);
    EXPECT_EQ(StandInErrorMode(), 0);

    test::WriteFileBytes("NW.DIA", {0, 0, 0, 0});
    uint16_t err = 0;
    int a = HostOpen("NW.DIA", false, err);
    int b = HostOpen("NW.DIA", false, err);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ResetStatus();
    EXPECT_TRUE(LockRegion(1, 2, a));
    EXPECT_EQ(DosErrorFunction, NetFnLockRecord);
    EXPECT_FALSE(LockRegion(2, 1, b));  // another open is another owner
    EXPECT_EQ(DosErrorCode, 0xFF);
    EXPECT_TRUE(UnlockRegion(1, 2, a));
    EXPECT_TRUE(LockRegion(2, 1, b));
    HostClose(a, err);
    HostClose(b, err);

    // Without a connection number the stand-in is a station without a shell.
    EXPECT_FALSE(SelectNetDriver(1));
}

// ---- The file-sharing critical-error handler -----------------------------------------------

uint8_t g_passedOn = 0;
uint8_t Recording(uint8_t code, uint8_t) {
    g_passedOn = code;
    return CriticalFail;
}

TEST_F(NetDriverTest, ShareErrorHandlerFailsLockingErrorsAndPassesOnTheRest) {
    StationNumber = 3;
    ASSERT_TRUE(SelectNetDriver(2));
    // The driver's shutdown puts the chain target back on the vector: it must be the one the
    // driver found there, not this test's handler, when the test ends (by any route).
    struct RestoreChain {
        CriticalHandler saved = ShareChainVector;
        ~RestoreChain() { ShareChainVector = saved; }
    } restore;
    ShareChainVector = Recording;
    ASSERT_TRUE(test::MakeIndexedFile("SH", 32, {{4}}));
    const struct {
        const char* what;
        uint8_t code;
        uint8_t errorClass;
        bool passedOn;
    } cases[] = {
        {"extended class 2 (sharing)", 0x0D, ErrorClassLocked, false},
        {"drive not ready", CriticalCodeDriveNotReady, 0, false},
        {"write protected, class 1", 0x00, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_passedOn = 0xEE;
        FaultPlan plan{HostCall::Open, 2, false, FaultKind::Critical, DosAccessDenied};
        plan.criticalCode = c.code;
        plan.errorClass = c.errorClass;
        SetFaultPlan(plan);
        IndexedFile* file = nullptr;
        OpenIndexedFile(file, "SH", false, false, false, false);
        ClearFaultPlan();
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrDos) << test::StatusText();
        EXPECT_FALSE(CriticalErrorSeen);  // turned into the result code after the call
        EXPECT_EQ(g_passedOn, c.passedOn ? c.code : 0xEE);
        EXPECT_EQ(test::OpenFileCount(), 0);
    }
    // Directly: the handler's own decision.
    CriticalErrorSeen = false;
    EXPECT_EQ(ShareErrorHandler(0x0C, ErrorClassLocked), CriticalFail);
    EXPECT_TRUE(CriticalErrorSeen);
    ResetStatus();
}

// ---- DayMilliseconds and WaitMilliseconds --------------------------------------------------

int g_clockReads = 0;
int32_t g_clockValues[8];
int32_t ScriptedClock() {
    int i = g_clockReads < 7 ? g_clockReads : 7;
    ++g_clockReads;
    return g_clockValues[i];
}

TEST_F(NetDriverTest, DayMillisecondsIsTheTimeOfDay) {
    int32_t ms = DayMilliseconds();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, MillisecondsPerDay);
    EXPECT_EQ(ms % 10, 0);  // DOS gives hundredths
}

TEST_F(NetDriverTest, WaitEndsAcrossMidnight) {
    // 10 ms before midnight, then shortly after it: the wait of 50 ms is over at once.
    for (int32_t& v : g_clockValues) v = 100;
    g_clockValues[0] = MillisecondsPerDay - 10;
    g_clockReads = 0;
    DayClock = ScriptedClock;
    WaitMilliseconds(50);
    EXPECT_EQ(g_clockReads, 2);
}

TEST_F(NetDriverTest, WaitEndsWhenTheClockStandsStill) {
    for (int32_t& v : g_clockValues) v = 5000;
    g_clockReads = 0;
    DayClock = ScriptedClock;
    auto began = std::chrono::steady_clock::now();
    WaitMilliseconds(40);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(40));
    EXPECT_LT(took, std::chrono::milliseconds(400));
    EXPECT_LT(g_clockReads, 20);  // it slept between readings
}

TEST_F(NetDriverTest, WaitSleepsAtLeastTheTime) {
    auto began = std::chrono::steady_clock::now();
    clock_t cpuBefore = std::clock();
    WaitMilliseconds(LockRetryWait);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(LockRetryWait));
    EXPECT_LT(took, std::chrono::milliseconds(300));
    // Sleeping, not spinning: far less processor time than wall time.
    EXPECT_LT(double(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.015);
}

// ---- The record-lock list ------------------------------------------------------------------

class RecordLockTest : public NetDriverTest {
  protected:
    void SetUp() override {
        NetDriverTest::SetUp();
        StationNumber = 4;
        ASSERT_TRUE(SelectNetDriver(2));
        file_ = test::MakeAndOpen("RL", 32, {{4}});
        ASSERT_NE(file_, nullptr) << test::StatusText();
        void* block = HeapAlloc(sizeof(StationState));
        ASSERT_NE(block, nullptr);
        file_->station = new (block) StationState();
    }
    void TearDown() override {
        if (file_ != nullptr) {
            // Detach the list before the unshared handle is closed.
            StationState* s = file_->station;
            for (RecordLockBlock* b = s->recordLocks.next; b != nullptr;) {
                RecordLockBlock* next = b->next;
                HeapFree(b);
                b = next;
            }
            HeapFree(s);
            file_->station = nullptr;
            CloseIndexedFile(file_);
            EXPECT_TRUE(EngineOk) << test::StatusText();
        }
        NetDriverTest::TearDown();
    }
    // Takes the record's lock as the missing record-lock operation would: list and region.
    void LockRecord(int32_t record) {
        RecordLockBlock* b = &file_->station->recordLocks;
        while (b->count == 4) {
            if (b->next == nullptr)
                b->next = new (HeapAlloc(sizeof(RecordLockBlock))) RecordLockBlock();
            b = b->next;
        }
        b->records[b->count++] = record;
        uint16_t err = 0;
        ASSERT_TRUE(HostLockRegion(file_->dataFile.handle, uint32_t(record) * 32, 4, err));
    }
    // Whether another open of the data file can lock the record (it is not locked by us).
    bool RecordFree(int32_t record) {
        uint16_t err = 0;
        int fd = HostOpen("RL.DAT", false, err);
        bool ok = HostLockRegion(fd, uint32_t(record) * 32, 4, err);
        HostClose(fd, err);  // closing the other open drops its lock again
        return ok;
    }
    int Entries() {
        int n = 0;
        for (RecordLockBlock* b = &file_->station->recordLocks; b; b = b->next) n += b->count;
        return n;
    }
    IndexedFile* file_ = nullptr;
};

TEST_F(RecordLockTest, UnlockKeepsEntriesPackedAndFreesAnEmptiedBlock) {
    for (int32_t r : {1, 2, 3, 4, 5}) LockRecord(r);
    RecordLockBlock& first = file_->station->recordLocks;
    ASSERT_NE(first.next, nullptr);
    EXPECT_FALSE(RecordFree(2));
    const uint32_t heapWithTwoBlocks = HeapUsed();

    // Record 2 is replaced by the last entry (5), whose block is emptied and freed.
    EXPECT_TRUE(UnlockRecord(file_, 2));
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(first.next, nullptr);
    EXPECT_LT(HeapUsed(), heapWithTwoBlocks);
    EXPECT_EQ(first.count, 4);
    EXPECT_EQ(first.records[1], 5);
    EXPECT_TRUE(RecordFree(2));
    EXPECT_FALSE(RecordFree(5));

    // A number not in the list: false, the status untouched.
    Fail(ErrKeyNotFound);
    EXPECT_FALSE(UnlockRecord(file_, 77));
    EXPECT_EQ(EngineError, ErrKeyNotFound);
    ResetStatus();

    // The only entries of the first block go; the block itself stays.
    UnlockAllRecords(file_);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(first.count, 0);
    for (int32_t r : {1, 3, 4, 5}) EXPECT_TRUE(RecordFree(r)) << r;
}

TEST_F(RecordLockTest, FailingUnlockReportsAndStopsTheRelease) {
    for (int32_t r : {1, 2, 3, 4, 5, 6}) LockRecord(r);
    SetFaultPlan(FaultPlan{HostCall::Unlock, 2, false, FaultKind::Fail, DosLockViolation});
    UnlockAllRecords(file_);
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrRecordLockRelease);
    EXPECT_EQ(DosErrorCode, DosLockViolation);
    EXPECT_EQ(DosErrorFunction, DosFnUnlockRegion);
    // The first went, the second failed but is off the list, the other four remain.
    EXPECT_EQ(Entries(), 4);
    ResetStatus();
    UnlockAllRecords(file_);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(Entries(), 0);
}

// ---- Gate, table and slot locks between real processes -------------------------------------

// A minimal handle on a DIA file of a 3-key file (slot size 1), as a shared open makes it.
struct DiaHandle {
    IndexedFile file;
    explicit DiaHandle(const char* name) {
        file.keyCount = 3;
        InitDosFile(file.journalFile, name);
        OpenDosFile(file.journalFile, true, false);
    }
    ~DiaHandle() { CloseDosFile(file.journalFile); }
};

// Runs `holder` in a child that takes its locks, tells the parent, and keeps them until the
// parent has finished `loser`.
template <typename Holder, typename Loser>
void Contend(Holder holder, Loser loser) {
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        StationNumber = 2;
        SelectNetDriver(2);
        DiaHandle dia("T.DIA");
        char ok = holder(dia.file) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    loser();
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

class LockContentionTest : public NetDriverTest {
  protected:
    void SetUp() override {
        NetDriverTest::SetUp();
        test::WriteFileBytes("T.DIA", std::vector<uint8_t>(3 + 251, 0));
        StationNumber = 1;
        ASSERT_TRUE(SelectNetDriver(2));
    }
};

TEST_F(LockContentionTest, LoserOfTheTableMakes21AttemptsOverAbout630Ms) {
    Contend([](IndexedFile& f) { return LockTable(&f); },
            [] {
                DiaHandle dia("T.DIA");
                ResetStatus();
                ResetHostCallCount();
                auto began = std::chrono::steady_clock::now();
                EXPECT_FALSE(LockTable(&dia.file));
                auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - began);
                ::testing::Test::RecordProperty("loser_ms", int(took.count()));
                EXPECT_EQ(HostCallCount(), uint64_t(1 + LockRetryCount));
                EXPECT_GE(took.count(), 21 * LockRetryWait);
                EXPECT_LT(took.count(), 1500);
                EXPECT_EQ(DosErrorCode, DosLockViolation);
                EXPECT_EQ(DosErrorFunction, DosFnLockRegion);
                EXPECT_TRUE(EngineOk);  // LockTable only answers
                // A reader's slot lies inside the writer's table region.
                LockOwnSlot(&dia.file);
                EXPECT_FALSE(EngineOk);
                EXPECT_EQ(EngineError, ErrDos);
                ResetStatus();
            });
}

TEST_F(LockContentionTest, WriterThatGetsTheGateButNotTheTableReleasesTheGate) {
    Contend([](IndexedFile& f) { return LockTable(&f); },
            [] {
                DiaHandle dia("T.DIA");
                ResetStatus();
                TakeWriterLocks(&dia.file);
                EXPECT_FALSE(EngineOk);
                EXPECT_EQ(EngineError, ErrNoWriteLock);
                // Another open can take the gate: no lock was left behind.
                DiaHandle other("T.DIA");
                EXPECT_TRUE(LockGate(&other.file));
                EXPECT_TRUE(UnlockGate(&other.file));
                ResetStatus();
            });
}

TEST_F(LockContentionTest, WriterIsShutOutByAReadersSlotAndGetsInAfterIt) {
    Contend(
        [](IndexedFile& f) {
            ResetStatus();
            LockOwnSlot(&f);  // station 2 reads
            return EngineOk;
        },
        [] {
            DiaHandle dia("T.DIA");
            ResetStatus();
            TakeWriterLocks(&dia.file);
            EXPECT_EQ(EngineError, ErrNoWriteLock);
            // Station 1's own slot is not station 2's: both can read at once.
            ResetStatus();
            LockOwnSlot(&dia.file);
            EXPECT_TRUE(EngineOk) << test::StatusText();
            EXPECT_TRUE(UnlockOwnSlot(&dia.file));
        });
    // The reader is gone: the writer gets both locks and gives them back.
    DiaHandle dia("T.DIA");
    ResetStatus();
    TakeWriterLocks(&dia.file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    DropWriterLocks(&dia.file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    DiaHandle other("T.DIA");
    EXPECT_TRUE(LockTable(&other.file));
    EXPECT_TRUE(UnlockTable(&other.file));
}

TEST_F(LockContentionTest, FailedReleaseOfWriterLocksReports10340) {
    DiaHandle dia("T.DIA");
    ResetStatus();
    TakeWriterLocks(&dia.file);
    ASSERT_TRUE(EngineOk);
    SetFaultPlan(FaultPlan{HostCall::Unlock, 1, false, FaultKind::Fail, DosLockViolation});
    DropWriterLocks(&dia.file);
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrLockRelease);
    // The gate was still released although the table was not.
    DiaHandle other("T.DIA");
    EXPECT_TRUE(LockGate(&other.file));
    EXPECT_FALSE(LockRegion(3, 1, other.file.journalFile.handle));
    ResetStatus();
}

}  // namespace
}  // namespace kevsan
