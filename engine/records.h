// Data records: fixed-length slots addressed by record number (from 1; slot 0 is the data
// header), handed out and taken back through the data file's free chain. Also the small
// public queries and lock operations of a shared file.
#pragma once
#include <cstdint>

namespace kevsan {

struct IndexedFile;

void AddRecord(IndexedFile* file, int32_t& recordNo, const void* record);
void GetRecord(IndexedFile* file, int32_t recordNo, void* record, bool noRefresh = false);
void DeleteRecord(IndexedFile* file, int32_t recordNo);
int32_t UsedRecordCount(IndexedFile* file);
bool IsShared(IndexedFile* file);
bool HoldsWriteLock(IndexedFile* file);
bool HoldsReadLock(IndexedFile* file);
void LockForReading(IndexedFile* file);
void ReleaseLock(IndexedFile* file);

}  // namespace kevsan
