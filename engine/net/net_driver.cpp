// PLACEHOLDER: replaced by the real implementation.
#include "engine/net/net_driver.h"
#include "engine/status.h"

namespace kevsan {

bool SelectNetDriver(uint8_t networkType) { Fail(ErrDos); return false; }
bool LockRegion(uint32_t offset, uint32_t length, int32_t handle) { Fail(ErrDos); return false; }
bool UnlockRegion(uint32_t offset, uint32_t length, int32_t handle) { Fail(ErrDos); return false; }
bool ShutdownNetDriver() { Fail(ErrDos); return false; }
int32_t DayMilliseconds() { Fail(ErrDos); return 0; }
void WaitMilliseconds(int32_t ms) { Fail(ErrDos); }
bool LockGate(IndexedFile* file) { Fail(ErrDos); return false; }
bool UnlockGate(IndexedFile* file) { Fail(ErrDos); return false; }
bool LockTable(IndexedFile* file) { Fail(ErrDos); return false; }
bool UnlockTable(IndexedFile* file) { Fail(ErrDos); return false; }
void TakeWriterLocks(IndexedFile* file) { Fail(ErrDos); }
void DropWriterLocks(IndexedFile* file) { Fail(ErrDos); }
void LockOwnSlot(IndexedFile* file) { Fail(ErrDos); }
bool UnlockOwnSlot(IndexedFile* file) { Fail(ErrDos); return false; }
bool UnlockRecord(IndexedFile* file, int32_t recordNo) { Fail(ErrDos); return false; }
void UnlockAllRecords(IndexedFile* file) { Fail(ErrDos); }

}  // namespace kevsan
