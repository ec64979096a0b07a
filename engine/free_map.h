// Free map of a data file: one bit per record slot, set exactly when the slot is on the data
// file's free chain. It answers DeleteRecord's "is this slot already free?" without walking the
// chain, so that deleting n records costs O(n) host calls instead of O(n^2).
//
// The map is an optional cache of the handle (IndexedFile::freeMap): built by one walk of the
// chain the first time the question is asked, from the platform heap and only while the heap
// has room to spare; kept in step by every change of the chain in memory (TakeSlot, FreeSlot,
// AddRecord's undo); dropped wherever the chain is replaced wholesale (a header read from disk,
// a roll-back) and when the handle is freed. It is trusted only while the data part's freeHead
// and freeCount are those it last recorded; a chain that is not sound (a count that does not
// match, a link out of range, a circle) is never mapped, and then the chain is walked as
// before. Answers are the same with or without a map.
#pragma once
#include <cstdint>

#include "engine/indexed_file.h"

namespace kevsan {

// Largest map a handle takes, and the heap room that must stay free beside it: the map only
// saves time, it never takes memory another structure may need. The largest covers a data file
// of the shortest listing sections (128 bytes) at the format's limit of 2^31 - 1 bytes, with the
// room a map takes to grow: without a map every delete walks the chain.
inline constexpr int32_t MaxFreeMapBytes = 4 * 1024 * 1024;
inline constexpr int32_t FreeMapHeapReserve = 32 * 1024;

// True when data slot `slot` (1..slotsUsed) is on the free chain, by the map when there is one
// or can be made, else by a bounded walk of the chain. On a read failure of the walk the status
// holds the failure and the result is true (the slot must not be freed).
bool SlotOnFreeChain(IndexedFile* file, int32_t slot);

// Called just before the data part's state changes: `slot` (the head) leaves the chain and
// `newHead` (its link) becomes the head.
void FreeMapTake(IndexedFile* file, int32_t slot, int32_t newHead);
// Called just before the data part's state changes: `slot` goes onto the chain in front of
// the current head.
void FreeMapGive(IndexedFile* file, int32_t slot);
// Releases the map; the next question builds it again.
void DropFreeMap(IndexedFile* file);

// For tests: true when the handle has a map that agrees with the data part's header.
bool HasFreeMap(const IndexedFile* file);
// For tests: walks the chain on disk (status reset first) and checks that the map holds
// exactly its slots.
bool FreeMapMatchesChain(IndexedFile* file);

}  // namespace kevsan
