// Make, open, close and flush of indexed files on real files in a temporary directory; error
// and clean-up paths through the host layer's fault injection.
#include "engine/open_close.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/btree/journal.h"
#include "engine/indexed_file.h"
#include "engine/records.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"

namespace kevsan {
namespace {

using test::FileExists;
using test::FileSize;
using test::ReadFileBytes;
using test::WriteFileBytes;

class OpenCloseTest : public test::EngineTest {};

int32_t I32At(const std::vector<uint8_t>& b, size_t at) {
    return GetI32(b.data() + at);
}

void PutI32At(std::vector<uint8_t>& b, size_t at, int32_t v) {
    PutI32(b.data() + at, v);
}

IndexedFile* Open(const std::string& name, bool readOnly = false, bool noLocking = false,
                  bool journal = false, bool shared = false) {
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, name, readOnly, noLocking, journal, shared);
    return file;
}

// A refused open fails, hands out no handle, and leaves no file open and no heap taken.
void ExpectRefusedWhole(IndexedFile* file, uint32_t heapBefore) {
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(test::OpenFileCount(), 0);
    EXPECT_EQ(HeapUsed(), heapBefore);
}

TEST_F(OpenCloseTest, CreateOfRomfilesGivesTheDoorsLayout) {
    ASSERT_TRUE(test::MakeIndexedFile("ROMFILES", 128, {{11}, {9, true}, {12}}));
    EXPECT_FALSE(FileExists("ROMFILES.DIA"));

    std::vector<uint8_t> data = ReadFileBytes("ROMFILES.DAT");
    ASSERT_EQ(data.size(), 128u);
    EXPECT_EQ(I32At(data, 0), -1);
    EXPECT_EQ(I32At(data, 4), 0);
    EXPECT_EQ(I32At(data, 8), 0);
    EXPECT_EQ(I32At(data, 12), 128);
    EXPECT_EQ(I32At(data, 16), 3);
    EXPECT_EQ(data[20], 0);
    for (size_t i = 21; i < data.size(); ++i) ASSERT_EQ(data[i], 0) << "byte " << i;

    std::vector<uint8_t> index = ReadFileBytes("ROMFILES.IX");
    ASSERT_EQ(index.size(), 3676u);
    const struct {
        size_t offset;
        int32_t pageSize;
        uint8_t duplicates;
    } keys[] = {{0, 1246, 0}, {1246, 1122, 1}, {2368, 1308, 0}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.offset);
        EXPECT_EQ(I32At(index, k.offset + 0), -1);  // free-chain head
        EXPECT_EQ(I32At(index, k.offset + 4), 0);
        EXPECT_EQ(I32At(index, k.offset + 8), 0);
        EXPECT_EQ(I32At(index, k.offset + 12), k.pageSize);
        EXPECT_EQ(I32At(index, k.offset + 16), 0);  // empty index
        EXPECT_EQ(index[k.offset + 20], k.duplicates);
        EXPECT_EQ(I32At(index, k.offset + 22), 0);
    }

    IndexedFile* file = Open("ROMFILES");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(file->keyCount, 3);
    EXPECT_EQ(file->RowSize, 3676);
    EXPECT_EQ(file->RowCount, 0);
    const int32_t offsets[] = {0, 1246, 2368};
    const uint8_t lengths[] = {11, 9, 12};
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(file->states[k]->rowOffset, offsets[k - 1]);
        EXPECT_EQ(file->states[k]->keyLength, lengths[k - 1]);
    }
    EXPECT_EQ(file->states[0]->slotLength, 128);
    EXPECT_EQ(test::OpenFileCount(), 1);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(file, nullptr);
    // The plain open without a journal neither creates nor leaves a journal file.
    EXPECT_FALSE(FileExists("ROMFILES.DIA"));
}

