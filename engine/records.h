// Data records: fixed-length slots addressed by record number (from 1; slot 0 is the data
// header), handed out and taken back through the data file's free chain. Also the small
// public queries and lock operations of a shared file.
#pragma once
#include <cstdint>

namespace kevsan {

struct IndexedFile;

void AddRecord(IndexedFile* file, int32_t& recordNo, const void* record);
void GetRecord(IndexedFile* file, int32_t recordNo, void* record, bool noRefresh = false);
// Reads `count` consecutive records from `firstRecordNo` into `records` (count record lengths):
// what GetRecord of each in turn would give, stopping at the first that would fail. `got` is
// the number of records read whole; the status is that of the first failing GetRecord (a record
// beyond the end of the file: 10070), or success. Bytes past the records read whole are not to
// be relied on. A count of 0 or less reads nothing and leaves the status alone. An unshared
// file is read in one calling frame and one transfer; a shared one record by record, each
// under its own frame.
void GetRecords(IndexedFile* file, int32_t firstRecordNo, int32_t count, void* records,
                int32_t& got, bool noRefresh = false);
void DeleteRecord(IndexedFile* file, int32_t recordNo);
int32_t UsedRecordCount(IndexedFile* file);
bool IsShared(IndexedFile* file);
bool HoldsWriteLock(IndexedFile* file);
bool HoldsReadLock(IndexedFile* file);
void LockForReading(IndexedFile* file);
void ReleaseLock(IndexedFile* file);

}  // namespace kevsan
