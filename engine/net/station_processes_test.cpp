// Stations as separate processes sharing one indexed file through open-file-description
// locks: change tracking of records, variable-length records and keys, readers and a writer
// keeping each other out, a NetWare station beside a file-sharing one, and a bounded stress
// run of one writer and several readers that check an invariant under their read lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"
#include "engine/btree/journal.h"
#include "engine/btree/page_pool.h"
#include "engine/net/net_driver.h"
#include "engine/net/station.h"
#include "engine/net/station_test_support.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"

namespace kevsan {
namespace {

using test::ChildStation;
using test::ReadFileBytes;
using test::RegionHeld;
using test::StationChannel;

using Clock = std::chrono::steady_clock;

IndexedFile* OpenSharedFile(const std::string& name) {
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, name, false, false, false, true);
    return EngineOk ? file : nullptr;
}

std::vector<TreeEntry> EntriesOf(IndexedFile* file, uint16_t keyNo) {
    TreeCheck check = CheckKeyTree(file, keyNo);
    if (!check.ok()) return {{"problem: " + check.problem, -1}};
    return check.entries;
}

// A shared open needs the gate byte for a moment, which a writer holds as long as its write
// lock: the open fails with 10355 then, and a station tries again.
IndexedFile* OpenSharedRetrying(const std::string& name) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        IndexedFile* file = OpenSharedFile(name);
        if (file != nullptr || EngineError != ErrSharedOpen || Clock::now() > until) return file;
        ::usleep(200);
    }
}

class StationProcessTest : public test::StationFixture {};

