// The station table of shared files: its layout, publication in chunks, the table of a shared
// open under driver none, change tracking between real processes, the rebuild of a table that
// another station's roll-back cut back, the SummaryBit, and the lock states of one station.
#include "engine/net/station.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"
#include "engine/btree/journal.h"
#include "engine/btree/page_pool.h"
#include "engine/net/net_driver.h"
#include "engine/net/station_test_support.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"

namespace kevsan {
namespace {

using test::ReadFileBytes;

class StationTest : public test::EngineTest {
  protected:
    // Restarts the engine with the file-sharing driver as the given station.
    void StartAsStation(uint16_t station) {
        StopEngine();
        ASSERT_TRUE(EngineOk) << test::StatusText();
        StationNumber = station;
        StartEngine(2, MinimumPoolRequest, 0);
        ASSERT_TRUE(EngineOk) << test::StatusText();
    }
    IndexedFile* OpenShared(const std::string& name) {
        IndexedFile* file = nullptr;
        OpenIndexedFile(file, name, false, false, false, true);
        return file;
    }
};

TEST_F(StationTest, SlotSizeGrowsWithTheSeventhKey) {
    const struct {
        int keys;
        uint16_t slotSize;
    } cases[] = {{0, 1}, {3, 1}, {6, 1}, {7, 2}, {10, 2}};
    for (const auto& c : cases) EXPECT_EQ(SlotSizeOf(c.keys), c.slotSize) << c.keys;
}

TEST_F(StationTest, SharedOpenUnderDriverNoneHasSlotZeroOnly) {
    ASSERT_TRUE(test::MakeIndexedFile("N", 32, {{4}, {4}, {4}}));
    IndexedFile* file = OpenShared("N");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(StationNumber, 0);
    ASSERT_NE(file->station, nullptr);
    EXPECT_EQ(file->station->slotSize, 1);
    EXPECT_EQ(file->station->tableLength, 1);
    std::vector<uint8_t> dia = ReadFileBytes("N.DIA");
    ASSERT_EQ(dia.size(), 4u);
    EXPECT_EQ(GetU16(dia.data() + 1), TableMarkerWord);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    // A valid table is used unchanged by the next open.
    file = OpenShared("N");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(ReadFileBytes("N.DIA"), dia);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

TEST_F(StationTest, TableOf250StationsAndTenKeysIsPublishedInTwoChunks) {
    StartAsStation(7);
    ASSERT_TRUE(test::MakeIndexedFile("W", 32, {{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}}));
    IndexedFile* file = OpenShared("W");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    ASSERT_EQ(file->station->slotSize, 2);
    std::vector<uint8_t> dia = ReadFileBytes("W.DIA");
    ASSERT_EQ(dia.size(), 505u);
    EXPECT_EQ(GetU16(dia.data() + 1), TableMarkerWord);
    // The open's complete publication: everyone else must reread everything.
    for (int s = 1; s <= 250; ++s) {
        uint8_t expect = s == 7 ? 0x00 : 0xFF;
        ASSERT_EQ(dia[3 + 2 * s], expect) << s;
        ASSERT_EQ(dia[4 + 2 * s], expect) << s;
    }

    // Clear the table (slot 0 gets a mark that must survive), then publish data and key 9.
    std::vector<uint8_t> zeros(505, 0);
    PutU16(zeros.data() + 1, TableMarkerWord);
    zeros[3] = 0x5A;
    zeros[4] = 0xA5;
    test::WriteFileBytes("W.DIA", zeros);
    ChangeSet changes;
    changes.Set(0);
    changes.Set(9);
    changes.Set(11);  // the SummaryBit of a 10-key file
    ResetHostCallCount();
    ResetStatus();
    PublishChanges(file, changes);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(HostCallCount(), 4u);  // two chunks, each read and written
    dia = ReadFileBytes("W.DIA");
    EXPECT_EQ(dia[3], 0x5A);
    EXPECT_EQ(dia[4], 0xA5);
    for (int s = 1; s <= 250; ++s) {
        ASSERT_EQ(dia[3 + 2 * s], s == 7 ? 0x00 : 0x01) << s;
        ASSERT_EQ(dia[4 + 2 * s], s == 7 ? 0x00 : 0x0A) << s;
    }

    // A complete set is not read first: two writes only.
    ResetHostCallCount();
    PublishChanges(file, ChangeSet::Complete());
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(HostCallCount(), 2u);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// Station 2 (a child process) adds a record under the write lock and publishes it; station 1,
// which had the file open with the old header, sees the record at its next operation.
TEST_F(StationTest, ChangesOfAnotherStationAreSeenAtTheNextOperation) {
    StartAsStation(1);
    ASSERT_TRUE(test::MakeIndexedFile("X", 32, {{4}}));
    IndexedFile* file = OpenShared("X");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 0);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(file->station->tempLocked);

    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // A station of its own: same directory, its own engine state and station number.
        OpenFiles = nullptr;
        EngineStarted = false;
        StationNumber = 2;
        StartEngine(2, MinimumPoolRequest, 0);
        IndexedFile* other = nullptr;
        OpenIndexedFile(other, "X", false, false, false, true);
        if (!EngineOk) ::_exit(10);
        test::TakeWriteLock(other);
        if (!EngineOk) ::_exit(11);
        uint8_t record[32] = {0};
        record[10] = 42;
        int32_t recordNo = 0;
        for (int i = 0; i < 3; ++i) AddRecord(other, recordNo, record);
        if (!EngineOk) ::_exit(12);
        ReleaseLock(other);
        if (!EngineOk) ::_exit(13);
        CloseIndexedFile(other);
        ::_exit(EngineOk ? 0 : 14);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The writer's publication set our slot; the next operation rereads the data header.
    std::vector<uint8_t> dia = ReadFileBytes("X.DIA");
    EXPECT_EQ(dia[3 + 1] & 0x01, 0x01);
    EXPECT_EQ(dia[3 + 2], 0x00);  // the publisher's own slot
    EXPECT_EQ(UsedRecordCount(file), 3);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(ReadFileBytes("X.DIA")[3 + 1], 0x00);  // read and cleared

    // A read lock holds the own slot: now a writer cannot have the table.
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_TRUE(HoldsReadLock(file));
    IndexedFile probe;
    probe.keyCount = 1;
    InitDosFile(probe.journalFile, "X.DIA");
    OpenDosFile(probe.journalFile, true, false);
    EXPECT_FALSE(LockRegion(3, 251, probe.journalFile.handle));
    ReleaseLock(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(HoldsReadLock(file));
    EXPECT_TRUE(LockRegion(3, 251, probe.journalFile.handle));
    CloseDosFile(probe.journalFile);
    ResetStatus();

    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// ---- Helpers of the tests below ------------------------------------------------------------

using test::ChildStation;
using test::RegionHeld;
using test::StationChannel;

constexpr int32_t RecordBytes = 32;

// Creates a file of record length 32 with `keys` keys of length 6 (no duplicates).
::testing::AssertionResult MakeFileWithKeys(const std::string& name, int keys) {
    KeyDescriptor descriptors[MaxKeys] = {};
    for (int k = 0; k < keys; ++k) descriptors[k].keyLength = 6;
    CreateIndexedFile(name, RecordBytes, uint16_t(keys), descriptors);
    if (!EngineOk) return ::testing::AssertionFailure() << "create: " << test::StatusText();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> KeysOf(IndexedFile* file, uint16_t keyNo) {
    TreeCheck check = CheckKeyTree(file, keyNo);
    std::vector<std::string> keys;
    if (!check.ok()) {
        keys.push_back("problem: " + check.problem);
        return keys;
    }
    for (const TreeEntry& e : check.entries) keys.push_back(e.key);
    return keys;
}

int32_t DiskI32(const std::string& path, size_t offset) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    return bytes.size() >= offset + 4 ? GetI32(bytes.data() + offset) : -99;
}

// Writes the same `value` into every slot byte of a station table (the marker stays).
void FillTable(const std::string& dia, uint8_t value) {
    std::vector<uint8_t> bytes = ReadFileBytes(dia);
    for (size_t i = 3; i < bytes.size(); ++i) bytes[i] = value;
    test::WriteFileBytes(dia, bytes);
}

// A station in a child process that takes the write lock, adds `records` records with a key
// "Kn" under every key of the file, publishes them with ReleaseLock and closes.
int WriteRecordsAndLeave(const std::string& name, int records) {
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, name, false, false, false, true);
    if (!EngineOk) return 10;
    test::TakeWriteLock(file);
    if (!EngineOk) return 11;
    for (int i = 0; i < records; ++i) {
        uint8_t record[RecordBytes] = {};
        record[8] = uint8_t(i + 1);
        int32_t recordNo = 0;
        AddRecord(file, recordNo, record);
        if (!EngineOk) return 12;
        for (int k = 1; k <= file->keyCount; ++k) {
            AddKey(file, uint16_t(k), recordNo, "K" + std::to_string(recordNo));
            if (!EngineOk) return 13;
        }
    }
    ReleaseLock(file);
    if (!EngineOk) return 14;
    CloseIndexedFile(file);
    return EngineOk ? 0 : 15;
}

class StationTableTest : public test::StationFixture {};

// Another station's roll-back cuts the DIA file back to its first byte. The next refresh
// finds no marker, takes the writer's locks and writes a whole table again, in which every
// other station must reread everything; this station rereads everything too.
TEST_F(StationTableTest, DiaCutToOneByteIsRebuiltWithCompleteChangeSetsForEveryone) {
    StartAsStation(3);
    const struct {
        const char* name;
        int keys;
        uint16_t slotSize;
    } cases[] = {{"ONEKEY", 1, 1}, {"SEVEN", 7, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(MakeFileWithKeys(c.name, c.keys));
        const std::string dia = std::string(c.name) + ".DIA";
        IndexedFile* file = OpenShared(c.name);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        EXPECT_EQ(UsedRecordCount(file), 0);

        ChildStation writer(5, 2, [&](StationChannel&) { return WriteRecordsAndLeave(c.name, 2); });
        ASSERT_EQ(writer.Wait(), 0);
        // The roll-back of a third station: its journal replayed, the file cut to byte 0.
        ASSERT_EQ(::truncate(dia.c_str(), 1), 0);

        EXPECT_EQ(UsedRecordCount(file), 2);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        std::vector<uint8_t> table = ReadFileBytes(dia);
        ASSERT_EQ(table.size(), size_t(3 + 251 * c.slotSize));
        EXPECT_EQ(GetU16(table.data() + 1), TableMarkerWord);
        for (int s = 1; s <= 250; ++s) {
            for (int b = 0; b < c.slotSize; ++b) {
                const uint8_t byte = table[size_t(3 + s * c.slotSize + b)];
                ASSERT_EQ(byte, s == 3 ? 0x00 : 0xFF) << "station " << s << " byte " << b;
            }
        }
        // Every header was read again and every cached page dropped.
        for (int k = 1; k <= c.keys; ++k)
            EXPECT_EQ(KeysOf(file, uint16_t(k)), (std::vector<std::string>{"K1", "K2"})) << k;
        // The rebuild let go of the writer's locks, and the operation of its temporary slot.
        EXPECT_FALSE(file->station->tempLocked);
        EXPECT_FALSE(RegionHeld(dia, 0, 1));
        EXPECT_FALSE(RegionHeld(dia, 3, uint32_t(251 * c.slotSize)));
        CloseIndexedFile(file);
        EXPECT_TRUE(EngineOk) << test::StatusText();
    }
}

// Without the table, the refresh needs the writer's locks; a reader in its slot keeps them
// away, so the operation fails with 10330 and leaves no lock behind. Once the reader has gone
// the next operation rebuilds the table.
TEST_F(StationTableTest, TableRebuildWithoutTheWriterLocksFailsWith10330) {
    StartAsStation(3);
    ASSERT_TRUE(MakeFileWithKeys("R", 1));
    IndexedFile* file = OpenShared("R");
    ASSERT_TRUE(EngineOk) << test::StatusText();

    ChildStation reader(4, 2, [](StationChannel& ch) {
        IndexedFile* other = nullptr;
        OpenIndexedFile(other, "R", false, false, false, true);
        if (!EngineOk) return 10;
        LockForReading(other);
        if (!EngineOk) return 11;
        ch.Send('r');
        if (ch.Receive() != 'g') return 12;
        ReleaseLock(other);
        if (!EngineOk) return 13;
        CloseIndexedFile(other);
        return EngineOk ? 0 : 14;
    });
    ASSERT_EQ(reader.channel().Receive(), 'r');
    ASSERT_EQ(::truncate("R.DIA", 1), 0);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(UsedRecordCount(file), 0);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrNoWriteLock) << test::StatusText();
    EXPECT_GE(waited, std::chrono::milliseconds(21 * LockRetryWait));  // LockTable's retries
    EXPECT_EQ(test::FileSize("R.DIA"), 1);
    EXPECT_FALSE(RegionHeld("R.DIA", 0, 1));  // the gate was given back
    EXPECT_FALSE(file->station->tempLocked);

    reader.channel().Send('g');
    ASSERT_EQ(reader.Wait(), 0);
    EXPECT_EQ(UsedRecordCount(file), 0);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(test::FileSize("R.DIA"), 3 + 251);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// The own slot says what changed; without its SummaryBit it says nothing. Station 4 adds a
// record and a key; station 3, which caches the old root page, is shown a slot with part bits
// but no SummaryBit, then the SummaryBit alone, then everything.
TEST_F(StationTableTest, SlotWithoutSummaryBitCausesNoReread) {
    StartAsStation(3);
    ASSERT_TRUE(MakeFileWithKeys("S", 1));
    IndexedFile* file = OpenShared("S");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    // Station 3 writes the first record itself; its pool keeps the root page of key 1.
    test::TakeWriteLock(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    uint8_t record[RecordBytes] = {};
    int32_t first = 0;
    AddRecord(file, first, record);
    AddKey(file, 1, first, "A");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    ReleaseLock(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();

    ChildStation writer(4, 2, [](StationChannel&) {
        IndexedFile* other = nullptr;
        OpenIndexedFile(other, "S", false, false, false, true);
        if (!EngineOk) return 10;
        test::TakeWriteLock(other);
        if (!EngineOk) return 11;
        uint8_t rec[RecordBytes] = {};
        int32_t no = 0;
        AddRecord(other, no, rec);
        AddKey(other, 1, no, "B");
        if (!EngineOk) return 12;
        ReleaseLock(other);
        CloseIndexedFile(other);
        return EngineOk ? 0 : 13;
    });
    ASSERT_EQ(writer.Wait(), 0);
    ASSERT_EQ(ReadFileBytes("S.DIA")[3 + 3], 0x07);  // data, key 1, SummaryBit (bit 2)

    // Host calls of the refresh: lock the slot, read the marker, read the slot, [clear the
    // slot], [read the data header, read the key header], unlock the slot.
    const struct {
        uint8_t slot;
        uint8_t slotAfter;
        uint64_t hostCalls;
        int32_t records;
        std::vector<std::string> keys;
    } cases[] = {
        {0x03, 0x03, 4, 1, {"A"}},       // part bits, no SummaryBit: nothing happens
        {0x01, 0x01, 4, 1, {"A"}},       // the data part alone, no SummaryBit
        {0xFB, 0xFB, 4, 1, {"A"}},       // every bit but the SummaryBit
        {0x04, 0x00, 5, 1, {"A"}},       // SummaryBit alone: the slot is cleared, no part read
        {0x07, 0x00, 7, 2, {"A", "B"}},  // everything that changed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.slot));
        std::vector<uint8_t> dia = ReadFileBytes("S.DIA");
        dia[3 + 3] = c.slot;
        test::WriteFileBytes("S.DIA", dia);
        ResetHostCallCount();
        EXPECT_EQ(UsedRecordCount(file), c.records);
        EXPECT_TRUE(EngineOk) << test::StatusText();
        EXPECT_EQ(HostCallCount(), c.hostCalls);
        EXPECT_EQ(ReadFileBytes("S.DIA")[3 + 3], c.slotAfter);
        EXPECT_EQ(KeysOf(file, 1), c.keys);
    }
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// PublishChanges ors the set into every other station's slot, whatever was there, zeroes the
// publisher's own slot and leaves slot 0 alone (unless the set is complete).
TEST_F(StationTableTest, PublishOrsIntoEveryOtherSlotAndZeroesTheOwn) {
    StartAsStation(9);
    const struct {
        const char* name;
        int keys;
        std::vector<int> bits;
    } cases[] = {
        {"P1", 3, {0, 4}},        // data file and the SummaryBit of 3 keys
        {"P2", 3, {2, 4}},        // key 2
        {"P3", 3, {1, 2, 3, 4}},  // every key, not the data file
        {"P4", 7, {0, 7, 8}},     // data file and key 7 of a 2-byte slot
        {"P5", 10, {5, 9, 10, 11}},
    };
    std::mt19937 random(20240611);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(MakeFileWithKeys(c.name, c.keys));
        IndexedFile* file = OpenShared(c.name);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        const std::string dia = std::string(c.name) + ".DIA";
        const int slotSize = SlotSizeOf(c.keys);
        std::vector<uint8_t> before = ReadFileBytes(dia);
        for (size_t i = 3; i < before.size(); ++i) before[i] = uint8_t(random() & 0xFF);
        test::WriteFileBytes(dia, before);

        ChangeSet changes;
        for (int bit : c.bits) changes.Set(bit);
        ResetStatus();
        PublishChanges(file, changes);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        std::vector<uint8_t> after = ReadFileBytes(dia);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(GetU16(after.data() + 1), TableMarkerWord);
        for (int s = 0; s <= 250; ++s) {
            for (int b = 0; b < slotSize; ++b) {
                const size_t at = size_t(3 + s * slotSize + b);
                uint8_t expect = uint8_t(before[at] | changes.bytes[b]);
                if (s == 0) expect = before[at];
                if (s == 9) expect = 0;
                ASSERT_EQ(after[at], expect) << "station " << s << " byte " << b;
            }
        }
        // The complete set: every other slot all ones, the own slot zero.
        PublishChanges(file, ChangeSet::Complete());
        ASSERT_TRUE(EngineOk) << test::StatusText();
        after = ReadFileBytes(dia);
        for (int s = 1; s <= 250; ++s)
            for (int b = 0; b < slotSize; ++b)
                ASSERT_EQ(after[size_t(3 + s * slotSize + b)], s == 9 ? 0x00 : 0xFF) << s;
        CloseIndexedFile(file);
        EXPECT_TRUE(EngineOk) << test::StatusText();
    }
}

// ---- Lock states of one station ----------------------------------------------------------

// What another open of the DIA file sees of station 1's locks on a one-key file.
struct LockView {
    bool gate, ownSlot, otherSlot;
    bool operator==(const LockView&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LockView& v) {
    return out << "gate " << v.gate << " own " << v.ownSlot << " other " << v.otherSlot;
}
LockView LocksOf(const std::string& dia) {
    return {RegionHeld(dia, 0, 1), RegionHeld(dia, 3 + 1, 1), RegionHeld(dia, 3 + 2, 1)};
}
constexpr LockView NoLock{false, false, false};
constexpr LockView SlotLock{false, true, false};
constexpr LockView WriterLocks{true, true, true};

class LockStateTest : public test::StationFixture {
  protected:
    void SetUp() override {
        test::StationFixture::SetUp();
        StartAsStation(1);
        ASSERT_TRUE(MakeFileWithKeys("L", 1));
        file_ = OpenShared("L");
        ASSERT_TRUE(EngineOk) << test::StatusText();
    }
    void TearDown() override {
        ClearFaultPlan();
        if (file_ != nullptr) CloseIndexedFile(file_);
        test::StationFixture::TearDown();
    }
    // Takes the write lock and adds record n with key "Kn" (and no key when withKey is off).
    void WriteRecord(bool withKey) {
        test::TakeWriteLock(file_);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        ASSERT_EQ(LocksOf("L.DIA"), WriterLocks);
        uint8_t record[RecordBytes] = {};
        int32_t no = 0;
        AddRecord(file_, no, record);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        if (withKey) AddKey(file_, 1, no, "K" + std::to_string(no));
        ASSERT_TRUE(EngineOk) << test::StatusText();
    }
    // The published bits as station 2 sees them, with the data header and key on disk.
    void ExpectPublished(uint8_t bits, int32_t records, int32_t keys) {
        std::vector<uint8_t> dia = ReadFileBytes("L.DIA");
        EXPECT_EQ(dia[3 + 1], 0x00);  // own slot
        for (int s = 2; s <= 250; ++s) ASSERT_EQ(dia[size_t(3 + s)], bits) << s;
        EXPECT_EQ(DiskI32("L.DAT", 8), records);   // slots used
        EXPECT_EQ(ReadFileBytes("L.DAT")[20], 0);  // modified flag settled
        EXPECT_EQ(DiskI32("L.IX", 22), keys);      // entry count of key 1
        EXPECT_FALSE(file_->modified);
    }
    IndexedFile* file_ = nullptr;
};

TEST_F(LockStateTest, TemporarySlotLockLastsOneOperation) {
    ASSERT_EQ(LocksOf("L.DIA"), NoLock);
    EXPECT_EQ(UsedRecordCount(file_), 0);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(file_->station->tempLocked);
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);

    // The operation held the slot: when its release fails the slot stays held (10341).
    SetFaultPlan({HostCall::Unlock, 1});
    EXPECT_EQ(UsedRecordCount(file_), 0);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrTempLockRelease) << test::StatusText();
    EXPECT_TRUE(file_->station->tempLocked);
    EXPECT_EQ(LocksOf("L.DIA"), SlotLock);
    ClearFaultPlan();
    // The next operation with fresh data takes the slot again and gives it back.
    uint8_t record[RecordBytes];
    GetRecord(file_, 0, record);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(file_->station->tempLocked);
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);

    // No refresh asked for: no lock at all.
    ResetHostCallCount();
    GetRecord(file_, 0, record, true);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(HostCallCount(), 1u);  // the read itself
}

TEST_F(LockStateTest, ReadLockIsTheOwnSlotUntilReleased) {
    LockForReading(file_);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_TRUE(HoldsReadLock(file_));
    EXPECT_FALSE(HoldsWriteLock(file_));
    EXPECT_EQ(LocksOf("L.DIA"), SlotLock);
    // Operations under the read lock take no temporary lock and no changes in.
    ResetHostCallCount();
    EXPECT_EQ(UsedRecordCount(file_), 0);
    EXPECT_EQ(HostCallCount(), 0u);
    EXPECT_FALSE(file_->station->tempLocked);
    LockForReading(file_);  // held already: nothing
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(HostCallCount(), 0u);

    ReleaseLock(file_);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(HoldsReadLock(file_));
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);
    ReleaseLock(file_);  // nothing held: nothing
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

TEST_F(LockStateTest, WriteLockTurnsIntoReadLockWithChangesPublished) {
    FillTable("L.DIA", 0x00);
    WriteRecord(true);
    LockForReading(file_);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(HoldsWriteLock(file_));
    EXPECT_TRUE(HoldsReadLock(file_));
    EXPECT_EQ(LocksOf("L.DIA"), SlotLock);
    ExpectPublished(0x07, 1, 1);  // data, key 1, SummaryBit
    ReleaseLock(file_);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);
}

TEST_F(LockStateTest, WriteLockIsReleasedWithChangesPublished) {
    FillTable("L.DIA", 0x00);
    WriteRecord(false);
    ReleaseLock(file_);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(HoldsWriteLock(file_));
    EXPECT_FALSE(HoldsReadLock(file_));
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);
    ExpectPublished(0x05, 1, 0);  // data and SummaryBit; key 1 did not change

    // A write lock without changes publishes nothing.
    FillTable("L.DIA", 0x00);
    test::TakeWriteLock(file_);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    ReleaseLock(file_);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    ExpectPublished(0x00, 1, 0);
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);
}

TEST_F(LockStateTest, CloseReleasesTheReadLock) {
    LockForReading(file_);
    ASSERT_EQ(LocksOf("L.DIA"), SlotLock);
    CloseIndexedFile(file_);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(file_, nullptr);
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);
}

TEST_F(LockStateTest, CloseReleasesTheWriteLockWithChangesPublished) {
    FillTable("L.DIA", 0x00);
    WriteRecord(true);
    WriteRecord(true);  // held already: taken again over the same open
    CloseIndexedFile(file_);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);
    std::vector<uint8_t> dia = ReadFileBytes("L.DIA");
    for (int s = 2; s <= 250; ++s) ASSERT_EQ(dia[size_t(3 + s)], 0x07) << s;
    EXPECT_EQ(DiskI32("L.DAT", 8), 2);
    EXPECT_EQ(ReadFileBytes("L.DAT")[20], 0);
    EXPECT_EQ(DiskI32("L.IX", 22), 2);
}

