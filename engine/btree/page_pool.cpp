// The page pool: a fixed set of page buffers, allocated at start-up, lent to open files by
// (owner, key, page number) and reused least recently used first. Pages are written back
// lazily; in journal mode a page whose before-image is in the journal is written only after
// the journal reached the disk.
#include "engine/btree/page_pool.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <new>

#include "engine/indexed_file.h"
#include "engine/status.h"
#include "platform/heap.h"

namespace kevsan {

static_assert(sizeof(IndexPage) == PageImageBytes);
static_assert(sizeof(PageBuffer) <= PageBufferBudget);
static_assert(sizeof(PageBuffer) % alignof(PageDescriptor) == 0);
static_assert(sizeof(PageBuffer) + sizeof(PageDescriptor) <= PoolBytesPerPage);

namespace {

constexpr uint32_t UncappedPool = 65535;

bool ValidKeyLength(uint8_t keyLength) {
    return keyLength >= 1 && keyLength <= MaxKeyLength;
}

int PackedEntryBytes(uint8_t keyLength) {
    return keyLength + 9;
}

const HeaderState& KeyState(const IndexedFile* file, uint16_t keyNo) {
    assert(keyNo >= 1 && keyNo <= file->keyCount);
    return *file->states[keyNo];
}

// File offset of a page slot: pageNo * RowSize + the key's row offset, refused beyond 32 bits.
bool PagePosition(const IndexedFile* file, uint16_t keyNo, int32_t pageNo, int32_t& position) {
    int64_t pos = int64_t(pageNo) * file->RowSize + KeyState(file, keyNo).rowOffset;
    if (pos < 0 || pos > INT32_MAX) {
        Fail(ErrPositionRange);
        return false;
    }
    position = int32_t(pos);
    return true;
}

// Gives up the buffer's identity; its contents no longer stand for any page.
void Forget(PageDescriptor* d) {
    d->owner = nullptr;
    d->dirty = false;
    d->checked = false;
    d->packed = false;
}

PageDescriptor* FindPage(const IndexedFile* file, uint16_t keyNo, int32_t pageNo) {
    PageDescriptor* head = PagePool.head;
    if (head == nullptr) return nullptr;
    // Most recently used first, once round the circular list: its end is the head itself, so
    // the walk needs no counter beside the pointer it follows.
    PageDescriptor* d = head;
    do {
        d = d->prev;
        if (d->pageNo == pageNo && d->keyNo == keyNo && d->owner == file) return d;
    } while (d != head);
    return nullptr;
}

// Writes back a dirty victim before its buffer is reused; false when that failed.
bool CleanVictim(PageDescriptor* victim) {
    if (victim->dirty) {
        WritePage(victim->page(), true);
        if (!EngineOk) return false;
    }
    return true;
}

// The pool keeps no page it cannot write: a free buffer must never be dirty.
[[maybe_unused]] bool PoolConsistent() {
    PageDescriptor* d = PagePool.head;
    for (uint32_t n = 0; n < PagePool.count; ++n, d = d->next) {
        if (d->owner == nullptr && d->dirty) return false;
        if (d->page()->descriptor != d) return false;
    }
    return true;
}

}  // namespace

// ---- Page layout ------------------------------------------------------------------------------

// Entries move as fixed runs of M bytes (M = 24 or 39, at least the packed width), each run
// loaded whole before it is stored, so that one entry's source and destination may overlap.
// The bytes a run carries beyond the packed width are harmless:
// - packing, entry i's run ends at 6 + (i - 1) * width + M <= 6 + i * 39, the start of the
//   slot still to be moved next; its extra bytes land where the next entry is packed (and are
//   overwritten by it) or, for the last entry, beyond 6 + count * width: that part of the image
//   is neither written to the file nor to the journal (whose trailer is put there after
//   packing);
// - unpacking, entry i's run stays within its own 39-byte slot; the bytes beyond the packed
//   width are key bytes past the key's length, which are never compared and never packed;
// - every run lies within the image (6 + 61 * 38 + 39 < 2432).
namespace {

template <int M>
inline void MoveRun(uint8_t* to, const uint8_t* from) {
    static_assert(M == 24 || M == 39);
    uint64_t a, b, c, d, e;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + 8, 8);
    std::memcpy(&c, from + 16, 8);
    if constexpr (M == 39) {
        std::memcpy(&d, from + 24, 8);
        std::memcpy(&e, from + 31, 8);
    }
    std::memcpy(to, &a, 8);
    std::memcpy(to + 8, &b, 8);
    std::memcpy(to + 16, &c, 8);
    if constexpr (M == 39) {
        std::memcpy(to + 24, &d, 8);
        std::memcpy(to + 31, &e, 8);
    }
}

template <int M>
void PackRuns(uint8_t* image, int count, int width) {
    // Destinations lie at or before their sources, so ascending order never overwrites an
    // entry that is still to be moved.
    uint8_t* to = image + PageHeadBytes + width;
    const uint8_t* from = image + PageHeadBytes + EntrySlotBytes;
    for (int i = 2; i <= count; ++i, to += width, from += EntrySlotBytes) MoveRun<M>(to, from);
}

template <int M>
void UnpackRuns(uint8_t* image, int count, int width) {
    uint8_t* to = image + PageHeadBytes + (count - 1) * EntrySlotBytes;
    const uint8_t* from = image + PageHeadBytes + (count - 1) * width;
    for (int i = count; i >= 2; --i, to -= EntrySlotBytes, from -= width) MoveRun<M>(to, from);
}

// UnpackRuns that also looks at each entry on its way: the loads the move makes anyway give
// the child and the key length, so the check costs no second pass over the page. A leaf's
// children must all be 0; an inner page's lie in 1..slotsUsed, which as unsigned numbers is
// child - 1 < slotsUsed. No branch per entry: the page is judged as a whole.
struct EntryVerdict {
    uint32_t childBad = 0;
    uint8_t longest = 0;
    template <bool Leaf>
    inline void Note(const uint8_t* slot, uint32_t used) {
        uint32_t child;  // a leaf needs only whether it is 0, in any byte order
        std::memcpy(&child, slot + 4, 4);
        if constexpr (Leaf) {
            childBad |= child;
        } else {
            childBad |= uint32_t(uint32_t(GetI32(slot + 4)) - 1 >= used);
        }
        longest = slot[8] > longest ? slot[8] : longest;
    }
};

template <int M, bool Leaf>
void UnpackCheckedRuns(uint8_t* image, int count, int width, uint32_t used, EntryVerdict& v) {
    uint8_t* to = image + PageHeadBytes + (count - 1) * EntrySlotBytes;
    const uint8_t* from = image + PageHeadBytes + (count - 1) * width;
    for (int i = count; i >= 2; --i, to -= EntrySlotBytes, from -= width) {
        v.Note<Leaf>(from, used);
        MoveRun<M>(to, from);
    }
    v.Note<Leaf>(image + PageHeadBytes, used);  // entry 1 stays where it is
}

template <bool Leaf>
void CheckSlots(const uint8_t* image, int count, uint32_t used, EntryVerdict& v) {
    const uint8_t* slot = image + PageHeadBytes;
    for (int i = 1; i <= count; ++i, slot += EntrySlotBytes) v.Note<Leaf>(slot, used);
}

// The entries of a page in the file's layout. The key lengths are OR-ed, not compared: when
// the OR is within the key length so is every length (keys of one length, the common case,
// OR to that length); only otherwise is the longest looked for.
template <bool Leaf>
void CheckPackedEntries(const uint8_t* image, int count, int width, uint32_t used,
                        uint8_t keyLength, EntryVerdict& v) {
    const uint8_t* const first = image + PageHeadBytes;
    const uint8_t* const end = first + count * width;
    uint32_t childBad = 0;
    uint32_t lengths = 0;
    if constexpr (Leaf) {
        // One load per entry: its child's four bytes and its key length byte are bytes 0..4 of
        // the word at +4, and an OR keeps byte positions apart, so the OR of the words holds the
        // OR of the children in bytes 0..3 and that of the lengths in byte 4 (bytes 5..7, key
        // bytes, are left out). The word of the last entry ends within the image (at most
        // 6 + 61 * 39 + 12 bytes in).
        uint64_t all = 0;
        for (const uint8_t* entry = first; entry != end; entry += width) {
            uint64_t word;
            std::memcpy(&word, entry + 4, 8);
            all |= word;
        }
        if constexpr (std::endian::native != std::endian::little) all = __builtin_bswap64(all);
        childBad = uint32_t(all);  // only whether it is 0 counts
        lengths = uint8_t(all >> 32);
    } else {
        for (const uint8_t* entry = first; entry != end; entry += width) {
            childBad |= uint32_t(uint32_t(GetI32(entry + 4)) - 1 >= used);
            lengths |= entry[8];
        }
    }
    v.childBad = childBad;
    if (lengths <= keyLength) return;  // v.longest stays 0
    for (const uint8_t* entry = first; entry != end; entry += width)
        v.longest = entry[8] > v.longest ? entry[8] : v.longest;
}

template <bool Leaf>
void UnpackChecked(uint8_t* image, int count, uint8_t keyLength, uint32_t used, EntryVerdict& v) {
    if (count == 0) return;
    const int width = PackedEntryBytes(keyLength);
    if (keyLength == MaxKeyLength)
        CheckSlots<Leaf>(image, count, used, v);
    else if (width <= 24)
        UnpackCheckedRuns<24, Leaf>(image, count, width, used, v);
    else
        UnpackCheckedRuns<39, Leaf>(image, count, width, used, v);
}

}  // namespace

