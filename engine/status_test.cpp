// Status values, critical-error conversion, result meanings and the calling frame.
#include "engine/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/indexed_file.h"
#include "platform/heap.h"
#include "platform/host_file.h"

namespace kevsan {
namespace {

class StatusTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetStatus(); }
    void TearDown() override {
        EngineStarted = false;
        ResetStatus();
        ClearFaultPlan();
        SetHeapBudget(DefaultHeapBudget);
    }
};

TEST_F(StatusTest, ResetStatusClearsEveryValue) {
    EngineOk = false;
    EngineError = ErrDos;
    DosErrorCode = 5;
    DosErrorFunction = 0x3D02;
    DriveNotReady = true;
    CriticalErrorSeen = true;
    ResetStatus();
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(EngineError, 0);
    EXPECT_EQ(DosErrorCode, 0);
    EXPECT_EQ(DosErrorFunction, 0);
    EXPECT_FALSE(DriveNotReady);
    EXPECT_FALSE(CriticalErrorSeen);
}

TEST_F(StatusTest, CheckCriticalErrorTurnsFlagsIntoCodes) {
    struct Case {
        bool driveNotReady, criticalSeen;
        bool answer;
        int16_t code;
    };
    const Case cases[] = {
        {false, false, false, 0},
        {true, false, true, ErrDriveNotReady},
        {false, true, true, ErrDos},
        {true, true, true, ErrDriveNotReady},  // drive not ready wins and clears both
    };
    for (const Case& c : cases) {
        ResetStatus();
        DriveNotReady = c.driveNotReady;
        CriticalErrorSeen = c.criticalSeen;
        EXPECT_EQ(CheckCriticalError(), c.answer);
        EXPECT_EQ(EngineOk, !c.answer);
        EXPECT_EQ(EngineError, c.code);
        EXPECT_FALSE(DriveNotReady);
        EXPECT_FALSE(CriticalErrorSeen);
        EXPECT_EQ(DosErrorCode, 0);
    }
}

TEST_F(StatusTest, EveryResultCodeHasItsOwnMeaning) {
    const int16_t codes[] = {ErrPathNotFoundOrDevice,
                             ErrTooManyOpenFiles,
                             ErrFileNotFound,
                             ErrInvalidHandle,
                             ErrInvalidAccess,
                             ErrPoolTooSmall,
                             ErrAddRecordRolledBack,
                             ErrDeleteRecordRolledBack,
                             ErrAddKeyRolledBack,
                             ErrDeleteKeyRolledBack,
                             ErrCannotOpen,
                             ErrRecordLengthTooSmall,
                             ErrNoHeapForHeaders,
                             ErrTooManyKeys,
                             ErrBadKeyLength,
                             ErrHeaderTooManyKeys,
                             ErrShortRead,
                             ErrShortWrite,
                             ErrNotOpenFile,
                             ErrNoHeapForCreate,
                             ErrNoHeapForOpen,
                             ErrDriveNotReady,
                             ErrPageSizeKeyLength,
                             ErrPageSizeInvalid,
                             ErrKeyTooLong,
                             ErrDeleteRecordZero,
                             ErrRecordNotInUse,
                             ErrDos,
                             ErrFlushFailed,
                             ErrCloseFailed,
                             ErrBadKeyNumber,
                             ErrRollBackFailed,
                             ErrIndexDamaged,
                             ErrKeyNotFound,
                             ErrDuplicateKey,
                             ErrBadNetworkType,
                             ErrNetShutdown,
                             ErrCloseReleaseLock,
                             ErrCloseReleaseRecords,
                             ErrNoWriteLock,
                             ErrReadLockDos,
                             ErrLockRelease,
                             ErrTempLockRelease,
                             ErrGateRelease,
                             ErrRecordLockRelease,
                             ErrSharedOpen,
                             ErrNoHeapForStation,
                             ErrDosReadOnlyOrShared,
                             ErrNotWriteLocked,
                             ErrRefreshDos,
                             ErrCannotSave,
                             ErrRebuildNoHeap,
                             ErrRebuildLength,
                             ErrBrokenChain,
                             ErrVarRecSection,
                             ErrVarRecordShape,
                             ErrCopyNoHeap,
                             ErrRollBackReadOnly,
                             ErrJournalReadOnly,
                             ErrBadHandle,
                             ErrAlreadyStarted,
                             ErrNotStarted,
                             ErrHookStopped,
                             ErrPositionRange};
    std::set<std::string> seen;
    for (int16_t code : codes) {
        std::string meaning = ResultMeaning(code);
        EXPECT_FALSE(meaning.empty()) << code;
        EXPECT_TRUE(seen.insert(meaning).second) << code << " repeats " << meaning;
    }
    EXPECT_STRNE(ResultMeaning(ErrReportWriteBase + 1), "");
    EXPECT_STRNE(ResultMeaning(ErrReportWriteBase + 255), "");
    EXPECT_STREQ(ResultMeaning(ErrReportWriteBase), "");
    EXPECT_STREQ(ResultMeaning(12345), "");
}

TEST_F(StatusTest, NoHandleIsNeverARealHandle) {
    IndexedFile* none = NoHandle();
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none, NoHandle());
    EXPECT_NE(none->marker, HandleMarker);
}

