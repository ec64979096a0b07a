// Pieces shared by the search, insertion and deletion of the B-tree indexes: the checked fetch
// of a tree page, whole-slot moves, the key string of an operation and the end step of a
// journaled add or delete. Internal to engine/btree.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/btree/btree.h"
#include "engine/btree/journal.h"
#include "engine/btree/page_pool.h"
#include "engine/indexed_file.h"

namespace kevsan {

// A tree of pages holding at least 31 entries (the root at least 1) has at most 7 levels for
// 2^31 entries. A descent deeper than this bound meets a cycle of child pointers; the bound
// also keeps every operation far inside the 29 members of a JournaledSet (at most two pages per
// level, plus the deleting page and the header).
inline constexpr int MaxTreeDepth = 10;
static_assert(2 * MaxTreeDepth + 2 <= JournaledSet::Capacity);

// A key string of an operation: length byte, then at most 30 bytes.
struct KeyString {
    uint8_t bytes[1 + MaxKeyLength] = {};
    int length() const { return bytes[0]; }
};
// Longer strings are cut to their first 30 bytes.
KeyString MakeKeyString(const std::string& key);
// AddKey of a key already in its key string (zero past its length): AddKey is this with
// MakeKeyString(key). For a caller that builds keys in place, without a string each.
void AddKeyString(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const KeyString& k);

// The search key of one descent, prepared once for the tree's fixed key width: its bytes as
// big-endian words, zero past its length, so that one word comparison stands for up to eight
// byte comparisons. Comparing zero-padded words and then the lengths gives the order of
// CompareKeys: a key that is a prefix of another is padded with zeros, which are at most the
// other key's bytes there, and the lengths decide when the padded words are equal.
struct PreparedKey {
    uint64_t words[4] = {};
    int wordCount = 0;  // words that can differ: the key width's bytes, rounded up to words
    uint8_t length = 0;
    int32_t dataRef = 0;
    bool useRefs = false;
};
// key: a length byte and 30 bytes (those past the length may hold anything); keyWidth is the
// tree's key length (1 to 30), at least the key's own length.
PreparedKey PrepareKey(const uint8_t* key, int32_t dataRef, bool useRefs, uint8_t keyWidth);
// SearchPage's answer for a page whose every entry key is at most keyWidth long (as
// FetchTreePage checks); reads up to 33 bytes from each compared entry's key, within the image.
// entryBytes: EntrySlotBytes for the slot layout, key length + 9 for a page in the file's layout.
SearchResult SearchPrepared(const IndexPage& page, const PreparedKey& key,
                            int entryBytes = EntrySlotBytes);

// Whether AddKey's descent may work on pages in the file's layout (on by default; tests turn
// it off to compare with the slot layout's results).
extern bool PackedInsertion;

// Key numbers travel in the low 8 bits of the operation flags; a larger one must not pass as
// its low byte (it fails the key-number check as key 0).
inline uint16_t KeyNumberFlag(uint16_t keyNo) {
    return keyNo <= 0xFF ? keyNo : 0;
}

// Moves n whole slots within or between page images (the ranges may overlap).
inline void MoveSlots(IndexPage& to, int toIndex, const IndexPage& from, int fromIndex, int n) {
    if (n > 0)
        std::memmove(EntrySlot(to, toIndex), EntrySlot(from, fromIndex),
                     size_t(n) * EntrySlotBytes);
}
inline void CopySlot(uint8_t* to, const uint8_t* from) {
    std::memcpy(to, from, EntrySlotBytes);
}

// FetchPage with the checks that keep a damaged index from leading the tree code astray: the
// page number lies within the pages handed out, the count within minCount..62, the page is
// wholly a leaf or wholly inner with child numbers in range, and no key is longer than the
// key's length. A failed check fails with ErrIndexDamaged.
void FetchTreePage(IndexedFile* file, uint16_t keyNo, int32_t pageNo, int minCount,
                   PageBuffer*& page);
// The same for a caller that can work on a page in the file's layout (FetchPage's packedOk);
// page->descriptor->packed tells which layout it got.
void FetchTreePage(IndexedFile* file, uint16_t keyNo, int32_t pageNo, int minCount, bool packedOk,
                   PageBuffer*& page);
bool IsLeaf(const IndexPage& page);

// The header fields an add or delete may change, kept from before the operation so that a
// failure can leave them exactly as they were even where the journal holds no header image.
struct HeaderSnapshot {
    int32_t entryCount, freeHead, freeCount, slotsUsed, rootPage;
};
HeaderSnapshot TakeSnapshot(const HeaderState& s);

// End step of an add or delete in journal mode, with the outcome of the work in the status
// values (EngineError 0 = done or refused as duplicate/missing). Commits by cutting the
// journal; after a failure, or when the cut fails, rolls back and reports rolledBackCode (or
// ErrIndexDamaged when that was the cause). Clears the journaled marks of the pool.
void EndJournaledChange(IndexedFile* file, uint16_t keyNo, const HeaderSnapshot& before,
                        int16_t rolledBackCode);

}  // namespace kevsan
