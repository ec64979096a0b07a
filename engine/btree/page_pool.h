// Index pages and the pool of page buffers shared by every open indexed file.
//
// In memory a page is an image of 2432 bytes: count (2), leftChild (4), 62 entry slots of 39
// bytes each (dataRef 4, child 4, key length byte 1, key bytes 30), and 8 spare bytes for the
// trailer of a journal page record. Entries of every key move as whole 39-byte slots.
// In the index file an entry takes key length + 9 bytes (PackPage); a page is read whole
// (page size bytes) and written up to its last entry (6 + count * (key length + 9) bytes).
//
// The pool is a circular doubly linked list of descriptors; the head is the least recently
// used buffer and head->prev the most recently used. A page reference is valid only until its
// buffer is claimed for another page; at least 8 buffers exist.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/engine_state.h"

namespace kevsan {

struct IndexedFile;

inline constexpr int MaxPageEntries = 62;
inline constexpr int MinPageEntries = 31;
inline constexpr int EntrySlotBytes = 39;
inline constexpr int PageHeadBytes = 6;
inline constexpr int PageImageBytes = PageHeadBytes + MaxPageEntries * EntrySlotBytes + 8;  // 2432
inline constexpr int32_t MinimumPoolRequest = 0x40000000;
inline constexpr int MinimumPoolPages = 8;

struct IndexPage {
    uint8_t image[PageImageBytes];
};

struct PageBuffer {
    IndexPage page;
    PageDescriptor* descriptor;
};

struct PageDescriptor {
    PageDescriptor* prev = nullptr;
    PageDescriptor* next = nullptr;
    IndexedFile* owner = nullptr;
    int32_t pageNo = 0;
    PageBuffer* page = nullptr;
    uint16_t keyNo = 0;
    bool dirty = false;
    bool journaled = false;
};

// ---- Access to the in-memory image (entries counted from 1) -----------------------------------
inline uint16_t PageCount(const IndexPage& p) { return uint16_t(p.image[0] | (p.image[1] << 8)); }
inline void SetPageCount(IndexPage& p, uint16_t n) {
    p.image[0] = uint8_t(n);
    p.image[1] = uint8_t(n >> 8);
}
inline int32_t LoadI32(const uint8_t* q) {
    int32_t v;
    std::memcpy(&v, q, 4);  // the host is little-endian, as the files are
    return v;
}
inline void StoreI32(uint8_t* q, int32_t v) { std::memcpy(q, &v, 4); }
inline int32_t PageLeftChild(const IndexPage& p) { return LoadI32(p.image + 2); }
inline void SetPageLeftChild(IndexPage& p, int32_t v) { StoreI32(p.image + 2, v); }
inline uint8_t* EntrySlot(IndexPage& p, int i) {
    return p.image + PageHeadBytes + (i - 1) * EntrySlotBytes;
}
inline const uint8_t* EntrySlot(const IndexPage& p, int i) {
    return p.image + PageHeadBytes + (i - 1) * EntrySlotBytes;
}
inline int32_t EntryDataRef(const IndexPage& p, int i) { return LoadI32(EntrySlot(p, i)); }
inline int32_t EntryChild(const IndexPage& p, int i) { return LoadI32(EntrySlot(p, i) + 4); }
inline void SetEntryDataRef(IndexPage& p, int i, int32_t v) { StoreI32(EntrySlot(p, i), v); }
inline void SetEntryChild(IndexPage& p, int i, int32_t v) { StoreI32(EntrySlot(p, i) + 4, v); }
// The key of entry i: a length byte followed by the key bytes.
inline const uint8_t* EntryKey(const IndexPage& p, int i) { return EntrySlot(p, i) + 8; }
inline uint8_t* EntryKey(IndexPage& p, int i) { return EntrySlot(p, i) + 8; }

void PackPage(IndexPage& page, uint8_t keyLength);
void UnpackPage(IndexPage& page, uint8_t keyLength);

int32_t AllocatePagePool(int32_t memory);
void ReleasePagePool();
void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, PageBuffer*& page);
void NewPage(IndexedFile* file, int32_t& pageNo, PageBuffer*& page, uint16_t keyNo);
void MarkPageDirty(PageBuffer* page);
void FreePage(PageBuffer*& page);
void WritePage(PageBuffer* page, bool keepPacked);
void FlushPages(IndexedFile* file, bool release);
void FlushIndex(IndexedFile* file, bool release);
void DropFilePages(IndexedFile* file);
void DropKeyPages(IndexedFile* file, uint16_t keyNo);
void ClearJournaledMarks();  // clears `journaled` on every buffer of the pool

// List maintenance, exposed for the journal's page restores and for tests.
void TouchPage(PageDescriptor* d);
void ReorderPool();

}  // namespace kevsan
