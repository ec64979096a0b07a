// Data records: numbering through the free chain, reading, deleting, the refusals of
// DeleteRecord, the modified flag, and journal mode with roll-back of failed changes.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine/dos_file.h"
#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::StatusText;

constexpr int32_t L = 40;  // record length of the test files

std::vector<uint8_t> Rec(uint8_t fill) {
    std::vector<uint8_t> r(L, fill);
    r[0] = r[1] = r[2] = r[3] = 0;
    return r;
}

class RecordsTest : public test::EngineTest {
  protected:
    void Open(bool journal = false) {
        OpenOptions options;
        options.journal = journal;
        file = test::MakeAndOpen("DATA", L, {}, options);
        ASSERT_NE(file, nullptr) << StatusText();
    }
    void TearDown() override {
        if (file != nullptr) CloseIndexedFile(file);
        test::EngineTest::TearDown();
    }
    int32_t Add(uint8_t fill) {
        int32_t n = -99;
        auto r = Rec(fill);
        AddRecord(file, n, r.data());
        EXPECT_TRUE(EngineOk) << StatusText();
        return n;
    }
    std::vector<uint8_t> Disk() { return test::ReadFileBytes(dir_.path() + "/DATA.DAT"); }
    std::vector<uint8_t> Slot(int32_t n) {
        auto d = Disk();
        if (d.size() < size_t(n + 1) * L) return {};
        return std::vector<uint8_t>(d.begin() + n * L, d.begin() + (n + 1) * L);
    }
    const HeaderState& Data() const { return *file->states[0]; }

    IndexedFile* file = nullptr;
};

TEST_F(RecordsTest, NumbersStartAtOneAndTheFileGrowsByARecord) {
    Open();
    EXPECT_EQ(UsedRecordCount(file), 0);
    EXPECT_EQ(Add(0x11), 1);
    EXPECT_EQ(test::FileSize(dir_.path() + "/DATA.DAT"), 2 * L);
    EXPECT_EQ(Add(0x22), 2);
    EXPECT_EQ(UsedRecordCount(file), 2);
    std::vector<uint8_t> got(L);
    GetRecord(file, 2, got.data());
    EXPECT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(got, Rec(0x22));
    EXPECT_EQ(Slot(1), Rec(0x11));
}

TEST_F(RecordsTest, FreedSlotsComeBackLastInFirstOut) {
    Open();
    for (int i = 1; i <= 8; ++i) Add(uint8_t(i));
    DeleteRecord(file, 3);
    ASSERT_TRUE(EngineOk) << StatusText();
    // The freed slot holds the previous head (none: -1); the rest keeps its content.
    std::vector<uint8_t> slot3 = Rec(3);
    PutI32(slot3.data(), -1);
    EXPECT_EQ(Slot(3), slot3);
    DeleteRecord(file, 7);
    ASSERT_TRUE(EngineOk) << StatusText();
    std::vector<uint8_t> slot7 = Rec(7);
    PutI32(slot7.data(), 3);
    EXPECT_EQ(Slot(7), slot7);
    EXPECT_EQ(UsedRecordCount(file), 6);
    EXPECT_EQ(Add(0x70), 7);
    EXPECT_EQ(Add(0x30), 3);
    EXPECT_EQ(UsedRecordCount(file), 8);
    EXPECT_EQ(Data().freeHead, -1);
    EXPECT_EQ(Add(0x90), 9);
}

// Refused deletes change nothing in memory or on disk.
TEST_F(RecordsTest, DeleteRefusesSlotsNotInUse) {
    Open();
    for (int i = 1; i <= 5; ++i) Add(uint8_t(i));
    DeleteRecord(file, 2);
    DeleteRecord(file, 4);
    ASSERT_TRUE(EngineOk) << StatusText();
    struct Case {
        int32_t number;
        int16_t code;
    };
    for (Case c :
         {Case{0, ErrDeleteRecordZero}, Case{6, ErrRecordNotInUse}, Case{-1, ErrRecordNotInUse},
          Case{2, ErrRecordNotInUse}, Case{4, ErrRecordNotInUse}}) {
        SCOPED_TRACE(c.number);
        const HeaderState before = Data();
        const auto disk = Disk();
        DeleteRecord(file, c.number);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, c.code) << StatusText();
        EXPECT_EQ(Data().freeHead, before.freeHead);
        EXPECT_EQ(Data().freeCount, before.freeCount);
        EXPECT_EQ(Data().slotsUsed, before.slotsUsed);
        EXPECT_EQ(Disk(), disk);
    }
    EXPECT_EQ(Add(9), 4);
    EXPECT_EQ(Add(9), 2);
}