struct EnterCase {
    const char* what;
    bool started;
    int handle;  // 0 no-handle value, 1 nullptr, 2 block without marker, 3 open handle
    uint16_t flags;
    bool shared, writeLocked;
    int16_t code;
};

TEST_F(StatusTest, EnterOperationValidatesStartHandleKeyAndLock) {
    const EnterCase cases[] = {
        {"not started, no handle", false, 0, 0, false, false, ErrNotStarted},
        {"not started, open handle", false, 3, ModifiesFile, false, false, ErrNotStarted},
        {"no-handle value", true, 0, ModifiesFile | ChecksKeyNumber, false, false, 0},
        {"none", true, 1, 0, false, false, ErrBadHandle},
        {"block without marker", true, 2, 0, false, false, ErrBadHandle},
        {"open handle", true, 3, NeedsFreshData, false, false, 0},
        {"key 0", true, 3, ChecksKeyNumber | 0, false, false, ErrBadKeyNumber},
        {"key 1", true, 3, ChecksKeyNumber | 1, false, false, 0},
        {"key 3 of 3", true, 3, ChecksKeyNumber | 3, false, false, 0},
        {"key 4 of 3", true, 3, ChecksKeyNumber | 4, false, false, ErrBadKeyNumber},
        {"key 255", true, 3, ChecksKeyNumber | 255, false, false, ErrBadKeyNumber},
        {"key bits without the check", true, 3, 9, false, false, 0},
        {"shared, modify without write lock", true, 3, ModifiesFile | ChecksKeyNumber | 9, true,
         false, ErrNotWriteLocked},
        {"shared, modify with write lock", true, 3, ModifiesFile, true, true, 0},
        {"shared, write-locked key 4 of 3", true, 3, ModifiesFile | ChecksKeyNumber | 4, true, true,
         ErrBadKeyNumber},
    };
    for (const EnterCase& c : cases) {
        IndexedFile file;
        file.marker = c.handle == 2 ? 0x11195850u : HandleMarker;
        file.keyCount = 3;
        StationState station;
        station.writeLocked = c.writeLocked;
        // A stale flag from an earlier operation: a successful entry on a shared handle
        // clears it (no refresh for these flags, so nothing takes it again).
        station.tempLocked = c.code == 0;
        if (c.shared) file.station = &station;
        IndexedFile* handle = c.handle == 0 ? NoHandle() : c.handle == 1 ? nullptr : &file;

        EngineStarted = c.started;
        EngineOk = false;
        EngineError = ErrDos;
        DosErrorCode = 6;
        EnterOperation(handle, c.flags);
        EXPECT_EQ(EngineError, c.code) << c.what;
        EXPECT_EQ(EngineOk, c.code == 0) << c.what;
        EXPECT_EQ(DosErrorCode, 0) << c.what;
        if (c.shared && c.code == 0) {
            EXPECT_FALSE(station.tempLocked) << c.what;
        }
        LeaveOperation(handle);
        EXPECT_EQ(EngineError, c.code) << c.what;
    }
}

TEST_F(StatusTest, LeaveOperationMapsDosErrorsOfReadOnlyAndSharedHandles) {
    struct Case {
        const char* what;
        bool readOnly, shared;
        int16_t before, after;
    };
    const Case cases[] = {
        {"read-only", true, false, ErrDos, ErrDosReadOnlyOrShared},
        {"read-write unshared", false, false, ErrDos, ErrDos},
        {"shared", false, true, ErrDos, ErrDosReadOnlyOrShared},
        {"read-only, other code", true, false, ErrShortRead, ErrShortRead},
        {"shared, other code", false, true, ErrFileNotFound, ErrFileNotFound},
    };
    EngineStarted = true;
    for (const Case& c : cases) {
        IndexedFile file;
        file.marker = HandleMarker;
        file.readOnly = c.readOnly;
        StationState station;  // no temporary lock held: no unlock call
        if (c.shared) file.station = &station;
        ResetStatus();
        DosErrorCode = 5;
        Fail(c.before);
        LeaveOperation(&file);
        EXPECT_EQ(EngineError, c.after) << c.what;
        EXPECT_FALSE(EngineOk) << c.what;
        EXPECT_EQ(DosErrorCode, 5) << c.what;
    }
}

TEST_F(StatusTest, LeaveOperationChangesNothingWhenStoppedOrWithoutHandle) {
    IndexedFile file;
    file.marker = HandleMarker;
    file.readOnly = true;
    struct Case {
        bool started;
        IndexedFile* handle;
    };
    const Case cases[] = {{false, &file}, {true, NoHandle()}, {true, nullptr}};
    for (const Case& c : cases) {
        EngineStarted = c.started;
        ResetStatus();
        Fail(ErrDos);
        LeaveOperation(c.handle);
        EXPECT_EQ(EngineError, ErrDos);
        EXPECT_FALSE(EngineOk);
    }
}

TEST_F(StatusTest, SuccessfulOperationAfterAFailedOneReportsSuccess) {
    EngineStarted = true;
    IndexedFile file;
    file.marker = HandleMarker;
    file.keyCount = 1;
    EnterOperation(&file, ChecksKeyNumber | 2);
    LeaveOperation(&file);
    EXPECT_EQ(EngineError, ErrBadKeyNumber);
    EnterOperation(&file, ChecksKeyNumber | 1);
    LeaveOperation(&file);
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(EngineError, 0);
}

}  // namespace
}  // namespace kevsan
