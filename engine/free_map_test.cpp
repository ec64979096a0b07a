// The free map of a data file: DeleteRecord refuses a slot that is not in use in every case,
// with the map and without room for it, with the same codes and the same files either way; the
// map follows every change of the chain (adds, deletes, roll-backs, reopen, other stations);
// and deleting n records makes O(n) host calls.
#include "engine/free_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <set>
#include <vector>

#include "engine/dos_file.h"
#include "engine/indexed_file.h"
#include "engine/net/station_test_support.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::StatusText;

constexpr int32_t L = 32;  // record length of the test files

std::vector<uint8_t> Rec(uint8_t fill) {
    std::vector<uint8_t> r(L, fill);
    r[0] = r[1] = r[2] = r[3] = 0;
    return r;
}

// Leaves the heap room for handles and buffers of a few hundred bytes but not for a map.
void LeaveNoRoomForAMap() {
    SetHeapBudget(HeapUsed() + FreeMapHeapReserve / 2);
}

// Whether the heap leaves room for the free-slot map; both ways must give the same answers.
enum class MapRoom : uint8_t { WithoutMap, WithMap };
void PrintTo(MapRoom room, std::ostream* os) {
    *os << (room == MapRoom::WithMap ? "room for the free-slot map" : "no room for a map");
}