// A damaged free chain that runs in a circle, with a free count far beyond the chain, is
// walked once round and no more: the check for a slot on the chain still answers right.
TEST_F(RecordsTest, DeleteWalksACircularFreeChainOnce) {
    Open();
    for (int i = 1; i <= 6; ++i) Add(uint8_t(i));
    for (int32_t n : {4, 5, 6}) DeleteRecord(file, n);
    ASSERT_TRUE(EngineOk) << StatusText();
    // Chain 6 -> 5 -> 4 -> end; slot 4 now links back to 6, and the count is damaged.
    auto d = Disk();
    PutI32(d.data() + 4 * L, 6);
    test::WriteFileBytes(dir_.path() + "/DATA.DAT", d);
    file->states[0]->freeCount = 1000000;
    struct Case {
        int32_t number;
        int16_t code;
    };
    for (Case c : {Case{5, ErrRecordNotInUse}, Case{4, ErrRecordNotInUse}, Case{1, 0},
                   Case{6, ErrRecordNotInUse}, Case{1, ErrRecordNotInUse}, Case{2, 0}}) {
        SCOPED_TRACE(c.number);
        const uint64_t calls = HostCallCount();
        DeleteRecord(file, c.number);
        EXPECT_EQ(EngineError, c.code) << StatusText();
        EXPECT_LT(HostCallCount() - calls, 40u);
    }
}

TEST_F(RecordsTest, GetRecordOfTheHeaderAndBeyondTheEnd) {
    Open();
    Add(1);
    Add(2);
    std::vector<uint8_t> got(L, 0xEE);
    GetRecord(file, 0, got.data());
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(got, Slot(0));
    EXPECT_EQ(GetI32(got.data() + 12), L);
    GetRecord(file, 3, got.data());
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrShortRead) << StatusText();
    GetRecord(file, -1, got.data(), true);
    EXPECT_EQ(EngineError, ErrPositionRange) << StatusText();
    // A later successful operation reports success again.
    GetRecord(file, 1, got.data(), true);
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(EngineError, 0);
}

TEST_F(RecordsTest, ModifiedFlagOnDiskOutsideJournalMode) {
    Open();
    EXPECT_EQ(Slot(0)[20], 0);
    Add(1);
    EXPECT_EQ(Slot(0)[20], 1);
    // The header itself stays in memory until a flush or close.
    EXPECT_EQ(GetI32(Slot(0).data() + 8), 0);
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(Slot(0)[20], 0);
    EXPECT_EQ(GetI32(Slot(0).data() + 8), 1);
}

// The modified flag on disk guards every change after it: when writing it fails, the add fails
// and the next change writes it again, so that no change reaches the file unguarded.
TEST_F(RecordsTest, FailedModifiedFlagWriteIsRetriedByTheNextChange) {
    struct Case {
        const char* name;
        FaultKind kind;
        int16_t code;
    };
    for (const Case& c : {Case{"write fails", FaultKind::Fail, ErrDos},
                          Case{"disk full", FaultKind::Short, ErrShortWrite}}) {
        SCOPED_TRACE(c.name);
        Open();
        FaultPlan plan;
        plan.call = HostCall::Write;
        plan.at = 1;  // the flag byte, the first write of the first change
        plan.kind = c.kind;
        SetFaultPlan(plan);
        int32_t n = -99;
        auto r = Rec(3);
        AddRecord(file, n, r.data());
        ClearFaultPlan();
        EXPECT_EQ(EngineError, c.code) << StatusText();
        EXPECT_EQ(n, -99);
        EXPECT_EQ(Slot(0)[20], 0);
        EXPECT_FALSE(file->modified);
        EXPECT_EQ(Add(4), 1);
        EXPECT_EQ(Slot(0)[20], 1);
        EXPECT_TRUE(file->modified);
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(Slot(0)[20], 0);
    }
}

TEST_F(RecordsTest, JournalModeWritesTheHeaderAfterEveryChange) {
    Open(true);
    for (int i = 1; i <= 3; ++i) {
        Add(uint8_t(i));
        auto h = Slot(0);
        EXPECT_EQ(h[20], 0);
        EXPECT_EQ(GetI32(h.data() + 8), i);
    }
    DeleteRecord(file, 2);
    ASSERT_TRUE(EngineOk) << StatusText();
    auto h = Slot(0);
    EXPECT_EQ(h[20], 0);
    EXPECT_EQ(GetI32(h.data() + 0), 2);
    EXPECT_EQ(GetI32(h.data() + 4), 1);
    EXPECT_EQ(test::FileSize(dir_.path() + "/DATA.DIA"), 1);
}

