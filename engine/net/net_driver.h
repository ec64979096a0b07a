// Network drivers (none, NetWare, DOS file sharing) and the lock primitives on the regions of
// a shared indexed file: the gate byte and station table of its DIA file, and data records.
#pragma once
#include <cstdint>

#include "engine/engine_state.h"

namespace kevsan {

struct IndexedFile;

inline constexpr int LockRetryCount = 20;
inline constexpr int32_t LockRetryWait = 30;

// AX values of the network calls, recorded in DosErrorFunction.
inline constexpr uint16_t DosFnGetTime = 0x2C00;
inline constexpr uint16_t DosFnLockRegion = 0x5C00;
inline constexpr uint16_t DosFnUnlockRegion = 0x5C01;
inline constexpr uint16_t NetFnLockRecord = 0xBC01;
inline constexpr uint16_t NetFnClearRecord = 0xBE00;
inline constexpr uint16_t NetFnConnectionNumber = 0xDC00;
inline constexpr uint16_t NetFnErrorMode = 0xDD00;
inline constexpr uint16_t NetFnServerInformation = 0xE300;

inline constexpr uint16_t MaxNetStations = 250;
inline constexpr int32_t MillisecondsPerDay = 86400000;
inline constexpr uint32_t TableOffset = 3;  // slot 0 of the station table

bool SelectNetDriver(uint8_t networkType);
bool LockRegion(uint32_t offset, uint32_t length, int32_t handle);    // through NetDriver
bool UnlockRegion(uint32_t offset, uint32_t length, int32_t handle);  // through NetDriver
bool ShutdownNetDriver();

int32_t DayMilliseconds();
void WaitMilliseconds(int32_t ms);

bool LockGate(IndexedFile* file);
bool UnlockGate(IndexedFile* file);
bool LockTable(IndexedFile* file);
bool UnlockTable(IndexedFile* file);
void TakeWriterLocks(IndexedFile* file);
void DropWriterLocks(IndexedFile* file);
void LockOwnSlot(IndexedFile* file);
bool UnlockOwnSlot(IndexedFile* file);
bool UnlockRecord(IndexedFile* file, int32_t recordNo);
void UnlockAllRecords(IndexedFile* file);

// Per-station size of the station table and its geometry for a file of keyCount keys.
inline uint16_t SlotSizeOf(int keyCount) {
    return uint16_t((keyCount + 1) / 8 + 1);
}
inline int32_t TableLengthOf(int keyCount) {
    return int32_t(MaxStations + 1) * SlotSizeOf(keyCount);
}

// Critical-error handler of the file-sharing driver, on the platform's critical-error vector
// while that driver is selected: a drive that is not ready (code 2) or a locking or sharing
// error (extended class 2) fails the call and sets CriticalErrorSeen; anything else goes to
// the handler it replaced.
uint8_t ShareErrorHandler(uint8_t code, uint8_t errorClass);

}  // namespace kevsan