class FreeMapTest : public test::EngineTest, public ::testing::WithParamInterface<MapRoom> {
  protected:
    bool Room() const { return GetParam() == MapRoom::WithMap; }
    void SetUp() override {
        test::EngineTest::SetUp();
        if (!Room()) LeaveNoRoomForAMap();
    }
    void TearDown() override {
        if (file != nullptr) CloseIndexedFile(file);
        SetHeapBudget(DefaultHeapBudget);
        test::EngineTest::TearDown();
    }
    void Open(bool journal = false) {
        OpenOptions options;
        options.journal = journal;
        file = test::MakeAndOpen("DATA", L, {}, options);
        ASSERT_NE(file, nullptr) << StatusText();
    }
    void Reopen(bool journal = false) {
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
        OpenIndexedFile(file, "DATA", false, false, journal, false);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    int32_t Add(uint8_t fill) {
        int32_t n = -99;
        auto r = Rec(fill);
        AddRecord(file, n, r.data());
        EXPECT_TRUE(EngineOk) << StatusText();
        return n;
    }
    void Delete(int32_t n) {
        DeleteRecord(file, n);
        EXPECT_TRUE(EngineOk) << "delete " << n << ": " << StatusText();
    }
    std::vector<uint8_t> Disk() { return test::ReadFileBytes(dir_.path() + "/DATA.DAT"); }

    // Deleting each of `numbers` is refused with 10136 and changes nothing, in memory or on disk.
    void ExpectRefused(std::initializer_list<int32_t> numbers) {
        for (int32_t n : numbers) {
            SCOPED_TRACE("refused " + std::to_string(n));
            const HeaderState before = *file->states[0];
            const auto disk = Disk();
            DeleteRecord(file, n);
            EXPECT_FALSE(EngineOk);
            EXPECT_EQ(EngineError, ErrRecordNotInUse) << StatusText();
            EXPECT_EQ(file->states[0]->freeHead, before.freeHead);
            EXPECT_EQ(file->states[0]->freeCount, before.freeCount);
            EXPECT_EQ(file->states[0]->slotsUsed, before.slotsUsed);
            EXPECT_EQ(Disk(), disk);
        }
    }
    // With room the map is there and holds exactly the chain on disk; without room there is
    // none.
    void ExpectMapState() {
        if (Room()) {
            EXPECT_TRUE(HasFreeMap(file));
            EXPECT_TRUE(FreeMapMatchesChain(file)) << StatusText();
            ResetStatus();
        } else {
            EXPECT_EQ(file->freeMap, nullptr);
        }
    }

    IndexedFile* file = nullptr;
};

INSTANTIATE_TEST_SUITE_P(RoomForTheMap, FreeMapTest,
                         ::testing::Values(MapRoom::WithoutMap, MapRoom::WithMap),
                         [](const ::testing::TestParamInfo<MapRoom>& info) {
                             return info.param == MapRoom::WithMap ? "WithMap" : "WithoutMap";
                         });

TEST_P(FreeMapTest, FreeSlotsAndSlotsNeverHandedOutAreRefused) {
    Open();
    for (int i = 1; i <= 6; ++i) Add(uint8_t(i));
    EXPECT_EQ(file->freeMap, nullptr) << "the map is made by the first delete, not before";
    Delete(2);
    ExpectMapState();
    Delete(5);
    ExpectRefused({2, 5, 7, 100, -1});
    ExpectMapState();
    Delete(6);
    Delete(1);
    ExpectRefused({1, 2, 5, 6, 7});
    ExpectMapState();
    EXPECT_EQ(UsedRecordCount(file), 2);
}

TEST_P(FreeMapTest, SlotReusedByAnAddMayBeDeletedAgain) {
    Open();
    for (int i = 1; i <= 5; ++i) Add(uint8_t(i));
    Delete(3);
    Delete(4);
    EXPECT_EQ(Add(9), 4);  // from the chain: in use again
    ExpectMapState();
    ExpectRefused({3});
    Delete(4);
    ExpectRefused({3, 4});
    EXPECT_EQ(Add(9), 4);
    EXPECT_EQ(Add(9), 3);
    EXPECT_EQ(Add(9), 6);  // the chain is empty: a new slot
    ExpectMapState();
    Delete(6);
    Delete(3);
    ExpectRefused({3, 6});
    ExpectMapState();
}

// A record added after the map was made, beyond the slots it covers, is freed and refused like
// any other; the map grows to hold it (with room) or is given up (when the room has gone).
TEST_P(FreeMapTest, SlotsBeyondTheMappedOnesAreFollowed) {
    Open();
    for (int i = 1; i <= 4; ++i) Add(uint8_t(i));
    Delete(2);
    const int32_t mapped = file->freeMapSlots;
    if (Room()) {
        ASSERT_GT(mapped, 4);
    }
    const int32_t last = std::max(mapped, 10) + 5;
    for (int32_t n = 5; n <= last; ++n) ASSERT_EQ(Add(uint8_t(n)), n == 5 ? 2 : n - 1);
    const int32_t high = file->states[0]->slotsUsed;
    Delete(high);
    ExpectRefused({high, high + 1});
    ExpectMapState();
    if (Room()) {
        EXPECT_GT(file->freeMapSlots, mapped);
    }

    if (Room()) {
        // Now the heap has no room to grow it again: the map goes, the answers stay.
        for (int32_t n = 0; n < file->freeMapSlots; ++n) Add(7);
        LeaveNoRoomForAMap();
        const int32_t top = file->states[0]->slotsUsed;
        Delete(top);
        EXPECT_EQ(file->freeMap, nullptr);
        ExpectRefused({top, top + 1});
        Delete(top - 1);
        EXPECT_EQ(file->freeMap, nullptr);
        ExpectRefused({top - 1, top});
    }
}

TEST_P(FreeMapTest, ReopenedFileRefusesItsFreeSlots) {
    Open();
    for (int i = 1; i <= 8; ++i) Add(uint8_t(i));
    for (int32_t n : {3, 7, 1}) Delete(n);
    Reopen();
    EXPECT_EQ(file->freeMap, nullptr);
    ExpectRefused({1, 3, 7, 9});
    ExpectMapState();
    Delete(8);
    ExpectRefused({8});
    EXPECT_EQ(Add(1), 8);
    EXPECT_EQ(Add(1), 1);
    ExpectMapState();
}

// Journal mode: an add and a delete that fail are rolled back from the journal, which puts the
// chain back from the header image; the map must not keep the failed change.
TEST_P(FreeMapTest, RolledBackAddAndDeleteInJournalMode) {
    Open(true);
    for (int i = 1; i <= 6; ++i) Add(uint8_t(i));
    Delete(2);
    Delete(4);
    ExpectMapState();

    // The add takes slot 4 from the chain, then its record write fails: rolled back.
    FaultPlan plan;
    plan.call = HostCall::Write;
    plan.at = 2;  // the journal record, then the record
    SetFaultPlan(plan);
    int32_t n = -99;
    auto r = Rec(0x55);
    AddRecord(file, n, r.data());
    ClearFaultPlan();
    EXPECT_EQ(EngineError, ErrAddRecordRolledBack) << StatusText();
    ExpectRefused({4, 2});
    ExpectMapState();

    // The delete of 5 frees it in memory after its link is written, then the header write
    // fails: rolled back, 5 is in use again.
    plan.at = 3;  // the journal record, the slot's link, then the header
    SetFaultPlan(plan);
    DeleteRecord(file, 5);
    ClearFaultPlan();
    EXPECT_EQ(EngineError, ErrDeleteRecordRolledBack) << StatusText();
    EXPECT_EQ(file->states[0]->freeHead, 4);
    EXPECT_EQ(file->states[0]->freeCount, 2);
    ExpectRefused({4, 2});
    ExpectMapState();
    Delete(5);
    ExpectRefused({5, 4, 2});
    ExpectMapState();
    EXPECT_EQ(Add(1), 5);
    EXPECT_EQ(Add(1), 4);
    EXPECT_EQ(Add(1), 2);
    EXPECT_EQ(Add(1), 7);
}

// Outside journal mode an add whose record write fails gives its slot back to the chain in
// memory: the map takes it back too.
TEST_P(FreeMapTest, FailedAddGivesTheSlotBackToTheMap) {
    Open();
    for (int i = 1; i <= 4; ++i) Add(uint8_t(i));
    Delete(3);
    FaultPlan plan;
    plan.call = HostCall::Write;
    plan.at = 1;
    SetFaultPlan(plan);
    int32_t n = -99;
    auto r = Rec(0x66);
    AddRecord(file, n, r.data());
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    ExpectRefused({3});
    ExpectMapState();
    EXPECT_EQ(Add(1), 3);
}

// A read of the chain that fails while the map is being made: the delete reports what the
// walk without a map reports (the refusal when the slot was met before the failing read, else
// the read's failure), and a later delete answers right.
TEST_P(FreeMapTest, FailingChainReadGivesTheSameAnswerAsTheWalk) {
    Open();
    for (int i = 1; i <= 8; ++i) Add(uint8_t(i));
    for (int32_t n : {2, 4, 6, 8}) Delete(n);  // chain 8 -> 6 -> 4 -> 2
    // The code of a read failed with access denied, learnt from a read of the file.
    FaultPlan probe;
    probe.call = HostCall::Read;
    probe.at = 1;
    SetFaultPlan(probe);
    std::vector<uint8_t> got(L);
    GetRecord(file, 1, got.data());
    ClearFaultPlan();
    ASSERT_FALSE(EngineOk);
    const int16_t ReadFailure = EngineError;
    ASSERT_NE(ReadFailure, ErrRecordNotInUse);
    ResetStatus();
    struct Case {
        int32_t number;
        uint64_t failingRead;
        int16_t code;
    };
    // The walk compares 8, reads its link (read 1), compares 6, reads (2), 4 (3), 2 (4).
    for (Case c :
         {Case{8, 1, ErrRecordNotInUse}, Case{6, 1, ReadFailure}, Case{6, 2, ErrRecordNotInUse},
          Case{4, 2, ReadFailure}, Case{4, 3, ErrRecordNotInUse}, Case{2, 3, ReadFailure},
          Case{2, 4, ErrRecordNotInUse}, Case{5, 4, ReadFailure}, Case{5, 1, ReadFailure}}) {
        SCOPED_TRACE(std::to_string(c.number) + " read " + std::to_string(c.failingRead));
        Reopen();
        FaultPlan plan;
        plan.call = HostCall::Read;
        plan.at = c.failingRead;
        SetFaultPlan(plan);
        DeleteRecord(file, c.number);
        ClearFaultPlan();
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, c.code) << StatusText();
        EXPECT_EQ(file->states[0]->freeCount, 4);
        EXPECT_EQ(file->freeMap, nullptr);
        ExpectRefused({8, 6, 4, 2});
        ExpectMapState();
    }
    Delete(5);
    ExpectRefused({5});
    ExpectMapState();
}

