// Headers, flushes and free chains on a small indexed file built byte by byte in a temporary
// directory: a data file of 32-byte slots and an index file of two keys.
#include "engine/indexed_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::FileSize;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr int32_t RecordLength = 32;
constexpr int32_t SlotsUsed = 8;
constexpr int KeyLength1 = 5;   // page size 874
constexpr int KeyLength2 = 10;  // page size 1184
constexpr int32_t Page1 = 874;
constexpr int32_t Page2 = 1184;
constexpr int32_t Row = Page1 + Page2;
constexpr int32_t Rows = 8;  // page rows after row 0

class IndexedFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetStatus();
        // Data file: header, then slots 1..8 filled with a byte of their own.
        data_.assign(size_t(RecordLength) * (SlotsUsed + 1), 0);
        PutI32(&data_[0], -1);
        PutI32(&data_[4], 0);
        PutI32(&data_[8], SlotsUsed);
        PutI32(&data_[12], RecordLength);
        PutI32(&data_[16], 2);
        for (size_t i = RecordLength; i < data_.size(); ++i) data_[i] = uint8_t(0xA0 + i / 32);
        WriteFileBytes("T.DAT", data_);
        // Index file: key headers in row 0, rows 1..8 filled with a pattern.
        index_.assign(size_t(Row) * (Rows + 1), 0);
        uint8_t* k1 = &index_[0];
        PutI32(k1 + 0, -1);
        PutI32(k1 + 4, 0);
        PutI32(k1 + 8, SlotsUsed);
        PutI32(k1 + 12, Page1);
        PutI32(k1 + 16, 1);
        k1[20] = 0;
        k1[21] = 0x77;
        PutI32(k1 + 22, 5);
        uint8_t* k2 = &index_[Page1];
        PutI32(k2 + 0, -1);
        PutI32(k2 + 4, 0);
        PutI32(k2 + 8, 3);
        PutI32(k2 + 12, Page2);
        PutI32(k2 + 16, 2);
        k2[20] = 1;
        PutI32(k2 + 22, 9);
        for (size_t i = Row; i < index_.size(); ++i) index_[i] = uint8_t(i % 249 + 1);
        WriteFileBytes("T.IX", index_);

        file_.marker = HandleMarker;
        InitDosFile(file_.dataFile, "T.DAT");
        InitDosFile(file_.indexFile, "T.IX");
        InitDosFile(file_.journalFile, "T.DIA");
        OpenDosFile(file_.dataFile, false, false);
        OpenDosFile(file_.indexFile, false, false);
        ASSERT_TRUE(EngineOk);
        file_.keyCount = 2;
        file_.RowSize = Row;
        file_.RowCount = Rows;
        AllocHeaderStates(&file_, 2);
        ASSERT_TRUE(EngineOk);
        file_.states[1]->rowOffset = 0;
        file_.states[1]->keyLength = KeyLength1;
        file_.states[2]->rowOffset = Page1;
        file_.states[2]->keyLength = KeyLength2;
        uint8_t flag = 0xFF;
        for (int part = 0; part <= 2; ++part) ReadHeader(&file_, part, flag);
        ASSERT_TRUE(EngineOk);
    }
    void TearDown() override {
        ClearFaultPlan();
        ResetStatus();
        for (DosFile* f : {&file_.dataFile, &file_.indexFile, &file_.journalFile})
            if (f->handle >= 0) CloseDosFile(*f);
        FreeHeaderStates(&file_);
        CommitAvailable = true;
        NetworkType = 0;
        SingleUserMode = false;
        SetHeapBudget(DefaultHeapBudget);
        ResetStatus();
    }
    HeaderState& S(int part) { return *file_.states[part]; }
    DosFile& DosOf(int part) { return part == 0 ? file_.dataFile : file_.indexFile; }
    const char* NameOf(int part) { return part == 0 ? "T.DAT" : "T.IX"; }

    test::TestDir dir_;
    std::vector<uint8_t> data_, index_;
    IndexedFile file_;
};

