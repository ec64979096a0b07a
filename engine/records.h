// Data records: fixed-length slots addressed by record number (from 1; slot 0 is the data
// header), handed out and taken back through the data file's free chain. Also the small
// public queries and lock operations of a shared file.
#pragma once
#include <cstdint>

namespace kevsan {

struct IndexedFile;

void AddRecord(IndexedFile* file, int32_t& recordNo, const void* record);
// The number the next AddRecord gives when it and the `count` - 1 calls after it append
// consecutive slots at the end of the data file in one write: a valid handle of a file opened
// unshared and without a journal, with no free slot, whose `count` records fit in one DOS
// transfer and below the 32-bit limit of positions. 0 when they would not.
int32_t NextAppendedRecord(IndexedFile* file, int32_t count);
// Stores `count` records of one record length each, from `records` on, as `count` calls of
// AddRecord would, stopping at the first that fails: the same slots, bytes, header state and
// result codes. When NextAppendedRecord(file, count) is not 0 they go to the file in one write;
// a write that comes short (disk full) leaves stored the records it wrote whole, as the calls
// one record at a time would on that disk, and one that fails stores none. `lastNo` is the
// number of the last record, set only when every record was stored.
void AddRecords(IndexedFile* file, int32_t count, const void* records, int32_t& lastNo);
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
