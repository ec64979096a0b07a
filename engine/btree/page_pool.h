// Index pages and the pool of page buffers shared by every open indexed file.
//
// In memory a page is an image of 2432 bytes:
//   offset  width  content
//   0       2      count (0..62)
//   2       4      leftChild (0 in a leaf)
//   6       62*39  entry slots, entry i at 6 + (i - 1) * 39:
//                    +0 dataRef (4), +4 child (4), +8 key length byte, +9 key bytes (30)
//   2424    8      spare: the trailer of a journal page record is assembled here
// Entries of every key move as whole 39-byte slots. All numbers are little-endian.
//
// In the index file (and the journal) an entry takes key length + 9 bytes (PackPage): entry i
// at 6 + (i - 1) * (key length + 9). A page is read whole (page size = 62 * key length + 564
// bytes) and written only up to its last entry (6 + count * (key length + 9) bytes).
//
// The pool is a circular doubly linked list of descriptors; the head is the least recently
// used buffer and head->prev the most recently used. A page reference is valid only until its
// buffer is claimed for another page; at least 8 buffers exist. Invariants: at most one owned
// buffer holds a given (owner, keyNo, pageNo); a buffer without owner is never dirty.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/indexed_file.h"
#include "engine/startup.h"  // MinimumPoolRequest

namespace kevsan {

struct IndexedFile;

inline constexpr int MaxPageEntries = 62;
inline constexpr int MinPageEntries = 31;
inline constexpr int EntrySlotBytes = 39;
inline constexpr int PageHeadBytes = 6;
inline constexpr int PageImageBytes = PageHeadBytes + MaxPageEntries * EntrySlotBytes + 8;  // 2432
inline constexpr int MinimumPoolPages = 8;
// Heap cost of one pool page, as the pool counts it: a buffer of 2436 bytes and a descriptor of
// 25 bytes, each rounded up to the heap's 8-byte granule. Both live in one block of this size.
inline constexpr uint32_t PageBufferBudget = 2440;
inline constexpr uint32_t PageDescriptorBudget = 32;
inline constexpr uint32_t PoolBytesPerPage = PageBufferBudget + PageDescriptorBudget;  // 2472

struct IndexPage {
    uint8_t image[PageImageBytes];
};

struct PageBuffer {
    IndexPage page;
    PageDescriptor* descriptor;
};

// The descriptor sits in the same heap block right behind its buffer, so the buffer is found
// from the descriptor without a stored reference (keeps a pool page within 2472 bytes).
struct PageDescriptor {
    PageDescriptor* prev = nullptr;
    PageDescriptor* next = nullptr;
    IndexedFile* owner = nullptr;  // none when the buffer is free
    int32_t pageNo = 0;
    uint16_t keyNo = 0;
    // One byte of flags keeps the descriptor within its 32 bytes.
    bool dirty : 1 = false;      // changed since read or last written
    bool journaled : 1 = false;  // before-image appended to the journal, journal not yet flushed
    // The tree code has checked the image as read (counts, links, key lengths); cleared when
    // the buffer takes on another page, so only pages read from the file are checked again.
    bool checked : 1 = false;
    // The image is in the file's layout (entries at key length + 9 bytes), as read or as packed
    // for a change: only the insertion's descent asks for a page that way (FetchPage with
    // packedOk, PackBuffer); every other fetch of the page unpacks it first, and a write takes
    // it as it is.
    bool packed : 1 = false;
    PageBuffer* page() const {
        return reinterpret_cast<PageBuffer*>(
            const_cast<char*>(reinterpret_cast<const char*>(this)) - sizeof(PageBuffer));
    }
};

// ---- Access to the in-memory image (entries counted from 1) -----------------------------------
inline uint16_t PageCount(const IndexPage& p) {
    return uint16_t(p.image[0] | (p.image[1] << 8));
}
inline void SetPageCount(IndexPage& p, uint16_t n) {
    p.image[0] = uint8_t(n);
    p.image[1] = uint8_t(n >> 8);
}
inline int32_t PageLeftChild(const IndexPage& p) {
    return GetI32(p.image + 2);
}
inline void SetPageLeftChild(IndexPage& p, int32_t v) {
    PutI32(p.image + 2, v);
}
inline uint8_t* EntrySlot(IndexPage& p, int i) {
    return p.image + PageHeadBytes + (i - 1) * EntrySlotBytes;
}
inline const uint8_t* EntrySlot(const IndexPage& p, int i) {
    return p.image + PageHeadBytes + (i - 1) * EntrySlotBytes;
}
inline int32_t EntryDataRef(const IndexPage& p, int i) {
    return GetI32(EntrySlot(p, i));
}
inline int32_t EntryChild(const IndexPage& p, int i) {
    return GetI32(EntrySlot(p, i) + 4);
}
inline void SetEntryDataRef(IndexPage& p, int i, int32_t v) {
    PutI32(EntrySlot(p, i), v);
}
inline void SetEntryChild(IndexPage& p, int i, int32_t v) {
    PutI32(EntrySlot(p, i) + 4, v);
}
// The key of entry i: a length byte followed by the key bytes.
inline const uint8_t* EntryKey(const IndexPage& p, int i) {
    return EntrySlot(p, i) + 8;
}
inline uint8_t* EntryKey(IndexPage& p, int i) {
    return EntrySlot(p, i) + 8;
}

// Convert between the 39-byte slot layout and the packed layout; nothing to do for key
// length 30 or fewer than 2 entries. A count above 62 is left alone (nothing is moved).
// Only the packed bytes (6 + count * (key length + 9)) and each slot's first key length + 9
// bytes are defined afterwards; the rest of the first count slots may change, and the image
// beyond them is left alone.
void PackPage(IndexPage& page, uint8_t keyLength);
void UnpackPage(IndexPage& page, uint8_t keyLength);
// UnpackPage that also looks at every entry: answers whether each key length is at most
// keyLength and each child is 0 (in a leaf, whose leftChild is 0) or within 1..slotsUsed (in an
// inner page). The image ends up as UnpackPage leaves it, whatever the answer.
bool UnpackAndCheckPage(IndexPage& page, uint8_t keyLength, int32_t slotsUsed);
// UnpackAndCheckPage's answer for a page in the file's layout, which it leaves as it is.
bool CheckPackedPage(const IndexPage& page, uint8_t keyLength, int32_t slotsUsed);
// Entry i (from 1) of an image in the file's layout.
inline uint8_t* PackedEntry(IndexPage& p, int i, uint8_t keyLength) {
    return p.image + PageHeadBytes + (i - 1) * (keyLength + 9);
}
inline const uint8_t* PackedEntry(const IndexPage& p, int i, uint8_t keyLength) {
    return p.image + PageHeadBytes + (i - 1) * (keyLength + 9);
}

// Operations report through EngineOk/EngineError. Those that hand out a page set it to nullptr
// when they fail. FetchPage, WritePage and FlushPages expect a clean status on entry.
int32_t AllocatePagePool(int32_t memory);  // number of buffers (also when failing with 10000)
void ReleasePagePool();
// A page read with a count above 62 fails with ErrIndexDamaged and leaves nothing cached.
void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, PageBuffer*& page);
// FetchPage that, when it reads the page from the file (slotsUsed >= 0), checks its entries on
// the way as UnpackAndCheckPage does. entriesSound: this call read the page and found every
// entry sound; false after a hit, a failure, or entries that failed the check (the page is
// still handed out then, as FetchPage would).
void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, int32_t slotsUsed,
               PageBuffer*& page, bool& entriesSound);