TEST_F(IndexedFileTest, ReadHeaderFillsEachPartsState) {
    uint8_t flag = 0xFF;
    WriteFileBytes("T.DAT", [&] {
        auto d = data_;
        d[20] = 1;
        return d;
    }());
    ReadHeader(&file_, 0, flag);
    ASSERT_TRUE(EngineOk);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(file_.keyCount, 2);
    EXPECT_EQ(S(0).freeHead, -1);
    EXPECT_EQ(S(0).slotsUsed, SlotsUsed);
    EXPECT_EQ(S(0).slotLength, RecordLength);
    struct Key {
        int part;
        int32_t pagesUsed, pageSize, root, entries;
        uint8_t duplicates;
    };
    for (const Key& k : {Key{1, SlotsUsed, Page1, 1, 5, 0}, Key{2, 3, Page2, 2, 9, 1}}) {
        EXPECT_EQ(S(k.part).freeHead, -1);
        EXPECT_EQ(S(k.part).freeCount, 0);
        EXPECT_EQ(S(k.part).slotsUsed, k.pagesUsed);
        EXPECT_EQ(S(k.part).slotLength, k.pageSize);
        EXPECT_EQ(S(k.part).rootPage, k.root);
        EXPECT_EQ(S(k.part).entryCount, k.entries);
        EXPECT_EQ(S(k.part).duplicates, k.duplicates);
    }
    // A header beyond the end of the file is a short read; the state is left alone.
    S(0).slotsUsed = 77;
    WriteFileBytes("T.DAT", std::vector<uint8_t>(20, 0));
    ReadHeader(&file_, 0, flag);
    EXPECT_EQ(EngineError, ErrShortRead);
    EXPECT_EQ(S(0).slotsUsed, 77);
}

TEST_F(IndexedFileTest, ReadHeaderTakesOnlyTheLowByteOfTheKeyCount) {
    auto d = data_;
    PutI32(&d[16], 0x7F000003);
    WriteFileBytes("T.DAT", d);
    uint8_t flag = 0;
    ReadHeader(&file_, 0, flag);
    EXPECT_EQ(file_.keyCount, 3);
    file_.keyCount = 2;
}