// A damaged chain is never mapped: the circle and the count beyond it are walked as before.
TEST_P(FreeMapTest, DamagedChainIsNotMapped) {
    Open();
    for (int i = 1; i <= 6; ++i) Add(uint8_t(i));
    for (int32_t n : {4, 5, 6}) Delete(n);
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    // Chain 6 -> 5 -> 4 -> end; slot 4 now links back to 6.
    auto d = Disk();
    PutI32(d.data() + 4 * L, 6);
    test::WriteFileBytes(dir_.path() + "/DATA.DAT", d);
    OpenIndexedFile(file, "DATA", false, false, false, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    ExpectRefused({4, 5, 6});
    EXPECT_EQ(file->freeMap, nullptr);
    Delete(1);
    EXPECT_EQ(file->freeMap, nullptr);
    ExpectRefused({1, 4, 6});
    Delete(2);
    ExpectRefused({2, 1, 5});
}

// Another station frees and reuses slots: its published change rereads the data header, and
// the answers follow the chain it left.
TEST_P(FreeMapTest, ChangesOfAnotherStationAreFollowed) {
    StopEngine();
    ASSERT_TRUE(EngineOk) << StatusText();
    StationNumber = 1;
    StartEngine(2, MinimumPoolRequest, 0);
    ASSERT_TRUE(EngineOk) << StatusText();
    ASSERT_TRUE(test::MakeIndexedFile("DATA", L, {}));
    OpenIndexedFile(file, "DATA", false, false, false, true);
    ASSERT_TRUE(EngineOk) << StatusText();
    test::TakeWriteLock(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    for (int i = 1; i <= 6; ++i) Add(uint8_t(i));
    Delete(2);
    ExpectMapState();
    ReleaseLock(file);
    ASSERT_TRUE(EngineOk) << StatusText();

    // The child station starts an engine of its own, and the parent's blocks stay counted.
    SetHeapBudget(DefaultHeapBudget);
    test::ChildStation other(2, 2, [](test::StationChannel&) {
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, "DATA", false, false, false, true);
        if (!EngineOk) return 10;
        test::TakeWriteLock(f);
        if (!EngineOk) return 11;
        DeleteRecord(f, 4);
        if (!EngineOk) return 12;
        DeleteRecord(f, 5);
        if (!EngineOk) return 13;
        auto r = Rec(0x77);
        int32_t n = 0;
        AddRecord(f, n, r.data());
        if (!EngineOk || n != 5) return 14;
        ReleaseLock(f);
        if (!EngineOk) return 15;
        CloseIndexedFile(f);
        return EngineOk ? 0 : 16;
    });
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.Wait(), 0);
    if (!Room()) LeaveNoRoomForAMap();

    test::TakeWriteLock(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(file->states[0]->freeHead, 4);
    ExpectRefused({4, 2});
    ExpectMapState();
    Delete(5);  // in use again: the other station's add
    ExpectRefused({5, 4, 2});
    ExpectMapState();
    ReleaseLock(file);
    ASSERT_TRUE(EngineOk) << StatusText();
}

// A long run of random adds and deletes (some of slots already free or never handed out)
// against a model of the chain: the same codes as the model, with the map checked on the way.
TEST_P(FreeMapTest, RandomAddsAndDeletesAgreeWithAModel) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "no journal");
        Open(journal);
        std::vector<int32_t> chain;  // the model: back() is the head
        std::set<int32_t> free;
        int32_t used = 0;
        std::mt19937 random(7);
        for (int step = 0; step < 1500; ++step) {
            SCOPED_TRACE(step);
            const uint32_t dice = random() % 10;
            if (dice < 4) {
                const int32_t expected = chain.empty() ? used + 1 : chain.back();
                ASSERT_EQ(Add(uint8_t(step)), expected);
                if (chain.empty()) {
                    used += 1;
                } else {
                    free.erase(chain.back());
                    chain.pop_back();
                }
            } else {
                const int32_t n = int32_t(random() % uint32_t(used + 3));
                DeleteRecord(file, n);
                if (n == 0) {
                    ASSERT_EQ(EngineError, ErrDeleteRecordZero);
                } else if (n > used || free.count(n) != 0) {
                    ASSERT_EQ(EngineError, ErrRecordNotInUse) << n;
                } else {
                    ASSERT_TRUE(EngineOk) << n << ": " << StatusText();
                    chain.push_back(n);
                    free.insert(n);
                }
            }
            if (step % 100 == 99) {
                ExpectMapState();
                if (step % 500 == 499) Reopen(journal);
            }
        }
        EXPECT_EQ(UsedRecordCount(file), used - int32_t(chain.size()));
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
}

