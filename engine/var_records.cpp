// Variable-length records as chains of sections (layout in engine/var_records.h). Every
// section passes through the one VarRecBuffer. Damaged sections never make an operation copy
// outside the section or the caller's buffer, and every chain walk is bounded: a count beyond
// the section's data area, a self-link, a chain longer than any record of 65520 bytes can be,
// or a link beyond the file is a broken chain (10415).
#include "engine/var_records.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/free_map.h"
#include "engine/indexed_file.h"
#include "engine/records.h"
#include "engine/status.h"
#include "platform/heap.h"

namespace kevsan {

namespace {

constexpr int32_t HeadData(int32_t s) {
    return s - 6;
}  // record bytes a head holds
constexpr int32_t ContData(int32_t s) {
    return s - 7;
}  // record bytes a continuation holds
constexpr int32_t CountAt(int32_t s) {
    return s - 6;
}
constexpr int32_t LinkAt(int32_t s) {
    return s - 4;
}
constexpr uint8_t ContinuationMarker = 1;
constexpr uint16_t MinRecordBytes = 4;  // a record starts with four zero bytes

// First block FindNextHead reads; it doubles up to one DOS transfer while no head turns up.
// Small, because the next head is usually a few sections on and the file layer's read cache
// makes another read cheap: a large first block was copied whole for every record.
constexpr uint32_t FirstScanBlock = 512;

// Most sections a record of MaxVarRecordLength bytes can take with section length s; a
// chain walked further than this is damaged.
int32_t MaxSectionsFor(int32_t s) {
    const int32_t rest = int32_t(MaxVarRecordLength) - HeadData(s);
    if (rest <= 0) return 1;
    return 1 + (rest + ContData(s) - 1) / ContData(s);
}

// Every operation needs the buffer to hold one whole section of a usable length.
bool BufferHoldsSection(int32_t s) {
    if (s < MinSectionLength || VarRecBuffer == nullptr || VarRecBufferSize < s) {
        Fail(ErrVarRecSection);
        return false;
    }
    return true;
}

// Checks the handle through the calling frame and gives the file's section length.
bool SectionLengthOf(IndexedFile* file, int32_t& s) {
    EnterOperation(file, 0);
    const bool ok = EngineOk;
    if (ok) s = file->states[0]->slotLength;
    LeaveOperation(file);
    return ok && EngineOk;
}

// Fills one section at `buf` (the VarRecBuffer unless a whole record is built at once): `count`
// bytes at `dataAt`, the rest of the data area zero, then count and link.
[[gnu::always_inline]] inline void BuildSection(int32_t s, int32_t dataAt, const uint8_t* bytes,
                                                uint16_t count, int32_t link,
                                                uint8_t* buf = VarRecBuffer) {
    std::memcpy(buf + dataAt, bytes, count);
    const size_t rest = size_t(CountAt(s) - dataAt - count);
    if (rest > 0) std::memset(buf + dataAt + count, 0, rest);
    PutU16(buf + CountAt(s), count);
    PutI32(buf + LinkAt(s), link);
}

// Adds the continuation sections of `length` bytes from the last one backwards, so that each
// carries the number of the one after it; gives the number of the first.
void StoreContinuations(IndexedFile* file, int32_t s, int32_t& first, const uint8_t* data,
                        uint32_t length) {
    const uint32_t c = uint32_t(ContData(s));
    uint32_t n = length / c + (length % c != 0 ? 1 : 0);
    uint32_t offset = (n - 1) * c;
    int32_t link = 0;
    bool last = true;
    while (n > 0) {
        const uint16_t count = uint16_t(last ? length - offset : c);
        VarRecBuffer[0] = ContinuationMarker;
        BuildSection(s, 1, data + offset, count, link);
        int32_t number = 0;
        AddRecord(file, number, VarRecBuffer);
        if (!EngineOk) return;
        link = number;
        last = false;
        --n;
        if (n != 0) offset -= c;
    }
    first = link;
}

// Reads the chain from `number` into data; the length stays 0 on any failure. With `headBytes`
// the head section is taken from there (it may be `data` itself) instead of being read.
void ReadChain(IndexedFile* file, int32_t s, int32_t number, uint8_t* data, uint16_t& length,
               const uint8_t* headBytes = nullptr, const SlotsRead* slots = nullptr) {
    length = 0;
    uint32_t allowance = MaxVarRecordLength;
    uint32_t total = 0;
    const int32_t most = MaxSectionsFor(s);
    bool head = true;
    for (int32_t sections = 0;; ++sections) {
        if (sections == most) {
            Fail(ErrBrokenChain);
            return;
        }
        const uint8_t* section = VarRecBuffer;
        if (head && headBytes != nullptr) {
            section = headBytes;
        } else if (slots != nullptr && number >= slots->first &&
                   number - slots->first < slots->count) {
            section = slots->bytes + size_t(number - slots->first) * size_t(s);
        } else {
            GetRecord(file, number, VarRecBuffer, false);
            if (!EngineOk) return;
        }
        const uint16_t count = GetU16(section + CountAt(s));
        if (count > (head ? HeadData(s) : ContData(s))) {
            Fail(ErrBrokenChain);
            return;
        }
        const uint32_t d = std::min<uint32_t>(count, allowance);
        // The link is taken first: a head given in `data` has it where the next bytes go.
        number = GetI32(section + LinkAt(s));
        std::memmove(data + total, section + (head ? 0 : 1), d);
        total += d;
        allowance -= d;
        head = false;
        if (number == 0 || allowance == 0) break;
    }
    assert(total <= MaxVarRecordLength);
    length = uint16_t(total);
}

// ---- Raw reading of a data file --------------------------------------------------------------

using ScanBlock = RawScanBlock;

// Block of a search that keeps its block for the next one: one whole DOS transfer, more than
// the host layer keeps in a read-ahead window, so that the host's bytes come straight into the
// block (no copy out of a window) and one read serves over a hundred listing records.
constexpr uint32_t KeptScanBlock = MaxDosTransfer;

enum class Scan { Found, EndOfFile, Failed };

// From section `from` on, finds the first section whose first four bytes are zero. A section
// whose first four bytes are not all in the file ends the search, exactly as a 4-byte read
// of it coming short would. With `reuse`, the block read by the last search of this file is
// scanned first where it holds section `from`: its bytes are the file's, as nothing has
// written the file since. When a whole block holds no head from there on, the next block is
// read from `from` again, not from its end: the sections between the last head and the next
// one (the next record's continuations, written before its head) then come in the same block
// as that head, and the chain is followed without a read of its own. A block that ended short
// (the end of the file) is searched on from its end.
Scan FindNextHead(DosFile& f, int32_t s, int64_t from, ScanBlock& block, int32_t& head,
                  bool reuse) {
    uint32_t want = std::max<uint32_t>(reuse ? KeptScanBlock : FirstScanBlock, uint32_t(s));
    int64_t k = from;
    if (reuse && block.handle == f.handle && block.handle >= 0 && from * s >= block.start &&
        from * s < block.start + int64_t(block.got)) {
        for (uint64_t off = uint64_t(from * s - block.start); off + 4 <= block.got;
             off += uint32_t(s), ++k) {
            if (GetI32(block.bytes + off) == 0) {
                head = int32_t(k);
                return Scan::Found;
            }
        }
        if (block.got == KeptScanBlock - KeptScanBlock % uint32_t(s)) k = from;
    }
    for (;;) {
        const int64_t start = k * s;
        if (start + 4 > INT32_MAX) {
            Fail(ErrPositionRange);
            return Scan::Failed;
        }
        uint32_t len =
            uint32_t(std::min<int64_t>(std::min(want, MaxDosTransfer), INT32_MAX - start));
        if (len >= uint32_t(s)) len -= len % uint32_t(s);  // whole sections
        block.handle = -1;                                 // holds nothing until the read succeeds
        SeekDosFile(f, int32_t(start));
        uint16_t got = 0;
        if (EngineOk) ReadDosFile(f, block.bytes, uint16_t(len), got);
        if (!EngineOk) return Scan::Failed;
        block.start = start;
        block.got = got;
        block.handle = f.handle;
        if (got < 4) return Scan::EndOfFile;
        for (uint64_t off = 0; off + 4 <= got; off += uint32_t(s), ++k) {
            if (GetI32(block.bytes + off) == 0) {
                head = int32_t(k);
                return Scan::Found;
            }
        }
        want = std::min<uint32_t>(want * 2, MaxDosTransfer);
    }
}

// Section `number` whole: in the block when it holds it, else read into the VarRecBuffer. A
// section cut off by the end of the file fails with 10070, as ReadDosAt does (nullptr).
const uint8_t* ReadRawSection(DosFile& f, int32_t s, int64_t number, const ScanBlock& block) {
    const int64_t pos = number * s;
    if (pos >= block.start && pos + s <= block.start + int64_t(block.got))
        return block.bytes + (pos - block.start);
    if (pos + s > INT32_MAX) {
        Fail(ErrPositionRange);
        return nullptr;
    }
    ReadDosAt(f, int32_t(pos), s, VarRecBuffer);
    return EngineOk ? VarRecBuffer : nullptr;
}

// Sections of a chain DeleteVarRecord keeps while it checks the chain; a record of 441 bytes
// in 128-byte sections takes 4.
constexpr int32_t KeptSections = 64;
// Sections up to this length are read whole in one call to check a continuation.
constexpr int32_t WholeSectionRead = 1024;

// The link of section `number`, with one 4-byte read.
bool ReadLink(IndexedFile* file, int32_t s, int32_t number, int32_t& link) {
    const int64_t at = int64_t(number) * s + LinkAt(s);
    if (number < 0 || at + 4 > INT32_MAX) {
        Fail(ErrPositionRange);
        return false;
    }
    uint8_t bytes[4];
    ReadDosAt(file->dataFile, int32_t(at), 4, bytes);
    if (!EngineOk) return false;
    link = GetI32(bytes);
    return true;
}

// A link of a chain being deleted must name a continuation section of this record: in
// 1..slotsUsed, carrying the continuation marker, not on the free chain and not met before
// (among the `seen` sections kept so far). Anything else is a broken chain (10415), which
// would otherwise free another record's sections or a slot twice. Gives the section's link.
bool ContinuationInUse(IndexedFile* file, int32_t s, int32_t number, const int32_t* seen,
                       int32_t seenCount, int32_t& link) {
    if (number < 1 || number > file->states[0]->slotsUsed) {
        Fail(ErrBrokenChain);
        return false;
    }
    for (int32_t i = 0; i < seenCount; ++i) {
        if (seen[i] == number) {
            Fail(ErrBrokenChain);
            return false;
        }
    }
    const int64_t at = int64_t(number) * s;
    if (at + s > INT32_MAX) {
        Fail(ErrPositionRange);
        return false;
    }
    uint8_t marker = 0;
    if (s <= WholeSectionRead) {
        uint8_t section[WholeSectionRead];
        ReadDosAt(file->dataFile, int32_t(at), s, section);
        if (!EngineOk) return false;
        marker = section[0];
        link = GetI32(section + LinkAt(s));
    } else {
        ReadDosAt(file->dataFile, int32_t(at), 1, &marker);
        if (!EngineOk || !ReadLink(file, s, number, link)) return false;
    }
    if (marker != ContinuationMarker) {
        Fail(ErrBrokenChain);
        return false;
    }
    const bool free = SlotOnFreeChain(file, number);
    if (!EngineOk) return false;
    if (free) {
        Fail(ErrBrokenChain);
        return false;
    }
    return true;
}

// Longest record AddAppended builds whole: its sections go to the file in one write.
constexpr int32_t AppendedBytes = 8192;

// AddVarRecord on a file that appends its sections at the end (no free slot, not shared, no
// journal): the numbers the section-by-section adds would give are known before, so the whole
// chain is built, last continuation first as those adds store it, and stored by one AddRecords.
// False when the record does not go this way (nothing is done then).
bool AddAppended(IndexedFile* file, int32_t s, int32_t& recordNo, const uint8_t* data,
                 uint16_t length) {
    const uint32_t c = uint32_t(ContData(s));
    const uint32_t rest = length > HeadData(s) ? length - uint32_t(HeadData(s)) : 0;
    const int32_t continuations = int32_t(rest / c + (rest % c != 0 ? 1 : 0));
    const int32_t sections = continuations + 1;
    if (int64_t(sections) * s > AppendedBytes) return false;
    const int32_t first = NextAppendedRecord(file, sections);
    if (first == 0) return false;
    uint8_t chain[AppendedBytes];
    const uint8_t* tail = data + HeadData(s);
    for (int32_t j = 0; j < continuations; ++j) {
        // The j-th section written holds chunk continuations - 1 - j and links to the one
        // written before it.
        const uint32_t offset = uint32_t(continuations - 1 - j) * c;
        const uint16_t count = uint16_t(j == 0 ? rest - offset : c);
        uint8_t* section = chain + size_t(j) * size_t(s);
        section[0] = ContinuationMarker;
        BuildSection(s, 1, tail + offset, count, j == 0 ? 0 : first + j - 1, section);
    }
    const uint16_t headCount = uint16_t(continuations > 0 ? HeadData(s) : length);
    BuildSection(s, 0, data, headCount, continuations > 0 ? first + continuations - 1 : 0,
                 chain + size_t(continuations) * size_t(s));
    AddRecords(file, sections, chain, recordNo);
    return true;
}

}  // namespace

void InitVarRecModule() {
    VarRecBuffer = nullptr;
    VarRecBufferSize = 0;
}

bool CreateVarRecBuffer(uint16_t size) {
    // An existing buffer is kept (replacing it would lose the block): free it first.
    if (VarRecBufferSize != 0 || size == 0) return false;
    if (HeapLargestFree() < size) return false;
    auto* block = static_cast<uint8_t*>(HeapAlloc(size));
    if (block == nullptr) return false;
    VarRecBuffer = block;
    VarRecBufferSize = size;
    return true;
}

void FreeVarRecBuffer() {
    if (VarRecBufferSize == 0) return;
    HeapFree(VarRecBuffer);
    VarRecBuffer = nullptr;
    VarRecBufferSize = 0;
}

void AddVarRecord(IndexedFile* file, int32_t& recordNo, const uint8_t* data, uint16_t length) {
    ResetStatus();
    int32_t s = 0;
    if (!SectionLengthOf(file, s) || !BufferHoldsSection(s)) return;
    // A record starts with four zero bytes: that is how scans tell a head from a free slot or
    // a continuation, so a record without them could never be found again.
    if (length < MinRecordBytes || length > MaxVarRecordLength || GetI32(data) != 0) {
        Fail(ErrVarRecordShape);
        return;
    }
    if (AddAppended(file, s, recordNo, data, length)) return;
    int32_t link = 0;
    uint16_t headCount = length;
    if (length > HeadData(s)) {
        StoreContinuations(file, s, link, data + HeadData(s), length - uint32_t(HeadData(s)));
        if (!EngineOk) return;
        headCount = uint16_t(HeadData(s));
    }
    BuildSection(s, 0, data, headCount, link);
    AddRecord(file, recordNo, VarRecBuffer);
}

void GetVarRecord(IndexedFile* file, int32_t recordNo, uint8_t* data, uint16_t& length) {
    length = 0;
    ResetStatus();
    const bool shared = IsShared(file);
    if (!EngineOk) return;
    const int32_t s = file->states[0]->slotLength;
    if (!BufferHoldsSection(s)) return;
    // The read lock covers the whole walk unless the caller holds a lock of its own.
    bool locked = false;
    if (shared && !HoldsReadLock(file) && !HoldsWriteLock(file)) {
        LockForReading(file);
        if (!EngineOk) return;
        locked = true;
    }
    ReadChain(file, s, recordNo, data, length);
    if (locked) {
        const int16_t code = EngineError;
        ReleaseLock(file);
        if (EngineOk) Finish(code);
    }
}

namespace {
// A record of which the caller has already read the head, or some of the sections. Another
// station may change the record between the caller's reads and the read lock that covers the
// walk, so a shared file has its record read again under that lock.
void GetVarRecordReadBefore(IndexedFile* file, int32_t recordNo, const uint8_t* head,
                            const SlotsRead* slots, uint8_t* data, uint16_t& length) {
    length = 0;
    ResetStatus();
    const bool shared = IsShared(file);
    if (!EngineOk) return;
    if (shared) {
        GetVarRecord(file, recordNo, data, length);
        return;
    }
    const int32_t s = file->states[0]->slotLength;
    if (!BufferHoldsSection(s)) return;
    ReadChain(file, s, recordNo, data, length, head, slots);
}
}  // namespace

void GetVarRecordFromHead(IndexedFile* file, int32_t recordNo, const uint8_t* head, uint8_t* data,
                          uint16_t& length) {
    GetVarRecordReadBefore(file, recordNo, head, nullptr, data, length);
}

namespace {
// ReadChain for a chain whose sections are mostly among the slots just read: each section is
// taken from there or read, its count checked against its data area, the walk bounded as
// ReadChain bounds it, with the same bytes, length and codes.
void ReadChainFromSlots(IndexedFile* file, int32_t s, int32_t number, const SlotsRead& slots,
                        uint8_t* data, uint16_t& length) {
    length = 0;
    const int32_t most = MaxSectionsFor(s);
    uint32_t allowance = MaxVarRecordLength;
    uint32_t total = 0;
    uint32_t skip = 0;  // the marker byte of a continuation
    int32_t dataArea = HeadData(s);
    for (int32_t sections = 1;; ++sections) {
        const uint8_t* section = VarRecBuffer;
        // Numbers below the first slot wrap to large offsets and are read.
        const uint32_t at = uint32_t(number) - uint32_t(slots.first);
        if (at < uint32_t(slots.count)) {
            section = slots.bytes + size_t(at) * size_t(s);
        } else {
            GetRecord(file, number, VarRecBuffer, false);
            if (!EngineOk) return;
        }
        const uint16_t count = GetU16(section + CountAt(s));
        if (count > dataArea) {
            Fail(ErrBrokenChain);
            return;
        }
        const uint32_t d = std::min<uint32_t>(count, allowance);
        number = GetI32(section + LinkAt(s));
        std::memmove(data + total, section + skip, d);
        total += d;
        allowance -= d;
        if (number == 0 || allowance == 0) break;
        if (sections == most) {
            Fail(ErrBrokenChain);
            return;
        }
        skip = 1;
        dataArea = ContData(s);
    }
    length = uint16_t(total);
}
}  // namespace

void GetVarRecordFromSlots(IndexedFile* file, int32_t recordNo, const SlotsRead& slots,
                           uint8_t* data, uint16_t& length) {
    // For a plain open file the frame of IsShared only resets the status.
    if (!IsPlainOpenFile(file)) {
        GetVarRecordReadBefore(file, recordNo, nullptr, &slots, data, length);
        return;
    }
    length = 0;
    ResetStatus();
    const int32_t s = file->states[0]->slotLength;
    if (!BufferHoldsSection(s)) return;
    ReadChainFromSlots(file, s, recordNo, slots, data, length);
}

namespace {
// The walk of ReadChainFromSlots over the slots alone, which gives up wherever that one would
// read a section or fail. A chain of more sections than the slots hold passes a section twice:
// it is left to that walk too, which bounds it. The slots' fields are taken into locals first:
// the copy into `data` may alias anything.
template <bool Copy>
bool WalkWithinSlots(int32_t s, int32_t recordNo, const SlotsRead& slots, uint8_t* data,
                     uint16_t& length, uint16_t& headCount) {
    const uint8_t* const bytes = slots.bytes;
    const uint32_t first = uint32_t(slots.first);
    const uint32_t count = uint32_t(slots.count);
    const size_t step = size_t(s);
    const size_t countAt = size_t(CountAt(s));
    const size_t linkAt = size_t(LinkAt(s));
    const int32_t most = std::min(MaxSectionsFor(s), slots.count);
    uint32_t at = uint32_t(recordNo) - first;
    if (at >= count) return false;
    const uint8_t* section = bytes + size_t(at) * step;
    uint32_t total = GetU16(section + countAt);
    if (total > uint32_t(HeadData(s))) return false;
    total = std::min(total, MaxVarRecordLength);
    const uint16_t head = uint16_t(total);
    if constexpr (Copy) std::memcpy(data, section, total);
    int32_t number = GetI32(section + linkAt);
    const uint32_t area = uint32_t(ContData(s));
    // The walk ends at a link 0 or when the record has its most bytes.
    for (int32_t sections = 1; number != 0 && total != MaxVarRecordLength; ++sections) {
        if (sections >= most) return false;
        at = uint32_t(number) - first;
        if (at >= count) return false;
        section = bytes + size_t(at) * step;
        const uint32_t c = GetU16(section + countAt);
        if (c > area) return false;
        const uint32_t d = std::min<uint32_t>(c, MaxVarRecordLength - total);
        number = GetI32(section + linkAt);
        if constexpr (Copy) std::memcpy(data + total, section + 1, d);
        total += d;
    }
    length = uint16_t(total);
    headCount = head;
    return true;
}
}  // namespace

bool VarRecordWithinSlots(const IndexedFile* file, int32_t recordNo, const SlotsRead& slots,
                          uint8_t* data, uint16_t& length, uint16_t& headCount) {
    if (!IsPlainOpenFile(file)) return false;
    const int32_t s = file->states[0]->slotLength;
    if (s < MinSectionLength || VarRecBuffer == nullptr || VarRecBufferSize < s) return false;
    if (data == nullptr)
        return WalkWithinSlots<false>(s, recordNo, slots, nullptr, length, headCount);
    return WalkWithinSlots<true>(s, recordNo, slots, data, length, headCount);
}

void DeleteVarRecord(IndexedFile* file, int32_t recordNo) {
    ResetStatus();
    int32_t s = 0;
    if (!SectionLengthOf(file, s)) return;
    // A number that is no record in use is refused by DeleteRecord itself (0 is the header
    // slot), before any link of it is followed.
    if (recordNo < 1 || recordNo > file->states[0]->slotsUsed) {
        DeleteRecord(file, recordNo);
        return;
    }
    // The whole chain is followed before anything is freed, so that a broken one frees
    // nothing. The first sections are kept for the freeing pass; a longer chain is followed
    // again there.
    int32_t kept[KeptSections];
    int32_t sections = 0;
    for (int32_t number = recordNo; sections == 0 || number != 0; ++sections) {
        if (sections == MaxSectionsFor(s)) {
            Fail(ErrBrokenChain);
            return;
        }
        int32_t link = 0;
        if (sections > 0) {
            if (!ContinuationInUse(file, s, number, kept, std::min(sections, KeptSections), link))
                return;
        } else if (!ReadLink(file, s, number, link)) {
            return;
        }
        if (sections < KeptSections) kept[sections] = number;
        number = link;
    }
    int32_t number = recordNo;
    for (int32_t i = 0; i < sections; ++i) {
        if (i < KeptSections) number = kept[i];
        // Beyond the kept sections each link is read again, before its section is freed: a
        // freed section is no longer this record's to read.
        const bool follow = i + 1 >= KeptSections && i + 1 < sections;
        int32_t next = 0;
        if (follow && !ReadLink(file, s, number, next)) return;
        DeleteRecord(file, number);
        if (!EngineOk) return;
        if (follow) number = next;
    }
}

namespace {
// The raw reading of a record: the chain is followed once, and its bytes are copied into `data`
// as long as the record fits in `capacity` bytes. A record that fits moves the position to its
// head; one that does not was only measured and leaves the position where it was. With
// `sections`, the numbers of the sections followed go there (head first).
void ReadRaw(DosFile& file, int32_t s, int32_t& position, uint8_t* data, uint32_t capacity,
             uint16_t& length, uint16_t mostSections, int32_t* sections, uint16_t* sectionCount,
             RawScanBlock* keptBlock = nullptr) {
    ResetStatus();
    length = 0;
    if (sectionCount != nullptr) *sectionCount = 0;
    if (!BufferHoldsSection(s)) return;
    if (position < 0) {
        Fail(ErrPositionRange);
        return;
    }
    ScanBlock local;
    ScanBlock& block = keptBlock != nullptr ? *keptBlock : local;
    int32_t head = 0;
    switch (FindNextHead(file, s, int64_t(position) + 1, block, head, keptBlock != nullptr)) {
        case Scan::Found:
            break;
        case Scan::EndOfFile:
            ResetStatus();  // the end of the file is not an error: length 0
            return;
        case Scan::Failed:
            return;
    }

    // Any sign of damage from here on reports the chain as broken, positioned on its head.
    auto broken = [&] {
        Fail(ErrBrokenChain);
        position = head;
    };
    // A section cut off by the end of the file cannot be followed: the chain is broken.
    auto readSection = [&](int64_t number) {
        const uint8_t* section = ReadRawSection(file, s, number, block);
        if (section == nullptr && EngineError == ErrShortRead) broken();
        return section;
    };

    const uint8_t* section = readSection(head);
    if (section == nullptr) return;
    const uint16_t headCount = GetU16(section + CountAt(s));
    // A head holding fewer than a record's four zero bytes, a zero-filled section above all,
    // is damage: taking its count as a length of 0 would read as the end of the file.
    if (headCount < MinRecordBytes || headCount > HeadData(s) || headCount > MaxVarRecordLength) {
        broken();
        return;
    }
    bool fits = headCount <= capacity;
    if (fits) std::memcpy(data, section, headCount);
    uint32_t total = headCount;
    uint16_t kept = 0;
    if (sections != nullptr && kept < mostSections) sections[kept++] = head;
    int32_t link = GetI32(section + LinkAt(s));
    uint16_t i = 0;
    while (link != 0 && i < mostSections) {
        ++i;
        const int32_t remembered = link;
        if (link < 0) {
            broken();
            return;
        }
        if (int64_t(link) * s + s > INT32_MAX) {
            broken();  // beyond any file this layer can open
            return;
        }
        section = readSection(link);
        if (section == nullptr) return;
        const uint16_t count = GetU16(section + CountAt(s));
        link = GetI32(section + LinkAt(s));
        if (count > ContData(s) || total + count > MaxVarRecordLength || link == remembered) {
            broken();
            return;
        }
        fits = fits && total + count <= capacity;
        if (fits) std::memcpy(data + total, section + 1, count);
        total += count;
        if (sections != nullptr && kept < mostSections) sections[kept++] = remembered;
    }
    if (i >= mostSections) {
        broken();  // the chain may go on beyond the sections allowed
        return;
    }
    length = uint16_t(total);
    if (sectionCount != nullptr) *sectionCount = kept;
    if (fits) position = head;
}
}  // namespace

void ReadRawVarRecord(DosFile& file, uint16_t sectionLength, int32_t& position, bool scanOnly,
                      uint8_t* data, uint16_t& length, uint16_t mostSections) {
    // Scan-only copies nothing: no record fits in 0 bytes (a record has at least 4).
    ReadRaw(file, sectionLength, position, data, scanOnly ? 0 : UINT32_MAX, length, mostSections,
            nullptr, nullptr);
}

void ReadRawVarRecordWithin(DosFile& file, uint16_t sectionLength, int32_t& position, uint8_t* data,
                            uint32_t capacity, uint16_t& length, uint16_t mostSections,
                            int32_t* sections, uint16_t& sectionCount, RawScanBlock* kept) {
    ReadRaw(file, sectionLength, position, data, capacity, length, mostSections, sections,
            &sectionCount, kept);
}

}  // namespace kevsan