TEST_F(IndexedFileTest, HeaderImageLayout) {
    S(0) = {0, 7, 2, 9, RecordLength, 0, 0, false, false, false, 0, 0};
    uint8_t image[HeaderImageBytes];
    std::fill(image, image + HeaderImageBytes, 0xCC);
    BuildHeaderImage(&file_, 0, image);
    const uint8_t data[HeaderImageBytes] = {7, 0, 0, 0, 2, 0, 0, 0, 9,    0,    0,    0,    32,
                                            0, 0, 0, 2, 0, 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    EXPECT_TRUE(std::equal(image, image + HeaderImageBytes, data));

    S(2).freeHead = -1;
    S(2).freeCount = 0;
    S(2).slotsUsed = 0x01020304;
    S(2).rootPage = 0x0A0B0C0D;
    S(2).entryCount = 0x11223344;
    std::fill(image, image + HeaderImageBytes, 0xCC);
    BuildHeaderImage(&file_, 2, image);
    const uint8_t key[HeaderImageBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    4,
                                           3,    2,    1,    0xA0, 4,    0,    0,    0x0D, 0x0C,
                                           0x0B, 0x0A, 1,    0xCC, 0x44, 0x33, 0x22, 0x11};
    EXPECT_TRUE(std::equal(image, image + HeaderImageBytes, key));
}

TEST_F(IndexedFileTest, WriteHeaderTouchesExactlyItsBytes) {
    struct Case {
        int part;
        int32_t offset, length;
    };
    for (const Case& c : {Case{0, 0, 21}, Case{1, 0, 26}, Case{2, Page1, 26}}) {
        S(c.part).freeHead = 5;
        S(c.part).freeCount = 1;
        S(c.part).slotsUsed = 6;
        S(c.part).rootPage = 4;
        S(c.part).entryCount = 12345;
        std::vector<uint8_t> before = ReadFileBytes(NameOf(c.part));
        uint64_t calls = HostCallCount();
        WriteHeader(&file_, c.part, 1);
        ASSERT_TRUE(EngineOk);
        EXPECT_EQ(HostCallCount() - calls, 1u);
        std::vector<uint8_t> after = ReadFileBytes(NameOf(c.part));
        ASSERT_EQ(after.size(), before.size());
        uint8_t image[HeaderImageBytes] = {};
        BuildHeaderImage(&file_, c.part, image);
        if (c.part == 0) image[20] = 1;  // the modified flag goes to byte 20
        for (size_t i = 0; i < after.size(); ++i) {
            bool inside = i >= size_t(c.offset) && i < size_t(c.offset + c.length);
            if (!inside) {
                ASSERT_EQ(after[i], before[i]) << "part " << c.part << " byte " << i;
            } else if (i - c.offset != 21 || c.part == 0) {  // byte 21 of a key is reserved
                ASSERT_EQ(after[i], image[i - c.offset]) << "part " << c.part << " byte " << i;
            }
        }
        uint8_t flag = 0;
        S(c.part) = HeaderState{};
        S(c.part).rowOffset = c.offset;
        ReadHeader(&file_, c.part, flag);
        EXPECT_EQ(S(c.part).freeHead, 5);
        EXPECT_EQ(S(c.part).slotsUsed, 6);
        if (c.part == 0) {
            EXPECT_EQ(flag, 1);
        } else {
            EXPECT_EQ(S(c.part).entryCount, 12345);
        }
    }
}

TEST_F(IndexedFileTest, JournalRecordsAndReset) {
    CreateJournalFile(file_.journalFile);
    ASSERT_TRUE(EngineOk);
    EXPECT_EQ(FileSize("T.DIA"), 1);
    uint8_t image[HeaderImageBytes] = {};
    BuildHeaderImage(&file_, 2, image);
    JournalHeader(&file_, 2, image, -2);
    ASSERT_TRUE(EngineOk);
    std::vector<uint8_t> dia = ReadFileBytes("T.DIA");
    ASSERT_EQ(dia.size(), 35u);
    EXPECT_EQ(GetU16(&dia[1]), 1000);
    EXPECT_EQ(GetU16(&dia[3]), 2);
    EXPECT_TRUE(std::equal(image, image + HeaderImageBytes, dia.begin() + 5));
    EXPECT_EQ(GetI32(&dia[31]), -2);

    uint64_t calls = HostCallCount();
    ResetJournal(&file_);  // cut to the placeholder byte, then committed
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(HostCallCount() - calls, 2u);
    EXPECT_EQ(FileSize("T.DIA"), 1);
    // The next record goes behind the placeholder byte.
    JournalHeader(&file_, 0, image, 7);
    EXPECT_EQ(FileSize("T.DIA"), 35);
}

TEST_F(IndexedFileTest, ResetJournalOfASharedMultiUserFileDoesNotFlush) {
    CreateJournalFile(file_.journalFile);
    StationState station;
    file_.station = &station;
    NetworkType = 2;
    uint64_t calls = HostCallCount();
    ResetJournal(&file_);
    file_.station = nullptr;
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(HostCallCount() - calls, 1u);
}

TEST_F(IndexedFileTest, LocalFlushingCases) {
    StationState station;
    struct Case {
        bool shared, singleUser, local;
    };
    for (const Case& c : {Case{false, false, true}, Case{false, true, true}, Case{true, true, true},
                          Case{true, false, false}}) {
        file_.station = c.shared ? &station : nullptr;
        SingleUserMode = c.singleUser;
        EXPECT_EQ(LocalFlushing(&file_), c.local);
    }
    file_.station = nullptr;
}

TEST_F(IndexedFileTest, MarkModifiedSetsTheFlagOnDiskOnceOutsideJournalMode) {
    struct Case {
        bool journal;
        uint8_t onDisk;
        uint64_t calls;
    };
    for (const Case& c : {Case{false, 1, 1}, Case{true, 0, 0}}) {
        WriteFileBytes("T.DAT", data_);
        file_.modified = false;
        file_.journal = c.journal;
        uint64_t calls = HostCallCount();
        MarkModified(&file_);
        MarkModified(&file_);  // already modified: nothing more
        EXPECT_TRUE(EngineOk);
        EXPECT_TRUE(file_.modified);
        EXPECT_EQ(HostCallCount() - calls, c.calls);
        std::vector<uint8_t> d = ReadFileBytes("T.DAT");
        EXPECT_EQ(d[20], c.onDisk);
        d[20] = 0;
        EXPECT_EQ(d, data_);
    }
}

TEST_F(IndexedFileTest, WriteDataHeaderAndFlush) {
    struct Case {
        bool journal, headerChanged;
        bool writes;
    };
    for (const Case& c :
         {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
        WriteFileBytes("T.DAT", [&] {
            auto d = data_;
            d[20] = 1;
            return d;
        }());
        file_.journal = c.journal;
        S(0).headerChanged = c.headerChanged;
        S(0).headerWritten = false;
        S(0).slotsUsed = 9;
        uint64_t calls = HostCallCount();
        WriteDataHeaderAndFlush(&file_);
        EXPECT_TRUE(EngineOk);
        EXPECT_EQ(HostCallCount() - calls, c.writes ? 2u : 1u);  // header write, commit
        EXPECT_EQ(S(0).headerWritten, c.writes);
        EXPECT_FALSE(S(0).headerChanged && c.writes);
        std::vector<uint8_t> d = ReadFileBytes("T.DAT");
        EXPECT_EQ(d[20], c.writes ? 0 : 1);
        EXPECT_EQ(GetI32(&d[8]), c.writes ? 9 : SlotsUsed);
    }
}

TEST_F(IndexedFileTest, WriteDataHeaderAndFlushFailsAtEachHostCall) {
    file_.journal = false;
    struct Case {
        uint64_t at;
        bool persistent;
        int16_t code;
    };
    // Call 1 is the header write, call 2 the commit: a commit that fails (other than for want
    // of support) fails the flush, so that nothing is taken for durable that may not be.
    for (const Case& c : {Case{1, false, ErrDos}, Case{1, true, ErrDos}, Case{2, false, ErrDos},
                          Case{2, true, ErrDos}}) {
        ResetStatus();
        SetFaultPlan({HostCall::Any, c.at, c.persistent, FaultKind::Fail, DosAccessDenied});
        WriteDataHeaderAndFlush(&file_);
        ClearFaultPlan();
        EXPECT_EQ(EngineError, c.code) << c.at << c.persistent;
        EXPECT_EQ(DosErrorCode, c.code ? DosAccessDenied : 0);
        // A lasting failure closes nothing it cannot reopen: the handle is still usable.
        ResetStatus();
        if (file_.dataFile.handle < 0) OpenDosFile(file_.dataFile, false, false);
    }
}

TEST_F(IndexedFileTest, FlushesKeepSharedNetworkFilesOpen) {
    StationState station;
    CommitAvailable = false;
    struct Case {
        bool shared;
        uint8_t network;
        int16_t code;
    };
    for (const Case& c : {Case{true, 2, ErrFlushFailed}, Case{true, 0, 0}, Case{false, 1, 0}}) {
        file_.station = c.shared ? &station : nullptr;
        NetworkType = c.network;
        for (void (*flush)(IndexedFile*) : {FlushDataFile, FlushIndexFile}) {
            ResetStatus();
            SetFaultPlan({HostCall::Dup, 1, false, FaultKind::Fail, DosTooManyOpenFiles});
            flush(&file_);
            ClearFaultPlan();
            EXPECT_EQ(EngineError, c.code);
            EXPECT_GE(file_.dataFile.handle, 0);
            EXPECT_GE(file_.indexFile.handle, 0);
        }
    }
    file_.station = nullptr;
}

TEST_F(IndexedFileTest, FlushJournalReopenedPutsThePointerBackAtTheEnd) {
    CreateJournalFile(file_.journalFile);
    uint8_t image[HeaderImageBytes] = {};
    JournalHeader(&file_, 1, image, -2);
    CommitAvailable = false;
    for (bool toEnd : {true, false}) {
        ResetStatus();
        SetFaultPlan({HostCall::Dup, 1, false, FaultKind::Fail, DosTooManyOpenFiles});
        FlushJournal(&file_, toEnd);
        ClearFaultPlan();
        EXPECT_TRUE(EngineOk);
        EXPECT_EQ(file_.journalFile.position, toEnd ? 35u : 0u);
    }
}

TEST_F(IndexedFileTest, FreeChainIsLastInFirstOut) {
    for (int part : {0, 1}) {
        std::vector<uint8_t> before = ReadFileBytes(NameOf(part));
        int32_t slotBytes = part == 0 ? RecordLength : Page1;
        FreeSlot(&file_, 3, part);
        FreeSlot(&file_, 7, part);
        ASSERT_TRUE(EngineOk);
        EXPECT_TRUE(S(part).headerChanged);
        EXPECT_EQ(S(part).freeHead, 7);
        EXPECT_EQ(S(part).freeCount, 2);
        // Chain 7 -> 3 -> end on disk; the rest of each slot keeps its content.
        std::vector<uint8_t> after = ReadFileBytes(NameOf(part));
        int32_t at3 = SlotPosition(&file_, part, 3), at7 = SlotPosition(&file_, part, 7);
        EXPECT_EQ(at3, part == 0 ? 3 * RecordLength : 3 * Row);
        EXPECT_EQ(GetI32(&after[at7]), 3);
        EXPECT_EQ(GetI32(&after[at3]), -1);
        for (int32_t i = 4; i < slotBytes; ++i) {
            ASSERT_EQ(after[at3 + i], before[at3 + i]);
            ASSERT_EQ(after[at7 + i], before[at7 + i]);
        }

        struct Take {
            int32_t slot;
            bool fromChain;
            int32_t freeHead, freeCount, slotsUsed;
        };
        const Take takes[] = {{7, true, 3, 1, SlotsUsed},
                              {3, true, -1, 0, SlotsUsed},
                              {SlotsUsed + 1, false, -1, 0, SlotsUsed + 1}};
        for (const Take& t : takes) {
            int32_t slot = 0;
            TakeSlot(&file_, slot, part);
            ASSERT_TRUE(EngineOk) << ResultMeaning(EngineError);
            EXPECT_EQ(slot, t.slot) << "part " << part;
            EXPECT_EQ(TookFromFreeChain(&file_, part), t.fromChain);
            EXPECT_EQ(S(part).freeHead, t.freeHead);
            EXPECT_EQ(S(part).freeCount, t.freeCount);
            EXPECT_EQ(S(part).slotsUsed, t.slotsUsed);
        }
    }
}

TEST_F(IndexedFileTest, NewKeyPageAppendsExactlyOneZeroRow) {
    int32_t slot = 0;
    uint64_t calls = HostCallCount();
    TakeSlot(&file_, slot, 1);  // key 1 has used every row
    ASSERT_TRUE(EngineOk);
    EXPECT_EQ(HostCallCount() - calls, 3u);  // 2058 zero bytes: 1024 + 1024 + 10
    EXPECT_EQ(slot, Rows + 1);
    EXPECT_EQ(file_.RowCount, Rows + 1);
    std::vector<uint8_t> ix = ReadFileBytes("T.IX");
    ASSERT_EQ(ix.size(), index_.size() + Row);
    EXPECT_TRUE(std::equal(index_.begin(), index_.end(), ix.begin()));
    for (size_t i = index_.size(); i < ix.size(); ++i) ASSERT_EQ(ix[i], 0);

    // Key 2 has rows to spare, and a page from a chain changes no length either.
    TakeSlot(&file_, slot, 2);
    EXPECT_EQ(slot, 4);
    FreeSlot(&file_, 2, 2);
    TakeSlot(&file_, slot, 2);
    EXPECT_EQ(slot, 2);
    EXPECT_TRUE(TookFromFreeChain(&file_, 2));
    EXPECT_EQ(FileSize("T.IX"), int64_t(index_.size()) + Row);
    // A new data slot is not written at all: storing the record extends the file.
    calls = HostCallCount();
    TakeSlot(&file_, slot, 0);
    EXPECT_EQ(slot, SlotsUsed + 1);
    EXPECT_EQ(HostCallCount(), calls);
    EXPECT_EQ(FileSize("T.DAT"), int64_t(data_.size()));
}

TEST_F(IndexedFileTest, FailedNewRowChangesNoCounter) {
    struct Case {
        uint64_t at;
        bool persistent;
        FaultKind kind;
        int16_t code;
    };
    const Case cases[] = {
        {1, false, FaultKind::Fail, ErrDos}, {2, false, FaultKind::Fail, ErrDos},
        {3, false, FaultKind::Fail, ErrDos}, {1, true, FaultKind::Fail, ErrDos},
        {3, true, FaultKind::Fail, ErrDos},  {2, false, FaultKind::Short, ErrShortWrite}};
    for (const Case& c : cases) {
        ResetStatus();
        SetFaultPlan({HostCall::Write, c.at, c.persistent, c.kind, DosAccessDenied});
        int32_t slot = -5;
        TakeSlot(&file_, slot, 1);
        ClearFaultPlan();
        EXPECT_EQ(EngineError, c.code) << c.at;
        EXPECT_EQ(slot, -5);
        EXPECT_EQ(S(1).slotsUsed, SlotsUsed);
        EXPECT_EQ(file_.RowCount, Rows);
    }
    // After the failures the next take appends the row as if nothing had happened.
    ResetStatus();
    int32_t slot = 0;
    TakeSlot(&file_, slot, 1);
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(slot, Rows + 1);
    EXPECT_EQ(FileSize("T.IX"), int64_t(index_.size()) + Row);
}

TEST_F(IndexedFileTest, FailedLinkTransfersLeaveTheChainAsItWas) {
    for (int part : {0, 2}) {
        FreeSlot(&file_, 2, part);
        ASSERT_TRUE(EngineOk);
        SetFaultPlan({HostCall::Read, 1, false, FaultKind::Fail, DosAccessDenied});
        int32_t slot = 0;
        TakeSlot(&file_, slot, part);
        ClearFaultPlan();
        EXPECT_EQ(EngineError, ErrDos);
        EXPECT_EQ(S(part).freeHead, 2);
        EXPECT_EQ(S(part).freeCount, 1);

        ResetStatus();
        SetFaultPlan({HostCall::Write, 1, false, FaultKind::Fail, DosAccessDenied});
        FreeSlot(&file_, 1, part);
        ClearFaultPlan();
        EXPECT_EQ(EngineError, ErrDos);
        EXPECT_EQ(S(part).freeHead, 2);
        EXPECT_EQ(S(part).freeCount, 1);
        ResetStatus();
        // A free after an earlier failure of the same operation writes nothing.
        Fail(ErrShortRead);
        uint64_t calls = HostCallCount();
        FreeSlot(&file_, 1, part);
        EXPECT_EQ(HostCallCount(), calls);
        EXPECT_EQ(EngineError, ErrShortRead);
        EXPECT_EQ(S(part).freeHead, 2);
        ResetStatus();
    }
}

TEST_F(IndexedFileTest, DamagedChainsAndSlotNumbersAreRefused) {
    struct Case {
        int part;
        int32_t freeHead;
    };
    for (const Case& c : {Case{0, 0}, Case{0, SlotsUsed + 1}, Case{1, -7}, Case{2, 4}}) {
        ResetStatus();
        S(c.part).freeHead = c.freeHead;
        uint64_t calls = HostCallCount();
        int32_t slot = -5;
        TakeSlot(&file_, slot, c.part);
        EXPECT_EQ(EngineError, ErrIndexDamaged) << c.part << " " << c.freeHead;
        EXPECT_EQ(slot, -5);
        EXPECT_EQ(HostCallCount(), calls);
        S(c.part).freeHead = -1;
    }
    struct Free {
        int part;
        int32_t slot;
        int16_t code;
    };
    for (const Free& f : {Free{0, 0, ErrRecordNotInUse}, Free{0, SlotsUsed + 1, ErrRecordNotInUse},
                          Free{1, 0, ErrIndexDamaged}, Free{2, -1, ErrIndexDamaged}}) {
        ResetStatus();
        FreeSlot(&file_, f.slot, f.part);
        EXPECT_EQ(EngineError, f.code);
        EXPECT_EQ(S(f.part).freeHead, -1);
    }
    EXPECT_EQ(ReadFileBytes("T.DAT"), data_);
    EXPECT_EQ(ReadFileBytes("T.IX"), index_);
}

// A damaged chain must never hand out one slot twice: the link read from the head is checked
// before anything changes (not the head itself, a slot handed out, and ending exactly when the
// free count runs out).
TEST_F(IndexedFileTest, TakingFromADamagedChainIsRefusedUntouched) {
    struct Case {
        const char* what;
        int32_t head, count, link;  // the chain: head, free count, the link stored in the head
        int16_t code;
    };
    const Case cases[] = {
        {"links to itself", 5, 2, 5, ErrIndexDamaged},
        {"count runs out, chain goes on", 5, 1, 3, ErrIndexDamaged},
        {"chain ends, count goes on", 5, 2, -1, ErrIndexDamaged},
        {"link beyond the slots used", 5, 2, SlotsUsed + 1, ErrIndexDamaged},
        {"link to the header slot", 5, 2, 0, ErrIndexDamaged},
        {"negative link", 5, 2, -7, ErrIndexDamaged},
        {"head with a count of 0", 5, 0, -1, ErrIndexDamaged},
        {"sound: last free slot", 5, 1, -1, 0},
        {"sound: chain goes on", 5, 2, 3, 0},
    };
    for (int part : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", part " + std::to_string(part));
            ResetStatus();
            std::vector<uint8_t> bytes = ReadFileBytes(NameOf(part));
            PutI32(&bytes[size_t(SlotPosition(&file_, part, c.head))], c.link);
            WriteFileBytes(NameOf(part), bytes);
            S(part).freeHead = c.head;
            S(part).freeCount = c.count;
            const HeaderState before = S(part);
            int32_t slot = -5;
            TakeSlot(&file_, slot, part);
            EXPECT_EQ(EngineError, c.code) << ResultMeaning(EngineError);
            if (c.code != 0) {
                EXPECT_FALSE(EngineOk);
                EXPECT_EQ(slot, -5);
                EXPECT_EQ(S(part).freeHead, before.freeHead);
                EXPECT_EQ(S(part).freeCount, before.freeCount);
                EXPECT_EQ(S(part).slotsUsed, before.slotsUsed);
            } else {
                EXPECT_EQ(slot, c.head);
                EXPECT_EQ(S(part).freeHead, c.link);
                EXPECT_EQ(S(part).freeCount, c.count - 1);
            }
            EXPECT_EQ(ReadFileBytes(NameOf(part)), bytes);
            S(part).freeHead = -1;
            S(part).freeCount = 0;
        }
    }
}

