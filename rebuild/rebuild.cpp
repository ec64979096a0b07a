// Rebuild of an indexed file. The old data file is moved aside as the save file (or a save file
// left by an interrupted run is taken up again), a fresh empty file is made under the old
// names, every chain of sections that can still be followed is salvaged into it, the save file
// is deleted, and every index is built again by reading the new data file once per key.
//
// What must hold at every instant, so that an interrupted run loses nothing: either the save
// file exists (the next run starts again from it), or the new data file is complete and its
// header's modified flag is 1 until every index is complete (the door refuses such a file and
// the next run rebuilds from it).
#include "rebuild/rebuild.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "engine/btree/btree.h"
#include "engine/btree/btree_internal.h"
#include "engine/dos_file.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/run_lock.h"
#include "platform/termination.h"
#include "screen/text_utils.h"

namespace kevsan {

RebuildCounts LastRebuildCounts;

namespace {

// I/O result of a text-file write that could not write every byte (disk full).
constexpr int DiskWriteError = 101;

// The problem report: a DOS text file, written through the host layer so that its failures
// are real I/O results (and can be injected in tests).
struct ProblemReport {
    std::string name;
    int fd = -1;
    uint32_t position = 0;
    int ioResult = 0;   // first non-zero I/O result of this run
    bool keep = false;  // add to the existing report instead of emptying it
    bool named = true;  // its name is durable (false from its creation to a directory commit)

    bool Write(const void* bytes, uint32_t count) {
        if (ioResult != 0) return false;
        uint16_t err = 0;
        int32_t n = HostWrite(fd, position, bytes, count, err);
        if (n < 0) {
            ioResult = err != 0 ? err : DiskWriteError;
            return false;
        }
        position += uint32_t(n);
        if (uint32_t(n) != count) {
            ioResult = DiskWriteError;
            return false;
        }
        return true;
    }
    // Makes the entries written so far durable, and the report's name after its creation; a
    // failed commit counts as a failed write.
    bool Commit() {
        if (fd < 0 || ioResult != 0) return ioResult == 0;
        uint16_t err = 0;
        if (!HostCommit(fd, err) || (!named && !HostCommitDirectory(name, err))) {
            ioResult = err != 0 ? err : DosGeneralFailure;
            return false;
        }
        named = true;
        return true;
    }
    void Close() {
        if (fd < 0) return;
        uint16_t err = 0;
        HostClose(fd, err);  // errors are ignored, as for any report close
        fd = -1;
    }
};

// Which sections of the save file the data pass accounted for: the header slot, every section
// of a salvaged chain, every slot on the free chain, and every head it reported unreadable.
// Whatever is left was lost without a trace in the report; its count decides whether the save
// file must be kept. A map that cannot be had (no heap) accounts for nothing.
struct SectionMap {
    static constexpr uint32_t WindowBytes = 32768;
    uint8_t* bits = nullptr;
    int32_t sections = 0;
    int32_t marked = 0;
    // The save file's bytes from windowStart, read for the links of salvaged chains (none when
    // the heap has no room: each link is then read alone).
    uint8_t* window = nullptr;
    int32_t windowStart = 0;
    int32_t windowLength = 0;

    bool Make(int32_t fileSize, int32_t sectionLength) {
        sections = int32_t((int64_t(fileSize) + sectionLength - 1) / sectionLength);
        const uint32_t bytes = uint32_t(sections) / 8 + 1;
        if (!HeapHas(int32_t(bytes))) return false;
        bits = static_cast<uint8_t*>(HeapAlloc(bytes));
        if (bits == nullptr) return false;
        std::memset(bits, 0, bytes);
        Mark(0);
        if (HeapHas(int32_t(WindowBytes))) window = static_cast<uint8_t*>(HeapAlloc(WindowBytes));
        windowLength = 0;
        return true;
    }
    void Release() {
        HeapFree(bits);
        HeapFree(window);
        bits = window = nullptr;
        windowLength = 0;
    }
    bool Marked(int32_t n) const { return bits[n / 8] & (1u << (n % 8)); }
    void Mark(int32_t n) {
        if (bits == nullptr || n < 0 || n >= sections || Marked(n)) return;
        bits[n / 8] = uint8_t(bits[n / 8] | (1u << (n % 8)));
        ++marked;
    }
    int32_t Unaccounted() const { return sections - marked; }
};

// The status a failed step left, kept to be reported later, after other operations have reset
// it.
struct StatusCopy {
    int16_t error = 0;
    uint16_t dosCode = 0;
    uint16_t dosFunction = 0;
    char dosFile[sizeof DosErrorFile] = {};

    void Save() {
        error = EngineError;
        dosCode = DosErrorCode;
        dosFunction = DosErrorFunction;
        std::memcpy(dosFile, DosErrorFile, sizeof dosFile);
    }
    void Restore() const {
        Finish(error);
        DosErrorCode = dosCode;
        DosErrorFunction = dosFunction;
        std::memcpy(DosErrorFile, dosFile, sizeof dosFile);
    }
};

// The key passes' window of slots: [slots.first, slots.first + slots.count) of this pass, read
// in runs of consecutive slots (GetRecords). `keepFrom` is the first slot after the last
// record, from where the slots ahead may be the continuations of the next one. Its bytes are
// the file's as long as the data file's change count is the one taken after the run was read:
// once anything may have written the file (a duplicate's deletion, a hook), the window is read
// again from `keepFrom` before a byte of it is used.
struct KeyPassWindow {
    KeyPassWindow(uint8_t* bytes, int32_t capacity, int32_t slotBytes)
        : bytes(bytes), capacity(capacity), slotBytes(slotBytes) {
        slots.first = 1;
        slots.bytes = bytes;
    }

    // Makes slot r readable, reading the next run when r is past the window or the file may
    // have changed. False when the pass must stop with the status the failing read left.
    bool Hold(IndexedFile* file, int32_t r, int32_t records) {
        if (!stale && r != slots.first + slots.count) return true;
        if (runFailed && !stale) {
            runFailure.Restore();
            return false;
        }
        runFailed = false;
        // Read from here, keeping the slots since the last record; after a change those are
        // read again too (unless the record is longer than the window).
        int32_t from = r;
        int32_t kept = r - keepFrom;
        if (stale) {
            if (kept < capacity) from = keepFrom;
            kept = 0;
        }
        if (kept >= capacity) kept = 0;  // a record longer than the window
        std::memmove(bytes, bytes + size_t(from - kept - slots.first) * size_t(slotBytes),
                     size_t(kept) * size_t(slotBytes));
        slots.first = from - kept;
        int32_t got = 0;
        GetRecords(file, from, std::min(capacity - kept, records - from + 1),
                   bytes + size_t(kept) * size_t(slotBytes), got);
        slots.count = kept + got;
        changes = DosFileChanges(file->dataFile);
        stale = false;
        if (!EngineOk) {
            if (from + got <= r) return false;
            // The run stopped at a failing slot: the records before it are taken as GetRecord
            // of each would have given them, and the failure is reported on reaching that slot.
            runFailure.Save();
            runFailed = true;
        }
        return true;
    }

    const uint8_t* Slot(int32_t r) const {
        return slots.bytes + size_t(r - slots.first) * size_t(slotBytes);
    }

    void CheckChanges(IndexedFile* file) { stale = DosFileChanges(file->dataFile) != changes; }