// The same for a caller that can work on a page in the file's layout (packedOk): a page read
// now is left as read (checked as CheckPackedPage does) and marked packed, and a page found
// packed stays so. Without packedOk a packed page is unpacked before it is handed out.
void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, int32_t slotsUsed, bool packedOk,
               PageBuffer*& page, bool& entriesSound);
// Brings a packed page into the slot layout (nothing to do for one that is not).
void UnpackBuffer(PageBuffer* page);
// Brings a page into the file's layout and marks it packed (nothing to do for a packed one), for
// the insertion's descent, which may work on either; the page's writes take the same bytes.
void PackBuffer(PageBuffer* page);
void NewPage(IndexedFile* file, int32_t& pageNo, PageBuffer*& page, uint16_t keyNo);
void MarkPageDirty(PageBuffer* page);
void FreePage(PageBuffer*& page);  // page becomes nullptr
// A page whose write fails stays dirty (and unpacked, unless it was packed before), so that a
// later flush retries it. A packed page is written as it is and stays packed.
void WritePage(PageBuffer* page, bool keepPacked);
// Called with the bytes of every page write just before they are handed to the file (tests
// compare the writes of two ways of doing the same work); none by default.
using PageWriteWatch = void (*)(const IndexedFile* file, int32_t position, const uint8_t* bytes,
                                int length);
extern PageWriteWatch WatchPageWrites;
void FlushPages(IndexedFile* file, bool release);
void FlushIndex(IndexedFile* file, bool release);
void DropFilePages(IndexedFile* file);
void DropKeyPages(IndexedFile* file, uint16_t keyNo);
void ClearJournaledMarks();  // clears `journaled` on every buffer of the pool

// Page number and key of a buffer handed out by the pool.
inline int32_t PageNumber(const PageBuffer* page) {
    return page->descriptor->pageNo;
}

// List maintenance, exposed for the journal's page restores and for tests.
void TouchPage(PageDescriptor* d);
void ReorderPool();

}  // namespace kevsan
