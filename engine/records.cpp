// Data records: a record is one slot of the data file, stored and read whole. Numbers come from
// the data file's free chain; a failed add or delete leaves the in-memory chain as it was, and
// in journal mode the file is rolled back from the journal and the failure reported as
// 10001 / 10002 (or the roll-back's own code when that fails too).
#include "engine/records.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>

#include "engine/btree/journal.h"
#include "engine/dos_file.h"
#include "engine/engine_state.h"
#include "engine/free_map.h"
#include "engine/indexed_file.h"
#include "engine/net/station.h"
#include "engine/status.h"

namespace kevsan {

namespace {

HeaderState& DataState(IndexedFile* file) {
    return *file->states[0];
}

// Byte position of data record n; false (10470) when it is negative or beyond 32 bits.
bool RecordPosition(IndexedFile* file, int32_t recordNo, int32_t& position) {
    int64_t pos = int64_t(recordNo) * DataState(file).slotLength;
    if (recordNo < 0 || pos > INT32_MAX) {
        Fail(ErrPositionRange);
        return false;
    }
    position = int32_t(pos);
    return true;
}

// Ends a journaled add or delete: commit on success, else roll back and report `rolledBack`.
void EndJournaled(IndexedFile* file, int16_t rolledBack) {
    if (!file->journal) return;
    if (EngineOk) {
        ResetJournal(file);
        return;
    }
    RollBack(file);
    if (EngineOk) Fail(rolledBack);
}

// Writes the data header after a journaled change (flushed when no other station can see it).
void SettleJournaledHeader(IndexedFile* file) {
    if (LocalFlushing(file)) {
        WriteDataHeaderAndFlush(file);
    } else {
        WriteHeader(file, 0, 0);
    }
}

// Writes `link` into the first four bytes of the slot at `position` while an earlier failure
// stands; the status of that failure is kept whatever this write does.
bool Relink(IndexedFile* file, int32_t position, int32_t link) {
    const int16_t error = EngineError;
    const uint16_t dosCode = DosErrorCode, dosFunction = DosErrorFunction;
    ResetStatus();
    uint8_t bytes[4];
    PutI32(bytes, link);
    WriteDosAt(file->dataFile, position, 4, bytes);
    const bool done = EngineOk;
    Fail(error);
    DosErrorCode = dosCode;
    DosErrorFunction = dosFunction;
    return done;
}

void AddRecordWork(IndexedFile* file, int32_t& recordNo, const void* record) {
    ResetStatus();
    MarkModified(file);
    if (!EngineOk) return;
    HeaderState& s = DataState(file);
    uint8_t image[HeaderImageBytes] = {};
    if (file->journal) BuildHeaderImage(file, 0, image);

    const int32_t oldHead = s.freeHead;
    int32_t slot = 0;
    TakeSlot(file, slot, 0);
    if (!EngineOk) return;
    const bool reused = TookFromFreeChain(file, 0);
    // Puts the slot back where TakeSlot found it; only the memory copy changed so far.
    auto undoTake = [&] {
        if (reused) {
            FreeMapGive(file, slot);  // back in front of the head it came from
            s.freeHead = oldHead;
            s.freeCount += 1;
        } else {
            s.slotsUsed -= 1;
        }
    };

    if (file->journal) {
        // The relink value is the chain link the record is about to overwrite.
        JournalHeader(file, 0, image, reused ? s.freeHead : NoRelink);
        if (!EngineOk) {
            undoTake();
            return;
        }
    }

    int32_t position = 0;
    if (!RecordPosition(file, slot, position)) {
        undoTake();
        return;
    }
    WriteDosAt(file->dataFile, position, s.slotLength, record);
    if (!EngineOk) {
        // A failed write may have reached the slot's first four bytes, its chain link. In
        // journal mode the roll-back relinks it; otherwise put the link back before the slot
        // returns to the chain, and keep the slot off the chain when even that fails.
        if (reused && !file->journal && !Relink(file, position, s.freeHead)) return;
        undoTake();
        return;
    }
    recordNo = slot;
    // Outside journal mode the header stays in memory until a flush or close; the modified
    // flag on disk covers the window.
    if (file->journal) {
        // A slot added at the end is on disk before the header that counts it: a power loss
        // must never leave a header claiming slots the file does not hold, which the next open
        // refuses before its roll-back could put the header back.
        if (!reused && LocalFlushing(file)) FlushDataFile(file);
        if (EngineOk) SettleJournaledHeader(file);
    }
}

// A slot that may be freed is in use: 1..slotsUsed and not on the free chain. The free map
// answers the second without walking the chain (engine/free_map.h); false with the status of a
// read that failed on the way.
bool SlotInUse(IndexedFile* file, int32_t recordNo) {
    HeaderState& s = DataState(file);
    if (recordNo < 1 || recordNo > s.slotsUsed) return false;
    return !SlotOnFreeChain(file, recordNo);
}

// Journals a delete before the chain link overwrites the record's first four bytes. Two
// header records go in one append: the first names the record as the chain head with its old
// first four bytes as relink value, so that replaying it writes those bytes back into the
// record; the second, with no relink, then restores the header as it is now. A roll-back thus
// leaves the record exactly as it was. The first record alone would put a record in use on the
// chain, so an append that fails is cut off the journal again before anything is replayed.
void JournalDelete(IndexedFile* file, int32_t recordNo) {
    int32_t position = 0;
    if (!RecordPosition(file, recordNo, position)) return;
    uint8_t oldBytes[4];
    ReadDosAt(file->dataFile, position, 4, oldBytes);
    if (!EngineOk) return;

    const HeaderState& s = DataState(file);
    uint8_t image[HeaderImageBytes] = {};
    BuildHeaderImage(file, 0, image);
    uint8_t freed[HeaderImageBytes];
    std::memcpy(freed, image, HeaderImageBytes);
    PutI32(freed + 0, recordNo);
    PutI32(freed + 4, s.freeCount + 1);
    // Should the append come short and its cut fail, a roll-back finds the first record
    // without the second and takes the journal to end before it.
    freed[PairedImageByte] = PairedImage;
    uint8_t records[2 * HeaderImageRecordBytes] = {};
    EncodeHeaderImageRecord(records, 0, freed, GetI32(oldBytes));
    EncodeHeaderImageRecord(records + HeaderImageRecordBytes, 0, image, NoRelink);

    DosFile& dia = file->journalFile;
    const int32_t start = file->journalEnd;
    AppendJournal(file, records, sizeof records);
    if (!EngineOk) {
        // The failure of the append stands, whatever the cut does.
        const int16_t error = EngineError;
        const uint16_t dosCode = DosErrorCode, dosFunction = DosErrorFunction;
        ResetStatus();
        WriteDosAt(dia, start, 0, nullptr);
        Fail(error);
        DosErrorCode = dosCode;
        DosErrorFunction = dosFunction;
        return;
    }
    if (LocalFlushing(file)) FlushJournal(file, false);
}

void DeleteRecordWork(IndexedFile* file, int32_t recordNo) {
    ResetStatus();
    if (recordNo == 0) {
        Fail(ErrDeleteRecordZero);
        return;
    }
    // Freeing a slot that is not in use would make the chain cycle: refuse it untouched.
    if (!SlotInUse(file, recordNo)) {
        if (EngineOk) Fail(ErrRecordNotInUse);
        return;
    }
    MarkModified(file);
    if (EngineOk && file->journal) JournalDelete(file, recordNo);
    if (EngineOk) FreeSlot(file, recordNo, 0);
    if (EngineOk && file->journal) SettleJournaledHeader(file);
    EndJournaled(file, ErrDeleteRecordRolledBack);
}

}  // namespace

void AddRecord(IndexedFile* file, int32_t& recordNo, const void* record) {
    EnterOperation(file, ModifiesFile);
    if (EngineOk) {
        AddRecordWork(file, recordNo, record);
        EndJournaled(file, ErrAddRecordRolledBack);
        NoteFailedChange(file);
    }
    LeaveOperation(file);
}

int32_t NextAppendedRecord(IndexedFile* file, int32_t count) {
    // The checks of the calling frame come first: the handle may be none or no open file.
    if (!EngineStarted || file == nullptr || file == NoHandle() || file->marker != HandleMarker)
        return 0;
    if (file->station != nullptr || file->journal || file->journalPending || count < 1) return 0;
    const HeaderState& s = DataState(file);
    if (s.freeHead != -1 || s.slotLength < 1 || s.slotsUsed < 0) return 0;
    if (int64_t(count) * s.slotLength > int64_t(MaxDosTransfer)) return 0;
    // Each record's slot and its last byte lie within 32-bit positions.
    if ((int64_t(s.slotsUsed) + count + 1) * s.slotLength > int64_t(INT32_MAX)) return 0;
    return s.slotsUsed + 1;
}

namespace {
// What `count` calls of AddRecordWork do on a file NextAppendedRecord accepts: each takes the
// next slot at the end (TakeSlot without a free chain) and writes its record there. Here the
// records go out in one write; the records a short write did not reach whole are not taken,
// as each call undoes its own TakeSlot when its write fails.
void AppendRecordsWork(IndexedFile* file, int32_t count, const uint8_t* records, int32_t& lastNo) {
    ResetStatus();
    MarkModified(file);
    if (!EngineOk) return;
    HeaderState& s = DataState(file);
    s.headerChanged = true;
    s.tookFromFreeChain = false;
    const int32_t length = s.slotLength;
    const int32_t start = (s.slotsUsed + 1) * length;
    WriteDosAt(file->dataFile, start, count * length, records);
    if (EngineOk) {
        s.slotsUsed += count;
        lastNo = s.slotsUsed;
        return;
    }
    // Only a short write moved the file pointer past the start: the bytes it wrote.
    if (EngineError == ErrShortWrite) {
        const int64_t written = int64_t(file->dataFile.position) - start;
        if (written > 0) s.slotsUsed += int32_t(std::min<int64_t>(written / length, count - 1));
    }
}
}  // namespace

void AddRecords(IndexedFile* file, int32_t count, const void* records, int32_t& lastNo) {
    const auto* bytes = static_cast<const uint8_t*>(records);
    if (NextAppendedRecord(file, count) != 0) {
        EnterOperation(file, ModifiesFile);
        if (EngineOk) {
            AppendRecordsWork(file, count, bytes, lastNo);
            NoteFailedChange(file);
        }
        LeaveOperation(file);
        return;
    }
    int32_t number = 0;
    for (int32_t i = 0; i < count; ++i) {
        AddRecord(file, number, bytes);
        if (!EngineOk) return;
        bytes += DataState(file).slotLength;
    }
    if (count > 0) lastNo = number;
}

void GetRecord(IndexedFile* file, int32_t recordNo, void* record, bool noRefresh) {
    EnterOperation(file, noRefresh ? 0 : NeedsFreshData);
    if (EngineOk) {
        int32_t position = 0;
        if (RecordPosition(file, recordNo, position)) {
            ReadDosAt(file->dataFile, position, DataState(file).slotLength, record);
        }
    }
    LeaveOperation(file);
}

void GetRecords(IndexedFile* file, int32_t firstRecordNo, int32_t count, void* records,
                int32_t& got, bool noRefresh) {
    got = 0;
    if (count <= 0) return;
    auto* out = static_cast<uint8_t*>(records);
    // A shared file keeps the frame of every read: each takes in other stations' changes under
    // its own temporary lock, as GetRecord does.
    if (EngineStarted && file != nullptr && file != NoHandle() && file->marker == HandleMarker &&
        file->station != nullptr) {
        const size_t length = size_t(DataState(file).slotLength);
        for (int32_t i = 0; i < count; ++i) {
            GetRecord(file, firstRecordNo + i, out + size_t(i) * length, noRefresh);
            if (!EngineOk) return;
            ++got;
        }
        return;
    }
    EnterOperation(file, noRefresh ? 0 : NeedsFreshData);
    if (EngineOk) {
        const int32_t length = DataState(file).slotLength;
        // The records whose bytes all lie at 32-bit positions; GetRecord refuses the others
        // (10470) before any DOS call.
        const int64_t limit = int64_t(INT32_MAX / length) - firstRecordNo;
        const int32_t reachable = int32_t(std::clamp<int64_t>(limit, 0, count));
        if (firstRecordNo < 0 || reachable == 0) {
            Fail(ErrPositionRange);
        } else {
            int32_t bytes = 0;
            ReadDosAt(file->dataFile, firstRecordNo * length, reachable * length, out, bytes);
            got = bytes / length;
            if (EngineOk && reachable < count) {
                // As the GetRecord of the first record out of reach would leave it.
                ResetStatus();
                Fail(ErrPositionRange);
            }
        }
    }
    LeaveOperation(file);
}

void DeleteRecord(IndexedFile* file, int32_t recordNo) {
    EnterOperation(file, ModifiesFile);
    if (EngineOk) {
        DeleteRecordWork(file, recordNo);
        NoteFailedChange(file);
    }
    LeaveOperation(file);
}

int32_t UsedRecordCount(IndexedFile* file) {
    int32_t count = 0;
    EnterOperation(file, NeedsFreshData);
    if (EngineOk) {
        const HeaderState& s = DataState(file);
        count = s.slotsUsed - s.freeCount;
    }
    LeaveOperation(file);
    return count;
}

bool IsShared(IndexedFile* file) {
    EnterOperation(file, 0);
    const bool shared = EngineOk && file->station != nullptr;
    LeaveOperation(file);
    return shared;
}

bool HoldsWriteLock(IndexedFile* file) {
    EnterOperation(file, 0);
    const bool held = EngineOk && file->station != nullptr && file->station->writeLocked;
    LeaveOperation(file);
    return held;
}

bool HoldsReadLock(IndexedFile* file) {
    EnterOperation(file, 0);
    const bool held = EngineOk && file->station != nullptr && file->station->readLocked;
    LeaveOperation(file);
    return held;
}

void LockForReading(IndexedFile* file) {
    EnterOperation(file, 0);
    if (EngineOk && file->station != nullptr) TakeReadLock(file);
    LeaveOperation(file);
}

void ReleaseLock(IndexedFile* file) {
    EnterOperation(file, 0);
    if (EngineOk && file->station != nullptr) ReleaseStationLock(file);
    LeaveOperation(file);
}

}  // namespace kevsan