    // The pass goes on reading from slot r, the first after the last record taken elsewhere.
    void StartAt(int32_t r) {
        slots.first = r;
        slots.count = 0;
        keepFrom = r;
        stale = false;
        runFailed = false;
    }

    SlotsRead slots;
    int32_t keepFrom = 1;

  private:
    uint8_t* bytes;     // the window itself, which slots.bytes shows
    int32_t capacity;   // slots the window holds
    int32_t slotBytes;  // bytes of a slot
    uint32_t changes = 0;
    bool stale = false;  // the file may have changed since the window was read
    StatusCopy runFailure;
    bool runFailed = false;
};

// Where one key pass is: the slot it took or passed over last, and where it takes the next
// record from (the kept records from `next` on, else the window, else slot by slot).
struct KeyPass {
    KeyPass(uint8_t* windowBytes, int32_t windowSlots, int32_t slotBytes, int32_t records)
        : window(windowBytes, windowSlots, slotBytes), windowSlots(windowSlots), records(records) {}

    KeyPassWindow window;
    const int32_t windowSlots;  // fewer than 2: the slots are read one by one
    const int32_t records;      // the last slot
    int32_t r = 0;
    bool fromKept = false;
    int32_t next = 0;  // the kept record to take next
};

// A record of a key pass: its number, its length and the bytes its keys are built from, which
// lie among the kept records, in the window (its head slot) or in convertBuffer (put together).
struct PassRecord {
    enum class From : uint8_t { Kept, Window, Buffer };
    int32_t number = 0;
    uint16_t length = 0;
    const uint8_t* bytes = nullptr;
    From from = From::Buffer;
};

// What the key passes need of each record: its number, its length and its first `keyBytes`
// bytes (all the key builder reads; zeros beyond a shorter record, as a reading leaves them), in
// record order. The data pass keeps them as it appends the records to the new file; when it
// could not (something else wrote the file meanwhile), the first key pass keeps them as it
// reads. A key pass takes its records from here instead of reading the data file while the
// file's change count is `changes`: nothing has written the file since the entries were taken,
// so a reading would give these same bytes. The entries are always the file's first records
// in use, every one of them up to the last entry: a pass reads on from the slot after it.
// Bounded (records beyond are read); none at all when there is no room to spare.
//
// Where the entries live: with a large host cache, in host memory whose bytes the cache lends
// out of its budget (`lent`), room for every record up to half the budget: the cache holds that
// much less while the store lives, so the two together stay within the budget, and the program's
// heap (which bounds what the engine's own operations may take) is not touched. Otherwise (a
// small budget, whose blocks are worth more than a reading saved, or no cache) in the heap, at
// most the smaller of MaxBytes and a quarter of the budget, beside the cache.
struct KeptRecords {
    static constexpr uint32_t MaxBytes = 4u * 1024u * 1024u;
    static constexpr uint32_t HeapLeftFree = 4u * 1024u * 1024u;
    static constexpr uint64_t LendingBudget = 16u * 1024u * 1024u;
    // Once the records are known, lent entries and the cache together keep to RoomBase plus
    // RoomPerRecord a record: the cache lends what it could hold beyond that too (`lentBeside`)
    // while the entries live, so that a run's memory stays within a fixed part and about 100
    // bytes a record at every size, not only within the budget.
    static constexpr uint64_t RoomPerRecord = 100;
    static constexpr uint64_t RoomBase = 4u * 1024u * 1024u;
    uint8_t* bytes = nullptr;
    uint32_t stride = 0;
    int32_t capacity = 0;
    int32_t count = 0;
    // The entries are the file's while its change count is `changes` (once the key passes
    // have taken it); false while they are being taken, or once the file changed under them.
    bool valid = false;
    // The first key pass takes the entries as it reads (the data pass gave none).
    bool filling = false;
    uint32_t changes = 0;
    // Budget the host cache lent: for the entries' bytes (0: they are in the heap), and beside
    // them, so that the cache and the entries keep to RoomPerRecord.
    uint64_t lent = 0;
    uint64_t lentBeside = 0;

    // Room for the first `records` records (fewer when that passes the bound).
    void Make(int64_t records, uint16_t keyBytes) {
        stride = 4 + 2 + uint32_t(keyBytes);
        if (records > 0 && MakeLent(records)) return;
        // A quarter of the host cache's budget at most: a run given a small budget keeps its
        // memory small.
        const uint64_t most = std::min<uint64_t>(MaxBytes, HostCacheBudget() / 4);
        const int64_t want = std::min<int64_t>(records * stride, int64_t(most));
        capacity = int32_t(want / stride);
        // Only with room to spare: the key passes' deletions may want a free map.
        if (capacity <= 0 || !HeapHas(int32_t(want + HeapLeftFree))) {
            capacity = 0;
            return;
        }
        bytes = static_cast<uint8_t*>(HeapAlloc(uint32_t(want)));
        if (bytes == nullptr) capacity = 0;
    }
    // The entries in host memory lent by the cache; false (nothing lent) when the budget is
    // small, the cache is off or has nothing to lend, or there is no such memory.
    bool MakeLent(int64_t records) {
        const uint64_t budget = HostCacheBudget();
        if (budget < LendingBudget) return false;
        const uint64_t got =
            HostCacheLend(std::min<uint64_t>(uint64_t(records) * stride, budget / 2));
        const uint64_t n = std::min<uint64_t>(got / stride, uint64_t(INT32_MAX));
        // Pages are taken as entries are added: room not used costs no memory.
        if (n > 0) bytes = static_cast<uint8_t*>(std::malloc(size_t(n) * stride));
        if (bytes == nullptr) {
            HostCacheGiveBack(got);
            return false;
        }
        lent = got;
        capacity = int32_t(n);
        return true;
    }
    // The key passes begin with `records` records. Lent entries that are the file's give back
    // the room they do not use; the cache then keeps to what is left of the records' room.
    void Fit(int64_t records) {
        if (lent == 0 || !valid || count <= 0) return;
        const uint64_t used = uint64_t(count) * stride;
        if (count < capacity) {
            lent -= HostCacheGiveBack(lent - used);
            capacity = count;
            if (auto* smaller = static_cast<uint8_t*>(std::realloc(bytes, used))) bytes = smaller;
        }
        const uint64_t room =
            RoomBase + uint64_t(std::max<int64_t>(records, count)) * RoomPerRecord;
        const uint64_t cache = HostCacheBudget() - std::min(lent, HostCacheBudget());
        if (room > lent && cache > room - lent) lentBeside = HostCacheLend(cache - (room - lent));
    }
    void Release() {
        if (lent > 0) {
            std::free(bytes);
        } else {
            HeapFree(bytes);
        }
        HostCacheGiveBack(lent + lentBeside);
        bytes = nullptr;
        lent = lentBeside = 0;
        capacity = count = 0;
        valid = filling = false;
    }
    // Forgets the entries: they are no longer the file's.
    void Drop() {
        count = 0;
        valid = false;
    }
    bool Full() const { return count >= capacity; }
    // A record as a reading gives it: `record` holds at least keyBytes bytes.
    void Add(int32_t r, uint16_t length, const uint8_t* record) {
        if (count >= capacity) return;
        uint8_t* at = bytes + size_t(count++) * stride;
        PutI32(at, r);
        PutU16(at + 4, length);
        std::memcpy(at + 6, record, stride - 6);
    }
    // A record as it was written, `length` bytes at `record`.
    void AddWritten(int32_t r, uint16_t length, const uint8_t* record) {
        if (count >= capacity) return;
        uint8_t* at = bytes + size_t(count++) * stride;
        PutI32(at, r);
        PutU16(at + 4, length);
        const uint32_t n = std::min<uint32_t>(length, stride - 6);
        std::memcpy(at + 6, record, n);
        std::memset(at + 6 + n, 0, stride - 6 - n);
    }
    // The run deleted record r (a duplicate) and nothing else: the other records' bytes are as
    // they were, so the entries stay the file's once r's is marked gone (number 0, which no
    // record has); a pass passes over such an entry.
    void Forget(int32_t r) {
        int32_t lo = 0, hi = count;  // the numbers rise
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (Number(mid) < r) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < count && Number(lo) == r) PutI32(bytes + size_t(lo) * stride, 0);
    }
    int32_t Number(int32_t i) const { return GetI32(bytes + size_t(i) * stride); }
    uint16_t Length(int32_t i) const { return GetU16(bytes + size_t(i) * stride + 4); }
    const uint8_t* Record(int32_t i) const { return bytes + size_t(i) * stride + 6; }
};

struct RebuildRun {
    std::string dataName, indexName, saveName;
    bool separateSave = false;
    KeyDescriptor keys[MaxKeys] = {};
    uint16_t keyCount = 0;
    int32_t newRecordLength = 0;
    int32_t oldSectionLength = 0;
    uint16_t extraBytes = 0;
    KeyBuilder keyBuilder = nullptr;
    RecordConverter converter = nullptr;
    RecordReads reads;