// Journal mode: failing each read and write of an add (the free slot's link, the journal
// record, the record, the header) rolls the file back and reports 10001; header, free chain and the
// 1-byte journal are as before, and the next add succeeds with the number the failed one would have
// had.
TEST_F(RecordsTest, JournaledAddThatFailsIsRolledBack) {
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "slot from the free chain" : "new slot");
        Open(true);
        for (int i = 1; i <= 4; ++i) Add(uint8_t(i));
        if (reuse) {
            DeleteRecord(file, 2);
            DeleteRecord(file, 3);
            ASSERT_TRUE(EngineOk) << StatusText();
        }
        const int32_t expected = reuse ? 3 : 5;
        for (HostCall call : {HostCall::Write, HostCall::Read}) {
            for (uint64_t at = 1;; ++at) {
                SCOPED_TRACE("call " + std::to_string(int(call)) + " #" + std::to_string(at));
                const HeaderState before = Data();
                const auto disk = Disk();
                FaultPlan plan;
                plan.call = call;
                plan.at = at;
                plan.persistent = false;
                SetFaultPlan(plan);
                int32_t n = -99;
                auto r = Rec(0x55);
                AddRecord(file, n, r.data());
                const bool hit = FaultHits() != 0;
                ClearFaultPlan();
                if (!hit) {
                    // Every write and flush of the add has been failed once: undo this success.
                    ASSERT_TRUE(EngineOk) << StatusText();
                    ASSERT_EQ(n, expected);
                    DeleteRecord(file, n);
                    ASSERT_TRUE(EngineOk) << StatusText();
                    break;
                }
                EXPECT_FALSE(EngineOk);
                EXPECT_EQ(EngineError, ErrAddRecordRolledBack) << StatusText();
                EXPECT_EQ(Data().freeHead, before.freeHead);
                EXPECT_EQ(Data().freeCount, before.freeCount);
                EXPECT_EQ(Data().slotsUsed, before.slotsUsed);
                EXPECT_EQ(test::FileSize(dir_.path() + "/DATA.DIA"), 1);
                auto now = Disk();
                ASSERT_GE(now.size(), 21u);
                EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 21, now.begin()));
                if (reuse) {
                    // The reused slot is linked as before.
                    EXPECT_EQ(GetI32(Slot(3).data()), 2);
                }
                ASSERT_LT(at, 10u) << "more calls than an add makes";
            }
        }
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
}

TEST_F(RecordsTest, JournaledDeleteThatFailsIsRolledBack) {
    Open(true);
    for (int i = 1; i <= 4; ++i) Add(uint8_t(i));
    DeleteRecord(file, 1);
    ASSERT_TRUE(EngineOk) << StatusText();
    const HeaderState before = Data();
    const auto disk = Disk();
    FaultPlan plan;
    plan.call = HostCall::Write;
    plan.at = 2;  // the journal record, then the slot's link
    SetFaultPlan(plan);
    DeleteRecord(file, 3);
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrDeleteRecordRolledBack) << StatusText();
    EXPECT_EQ(Data().freeHead, before.freeHead);
    EXPECT_EQ(Data().freeCount, before.freeCount);
    EXPECT_EQ(Disk(), disk);
    EXPECT_EQ(test::FileSize(dir_.path() + "/DATA.DIA"), 1);
    DeleteRecord(file, 3);
    EXPECT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(Add(7), 3);
    EXPECT_EQ(Add(7), 1);
}

// A journaled delete writes the chain link over the record's first four bytes before the
// header; when a later step fails, the roll-back puts back those bytes as well as the header,
// so that the record is still in use exactly as it was.
TEST_F(RecordsTest, JournaledDeleteFailedAfterTheLinkWriteRestoresTheRecord) {
    Open(true);
    for (int i = 1; i <= 4; ++i) Add(uint8_t(i));
    DeleteRecord(file, 1);
    ASSERT_TRUE(EngineOk) << StatusText();
    for (HostCall call : {HostCall::Write, HostCall::Read}) {
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("call " + std::to_string(int(call)) + " #" + std::to_string(at));
            const HeaderState before = Data();
            const auto disk = Disk();
            FaultPlan plan;
            plan.call = call;
            plan.at = at;
            SetFaultPlan(plan);
            DeleteRecord(file, 3);
            const bool hit = FaultHits() != 0;
            ClearFaultPlan();
            if (!hit) {
                ASSERT_TRUE(EngineOk) << StatusText();
                EXPECT_EQ(GetI32(Slot(3).data()), 1);  // linked to the old head
                EXPECT_EQ(Add(3), 3);
                break;
            }
            EXPECT_FALSE(EngineOk);
            EXPECT_EQ(EngineError, ErrDeleteRecordRolledBack) << StatusText();
            EXPECT_EQ(Data().freeHead, before.freeHead);
            EXPECT_EQ(Data().freeCount, before.freeCount);
            EXPECT_EQ(Data().slotsUsed, before.slotsUsed);
            EXPECT_EQ(Disk(), disk);  // header and every byte of every record
            EXPECT_EQ(Slot(3), Rec(3));
            EXPECT_EQ(test::FileSize(dir_.path() + "/DATA.DIA"), 1);
            ASSERT_LT(at, 10u) << "more calls than a delete makes";
        }
    }
}