TEST_F(IndexedFileTest, SlotPositionsBeyond32BitsAreRefused) {
    S(0).slotLength = 1000000;
    EXPECT_EQ(SlotPosition(&file_, 0, 2147), 2147000000);
    EXPECT_EQ(SlotPosition(&file_, 0, 2148), -1);
    EXPECT_EQ(SlotPosition(&file_, 1, -1), -1);
    S(0).slotsUsed = 2147;
    int32_t slot = 0;
    TakeSlot(&file_, slot, 0);
    EXPECT_EQ(EngineError, ErrPositionRange);
    EXPECT_EQ(S(0).slotsUsed, 2147);
    S(1).slotsUsed = INT32_MAX;
    TakeSlot(&file_, slot, 1);
    EXPECT_EQ(EngineError, ErrPositionRange);
    EXPECT_EQ(S(1).slotsUsed, INT32_MAX);
}

TEST_F(IndexedFileTest, HeaderStatesComeFromTheHeapOrNotAtAll) {
    EXPECT_TRUE(HeapHas(0));
    EXPECT_FALSE(HeapHas(-1));
    EXPECT_TRUE(HeapHas(int32_t(HeapLargestFree())));
    EXPECT_FALSE(HeapHas(int32_t(HeapLargestFree()) + 1));

    IndexedFile other;
    const uint32_t used = HeapUsed();
    AllocHeaderStates(&other, 3);
    ASSERT_TRUE(EngineOk);
    const uint32_t needed = HeapUsed() - used;
    other.keyCount = 3;
    FreeHeaderStates(&other);
    EXPECT_EQ(HeapUsed(), used);
    EXPECT_EQ(other.states, nullptr);
    // Every shortfall, from no room for the table to no room for the last state.
    for (uint32_t room = 0; room < needed; room += HeapGranule) {
        SetHeapBudget(used + room);
        ResetStatus();
        AllocHeaderStates(&other, 3);
        EXPECT_EQ(EngineError, ErrNoHeapForHeaders) << room;
        EXPECT_EQ(other.states, nullptr);
        EXPECT_EQ(HeapUsed(), used) << room;
    }
    SetHeapBudget(used + needed);
    AllocHeaderStates(&other, 3);
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(other.states[3]->freeHead, -1);
    FreeHeaderStates(&other);
    SetHeapBudget(DefaultHeapBudget);
    for (int bad : {-1, MaxKeys + 1}) {
        AllocHeaderStates(&other, bad);
        EXPECT_EQ(EngineError, ErrNoHeapForHeaders);
        EXPECT_EQ(HeapUsed(), used);
    }
}

}  // namespace
}  // namespace kevsan