    IndexedFile* file = nullptr;
    DosFile saveFile;
    uint8_t* readBuffer = nullptr;
    uint32_t readSize = 0;
    uint8_t* convertBuffer = nullptr;
    uint32_t convertSize = 0;
    // Key passes only: convertBuffer is zero from here to its end.
    uint32_t convertDirtyEnd = 0;
    ProblemReport report;
    SectionMap sectionMap;
    KeptRecords kept;
    int32_t saveSections = 0;  // sections of the save file, whole or cut off by its end
    // The save file has been deleted or kept as BAK: from here the new data file and the
    // report are all there is of the old data.
    bool saveGone = false;
    uint16_t lockErr = 0;  // of the last run lock refresh
    // Key passes: runs of slots read in one operation, from which each record and its
    // continuations (written before its head) are taken without reading a slot twice.
    static constexpr uint32_t SlotWindowBytes = 8192;
    uint8_t slotWindow[SlotWindowBytes];
    // Data pass: the sections of the chain just read, head first, and the block of the save
    // file the search for the next head goes on from (nothing writes the save file).
    int32_t chainSections[MaxChainSections];
    RawScanBlock scanBlock;

    std::string FileName(const std::string& base, const char* extension) const {
        std::string result;
        ForceExtension(result, base, extension);
        return result;
    }

    void ReleaseRecordBuffers() {
        HeapFree(readBuffer);
        HeapFree(convertBuffer);
        readBuffer = convertBuffer = nullptr;
        readSize = convertSize = 0;
    }
    void ReleaseBuffers() {
        kept.Release();
        ReleaseRecordBuffers();
    }

    // The convert buffer must also hold one section of the new data file (the key pass reads
    // single sections into it), whatever the converter's extra bytes.
    uint32_t ConvertSizeFor(uint32_t length) const {
        return std::max<uint32_t>(length + extraBytes, uint32_t(newRecordLength));
    }

    bool AllocateBuffers(uint32_t length) {
        uint32_t convert = ConvertSizeFor(length);
        if (!HeapHas(int32_t(length))) return false;
        readBuffer = static_cast<uint8_t*>(HeapAlloc(length));
        if (readBuffer == nullptr) return false;
        if (!HeapHas(int32_t(convert))) {
            ReleaseRecordBuffers();
            return false;
        }
        convertBuffer = static_cast<uint8_t*>(HeapAlloc(convert));
        if (convertBuffer == nullptr) {
            ReleaseRecordBuffers();
            return false;
        }
        readSize = length;
        convertSize = convert;
        return true;
    }

    // Where the data pass reads each record. The plain copy's result is the record itself (a
    // head found by the scan starts with four zero bytes, so it never refuses one): such a
    // record is read straight into convertBuffer, which holds at least readSize bytes.
    uint8_t* RecordTarget() const {
        return converter == CopyLiveRecord ? convertBuffer : readBuffer;
    }

    // False with every buffer released. The kept records give way rather than the record:
    // the run salvages what it would salvage without them.
    bool GrowRecordBuffers(uint32_t length) {
        if (length <= readSize) return true;
        ReleaseRecordBuffers();
        if (AllocateBuffers(length)) return true;
        if (kept.bytes == nullptr || kept.lent > 0)
            return false;  // lent entries are not the heap's
        kept.Release();
        return AllocateBuffers(length);
    }

    // The records the key passes need can be kept: a key builder that reads only their first
    // bytes and no hook that reads them.
    bool KeepsRecords() const {
        return keyCount >= 1 && KeyBytesAreEnough() && reads.keyBytes <= convertSize;
    }

    // Key builders read fixed offsets, so the bytes beyond a short record must read as zeros,
    // never as bytes of an earlier record. The data pass leaves anything there (the converter
    // may write more than it keeps), so the key passes start from a zeroed buffer and then
    // clear only what each record read dirtied.
    void ZeroConvertBuffer() {
        std::memset(convertBuffer, 0, convertSize);
        convertDirtyEnd = 0;
    }
    void Dirtied(uint32_t length) { convertDirtyEnd = std::max(convertDirtyEnd, length); }
    void ClearBeyond(uint32_t length) {
        if (convertDirtyEnd > length)
            std::memset(convertBuffer + length, 0, convertDirtyEnd - length);
        convertDirtyEnd = length;
    }

    void AbortRebuild(int16_t code, bool releaseBuffers) {
        // The DOS error of the failure is what the caller reports, not that of the clean-up.
        const uint16_t dosCode = DosErrorCode;
        const uint16_t dosFunction = DosErrorFunction;
        char dosFile[sizeof DosErrorFile];
        std::memcpy(dosFile, DosErrorFile, sizeof dosFile);
        CloseDosFile(saveFile);
        sectionMap.Release();
        if (releaseBuffers) ReleaseBuffers();
        if (file != nullptr) CloseIndexedFile(file);
        report.Close();
        Fail(code);
        DosErrorCode = dosCode;
        DosErrorFunction = dosFunction;
        std::memcpy(DosErrorFile, dosFile, sizeof dosFile);
    }

    // Writes one entry of the problem report; false when writing failed (ioResult is set).
    // An entry goes to the file in one write, so that a power loss keeps a prefix of it (whole
    // sectors) and never a later part without an earlier one. The dump is the record's bytes as
    // they are, with no line end: the next entry follows directly.
    bool ReportProblem(bool duplicate, const std::string& key, uint16_t keyNo, uint32_t length) {
        if (report.fd < 0 && !OpenReport()) return false;
        std::string entry;
        if (duplicate) {
            entry = "Key " + key + "\r\nwith Number " + NumberText(keyNo) + " duplicate!\r\n";
        } else {
            entry = "Data not readable\r\n";
        }
        entry += "Dump follows\r\n";
        entry.append(reinterpret_cast<const char*>(convertBuffer), length);
        return report.Write(entry.data(), uint32_t(entry.size()));
    }