TEST_F(OpenCloseTest, CreateWithoutKeysMakesOnlyTheDataFile) {
    ASSERT_TRUE(test::MakeIndexedFile("PLAIN", 40, {}));
    EXPECT_EQ(FileSize("PLAIN.DAT"), 40);
    EXPECT_FALSE(FileExists("PLAIN.IX"));
    EXPECT_FALSE(FileExists("PLAIN.DIA"));
}

TEST_F(OpenCloseTest, CreateRefusesBadArgumentsWithoutTouchingTheDisk) {
    const std::vector<uint8_t> old = {1, 2, 3};
    const struct {
        const char* what;
        int32_t recordLength;
        std::vector<uint8_t> keyLengths;
        bool tinyHeap;
        int16_t code;
    } cases[] = {
        {"record length 20", 20, {11}, false, ErrRecordLengthTooSmall},
        {"11 keys", 128, std::vector<uint8_t>(11, 5), false, ErrTooManyKeys},
        {"both, the last check wins", 20, std::vector<uint8_t>(11, 5), false, ErrTooManyKeys},
        {"key length 0", 128, {11, 0}, false, ErrBadKeyLength},
        {"key length 31", 128, {31}, false, ErrBadKeyLength},
        {"no heap for the handle", 128, {11}, true, ErrNoHeapForCreate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Files of a fresh name stay absent; those of an existing name stay as they were.
        WriteFileBytes("OLD.DAT", old);
        WriteFileBytes("OLD.IX", old);
        for (const char* name : {"NEW", "OLD"}) {
            KeyDescriptor keys[MaxKeys + 1] = {};
            for (size_t k = 0; k < c.keyLengths.size(); ++k) keys[k].keyLength = c.keyLengths[k];
            if (c.tinyHeap) SetHeapBudget(HeapUsed() + 64);
            ResetHostCallCount();
            CreateIndexedFile(name, c.recordLength, uint16_t(c.keyLengths.size()), keys);
            SetHeapBudget(DefaultHeapBudget);
            EXPECT_FALSE(EngineOk);
            EXPECT_EQ(EngineError, c.code) << test::StatusText();
            EXPECT_EQ(HostCallCount(), 0u);
        }
        EXPECT_FALSE(FileExists("NEW.DAT"));
        EXPECT_FALSE(FileExists("NEW.IX"));
        EXPECT_FALSE(FileExists("NEW.DIA"));
        EXPECT_EQ(ReadFileBytes("OLD.DAT"), old);
        EXPECT_EQ(ReadFileBytes("OLD.IX"), old);
    }
}

TEST_F(OpenCloseTest, CreateReplacesAnOldFileAndItsJournal) {
    ASSERT_TRUE(test::MakeIndexedFile("R", 64, {{4}}));
    WriteFileBytes("R.DIA", {0, 9, 9});
    ASSERT_TRUE(test::MakeIndexedFile("R", 30, {}));
    EXPECT_EQ(FileSize("R.DAT"), 30);
    EXPECT_FALSE(FileExists("R.IX"));
    EXPECT_FALSE(FileExists("R.DIA"));
}

// Every host call of a create, failed in turn: failed once, the create either fails and leaves
// no file, or (a failed deletion of an old file is ignored) succeeds with the whole layout.
TEST_F(OpenCloseTest, CreateFailingAtEachHostCallLeavesNoFiles) {
    ResetHostCallCount();
    ASSERT_TRUE(test::MakeIndexedFile("F", 50, {{3}, {7}}));
    const uint64_t calls = HostCallCount();
    ASSERT_GT(calls, 6u);
    int failures = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(testing::Message() << "call " << at << (persistent ? " for good" : ""));
            SetFaultPlan(
                FaultPlan{HostCall::Any, at, persistent, FaultKind::Fail, DosAccessDenied});
            KeyDescriptor keys[MaxKeys] = {{3, 0}, {7, 0}};
            CreateIndexedFile("F", 50, 2, keys);
            bool ok = EngineOk;
            int16_t code = EngineError;
            ClearFaultPlan();
            failures += !ok;
            if (ok) {
                EXPECT_EQ(FileSize("F.DAT"), 50);
                EXPECT_EQ(FileSize("F.IX"), PageSizeOf(3) + PageSizeOf(7));
            } else if (!persistent) {
                EXPECT_NE(code, 0);
                EXPECT_FALSE(FileExists("F.DAT"));
                EXPECT_FALSE(FileExists("F.IX"));
            } else {
                // Failing for good, the clean-up's deletions fail too; a retry replaces all.
                EXPECT_NE(code, 0);
                ASSERT_TRUE(test::MakeIndexedFile("F", 50, {{3}, {7}}));
            }
            EXPECT_FALSE(FileExists("F.DIA"));
        }
    }
    // Only the deletions of the old files may fail without failing the create.
    EXPECT_GE(failures, int(2 * (calls - 3)));
}

