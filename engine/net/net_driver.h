// Network drivers (none, NetWare, DOS file sharing) and the lock primitives on the regions of
// a shared indexed file: the gate byte and station table of its DIA file, and data records.
#pragma once
#include <cstdint>

namespace kevsan {

struct IndexedFile;

inline constexpr int LockRetryCount = 20;
inline constexpr int32_t LockRetryWait = 30;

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

}  // namespace kevsan