// Deleting n records costs O(n) host calls: one walk of the chain at the first delete, then a
// few calls per delete. Walking the chain at every delete made about n * n / 2 reads.
TEST(FreeMapCostTest, DeletingNRecordsMakesLinearlyManyHostCalls) {
    test::TestDir dir;
    ASSERT_TRUE(test::StartCleanEngine());
    IndexedFile* file = test::MakeAndOpen("DATA", L, {});
    ASSERT_NE(file, nullptr) << StatusText();
    constexpr int32_t n = 3000;
    auto r = Rec(0x33);
    int32_t recordNo = 0;
    for (int32_t i = 0; i < 2 * n; ++i) AddRecord(file, recordNo, r.data());
    ASSERT_TRUE(EngineOk) << StatusText();
    // Half of the chain is there before the file is opened again: the first delete walks it.
    for (int32_t i = 1; i <= n; ++i) DeleteRecord(file, 2 * i);
    ASSERT_TRUE(EngineOk) << StatusText();
    CloseIndexedFile(file);
    OpenIndexedFile(file, "DATA", false, false, false, false);
    ASSERT_TRUE(EngineOk) << StatusText();

    ResetHostCallCount();
    for (int32_t i = 1; i <= n; ++i) {
        DeleteRecord(file, 2 * i - 1);
        ASSERT_TRUE(EngineOk) << i << ": " << StatusText();
    }
    const uint64_t calls = HostCallCount();
    EXPECT_EQ(UsedRecordCount(file), 0);
    // n reads for the walk, one link write per delete, the modified flag, and a little slack.
    EXPECT_LE(calls, uint64_t(3 * n)) << "deleting " << n << " records made " << calls << " calls";
    for (int32_t i = 1; i <= 2 * n; i += 97) {
        DeleteRecord(file, i);
        EXPECT_EQ(EngineError, ErrRecordNotInUse);
    }
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_TRUE(test::StopCleanEngine());
}