// Out of line: inlined into the tree's fetch, whose hit path runs eight times as often as a
// read, its loop crowded that path's registers (it cost more instructions both ways).
[[gnu::noinline]] bool UnpackAndCheckPage(IndexPage& page, uint8_t keyLength, int32_t slotsUsed) {
    assert(ValidKeyLength(keyLength));
    const int count = PageCount(page);
    assert(count <= MaxPageEntries);
    if (!ValidKeyLength(keyLength) || count > MaxPageEntries) return false;
    EntryVerdict v;
    if (PageLeftChild(page) == 0)
        UnpackChecked<true>(page.image, count, keyLength, uint32_t(slotsUsed), v);
    else
        UnpackChecked<false>(page.image, count, keyLength, uint32_t(slotsUsed), v);
    return v.childBad == 0 && v.longest <= keyLength;
}

// Out of line for the same reason as UnpackAndCheckPage.
[[gnu::noinline]] bool CheckPackedPage(const IndexPage& page, uint8_t keyLength,
                                       int32_t slotsUsed) {
    assert(ValidKeyLength(keyLength));
    const int count = PageCount(page);
    assert(count <= MaxPageEntries);
    if (!ValidKeyLength(keyLength) || count > MaxPageEntries) return false;
    EntryVerdict v;
    const int width = PackedEntryBytes(keyLength);
    if (PageLeftChild(page) == 0)
        CheckPackedEntries<true>(page.image, count, width, uint32_t(slotsUsed), keyLength, v);
    else
        CheckPackedEntries<false>(page.image, count, width, uint32_t(slotsUsed), keyLength, v);
    return v.childBad == 0 && v.longest <= keyLength;
}