// Damaged or unclean files are refused with their code, and the open leaves nothing behind:
// no open file, no heap block, no journal file.
TEST_F(OpenCloseTest, OpenRefusesDamagedFilesAndUndoesEveryStage) {
    const struct {
        const char* what;
        void (*damage)();
        int16_t code;
    } cases[] = {
        {"index file missing", [] { std::remove("D.IX"); }, ErrCannotOpen},
        {"modified flag set",
         [] {
             auto b = ReadFileBytes("D.DAT");
             b[20] = 1;
             WriteFileBytes("D.DAT", b);
         },
         ErrCannotOpen},
        {"page size 1000",
         [] {
             auto b = ReadFileBytes("D.IX");
             PutI32At(b, PageSizeOf(4) + 12, 1000);
             WriteFileBytes("D.IX", b);
         },
         ErrPageSizeInvalid},
        {"page size 564",
         [] {
             auto b = ReadFileBytes("D.IX");
             PutI32At(b, 12, 564);
             WriteFileBytes("D.IX", b);
         },
         ErrPageSizeKeyLength},
        {"11 keys in the data header",
         [] {
             auto b = ReadFileBytes("D.DAT");
             b[16] = 11;
             WriteFileBytes("D.DAT", b);
         },
         ErrHeaderTooManyKeys},
        {"data file missing", [] { std::remove("D.DAT"); }, ErrFileNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::MakeIndexedFile("D", 32, {{4}, {6}}));
        c.damage();
        const uint32_t heapBefore = HeapUsed();
        for (bool journal : {false, true}) {
            IndexedFile* file = Open("D", false, false, journal);
            EXPECT_EQ(EngineError, c.code) << test::StatusText();
            ExpectRefusedWhole(file, heapBefore);
            // A journal file the failed open created is removed again.
            EXPECT_FALSE(FileExists("D.DIA"));
        }
    }
}

