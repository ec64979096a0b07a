// An indexed file: a data file of fixed-length slots (DAT), an index file of B-tree pages
// (IX, only with keys) and a journal file (DIA). This header owns the on-disk headers, the
// in-memory handle with one HeaderState per part (0 = data file, k = key k), and the free
// chains through which record and page numbers are handed out and taken back.
//
// DataHeader, bytes 0..20 of the data file (little-endian):
//   0  4  free-chain head (record number, -1 = none)
//   4  4  free count
//   8  4  slots used (highest record number handed out)
//  12  4  record length
//  16  4  key count (0..10; readers take the byte at 16 only)
//  20  1  modified flag (1 while changes are not settled by a clean close or flush)
//
// KeyHeader, 26 bytes at the key's row offset in row 0 of the index file:
//   0  4  free-chain head (page number, -1 = none)
//   4  4  free count
//   8  4  pages used
//  12  4  page size = 62 * key length + 564
//  16  4  root page (0 = empty index)
//  20  1  duplicates allowed
//  21  1  reserved (ignored)
//  22  4  entry count
//
// Page p of key k lies at p * RowSize + rowOffset(k); row 0 holds the key headers.
#pragma once
#include <cstdint>

#include "engine/dos_file.h"

namespace kevsan {

inline constexpr int MaxKeys = 10;
inline constexpr int MaxKeyLength = 30;
inline constexpr int32_t MinRecordLength = 21;
inline constexpr int DataHeaderBytes = 21;
inline constexpr int KeyHeaderBytes = 26;
inline constexpr int HeaderImageBytes = 26;
inline constexpr int HeaderImageRecordBytes = 34;
inline constexpr uint16_t HeaderImageMarker = 1000;

inline constexpr int32_t PageSizeOf(int keyLength) {
    return 62 * keyLength + 564;
}

struct KeyDescriptor {
    uint8_t keyLength = 0;
    uint8_t duplicates = 0;
};

struct HeaderState {
    int32_t entryCount = 0;  // keys only
    int32_t freeHead = -1;
    int32_t freeCount = 0;
    int32_t slotsUsed = 0;
    int32_t slotLength = 0;  // record length, or page size of a key
    int32_t rootPage = 0;    // keys only
    uint8_t duplicates = 0;  // keys only
    bool headerChanged = false;
    bool headerWritten = false;
    bool tookFromFreeChain = false;
    uint8_t keyLength = 0;  // keys only
    int32_t rowOffset = 0;  // keys only
};

// One block of the list of record locks held by a station (four record numbers each).
struct RecordLockBlock {
    int32_t records[4] = {};
    uint8_t count = 0;
    RecordLockBlock* next = nullptr;
};

// State of a shared open; its protocol is the change tracking of engine/net/station.h.
struct StationState {
    bool writeLocked = false;
    bool readLocked = false;
    bool tempLocked = false;
    bool noLocking = false;
    bool refreshPending = false;
    int32_t tableLength = 0;
    uint16_t slotSize = 0;
    RecordLockBlock recordLocks;
};

struct IndexedFile {
    uint32_t marker = 0;
    DosFile dataFile;
    DosFile indexFile;
    DosFile journalFile;
    int8_t keyCount = 0;
    int32_t RowSize = 0;
    int32_t RowCount = 0;
    HeaderState** states = nullptr;  // keyCount + 1 entries
    bool modified = false;
    bool readOnly = false;
    bool journal = false;
    StationState* station = nullptr;
    // Set by the rebuild while its indexes are incomplete: a close then leaves the data
    // header's modified flag set, so that the file is refused and rebuilt again.
    bool holdModified = false;
    // A change failed half way without a journal: the data header's modified flag stays set
    // on disk (flush and close write it as 1) until the file is rebuilt, since the index may
    // no longer match the data.
    bool changeFailed = false;
    // The current changing operation has passed its refusals and begun its change (set by
    // MarkModified, cleared when a changing operation enters and ends).
    bool changeBegun = false;
    // The journal holds records that a roll-back could not replay: every change first tries
    // the roll-back again and is refused (10180) while it fails, so that the journal is never
    // cut behind them.
    bool journalPending = false;
    // Where the next journal record goes: the records follow byte 0, and for a shared open the
    // station table behind it; the table's own reads and writes move the file pointer, never
    // this.
    int32_t journalEnd = 1;
    // With journalPending: the key (0: none) whose header the failed change put back in memory
    // as it was before, and that header. The journal may lack the header's last image (an
    // append that failed), so the replay that finally succeeds writes this one after it.
    uint16_t pendingKey = 0;
    HeaderState pendingHeader;
    // Free map of the data part (engine/free_map.h): bit n of freeMap is set exactly when data
    // slot n is on the free chain, for slots 0..freeMapSlots-1 (no slot beyond is on it). A
    // heap block of its own or nullptr; trusted only while freeMapHead and freeMapCount equal
    // the data part's freeHead and freeCount. freeMapBits counts the bits set.
    uint8_t* freeMap = nullptr;
    int32_t freeMapSlots = 0;
    int32_t freeMapBits = 0;
    int32_t freeMapHead = -1;
    int32_t freeMapCount = 0;
};

// Local flushing: the file is not shared, or the engine runs single-user.
bool LocalFlushing(const IndexedFile* file);

// The modified flag a flush or close writes: 1 while the file must stay marked (the rebuild's
// hold, or a change that failed half way without a journal).
uint8_t SettledModifiedFlag(const IndexedFile* file);
// Ends a changing operation: one that failed without a journal after its change began (the
// flag on disk set by MarkModified) holds the file marked modified. Refusals that changed
// nothing (before MarkModified, or a duplicate key or a key not found) do not.
void NoteFailedChange(IndexedFile* file);

void ReadHeader(IndexedFile* file, int part, uint8_t& modifiedFlag);
void WriteHeader(IndexedFile* file, int part, uint8_t modifiedFlag);
void BuildHeaderImage(const IndexedFile* file, int part, uint8_t image[HeaderImageBytes]);
void JournalHeader(IndexedFile* file, int part, const uint8_t image[HeaderImageBytes],
                   int32_t relink);
// The 34-byte HeaderImageRecord that JournalHeader appends, for callers that append several
// records in one write.
void EncodeHeaderImageRecord(uint8_t record[HeaderImageRecordBytes], int part,
                             const uint8_t image[HeaderImageBytes], int32_t relink);
void MarkModified(IndexedFile* file);
void WriteDataHeaderAndFlush(IndexedFile* file);
void FlushDataFile(IndexedFile* file);
void FlushIndexFile(IndexedFile* file);
void FlushJournal(IndexedFile* file, bool toEnd);
void ResetJournal(IndexedFile* file);
// Where the records of the file's journal begin: after the placeholder byte, and for a
// shared open after the station table too (which a commit therefore keeps).
int32_t JournalBase(const IndexedFile* file);
// Appends journal records at journalEnd in one write and, under local flushing, commits them
// at once.
void AppendJournal(IndexedFile* file, const void* records, uint16_t count);
// Cuts the journal back to JournalBase (the commit of a change), without flushing it.
void CutJournal(IndexedFile* file);
void CreateJournalFile(DosFile& journal);
void TakeSlot(IndexedFile* file, int32_t& slot, int part);
void FreeSlot(IndexedFile* file, int32_t slot, int part);
bool TookFromFreeChain(const IndexedFile* file, int part);
// The chain fields of a header as a sound file has them: 0 <= free count <= slots used, and
// the head -1 exactly when the count is 0, else a slot in 1..slots used.
bool SoundFreeChainHeader(const HeaderState& s);
void AllocHeaderStates(IndexedFile* file, int keyCount);
void FreeHeaderStates(IndexedFile* file);
bool HeapHas(int32_t size);

// Position of slot n of a part: data record n, or page n of key `part`.
int32_t SlotPosition(const IndexedFile* file, int part, int32_t slot);

// Little-endian helpers for every on-disk layout.
inline uint16_t GetU16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline int32_t GetI32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                   (uint32_t(p[3]) << 24));
}
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutI32(uint8_t* p, int32_t v) {
    uint32_t u = uint32_t(v);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

}  // namespace kevsan
