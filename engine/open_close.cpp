// Making, opening, closing and flushing an indexed file, and the list of open files. Each of
// them is a sequence of stages; a failure undoes the completed stages in reverse and reports
// one code. Invariants: a created file is left closed with no journal; a handle carries the
// HandleMarker exactly while it is open and listed; a clean close writes the data header's
// modified flag 0 (1 while the rebuild holds it), and an open refuses a flag of 1.
#include "engine/open_close.h"

#include <new>

#include "engine/btree/journal.h"
#include "engine/btree/page_pool.h"
#include "engine/free_map.h"
#include "engine/net/net_driver.h"
#include "engine/net/station.h"
#include "engine/status.h"
#include "platform/heap.h"

namespace kevsan {

namespace {

constexpr const char* DataExtension = "DAT";
constexpr const char* IndexExtension = "IX";
constexpr const char* JournalExtension = "DIA";

std::string CutName(const std::string& name) {
    return name.size() > size_t(LongNameLength) ? name.substr(0, LongNameLength) : name;
}

struct FileNames {
    std::string data, index, journal;
};

FileNames NamesOf(const std::string& name) {
    std::string dataPart, indexPart;
    SplitNames(CutName(name), dataPart, indexPart);
    FileNames names;
    ForceExtension(names.data, dataPart, DataExtension);
    ForceExtension(names.index, indexPart, IndexExtension);
    ForceExtension(names.journal, dataPart, JournalExtension);
    return names;
}

IndexedFile* NewHandle() {
    void* block = HeapHas(int32_t(sizeof(IndexedFile))) ? HeapAlloc(sizeof(IndexedFile)) : nullptr;
    return block ? new (block) IndexedFile() : nullptr;
}

// Every way a handle goes (close, and each clean-up of a create or open) comes through here.
void FreeHandle(IndexedFile* file) {
    DropFreeMap(file);
    file->~IndexedFile();
    HeapFree(file);
}

void FreeStation(IndexedFile* file) {
    if (file->station == nullptr) return;
    // Further record-lock blocks exist only while records are locked; none are left here
    // after UnlockAllRecords, but a failed open never had any.
    RecordLockBlock* b = file->station->recordLocks.next;
    while (b != nullptr) {
        RecordLockBlock* next = b->next;
        b->~RecordLockBlock();
        HeapFree(b);
        b = next;
    }
    file->station->~StationState();
    HeapFree(file->station);
    file->station = nullptr;
}

// Closes a DOS file that is open; a closed record is left alone (no call, no trace).
void CloseIfOpen(DosFile& file) {
    if (file.handle >= 0) CloseDosFile(file);
}

// ---- Create -------------------------------------------------------------------------------

struct CreateWork {
    IndexedFile* file = nullptr;