// A data header whose record length could not hold the header is refused before any record
// is touched: a length of 0 would make each record write cut the data file to nothing.
TEST_F(OpenCloseTest, OpenRefusesARecordLengthBelowTheHeader) {
    const struct {
        int32_t length;
        int16_t code;
    } cases[] = {{0, ErrRecordLengthTooSmall},
                 {20, ErrRecordLengthTooSmall},
                 {-40, ErrRecordLengthTooSmall},
                 {21, 0},
                 {40, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_TRUE(test::MakeIndexedFile("D", 40, {{4}}));
        auto bytes = ReadFileBytes("D.DAT");
        PutI32At(bytes, 12, c.length);
        WriteFileBytes("D.DAT", bytes);
        const uint32_t heapBefore = HeapUsed();
        IndexedFile* file = Open("D");
        EXPECT_EQ(EngineError, c.code) << test::StatusText();
        if (c.code != 0) {
            ExpectRefusedWhole(file, heapBefore);
            EXPECT_EQ(ReadFileBytes("D.DAT"), bytes);
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->states[0]->slotLength, c.length);
        CloseIndexedFile(file);
        EXPECT_TRUE(EngineOk) << test::StatusText();
    }
}

// Header values that no sound file has are refused at open with 10190, before any record is
// read or written: they would overflow the count of records in use, hand out slots twice, or
// make a record read overrun the caller's buffer. A file longer than its header needs (as a
// crash in the middle of an add leaves it) is accepted.
TEST_F(OpenCloseTest, OpenRefusesAbsurdHeaderValues) {
    constexpr int32_t L = 40;
    // Five records, record 2 deleted: chain head 2, free count 1, slots used 5.
    auto build = [&] {
        EXPECT_TRUE(test::MakeIndexedFile("D", L, {{4}}));
        IndexedFile* file = Open("D");
        ASSERT_NE(file, nullptr) << test::StatusText();
        std::vector<uint8_t> record(L, 0x5A);
        for (int i = 0; i < 5; ++i) {
            int32_t n = 0;
            AddRecord(file, n, record.data());
        }
        DeleteRecord(file, 2);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
    };
    const struct {
        const char* what;
        const char* fileName;
        size_t at;  // where the 32-bit value goes; SIZE_MAX: the file grows by `value` bytes
        int32_t value;
        int16_t code;
    } cases[] = {
        {"free count INT32_MIN", "D.DAT", 4, INT32_MIN, ErrIndexDamaged},
        {"free count above the slots used", "D.DAT", 4, 100, ErrIndexDamaged},
        {"free count -1", "D.DAT", 4, -1, ErrIndexDamaged},
        {"free count 0 with a head", "D.DAT", 4, 0, ErrIndexDamaged},
        {"free head 0", "D.DAT", 0, 0, ErrIndexDamaged},
        {"free head beyond the slots used", "D.DAT", 0, 6, ErrIndexDamaged},
        {"free head -5", "D.DAT", 0, -5, ErrIndexDamaged},
        {"slots used beyond the file", "D.DAT", 8, 6, ErrIndexDamaged},
        {"slots used negative", "D.DAT", 8, -3, ErrIndexDamaged},
        {"record length 65536", "D.DAT", 12, 65536, ErrIndexDamaged},
        {"record length 65521", "D.DAT", 12, 65521, ErrIndexDamaged},
        {"record length longer than the file holds", "D.DAT", 12, L + 1, ErrIndexDamaged},
        {"key free count above its pages", "D.IX", 4, 5, ErrIndexDamaged},
        {"key free head beyond its pages", "D.IX", 0, 9, ErrIndexDamaged},
        {"key root beyond its pages", "D.IX", 16, 9, ErrIndexDamaged},
        {"key entry count negative", "D.IX", 22, -1, ErrIndexDamaged},
        {"a longer file", "D.DAT", SIZE_MAX, L / 2, 0},
        {"slots used below the file", "D.DAT", 8, 4, 0},
        {"sound", "D.DAT", 16, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build();
        auto bytes = ReadFileBytes(c.fileName);
        if (c.at == SIZE_MAX) {
            bytes.resize(bytes.size() + size_t(c.value), 0x33);
        } else {
            if (std::string(c.fileName) == "D.DAT" && c.at == 8 && c.value == 4) {
                PutI32At(bytes, 0, 2);  // the head must stay within the slots used
            }
            PutI32At(bytes, c.at, c.value);
        }
        WriteFileBytes(c.fileName, bytes);
        const auto data = ReadFileBytes("D.DAT");
        const auto index = ReadFileBytes("D.IX");
        const uint32_t heapBefore = HeapUsed();
        for (bool journal : {false, true}) {
            IndexedFile* file = Open("D", false, false, journal);
            EXPECT_EQ(EngineError, c.code) << test::StatusText();
            if (c.code != 0) {
                ExpectRefusedWhole(file, heapBefore);
                EXPECT_EQ(ReadFileBytes("D.DAT"), data);
                EXPECT_EQ(ReadFileBytes("D.IX"), index);
                continue;
            }
            ASSERT_NE(file, nullptr);
            CloseIndexedFile(file);
            EXPECT_TRUE(EngineOk) << test::StatusText();
        }
        std::remove("D.DIA");
    }
}

// Names are never cut into other names: a path whose file names would be cut to 64
// characters (here all three to ".../ROM", an unrelated file) is refused, and a dot in a
// directory before a slash is no extension.
TEST_F(OpenCloseTest, NamesAreRefusedRatherThanCutAndSlashesSeparateDirectories) {
    const std::string directory(60, 'd');
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string unrelated = directory + "/ROM";
    WriteFileBytes(unrelated, {7, 7, 7});
    const std::string name = directory + "/ROMFILES";
    ASSERT_EQ(name.size(), 69u);
    EXPECT_FALSE(test::MakeIndexedFile(name, 40, {{4}}));
    EXPECT_EQ(EngineError, ErrNameTooLong) << test::StatusText();
    IndexedFile* file = Open(name);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(EngineError, ErrNameTooLong) << test::StatusText();
    EXPECT_EQ(ReadFileBytes(unrelated), (std::vector<uint8_t>{7, 7, 7}));
    EXPECT_FALSE(FileExists(directory + "/ROMFILES.DAT"));
    // A name that just fits works.
    const std::string fits = directory + "/R";  // 62 characters + ".DAT" = 66: too long
    EXPECT_FALSE(test::MakeIndexedFile(fits, 40, {{4}}));
    EXPECT_EQ(EngineError, ErrNameTooLong);
    const std::string shortDir(57, 'e');
    ASSERT_EQ(mkdir(shortDir.c_str(), 0755), 0);
    const std::string exact = shortDir + "/AB";  // 60 + ".DAT" = 64
    ASSERT_TRUE(test::MakeIndexedFile(exact, 40, {{4}})) << test::StatusText();
    EXPECT_TRUE(FileExists(exact + ".DAT"));
    EXPECT_TRUE(FileExists(exact + ".IX"));

    ASSERT_EQ(mkdir("v1.2", 0755), 0);
    ASSERT_TRUE(test::MakeIndexedFile("v1.2/A", 40, {{4}})) << test::StatusText();
    ASSERT_TRUE(test::MakeIndexedFile("v1.2/B", 40, {{6}})) << test::StatusText();
    EXPECT_TRUE(FileExists("v1.2/A.DAT"));
    EXPECT_TRUE(FileExists("v1.2/B.DAT"));
    EXPECT_FALSE(FileExists("v1.DAT"));
    for (const char* n : {"v1.2/A", "v1.2/B"}) {
        IndexedFile* f = Open(n);
        ASSERT_NE(f, nullptr) << n << " " << test::StatusText();
        CloseIndexedFile(f);
    }
}

TEST_F(OpenCloseTest, PageSize626IsKeyLengthOne) {
    ASSERT_TRUE(test::MakeIndexedFile("K", 32, {{4}}));
    auto b = ReadFileBytes("K.IX");
    PutI32At(b, 12, 626);
    WriteFileBytes("K.IX", b);
    IndexedFile* file = Open("K");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(file->states[1]->keyLength, 1);
    EXPECT_EQ(file->RowSize, 626);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk);
}

TEST_F(OpenCloseTest, ClosingTwiceFailsWithBadHandle) {
    IndexedFile* file = test::MakeAndOpen("T", 32, {{5}});
    ASSERT_NE(file, nullptr) << test::StatusText();
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk);
    ASSERT_EQ(file, nullptr);
    CloseIndexedFile(file);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrBadHandle);
}