    int16_t ReportFailureCode() const { return int16_t(ErrReportWriteBase + report.ioResult); }

    bool CallHook(int16_t keyNo, int32_t read, int32_t added, uint16_t length,
                  const uint8_t* record) {
        if (ProgressHook == nullptr) return true;
        ProgressHook(keyNo, read, added, record, length);
        return EngineOk;
    }
    bool CallHook(int16_t keyNo, int32_t read, int32_t added, uint16_t length) {
        return CallHook(keyNo, read, added, length, convertBuffer);
    }

    // Key k of a record as the key passes add it: cut to MaxKeyLength bytes, zero past its
    // length, in place when the caller's builder writes keys so.
    KeyString BuildKey(const uint8_t* record, uint16_t k) const {
        KeyString key;
        if (reads.buildKeyInto != nullptr) {
            key.bytes[0] = reads.buildKeyInto(record, k, key.bytes + 1);
        } else {
            key = MakeKeyString(keyBuilder(record, k));
        }
        return key;
    }
    static std::string KeyText(const KeyString& key) {
        return std::string(reinterpret_cast<const char*>(key.bytes + 1), size_t(key.length()));
    }

    // A duplicate's deletion goes on past a key that is not there to delete.
    static bool DeletionGoesOn() { return EngineOk || EngineError == ErrKeyNotFound; }

    // Nothing but the key builder reads a record, and it only its first reads.keyBytes bytes.
    bool KeyBytesAreEnough() const {
        return reads.keyBytes > 0 && (!reads.hookReadsRecord || ProgressHook == nullptr);
    }

    // A record whose first reads.keyBytes bytes its head slot holds, when nothing else reads
    // the record: the key passes then build its keys from that slot as it lies in the window.
    const uint8_t* RecordInWindow(const KeyPassWindow& window, int32_t r, uint16_t& length) const {
        if (!KeyBytesAreEnough()) return nullptr;
        uint16_t headCount = 0;
        if (!VarRecordWithinSlots(file, r, window.slots, nullptr, length, headCount) ||
            headCount < reads.keyBytes)
            return nullptr;
        return window.Slot(r);
    }

    // The whole of a kept record, for the report: read into convertBuffer, the status left as
    // it was (the duplicate's). False, with the reading's failure, when it cannot be read.
    bool ReadKeptRecord(int32_t r, uint16_t length) {
        StatusCopy status;
        status.Save();
        const bool driveNotReady = DriveNotReady, criticalErrorSeen = CriticalErrorSeen;
        uint16_t got = 0;
        GetVarRecord(file, r, convertBuffer, got);
        if (!EngineOk) return false;
        Dirtied(got);
        ClearBeyond(length);
        status.Restore();
        DriveNotReady = driveNotReady;
        CriticalErrorSeen = criticalErrorSeen;
        return true;
    }

    // A source still marked modified may be the output of a rebuild stopped after its data
    // pass. The report then holds the only copy of what that run could not salvage (its save
    // file is gone), so this run adds to the report instead of emptying it.
    void KeepReportOf(uint8_t sourceFlag) {
        report.keep = sourceFlag == 1;
        if (!report.keep) return;
        uint16_t err = 0;
        int fd = HostOpen(FileName(dataName, "MSG"), true, err);
        if (fd < 0) return;
        uint32_t length = 0;
        LastRebuildCounts.earlierReport = HostLength(fd, length, err) && length > 0;
        HostClose(fd, err);
    }