void PackPage(IndexPage& page, uint8_t keyLength) {
    assert(ValidKeyLength(keyLength));
    int count = PageCount(page);
    assert(count <= MaxPageEntries);
    if (!ValidKeyLength(keyLength) || count > MaxPageEntries || keyLength == MaxKeyLength) return;
    int width = PackedEntryBytes(keyLength);
    if (width <= 24)
        PackRuns<24>(page.image, count, width);
    else
        PackRuns<39>(page.image, count, width);
}

void UnpackPage(IndexPage& page, uint8_t keyLength) {
    assert(ValidKeyLength(keyLength));
    int count = PageCount(page);
    assert(count <= MaxPageEntries);
    if (!ValidKeyLength(keyLength) || count > MaxPageEntries || keyLength == MaxKeyLength) return;
    int width = PackedEntryBytes(keyLength);
    if (width <= 24)
        UnpackRuns<24>(page.image, count, width);
    else
        UnpackRuns<39>(page.image, count, width);
}

// ---- List order -------------------------------------------------------------------------------

void TouchPage(PageDescriptor* d) {
    PageDescriptor* head = PagePool.head;
    if (d == head->prev) return;
    if (d == head) {
        PagePool.head = head->next;  // the old head becomes the most recently used
        return;
    }
    d->prev->next = d->next;
    d->next->prev = d->prev;
    d->prev = head->prev;
    d->next = head;
    head->prev->next = d;
    head->prev = d;
}

void ReorderPool() {
    PageDescriptor* d = PagePool.head;
    for (uint32_t n = 0; n < PagePool.count; ++n) {
        PageDescriptor* next = d->next;
        if (d->owner != nullptr) TouchPage(d);
        d = next;
    }
}

// ---- Allocation -------------------------------------------------------------------------------