TEST_F(OpenCloseTest, JournalOpenCreatesAOneByteJournalAndKeepsItOpen) {
    ASSERT_TRUE(test::MakeIndexedFile("J", 32, {{5}}));
    ASSERT_FALSE(FileExists("J.DIA"));
    IndexedFile* file = Open("J", false, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_TRUE(file->journal);
    EXPECT_EQ(FileSize("J.DIA"), 1);
    EXPECT_GE(file->journalFile.handle, 0);
    EXPECT_EQ(file->journalFile.position, 1u);  // the first record goes after byte 0
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(FileSize("J.DIA"), 1);  // a close leaves the journal on disk

    // With the one-byte journal present a read-only open is refused.
    file = Open("J", true);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrJournalReadOnly);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(test::OpenFileCount(), 0);
    EXPECT_EQ(FileSize("J.DIA"), 1);

    // A read-only open with journal asked for does not create one either.
    std::remove("J.DIA");
    file = Open("J", true, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(file->journal);
    EXPECT_FALSE(FileExists("J.DIA"));
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk);
}

TEST_F(OpenCloseTest, PlainOpenRollsBackAnInterruptedChangeAndDeletesTheJournal) {
    ASSERT_TRUE(test::MakeIndexedFile("RB", 32, {{5}}));
    // The data header as it was before an interrupted add: 5 slots used.
    auto before = ReadFileBytes("RB.DAT");
    std::vector<uint8_t> journal(1 + HeaderImageRecordBytes, 0);
    uint8_t* rec = journal.data() + 1;
    PutU16(rec, HeaderImageMarker);
    PutU16(rec + 2, 0);
    PutI32(rec + 4, -1);
    PutI32(rec + 8, 0);
    PutI32(rec + 12, 5);
    PutI32(rec + 16, 32);
    PutI32(rec + 20, 1);
    PutI32(rec + 30, NoRelink);
    WriteFileBytes("RB.DIA", journal);

    IndexedFile* file = Open("RB");
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(FileExists("RB.DIA"));
    EXPECT_EQ(file->states[0]->slotsUsed, 5);
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    auto after = ReadFileBytes("RB.DAT");
    EXPECT_EQ(I32At(before, 8), 0);
    EXPECT_EQ(I32At(after, 8), 5);
    EXPECT_EQ(after[20], 0);
}

