// The one key order of every index, the bisection of a page, and the pieces the insertion and
// the deletion share: the checked fetch of a tree page and the end step of a journaled change.
#include <bit>
#include <cassert>
#include <cstring>

#include "engine/btree/btree.h"
#include "engine/btree/btree_internal.h"
#include "engine/dos_file.h"
#include "engine/status.h"

namespace kevsan {

int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t ref1, int32_t ref2,
                bool useRefs) {
    const int len1 = key1[0];
    const int len2 = key2[0];
    assert(len1 <= MaxKeyLength && len2 <= MaxKeyLength);
    const int n = len1 < len2 ? len1 : len2;
    for (int i = 1; i <= n; ++i) {
        if (key1[i] != key2[i]) return key1[i] > key2[i] ? 1 : -1;
    }
    if (len1 != len2) return len1 > len2 ? 1 : -1;
    if (!useRefs) return 0;
    // The sign of the 32-bit difference, as the index has always ordered duplicates (for the
    // positive record numbers an index holds this is their numeric order).
    const int32_t diff = int32_t(uint32_t(ref1) - uint32_t(ref2));
    return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
}

SearchResult SearchPage(const IndexPage& page, const uint8_t* key, int32_t dataRef, bool useRefs) {
    const int count = PageCount(page);
    // Pages reachable from a root are never empty; an empty one answers "before entry 1"
    // rather than comparing with an entry that is not there.
    if (count == 0) return {false, 0};
    int low = 1;
    int high = count;
    int mid = 0;
    do {
        mid = (low + high) / 2;
        const int c =
            CompareKeys(key, EntryKey(page, mid), dataRef, EntryDataRef(page, mid), useRefs);
        if (c <= 0) high = mid - 1;
        if (c >= 0) low = mid + 1;
    } while (high >= low);
    // Only an equal comparison moves both bounds past each other by two.
    if (low - high > 1) return {true, mid};
    return {false, high};
}

