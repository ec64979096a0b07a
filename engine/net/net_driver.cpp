// The network drivers (none, NetWare, DOS file sharing) behind NetDriver, the millisecond wait
// of the lock retries, and the lock primitives on the gate byte, station table and own slot of
// a shared file's DIA file and on data records. Every driver call is one request that never
// waits; every retry and every wait is LockTable's own loop.
#include "engine/net/net_driver.h"

#include <time.h>

#include <cassert>
#include <chrono>
#include <ctime>
#include <new>

#include "engine/indexed_file.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/netware_shell.h"
#include "platform/termination.h"

namespace kevsan {

uint8_t (*ShareChainVector)(uint8_t code, uint8_t errorClass) = nullptr;
int32_t (*DayClock)() = nullptr;

namespace {

// Recording rule, first step: the AX value of the call while no DOS error is recorded. A
// network call is also a safe point for a pending break.
void BeforeNetCall(uint16_t ax) {
    PollBreak();
    if (DosErrorCode == 0) DosErrorFunction = ax;
}

void RecordError(uint16_t code) {
    if (DosErrorCode == 0) DosErrorCode = code;
}

// ---- Driver none: a single station, every lock is granted at once ---------------------------
bool NoneLock(uint32_t, uint32_t, int32_t) {
    return true;
}
bool NoneShutdown() {
    return true;
}

// ---- NetWare: physical record locks through the shell ----------------------------------------
bool NetWareLock(uint32_t offset, uint32_t length, int32_t handle) {
    BeforeNetCall(NetFnLockRecord);
    uint8_t al = CurrentNetWareShell().LockPhysicalRecord(handle, offset, length);
    if (CheckCriticalError()) return false;
    RecordError(al);  // a success leaves it 0
    return al == 0;
}

bool NetWareUnlock(uint32_t offset, uint32_t length, int32_t handle) {
    BeforeNetCall(NetFnClearRecord);
    uint8_t al = CurrentNetWareShell().ClearPhysicalRecord(handle, offset, length);
    if (CheckCriticalError()) return false;
    RecordError(al);
    return al == 0;
}

// ---- DOS file sharing: region locks (5Ch) ----------------------------------------------------
bool DosLock(uint32_t offset, uint32_t length, int32_t handle) {
    BeforeNetCall(DosFnLockRegion);
    uint16_t err = 0;
    bool ok = HostLockRegion(handle, offset, length, err);
    if (CheckCriticalError()) return false;
    if (!ok) RecordError(err);
    return ok;
}

bool DosUnlock(uint32_t offset, uint32_t length, int32_t handle) {
    BeforeNetCall(DosFnUnlockRegion);
    uint16_t err = 0;
    bool ok = HostUnlockRegion(handle, offset, length, err);
    if (CheckCriticalError()) return false;
    if (!ok) RecordError(err);
    return ok;
}

bool DosShutdown() {
    if (GetCriticalVector() == ShareErrorHandler) SetCriticalVector(ShareChainVector);
    ShareChainVector = nullptr;
    return true;
}

constexpr NetDriverOps NoneOps{NoneLock, NoneLock, NoneShutdown};
constexpr NetDriverOps NetWareOps{NetWareLock, NetWareUnlock, NoneShutdown};
constexpr NetDriverOps DosOps{DosLock, DosUnlock, DosShutdown};

bool SelectNetWare() {
    const NetWareShell& shell = CurrentNetWareShell();
    BeforeNetCall(NetFnConnectionNumber);
    uint8_t connection = 0;
    uint16_t err = 0;
    if (!shell.ConnectionNumber(connection, err)) {
        RecordError(err);
        connection = 0;
    }
    if (connection == 0 || connection > MaxNetStations) return false;

    BeforeNetCall(NetFnServerInformation);
    uint8_t reply[ServerInfoReplyBytes] = {};
    uint8_t al = shell.ServerInformation(reply);
    RecordError(al);
    uint16_t maxConnections = MaxNetStations;
    if (al == 0) {
        maxConnections =
            uint16_t((reply[ServerInfoMaxConnections] << 8) | reply[ServerInfoMaxConnections + 1]);
        if (maxConnections > MaxNetStations) maxConnections = MaxNetStations;
        // A limit below this station's own number would leave its slot outside every station
        // table, so it would never hear of other stations' changes: no usable answer.
        if (maxConnections < connection) maxConnections = MaxNetStations;
    }

    BeforeNetCall(NetFnErrorMode);
    shell.SetErrorMode(0);  // errors come through the critical-error handler

    StationNumber = connection;
    MaxStations = maxConnections;
    NetDriver = NetWareOps;
    return true;
}

bool SelectDosSharing() {
    if (StationNumber < 1 || StationNumber > MaxNetStations) return false;
    MaxStations = MaxNetStations;
    // Selecting twice without a shutdown must not make the handler its own chain target.
    if (GetCriticalVector() != ShareErrorHandler) {
        ShareChainVector = GetCriticalVector();
        SetCriticalVector(ShareErrorHandler);
    }
    NetDriver = DosOps;
    return true;
}

int32_t HostDayMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);
    int32_t hundredths = int32_t(now.tv_nsec / 10000000);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + hundredths * 10;
}

// Geometry of the station table of a file: from its StationState once the open made one.
uint16_t SlotSize(const IndexedFile* file) {
    return file->station ? file->station->slotSize : SlotSizeOf(file->keyCount);
}
uint32_t TableLength(const IndexedFile* file) {
    return uint32_t(file->station ? file->station->tableLength : TableLengthOf(file->keyCount));
}
uint32_t OwnSlotOffset(const IndexedFile* file) {
    return TableOffset + uint32_t(StationNumber) * SlotSize(file);
}

}  // namespace