// Every modifying operation on a handle just opened, after a release and with the read lock:
// refused with 10398 before a single host call, the files unchanged, the lock state as it was.
TEST_F(LockStateTest, ModifyingWithoutTheWriteLockFailsBeforeAnyFileIsTouched) {
    FreeVarRecBuffer();  // a failed test before may have left one
    ASSERT_TRUE(CreateVarRecBuffer(512));
    struct Release {
        ~Release() { FreeVarRecBuffer(); }
    } release;
    const struct {
        const char* name;
        std::function<void(IndexedFile*)> run;
    } operations[] = {
        {"AddRecord",
         [](IndexedFile* f) {
             uint8_t record[RecordBytes] = {};
             int32_t no = 0;
             AddRecord(f, no, record);
         }},
        {"DeleteRecord", [](IndexedFile* f) { DeleteRecord(f, 1); }},
        {"AddKey", [](IndexedFile* f) { AddKey(f, 1, 1, "NEW"); }},
        {"DeleteKey", [](IndexedFile* f) { DeleteKey(f, 1, 1, "K1"); }},
        {"AddVarRecord",
         [](IndexedFile* f) {
             uint8_t data[100] = {};
             int32_t no = 0;
             AddVarRecord(f, no, data, sizeof data);
         }},
    };
    const std::vector<std::string> files = {"L.DAT", "L.IX", "L.DIA"};
    enum class State { JustOpened, AfterARelease, UnderTheReadLock };
    for (State state : {State::JustOpened, State::AfterARelease, State::UnderTheReadLock}) {
        const bool readLock = state == State::UnderTheReadLock;
        if (state == State::AfterARelease) {
            WriteRecord(true);  // record 1 with key "K1", to have something to delete
            ReleaseLock(file_);
        }
        if (readLock) LockForReading(file_);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(op.name) + (state == State::JustOpened ? " just opened"
                                                 : state == State::AfterARelease
                                                     ? " after a release"
                                                     : " under the read lock"));
            std::vector<std::vector<uint8_t>> before;
            for (const auto& f : files) before.push_back(ReadFileBytes(f));
            ResetHostCallCount();
            op.run(file_);
            EXPECT_FALSE(EngineOk);
            EXPECT_EQ(EngineError, ErrNotWriteLocked) << test::StatusText();
            EXPECT_EQ(HostCallCount(), 0u);
            for (size_t i = 0; i < files.size(); ++i)
                EXPECT_EQ(ReadFileBytes(files[i]), before[i]) << files[i];
            EXPECT_EQ(HoldsReadLock(file_), readLock);
            EXPECT_EQ(LocksOf("L.DIA"), readLock ? SlotLock : NoLock);
        }
    }
    ReleaseLock(file_);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// A close whose release of a lock fails keeps the file open and listed, with its locks, so
