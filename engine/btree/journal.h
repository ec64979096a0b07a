// The undo journal in the DIA file: before-images of index pages and of headers, appended
// before the first change of an add or delete, and the roll-back that puts them back.
//
// PageImageRecord, 14 + count * (key length + 9) bytes:
//   0  2  count (1..62, also the record's type word)
//   2  2  key number
//   4  2  upper half of leftChild (ignored when read back)
//   6  .. the packed entries
//   then 4 page number, 4 leftChild
// HeaderImageRecord, 34 bytes: 0 marker 1000, 2 part number, 4 the 26-byte header image,
//   30 relink value (-2 = none).
// The word 2000 at a record position is the end marker (the station table's TableMarker).
#pragma once
#include <cstdint>

namespace kevsan {

struct IndexedFile;
struct PageBuffer;

inline constexpr uint16_t TableMarkerWord = 2000;
inline constexpr int32_t HeaderMember = -2;  // the key header in a JournaledSet
inline constexpr int32_t NoRelink = -2;
// Byte 21 of a data header image is not significant; a delete sets it in the first of the two
// header records it journals together, which must never be replayed without the second.
inline constexpr int PairedImageByte = 21;
inline constexpr uint8_t PairedImage = 1;

// Pages (and the header, as -2) an add or delete has journaled already.
struct JournaledSet {
    static constexpr int Capacity = 29;
    int32_t members[Capacity];
    int count = 0;
    void Clear() { count = 0; }
    bool Contains(int32_t v) const {
        for (int i = 0; i < count; ++i)
            if (members[i] == v) return true;
        return false;
    }
    // Adds v when missing; false when the set is full (the tree is deeper than any sound one).
    bool Add(int32_t v) {
        if (Contains(v)) return true;
        if (count == Capacity) return false;
        members[count++] = v;
        return true;
    }
};

void JournalPage(PageBuffer* page);
// Journals the page once per operation: looks it up in the set, adds it and appends its
// image on a miss. A full set fails with ErrIndexDamaged.
void JournalPageOnce(JournaledSet& set, PageBuffer* page);
void RollBack(IndexedFile* file);

}  // namespace kevsan
