// The station table of shared files: its layout, publication in chunks, the table of a shared
// open under driver none, and change tracking between real processes.
#include "engine/net/station.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/btree/journal.h"
#include "engine/btree/page_pool.h"
#include "engine/net/net_driver.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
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

TEST_F(StationTest, ModifyingWithoutTheWriteLockIsRefusedBeforeAnyFileIsTouched) {
    StartAsStation(3);
    ASSERT_TRUE(test::MakeIndexedFile("Y", 32, {{4}}));
    IndexedFile* file = OpenShared("Y");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    uint8_t record[32] = {};
    int32_t recordNo = 0;
    ResetHostCallCount();
    AddRecord(file, recordNo, record);
    EXPECT_EQ(EngineError, ErrNotWriteLocked);
    EXPECT_EQ(HostCallCount(), 0u);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

}  // namespace
}  // namespace kevsan
