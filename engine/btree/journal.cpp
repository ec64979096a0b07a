// The undo journal: before-images of pages (and, through JournalHeader, of headers) appended
// to the DIA file before an add or delete changes them, and the roll-back that writes them
// back. A roll-back either completes and empties the journal, or fails with 10180 and leaves
// the journal as it was, so that a later roll-back can try again.
#include "engine/btree/journal.h"

#include <cassert>

#include "engine/btree/page_pool.h"
#include "engine/free_map.h"
#include "engine/indexed_file.h"
#include "engine/net/net_driver.h"
#include "engine/status.h"

namespace kevsan {

namespace {

int PackedEntryBytes(uint8_t keyLength) {
    return keyLength + 9;
}

// How reading the journal went.
enum class Step : uint8_t {
    Go,      // the bytes are there; go on
    End,     // the journal ends here (nothing left, or a record cut short at the end)
    Marker,  // the end marker: nothing is read after it
    Failed,  // a read, write or check failed: the roll-back fails with 10180
};

// Reads count bytes at the journal's position. A short read counts as the end of the journal
// only when the journal really ends inside these bytes; a short read of bytes that are there
// is a failure, so that it can never pass for a completed roll-back.
Step ReadJournal(DosFile& dia, int32_t size, void* buffer, uint16_t count) {
    int64_t start = dia.position;
    ReadDosExact(dia, buffer, count);
    if (EngineOk) return Step::Go;
    if (EngineError == ErrShortRead && start + count > size) return Step::End;
    return Step::Failed;
}

// A page record whose type word is its count n.
Step RestorePage(IndexedFile* file, DosFile& dia, int32_t size, uint16_t n) {
    PageDescriptor* d = PagePool.head;
    if (d->dirty) {
        WritePage(d->page(), true);
        if (!EngineOk) return Step::Failed;
    }
    d->owner = nullptr;
    d->dirty = false;
    d->packed = false;  // the record is read and unpacked below, whatever the victim's layout
    IndexPage& image = d->page()->page;

    Step step = ReadJournal(dia, size, image.image + 2, 2);
    if (step != Step::Go) return step;
    uint16_t keyNo = GetU16(image.image + 2);
    if (keyNo < 1 || keyNo > file->keyCount) return Step::Failed;  // not a key of this file
    uint8_t keyLength = file->states[keyNo]->keyLength;
    int entries = n * PackedEntryBytes(keyLength);
    SetPageCount(image, n);
    // 4 + entries + 10 is at most 2432 bytes: the trailer lands in the image's spare bytes.
    step = ReadJournal(dia, size, image.image + 4, uint16_t(entries + 10));
    if (step != Step::Go) return step;
    int32_t pageNo = GetI32(image.image + PageHeadBytes + entries);
    int32_t leftChild = GetI32(image.image + PageHeadBytes + entries + 4);
    if (pageNo < 1) return Step::Failed;  // would overwrite the headers in row 0
    SetPageLeftChild(image, leftChild);

    d->owner = file;
    d->pageNo = pageNo;
    d->keyNo = keyNo;
    d->journaled = false;
    d->dirty = false;
    UnpackPage(image, keyLength);
    WritePage(d->page(), true);
    bool written = EngineOk;
    d->owner = nullptr;
    d->dirty = false;
    return written ? Step::Go : Step::Failed;
}

// A HeaderImageRecord after its marker: part, 26-byte image, relink value.
Step RestoreHeader(IndexedFile* file, DosFile& dia, int32_t size) {
    uint8_t record[HeaderImageRecordBytes - 2];
    Step step = ReadJournal(dia, size, record, sizeof record);
    if (step != Step::Go) return step;
    uint16_t part = GetU16(record);
    const uint8_t* image = record + 2;
    int32_t relink = GetI32(record + 2 + HeaderImageBytes);
    if (part > file->keyCount) return Step::Failed;
    // The first of a pair is replayed only with the second whole behind it: alone it would put
    // a record in use on the free chain.
    if (part == 0 && image[PairedImageByte] == PairedImage &&
        int64_t(dia.position) + HeaderImageRecordBytes > size)
        return Step::End;
    HeaderState& s = *file->states[part];
    if (part == 0) DropFreeMap(file);  // the chain is put back as the image has it
    int32_t freeHead = GetI32(image);
    // The slot length and the number of keys never change during the life of a file: an image
    // that disagrees is not one of this file.
    if (GetI32(image + 12) != s.slotLength) return Step::Failed;
    if (part == 0 && GetI32(image + 16) != file->keyCount) return Step::Failed;

    if (relink != NoRelink) {
        // The failed operation took the image's free-chain head from the chain and may have
        // overwritten its link: put it back at the head, linked to relink.
        if (freeHead < 1) return Step::Failed;
        s.freeHead = relink;
        FreeSlot(file, freeHead, part);
        if (!EngineOk) return Step::Failed;
    }
    s.freeHead = freeHead;
    s.freeCount = GetI32(image + 4);
    s.slotsUsed = GetI32(image + 8);
    s.slotLength = GetI32(image + 12);
    if (part == 0) {
        file->keyCount = int8_t(GetI32(image + 16));
    } else {
        s.rootPage = GetI32(image + 16);
        s.duplicates = image[20];
        s.entryCount = GetI32(image + 22);
    }
    WriteHeader(file, part, uint8_t(file->modified && !file->journal ? 1 : 0));
    if (!EngineOk) return Step::Failed;
    s.headerChanged = false;
    return Step::Go;
}

// Makes what the roll-back wrote durable before the journal that protected it goes.
bool FlushRestored(IndexedFile* file, bool endMarker) {
    if (!LocalFlushing(file)) return true;
    ResetStatus();
    if (endMarker) {
        WriteDataHeaderAndFlush(file);
    } else {
        FlushDataFile(file);
    }
    if (!EngineOk) return false;
    if (file->keyCount > 0) {  // a file without keys has no index file open
        FlushIndexFile(file);
        if (!EngineOk) return false;
    }
    return true;
}

}  // namespace

void JournalPage(PageBuffer* page) {
    PageDescriptor* d = page->descriptor;
    IndexedFile* file = d->owner;
    assert(file != nullptr && file->journal);
    IndexPage& image = page->page;
    int count = PageCount(image);
    // The type word of a page record is its count: 0 or more than 62 would make a journal
    // that no roll-back can replay.
    if (count < 1 || count > MaxPageEntries) {
        Fail(ErrIndexDamaged);
        return;
    }
    uint8_t keyLength = file->states[d->keyNo]->keyLength;
    int entries = count * PackedEntryBytes(keyLength);
    int32_t leftChild = PageLeftChild(image);
    PackPage(image, keyLength);
    PutU16(image.image + 2, d->keyNo);  // bytes 4..5 keep the upper half of leftChild
    PutI32(image.image + PageHeadBytes + entries, d->pageNo);
    PutI32(image.image + PageHeadBytes + entries + 4, leftChild);
    AppendJournal(file, image.image, uint16_t(PageHeadBytes + entries + 8));
    SetPageLeftChild(image, leftChild);
    UnpackPage(image, keyLength);
    d->journaled = true;  // also after a failed append: the caller checks the status
}

void JournalPageOnce(JournaledSet& set, PageBuffer* page) {
    int32_t pageNo = page->descriptor->pageNo;
    if (set.Contains(pageNo)) return;
    if (!set.Add(pageNo)) {
        Fail(ErrIndexDamaged);
        return;
    }
    JournalPage(page);
}

void RollBack(IndexedFile* file) {
    if (file->readOnly) {
        Fail(ErrRollBackReadOnly);
        return;
    }
    ResetStatus();
    DropFilePages(file);
    DosFile& dia = file->journalFile;

    // The journal's length tells a record cut short at the end from a read that failed.
    int32_t size = 0;
    DosFileSize(dia, size);
    if (!EngineOk) {
        file->journalPending = true;
        Fail(ErrRollBackFailed);
        return;
    }
    Step step = Step::Failed;
    // A shared file's station table begins at offset 1 and its journal records follow it.
    const int32_t tableEnd = int32_t(TableOffset) + TableLengthOf(file->keyCount);
    bool behindTable = false;
    uint8_t placeholder = 0;
    WriteDosAt(dia, 0, 1, &placeholder);
    if (EngineOk) {
        for (;;) {
            const bool atStart = dia.position == 1;
            uint8_t word[2];
            step = ReadJournal(dia, size, word, 2);
            if (step != Step::Go) break;
            uint16_t type = GetU16(word);
            // A table of zeros is one a commit has made room for but not yet written.
            if (atStart && size > tableEnd && (type == TableMarkerWord || type == 0)) {
                SeekDosFile(dia, tableEnd);
                if (!EngineOk) {
                    step = Step::Failed;
                    break;
                }
                behindTable = true;
                continue;
            }
            if (type >= 1 && type <= MaxPageEntries) {
                step = RestorePage(file, dia, size, type);
            } else if (type == HeaderImageMarker) {
                step = RestoreHeader(file, dia, size);
            } else if (type == TableMarkerWord || (atStart && type == 0 && size == tableEnd)) {
                step = Step::Marker;
            } else {
                step = Step::Failed;  // no record starts like this
            }
            if (step != Step::Go) break;
        }
    }

    if ((step == Step::End || step == Step::Marker) && file->pendingKey != 0) {
        // The header a failed change kept from before it goes in after the replay, before the
        // journal that protects it is cut.
        HeaderState& s = *file->states[file->pendingKey];
        const HeaderState& h = file->pendingHeader;
        s.entryCount = h.entryCount;
        s.freeHead = h.freeHead;
        s.freeCount = h.freeCount;
        s.slotsUsed = h.slotsUsed;
        s.rootPage = h.rootPage;
        ResetStatus();
        WriteHeader(file, file->pendingKey, 0);
        if (EngineOk) s.headerChanged = false;
        step = EngineOk ? step : Step::Failed;
    }
    if (step == Step::End || step == Step::Marker) {
        if (FlushRestored(file, step == Step::Marker || behindTable)) {
            ResetStatus();
            ResetJournal(file);
            if (EngineOk) {
                file->journalPending = false;
                file->pendingKey = 0;
                return;
            }
        }
    }
    file->journalPending = true;
    // The journal stays for a later try. Appends must go to its end again, so that nothing
    // behind the point where the replay stopped is overwritten; the status keeps the failure.
    uint16_t code = DosErrorCode;
    uint16_t function = DosErrorFunction;
    int32_t end = 0;
    ResetStatus();
    DosFileSize(dia, end);
    file->journalEnd = EngineOk ? end : size;
    DosErrorCode = code;
    DosErrorFunction = function;
    Fail(ErrRollBackFailed);
}

}  // namespace kevsan