int32_t AllocatePagePool(int32_t memory) {
    if (PagePool.head != nullptr) ReleasePagePool();
    PagePool.head = nullptr;
    PagePool.count = 0;

    uint32_t cap = UncappedPool;
    int64_t leaveFree = memory;
    if (memory >= MinimumPoolRequest) {
        cap = MinimumPoolPages;
        leaveFree = int64_t(memory) - MinimumPoolRequest;
    }
    if (leaveFree < 0) leaveFree = 0;

    // One block holds the buffer and its descriptor; with a heap that does not fragment this
    // is the same budget as a buffer block followed by a descriptor block.
    while (int64_t(HeapTotalFree()) >= int64_t(PoolBytesPerPage) + leaveFree &&
           HeapLargestFree() >= PoolBytesPerPage && PagePool.count < cap) {
        void* block = HeapAlloc(PoolBytesPerPage);
        if (block == nullptr) break;
        std::memset(block, 0, PoolBytesPerPage);
        auto* buffer = new (block) PageBuffer{};
        auto* d = new (static_cast<char*>(block) + sizeof(PageBuffer)) PageDescriptor{};
        buffer->descriptor = d;
        assert(d->page() == buffer);
        if (PagePool.head == nullptr) {
            d->prev = d->next = d;
            PagePool.head = d;
        } else {
            PageDescriptor* head = PagePool.head;
            d->prev = head;
            d->next = head->next;
            head->next->prev = d;
            head->next = d;
        }
        ++PagePool.count;
    }

    int32_t allocated = int32_t(PagePool.count);
    if (PagePool.count < uint32_t(MinimumPoolPages)) {
        ReleasePagePool();
        Fail(ErrPoolTooSmall);
    }
    return allocated;
}

void ReleasePagePool() {
    PageDescriptor* head = PagePool.head;
    if (head != nullptr) {
        PageDescriptor* d = head->next;
        for (;;) {
            PageDescriptor* next = d->next;
            Forget(d);
            HeapFree(d->page());  // the block starts with the buffer
            if (d == head) break;
            d = next;
        }
    }
    PagePool.head = nullptr;
    PagePool.count = 0;
}

// ---- Reading and claiming ---------------------------------------------------------------------

void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, PageBuffer*& page) {
    bool entriesSound = false;
    FetchPage(file, pageNo, keyNo, -1, page, entriesSound);
}

void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, int32_t slotsUsed,
               PageBuffer*& page, bool& entriesSound) {
    FetchPage(file, pageNo, keyNo, slotsUsed, false, page, entriesSound);
}

void UnpackBuffer(PageBuffer* page) {
    PageDescriptor* d = page->descriptor;
    if (!d->packed) return;
    UnpackPage(page->page, KeyState(d->owner, d->keyNo).keyLength);
    d->packed = false;
}

void PackBuffer(PageBuffer* page) {
    PageDescriptor* d = page->descriptor;
    if (d->packed) return;
    PackPage(page->page, KeyState(d->owner, d->keyNo).keyLength);
    d->packed = true;
}

void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, int32_t slotsUsed, bool packedOk,
               PageBuffer*& page, bool& entriesSound) {
    page = nullptr;
    entriesSound = false;
    assert(PagePool.head != nullptr);
    if (pageNo < 1) {  // page 0 is row 0 (the headers): a link to it is damage
        Fail(ErrIndexDamaged);
        return;
    }
    PageDescriptor* d = FindPage(file, keyNo, pageNo);
    if (d == nullptr) {
        const HeaderState& s = KeyState(file, keyNo);
        int32_t position;
        if (!PagePosition(file, keyNo, pageNo, position)) return;
        d = PagePool.head;
        if (!CleanVictim(d)) return;
        // From here on the image no longer holds the victim's page (it may be left packed).
        Forget(d);
        IndexPage& image = d->page()->page;
        ReadDosAt(file->indexFile, position, PageSizeOf(s.keyLength), image.image);
        if (!EngineOk) return;
        if (PageCount(image) > MaxPageEntries) {
            Fail(ErrIndexDamaged);
            return;
        }
        if (packedOk) {
            entriesSound = slotsUsed >= 0 && CheckPackedPage(image, s.keyLength, slotsUsed);
            d->packed = true;
        } else if (slotsUsed >= 0) {
            entriesSound = UnpackAndCheckPage(image, s.keyLength, slotsUsed);
        } else {
            UnpackPage(image, s.keyLength);
        }
        d->owner = file;
        d->pageNo = pageNo;
        d->keyNo = keyNo;
        d->dirty = false;
    } else if (d->packed && !packedOk) {
        UnpackPage(d->page()->page, KeyState(file, keyNo).keyLength);
        d->packed = false;
    }
    TouchPage(d);
    page = d->page();
    assert(PoolConsistent());
}