// that the close can be tried again.
TEST_F(LockStateTest, CloseWhoseLockReleaseFailsKeepsTheFileOpen) {
    const struct {
        const char* name;
        bool write;
    } cases[] = {{"read lock", false}, {"write lock", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write) {
            WriteRecord(false);
        } else {
            LockForReading(file_);
        }
        ASSERT_TRUE(EngineOk) << test::StatusText();
        SetFaultPlan({HostCall::Unlock, 1});
        IndexedFile* handle = file_;
        CloseIndexedFile(handle);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrCloseReleaseLock) << test::StatusText();
        EXPECT_EQ(FaultHits(), 1u);
        ClearFaultPlan();
        EXPECT_EQ(handle, file_);
        EXPECT_EQ(test::OpenFileCount(), 1);
        EXPECT_TRUE(IsShared(file_));  // still an open handle
        EXPECT_EQ(HoldsWriteLock(file_), c.write);
        EXPECT_EQ(HoldsReadLock(file_), !c.write);
        EXPECT_TRUE(RegionHeld("L.DIA", 3 + 1, 1));
        // Tried again, the close goes through and lets go of everything.
        CloseIndexedFile(handle);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        EXPECT_EQ(test::OpenFileCount(), 0);
        EXPECT_EQ(LocksOf("L.DIA"), NoLock);
        file_ = OpenShared("L");
        ASSERT_TRUE(EngineOk) << test::StatusText();
    }
}