    // Clean-up at stage s with code c.
    void Finish(int stage, int16_t code) {
        if (stage >= 3) {
            CloseIfOpen(file->indexFile);
            DeleteDosFile(file->indexFile);
        }
        if (stage >= 2) {
            CloseIfOpen(file->dataFile);
            DeleteDosFile(file->dataFile);
        }
        if (stage >= 1) {
            FreeHeaderStates(file);
            FreeHandle(file);
            file = nullptr;
        }
        kevsan::Finish(code);
    }
};

void CreateFile(const std::string& name, int32_t recordLength, uint16_t keyCount,
                const KeyDescriptor keys[MaxKeys]) {
    // Every argument is checked before the disk is touched; the last failing check wins.
    int16_t code = 0;
    if (recordLength < MinRecordLength) code = ErrRecordLengthTooSmall;
    if (keyCount > MaxKeys) code = ErrTooManyKeys;
    if (!HeapHas(int32_t(sizeof(IndexedFile)))) code = ErrNoHeapForCreate;
    if (code == 0) {
        // Checked here as well, so that a bad key leaves an existing file of the name alone.
        for (int k = 0; k < keyCount; ++k)
            if (keys[k].keyLength < 1 || keys[k].keyLength > MaxKeyLength) code = ErrBadKeyLength;
    }
    if (code != 0) {
        Fail(code);
        return;
    }

    FileNames names = NamesOf(name);
    for (const std::string* n : {&names.index, &names.journal, &names.data}) {
        DosFile old;
        InitDosFile(old, *n);
        DeleteDosFile(old);
        ResetStatus();
    }

    CreateWork work;
    work.file = NewHandle();
    if (work.file == nullptr) {
        Fail(ErrNoHeapForCreate);
        return;
    }
    IndexedFile* file = work.file;
    file->keyCount = int8_t(keyCount);
    AllocHeaderStates(file, keyCount);
    if (!EngineOk) {
        FreeHandle(file);
        Fail(ErrNoHeapForHeaders);
        return;
    }

    InitDosFile(file->dataFile, names.data);
    CreateDosFile(file->dataFile);
    if (!EngineOk) return work.Finish(1, EngineError);

    HeaderState* data = file->states[0];
    data->freeHead = -1;
    data->freeCount = 0;
    data->slotsUsed = 0;
    data->slotLength = recordLength;
    data->headerChanged = true;

    ZeroDosFile(file->dataFile, 0, recordLength);
    if (EngineOk) WriteHeader(file, 0, 0);
    if (EngineOk) CloseDosFile(file->dataFile);
    if (!EngineOk) return work.Finish(2, EngineError);

    if (keyCount == 0) return work.Finish(1, 0);

    InitDosFile(file->indexFile, names.index);
    CreateDosFile(file->indexFile);
    if (!EngineOk) return work.Finish(2, EngineError);

    file->RowCount = 0;
    file->RowSize = 0;
    for (int k = 1; k <= keyCount; ++k) {
        const KeyDescriptor& key = keys[k - 1];
        if (key.keyLength < 1 || key.keyLength > MaxKeyLength)
            return work.Finish(3, ErrBadKeyLength);
        HeaderState* s = file->states[k];
        s->keyLength = key.keyLength;
        s->slotLength = PageSizeOf(key.keyLength);
        s->rowOffset = file->RowSize;
        file->RowSize += s->slotLength;
        s->entryCount = 0;
        s->freeHead = -1;
        s->freeCount = 0;
        s->slotsUsed = 0;
        s->rootPage = 0;
        s->duplicates = key.duplicates;
        s->headerChanged = true;
    }

    ZeroDosFile(file->indexFile, 0, file->RowSize);
    if (EngineOk) FlushIndex(file, false);
    if (EngineOk) CloseDosFile(file->indexFile);
    if (!EngineOk) return work.Finish(3, EngineError);

    work.Finish(1, 0);
}

// ---- Open ---------------------------------------------------------------------------------

// Releases a handle that got through step 6 of the open (close step 6 without the journal).
void ReleaseHandle(IndexedFile* file) {
    DropFilePages(file);
    if (file->keyCount > 0) CloseIfOpen(file->indexFile);
    CloseIfOpen(file->dataFile);
    FreeHeaderStates(file);
    UnregisterOpenFile(file);
    file->marker = 0;
    FreeHandle(file);
}

// Opens the data and index files and reads every header (steps 6a to 6j).
IndexedFile* OpenDataAndIndex(const FileNames& names, bool shareFiles, bool readOnly) {
    IndexedFile* file = nullptr;
    HeaderState dataState;
    HeaderState* tempTable[1] = {&dataState};
    uint8_t modifiedFlag = 0;

    // Inner undo at stage s with code c.
    auto undo = [&](int stage, int16_t code) -> IndexedFile* {
        if (stage >= 4 && file->keyCount > 0) CloseIfOpen(file->indexFile);
        if (stage >= 3) FreeHeaderStates(file);
        if (stage >= 2) CloseIfOpen(file->dataFile);
        if (stage >= 1) {
            if (file->states == tempTable) file->states = nullptr;
            FreeHandle(file);
        }
        Finish(code);
        return nullptr;
    };

    if (!HeapHas(int32_t(sizeof(IndexedFile)))) {
        Fail(ErrNoHeapForOpen);
        return nullptr;
    }
    file = NewHandle();
    if (file == nullptr) {
        Fail(ErrNoHeapForOpen);
        return nullptr;
    }
    InitDosFile(file->dataFile, names.data);
    OpenDosFile(file->dataFile, shareFiles, readOnly);
    if (!EngineOk) return undo(1, EngineError);

    // The data header comes first into a temporary state: it gives the number of keys.
    file->states = tempTable;
    file->keyCount = 0;
    ReadHeader(file, 0, modifiedFlag);
    file->states = nullptr;
    if (!EngineOk) return undo(2, EngineError);
    if (file->keyCount < 0 || file->keyCount > MaxKeys) {
        file->keyCount = 0;
        return undo(2, ErrHeaderTooManyKeys);
    }
    // A damaged record length would put records over the header, or (at 0) make every
    // record write a zero-byte write that cuts the data file to nothing.
    if (dataState.slotLength < MinRecordLength) return undo(2, ErrRecordLengthTooSmall);
    // Nothing is read or written through a header that no sound file has: a record longer
    // than one transfer, a chain that would hand out slots twice or overflow the count of
    // records in use, or slots that the file does not hold (a record length raised by damage
    // would make every record read overrun the caller's buffer). A longer file is what a crash
    // in the middle of an add leaves, and is accepted.
    if (dataState.slotLength > int32_t(MaxDosTransfer) || !SoundFreeChainHeader(dataState))
        return undo(2, ErrIndexDamaged);
    {
        int32_t size = 0;
        DosFileSize(file->dataFile, size);
        if (!EngineOk) return undo(2, EngineError);
        if (int64_t(size) < (int64_t(dataState.slotsUsed) + 1) * dataState.slotLength)
            return undo(2, ErrIndexDamaged);
    }

    AllocHeaderStates(file, file->keyCount);
    if (!EngineOk) return undo(2, ErrNoHeapForHeaders);

    if (file->keyCount > 0) {
        InitDosFile(file->indexFile, names.index);
        OpenDosFile(file->indexFile, shareFiles, readOnly);
        if (!EngineOk) {
            int16_t code = EngineError;
            if (code != ErrTooManyOpenFiles && code != ErrDriveNotReady) code = ErrCannotOpen;
            return undo(3, code);
        }
    }

    file->RowCount = 0;
    file->RowSize = 0;
    dataState.headerChanged = false;
    dataState.headerWritten = false;
    dataState.tookFromFreeChain = false;
    *file->states[0] = dataState;

    for (int k = 1; k <= file->keyCount; ++k) {
        HeaderState* s = file->states[k];
        s->rowOffset = file->RowSize;
        uint8_t ignored = 0;
        ReadHeader(file, k, ignored);
        if (!EngineOk) return undo(4, EngineError);
        int64_t body = int64_t(s->slotLength) - PageHeadBytes;
        if (body < 0 || body % 62 != 0) return undo(4, ErrPageSizeInvalid);
        int64_t keyLength = body / 62 - 9;
        if (keyLength < 1 || keyLength > MaxKeyLength) return undo(4, ErrPageSizeKeyLength);
        if (!SoundFreeChainHeader(*s) || s->rootPage < 0 || s->rootPage > s->slotsUsed ||
            s->entryCount < 0)
            return undo(4, ErrIndexDamaged);
        s->keyLength = uint8_t(keyLength);
        file->RowSize += s->slotLength;
        if (s->slotsUsed > file->RowCount) file->RowCount = s->slotsUsed;
        s->headerChanged = false;
        s->headerWritten = false;
        s->tookFromFreeChain = false;
    }

    // A file that was not closed cleanly may have indexes that do not match its data.
    if (modifiedFlag != 0) return undo(4, ErrCannotOpen);
    file->modified = false;

    RegisterOpenFile(file);
    if (!EngineOk) return undo(4, ErrNoHeapForOpen);
    return file;
}

enum JournalState { TableValid = 0, JournalEmpty = 1, JournalNeedsRollBack = 2 };

void OpenFile(IndexedFile*& result, const std::string& name, bool readOnly, bool noLocking,
              bool journal, bool shared) {
    if (noLocking) readOnly = true;
    if (readOnly) journal = false;
    const bool shareFiles = shared && NetworkType != 0;
    const bool gateLocking = shareFiles && !noLocking;
    const bool keepJournal = shared ? !noLocking : journal;

    FileNames names = NamesOf(name);
    DosFile journalFile;
    InitDosFile(journalFile, names.journal);
    bool journalExisted = true;
    bool journalCreated = false;
    bool journalOpen = false;
    bool handleHoldsJournal = false;
    IndexedFile* file = nullptr;

    // Clean-up of the open at stage s with code c.
    auto cleanUp = [&](int stage, int16_t code) {
        if (handleHoldsJournal) journalFile = file->journalFile;  // it may have been reopened
        if (stage >= 4 && shared) FreeStation(file);
        if (stage >= 3) ReleaseHandle(file);
        if (stage >= 2 && gateLocking) UnlockRegion(0, 1, journalFile.handle);
        if (stage >= 1 && journalOpen) CloseIfOpen(journalFile);
        if (journalCreated) DeleteDosFile(journalFile);
        if (shareFiles && code == ErrDos) code = ErrSharedOpen;
        Finish(code);
    };

    // Step 4: open the journal file, creating it once when it is to be kept.
    for (int pass = 0;; ++pass) {
        OpenDosFile(journalFile, shareFiles, readOnly);
        journalOpen = EngineOk;
        if (journalOpen) break;
        if (EngineError != ErrFileNotFound || pass > 0) return cleanUp(0, EngineError);
        journalExisted = false;
        ResetStatus();
        if (!keepJournal) break;
        if (readOnly) return cleanUp(0, ErrJournalReadOnly);
        CreateJournalFile(journalFile);
        journalCreated = true;
        if (EngineOk) CloseDosFile(journalFile);
        // A change protected by this journal may reach the index before a power loss: the
        // journal's name must then be there for the next open to roll the change back.
        if (EngineOk) CommitDosDirectory(journalFile.name);
        if (!EngineOk) {
            CloseIfOpen(journalFile);
            return cleanUp(0, EngineError);
        }
    }

    if (gateLocking && !LockRegion(0, 1, journalFile.handle)) return cleanUp(1, ErrSharedOpen);

    file = OpenDataAndIndex(names, shareFiles, readOnly);
    if (file == nullptr) return cleanUp(2, EngineError);

    const uint16_t slotSize = SlotSizeOf(file->keyCount);
    const int32_t stationFileSize = int32_t(TableOffset) + TableLengthOf(file->keyCount);

    JournalState state = TableValid;
    if (journalExisted) {
        int32_t size = 0;
        DosFileSize(journalFile, size);
        if (!EngineOk) return cleanUp(3, EngineError);
        if (size == 1) {
            state = JournalEmpty;
        } else if (size == stationFileSize) {
            uint8_t word[2];
            ReadDosAt(journalFile, 1, 2, word);
            if (!EngineOk) return cleanUp(3, EngineError);
            state = GetU16(word) == TableMarkerWord ? TableValid : JournalNeedsRollBack;
            SeekDosFile(journalFile, size);  // journal records go after the table
        } else {
            state = JournalNeedsRollBack;
        }
        if (state != TableValid && readOnly) return cleanUp(3, ErrJournalReadOnly);
    } else {
        state = keepJournal ? JournalEmpty : TableValid;
    }

    file->journalFile = journalFile;
    handleHoldsJournal = true;
    file->readOnly = readOnly;
    file->journal = journal;
    file->station = nullptr;

    if (shared) {
        void* block =
            HeapHas(int32_t(sizeof(StationState))) ? HeapAlloc(sizeof(StationState)) : nullptr;
        if (block == nullptr) return cleanUp(3, ErrNoHeapForStation);
        StationState* station = new (block) StationState();
        station->noLocking = noLocking;
        station->slotSize = slotSize;
        station->tableLength = TableLengthOf(file->keyCount);
        file->station = station;
    }

    if (state == JournalNeedsRollBack) {
        if (gateLocking) {
            // Only when no other station is inside the file may its journal be replayed.
            if (!LockTable(file)) return cleanUp(4, ErrDos);
            if (!UnlockTable(file)) return cleanUp(4, ErrDos);
        }
        RollBack(file);
        if (!EngineOk) return cleanUp(4, EngineError);
        state = JournalEmpty;
    }

    if (shared && state == JournalEmpty) {
        PublishChanges(file, ChangeSet::Complete());
        if (EngineOk && journal && SingleUserMode) FlushJournal(file, false);
        if (!EngineOk) return cleanUp(4, EngineError);
    }

    if (gateLocking && !UnlockGate(file)) return cleanUp(4, ErrGateRelease);

    if (!keepJournal) {
        if (journalOpen) {
            CloseDosFile(file->journalFile);
            if (!EngineOk) return cleanUp(4, EngineError);
            journalOpen = false;
            // An empty journal left behind would only make later read-only opens refuse
            // the file; failing to delete it does not fail the open.
            if (journalExisted && !readOnly) {
                DeleteDosFile(file->journalFile);
                ResetStatus();
            }
        }
    } else {
        // Journal records are appended at the end: after byte 0 and after the station table.
        int32_t size = 0;
        DosFileSize(file->journalFile, size);
        if (!EngineOk) return cleanUp(4, EngineError);
        file->journalEnd = size;
    }

    file->marker = HandleMarker;
    result = file;
}

// ---- Close --------------------------------------------------------------------------------

// Steps 1 to 7 of the close, without the calling frame.
void CloseFile(IndexedFile*& file) {
    if (!IsRegisteredFile(file)) {
        Fail(ErrNotOpenFile);
        return;
    }
    StationState* station = file->station;
    if (station != nullptr) {
        UnlockAllRecords(file);
        if (!EngineOk) {
            Fail(ErrCloseReleaseRecords);
            return;
        }
        if (station->readLocked || station->writeLocked) {
            ReleaseStationLock(file);
            if (!EngineOk) {
                Fail(ErrCloseReleaseLock);
                return;
            }
        }
    }
    if ((station == nullptr || NetworkType == 0) && !file->journal && !file->readOnly) {
        if (file->keyCount > 0) {
            FlushIndex(file, true);
            if (!EngineOk) return;
        }
        WriteHeader(file, 0, SettledModifiedFlag(file));
        if (!EngineOk) return;
    }

    const bool closeJournal = station ? !station->noLocking : file->journal;
    FreeStation(file);
    bool journalClosed = true;
    if (closeJournal) {
        CloseDosFile(file->journalFile);
        journalClosed = EngineOk;
    }

    ReleaseHandle(file);
    file = nullptr;
    if (!(journalClosed && EngineOk)) Fail(ErrCloseFailed);
}

}  // namespace

void CreateIndexedFile(const std::string& name, int32_t recordLength, uint16_t keyCount,
                       const KeyDescriptor keys[MaxKeys]) {
    EnterOperation(NoHandle(), 0);
    if (EngineOk) CreateFile(name, recordLength, keyCount, keys);
    LeaveOperation(NoHandle());
}

void OpenIndexedFile(IndexedFile*& file, const std::string& name, bool readOnly, bool noLocking,
                     bool journal, bool shared) {
    EnterOperation(NoHandle(), 0);
    if (EngineOk) OpenFile(file, name, readOnly, noLocking, journal, shared);
    LeaveOperation(NoHandle());
}

void CloseIndexedFile(IndexedFile*& file) {
    EnterOperation(file, 0);
    if (EngineOk) CloseFile(file);
    LeaveOperation(NoHandle());
}

void CloseAllIndexedFiles() {
    int16_t firstCode = 0;
    OpenFileEntry* entry = OpenFiles;
    while (entry != nullptr) {
        OpenFileEntry* next = entry->next;
        IndexedFile* file = entry->handle;
        // Each close starts clean: the termination handler may run after a failed operation.
        ResetStatus();
        CloseFile(file);
        if (firstCode == 0 && EngineError != 0) firstCode = EngineError;
        ResetStatus();
        entry = next;
    }
    Finish(firstCode);
}

void FlushFile(IndexedFile* file) {
    EnterOperation(file, 0);
    if (EngineOk && file->modified && !file->journal) {
        StationState* station = file->station;
        bool send = station == nullptr || station->writeLocked;
        if (send) {
            if (station == nullptr) {
                FlushIndex(file, false);
                if (EngineOk && SettledModifiedFlag(file) != 0) {
                    // The rebuild's indexes are incomplete, or a change failed half way: the
                    // flag on disk stays 1, and so does the handle's, so that it is not
                    // written again.
                    file->states[0]->headerChanged = false;
                    file->states[0]->headerWritten = true;
                    WriteHeader(file, 0, 1);
                    if (EngineOk) FlushDataFile(file);
                } else if (EngineOk) {
                    WriteDataHeaderAndFlush(file);
                }
            } else {
                SendOwnChanges(file);
                if (EngineOk) FlushDataFile(file);
                if (EngineOk) FlushJournal(file, true);
            }
            if (EngineOk && file->keyCount > 0) FlushIndexFile(file);
            if (EngineOk && SettledModifiedFlag(file) == 0) file->modified = false;
        }
    }
    LeaveOperation(file);
}

void FlushFileBehind(IndexedFile* file) {
    if (file == nullptr || file->journal || file->station != nullptr) return FlushFile(file);
    EnterOperation(file, 0);
    if (EngineOk && file->modified) {
        // The same writes as FlushFile's, in its order: only the commits are left out.
        FlushIndex(file, false);
        if (EngineOk && SettledModifiedFlag(file) != 0) {
            file->states[0]->headerChanged = false;
            file->states[0]->headerWritten = true;
            WriteHeader(file, 0, 1);
        } else if (EngineOk) {
            file->states[0]->headerChanged = false;
            file->states[0]->headerWritten = true;
            WriteHeader(file, 0, 0);
        }
        // The file stays modified: nothing of it is known to be durable.
        if (EngineOk) WriteDosBehind(file->dataFile);
    }
    LeaveOperation(file);
}

void RegisterOpenFile(IndexedFile* file) {
    void* block =
        HeapHas(int32_t(sizeof(OpenFileEntry))) ? HeapAlloc(sizeof(OpenFileEntry)) : nullptr;
    if (block == nullptr) {
        Fail(ErrNoHeapForOpen);
        return;
    }
    auto* entry = new (block) OpenFileEntry();
    entry->handle = file;
    OpenFileEntry** tail = &OpenFiles;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = entry;
}

void UnregisterOpenFile(IndexedFile* file) {
    for (OpenFileEntry** link = &OpenFiles; *link != nullptr; link = &(*link)->next) {
        if ((*link)->handle == file) {
            OpenFileEntry* entry = *link;
            *link = entry->next;
            entry->~OpenFileEntry();
            HeapFree(entry);
            return;
        }
    }
}

bool IsRegisteredFile(IndexedFile* file) {
    for (OpenFileEntry* e = OpenFiles; e != nullptr; e = e->next)
        if (e->handle == file) return true;
    return false;
}

}  // namespace kevsan