// A journaled delete appends its two header records in one write. When that write comes short
// (half of it reaches the journal: the first record whole) and the disk stays full, so that
// the cut of the journal fails as well, the roll-back at the next open must not replay the
// first record alone: that would put the record, still in use, on the free chain.
TEST_F(RecordsTest, JournaledDeleteCutShortIsNeverReplayedHalf) {
    int cutShort = 0;
    for (uint64_t at = 1; at <= 6; ++at) {
        SCOPED_TRACE("host calls from " + std::to_string(at) + " on come short");
        Open(true);
        for (int i = 1; i <= 4; ++i) Add(uint8_t(i));
        FaultPlan plan;
        plan.at = at;
        plan.persistent = true;
        plan.kind = FaultKind::Short;
        SetFaultPlan(plan);
        DeleteRecord(file, 3);
        const bool failed = !EngineOk;
        ClearFaultPlan();
        CloseIndexedFile(file);
        ResetStatus();
        if (test::FileSize(dir_.path() + "/DATA.DIA") > 1) ++cutShort;
        OpenIndexedFile(file, "DATA", false, false, true, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        if (failed) {
            EXPECT_EQ(UsedRecordCount(file), 4);
            EXPECT_EQ(Slot(3), Rec(3));
            DeleteRecord(file, 3);
            EXPECT_TRUE(EngineOk) << "record 3 is not in use: " << StatusText();
        }
        EXPECT_EQ(UsedRecordCount(file), 3);
        EXPECT_EQ(Add(9), 3);
        EXPECT_EQ(Add(9), 5);
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
        std::remove((dir_.path() + "/DATA.DIA").c_str());
    }
    EXPECT_GT(cutShort, 0);
}

// A process killed anywhere in a journaled delete before its commit leaves a journal that the
// next open rolls back: the record and the header are as before. Killed after the commit, the
// delete stands.
TEST_F(RecordsTest, JournaledDeleteKilledBeforeTheCommitIsRolledBackAtOpen) {
    Open(true);
    for (int i = 1; i <= 4; ++i) Add(uint8_t(i));
    DeleteRecord(file, 1);
    ASSERT_TRUE(EngineOk) << StatusText();
    // Counted on a fresh open, as the child makes it.
    CloseIndexedFile(file);
    OpenIndexedFile(file, "DATA", false, false, true, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    ResetHostCallCount();
    DeleteRecord(file, 3);
    const uint64_t calls = HostCallCount();
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(Add(3), 3);
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    const auto disk = Disk();
    ASSERT_GT(calls, 3u);

    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE("killed at call " + std::to_string(at) + " of " + std::to_string(calls));
        test::WriteFileBytes(dir_.path() + "/DATA.DAT", disk);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            IndexedFile* f = nullptr;
            OpenIndexedFile(f, "DATA", false, false, true, false);
            if (!EngineOk) ::_exit(2);
            SetFaultPlan(FaultPlan{HostCall::Any, at, false, FaultKind::Kill});
            DeleteRecord(f, 3);
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        OpenIndexedFile(file, "DATA", false, false, true, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(test::FileSize(dir_.path() + "/DATA.DIA"), 1);
        auto now = Disk();
        if (at < calls) {
            // Not yet committed: rolled back to the very bytes of before.
            EXPECT_EQ(now, disk);
            EXPECT_EQ(Slot(3), Rec(3));
            EXPECT_EQ(Data().freeHead, 1);
            EXPECT_EQ(Data().freeCount, 1);
        } else {
            // Killed at the last flush of the commit: the delete stands.
            EXPECT_EQ(Data().freeHead, 3);
            EXPECT_EQ(Data().freeCount, 2);
            EXPECT_EQ(GetI32(Slot(3).data()), 1);
        }
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
}

// Outside journal mode a failed record write gives back the slot it took. A short write into
// a reused slot has overwritten its chain link, which is put back first; when even that
// write fails the slot stays off the chain, so that the chain never hands out a bad link.
TEST_F(RecordsTest, FailedWriteGivesBackTheSlot) {
    struct Case {
        bool reuse;
        bool persistent;
        int32_t next;  // the number the following add gives
    };
    for (Case c :
         {Case{true, false, 1}, Case{false, false, 3}, Case{true, true, 3}, Case{false, true, 3}}) {
        SCOPED_TRACE(std::to_string(c.reuse) + std::to_string(c.persistent));
        Open();
        Add(1);
        Add(2);
        if (c.reuse) DeleteRecord(file, 1);
        ASSERT_TRUE(EngineOk) << StatusText();
        const HeaderState before = Data();
        FaultPlan plan;
        plan.call = HostCall::Write;
        plan.at = 1;
        plan.persistent = c.persistent;
        plan.kind = FaultKind::Short;
        SetFaultPlan(plan);
        int32_t n = -99;
        auto r = Rec(9);
        AddRecord(file, n, r.data());
        ClearFaultPlan();
        EXPECT_EQ(EngineError, ErrShortWrite) << StatusText();
        EXPECT_EQ(n, -99);
        if (!(c.reuse && c.persistent)) {
            EXPECT_EQ(Data().freeHead, before.freeHead);
            EXPECT_EQ(Data().freeCount, before.freeCount);
            EXPECT_EQ(Data().slotsUsed, before.slotsUsed);
        } else {
            EXPECT_EQ(Data().freeHead, -1);
            EXPECT_EQ(Data().freeCount, 0);
        }
        EXPECT_EQ(Add(9), c.next);
        EXPECT_EQ(Add(9), c.next + 1 + (c.next == 1 ? 1 : 0));
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
}

TEST_F(RecordsTest, CallingFrame) {
    Open();
    int32_t n = 0;
    auto r = Rec(1);
    std::vector<uint8_t> got(L);
    IndexedFile bogus;  // never opened: no marker
    struct Case {
        IndexedFile* handle;
        int16_t code;
    };
    for (Case c : {Case{nullptr, ErrBadHandle}, Case{&bogus, ErrBadHandle}}) {
        AddRecord(c.handle, n, r.data());
        EXPECT_EQ(EngineError, c.code);
        GetRecord(c.handle, 1, got.data());
        EXPECT_EQ(EngineError, c.code);
        int32_t records = -1;
        GetRecords(c.handle, 1, 1, got.data(), records);
        EXPECT_EQ(EngineError, c.code);
        EXPECT_EQ(records, 0);
        DeleteRecord(c.handle, 1);
        EXPECT_EQ(EngineError, c.code);
        EXPECT_EQ(UsedRecordCount(c.handle), 0);
        EXPECT_EQ(EngineError, c.code);
        EXPECT_FALSE(IsShared(c.handle));
        EXPECT_EQ(EngineError, c.code);
        EXPECT_FALSE(HoldsReadLock(c.handle));
        EXPECT_FALSE(HoldsWriteLock(c.handle));
        LockForReading(c.handle);
        EXPECT_EQ(EngineError, c.code);
        ReleaseLock(c.handle);
        EXPECT_EQ(EngineError, c.code);
    }
    // Not shared: the lock operations do nothing and succeed.
    EXPECT_FALSE(IsShared(file));
    EXPECT_TRUE(EngineOk);
    EXPECT_FALSE(HoldsReadLock(file));
    EXPECT_FALSE(HoldsWriteLock(file));
    LockForReading(file);
    EXPECT_TRUE(EngineOk) << StatusText();
    ReleaseLock(file);
    EXPECT_TRUE(EngineOk) << StatusText();
}

TEST_F(RecordsTest, SharedFileNeedsTheWriteLockToChange) {
    OpenOptions options;
    options.shared = true;
    file = test::MakeAndOpen("DATA", L, {}, options);
    ASSERT_NE(file, nullptr) << StatusText();
    EXPECT_TRUE(IsShared(file));
    EXPECT_FALSE(HoldsWriteLock(file));
    int32_t n = 0;
    auto r = Rec(1);
    const auto disk = Disk();
    AddRecord(file, n, r.data());
    EXPECT_EQ(EngineError, ErrNotWriteLocked);
    DeleteRecord(file, 1);
    EXPECT_EQ(EngineError, ErrNotWriteLocked);
    EXPECT_EQ(Disk(), disk);
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_TRUE(HoldsReadLock(file));
    EXPECT_EQ(UsedRecordCount(file), 0);
    EXPECT_TRUE(EngineOk) << StatusText();
    ReleaseLock(file);
    EXPECT_TRUE(EngineOk) << StatusText();
    EXPECT_FALSE(HoldsReadLock(file));
}

// What GetRecord of each record from `first` on gives, stopping at the first failure.
struct ReadOutcome {
    int32_t got = 0;
    std::vector<uint8_t> bytes;
    bool ok = true;
    int16_t error = 0;
    uint16_t dosCode = 0;
    uint16_t dosFunction = 0;
    std::string dosFile;

    void TakeStatus() {
        ok = EngineOk;
        error = EngineError;
        dosCode = DosErrorCode;
        dosFunction = DosErrorFunction;
        dosFile = DosErrorFile;
    }
    bool operator==(const ReadOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadOutcome& o) {
    return os << "got " << o.got << ", " << (o.ok ? "ok" : "failed") << " " << o.error << " dos "
              << o.dosCode << "/" << std::hex << o.dosFunction << std::dec << " '" << o.dosFile
              << "'";
}

ReadOutcome OneByOne(IndexedFile* file, int32_t first, int32_t count) {
    ReadOutcome o;
    std::vector<uint8_t> record(L);
    for (int32_t i = 0; i < count; ++i) {
        GetRecord(file, first + i, record.data());
        if (!EngineOk) break;
        o.bytes.insert(o.bytes.end(), record.begin(), record.end());
        ++o.got;
    }
    o.TakeStatus();
    return o;
}

ReadOutcome AllAtOnce(IndexedFile* file, int32_t first, int32_t count) {
    ReadOutcome o;
    std::vector<uint8_t> records(size_t(std::max(count, 0)) * L + 1, 0xEE);
    GetRecords(file, first, count, records.data(), o.got);
    o.TakeStatus();
    if (o.got < 0 || o.got > std::max(count, 0)) return o;
    o.bytes.assign(records.begin(), records.begin() + ptrdiff_t(o.got) * L);
    return o;
}

// GetRecords gives what GetRecord of each record in turn gives: the records read whole and the
// status of the first read that fails, on sound ranges, across the end of the file, beyond
// 32-bit positions, over more than one DOS transfer, with and without the host cache (whose
// dirty blocks the reads must see).
TEST_F(RecordsTest, GetRecordsReadsWhatGetRecordReadsOneByOne) {
    constexpr int32_t Records = 2000;  // 80,000 bytes: two DOS transfers
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        if (buffered) SetHostBuffering(true);
        Open();
        for (int32_t i = 1; i <= Records; ++i) Add(uint8_t(i));
        for (int32_t n : {7, 3, 1500}) DeleteRecord(file, n);  // slots holding chain links
        ASSERT_TRUE(EngineOk) << StatusText();
        struct Case {
            const char* name;
            int32_t first, count;
        };
        const Case cases[] = {
            {"one record", 5, 1},
            {"the header slot and the first records", 0, 4},
            {"every record", 1, Records},
            {"free slots among records", 2, 10},
            {"the last record", Records, 1},
            {"across the end of the file", Records - 3, 10},
            {"from the end of the file", Records + 1, 3},
            {"far beyond the end", 1000000, 2},
            {"a negative record number", -1, 3},
            {"at the end of 32-bit positions", INT32_MAX / L - 1, 3},
            {"beyond 32-bit positions", INT32_MAX / L, 2},
            {"more than one transfer, the second cut short", 1, Records + 40},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const ReadOutcome want = OneByOne(file, c.first, c.count);
            EXPECT_EQ(AllAtOnce(file, c.first, c.count), want);
        }
        // A data file that reaches the end of 32-bit positions (a hole but for its first
        // records): the records beyond it are refused before any DOS call.
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
        const int32_t reachable = INT32_MAX / L;  // records 0 .. reachable - 1 end in range
        ASSERT_EQ(::truncate((dir_.path() + "/DATA.DAT").c_str(), off_t(reachable) * L), 0);
        OpenIndexedFile(file, "DATA", false, false, false, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        for (const Case& c : {Case{"up to the end of 32-bit positions", reachable - 3, 3},
                              Case{"across the end of 32-bit positions", reachable - 2, 4},
                              Case{"beyond 32-bit positions", reachable, 1}}) {
            SCOPED_TRACE(c.name);
            const ReadOutcome want = OneByOne(file, c.first, c.count);
            EXPECT_EQ(AllAtOnce(file, c.first, c.count), want);
        }
        // The frame is that of one operation: a failure before is forgotten.
        GetRecord(file, -5, nullptr);
        ASSERT_FALSE(EngineOk);
        EXPECT_EQ(AllAtOnce(file, 10, 5), OneByOne(file, 10, 5));
        // Nothing to read: nothing happens, not even the status reset.
        Fail(ErrDos);
        int32_t got = -1;
        GetRecords(file, 1, 0, nullptr, got);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(EngineError, ErrDos);
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
        if (buffered) SetHostBuffering(false);
    }
}

// A read that fails on the host fails GetRecords as it fails GetRecord (the same code, DOS
// error and file), and the records before the failure are the file's own.
TEST_F(RecordsTest, GetRecordsFailsAsGetRecordOnAFailingRead) {
    Open();
    for (int32_t i = 1; i <= 30; ++i) Add(uint8_t(i));
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    const auto disk = Disk();
    struct Case {
        const char* name;
        FaultPlan plan;
        bool readOnly;
        int16_t code;
    };
    const Case cases[] = {
        {"failing read",
         {HostCall::Read, 1, false, FaultKind::Fail, DosGeneralFailure},
         false,
         ErrDos},
        {"failing read, read-only handle",
         {HostCall::Read, 1, false, FaultKind::Fail, DosGeneralFailure},
         true,
         ErrDosReadOnlyOrShared},
        {"drive not ready",
         {HostCall::Read, 1, false, FaultKind::Critical, DosDriveNotReady},
         false,
         ErrDriveNotReady},
        {"read cut short", {HostCall::Read, 1, false, FaultKind::Short}, false, ErrShortRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenIndexedFile(file, "DATA", c.readOnly, false, false, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        SetFaultPlan(c.plan);
        const ReadOutcome want = OneByOne(file, 1, 20);
        SetFaultPlan(c.plan);
        const ReadOutcome got = AllAtOnce(file, 1, 20);
        ClearFaultPlan();
        EXPECT_EQ(FaultHits(), 0u);
        EXPECT_FALSE(want.ok);
        EXPECT_EQ(want.error, c.code);
        ReadOutcome status = got;
        status.got = want.got;
        status.bytes = want.bytes;
        EXPECT_EQ(status, want) << "got " << got;
        // Half of 800 bytes cut short: the first ten records are whole.
        EXPECT_EQ(got.got, c.plan.kind == FaultKind::Short ? 10 : 0);
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), disk.begin() + L));
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
}

// A shared file is read record by record, each in its own frame: every read takes in the other
// stations' changes under its own temporary lock, as GetRecord does.
TEST_F(RecordsTest, GetRecordsOfASharedFileKeepsTheFrameOfEveryRecord) {
    Open();
    for (int32_t i = 1; i <= 6; ++i) Add(uint8_t(i));
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    OpenIndexedFile(file, "DATA", false, false, false, true);
    ASSERT_TRUE(EngineOk) << StatusText();
    ASSERT_TRUE(IsShared(file));
    for (int32_t count : {1, 4, 9}) {
        SCOPED_TRACE(count);
        uint64_t calls = HostCallCount();
        const ReadOutcome want = OneByOne(file, 2, count);
        const uint64_t callsOneByOne = HostCallCount() - calls;
        calls = HostCallCount();
        EXPECT_EQ(AllAtOnce(file, 2, count), want);
        EXPECT_EQ(HostCallCount() - calls, callsOneByOne);
        // Each read that gets as far as the data file first reads the station table.
        EXPECT_GE(callsOneByOne, 2u * uint64_t(std::min(count, 5)));
    }
    // Holding the read lock: the same records.
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(AllAtOnce(file, 1, 6), OneByOne(file, 1, 6));
    ReleaseLock(file);
    ASSERT_TRUE(EngineOk) << StatusText();
}

// Before the engine starts, every operation fails with 10455.
TEST(RecordsNotStarted, OperationsFailBeforeStart) {
    ASSERT_FALSE(EngineStarted);
    IndexedFile bogus;
    int32_t n = 0;
    uint8_t r[L] = {};
    AddRecord(&bogus, n, r);
    EXPECT_EQ(EngineError, ErrNotStarted);
    GetRecord(&bogus, 1, r);
    EXPECT_EQ(EngineError, ErrNotStarted);
    int32_t got = -1;
    GetRecords(&bogus, 1, 1, r, got);
    EXPECT_EQ(EngineError, ErrNotStarted);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(UsedRecordCount(&bogus), 0);
    EXPECT_EQ(EngineError, ErrNotStarted);
    EXPECT_FALSE(IsShared(&bogus));
    ResetStatus();
}

// ---- AddRecords against AddRecord one record at a time ---------------------------------------

// What a run of adds leaves: its status, the number it gave, the data header in memory, the
// flag of a failed change and, after the close, the data file byte for byte.
struct AddsOutcome {
    bool ok = false;
    int16_t error = 0;
    uint16_t dosCode = 0;
    int32_t lastNo = -99;
    int32_t slotsUsed = 0, freeHead = 0, freeCount = 0;
    bool changeFailed = false;
    bool closed = false;
    std::vector<uint8_t> disk;
    bool operator==(const AddsOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const AddsOutcome& o) {
    return os << "ok " << o.ok << " error " << o.error << " dos " << o.dosCode << " last "
              << o.lastNo << " used " << o.slotsUsed << " head " << o.freeHead << " free "
              << o.freeCount << " failed " << o.changeFailed << " bytes " << o.disk.size();
}

enum class Fault { None, FirstWriteFails, EveryWriteFails, FirstWriteCritical, FlagWriteFails };

struct AddsCase {
    const char* name;
    bool journal = false;
    bool freeSlots = false;  // records deleted before: the free chain is not empty
    bool buffered = false;
    Fault fault = Fault::None;
    int32_t count = 4;
};

class AddRecordsTest : public test::EngineTest {
  protected:
    void TearDown() override {
        SetHostBuffering(false);
        test::EngineTest::TearDown();
    }

    // Makes `name`, prepares it as the case says, and stores the case's records with AddRecords
    // (`together`) or with one AddRecord each, stopping at the first that fails. `room` is the
    // number of bytes the data file may grow by during the adds (a full disk); -1 for no limit.
    AddsOutcome Run(const std::string& name, const AddsCase& c, bool together, int64_t room) {
        AddsOutcome o;
        if (c.buffered) SetHostBuffering(true);
        OpenOptions options;
        options.journal = c.journal;
        IndexedFile* file = test::MakeAndOpen(name, L, {}, options);
        EXPECT_NE(file, nullptr) << StatusText();
        if (file == nullptr) return o;
        if (c.fault != Fault::FlagWriteFails) {
            for (int i = 1; i <= 6; ++i) {
                int32_t n = 0;
                auto r = Rec(uint8_t(0x40 + i));
                AddRecord(file, n, r.data());
            }
            if (c.freeSlots) {
                DeleteRecord(file, 2);
                DeleteRecord(file, 5);
            }
            EXPECT_TRUE(EngineOk) << StatusText();
        }
        std::vector<uint8_t> records;
        for (int32_t i = 0; i < c.count; ++i) {
            auto r = Rec(uint8_t(0x80 + i));
            r[4] = uint8_t(i);  // every record differs
            records.insert(records.end(), r.begin(), r.end());
        }
        FaultPlan plan;
        plan.call = HostCall::Write;
        plan.at = 1;
        plan.persistent = c.fault == Fault::EveryWriteFails;
        plan.kind = c.fault == Fault::FirstWriteCritical ? FaultKind::Critical : FaultKind::Fail;
        if (c.fault != Fault::None) SetFaultPlan(plan);
        const std::string path = dir_.path() + "/" + name + ".DAT";
        struct rlimit before {};
        if (room >= 0) {
            ::getrlimit(RLIMIT_FSIZE, &before);
            struct rlimit limit = before;
            limit.rlim_cur = rlim_t(test::FileSize(path) + room);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (together) {
            AddRecords(file, c.count, records.data(), o.lastNo);
        } else {
            for (int32_t i = 0; i < c.count; ++i) {
                int32_t n = 0;
                AddRecord(file, n, records.data() + size_t(i) * L);
                if (!EngineOk) break;
                if (i == c.count - 1) o.lastNo = n;
            }
        }
        ClearFaultPlan();
        o.ok = EngineOk;
        o.error = EngineError;
        o.dosCode = DosErrorCode;
        const HeaderState& s = *file->states[0];
        o.slotsUsed = s.slotsUsed;
        o.freeHead = s.freeHead;
        o.freeCount = s.freeCount;
        o.changeFailed = file->changeFailed;
        ResetStatus();
        // The disk stays full through the close, which writes back what buffering held.
        CloseIndexedFile(file);
        o.closed = EngineOk;
        SetHostBuffering(false);
        if (room >= 0) ::setrlimit(RLIMIT_FSIZE, &before);
        o.disk = test::ReadFileBytes(path);
        ResetStatus();
        return o;
    }
};

TEST_F(AddRecordsTest, StoresWhatOneAddRecordPerRecordStores) {
    const std::vector<AddsCase> cases = {
        {"appended at the end", false, false, false, Fault::None},
        {"one record", false, false, false, Fault::None, 1},
        {"appended, buffered", false, false, true, Fault::None},
        {"free slots are reused", false, true, false, Fault::None},
        {"journal", true, false, false, Fault::None},
        {"the write fails", false, false, false, Fault::FirstWriteFails},
        {"every write fails", false, false, false, Fault::EveryWriteFails},
        {"a critical error", false, false, false, Fault::FirstWriteCritical},
        {"the modified flag cannot be written", false, false, false, Fault::FlagWriteFails},
        {"free slots, the write fails", false, true, false, Fault::FirstWriteFails},
        {"journal, the write fails", true, false, false, Fault::FirstWriteFails},
    };
    int turn = 0;
    for (const AddsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++turn;
        const AddsOutcome one = Run("ONE" + std::to_string(turn), c, false, -1);
        const AddsOutcome all = Run("ALL" + std::to_string(turn), c, true, -1);
        EXPECT_EQ(all, one);
        if (c.fault == Fault::None) {
            EXPECT_TRUE(all.ok);
            EXPECT_NE(all.lastNo, -99);
        } else {
            EXPECT_FALSE(all.ok);
            EXPECT_EQ(all.lastNo, -99);
        }
    }
}

// A disk that fills up at any byte of the records: the records written whole stay stored, the
// one cut off is not, with 10075 (and with buffering, the write-back at the close comes short).
TEST_F(AddRecordsTest, AFullDiskAtAnyByteLeavesWhatTheAddsOneByOneLeave) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    int turn = 0;
    for (bool buffered : {false, true}) {
        AddsCase c{"full disk", false, false, buffered, Fault::None};
        for (int64_t room = 0; room <= int64_t(c.count) * L; ++room) {
            SCOPED_TRACE(std::string(buffered ? "buffered, " : "") + "room " +
                         std::to_string(room));
            ++turn;
            const AddsOutcome one = Run("ONE" + std::to_string(turn), c, false, room);
            const AddsOutcome all = Run("ALL" + std::to_string(turn), c, true, room);
            EXPECT_EQ(all, one);
            if (!buffered) {
                EXPECT_EQ(all.ok, room == int64_t(c.count) * L);
                EXPECT_EQ(all.slotsUsed, 6 + int32_t(room / L));
                if (!all.ok) {
                    EXPECT_EQ(all.error, ErrShortWrite);
                }
            }
        }
    }
    ::sigaction(SIGXFSZ, &old, nullptr);
}

TEST_F(AddRecordsTest, NextAppendedRecordNamesTheFilesThatAppendInOneWrite) {
    IndexedFile* file = test::MakeAndOpen("DATA", L, {});
    ASSERT_NE(file, nullptr) << StatusText();
    EXPECT_EQ(NextAppendedRecord(file, 3), 1);
    int32_t n = 0;
    for (int i = 0; i < 3; ++i) {
        auto r = Rec(uint8_t(i));
        AddRecord(file, n, r.data());
    }
    EXPECT_EQ(NextAppendedRecord(file, 1), 4);
    EXPECT_EQ(NextAppendedRecord(file, int32_t(MaxDosTransfer) / L), 4);
    EXPECT_EQ(NextAppendedRecord(file, int32_t(MaxDosTransfer) / L + 1), 0);  // two transfers
    EXPECT_EQ(NextAppendedRecord(file, 0), 0);
    DeleteRecord(file, 2);
    EXPECT_EQ(NextAppendedRecord(file, 1), 0);  // the next add takes the free slot
    EXPECT_EQ(NextAppendedRecord(nullptr, 1), 0);
    EXPECT_EQ(NextAppendedRecord(NoHandle(), 1), 0);
    CloseIndexedFile(file);
    OpenOptions journal;
    journal.journal = true;
    file = test::MakeAndOpen("JOURNAL", L, {}, journal);
    ASSERT_NE(file, nullptr) << StatusText();
    EXPECT_EQ(NextAppendedRecord(file, 1), 0);
    CloseIndexedFile(file);
    // Near the 32-bit limit of positions the calls one by one refuse the record that would pass
    // it; NextAppendedRecord leaves such records to them.
    file = test::MakeAndOpen("LIMIT", L, {});
    ASSERT_NE(file, nullptr) << StatusText();
    file->states[0]->slotsUsed = INT32_MAX / L - 3;  // slots up to INT32_MAX / L - 1 fit
    EXPECT_NE(NextAppendedRecord(file, 2), 0);
    EXPECT_EQ(NextAppendedRecord(file, 3), 0);
    std::vector<uint8_t> records(size_t(3) * L, 0);
    int32_t last = -99;
    AddRecords(file, 3, records.data(), last);
    EXPECT_EQ(EngineError, ErrPositionRange) << StatusText();
    EXPECT_EQ(last, -99);
    EXPECT_EQ(file->states[0]->slotsUsed, INT32_MAX / L - 1);
    file->states[0]->slotsUsed = 0;
    ResetStatus();
    CloseIndexedFile(file);
}

}  // namespace
}  // namespace kevsan