TEST_F(OpenCloseTest, CleanCloseClearsTheModifiedFlagUnlessHeld) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        IndexedFile* file = test::MakeAndOpen("M", 32, {{5}});
        ASSERT_NE(file, nullptr) << test::StatusText();
        MarkModified(file);
        ASSERT_EQ(ReadFileBytes("M.DAT")[20], 1);
        file->holdModified = hold;
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        EXPECT_EQ(ReadFileBytes("M.DAT")[20], hold ? 1 : 0);
    }
}

TEST_F(OpenCloseTest, FlushFileSettlesTheFlagOnlyWhenThereIsSomethingToFlush) {
    IndexedFile* file = test::MakeAndOpen("FL", 32, {{5}});
    ASSERT_NE(file, nullptr) << test::StatusText();

    ResetHostCallCount();
    FlushFile(file);  // nothing modified: nothing to do
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(HostCallCount(), 0u);

    MarkModified(file);
    FlushFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(file->modified);
    EXPECT_EQ(ReadFileBytes("FL.DAT")[20], 0);

    // While the rebuild holds the flag, a flush leaves it set on disk and in the handle.
    MarkModified(file);
    file->holdModified = true;
    FlushFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_TRUE(file->modified);
    EXPECT_EQ(ReadFileBytes("FL.DAT")[20], 1);
    file->holdModified = false;

    // A failing write keeps the handle's flag set.
    SetFaultPlan(FaultPlan{HostCall::Write, 1, true, FaultKind::Fail, DosAccessDenied});
    FlushFile(file);
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_TRUE(file->modified);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(ReadFileBytes("FL.DAT")[20], 0);
}

