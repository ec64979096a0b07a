// Variable-length records of up to 65520 bytes, stored as a head section and a chain of
// continuation sections, each one data record of the file (section length S):
//   head:          0 .. S-7 record bytes, S-6 count (2), S-4 first continuation (4, 0 = none)
//   continuation:  0 marker 1, 1 .. S-7 record bytes, S-6 count (2), S-4 next (4, 0 = last)
// A record's first four bytes are zero, so a head starts with four zero bytes; a free slot
// holds its chain link there and a continuation starts with the byte 1. Sections are added
// from the end of the record backwards, the head last.
//
// Damage is reported, never followed blindly: a count beyond its section's data area, a head
// holding fewer than four bytes, a self-link, a link beyond the file, or a chain longer than
// 65520 bytes or than the sections allowed is a broken chain (ErrBrokenChain). Records that a
// scan could not find again (not 4..65520 bytes, or not starting with four zero bytes) are
// refused (ErrVarRecordShape); every operation needs a buffer of one section (ErrVarRecSection).
#pragma once
#include <cstdint>

#include "engine/dos_file.h"

namespace kevsan {

struct IndexedFile;

inline constexpr uint32_t MaxVarRecordLength = 65520;
inline constexpr uint16_t MaxChainSections = 2048;
// Shortest section that can hold a count, a link and a byte of a continuation.
inline constexpr int32_t MinSectionLength = 8;

void InitVarRecModule();  // module start-up: no buffer
bool CreateVarRecBuffer(uint16_t size);
void FreeVarRecBuffer();
void AddVarRecord(IndexedFile* file, int32_t& recordNo, const uint8_t* data, uint16_t length);
void GetVarRecord(IndexedFile* file, int32_t recordNo, uint8_t* data, uint16_t& length);
// GetVarRecord of a record whose head section (one slot, as GetRecord gives it) the caller has
// just read: the same bytes, length and result, without a second read of the head. `head` may
// be `data` itself.
void GetVarRecordFromHead(IndexedFile* file, int32_t recordNo, const uint8_t* head, uint8_t* data,
                          uint16_t& length);
// Consecutive slots the caller has just read with GetRecord and the file has not changed since:
// slots first .. first + count - 1, one slot length each, from `bytes` on.
struct SlotsRead {
    int32_t first = 0;
    int32_t count = 0;
    const uint8_t* bytes = nullptr;
};
// GetVarRecordFromHead for a file read slot by slot: every section of the chain that `slots`
// holds (the head among them) is taken from there, the others are read. `data` must not be
// within `slots`.
void GetVarRecordFromSlots(IndexedFile* file, int32_t recordNo, const SlotsRead& slots,
                           uint8_t* data, uint16_t& length);
// A record of a plain open file (IsPlainOpenFile) that lies whole among `slots`, looked at
// where it lies: true when its chain is sound and every section of it is among `slots`, with
// the length GetVarRecordFromSlots gives and the number of the record's first bytes its head
// section holds (from the head's slot on); the record is copied into `data` as that call
// copies it, unless `data` is nullptr (it must not be within `slots`). False for any other record
// or file, whose reading is GetVarRecordFromSlots's. Reads nothing and leaves the status as it is.
bool VarRecordWithinSlots(const IndexedFile* file, int32_t recordNo, const SlotsRead& slots,
                          uint8_t* data, uint16_t& length, uint16_t& headCount);
void DeleteVarRecord(IndexedFile* file, int32_t recordNo);
void ReadRawVarRecord(DosFile& file, uint16_t sectionLength, int32_t& position, bool scanOnly,
                      uint8_t* data, uint16_t& length, uint16_t mostSections);
// The scan-only reading and the full reading of ReadRawVarRecord in one: the next record's
// sections are read once. A record of at most `capacity` bytes is copied into `data` and the
// position moves to its head, as a full reading does; a longer one is only measured and the
// position stays, as a scan-only reading leaves it (`data` then holds some of its bytes, and
// a full reading into a larger buffer takes the same record). Results and codes are those of
// either reading. When the record is found, `sections` (room for `mostSections` numbers) gets
// the numbers of the sections its chain took, head first, `sectionCount` of them; 0 otherwise.
//
// With `kept`, the block of the file the search for the head read is kept there for the next
// call, which searches on from the bytes it holds before it reads more. The caller keeps it
// only while nothing writes the file (a block that holds nothing has `handle` -1).
struct RawScanBlock {
    uint8_t bytes[MaxDosTransfer];
    int64_t start = 0;  // file position of bytes[0]
    uint32_t got = 0;
    int handle = -1;  // the DosFile handle the bytes were read from; -1: none
};
void ReadRawVarRecordWithin(DosFile& file, uint16_t sectionLength, int32_t& position, uint8_t* data,
                            uint32_t capacity, uint16_t& length, uint16_t mostSections,
                            int32_t* sections, uint16_t& sectionCount,
                            RawScanBlock* kept = nullptr);

}  // namespace kevsan