    void Run();
    bool MapSections();
    bool MarkChain(int32_t head);
    void MarkSections(uint16_t count);
    bool KeepOrDeleteSave();
    bool RoomForKeyPasses();
    bool LetSaveGo();
    bool MoveDataAside();
    bool OpenReport();
    bool DataPass();
    bool KeyPasses();
    enum class Took : uint8_t { Record, End, Failed };
    Took TakeRecord(KeyPass& pass, PassRecord& record);
    Took Assembled(int32_t r, uint16_t length, PassRecord& record);
    bool RemoveDuplicate(const KeyPass& pass, const PassRecord& record, uint16_t k,
                         const std::string& key);
};

// Step 4: the old data file becomes the save file. A save file that exists already is the
// untouched source of an interrupted run and is used as it is; it is never overwritten.
bool RebuildRun::MoveDataAside() {
    std::string dataFileName = FileName(dataName, "DAT");
    std::string saveFileName = FileName(saveName, "SAV");
    DosFile data;
    InitDosFile(data, dataFileName);
    DosRenameFile(data, saveFileName);
    if (EngineOk) {
        LastRebuildCounts.oldData = OldData::InSaveFile;
        // The new data file will take the old name: the save file's must be durable first,
        // or a power loss could leave the new file and no old one.
        CommitDosDirectory(saveFileName);
        if (EngineOk && separateSave) CommitDosDirectory(dataFileName);
        if (!EngineOk) return false;
        DosFile save;
        InitDosFile(save, saveFileName);
        OpenDosFile(save, false, true);
        uint8_t flag = 0;
        if (EngineOk) ReadDosAt(save, 20, 1, &flag);
        CloseDosFile(save);
        ResetStatus();
        KeepReportOf(flag);
        return true;
    }
    if (DosNameExists(saveFileName)) {
        // The save file of an interrupted run is then the only copy of the old data, and the
        // next step replaces the data file: it must open as a file first (a directory of that
        // name, say, must stop the run here, with the data file still in place).
        ResetStatus();
        DosFile save;
        InitDosFile(save, saveFileName);
        OpenDosFile(save, false, false);
        if (!EngineOk) return false;
        // The save file may itself be a marked data file that an earlier run moved aside
        // before it was stopped too: its flag decides as well as a renamed data file's.
        uint8_t flag = 0;
        ReadDosAt(save, 20, 1, &flag);
        if (!EngineOk) flag = 0;  // a save file shorter than a header: nothing to go by
        ResetStatus();
        CloseDosFile(save);
        if (!EngineOk) return false;
        KeepReportOf(flag);
        return true;
    }
    if (!separateSave) {
        Fail(ErrCannotSave);
        return false;
    }
    ResetStatus();
    DosFile index;
    InitDosFile(index, FileName(indexName, "IX"));
    DeleteDosFile(index);
    ResetStatus();
    CopyDosFile(dataFileName, saveFileName, true);
    return EngineOk;
}

// The report is created (or emptied) at the first problem of a run, unless earlier entries
// must be kept; then it is opened at its end, and created only when it does not exist.
bool RebuildRun::OpenReport() {
    uint16_t err = 0;
    report.position = 0;
    if (report.keep) {
        report.fd = HostOpen(report.name, false, err, ShareMode::Compatibility);
        if (report.fd >= 0) {
            if (HostLength(report.fd, report.position, err)) return true;
            report.Close();
            report.ioResult = err != 0 ? err : DosAccessDenied;
            return false;
        }
        if (err != DosFileNotFound) {
            report.ioResult = err != 0 ? err : DosAccessDenied;
            return false;
        }
    }
    report.fd = HostCreate(report.name, err);
    if (report.fd < 0) {
        report.ioResult = err != 0 ? err : DosAccessDenied;
        return false;
    }
    report.named = false;
    return true;
}

// Whether two DOS names (without extension) lie in one directory.
bool SameDirectory(const std::string& a, const std::string& b) {
    auto dir = [](const std::string& name) {
        size_t cut = name.find_last_of("\\/");
        std::string d = cut == std::string::npos ? std::string() : name.substr(0, cut);
        for (char& c : d) c = c == '/' ? '\\' : char(std::toupper(uint8_t(c)));
        return d;
    };
    return dir(a) == dir(b);
}

// Reads the head section of a broken chain into convertBuffer, as much of it as the save file
// still holds. Answers the number of bytes read, or -1 after a failure of the read itself.
int32_t ReadBrokenHead(DosFile& saveFile, int32_t position, int32_t sectionLength,
                       uint8_t* buffer) {
    SeekDosFile(saveFile, position * sectionLength);
    if (!EngineOk) return -1;
    uint16_t got = 0;
    ReadDosFile(saveFile, buffer, uint16_t(sectionLength), got);
    return EngineOk ? int32_t(got) : -1;
}

// The four bytes at `at` of the save file, as a little-endian number; false after a failed read.
bool ReadI32At(DosFile& saveFile, int32_t at, SectionMap& map, int32_t& link) {
    if (map.window != nullptr &&
        (at < map.windowStart || at + 4 > map.windowStart + map.windowLength)) {
        // A chain's sections lie near its head, on either side: one read serves them all.
        map.windowStart = std::max(0, at - int32_t(SectionMap::WindowBytes / 2));
        map.windowLength = 0;
        SeekDosFile(saveFile, map.windowStart);
        uint16_t got = 0;
        if (EngineOk) ReadDosFile(saveFile, map.window, uint16_t(SectionMap::WindowBytes), got);
        if (!EngineOk) return false;
        map.windowLength = got;
    }
    if (map.window != nullptr && at + 4 <= map.windowStart + map.windowLength) {
        link = GetI32(map.window + (at - map.windowStart));
        return true;
    }
    uint8_t bytes[4] = {};
    ReadDosAt(saveFile, at, 4, bytes);
    link = GetI32(bytes);
    return EngineOk;
}

// The link field of section n of the save file.
bool ReadLink(DosFile& saveFile, int32_t sectionLength, int32_t n, SectionMap& map, int32_t& link) {
    return ReadI32At(saveFile, n * sectionLength + sectionLength - 4, map, link);
}

// Sizes the map and accounts for the header slot and the free chain of the save file (a chain
// that leaves the file, loops or meets a section in use ends there).
bool RebuildRun::MapSections() {
    int32_t size = 0;
    DosFileSize(saveFile, size);
    if (!EngineOk) return false;
    saveSections = int32_t((int64_t(size) + oldSectionLength - 1) / oldSectionLength);
    if (!sectionMap.Make(size, oldSectionLength)) return true;
    uint8_t header[8] = {};
    if (size < int32_t(sizeof header)) return true;
    ReadDosAt(saveFile, 0, int32_t(sizeof header), header);
    if (!EngineOk) return false;
    int32_t slot = GetI32(header);
    for (int32_t steps = 0; slot > 0 && slot < sectionMap.sections && steps < sectionMap.sections;
         ++steps) {
        if (sectionMap.Marked(slot) || int64_t(slot + 1) * oldSectionLength > size) break;
        int32_t next = 0;
        if (!ReadI32At(saveFile, slot * oldSectionLength, sectionMap, next)) return false;
        if (next == 0) break;  // four zero bytes: a record in use, not a free slot
        sectionMap.Mark(slot);
        slot = next;
    }
    return true;
}

// Accounts for the sections of the chain just salvaged from its head (as ReadRawVarRecord
// followed it: at most MaxChainSections continuations).
bool RebuildRun::MarkChain(int32_t head) {
    if (sectionMap.bits == nullptr) return true;
    sectionMap.Mark(head);
    int32_t link = 0;
    if (!ReadLink(saveFile, oldSectionLength, head, sectionMap, link)) return false;
    for (uint32_t i = 0; link > 0 && link < sectionMap.sections && i < MaxChainSections; ++i) {
        sectionMap.Mark(link);
        if (!ReadLink(saveFile, oldSectionLength, link, sectionMap, link)) return false;
    }
    return true;
}

// The same accounting from the sections the reading of the chain has just given: a chain read
// whole has every link in the file and fewer than MaxChainSections continuations, so these are
// the sections MarkChain would follow, without reading the links again.
void RebuildRun::MarkSections(uint16_t count) {
    if (sectionMap.bits == nullptr) return;
    for (uint16_t i = 0; i < count; ++i) sectionMap.Mark(chainSections[i]);
}

// End of the data pass, with the new file flushed and the save file closed. A save file of
// which anything was not salvaged keeps its bytes as BAK (an older BAK gives way); one of which
// nothing was lost is deleted. Either way the save name is free afterwards.
bool RebuildRun::KeepOrDeleteSave() {
    RebuildCounts& c = LastRebuildCounts;
    const bool mapped = sectionMap.bits != nullptr;
    c.notSalvaged = mapped ? sectionMap.Unaccounted() : 0;
    sectionMap.Release();
    if (mapped && c.unreadable == 0 && c.notSalvaged == 0) {
        DeleteDosFile(saveFile);
        return EngineOk;
    }
    const std::string bakName = FileName(saveName, "BAK");
    const bool olderBak = DosNameExists(bakName);
    ResetStatus();  // the look for an older BAK may have recorded "not found"
    if (olderBak && report.keep) {
        // The source is a marked data file: most often the output of a rebuild that was
        // stopped in its key passes, whose BAK holds the old data that rebuild could not
        // salvage. That BAK stays. What this run did not account for in such a file (slots
        // that rebuild freed, its header not yet written) was dumped whole to the report.
        DeleteDosFile(saveFile);
        if (!EngineOk) return false;
        c.earlierBak = true;
        return true;
    }
    if (olderBak) {
        DosFile older;
        InitDosFile(older, bakName);
        DeleteDosFile(older);
        if (!EngineOk) return false;
        // The older BAK's deletion is durable before the rename that takes its name.
        CommitDosDirectory(bakName);
        if (!EngineOk) return false;
    }
    DosRenameFile(saveFile, bakName);
    if (!EngineOk) return false;
    c.keptAsBak = true;
    return true;
}

// Whether the disk that holds the index, and the one that holds the report, are known to have
// room for the most the key passes can still write with the save file in place. A tree whose
// pages hold at least 31 entries each (all but its root: a split leaves 31 on either side, a
// deletion borrows or merges below that) has at most n / 31 + 1 pages for n entries, and a page
// freed by a merge is taken again before a new one; every key has at most one entry per slot of
// the data file, so its rows stay below slots / 30 + 8, beside the header row. Each record is
// reported at most once, a duplicate's entry being its bytes (within its slots) and a heading of
// under 80 bytes. The margin covers the file system's own blocks and what the host layer still
// holds of the index.
bool RebuildRun::RoomForKeyPasses() {
    if (keyCount == 0) return true;  // no key pass writes anything
    const uint64_t slots = uint64_t(std::max(file->states[0]->slotsUsed, int32_t(0)));
    const uint64_t index = (slots / 30 + 9) * uint64_t(file->RowSize);
    const uint64_t duplicates = slots * (uint64_t(newRecordLength) + 80);
    const uint64_t need = index + duplicates + (uint64_t(1) << 20);
    uint64_t room = 0;
    uint16_t err = 0;
    if (!HostFreeBytes(FileName(indexName, "IX"), room, err) || room < need) return false;
    if (!SameDirectory(dataName, indexName) &&
        (!HostFreeBytes(FileName(dataName, "MSG"), room, err) || room < need))
        return false;
    return true;
}

// The save file goes, with the new data file committed (flag 1): first the report's entries
// and the names of the new files are made durable (the report sits beside the data file, so
// the directory commit covers its name), then the save file is deleted or kept as BAK and the
// run lock moves to the new data file. False when the run was stopped (it is aborted then).
bool RebuildRun::LetSaveGo() {
    report.named = true;
    if (!report.Commit()) {
        AbortRebuild(ReportFailureCode(), true);
        return false;
    }
    CommitDosDirectory(FileName(dataName, "DAT"));
    if (EngineOk && keyCount > 0 && !SameDirectory(dataName, indexName))
        CommitDosDirectory(FileName(indexName, "IX"));
    if (EngineOk) KeepOrDeleteSave();
    if (!EngineOk) {
        AbortRebuild(EngineError, true);
        return false;
    }
    saveGone = true;
    // The new data file carries the run lock from here on; the refresh lets go of the save
    // file. Should it fail, the lock keeps holding what it held, which guards as well.
    RefreshRunLock(dataName, lockErr);
    LastRebuildCounts.oldData = OldData::InMarkedData;
    return true;
}

bool RebuildRun::DataPass() {
    if (!MapSections()) {
        AbortRebuild(EngineError, true);
        return false;
    }
    int32_t position = 0;
    int32_t read = 0;
    int32_t added = 0;
    uint16_t lastAdded = 0;
    // The records are kept as they are appended, as long as nothing else writes the new file
    // (a hook could): `keptUntil` is its change count after the last append. The file is
    // fresh, so the records take increasing numbers, each after the last's sections.
    if (KeepsRecords()) kept.Make(saveSections, reads.keyBytes);
    bool keeping = kept.bytes != nullptr;
    uint32_t keptUntil = DosFileChanges(file->dataFile);
    int32_t lastKept = 0;
    for (;;) {
        uint16_t length = 0;
        // The record is read whole when the buffer holds it (the position then moves to its
        // head), else only measured; nothing writes the save file in between.
        uint16_t sectionCount = 0;
        ReadRawVarRecordWithin(saveFile, uint16_t(oldSectionLength), position, RecordTarget(),
                               readSize, length, MaxChainSections, chainSections, sectionCount,
                               &scanBlock);
        if (!EngineOk && EngineError == ErrBrokenChain) {
            // A chain that cannot be followed: its head section goes to the report and the
            // search goes on behind that head.
            ResetStatus();
            int32_t got = ReadBrokenHead(saveFile, position, oldSectionLength, convertBuffer);
            if (got < 0) {
                AbortRebuild(EngineError, true);
                return false;
            }
            if (!ReportProblem(false, std::string(), 0, uint32_t(got))) {
                AbortRebuild(ReportFailureCode(), true);
                return false;
            }
            sectionMap.Mark(position);
            ++LastRebuildCounts.unreadable;
            continue;
        }
        if (!EngineOk) {
            AbortRebuild(EngineError, true);
            return false;
        }
        if (length == 0) {  // the save file is exhausted
            kept.valid = keeping && DosFileChanges(file->dataFile) == keptUntil;
            if (!kept.valid) kept.Drop();
            return true;
        }
        if (length > readSize) {
            // Only measured: the buffers grow and the record is read again into them.
            if (!GrowRecordBuffers(length)) {
                AbortRebuild(ErrRebuildNoHeap, false);  // the buffers are already released
                return false;
            }
            ReadRawVarRecord(saveFile, uint16_t(oldSectionLength), position, false, RecordTarget(),
                             length, MaxChainSections);
            if (!EngineOk) {
                AbortRebuild(EngineError, true);
                return false;
            }
            if (!MarkChain(position)) {
                AbortRebuild(EngineError, true);
                return false;
            }
        } else {
            MarkSections(sectionCount);
        }
        ++read;
        uint16_t converted = length;
        if (converter == CopyLiveRecord || converter(readBuffer, convertBuffer, converted)) {
            int32_t recordNo = 0;
            keeping =
                keeping && kept.bytes != nullptr && DosFileChanges(file->dataFile) == keptUntil;
            AddVarRecord(file, recordNo, convertBuffer, converted);
            if (!EngineOk) {
                AbortRebuild(EngineError, true);
                return false;
            }
            if (keeping && !kept.Full()) {
                keeping = recordNo > lastKept;
                if (keeping) kept.AddWritten(recordNo, converted, convertBuffer);
                lastKept = recordNo;
            }
            if (keeping) keptUntil = DosFileChanges(file->dataFile);
            ++added;
            ++LastRebuildCounts.salvaged;
            lastAdded = converted;
        }
        if (!CallHook(0, read, added, lastAdded)) {
            AbortRebuild(ErrHookStopped, true);
            return false;
        }
    }
}

bool RebuildRun::KeyPasses() {
    // The count's step stays (its entry check and status); the passes go by the slots.
    UsedRecordCount(file);
    if (!EngineOk) {
        AbortRebuild(EngineError, true);
        return false;
    }
    // The passes look at every slot the file has, free ones too: a record lies wherever the
    // data pass or a hook put it, also behind slots that were freed after it was written.
    const int32_t records = file->states[0]->slotsUsed;
    ZeroConvertBuffer();
    const int32_t s = newRecordLength;
    const int32_t windowSlots = int32_t(SlotWindowBytes / uint32_t(s));
    // The records the data pass kept are the file's as it left it. Only the run's own steps
    // came after its last append: the flush that wrote the data header (slot 0, no record), the
    // save file's close, and, when the save file went before the key passes, the commits and
    // its deletion; they change no record's bytes, but count as changes. So the count
    // the key passes hold the file to is taken here. When the data pass kept nothing, the first
    // key pass keeps what it reads.
    if (kept.bytes == nullptr && keyCount >= 2 && reads.keyBytes > 0 &&
        reads.keyBytes <= convertSize)
        kept.Make(records, reads.keyBytes);
    kept.filling = kept.bytes != nullptr && !kept.valid;
    kept.changes = DosFileChanges(file->dataFile);
    kept.Fit(LastRebuildCounts.salvaged);
    for (uint16_t k = 1; k <= keyCount; ++k) {
        int32_t read = 0;
        int32_t added = 0;
        KeyPass pass(slotWindow, windowSlots, s, records);
        // A pass takes the kept records while they last, the file stays as it was and nothing
        // but the key builder reads a record, then reads on from the slot after the last of
        // them.
        pass.fromKept = kept.valid && DosFileChanges(file->dataFile) == kept.changes;
        for (;;) {
            PassRecord record;
            const Took took = TakeRecord(pass, record);
            if (took == Took::End) break;
            if (took == Took::Failed) {
                AbortRebuild(EngineError, true);
                return false;
            }
            if (kept.filling) kept.Add(record.number, record.length, record.bytes);
            ++read;
            const KeyString key = BuildKey(record.bytes, k);
            if (IndexEmptyKeys || key.length() != 0) {
                AddKeyString(file, k, record.number, key);
                if (EngineOk) {
                    ++added;
                } else if (EngineError != ErrDuplicateKey) {
                    AbortRebuild(EngineError, true);
                    return false;
                } else if (!RemoveDuplicate(pass, record, k, KeyText(key))) {
                    return false;
                }
            }
            const bool given = record.from == PassRecord::From::Buffer;
            if (!CallHook(int16_t(k), read, added, record.length, given ? record.bytes : nullptr)) {
                AbortRebuild(ErrHookStopped, true);
                return false;
            }
            // Only a record's keys, its deletion and the hook may write; a slot passed over
            // reads alone. Once the file has changed, the kept records may not be its bytes.
            if (!pass.fromKept) {
                pass.window.CheckChanges(file);
            } else if (DosFileChanges(file->dataFile) != kept.changes) {
                kept.valid = pass.fromKept = false;
                pass.window.StartAt(record.number + 1);
            }
        }
        if (k == 1) {
            kept.valid = kept.bytes != nullptr && DosFileChanges(file->dataFile) == kept.changes;
            kept.filling = false;
        }
        // Lent room that no later pass takes records from goes back to the cache now, for the
        // trees still to be built (a duplicate's deletion changed the file, say).
        if (!kept.valid && kept.lent > 0) kept.Release();
        // The tree of key k is complete and no later pass changes it: what the host layer holds
        // of the index goes to the file now and is made durable while the next trees are built,
        // so that the commit after the last pass waits only for what that pass wrote. (The
        // tree's pages still in the pool are written when the next pass needs their buffers,
        // as before.)
        if (k < keyCount) {
            WriteDosBehind(file->indexFile);
            if (!EngineOk) {
                AbortRebuild(EngineError, true);
                return false;
            }
        }
    }
    return true;
}

// The pass's next record in use, from the slot after the last one taken on. Failed: the pass
// must stop with the status the failing read left.
RebuildRun::Took RebuildRun::TakeRecord(KeyPass& pass, PassRecord& record) {
    const int32_t s = newRecordLength;
    while (++pass.r <= pass.records) {
        int32_t& r = pass.r;
        while (pass.fromKept && pass.next < kept.count && kept.Number(pass.next) == 0)
            ++pass.next;  // a duplicate this run deleted
        if (pass.fromKept && (pass.next == kept.count || !KeyBytesAreEnough())) {
            pass.fromKept = false;
            pass.window.StartAt(r);
        }
        if (pass.fromKept) {
            r = kept.Number(pass.next);
            record = {r, kept.Length(pass.next), kept.Record(pass.next), PassRecord::From::Kept};
            ++pass.next;
            ResetStatus();  // as the reading of the record leaves it
            return Took::Record;
        }
        uint16_t length = 0;
        if (pass.windowSlots < 2) {
            GetRecord(file, r, convertBuffer);
            Dirtied(uint32_t(s));
            if (!EngineOk) return Took::Failed;
            if (GetI32(convertBuffer) != 0) continue;  // free slot or continuation section
            GetVarRecordFromHead(file, r, convertBuffer, convertBuffer, length);
            return Assembled(r, length, record);
        }
        if (!pass.window.Hold(file, r, pass.records)) return Took::Failed;
        const uint8_t* slot = pass.window.Slot(r);
        if (GetI32(slot) != 0) {
            // A free slot or a continuation section, and those after it up to the window's
            // end are passed over in one go: nothing is read or written on the way, so the
            // window holds them as the file does.
            const KeyPassWindow& w = pass.window;
            const int32_t end = std::min(w.slots.first + w.slots.count, pass.records + 1);
            do {
                ++r;
                slot += s;
            } while (r < end && GetI32(slot) != 0);
            --r;  // the pass goes on with the slot that stopped the skip
            continue;
        }
        pass.window.keepFrom = r + 1;
        if (const uint8_t* inWindow = RecordInWindow(pass.window, r, length)) {
            ResetStatus();  // as the reading of the record leaves it
            record = {r, length, inWindow, PassRecord::From::Window};
            return Took::Record;
        }
        GetVarRecordFromSlots(file, r, pass.window.slots, convertBuffer, length);
        return Assembled(r, length, record);
    }
    return Took::End;
}

// Record r, just put together in convertBuffer by a reading that may have failed.
RebuildRun::Took RebuildRun::Assembled(int32_t r, uint16_t length, PassRecord& record) {
    Dirtied(length);
    if (!EngineOk) return Took::Failed;
    ClearBeyond(length);
    record = {r, length, convertBuffer, PassRecord::From::Buffer};
    return Took::Record;
}

// A record whose key k is already in the index: it goes to the report and leaves the file.
// False when the run was stopped (it is aborted then).
bool RebuildRun::RemoveDuplicate(const KeyPass& pass, const PassRecord& record, uint16_t k,
                                 const std::string& key) {
    const int32_t r = record.number;
    uint16_t length = record.length;
    // The entry and the deletion it announces are one step for a break: a run stopped between
    // them would leave the record to be reported again. Every way out lets go of the breaks.
    HoldBreaks();
    auto stop = [this](int16_t code) {
        ReleaseBreaks();
        AbortRebuild(code, true);
        return false;
    };
    // The report's dump is the whole record: one taken from the window is put together from
    // the same slots now (they hold all of it, nothing is read).
    if (record.from == PassRecord::From::Window) {
        uint16_t headCount = 0;
        VarRecordWithinSlots(file, r, pass.window.slots, convertBuffer, length, headCount);
        Dirtied(length);
        ClearBeyond(length);
    } else if (record.from == PassRecord::From::Kept && !ReadKeptRecord(r, length)) {
        return stop(EngineError);
    }
    if (!ReportProblem(true, key, k, length)) return stop(ReportFailureCode());
    // While the save file is there the entry need not be durable before the record leaves the
    // file: the save file, which still holds the record, goes only after the report's commit
    // at the end of the key passes, and a power loss before then leaves it for the next run to
    // start from. Once it is gone (a disk short of room for it through the key passes) the
    // entry is the only account of the record: it is durable before the deletion.
    if (saveGone && !report.Commit()) return stop(ReportFailureCode());
    ++LastRebuildCounts.duplicates;
    // The record leaves the file: first its keys in the earlier indexes. A key an earlier pass
    // did not index (an empty one) is not found, and that is all; any other failure stops the
    // run, which would else end with the record half gone and report success.
    ResetStatus();  // as the first deletion would: the duplicate is dealt with
    const bool keptStays = kept.bytes != nullptr && DosFileChanges(file->dataFile) == kept.changes;
    for (uint16_t j = 1; j < k && DeletionGoesOn(); ++j)
        DeleteKey(file, j, r, KeyText(BuildKey(convertBuffer, j)));
    if (DeletionGoesOn()) DeleteVarRecord(file, r);
    if (!DeletionGoesOn()) return stop(EngineError);
    // Only this deletion changed the data file since the kept records were its own: they are
    // still, but for this record.
    if (keptStays) {
        kept.Forget(r);
        kept.changes = DosFileChanges(file->dataFile);
    }
    ReleaseBreaks();
    return true;
}

void RebuildRun::Run() {
    std::string indexedName = dataName + ";" + indexName;
    CreateIndexedFile(indexedName, newRecordLength, keyCount, keys);
    if (!EngineOk) return;
    OpenIndexedFile(file, indexedName, false, false, false, false);
    if (!EngineOk) {
        file = nullptr;
        return;
    }
    // From here until the close after the last key pass the data file's flag is 1 on disk,
    // whichever way the run ends (an abort, a break, a halt or a kill): a partial file is
    // never taken for a clean one, by the door or by the next run.
    file->holdModified = true;
    MarkModified(file);
    // The flag is made durable before any record can reach the disk: a power loss may keep
    // any of the data file's later writes and drop the others, and a file holding records with
    // the flag its creation wrote (0) would pass for a clean one beside the save file.
    if (EngineOk) FlushDataFile(file);
    if (!EngineOk) {
        // The failure is reported as it happened (its DOS error, function and file), not as
        // the close that follows it.
        const int16_t code = EngineError;
        const uint16_t dosCode = DosErrorCode, dosFunction = DosErrorFunction;
        char dosFile[sizeof DosErrorFile];
        std::memcpy(dosFile, DosErrorFile, sizeof dosFile);
        CloseIndexedFile(file);
        Fail(code);
        DosErrorCode = dosCode;
        DosErrorFunction = dosFunction;
        std::memcpy(DosErrorFile, dosFile, sizeof dosFile);
        return;
    }
    // A run that holds the database's run lock extends it to the new data file before the
    // save file, which it holds too, can go away: no other run finds a moment unguarded.
    if (RefreshRunLock(dataName, lockErr) != RunLockResult::Taken) {
        CloseIndexedFile(file);
        Fail(ErrDos);
        DosErrorCode = lockErr;
        DosErrorFunction = DosFnOpen;
        std::strncpy(DosErrorFile, FileName(dataName, "DAT").c_str(), sizeof DosErrorFile - 1);
        return;
    }
    if (!AllocateBuffers(uint32_t(oldSectionLength))) {
        CloseIndexedFile(file);
        Fail(ErrRebuildNoHeap);
        return;
    }
    report.name = FileName(dataName, "MSG");

    InitDosFile(saveFile, FileName(saveName, "SAV"));
    OpenDosFile(saveFile, false, false);
    if (!EngineOk) {
        AbortRebuild(EngineError, true);
        return;
    }
    if (!DataPass()) return;

    // End of the data pass. The save file stays until the new database is complete but for its
    // clean flag, when the disk has room for it beside the new files through the key passes:
    // until then a run stopped in any way starts again from it, and nothing the key passes do
    // needs the new files durable. Their bytes are written here as a flush writes them (the
    // data header with the flag still 1) and the disk takes the data file's while the key
    // passes run; the commit before the save file goes then waits only for the rest.
    FlushFileBehind(file);
    if (EngineOk) CloseDosFile(saveFile);
    if (!EngineOk) {
        AbortRebuild(EngineError, true);
        return;
    }
    // Either way is safe. With the room known, the key passes' writes cannot run out of space
    // because of the save file, and whatever else stops them leaves the save file whole. Without
    // it (too little room, or none known), the save file goes first, as it must for the space:
    // the new data file, flag 1, and the report and names are made durable before it goes, and
    // each duplicate's entry is made durable before its record leaves the file; a run stopped
    // after that starts again from the marked data file and adds to the report. The two ways
    // give the same files.
    if (!RoomForKeyPasses()) {
        FlushFile(file);
        if (!EngineOk) {
            AbortRebuild(EngineError, true);
            return;
        }
        if (!LetSaveGo()) return;
    }

    if (!KeyPasses()) return;

    // The commits below are of three files; the index's pages held in the host layer and the
    // report's entries (when not committed yet) are handed to the early flusher first, so that
    // their disk writes run while the data file is committed (each commit still waits for its
    // file's flush).
    if (keyCount > 0) WriteDosBehind(file->indexFile);
    if (EngineOk && !saveGone && report.fd >= 0 && report.ioResult == 0) {
        uint16_t err = 0;
        HostWriteBehind(report.fd, err);  // not buffered: nothing to write, only the flush
    }
    if (!EngineOk) {
        AbortRebuild(EngineError, true);
        return;
    }
    // Every index page and the key passes' changes of the data file reach the disk, with the
    // flag still 1, before the save file goes (when still there) and before the close writes
    // the header that says the file is clean. This commit of the data file is then also the
    // one that makes the new file durable, whole and marked, before the save file's deletion
    // (or its BAK name).
    FlushFile(file);
    if (!EngineOk) {
        AbortRebuild(EngineError, true);
        return;
    }
    if (!saveGone && !LetSaveGo()) return;

    // The run ends only once the finished database is durable, so that a power cut after it
    // leaves neither the save file to rebuild from again nor a file still marked: first the
    // save file's deletion (or its BAK name), then the header with the clean flag, committed
    // last. The close writes that same header once more.
    CommitDosDirectory(FileName(saveName, "SAV"));
    if (!EngineOk) {
        AbortRebuild(EngineError, true);
        return;
    }
    file->holdModified = false;
    FlushFile(file);
    if (!EngineOk) {
        // Not known to be on the disk: the close marks the file again, as any failed run
        // leaves it.
        file->holdModified = true;
        AbortRebuild(EngineError, true);
        return;
    }
    ReleaseBuffers();
    report.Close();
    CloseIndexedFile(file);
}

}  // namespace

