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

// The result codes as the door and its tools know them, and the meaning the console line
// gives each: a renumbered code or a reworded meaning shows here.
TEST_F(StatusTest, EveryResultCodeKeepsItsNumberAndMeaning) {
    struct Row {
        int16_t constant;
        int number;
        const char* meaning;
    };
    const Row rows[] = {
        {0, 0, "no error"},
        {ErrPathNotFoundOrDevice, 9900,
         "path not found on create, or not the same device on rename"},
        {ErrTooManyOpenFiles, 9901, "too many open files"},
        {ErrFileNotFound, 9903, "file or path not found"},
        {ErrInvalidHandle, 9904, "invalid file handle"},
        {ErrInvalidAccess, 9908, "invalid access code on open"},
        {ErrPoolTooSmall, 10000, "fewer than 8 index page buffers fit in memory"},
        {ErrAddRecordRolledBack, 10001, "adding a record failed; rolled back"},
        {ErrDeleteRecordRolledBack, 10002, "deleting a record failed; rolled back"},
        {ErrAddKeyRolledBack, 10003, "adding a key failed; rolled back"},
        {ErrDeleteKeyRolledBack, 10004, "deleting a key failed; rolled back"},
        {ErrCannotOpen, 10010, "index file cannot be opened, or data file not closed cleanly"},
        {ErrNameTooLong, 10015, "file name longer than 64 characters: it would name another file"},
        {ErrRecordLengthTooSmall, 10020, "record length below 21"},
        {ErrNoHeapForHeaders, 10030, "not enough heap for the header states"},
        {ErrTooManyKeys, 10050, "more than 10 keys"},
        {ErrBadKeyLength, 10055, "key length outside 1 to 30"},
        {ErrHeaderTooManyKeys, 10060, "data file header names more than 10 keys"},
        {ErrShortRead, 10070, "read beyond the end of the file"},
        {ErrShortWrite, 10075, "disk full: fewer bytes written than requested"},
        {ErrNotOpenFile, 10080, "handle not in the list of open files"},
        {ErrNoHeapForCreate, 10090, "not enough heap for the handle on create"},
        {ErrNoHeapForOpen, 10100, "not enough heap for the handle on open"},
        {ErrDriveNotReady, 10110, "drive not ready"},
        {ErrPageSizeKeyLength, 10120, "key header page size gives a key length outside 1 to 30"},
        {ErrPageSizeInvalid, 10121, "key header page size fits no whole key length"},
        {ErrKeyTooLong, 10125, "key text longer than the key length"},
        {ErrDeleteRecordZero, 10135, "delete of record number 0"},
        {ErrRecordNotInUse, 10136, "record is not in use"},
        {ErrDos, 10140, "DOS error"},
        {ErrFlushFailed, 10150,
         "flush failed: no commit, no duplicate handle, file must stay open"},
        {ErrCloseFailed, 10160, "closing the files failed"},
        {ErrBadKeyNumber, 10164, "key number outside the file's keys"},
        {ErrRollBackFailed, 10180, "rolling back from the journal failed"},
        {ErrIndexDamaged, 10190, "index or free chain damaged"},
        {ErrKeyNotFound, 10220, "key with that record number not in the index"},
        {ErrDuplicateKey, 10230, "key already exists and duplicates are not allowed"},
        {ErrBadNetworkType, 10310, "network type not 0, 1 or 2, or its driver cannot be set up"},
        {ErrNetShutdown, 10315, "network driver shutdown failed"},
        {ErrCloseReleaseLock, 10322, "close: releasing the read or write lock failed"},
        {ErrCloseReleaseRecords, 10323, "close: releasing the record locks failed"},
        {ErrNoWriteLock, 10330, "write lock cannot be obtained"},
        {ErrReadLockDos, 10332, "read lock cannot be obtained because of a DOS error"},
        {ErrLockRelease, 10340, "lock cannot be released or changed to read"},
        {ErrTempLockRelease, 10341, "releasing the temporary slot lock failed"},
        {ErrGateRelease, 10342, "journal open lock cannot be released"},
        {ErrRecordLockRelease, 10345, "record lock cannot be released"},
        {ErrSharedOpen, 10355, "shared open failed: open lock or DOS error"},
        {ErrNoHeapForStation, 10356, "not enough heap for the station state"},
        {ErrDosReadOnlyOrShared, 10397, "DOS error on a read-only or shared handle"},
        {ErrNotWriteLocked, 10398, "modifying a shared file without its write lock"},
        {ErrRefreshDos, 10399, "refresh before a read failed with a DOS error"},
        {ErrCannotSave, 10410, "data file cannot be moved to its save name"},
        {ErrRebuildNoHeap, 10411, "not enough heap for the rebuild buffers"},
        {ErrRebuildLength, 10412, "record or section length above 65520"},
        {ErrBrokenChain, 10415, "variable-length record chain inconsistent"},
        {ErrVarRecSection, 10416, "no record buffer of one section, or section too short"},
        {ErrVarRecordShape, 10417,
         "variable-length record of a bad length or not starting with four zeros"},
        {ErrCopyNoHeap, 10420, "less than 2048 bytes of heap for the copy buffer"},
        {ErrRollBackReadOnly, 10430, "roll-back refused: file open read-only"},
        {ErrJournalReadOnly, 10440, "read-only open: journal file missing or not a station file"},
        {ErrBadHandle, 10445, "not an open indexed file handle"},
        {ErrAlreadyStarted, 10450, "engine already started"},
        {ErrNotStarted, 10455, "engine not started"},
        {ErrHookStopped, 10460, "progress hook reported failure"},
        {ErrPositionRange, 10470, "position or size beyond 32 bits"},
    };
    std::set<std::string> seen;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(row.constant, row.number);
        EXPECT_STREQ(ResultMeaning(row.number), row.meaning);
        EXPECT_TRUE(seen.insert(row.meaning).second) << "meaning repeated: " << row.meaning;
    }
    for (int n : {9501, 9505, 9755}) {
        EXPECT_STREQ(ResultMeaning(n),
                     "writing the problem report failed (I/O result = code - 9500)");
    }
    EXPECT_STREQ(ResultMeaning(ErrReportWriteBase), "");
    EXPECT_STREQ(ResultMeaning(ErrReportWriteBase + 256), "");
    EXPECT_STREQ(ResultMeaning(12345), "");
    EXPECT_EQ(ErrReportWriteBase, 9500);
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