uint8_t ShareErrorHandler(uint8_t code, uint8_t errorClass) {
    if (code == CriticalCodeDriveNotReady || errorClass == ErrorClassLocked) {
        CriticalErrorSeen = true;
        return CriticalFail;
    }
    CriticalHandler previous = ShareChainVector ? ShareChainVector : DefaultCriticalHandler;
    return previous(code, errorClass);
}

bool SelectNetDriver(uint8_t networkType) {
    switch (networkType) {
        case 0:
            StationNumber = 0;
            MaxStations = 0;
            NetDriver = NoneOps;
            return true;
        case 1:
            return SelectNetWare();
        case 2:
            return SelectDosSharing();
        default:
            return false;
    }
}

bool LockRegion(uint32_t offset, uint32_t length, int32_t handle) {
    return NetDriver.LockRegion ? NetDriver.LockRegion(offset, length, handle) : true;
}
bool UnlockRegion(uint32_t offset, uint32_t length, int32_t handle) {
    return NetDriver.UnlockRegion ? NetDriver.UnlockRegion(offset, length, handle) : true;
}
bool ShutdownNetDriver() {
    return NetDriver.ShutdownNetDriver ? NetDriver.ShutdownNetDriver() : true;
}

int32_t DayMilliseconds() {
    BeforeNetCall(DosFnGetTime);
    return DayClock ? DayClock() : HostDayMilliseconds();
}

// Ends once the time of day has passed start + ms. A time of day below the start means the
// clock passed midnight (it counts on from a day's length); and because the time of day can
// also be set back or stand still, the wait ends at the latest when ms have passed on the
// monotonic clock as well. Sleeps between readings; never spins.
void WaitMilliseconds(int32_t ms) {
    using namespace std::chrono;
    const auto began = steady_clock::now();
    const int64_t start = DayMilliseconds();
    const int64_t target = start + (ms > 0 ? ms : 0);
    for (;;) {
        int64_t now = DayMilliseconds();
        if (now < start) now += MillisecondsPerDay;
        if (now > target) return;
        int64_t elapsed = duration_cast<milliseconds>(steady_clock::now() - began).count();
        if (elapsed > int64_t(ms) + 1) return;
        int64_t pause = target - now + 1;
        if (pause > 10) pause = 10;  // read the clock again at least every 10 ms
        struct timespec nap {
            0, long(pause) * 1000000L
        };
        ::nanosleep(&nap, nullptr);
    }
}

bool LockGate(IndexedFile* file) {
    return LockRegion(0, 1, file->journalFile.handle);
}
bool UnlockGate(IndexedFile* file) {
    return UnlockRegion(0, 1, file->journalFile.handle);
}

bool LockTable(IndexedFile* file) {
    for (int attempt = 0; attempt <= LockRetryCount; ++attempt) {
        if (LockRegion(TableOffset, TableLength(file), file->journalFile.handle)) return true;
        WaitMilliseconds(LockRetryWait);
    }
    return false;
}

bool UnlockTable(IndexedFile* file) {
    return UnlockRegion(TableOffset, TableLength(file), file->journalFile.handle);
}

void TakeWriterLocks(IndexedFile* file) {
    if (!LockGate(file)) {
        Fail(ErrNoWriteLock);
        return;
    }
    if (!LockTable(file)) {
        UnlockGate(file);
        Fail(ErrNoWriteLock);
    }
}

// Both releases are always tried. Success leaves the status as it was, so a caller that
// releases its locks after a failed step keeps that step's code.
void DropWriterLocks(IndexedFile* file) {
    bool table = UnlockTable(file);
    bool gate = UnlockGate(file);
    if (!(table && gate)) Fail(ErrLockRelease);
}

void LockOwnSlot(IndexedFile* file) {
    if (!LockRegion(OwnSlotOffset(file), SlotSize(file), file->journalFile.handle)) Fail(ErrDos);
}

bool UnlockOwnSlot(IndexedFile* file) {
    return UnlockRegion(OwnSlotOffset(file), SlotSize(file), file->journalFile.handle);
}

bool UnlockRecord(IndexedFile* file, int32_t recordNo) {
    StationState* station = file->station;
    if (station == nullptr) return false;
    RecordLockBlock* first = &station->recordLocks;

    // Find the entry, and the last block of the chain with the block before it.
    RecordLockBlock* found = nullptr;
    int foundAt = 0;
    RecordLockBlock* before = nullptr;
    RecordLockBlock* last = first;
    for (RecordLockBlock* b = first; b != nullptr; b = b->next) {
        assert(b->count <= 4);
        for (int i = 0; found == nullptr && i < b->count; ++i) {
            if (b->records[i] == recordNo) {
                found = b;
                foundAt = i;
            }
        }
        if (b->next != nullptr) before = b;
        last = b;
    }
    if (found == nullptr) return false;

    // Entries stay packed: the last entry of the chain fills the hole.
    found->records[foundAt] = last->records[last->count - 1];
    last->count -= 1;
    if (last->count == 0 && last != first) {
        before->next = nullptr;
        last->~RecordLockBlock();
        HeapFree(last);
    }

    int64_t offset = int64_t(recordNo) * file->states[0]->slotLength;
    bool ok = offset >= 0 && offset <= INT32_MAX &&
              UnlockRegion(uint32_t(offset), 4, file->dataFile.handle);
    if (!ok) Fail(ErrRecordLockRelease);
    return ok;
}

void UnlockAllRecords(IndexedFile* file) {
    StationState* station = file->station;
    if (station == nullptr) return;
    while (station->recordLocks.count > 0) {
        if (!UnlockRecord(file, station->recordLocks.records[0])) return;
    }
}

}  // namespace kevsan