// Record locks are released first (10323); a failure there leaves the station lock alone.
// Taking a record lock is no operation of this engine: the test puts the entry on the list
// and locks the record's first four bytes, as such an operation would.
TEST_F(LockStateTest, CloseWhoseRecordLockReleaseFailsKeepsTheFileOpen) {
    WriteRecord(false);
    ReleaseLock(file_);
    LockForReading(file_);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    ASSERT_TRUE(LockRegion(RecordBytes * 1, 4, file_->dataFile.handle));
    file_->station->recordLocks.records[0] = 1;
    file_->station->recordLocks.count = 1;
    ASSERT_TRUE(RegionHeld("L.DAT", RecordBytes, 4));

    SetFaultPlan({HostCall::Unlock, 1});
    IndexedFile* handle = file_;
    CloseIndexedFile(handle);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrCloseReleaseRecords) << test::StatusText();
    EXPECT_EQ(FaultHits(), 1u);  // the read lock was not tried
    ClearFaultPlan();
    EXPECT_EQ(handle, file_);
    EXPECT_EQ(test::OpenFileCount(), 1);
    EXPECT_TRUE(HoldsReadLock(file_));
    EXPECT_EQ(LocksOf("L.DIA"), SlotLock);
    EXPECT_EQ(file_->station->recordLocks.count, 0);  // off the list either way

    CloseIndexedFile(handle);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    file_ = nullptr;
    EXPECT_EQ(LocksOf("L.DIA"), NoLock);
    EXPECT_FALSE(RegionHeld("L.DAT", RecordBytes, 4));  // its open is gone
}