TEST_F(OpenCloseTest, FlushFileInJournalModeDoesNothing) {
    ASSERT_TRUE(test::MakeIndexedFile("FJ", 32, {{5}}));
    IndexedFile* file = Open("FJ", false, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    MarkModified(file);
    ResetHostCallCount();
    FlushFile(file);
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(HostCallCount(), 0u);
    EXPECT_TRUE(file->modified);
    CloseIndexedFile(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

TEST_F(OpenCloseTest, FailedCloseKeepsTheFileOpenAndListed) {
    IndexedFile* file = test::MakeAndOpen("C", 32, {{5}});
    ASSERT_NE(file, nullptr) << test::StatusText();
    SetFaultPlan(FaultPlan{HostCall::Write, 1, true, FaultKind::Fail, DosAccessDenied});
    IndexedFile* handle = file;
    CloseIndexedFile(handle);
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrDos);
    EXPECT_EQ(handle, file);
    EXPECT_TRUE(IsRegisteredFile(file));
    EXPECT_EQ(file->marker, HandleMarker);
    CloseIndexedFile(handle);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(handle, nullptr);
}

TEST_F(OpenCloseTest, CloseAllClosesEveryFileAndReportsTheFirstFailure) {
    const char* names[] = {"A1", "A2", "A3"};
    IndexedFile* files[3];
    for (int i = 0; i < 3; ++i) {
        files[i] = test::MakeAndOpen(names[i], 32, {{5}});
        ASSERT_NE(files[i], nullptr) << test::StatusText();
        MarkModified(files[i]);
    }
    ASSERT_EQ(test::OpenFileCount(), 3);
    EXPECT_EQ(OpenFiles->handle, files[0]);  // listed in order of opening

    // Every header write fails: every close fails at its clean-close step and stays listed.
    SetFaultPlan(FaultPlan{HostCall::Write, 1, true, FaultKind::Fail, DosWriteProtected});
    CloseAllIndexedFiles();
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrDos);
    EXPECT_EQ(test::OpenFileCount(), 3);

    CloseAllIndexedFiles();
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(test::OpenFileCount(), 0);
    for (const char* n : names) EXPECT_EQ(ReadFileBytes(std::string(n) + ".DAT")[20], 0) << n;
}

// Every host call of a journal open (which creates the journal file), failed in
// turn, once and for good: the open fails with a code and undoes everything, or succeeds;
// afterwards the file opens and closes cleanly.
TEST_F(OpenCloseTest, OpenFailingAtEachHostCallUndoesItsStages) {
    ASSERT_TRUE(test::MakeIndexedFile("O", 32, {{5}, {3}}));
    ResetHostCallCount();
    IndexedFile* file = Open("O", false, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    const uint64_t calls = HostCallCount();
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk);
    const uint32_t heapBefore = HeapUsed();
    int failures = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(testing::Message() << "call " << at << (persistent ? " for good" : ""));
            SetFaultPlan(
                FaultPlan{HostCall::Any, at, persistent, FaultKind::Fail, DosGeneralFailure});
            file = Open("O", false, false, true);
            bool ok = EngineOk;
            int16_t code = EngineError;
            ClearFaultPlan();
            failures += !ok;
            if (ok) {
                ASSERT_NE(file, nullptr);
                CloseIndexedFile(file);
                EXPECT_TRUE(EngineOk) << test::StatusText();
            } else {
                EXPECT_NE(code, 0);
                EXPECT_EQ(file, nullptr);
                EXPECT_EQ(test::OpenFileCount(), 0);
                EXPECT_EQ(HeapUsed(), heapBefore);
            }
            file = Open("O");
            ASSERT_TRUE(EngineOk) << test::StatusText();
            CloseIndexedFile(file);
            ASSERT_TRUE(EngineOk) << test::StatusText();
            // The plain open deleted the journal; the next pass starts without it.
            EXPECT_FALSE(FileExists("O.DIA"));
        }
    }
    EXPECT_GT(failures, int(calls));
}

}  // namespace
}  // namespace kevsan