void NewPage(IndexedFile* file, int32_t& pageNo, PageBuffer*& page, uint16_t keyNo) {
    page = nullptr;
    assert(PagePool.head != nullptr);
    ResetStatus();
    PageDescriptor* d = PagePool.head;
    if (!CleanVictim(d)) return;
    // The victim was written packed; whatever happens next it no longer holds its old page.
    Forget(d);
    TakeSlot(file, pageNo, int(keyNo));
    if (!EngineOk) return;
    assert(FindPage(file, keyNo, pageNo) == nullptr);
    d->owner = file;
    d->pageNo = pageNo;
    d->keyNo = keyNo;
    d->dirty = false;
    TouchPage(d);
    page = d->page();
}

void MarkPageDirty(PageBuffer* page) {
    assert(page->descriptor->owner != nullptr);
    page->descriptor->dirty = true;
}

void FreePage(PageBuffer*& page) {
    PageDescriptor* d = page->descriptor;
    IndexedFile* file = d->owner;
    assert(file != nullptr);
    page = nullptr;
    // FreeSlot overwrites the start of the page's slot in the index file; like any other write
    // of a journaled page it must wait until the before-image is on disk.
    if (d->journaled && file->journal && LocalFlushing(file)) {
        FlushJournal(file, true);
        if (!EngineOk) return;
        ClearJournaledMarks();
    }
    FreeSlot(file, d->pageNo, int(d->keyNo));
    Forget(d);
    ReorderPool();
}

// ---- Writing ----------------------------------------------------------------------------------

PageWriteWatch WatchPageWrites = nullptr;

void WritePage(PageBuffer* page, bool keepPacked) {
    PageDescriptor* d = page->descriptor;
    IndexedFile* file = d->owner;
    assert(file != nullptr);
    IndexPage& image = page->page;
    int count = PageCount(image);
    if (count > MaxPageEntries) {  // never packed, never written: it would run past the image
        Fail(ErrIndexDamaged);
        return;
    }
    if (d->journaled && file->journal && LocalFlushing(file)) {
        FlushJournal(file, true);
        if (!EngineOk) return;  // the page stays dirty and unwritten
        ClearJournaledMarks();
    }
    const HeaderState& s = KeyState(file, d->keyNo);
    int32_t position;
    if (!PagePosition(file, d->keyNo, d->pageNo, position)) return;
    const bool wasPacked = d->packed;
    if (!wasPacked) PackPage(image, s.keyLength);
    const int length = PageHeadBytes + count * PackedEntryBytes(s.keyLength);
    if (WatchPageWrites != nullptr) WatchPageWrites(file, position, image.image, length);
    WriteDosAt(file->indexFile, position, length, image.image);
    // A failed write keeps the page dirty so that a later flush (or the close) tries again and
    // reports the failure instead of losing the change. Its image then stays in the layout it
    // had, since the buffer keeps its page.
    if (EngineOk) d->dirty = false;
    if (!wasPacked && (!keepPacked || !EngineOk)) UnpackPage(image, s.keyLength);
}

void FlushPages(IndexedFile* file, bool release) {
    PageDescriptor* d = PagePool.head;
    for (uint32_t n = 0; n < PagePool.count; ++n) {
        PageDescriptor* next = d->next;
        if (d->owner == file) {
            if (d->dirty) {
                WritePage(d->page(), release);
                if (!EngineOk) return;
            }
            if (release) Forget(d);
        }
        d = next;
    }
    if (release) ReorderPool();
}

void FlushIndex(IndexedFile* file, bool release) {
    FlushPages(file, release);
    if (!EngineOk) return;
    for (int k = 1; k <= file->keyCount; ++k) {
        HeaderState& s = *file->states[k];
        if (!s.headerChanged) continue;
        s.headerChanged = false;
        s.headerWritten = true;
        WriteHeader(file, k, 0);
        if (!EngineOk) {
            s.headerChanged = true;  // still to be written: a later flush or the close retries
            return;
        }
    }
}

// ---- Forgetting -------------------------------------------------------------------------------

void DropFilePages(IndexedFile* file) {
    PageDescriptor* d = PagePool.head;
    for (uint32_t n = 0; n < PagePool.count; ++n, d = d->next) {
        if (d->owner == file) {
            d->journaled = false;
            Forget(d);
        }
    }
}

void DropKeyPages(IndexedFile* file, uint16_t keyNo) {
    PageDescriptor* d = PagePool.head;
    for (uint32_t n = 0; n < PagePool.count; ++n, d = d->next) {
        if (d->owner == file && d->keyNo == keyNo) {
            d->journaled = false;
            Forget(d);
        }
    }
}

void ClearJournaledMarks() {
    PageDescriptor* d = PagePool.head;
    for (uint32_t n = 0; n < PagePool.count; ++n, d = d->next) d->journaled = false;
}

}  // namespace kevsan
