// PLACEHOLDER: replaced by the real implementation.
#include "engine/records.h"
#include "engine/status.h"

namespace kevsan {

void AddRecord(IndexedFile* file, int32_t& recordNo, const void* record) { Fail(ErrDos); }
void GetRecord(IndexedFile* file, int32_t recordNo, void* record, bool noRefresh) { Fail(ErrDos); }
void DeleteRecord(IndexedFile* file, int32_t recordNo) { Fail(ErrDos); }
int32_t UsedRecordCount(IndexedFile* file) { Fail(ErrDos); return 0; }
bool IsShared(IndexedFile* file) { Fail(ErrDos); return false; }
bool HoldsWriteLock(IndexedFile* file) { Fail(ErrDos); return false; }
bool HoldsReadLock(IndexedFile* file) { Fail(ErrDos); return false; }
void LockForReading(IndexedFile* file) { Fail(ErrDos); }
void ReleaseLock(IndexedFile* file) { Fail(ErrDos); }

}  // namespace kevsan
