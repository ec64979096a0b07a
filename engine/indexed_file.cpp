// Headers, flushes and free chains of an indexed file. Every header goes to and from disk
// through the little-endian helpers, in the layouts documented in engine/indexed_file.h.
// Invariant of each part's chain: freeHead is -1 or a slot in 1..slotsUsed; slot 0 (the data
// header, or row 0 of the key headers) is never handed out nor freed.
#include "engine/indexed_file.h"

#include <cassert>
#include <climits>
#include <cstring>
#include <new>

#include "engine/free_map.h"
#include "engine/net/net_driver.h"
#include "engine/status.h"
#include "platform/heap.h"

namespace kevsan {

namespace {

HeaderState* StateOf(const IndexedFile* file, int part) {
    assert(file != nullptr && file->states != nullptr);
    assert(part >= 0 && part <= file->keyCount);
    return file->states[part];
}

// Files of a shared open on a network must keep their locks: flushing may not close them.
bool KeepOpen(const IndexedFile* file) {
    return file->station != nullptr && NetworkType != 0;
}

constexpr uint8_t ModifiedOn = 1;

// The link read from the head of a part's chain, before the head is handed out: a link back to
// the head, to a slot never handed out, or one that does not end the chain exactly when the
// free count runs out would hand one slot out twice (or a slot that is not free at all).
bool SoundFreeLink(const HeaderState& s, int32_t link) {
    if (link == s.freeHead) return false;
    if (link == -1) return s.freeCount == 1;
    return link >= 1 && link <= s.slotsUsed && s.freeCount > 1;
}

}  // namespace

bool SoundFreeChainHeader(const HeaderState& s) {
    if (s.slotsUsed < 0 || s.freeCount < 0 || s.freeCount > s.slotsUsed) return false;
    if (s.freeHead == -1) return s.freeCount == 0;
    return s.freeHead >= 1 && s.freeHead <= s.slotsUsed && s.freeCount >= 1;
}

bool LocalFlushing(const IndexedFile* file) {
    return file->station == nullptr || SingleUserMode;
}

uint8_t SettledModifiedFlag(const IndexedFile* file) {
    return file->holdModified || file->changeFailed ? 1 : 0;
}

void NoteFailedChange(IndexedFile* file) {
    const bool begun = file->changeBegun;
    file->changeBegun = false;
    if (EngineOk || file->journal || !file->modified || !begun) return;
    if (EngineError == ErrDuplicateKey || EngineError == ErrKeyNotFound) return;
    file->changeFailed = true;
}

int32_t SlotPosition(const IndexedFile* file, int part, int32_t slot) {
    if (slot < 0) return -1;
    int64_t position;
    if (part == 0) {
        position = int64_t(slot) * StateOf(file, 0)->slotLength;
    } else {
        position = int64_t(slot) * file->RowSize + StateOf(file, part)->rowOffset;
    }
    if (position < 0 || position > INT32_MAX) return -1;
    return int32_t(position);
}

void ReadHeader(IndexedFile* file, int part, uint8_t& modifiedFlag) {
    ResetStatus();
    HeaderState* s = StateOf(file, part);
    uint8_t header[KeyHeaderBytes] = {};
    if (part == 0) {
        DropFreeMap(file);  // the chain read from disk may not be the one mapped
        ReadDosAt(file->dataFile, 0, DataHeaderBytes, header);
    } else {
        ReadDosAt(file->indexFile, s->rowOffset, KeyHeaderBytes, header);
    }
    if (!EngineOk) return;
    s->freeHead = GetI32(header + 0);
    s->freeCount = GetI32(header + 4);
    s->slotsUsed = GetI32(header + 8);
    s->slotLength = GetI32(header + 12);
    if (part == 0) {
        // Only the low byte of the 32-bit key count is meaningful.
        file->keyCount = int8_t(header[16]);
        modifiedFlag = header[20];
    } else {
        s->rootPage = GetI32(header + 16);
        s->duplicates = header[20];
        s->entryCount = GetI32(header + 22);
    }
}

void BuildHeaderImage(const IndexedFile* file, int part, uint8_t image[HeaderImageBytes]) {
    const HeaderState* s = StateOf(file, part);
    PutI32(image + 0, s->freeHead);
    PutI32(image + 4, s->freeCount);
    PutI32(image + 8, s->slotsUsed);
    PutI32(image + 12, s->slotLength);
    if (part == 0) {
        PutI32(image + 16, file->keyCount);
        image[20] = 0;
    } else {
        PutI32(image + 16, s->rootPage);
        image[20] = s->duplicates;
        PutI32(image + 22, s->entryCount);
    }
}

void WriteHeader(IndexedFile* file, int part, uint8_t modifiedFlag) {
    ResetStatus();
    uint8_t image[HeaderImageBytes] = {};
    BuildHeaderImage(file, part, image);
    if (part == 0) {
        image[20] = modifiedFlag;
        WriteDosAt(file->dataFile, 0, DataHeaderBytes, image);
    } else {
        WriteDosAt(file->indexFile, StateOf(file, part)->rowOffset, KeyHeaderBytes, image);
    }
}

void EncodeHeaderImageRecord(uint8_t record[HeaderImageRecordBytes], int part,
                             const uint8_t image[HeaderImageBytes], int32_t relink) {
    PutU16(record + 0, HeaderImageMarker);
    PutU16(record + 2, uint16_t(part));
    std::memcpy(record + 4, image, HeaderImageBytes);
    PutI32(record + 30, relink);
}

void JournalHeader(IndexedFile* file, int part, const uint8_t image[HeaderImageBytes],
                   int32_t relink) {
    uint8_t record[HeaderImageRecordBytes] = {};
    EncodeHeaderImageRecord(record, part, image, relink);
    AppendJournal(file, record, HeaderImageRecordBytes);
}

void MarkModified(IndexedFile* file) {
    file->changeBegun = true;
    if (file->modified) return;
    // In journal mode the journal protects the file; the flag on disk stays 0.
    if (!file->journal) {
        WriteDosAt(file->dataFile, 20, 1, &ModifiedOn);
        // Not settled until the flag is on disk: the next change writes it again, so that no
        // change reaches a file whose flag says it was closed cleanly.
        if (!EngineOk) return;
    }
    file->modified = true;
}

void WriteDataHeaderAndFlush(IndexedFile* file) {
    HeaderState* s = StateOf(file, 0);
    if (s->headerChanged || !file->journal) {
        s->headerChanged = false;
        s->headerWritten = true;
        WriteHeader(file, 0, 0);
        if (!EngineOk) return;
    }
    FlushDataFile(file);
}

void FlushDataFile(IndexedFile* file) {
    bool done = false;
    FlushDosFile(file->dataFile, done, KeepOpen(file));
}

void FlushIndexFile(IndexedFile* file) {
    bool done = false;
    FlushDosFile(file->indexFile, done, KeepOpen(file));
}

void FlushJournal(IndexedFile* file, bool toEnd) {
    bool done = true;
    FlushDosFile(file->journalFile, done, KeepOpen(file));
    // A reopened file has its pointer at 0; journal records are appended at the end.
    if (EngineOk && !done && toEnd) {
        int32_t size = 0;
        DosFileSize(file->journalFile, size);
    }
}

int32_t JournalBase(const IndexedFile* file) {
    if (file->station == nullptr) return 1;
    return int32_t(TableOffset) + file->station->tableLength;
}

void AppendJournal(IndexedFile* file, const void* records, uint16_t count) {
    SeekDosFile(file->journalFile, file->journalEnd);
    if (!EngineOk) return;
    WriteDosExact(file->journalFile, records, count);
    if (EngineOk) file->journalEnd += count;
    // Committed before the next one is appended: a power loss then cuts short at most the last
    // record, which the roll-back reads as the journal's end. With two appends pending, a disk
    // could keep the later and not the earlier, and the roll-back would meet a hole.
    if (EngineOk && LocalFlushing(file)) FlushJournal(file, true);
}

void CutJournal(IndexedFile* file) {
    const int32_t base = JournalBase(file);
    WriteDosAt(file->journalFile, base, 0, nullptr);
    if (EngineOk) file->journalEnd = base;
}

void ResetJournal(IndexedFile* file) {
    CutJournal(file);
    if (EngineOk && LocalFlushing(file)) FlushJournal(file, true);
}

void CreateJournalFile(DosFile& journal) {
    CreateDosFile(journal);
    if (!EngineOk) return;
    const uint8_t placeholder = 0;
    WriteDosExact(journal, &placeholder, 1);
}

void TakeSlot(IndexedFile* file, int32_t& slot, int part) {
    ResetStatus();
    HeaderState* s = StateOf(file, part);
    s->headerChanged = true;
    if (s->freeHead != -1) {
        // A head outside the handed-out slots would give away the header slot or a slot
        // that was never written: the chain is damaged.
        if (s->freeHead < 1 || s->freeHead > s->slotsUsed || s->freeCount < 1) {
            Fail(ErrIndexDamaged);
            return;
        }
        int32_t position = SlotPosition(file, part, s->freeHead);
        if (position < 0) {
            Fail(ErrPositionRange);
            return;
        }
        uint8_t link[4];
        DosFile& dos = part == 0 ? file->dataFile : file->indexFile;
        ReadDosAt(dos, position, 4, link);
        if (!EngineOk) return;
        const int32_t next = GetI32(link);
        if (!SoundFreeLink(*s, next)) {
            Fail(ErrIndexDamaged);
            return;
        }
        if (part == 0) FreeMapTake(file, s->freeHead, next);
        slot = s->freeHead;
        s->freeHead = next;
        s->tookFromFreeChain = true;
        s->freeCount -= 1;
        return;
    }
    s->tookFromFreeChain = false;
    if (s->slotsUsed == INT32_MAX || SlotPosition(file, part, s->slotsUsed + 1) < 0) {
        Fail(ErrPositionRange);
        return;
    }
    if (part != 0 && s->slotsUsed + 1 > file->RowCount) {
        // A new page row: the whole row of every key is appended as zeros.
        int64_t rowStart = int64_t(file->RowCount + 1) * file->RowSize;
        if (rowStart + file->RowSize > INT32_MAX) {
            Fail(ErrPositionRange);
            return;
        }
        ZeroDosFile(file->indexFile, int32_t(rowStart), file->RowSize);
        if (!EngineOk) return;
        file->RowCount += 1;
    }
    s->slotsUsed += 1;
    slot = s->slotsUsed;
}

void FreeSlot(IndexedFile* file, int32_t slot, int part) {
    HeaderState* s = StateOf(file, part);
    s->headerChanged = true;
    if (!EngineOk) return;  // a failed earlier step leaves the chain as it is
    // Slot 0 is never freed, and a slot never handed out has no place on the chain.
    if (slot < 1 || slot > s->slotsUsed) {
        Fail(part == 0 ? ErrRecordNotInUse : ErrIndexDamaged);
        return;
    }
    int32_t position = SlotPosition(file, part, slot);
    if (position < 0) {
        Fail(ErrPositionRange);
        return;
    }
    uint8_t link[4];
    PutI32(link, s->freeHead);
    DosFile& dos = part == 0 ? file->dataFile : file->indexFile;
    WriteDosAt(dos, position, 4, link);
    if (!EngineOk) return;
    if (part == 0) FreeMapGive(file, slot);
    s->freeHead = slot;
    s->freeCount += 1;
}

bool TookFromFreeChain(const IndexedFile* file, int part) {
    return StateOf(file, part)->tookFromFreeChain;
}

bool HeapHas(int32_t size) {
    return size >= 0 && HeapLargestFree() >= uint32_t(size);
}

void AllocHeaderStates(IndexedFile* file, int keyCount) {
    Fail(ErrNoHeapForHeaders);
    file->states = nullptr;
    if (keyCount < 0 || keyCount > MaxKeys) return;
    int entries = keyCount + 1;
    int32_t tableBytes = int32_t(sizeof(HeaderState*)) * entries;
    if (!HeapHas(tableBytes)) return;
    auto** table = static_cast<HeaderState**>(HeapAlloc(uint32_t(tableBytes)));
    if (table == nullptr) return;
    for (int i = 0; i < entries; ++i) table[i] = nullptr;
    for (int i = 0; i < entries; ++i) {
        void* block =
            HeapHas(int32_t(sizeof(HeaderState))) ? HeapAlloc(sizeof(HeaderState)) : nullptr;
        if (block == nullptr) {
            for (int j = i - 1; j >= 0; --j) {
                table[j]->~HeaderState();
                HeapFree(table[j]);
            }
            HeapFree(table);
            return;
        }
        table[i] = new (block) HeaderState();
    }
    file->states = table;
    ResetStatus();
}

void FreeHeaderStates(IndexedFile* file) {
    if (file->states == nullptr) return;
    for (int i = file->keyCount; i >= 0; --i) {
        if (file->states[i] == nullptr) continue;
        file->states[i]->~HeaderState();
        HeapFree(file->states[i]);
    }
    HeapFree(file->states);
    file->states = nullptr;
}

}  // namespace kevsan