// Station 2 writes fixed records, a variable-length record spanning several sections and keys
// of two indexes, and publishes. Station 1 had the old headers and pages in memory: until its
// next operation it still sees the old state, and at that operation it takes in the new one.
// The writer publishes once by turning its write lock into a read lock and once by releasing.
TEST_F(StationProcessTest, WritesOfOneStationAreReadFreshByAnotherAtItsNextOperation) {
    StartAsStation(1);
    FreeVarRecBuffer();  // a failed test before may have left one
    ASSERT_TRUE(CreateVarRecBuffer(512));
    struct Release {
        ~Release() { FreeVarRecBuffer(); }
    } release;
    ASSERT_TRUE(test::MakeIndexedFile("CT", 40, {{8}, {4, true}}));
    IndexedFile* file = OpenSharedFile("CT");
    ASSERT_NE(file, nullptr) << test::StatusText();

    // Station 1 writes the first record itself, so that its pool holds the root pages.
    test::TakeWriteLock(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    uint8_t record[40] = {};
    std::memcpy(record + 4, "FIRST", 5);
    int32_t firstNo = 0;
    AddRecord(file, firstNo, record);
    AddKey(file, 1, firstNo, "FIRST");
    AddKey(file, 2, firstNo, "G1");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    ReleaseLock(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 1);
    const std::vector<TreeEntry> oldKeys = {{"FIRST", firstNo}};
    ASSERT_EQ(EntriesOf(file, 1), oldKeys);

    // 600 bytes in sections of 40.
    std::vector<uint8_t> text(600);
    for (size_t i = 4; i < text.size(); ++i) text[i] = uint8_t('a' + i % 26);

    ChildStation writer(2, 2, [&](StationChannel& ch) {
        IndexedFile* other = OpenSharedFile("CT");
        if (other == nullptr) return 10;
        test::TakeWriteLock(other);
        if (!EngineOk) return 11;
        uint8_t rec[40] = {};
        std::memcpy(rec + 4, "SECOND", 6);
        int32_t no = 0;
        AddRecord(other, no, rec);
        AddKey(other, 1, no, "SECOND");
        AddKey(other, 2, no, "G1");
        int32_t varNo = 0;
        AddVarRecord(other, varNo, text.data(), uint16_t(text.size()));
        AddKey(other, 1, varNo, "VAR");
        AddKey(other, 2, varNo, "G2");
        if (!EngineOk) return 12;
        // Publish by turning the write lock into a read lock, and hold that for a while.
        LockForReading(other);
        if (!EngineOk || !HoldsReadLock(other)) return 13;
        ch.Send('1');
        if (ch.Receive() != 'n') return 14;
        ReleaseLock(other);
        // A second round, published by releasing the write lock.
        test::TakeWriteLock(other);
        if (!EngineOk) return 15;
        DeleteKey(other, 1, firstNo, "FIRST");
        DeleteKey(other, 2, firstNo, "G1");
        DeleteRecord(other, firstNo);
        if (!EngineOk) return 16;
        ReleaseLock(other);
        if (!EngineOk) return 17;
        CloseIndexedFile(other);
        return EngineOk ? 0 : 18;
    });
    ASSERT_EQ(writer.channel().Receive(), '1');

    // Published for station 1: the data file, both keys and the SummaryBit.
    EXPECT_EQ(ReadFileBytes("CT.DIA")[3 + 1], 0x0F);
    // Before its next operation station 1 still has the old header and root page.
    EXPECT_EQ(file->states[0]->slotsUsed, 1);
    EXPECT_EQ(EntriesOf(file, 1), oldKeys);

    // The next operation takes the changes in (the writer holds only a read lock now).
    // 1 + 1 + the sections of the variable record: a head of 34 bytes and 18 continuations
    // of 33 bytes each.
    EXPECT_EQ(UsedRecordCount(file), 21);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(ReadFileBytes("CT.DIA")[3 + 1], 0x00);
    std::vector<TreeEntry> keys1 = EntriesOf(file, 1);
    ASSERT_EQ(keys1.size(), 3u);
    EXPECT_EQ(keys1[0].key, "FIRST");
    EXPECT_EQ(keys1[1].key, "SECOND");
    EXPECT_EQ(keys1[2].key, "VAR");
    EXPECT_EQ(EntriesOf(file, 2).size(), 3u);
    // The variable-length record, through the read lock GetVarRecord takes of its own.
    std::vector<uint8_t> back(1000);
    uint16_t length = 0;
    GetVarRecord(file, keys1[2].dataRef, back.data(), length);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    back.resize(length);
    EXPECT_EQ(back, text);
    EXPECT_FALSE(HoldsReadLock(file));
    // Readers share: station 1 takes its read lock beside the writer's.
    LockForReading(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    ReleaseLock(file);

    writer.channel().Send('n');
    ASSERT_EQ(writer.Wait(), 0);
    EXPECT_EQ(ReadFileBytes("CT.DIA")[3 + 1], 0x0F);
    // The deletions, taken in at the next read lock.
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 20);
    keys1 = EntriesOf(file, 1);
    ASSERT_EQ(keys1.size(), 2u);
    EXPECT_EQ(keys1[0].key, "SECOND");
    EXPECT_EQ(EntriesOf(file, 2).size(), 2u);
    ReleaseLock(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// A reader in its slot keeps every writer out; a writer keeps readers out: their refresh for
// an operation fails with 10399 and LockForReading with 10332, while reads that ask for no
// refresh go on.
TEST_F(StationProcessTest, ReadersAndTheWriterKeepEachOtherOut) {
    StartAsStation(1);
    ASSERT_TRUE(test::MakeIndexedFile("RW", 32, {{4}}));
    IndexedFile* file = OpenSharedFile("RW");
    ASSERT_NE(file, nullptr) << test::StatusText();
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();

    ChildStation writer(2, 2, [](StationChannel& ch) {
        IndexedFile* other = OpenSharedFile("RW");
        if (other == nullptr) return 10;
        const auto began = Clock::now();
        test::TakeWriteLock(other);
        const auto waited = Clock::now() - began;
        if (EngineOk || EngineError != ErrNoWriteLock) return 11;
        if (waited < std::chrono::milliseconds(21 * LockRetryWait)) return 12;
        if (HoldsWriteLock(other)) return 13;
        ch.Send('f');
        if (ch.Receive() != 'g') return 14;
        test::TakeWriteLock(other);
        if (!EngineOk) return 15;
        ch.Send('w');
        if (ch.Receive() != 'g') return 16;
        ReleaseLock(other);
        CloseIndexedFile(other);
        return EngineOk ? 0 : 17;
    });
    ASSERT_EQ(writer.channel().Receive(), 'f');
    EXPECT_TRUE(HoldsReadLock(file));
    ReleaseLock(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    writer.channel().Send('g');
    ASSERT_EQ(writer.channel().Receive(), 'w');

    // The writer holds the gate and the whole table.
    EXPECT_TRUE(RegionHeld("RW.DIA", 0, 1));
    uint8_t record[32];
    GetRecord(file, 0, record);
    EXPECT_EQ(EngineError, ErrRefreshDos) << test::StatusText();
    EXPECT_FALSE(file->station->tempLocked);
    LockForReading(file);
    EXPECT_EQ(EngineError, ErrReadLockDos) << test::StatusText();
    EXPECT_FALSE(HoldsReadLock(file));
    GetRecord(file, 0, record, true);
    EXPECT_TRUE(EngineOk) << test::StatusText();

    writer.channel().Send('g');
    ASSERT_EQ(writer.Wait(), 0);
    LockForReading(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// A NetWare station (the stand-in shell, connection 5) writes beside a file-sharing station
// and the two keep each other out: both drivers lock the same byte ranges.
TEST_F(StationProcessTest, NetWareStationWorksBesideAFileSharingStation) {
    StartAsStation(1);
    ASSERT_TRUE(test::MakeIndexedFile("NW", 32, {{6}}));
    IndexedFile* file = OpenSharedFile("NW");
    ASSERT_NE(file, nullptr) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 0);

    ChildStation netware(5, 1, [](StationChannel& ch) {
        if (NetworkType != 1 || StationNumber != 5 || MaxStations != 250) return 10;
        IndexedFile* other = OpenSharedFile("NW");
        if (other == nullptr) return 11;
        test::TakeWriteLock(other);
        if (!EngineOk) return 12;
        uint8_t rec[32] = {};
        int32_t no = 0;
        AddRecord(other, no, rec);
        AddKey(other, 1, no, "NETW");
        if (!EngineOk) return 13;
        LockForReading(other);  // publish and stay a reader
        if (!EngineOk) return 14;
        ch.Send('r');
        if (ch.Receive() != 'g') return 15;
        ReleaseLock(other);
        // The file-sharing station holds its read lock now: no write lock for us.
        if (ch.Receive() != 'h') return 16;
        test::TakeWriteLock(other);
        if (EngineOk || EngineError != ErrNoWriteLock) return 17;
        ch.Send('x');
        CloseIndexedFile(other);
        return EngineOk ? 0 : 18;
    });
    ASSERT_EQ(netware.channel().Receive(), 'r');
    EXPECT_TRUE(RegionHeld("NW.DIA", 3 + 5, 1));  // the NetWare station's slot
    EXPECT_EQ(ReadFileBytes("NW.DIA")[3 + 1], 0x07);
    EXPECT_EQ(ReadFileBytes("NW.DIA")[3 + 5], 0x00);
    // While it reads, no write lock here.
    test::TakeWriteLock(file);
    EXPECT_EQ(EngineError, ErrNoWriteLock) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 1);
    EXPECT_EQ(EntriesOf(file, 1), (std::vector<TreeEntry>{{"NETW", 1}}));
    netware.channel().Send('g');
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    netware.channel().Send('h');
    EXPECT_EQ(netware.channel().Receive(), 'x');
    EXPECT_EQ(netware.Wait(), 0);
    ReleaseLock(file);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// ---- Stress: one writer, several readers -------------------------------------------------

// Record of the stress file, 40 bytes: 0 four zero bytes, 4 key 1 (8 bytes, unique id),
// 12 key 2 (4 bytes, group, duplicates), 16 value (signed 32-bit), 20 check word over 4..19.
// The writer adds and deletes records in pairs of values v and -v, so that under any read
// lock the values sum to 0, the count is even and both indexes hold one entry per record.
constexpr int32_t StressRecordBytes = 40;
constexpr auto StressRun = std::chrono::milliseconds(2500);

uint32_t CheckWord(const uint8_t* record) {
    uint32_t h = 2166136261u;
    for (int i = 4; i < 20; ++i) h = (h ^ record[i]) * 16777619u;
    return h;
}

std::string IdKey(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "R%07d", int(id % 10000000));
    return text;
}
std::string GroupKey(int32_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "G%03d", int(id % 7));
    return text;
}

void MakeStressRecord(uint8_t* record, int32_t id, int32_t value) {
    std::memset(record, 0, StressRecordBytes);
    std::memcpy(record + 4, IdKey(id).data(), 8);
    std::memcpy(record + 12, GroupKey(id).data(), 4);
    PutI32(record + 16, value);
    PutI32(record + 20, int32_t(CheckWord(record)));
}

// The checks a reader makes under its read lock; an empty text when all hold. Besides the
// invariant, the headers in memory must equal those on disk: the writer cannot change the
// disk while this station holds its slot, so any difference is stale data.
std::string CheckStressFile(IndexedFile* file) {
    const int32_t count = UsedRecordCount(file);
    if (!EngineOk) return "UsedRecordCount failed: " + test::StatusText();
    if (count % 2 != 0) return "odd record count " + std::to_string(count);
    std::vector<uint8_t> dat = ReadFileBytes("ST.DAT");
    std::vector<uint8_t> ix = ReadFileBytes("ST.IX");
    if (dat.size() < 21 || ix.size() < size_t(file->RowSize)) return "files too short";
    const HeaderState& d = *file->states[0];
    if (d.freeHead != GetI32(dat.data()) || d.freeCount != GetI32(dat.data() + 4) ||
        d.slotsUsed != GetI32(dat.data() + 8))
        return "stale data header";
    for (int k = 1; k <= 2; ++k) {
        const HeaderState& s = *file->states[k];
        const uint8_t* h = ix.data() + s.rowOffset;
        if (s.freeHead != GetI32(h) || s.freeCount != GetI32(h + 4) ||
            s.slotsUsed != GetI32(h + 8) || s.rootPage != GetI32(h + 16) ||
            s.entryCount != GetI32(h + 22))
            return "stale header of key " + std::to_string(k);
    }
    int64_t sum = 0;
    std::set<int32_t> seen;
    for (int k = 1; k <= 2; ++k) {
        TreeCheck check = CheckKeyTree(file, uint16_t(k));
        if (!check.ok()) return "key " + std::to_string(k) + ": " + check.problem;
        if (int32_t(check.entries.size()) != count)
            return "key " + std::to_string(k) + " has " + std::to_string(check.entries.size()) +
                   " entries for " + std::to_string(count) + " records";
        for (const TreeEntry& e : check.entries) {
            uint8_t record[StressRecordBytes];
            GetRecord(file, e.dataRef, record, true);
            if (!EngineOk) return "GetRecord failed: " + test::StatusText();
            if (GetI32(record) != 0) return "entry of a free record " + std::to_string(e.dataRef);
            if (uint32_t(GetI32(record + 20)) != CheckWord(record)) return "torn record";
            const std::string field(reinterpret_cast<const char*>(record) + (k == 1 ? 4 : 12),
                                    k == 1 ? 8 : 4);
            if (field != e.key) return "key " + e.key + " names a record of " + field;
            if (k == 1) {
                sum += GetI32(record + 16);
                seen.insert(e.dataRef);
            } else if (seen.count(e.dataRef) == 0) {
                return "key 2 names a record key 1 does not";
            }
        }
    }
    if (sum != 0) return "values sum to " + std::to_string(sum);
    return "";
}

// The data file's free chain holds exactly the slots that no index names.
std::string CheckFreeChain(IndexedFile* file, const std::set<int32_t>& inUse) {
    const HeaderState& d = *file->states[0];
    std::set<int32_t> free;
    int32_t link = d.freeHead;
    while (link != -1) {
        if (link < 1 || link > d.slotsUsed) return "free link out of range";
        if (!free.insert(link).second) return "free chain cycles";
        if (inUse.count(link)) return "record in use on the free chain";
        uint8_t record[StressRecordBytes];
        GetRecord(file, link, record, true);
        if (!EngineOk) return "GetRecord failed";
        link = GetI32(record);
    }
    if (int32_t(free.size()) != d.freeCount) return "free count does not match the chain";
    if (int32_t(free.size() + inUse.size()) != d.slotsUsed) return "slots lost";
    return "";
}

int StressWriter(StationChannel&) {
    IndexedFile* file = OpenSharedRetrying("ST");
    if (file == nullptr) return 10;
    std::mt19937 random(77);
    struct Pair {
        int32_t a, b;
        int32_t idA, idB;
    };
    std::vector<Pair> pairs;
    int32_t nextId = 1;
    int rounds = 0;
    const auto until = Clock::now() + StressRun;
    while (Clock::now() < until) {
        test::TakeWriteLock(file);
        if (!EngineOk) {
            if (EngineError != ErrNoWriteLock) return 11;
            continue;  // the readers were in; LockTable has waited already
        }
        auto add = [&](int32_t id, int32_t value, int32_t& no) {
            uint8_t record[StressRecordBytes];
            MakeStressRecord(record, id, value);
            AddRecord(file, no, record);
            if (EngineOk) AddKey(file, 1, no, IdKey(id));
            if (EngineOk) AddKey(file, 2, no, GroupKey(id));
            return EngineOk;
        };
        for (int n = 0; n < 2; ++n) {
            Pair p{};
            const int32_t value = int32_t(random() % 1000) + 1;
            p.idA = nextId++;
            p.idB = nextId++;
            if (!add(p.idA, value, p.a) || !add(p.idB, -value, p.b)) return 12;
            pairs.push_back(p);
        }
        if (pairs.size() > 60 || random() % 3 == 0) {
            const size_t at = random() % pairs.size();
            const Pair p = pairs[at];
            pairs.erase(pairs.begin() + long(at));
            for (auto [no, id] : {std::pair{p.a, p.idA}, std::pair{p.b, p.idB}}) {
                DeleteKey(file, 1, no, IdKey(id));
                if (EngineOk) DeleteKey(file, 2, no, GroupKey(id));
                if (EngineOk) DeleteRecord(file, no);
                if (!EngineOk) return 13;
            }
        }
        // Every fourth round is published by turning into a reader for a moment.
        if (rounds % 4 == 3) {
            LockForReading(file);
            if (!EngineOk || !HoldsReadLock(file)) return 14;
        }
        ReleaseLock(file);
        if (!EngineOk) return 15;
        ++rounds;
        ::usleep(useconds_t(500 + random() % 1500));
    }
    CloseIndexedFile(file);
    if (!EngineOk) return 16;
    // Each round that finds a reader in waits LockTable's 30 ms at least: some tens of rounds.
    return rounds >= 10 ? 0 : 17;
}

int StressReader(StationChannel&) {
    IndexedFile* file = OpenSharedRetrying("ST");
    if (file == nullptr) return 20;
    std::mt19937 random{uint32_t(StationNumber)};
    int checks = 0;
    int32_t largest = 0;
    const auto until = Clock::now() + StressRun;
    while (Clock::now() < until) {
        LockForReading(file);
        if (!EngineOk) {
            if (EngineError != ErrReadLockDos) return 21;
            ::usleep(500);  // the writer holds the table
            continue;
        }
        const std::string problem = CheckStressFile(file);
        if (!problem.empty()) {
            std::fprintf(stderr, "station %u: %s\n", unsigned(StationNumber), problem.c_str());
            return 22;
        }
        largest = std::max(largest, file->states[0]->slotsUsed);
        ++checks;
        ReleaseLock(file);
        if (!EngineOk) return 23;
        // Readers come often but leave room, or the writer would never find the table free.
        ::usleep(useconds_t(4000 + random() % 8000));
    }
    CloseIndexedFile(file);
    if (!EngineOk) return 24;
    // Enough checks, and the writer's work was seen while it went on.
    return checks >= 20 && largest > 4 ? 0 : 25;
}

TEST_F(StationProcessTest, StressOneWriterSeveralReaders) {
    StartAsStation(1);
    ASSERT_TRUE(test::MakeIndexedFile("ST", StressRecordBytes, {{8}, {4, true}}));
    {
        // The shared open writes the station table before the stations come.
        IndexedFile* file = OpenSharedFile("ST");
        ASSERT_NE(file, nullptr) << test::StatusText();
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
    }
    ChildStation writer(2, 2, StressWriter);
    ChildStation reader3(3, 2, StressReader);
    ChildStation reader4(4, 2, StressReader);
    ChildStation reader5(5, 2, StressReader);
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(reader3.Wait(), 0);
    EXPECT_EQ(reader4.Wait(), 0);
    EXPECT_EQ(reader5.Wait(), 0);

    // The file at the end: every index walked against the records, the free chain sound.
    IndexedFile* file = OpenSharedFile("ST");
    ASSERT_NE(file, nullptr) << test::StatusText();
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(CheckStressFile(file), "");
    std::set<int32_t> inUse;
    for (const TreeEntry& e : EntriesOf(file, 1)) inUse.insert(e.dataRef);
    EXPECT_GT(inUse.size(), 4u);
    EXPECT_EQ(CheckFreeChain(file, inUse), "");
    for (int k = 1; k <= 2; ++k) {
        TreeCheck check = CheckKeyTree(file, uint16_t(k));
        EXPECT_TRUE(check.ok()) << check.problem;
        EXPECT_EQ(check.entries.size(), inUse.size());
    }
    EXPECT_EQ(ReadFileBytes("ST.DAT")[20], 0);  // the writer's changes are settled
    ReleaseLock(file);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

}  // namespace
}  // namespace kevsan