// ---- A refresh that fails half-way ---------------------------------------------------------

// The own slot is cleared before the parts are reread: when a reread fails, refreshPending
// makes the next refresh reread everything, although the slot on disk says nothing now.
TEST_F(StationTableTest, RefreshFailingHalfWayRereadsEverythingNextTime) {
    StartAsStation(3);
    ASSERT_TRUE(MakeFileWithKeys("H", 1));
    IndexedFile* file = OpenShared("H");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 0);
    ChildStation writer(4, 2, [](StationChannel&) { return WriteRecordsAndLeave("H", 3); });
    ASSERT_EQ(writer.Wait(), 0);
    ASSERT_EQ(ReadFileBytes("H.DIA")[3 + 3], 0x07);

    // Reads of the refresh: the marker, the slot, then the data header (the third).
    SetFaultPlan({HostCall::Read, 3, false, FaultKind::Fail, DosGeneralFailure});
    EXPECT_EQ(UsedRecordCount(file), 0);
    EXPECT_EQ(FaultHits(), 1u);
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrRefreshDos) << test::StatusText();
    EXPECT_TRUE(file->station->refreshPending);
    EXPECT_FALSE(file->station->tempLocked);
    EXPECT_FALSE(RegionHeld("H.DIA", 3 + 3, 1));  // no slot lock left behind
    EXPECT_EQ(ReadFileBytes("H.DIA")[3 + 3], 0x00);

    EXPECT_EQ(UsedRecordCount(file), 3);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(file->station->refreshPending);
    EXPECT_EQ(KeysOf(file, 1), (std::vector<std::string>{"K1", "K2", "K3"}));

    // A slot that cannot be cleared: nothing is reread now, everything next time.
    ChildStation again(4, 2, [](StationChannel&) {
        IndexedFile* other = nullptr;
        OpenIndexedFile(other, "H", false, false, false, true);
        if (!EngineOk) return 10;
        test::TakeWriteLock(other);
        uint8_t record[RecordBytes] = {};
        int32_t no = 0;
        AddRecord(other, no, record);
        if (!EngineOk) return 11;
        ReleaseLock(other);
        CloseIndexedFile(other);
        return EngineOk ? 0 : 12;
    });
    ASSERT_EQ(again.Wait(), 0);
    SetFaultPlan({HostCall::Write, 1, false, FaultKind::Fail, DosGeneralFailure});
    EXPECT_EQ(UsedRecordCount(file), 0);  // the count of a failed entry step
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrRefreshDos) << test::StatusText();
    EXPECT_TRUE(file->station->refreshPending);
    EXPECT_EQ(file->states[0]->slotsUsed, 3);        // nothing was reread
    EXPECT_EQ(ReadFileBytes("H.DIA")[3 + 3], 0x05);  // not cleared
    FillTable("H.DIA", 0x00);                        // even a slot that says nothing
    EXPECT_EQ(UsedRecordCount(file), 4);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// ---- Shared open -------------------------------------------------------------------------

