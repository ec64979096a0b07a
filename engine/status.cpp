// Status values and the calling frame of every public engine operation. The frame resets the
// status, validates the handle and key number, and around an operation on a shared handle
// takes in other stations' changes under a temporary lock on this station's slot.
#include "engine/status.h"

#include "engine/btree/journal.h"
#include "engine/indexed_file.h"
#include "engine/net/net_driver.h"
#include "engine/net/station.h"

namespace kevsan {

namespace {
struct Meaning {
    int16_t code;
    const char* text;
};

// The one table of result codes and their short meanings (9500 + n is handled apart).
constexpr Meaning Meanings[] = {
    {0, "no error"},
    {ErrPathNotFoundOrDevice, "path not found on create, or not the same device on rename"},
    {ErrTooManyOpenFiles, "too many open files"},
    {ErrFileNotFound, "file or path not found"},
    {ErrInvalidHandle, "invalid file handle"},
    {ErrInvalidAccess, "invalid access code on open"},
    {ErrPoolTooSmall, "fewer than 8 index page buffers fit in memory"},
    {ErrAddRecordRolledBack, "adding a record failed; rolled back"},
    {ErrDeleteRecordRolledBack, "deleting a record failed; rolled back"},
    {ErrAddKeyRolledBack, "adding a key failed; rolled back"},
    {ErrDeleteKeyRolledBack, "deleting a key failed; rolled back"},
    {ErrCannotOpen, "index file cannot be opened, or data file not closed cleanly"},
    {ErrNameTooLong, "file name longer than 64 characters: it would name another file"},
    {ErrRecordLengthTooSmall, "record length below 21"},
    {ErrNoHeapForHeaders, "not enough heap for the header states"},
    {ErrTooManyKeys, "more than 10 keys"},
    {ErrBadKeyLength, "key length outside 1 to 30"},
    {ErrHeaderTooManyKeys, "data file header names more than 10 keys"},
    {ErrShortRead, "read beyond the end of the file"},
    {ErrShortWrite, "disk full: fewer bytes written than requested"},
    {ErrNotOpenFile, "handle not in the list of open files"},
    {ErrNoHeapForCreate, "not enough heap for the handle on create"},
    {ErrNoHeapForOpen, "not enough heap for the handle on open"},
    {ErrDriveNotReady, "drive not ready"},
    {ErrPageSizeKeyLength, "key header page size gives a key length outside 1 to 30"},
    {ErrPageSizeInvalid, "key header page size fits no whole key length"},
    {ErrKeyTooLong, "key text longer than the key length"},
    {ErrDeleteRecordZero, "delete of record number 0"},
    {ErrRecordNotInUse, "record is not in use"},
    {ErrDos, "DOS error"},
    {ErrFlushFailed, "flush failed: no commit, no duplicate handle, file must stay open"},
    {ErrCloseFailed, "closing the files failed"},
    {ErrBadKeyNumber, "key number outside the file's keys"},
    {ErrRollBackFailed, "rolling back from the journal failed"},
    {ErrIndexDamaged, "index or free chain damaged"},
    {ErrKeyNotFound, "key with that record number not in the index"},
    {ErrDuplicateKey, "key already exists and duplicates are not allowed"},
    {ErrBadNetworkType, "network type not 0, 1 or 2, or its driver cannot be set up"},
    {ErrNetShutdown, "network driver shutdown failed"},
    {ErrCloseReleaseLock, "close: releasing the read or write lock failed"},
    {ErrCloseReleaseRecords, "close: releasing the record locks failed"},
    {ErrNoWriteLock, "write lock cannot be obtained"},
    {ErrReadLockDos, "read lock cannot be obtained because of a DOS error"},
    {ErrLockRelease, "lock cannot be released or changed to read"},
    {ErrTempLockRelease, "releasing the temporary slot lock failed"},
    {ErrGateRelease, "journal open lock cannot be released"},
    {ErrRecordLockRelease, "record lock cannot be released"},
    {ErrSharedOpen, "shared open failed: open lock or DOS error"},
    {ErrNoHeapForStation, "not enough heap for the station state"},
    {ErrDosReadOnlyOrShared, "DOS error on a read-only or shared handle"},
    {ErrNotWriteLocked, "modifying a shared file without its write lock"},
    {ErrRefreshDos, "refresh before a read failed with a DOS error"},
    {ErrCannotSave, "data file cannot be moved to its save name"},
    {ErrRebuildNoHeap, "not enough heap for the rebuild buffers"},
    {ErrRebuildLength, "record or section length above 65520"},
    {ErrBrokenChain, "variable-length record chain inconsistent"},
    {ErrVarRecSection, "no record buffer of one section, or section too short"},
    {ErrVarRecordShape, "variable-length record of a bad length or not starting with four zeros"},
    {ErrCopyNoHeap, "less than 2048 bytes of heap for the copy buffer"},
    {ErrRollBackReadOnly, "roll-back refused: file open read-only"},
    {ErrJournalReadOnly, "read-only open: journal file missing or not a station file"},
    {ErrBadHandle, "not an open indexed file handle"},
    {ErrAlreadyStarted, "engine already started"},
    {ErrNotStarted, "engine not started"},
    {ErrHookStopped, "progress hook reported failure"},
    {ErrPositionRange, "position or size beyond 32 bits"},
};
}  // namespace

const char* ResultMeaning(int code) {
    if (code > ErrReportWriteBase && code < ErrReportWriteBase + 256)
        return "writing the problem report failed (I/O result = code - 9500)";
    for (const Meaning& m : Meanings)
        if (m.code == code) return m.text;
    return "";
}

void ResetStatus() {
    EngineOk = true;
    EngineError = 0;
    DosErrorCode = 0;
    DosErrorFunction = 0;
    DosErrorFile[0] = 0;
    DriveNotReady = false;
    CriticalErrorSeen = false;
}

// Only the two handler flags exist here: ordinary file I/O has no pending result of its own
// on this host, so a drive that is not ready is always seen through DriveNotReady.
bool CheckCriticalError() {
    if (DriveNotReady) {
        DriveNotReady = false;
        CriticalErrorSeen = false;
        Fail(ErrDriveNotReady);
        return true;
    }
    if (CriticalErrorSeen) {
        CriticalErrorSeen = false;
        Fail(ErrDos);
        return true;
    }
    return false;
}

IndexedFile* NoHandle() {
    return &NoHandleSentinel;
}

void EnterOperation(IndexedFile* file, uint16_t flags) {
    ResetStatus();
    if (!EngineStarted) {
        Fail(ErrNotStarted);
        return;
    }
    if (file == NoHandle()) return;
    if (file == nullptr || file->marker != HandleMarker) {
        Fail(ErrBadHandle);
        return;
    }
    StationState* station = file->station;
    if ((flags & ModifiesFile) && station != nullptr && !station->writeLocked) {
        Fail(ErrNotWriteLocked);
        return;
    }
    if (flags & ModifiesFile) file->changeBegun = false;
    if ((flags & ModifiesFile) && file->journalPending) {
        // A change would commit by cutting the journal, and with it the records an earlier
        // roll-back could not replay: replay them first, or refuse.
        RollBack(file);
        if (!EngineOk) {
            Fail(ErrRollBackFailed);
            return;
        }
        ResetStatus();
    }
    if (flags & ChecksKeyNumber) {
        int key = flags & 0xFF;
        if (key < 1 || key > file->keyCount) {
            Fail(ErrBadKeyNumber);
            return;
        }
    }
    if (station == nullptr) return;
    station->tempLocked = false;
    if ((flags & NeedsFreshData) && !station->writeLocked && !station->readLocked &&
        !station->noLocking) {
        RefreshFromStations(file);
        if (!EngineOk) {
            if (EngineError == ErrDos) EngineError = ErrRefreshDos;
            return;
        }
        station->tempLocked = true;
    }
}

bool IsPlainOpenFile(const IndexedFile* file) {
    return EngineStarted && file != nullptr && file != &NoHandleSentinel &&
           file->marker == HandleMarker && file->station == nullptr;
}

void LeaveOperation(IndexedFile* file) {
    if (!EngineStarted || file == NoHandle()) return;
    // A handle that failed validation on entry is not looked into: it may be none, or a
    // block that is not an open file.
    if (file == nullptr || file->marker != HandleMarker) return;
    if (EngineError == ErrDos && file->readOnly) EngineError = ErrDosReadOnlyOrShared;
    StationState* station = file->station;
    if (station == nullptr) return;
    if (EngineError == ErrDos) EngineError = ErrDosReadOnlyOrShared;
    if (station->tempLocked) {
        if (UnlockOwnSlot(file)) {
            station->tempLocked = false;
        } else {
            Fail(ErrTempLockRelease);
        }
    }
}

}  // namespace kevsan
