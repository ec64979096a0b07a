// The listing record of a CD-ROM's listing database and the three index keys made from it.
// BuildListingKey is the key builder the driver hands to the rebuild.
//
// ListingRecord: 441 bytes, stored whole as one variable-length record; little-endian.
// Only the fields the keys are made from are named here:
//
//   offset  width       field          use
//   0       4           (in use: 0)    tested by the rebuild
//   4       1 + length  FileName       short string; the field ends before offset 25 (<= 20 chars)
//   25      2           AreaNumber     u16, first part of keys 1 and 3
//   27      3           -
//   30      1           EntryFlags     bit 3 (08h) puts the entry into key 3
//   31      410         -
//
// Keys (N = PackPrintable of the first 12 name characters, zero-padded, into 9 bytes):
//   1  11 bytes, unique      WordKey(AreaNumber) + N
//   2   9 bytes, duplicates  N
//   3  12 bytes, unique      08h + key 1 when EntryFlags bit 3 is set, else no key
//
// The first record asked about becomes the leading record: it, and every record with exactly
// its FileName, gets no key at all (an empty key).
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

inline constexpr uint16_t ListingRecordSize = 441;
inline constexpr uint16_t ListingFileNameOffset = 4;
inline constexpr uint16_t ListingFileNameEnd = 25;  // first byte after the FileName field
inline constexpr uint8_t ListingFileNameMax = ListingFileNameEnd - ListingFileNameOffset - 1;
inline constexpr uint16_t ListingAreaNumberOffset = 25;
inline constexpr uint16_t ListingEntryFlagsOffset = 30;
// Bytes of a record that the key builder reads (offsets 0 to 30).
inline constexpr uint16_t ListingKeyFieldsSize = ListingEntryFlagsOffset + 1;
inline constexpr uint8_t EntryFlagKey3 = 0x08;
inline constexpr uint8_t ListingKeyNameChars = 12;
inline constexpr uint8_t ListingNameKeyLength = 9;
inline constexpr uint8_t ListingKeyLongest = 1 + 2 + ListingNameKeyLength;  // key 3

// Driver state of the key builder.
extern bool FirstRecordPending;                   // initially true
extern uint8_t LeadingRecord[ListingRecordSize];  // valid once FirstRecordPending is false

// Back to the state of a fresh run (FirstRecordPending true, LeadingRecord zero).
void ResetListingKeys();

// Field decoders over a record; the FileName is clipped at the field's end whatever its
// length byte says.
std::string ListingFileName(const uint8_t* record);
uint16_t ListingAreaNumber(const uint8_t* record);

// Key keyNo (1 to 3) of the record, or empty for no key. Reads offsets 0 to 30 of the record;
// the caller's buffer holds at least that many bytes, zero beyond a short record's end.
std::string BuildListingKey(const uint8_t* record, uint16_t keyNo);
// The same key written to key[0 ..) (room for ListingKeyLongest bytes); gives its length, 0 for
// no key. Writes no byte past the key's own, and moves the leading record's state exactly as
// BuildListingKey does (the two are one builder: a run uses either for every record).
uint8_t BuildListingKeyInto(const uint8_t* record, uint16_t keyNo, uint8_t* key);

}  // namespace kevsan