namespace {

// Masks[n][w]: the bytes of word w that lie within a key of length n, as a big-endian word.
struct WordMasks {
    uint64_t m[MaxKeyLength + 1][4];
};
constexpr WordMasks MakeMasks() {
    WordMasks t{};
    for (int n = 0; n <= MaxKeyLength; ++n) {
        for (int w = 0; w < 4; ++w) {
            const int bytes = n - 8 * w;
            t.m[n][w] = bytes >= 8 ? ~uint64_t(0) : bytes <= 0 ? 0 : ~(~uint64_t(0) >> (8 * bytes));
        }
    }
    return t;
}
constexpr WordMasks Masks = MakeMasks();

inline uint64_t BigEndianWord(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The comparison past the first word: the other words, then the lengths, then (with
// duplicates) the data references.
template <int Words>
inline int CompareAfterFirstWord(const PreparedKey& k, const uint8_t* slot) {
    const uint8_t* entryKey = slot + 8;
    const int len = entryKey[0];
    const uint64_t* mask = Masks.m[len];
    for (int w = 1; w < Words; ++w) {
        const uint64_t e = BigEndianWord(entryKey + 1 + 8 * w) & mask[w];
        if (e != k.words[w]) return k.words[w] < e ? -1 : 1;
    }
    if (k.length != len) return k.length < len ? -1 : 1;
    if (!k.useRefs) return 0;
    const int32_t diff = int32_t(uint32_t(k.dataRef) - uint32_t(GetI32(slot)));
    return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
}

// SearchPage's bisection; the first word of the key decides most comparisons on its own.
// Stride: the entry width when it is known at compile time (the slot layout), else 0 and
// entryBytes gives it.
template <int Words, int Stride>
SearchResult SearchWords(const IndexPage& page, const PreparedKey& key, int entryBytes) {
    if constexpr (Stride != 0) entryBytes = Stride;
    const int count = PageCount(page);
    if (count == 0) return {false, 0};
    const uint64_t first = key.words[0];
    int low = 1;
    int high = count;
    int mid = 0;
    do {
        mid = (low + high) / 2;
        const uint8_t* slot = page.image + PageHeadBytes + (mid - 1) * entryBytes;
        assert(slot[8] <= MaxKeyLength);
        // A key of 8 bytes or more needs no mask on its first word: leaving the mask's load
        // out of the common case shortens each step's chain of dependent loads.
        uint64_t e = BigEndianWord(slot + 9);
        if (slot[8] < 8) [[unlikely]]
            e &= Masks.m[slot[8]][0];
        if (first < e) {
            high = mid - 1;
        } else if (first > e) {
            low = mid + 1;
        } else {
            const int c = CompareAfterFirstWord<Words>(key, slot);
            if (c <= 0) high = mid - 1;
            if (c >= 0) low = mid + 1;
        }
    } while (high >= low);
    if (low - high > 1) return {true, mid};
    return {false, high};
}

template <int Stride>
SearchResult SearchAtStride(const IndexPage& page, const PreparedKey& key, int entryBytes) {
    switch (key.wordCount) {
        case 1:
            return SearchWords<1, Stride>(page, key, entryBytes);
        case 2:
            return SearchWords<2, Stride>(page, key, entryBytes);
        case 3:
            return SearchWords<3, Stride>(page, key, entryBytes);
        default:
            return SearchWords<4, Stride>(page, key, entryBytes);
    }
}

}  // namespace

PreparedKey PrepareKey(const uint8_t* key, int32_t dataRef, bool useRefs, uint8_t keyWidth) {
    assert(keyWidth >= 1 && keyWidth <= MaxKeyLength && key[0] <= keyWidth);
    PreparedKey k;
    k.length = key[0];
    k.dataRef = dataRef;
    k.useRefs = useRefs;
    k.wordCount = (keyWidth + 7) / 8;
    // The words are loaded straight from the key, not from a padded copy: an 8-byte load of
    // bytes just stored in other pieces cannot take them from the store buffer and waits for
    // the stores to retire. The last word's bytes 25..30 are the low six of the word at byte 23,
    // shifted up; its two bytes past the key's 30 become the zeros the shift brings in.
    const uint64_t* mask = Masks.m[k.length];
    k.words[0] = BigEndianWord(key + 1) & mask[0];
    k.words[1] = BigEndianWord(key + 9) & mask[1];
    k.words[2] = BigEndianWord(key + 17) & mask[2];
    k.words[3] = (BigEndianWord(key + 23) << 16) & mask[3];
    return k;
}

SearchResult SearchPrepared(const IndexPage& page, const PreparedKey& key, int entryBytes) {
    if (entryBytes == EntrySlotBytes) return SearchAtStride<EntrySlotBytes>(page, key, entryBytes);
    return SearchAtStride<0>(page, key, entryBytes);
}

KeyString MakeKeyString(const std::string& key) {
    KeyString k;
    const size_t n = key.size() < size_t(MaxKeyLength) ? key.size() : size_t(MaxKeyLength);
    k.bytes[0] = uint8_t(n);
    std::memcpy(k.bytes + 1, key.data(), n);
    return k;
}

bool IsLeaf(const IndexPage& page) {
    return PageLeftChild(page) == 0;
}

void FetchTreePage(IndexedFile* file, uint16_t keyNo, int32_t pageNo, int minCount,
                   PageBuffer*& page) {
    FetchTreePage(file, keyNo, pageNo, minCount, false, page);
}

void FetchTreePage(IndexedFile* file, uint16_t keyNo, int32_t pageNo, int minCount, bool packedOk,
                   PageBuffer*& page) {
    const HeaderState& s = *file->states[keyNo];
    if (pageNo < 1 || pageNo > s.slotsUsed) {
        Fail(ErrIndexDamaged);
        return;
    }
    // A page read by this fetch has had its entries checked on the way into the buffer.
    bool entriesSound = false;
    FetchPage(file, pageNo, keyNo, s.slotsUsed, packedOk, page, entriesSound);
    if (!EngineOk) return;
    const IndexPage& p = page->page;
    const int n = PageCount(p);
    if (n < minCount || n > MaxPageEntries) {
        Fail(ErrIndexDamaged);
        return;
    }
    const int32_t left = PageLeftChild(p);
    const bool leaf = left == 0;
    if (!leaf && (left < 1 || left > s.slotsUsed)) {
        Fail(ErrIndexDamaged);
        return;
    }
    // The entries of a page already checked since it was read have been changed only by the
    // tree code, which keeps them sound (and the pages used only grow).
    if (page->descriptor->checked) return;
    if (entriesSound) {
        page->descriptor->checked = true;
        return;
    }
    // Not read by this fetch, or an entry failed the check made on the way: the entries are
    // looked at here (in the slot layout), and a damaged page fails.
    UnpackBuffer(page);
    // Every entry is looked at, without a branch per entry: the page fails as a whole.
    // A leaf's children are all 0; an inner page's lie in 1..slotsUsed, which as unsigned
    // numbers is child - 1 < slotsUsed.
    uint32_t childBad = 0;
    uint8_t longest = 0;
    const uint8_t* slot = EntrySlot(p, 1);
    if (leaf) {
        for (int i = 1; i <= n; ++i, slot += EntrySlotBytes) {
            uint32_t child;  // only whether it is 0 counts, in any byte order
            std::memcpy(&child, slot + 4, 4);
            childBad |= child;
            longest = slot[8] > longest ? slot[8] : longest;
        }
    } else {
        const uint32_t used = uint32_t(s.slotsUsed);  // at least pageNo, checked above
        for (int i = 1; i <= n; ++i, slot += EntrySlotBytes) {
            childBad |= uint32_t(uint32_t(GetI32(slot + 4)) - 1 >= used);
            longest = slot[8] > longest ? slot[8] : longest;
        }
    }
    if (childBad != 0 || longest > s.keyLength) {
        Fail(ErrIndexDamaged);
        return;
    }
    page->descriptor->checked = true;
}

HeaderSnapshot TakeSnapshot(const HeaderState& s) {
    return {s.entryCount, s.freeHead, s.freeCount, s.slotsUsed, s.rootPage};
}

namespace {

bool SameAsSnapshot(const HeaderState& s, const HeaderSnapshot& h) {
    return s.entryCount == h.entryCount && s.freeHead == h.freeHead && s.freeCount == h.freeCount &&
           s.slotsUsed == h.slotsUsed && s.rootPage == h.rootPage;
}

void RestoreSnapshot(HeaderState& s, const HeaderSnapshot& h) {
    s.entryCount = h.entryCount;
    s.freeHead = h.freeHead;
    s.freeCount = h.freeCount;
    s.slotsUsed = h.slotsUsed;
    s.rootPage = h.rootPage;
}

}  // namespace

void EndJournaledChange(IndexedFile* file, uint16_t keyNo, const HeaderSnapshot& before,
                        int16_t rolledBackCode) {
    if (EngineError == 0) {
        const bool done = EngineOk;  // false: refused as duplicate, or not found
        // Commit: cut the journal back to its placeholder byte. Until the cut succeeds the
        // journal holds every before-image, so a failed cut is undone like any other failure.
        ResetStatus();
        CutJournal(file);
        if (EngineOk) {
            if (LocalFlushing(file)) FlushJournal(file, true);
            // The change is in place; a failed flush of the cut journal is still reported.
            if (EngineOk) EngineOk = done;
            ClearJournaledMarks();
            return;
        }
    }
    const int16_t cause = EngineError;
    RollBack(file);
    const bool rolledBack = EngineOk;
    HeaderState& s = *file->states[keyNo];
    // The journal restores the header only when its image record was written whole; pages
    // taken or a failed image append can leave the in-memory header changed without one.
    if (!SameAsSnapshot(s, before)) {
        RestoreSnapshot(s, before);
        s.headerChanged = true;
        if (rolledBack) {
            WriteHeader(file, keyNo, 0);
            if (EngineOk) s.headerChanged = false;
        }
    }
    if (!rolledBack && file->journalPending) {
        file->pendingKey = keyNo;
        file->pendingHeader = s;
    }
    if (EngineOk) Finish(cause == ErrIndexDamaged ? ErrIndexDamaged : rolledBackCode);
    ClearJournaledMarks();
}

}  // namespace kevsan