bool CopyLiveRecord(const uint8_t* source, uint8_t* dest, uint16_t& length) {
    if (GetI32(source) != 0) return false;
    std::memcpy(dest, source, length);
    return true;
}

void RebuildFile(const std::string& name, int32_t recordLength, uint16_t keyCount,
                 const KeyDescriptor keys[MaxKeys], KeyBuilder keyBuilder,
                 const RecordReads& reads) {
    RebuildWithConverter(name, recordLength, keyCount, keys, recordLength, 0, keyBuilder,
                         CopyLiveRecord, reads);
}

void RebuildWithConverter(const std::string& name, int32_t newRecordLength, uint16_t keyCount,
                          const KeyDescriptor keys[MaxKeys], int32_t oldSectionLength,
                          uint16_t extraBytes, KeyBuilder keyBuilder, RecordConverter converter,
                          const RecordReads& reads) {
    ResetStatus();
    LastRebuildCounts = RebuildCounts{};
    RebuildRun run;
    std::string rest;
    SplitNames(name.substr(0, LongNameLength), run.dataName, rest);
    SplitNames(rest, run.indexName, run.saveName);
    if (run.saveName == run.indexName) {
        run.saveName = run.dataName;
    } else {
        run.separateSave = true;
    }
    for (int i = 0; i < MaxKeys; ++i) run.keys[i] = keys[i];
    run.keyCount = keyCount;
    run.newRecordLength = newRecordLength;
    run.oldSectionLength = oldSectionLength;
    run.extraBytes = extraBytes;
    run.keyBuilder = keyBuilder;
    run.converter = converter;
    run.reads = reads;

    // A shorter section (or a negative length) has no room for a count and a link: it is
    // refused before the data file is touched rather than by the first read of the data pass.
    if (oldSectionLength > int32_t(MaxVarRecordLength) ||
        newRecordLength > int32_t(MaxVarRecordLength) || oldSectionLength < MinSectionLength) {
        Fail(ErrRebuildLength);
        return;
    }
    int32_t longest = std::max(oldSectionLength, newRecordLength);
    if (longest > int32_t(VarRecBufferSize)) {
        FreeVarRecBuffer();
        if (!CreateVarRecBuffer(uint16_t(longest))) {
            Fail(ErrRebuildNoHeap);
            return;
        }
    }
    if (!run.MoveDataAside()) return;
    LastRebuildCounts.oldData = OldData::InSaveFile;
    run.Run();
}

}  // namespace kevsan