// A data file of 128-byte slots at the format's limit (2^31 - 1 bytes, about 16.7 million
// slots, as a listing data file of 4 million records) still gets its map: deletes stay linear.
// The file is sparse: only its header and the slots deleted are ever written.
TEST(FreeMapCostTest, AFileAtTheFormatsLimitIsMappedToo) {
    test::TestDir dir;
    ASSERT_TRUE(test::StartCleanEngine());
    const KeyDescriptor none[MaxKeys] = {};
    CreateIndexedFile("BIG", 128, 0, none);
    ASSERT_TRUE(EngineOk) << StatusText();
    const int32_t slots = int32_t(INT32_MAX / 128) - 1;
    {
        std::vector<uint8_t> header = test::ReadFileBytes("BIG.DAT");
        ASSERT_GE(header.size(), 21u);
        PutI32(header.data() + 8, slots);  // slots used
        test::WriteFileBytes("BIG.DAT", header);
        ASSERT_EQ(::truncate("BIG.DAT", off_t(slots + 1) * 128), 0);
    }
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, "BIG", false, false, false, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    constexpr int32_t n = 2000;
    for (int32_t i = 1; i <= n; ++i) DeleteRecord(file, slots - 2 * i);
    ASSERT_TRUE(EngineOk) << StatusText();
    CloseIndexedFile(file);
    OpenIndexedFile(file, "BIG", false, false, false, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    ResetHostCallCount();
    for (int32_t i = 1; i <= n; ++i) {
        DeleteRecord(file, slots - 2 * i + 1);
        ASSERT_TRUE(EngineOk) << i << ": " << StatusText();
    }
    const uint64_t calls = HostCallCount();
    EXPECT_LE(calls, uint64_t(3 * n)) << "deleting " << n << " records made " << calls << " calls";
    DeleteRecord(file, slots - 2);
    EXPECT_EQ(EngineError, ErrRecordNotInUse);
    ResetStatus();
    CloseIndexedFile(file);
    ::unlink("BIG.DAT");
}

}  // namespace
}  // namespace kevsan
