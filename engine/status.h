// Engine status values, the table of result codes, and the calling frame that every public
// engine operation runs around its work. Operations report only through these values: no
// return codes, no exceptions.
#pragma once
#include <cstdint>

#include "engine/engine_state.h"

namespace kevsan {

struct IndexedFile;

// ---- Result codes -----------------------------------------------------------------------------
inline constexpr int16_t ErrReportWriteBase = 9500;  // + I/O result 1..255
inline constexpr int16_t ErrPathNotFoundOrDevice = 9900;
inline constexpr int16_t ErrTooManyOpenFiles = 9901;
inline constexpr int16_t ErrFileNotFound = 9903;
inline constexpr int16_t ErrInvalidHandle = 9904;
inline constexpr int16_t ErrInvalidAccess = 9908;
inline constexpr int16_t ErrPoolTooSmall = 10000;
inline constexpr int16_t ErrAddRecordRolledBack = 10001;
inline constexpr int16_t ErrDeleteRecordRolledBack = 10002;
inline constexpr int16_t ErrAddKeyRolledBack = 10003;
inline constexpr int16_t ErrDeleteKeyRolledBack = 10004;
inline constexpr int16_t ErrCannotOpen = 10010;
inline constexpr int16_t ErrNameTooLong = 10015;  // a file name DOS would cut to 64 characters
inline constexpr int16_t ErrRecordLengthTooSmall = 10020;
inline constexpr int16_t ErrNoHeapForHeaders = 10030;
inline constexpr int16_t ErrTooManyKeys = 10050;
inline constexpr int16_t ErrBadKeyLength = 10055;
inline constexpr int16_t ErrHeaderTooManyKeys = 10060;
inline constexpr int16_t ErrShortRead = 10070;
inline constexpr int16_t ErrShortWrite = 10075;
inline constexpr int16_t ErrNotOpenFile = 10080;
inline constexpr int16_t ErrNoHeapForCreate = 10090;
inline constexpr int16_t ErrNoHeapForOpen = 10100;
inline constexpr int16_t ErrDriveNotReady = 10110;
inline constexpr int16_t ErrPageSizeKeyLength = 10120;
inline constexpr int16_t ErrPageSizeInvalid = 10121;
inline constexpr int16_t ErrKeyTooLong = 10125;
inline constexpr int16_t ErrDeleteRecordZero = 10135;
inline constexpr int16_t ErrRecordNotInUse = 10136;  // delete of a slot never handed out or free
inline constexpr int16_t ErrDos = 10140;
inline constexpr int16_t ErrFlushFailed = 10150;
inline constexpr int16_t ErrCloseFailed = 10160;
inline constexpr int16_t ErrBadKeyNumber = 10164;
inline constexpr int16_t ErrRollBackFailed = 10180;
inline constexpr int16_t ErrIndexDamaged = 10190;  // a page or tree of the index is damaged
inline constexpr int16_t ErrKeyNotFound = 10220;
inline constexpr int16_t ErrDuplicateKey = 10230;
inline constexpr int16_t ErrBadNetworkType = 10310;
inline constexpr int16_t ErrNetShutdown = 10315;
inline constexpr int16_t ErrCloseReleaseLock = 10322;
inline constexpr int16_t ErrCloseReleaseRecords = 10323;
inline constexpr int16_t ErrNoWriteLock = 10330;
inline constexpr int16_t ErrReadLockDos = 10332;
inline constexpr int16_t ErrLockRelease = 10340;
inline constexpr int16_t ErrTempLockRelease = 10341;
inline constexpr int16_t ErrGateRelease = 10342;
inline constexpr int16_t ErrRecordLockRelease = 10345;
inline constexpr int16_t ErrSharedOpen = 10355;
inline constexpr int16_t ErrNoHeapForStation = 10356;
inline constexpr int16_t ErrDosReadOnlyOrShared = 10397;
inline constexpr int16_t ErrNotWriteLocked = 10398;
inline constexpr int16_t ErrRefreshDos = 10399;
inline constexpr int16_t ErrCannotSave = 10410;
inline constexpr int16_t ErrRebuildNoHeap = 10411;
inline constexpr int16_t ErrRebuildLength = 10412;
inline constexpr int16_t ErrBrokenChain = 10415;
inline constexpr int16_t ErrVarRecSection = 10416;  // no record buffer of one section, or S < 8
inline constexpr int16_t ErrVarRecordShape =
    10417;  // not 4..65520 bytes, or not four zero bytes first
inline constexpr int16_t ErrCopyNoHeap = 10420;
inline constexpr int16_t ErrRollBackReadOnly = 10430;
inline constexpr int16_t ErrJournalReadOnly = 10440;
inline constexpr int16_t ErrBadHandle = 10445;
inline constexpr int16_t ErrAlreadyStarted = 10450;
inline constexpr int16_t ErrNotStarted = 10455;
inline constexpr int16_t ErrHookStopped = 10460;
inline constexpr int16_t ErrPositionRange = 10470;  // a position or size beyond 32 bits

// Short meaning of a result code, for console lines and test failures ("" when unknown).
const char* ResultMeaning(int code);

// ---- Status values (declared in engine/engine_state.h) ----------------------------------------
// Fails the current step: EngineOk false, EngineError code.
inline void Fail(int16_t code) {
    EngineOk = false;
    EngineError = code;
}
// Ends a multi-stage operation from one code: EngineError := code, EngineOk := (code = 0).
inline void Finish(int16_t code) {
    EngineError = code;
    EngineOk = code == 0;
}

void ResetStatus();
bool CheckCriticalError();

// ---- Calling frame ----------------------------------------------------------------------------
inline constexpr uint16_t ModifiesFile = 0x100;
inline constexpr uint16_t NeedsFreshData = 0x200;
inline constexpr uint16_t ChecksKeyNumber = 0x400;
inline constexpr uint32_t HandleMarker = 0x11195851u;

// The reserved no-handle value of create, open and the exit step of close; never a real file.
IndexedFile* NoHandle();

void EnterOperation(IndexedFile* file, uint16_t flags);
void LeaveOperation(IndexedFile* file);
// The engine is started and `file` is an open handle not opened shared: then the frame of an
// operation that neither modifies the file nor checks a key number does nothing but reset
// the status, on entry and on exit alike.
bool IsPlainOpenFile(const IndexedFile* file);

}  // namespace kevsan