class SharedOpenTest : public test::StationFixture {};

// The DIA file as the open finds it, and the table it leaves: a missing or 1-byte DIA file
// gets a whole table in which every other station rereads everything; a valid table is used
// unchanged; a DIA file of another length is rolled back first.
TEST_F(SharedOpenTest, OpenWritesOrKeepsTheTable) {
    StartAsStation(6);
    ASSERT_TRUE(MakeFileWithKeys("T", 2));
    std::vector<uint8_t> valid(3 + 251, 0x11);
    PutU16(valid.data() + 1, TableMarkerWord);
    std::vector<uint8_t> journalLeft(1, 0);  // a journal that ran out: nothing to replay
    journalLeft.push_back(0x05);
    const struct {
        const char* name;
        bool exists;
        std::vector<uint8_t> dia;
        bool rewritten;
    } cases[] = {
        {"missing", false, {}, true},
        {"one byte", true, {0x00}, true},
        {"valid table", true, valid, false},
        {"journal left", true, journalLeft, true},
        {"table of another length", true, std::vector<uint8_t>(valid.begin(), valid.end() - 1),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exists)
            test::WriteFileBytes("T.DIA", c.dia);
        else
            ::unlink("T.DIA");
        IndexedFile* file = OpenShared("T");
        ASSERT_TRUE(EngineOk) << test::StatusText();
        std::vector<uint8_t> dia = ReadFileBytes("T.DIA");
        ASSERT_EQ(dia.size(), valid.size());
        EXPECT_EQ(GetU16(dia.data() + 1), TableMarkerWord);
        for (int s = 1; s <= 250; ++s) {
            const uint8_t expect = c.rewritten ? (s == 6 ? 0x00 : 0xFF) : 0x11;
            ASSERT_EQ(dia[size_t(3 + s)], expect) << s;
        }
        EXPECT_FALSE(RegionHeld("T.DIA", 0, 1));  // the gate is held only while opening
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        EXPECT_EQ(ReadFileBytes("T.DIA"), dia);  // a shared close leaves the table
    }
}

