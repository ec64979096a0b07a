// Multi-station change tracking through the station table of a shared file's DIA file. A
// publisher ors its change set into every other station's slot (under the writer's table lock
// or the opener's gate); a station that wants fresh data reads and clears its own slot while
// holding it locked, drops the cached pages of every part whose bit is set and rereads the
// headers. Holding the own slot is the read lock; the writer's table lock covers every slot.
#include "engine/net/station.h"

#include <algorithm>
#include <cstring>

#include "engine/btree/journal.h"
#include "engine/btree/page_pool.h"
#include "engine/indexed_file.h"
#include "engine/net/net_driver.h"
#include "engine/status.h"

namespace kevsan {

namespace {

constexpr int ChunkBytes = 501;
constexpr int32_t DataModifiedOffset = 20;

int SummaryBit(const IndexedFile* file) {
    return file->keyCount + 1;
}

int32_t SlotOffset(const IndexedFile* file, uint16_t station) {
    return int32_t(TableOffset) + int32_t(station) * file->station->slotSize;
}

// Releases the own slot after a refresh that could not finish, so that no lock is left behind
// that nothing would ever release; the failing step's status stands.
void GiveBackSlot(IndexedFile* file) {
    bool ok = EngineOk;
    int16_t code = EngineError;
    UnlockOwnSlot(file);
    EngineOk = ok;
    EngineError = code;
}

}  // namespace

void PublishChanges(IndexedFile* file, const ChangeSet& changes) {
    const uint16_t slotSize = file->station->slotSize;
    bool complete = true;
    for (int bit = 0; bit <= file->keyCount; ++bit) complete = complete && changes.Has(bit);

    const int slotsPerChunk = ChunkBytes / slotSize;
    const int slots = MaxStations + 1;
    // Bytes 0-1: the marker, written with the first chunk; then the chunk itself.
    uint8_t buffer[2 + ChunkBytes];
    PutU16(buffer, TableMarkerWord);
    uint8_t* chunk = buffer + 2;
    for (int first = 0; first < slots; first += slotsPerChunk) {
        const int count = std::min(slotsPerChunk, slots - first);
        const int32_t bytes = count * slotSize;
        const int32_t offset = int32_t(TableOffset) + first * slotSize;
        if (complete) {
            std::memset(chunk, 0, size_t(bytes));  // every slot that matters becomes FFh
        } else {
            ReadDosAt(file->journalFile, offset, bytes, chunk);
            if (!EngineOk) return;
        }
        for (int i = 0; i < count; ++i) {
            const int station = first + i;
            if (station == 0) continue;  // slot 0 belongs to no station
            uint8_t* slot = chunk + i * slotSize;
            for (int b = 0; b < slotSize; ++b)
                slot[b] = station == StationNumber ? 0 : uint8_t(slot[b] | changes.bytes[b]);
        }
        if (first == 0)
            WriteDosAt(file->journalFile, 1, bytes + 2, buffer);
        else
            WriteDosAt(file->journalFile, offset, bytes, chunk);
        if (!EngineOk) return;
    }
    // The table is whole now: journal records go behind it.
    file->journalEnd = std::max(file->journalEnd, JournalBase(file));
}

void ReadOwnSlot(IndexedFile* file, bool& markerPresent, ChangeSet& slot) {
    markerPresent = false;
    LockOwnSlot(file);
    if (!EngineOk) return;
    uint8_t head[3];
    ReadDosAt(file->journalFile, 0, 3, head);
    if (EngineOk) {
        markerPresent = GetU16(head + 1) == TableMarkerWord;
        if (markerPresent) {
            slot = ChangeSet();
            ReadDosAt(file->journalFile, SlotOffset(file, StationNumber), file->station->slotSize,
                      slot.bytes);
        }
    }
    if (!EngineOk || !markerPresent) GiveBackSlot(file);
}

void ClearOwnSlot(IndexedFile* file) {
    const uint8_t zeros[sizeof(ChangeSet::bytes)] = {};
    WriteDosAt(file->journalFile, SlotOffset(file, StationNumber), file->station->slotSize, zeros);
}

void ApplyChanges(IndexedFile* file, const ChangeSet& slot) {
    if (!slot.Has(SummaryBit(file))) return;
    if (!file->readOnly) {
        ClearOwnSlot(file);
        if (!EngineOk) {
            file->station->refreshPending = true;
            return;
        }
    }
    for (int part = 0; part <= file->keyCount; ++part) {
        if (!slot.Has(part)) continue;
        if (part >= 1) DropKeyPages(file, uint16_t(part));
        uint8_t modifiedFlag = 0;
        ReadHeader(file, part, modifiedFlag);
        if (!EngineOk) {
            file->station->refreshPending = true;
            return;
        }
    }
    for (int key = 1; key <= file->keyCount; ++key)
        if (file->states[key]->slotsUsed > file->RowCount)
            file->RowCount = file->states[key]->slotsUsed;
}

void RefreshFromStations(IndexedFile* file) {
    bool markerPresent = false;
    ChangeSet slot;
    ReadOwnSlot(file, markerPresent, slot);
    if (EngineError == ErrDos) return;
    if (EngineOk && markerPresent) {
        if (file->station->refreshPending) {
            slot = ChangeSet::Complete();
            file->station->refreshPending = false;
        }
        ApplyChanges(file, slot);
        if (!EngineOk) GiveBackSlot(file);
        return;
    }

    // The table is missing or unreadable: rebuild it under the writer's locks.
    ResetStatus();
    TakeWriterLocks(file);
    if (!EngineOk) return;
    RollBack(file);
    if (EngineOk) ApplyChanges(file, ChangeSet::Complete());
    if (EngineOk) PublishChanges(file, ChangeSet::Complete());
    if (!EngineOk) {
        DropWriterLocks(file);  // keeps the failing step's code when the release works
        return;
    }
    DropWriterLocks(file);
    if (!EngineOk) return;
    LockOwnSlot(file);
}

ChangeSet CollectOwnChanges(IndexedFile* file) {
    ChangeSet changes;
    if (!file->modified) return changes;
    changes.Set(SummaryBit(file));
    for (int part = 0; part <= file->keyCount; ++part)
        if (file->states[part]->headerChanged || file->states[part]->headerWritten)
            changes.Set(part);
    return changes;
}

void SendOwnChanges(IndexedFile* file) {
    if (file->journal) {
        // In journal mode every change was written at once; which parts changed is unknown.
        file->states[0]->headerChanged = false;
        PublishChanges(file, ChangeSet::Complete());
        return;
    }
    if (!file->modified) return;
    ChangeSet changes = CollectOwnChanges(file);
    FlushIndex(file, false);
    if (!EngineOk) return;
    HeaderState* data = file->states[0];
    const uint8_t flag = SettledModifiedFlag(file);
    if (data->headerChanged || data->headerWritten) {
        WriteHeader(file, 0, flag);
        if (!EngineOk) return;
        data->headerChanged = false;
    } else {
        WriteDosAt(file->dataFile, DataModifiedOffset, 1, &flag);
        if (!EngineOk) return;
    }
    PublishChanges(file, changes);
    if (!EngineOk) return;
    // The other stations have been told: these writes are no longer unpublished.
    for (int part = 0; part <= file->keyCount; ++part) file->states[part]->headerWritten = false;
}

void TakeReadLock(IndexedFile* file) {
    StationState* station = file->station;
    if (station == nullptr || station->noLocking || station->readLocked) return;
    if (!station->writeLocked) {
        RefreshFromStations(file);
        if (EngineOk)
            station->readLocked = true;
        else if (EngineError == ErrDos)
            EngineError = ErrReadLockDos;
        return;
    }
    // The write lock becomes a read lock: publish, let go of the table, keep the own slot.
    SendOwnChanges(file);
    if (!EngineOk) return;
    if (!UnlockTable(file)) {
        Fail(ErrLockRelease);
        return;
    }
    LockOwnSlot(file);
    if (EngineOk) {
        if (UnlockGate(file)) {
            station->writeLocked = false;
            station->readLocked = true;
            if (!SingleUserMode) file->modified = false;
        } else {
            Fail(ErrLockRelease);
        }
        return;
    }
    LockTable(file);
    Fail(ErrReadLockDos);
}

void ReleaseStationLock(IndexedFile* file) {
    StationState* station = file->station;
    if (station == nullptr || station->noLocking) return;
    if (!station->writeLocked) {
        if (station->readLocked) {
            if (UnlockOwnSlot(file))
                station->readLocked = false;
            else
                Fail(ErrLockRelease);
        }
        return;
    }
    if (!file->readOnly) SendOwnChanges(file);
    if (!EngineOk) return;
    DropWriterLocks(file);
    if (EngineOk) {
        station->writeLocked = false;
        if (!SingleUserMode) file->modified = false;
    }
}

}  // namespace kevsan