// The gate byte belongs to a writer (or another opener) for the time being: the open fails
// at once with 10355 and leaves nothing open. A DIA file that needs repair while a reader is
// in the file cannot be rolled back: 10355 as well, after the table lock's retries.
TEST_F(SharedOpenTest, OpenIsRefusedWhileAnotherStationHoldsTheGateOrReads) {
    StartAsStation(1);
    ASSERT_TRUE(MakeFileWithKeys("G", 1));
    IndexedFile* file = OpenShared("G");
    ASSERT_TRUE(EngineOk) << test::StatusText();

    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "writer" : "reader");
        if (write)
            test::TakeWriteLock(file);
        else
            LockForReading(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        if (!write) {
            // Journal records behind the table: the open must roll back and may not.
            std::vector<uint8_t> dia = ReadFileBytes("G.DIA");
            dia.push_back(0x05);
            test::WriteFileBytes("G.DIA", dia);
        }
        const std::vector<uint8_t> before = ReadFileBytes("G.DIA");
        ChildStation opener(2, 2, [](StationChannel&) {
            IndexedFile* other = nullptr;
            OpenIndexedFile(other, "G", false, false, false, true);
            if (EngineOk || other != nullptr) return 10;
            if (EngineError != ErrSharedOpen) return 11;
            if (OpenFiles != nullptr) return 12;
            return 0;
        });
        EXPECT_EQ(opener.Wait(), 0);
        EXPECT_EQ(ReadFileBytes("G.DIA"), before);
        ReleaseLock(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
    }
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

// Every host call of a shared open failing in turn, once and for good: the open either
// succeeds or reports a code with no handle, nothing listed, no heap kept and no lock held.
TEST_F(SharedOpenTest, SharedOpenFailingAtEachHostCallLeavesNothingBehind) {
    StartAsStation(1);
    ASSERT_TRUE(MakeFileWithKeys("F", 2));
    ::unlink("F.DIA");
    ResetHostCallCount();
    IndexedFile* file = OpenShared("F");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    const uint64_t calls = HostCallCount();
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    const uint32_t heapBefore = HeapUsed();
    std::set<int> codes;
    for (uint64_t at = 1; at <= calls; ++at) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(testing::Message() << "call " << at << (persistent ? " for good" : ""));
            ::unlink("F.DIA");
            SetFaultPlan({HostCall::Any, at, persistent, FaultKind::Fail, DosGeneralFailure});
            file = OpenShared("F");
            const bool ok = EngineOk;
            const int16_t code = EngineError;
            ClearFaultPlan();
            if (ok) {
                ASSERT_NE(file, nullptr);
                CloseIndexedFile(file);
                EXPECT_TRUE(EngineOk) << test::StatusText();
            } else {
                codes.insert(code);
                EXPECT_NE(code, 0);
                EXPECT_EQ(file, nullptr);
                EXPECT_EQ(test::OpenFileCount(), 0);
                EXPECT_EQ(HeapUsed(), heapBefore);
                // A host that refuses every call from here on, the unlocks and closes of the
                // clean-up too, keeps the locks of the descriptor it could not close.
                if (!persistent) {
                    EXPECT_FALSE(RegionHeld("F.DIA", 0, 1));
                    EXPECT_FALSE(RegionHeld("F.DIA", 3, 251));
                }
            }
        }
    }
    // The failing lock calls: the gate (10355) and its release (10342).
    EXPECT_EQ(codes.count(ErrSharedOpen), 1u);
    EXPECT_EQ(codes.count(ErrGateRelease), 1u);
}

// With too little heap for the station state the open fails with 10356 and gives back what
// it took; every smaller budget fails with some code and leaves nothing behind.
TEST_F(SharedOpenTest, NoHeapForTheStationStateFailsWith10356) {
    StartAsStation(1);
    ASSERT_TRUE(MakeFileWithKeys("M", 1));
    const uint32_t used = HeapUsed();
    std::set<int> codes;
    bool opened = false;
    for (uint32_t extra = 0; extra <= 4096 && !opened; extra += HeapGranule) {
        SetHeapBudget(used + extra);
        IndexedFile* file = OpenShared("M");
        const bool ok = EngineOk;
        const int16_t code = EngineError;
        SetHeapBudget(DefaultHeapBudget);
        if (ok) {
            opened = true;
            CloseIndexedFile(file);
            EXPECT_TRUE(EngineOk) << test::StatusText();
        } else {
            codes.insert(code);
            EXPECT_EQ(test::OpenFileCount(), 0) << extra;
            EXPECT_EQ(HeapUsed(), used) << extra;
            EXPECT_FALSE(RegionHeld("M.DIA", 0, 1)) << extra;
        }
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(codes.count(ErrNoHeapForStation), 1u);
}

}  // namespace
}  // namespace kevsan
