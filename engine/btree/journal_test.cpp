// The undo journal on real files: the page record layout, journaling once per operation, and
// roll-back of an interrupted change (pages to their exact bytes, headers with the free-chain
// repair), its end conditions, damaged journals, and every host call failing in turn.
#include "engine/btree/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/btree/page_pool.h"
#include "engine/btree/pool_test_fixture.h"

namespace kevsan::test {
namespace {

class JournalTest : public PoolTest {
  protected:
    struct Before {
        std::vector<uint8_t> index, data;
        int32_t taken = 0;  // the page the change took from the free chain
    };

    // A file whose key 1 has pages 1 and 2 in use and the free chain 4 -> 3; then a change as
    // an add in journal mode makes it, interrupted after everything reached the disk: pages 1
    // and 2 journaled and changed (page 1 twice), page 4 taken from the chain and written,
    // the key header and the data header journaled and changed.
    HandMadeFile& Interrupted(const std::string& name, Before& before) {
        HandMadeFile& f = MakeFile(name, {11, 4}, true);
        int32_t p[4];
        for (int i = 0; i < 4; ++i)
            p[i] = WrittenPage(f, 1, 31 + i, 1 + i, i == 0 ? 0x01020304 : 0);
        WrittenPage(f, 2, 9, 9);
        PageBuffer* page = nullptr;
        FetchPage(&f.file, p[2], 1, page);
        FreePage(page);
        FetchPage(&f.file, p[3], 1, page);
        FreePage(page);
        f.Key(1).rootPage = p[0];
        f.Key(1).entryCount = 100;
        f.Key(2).rootPage = 1;
        FlushIndex(&f.file, true);
        f.Key(0).slotsUsed = 12;
        WriteHeader(&f.file, 0, 0);
        EXPECT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(f.Key(1).freeHead, p[3]);
        before.index = FileBytes(f.IndexPath());
        before.data = FileBytes(f.DataPath());
        before.taken = p[3];

        JournaledSet set;
        uint8_t keyImage[HeaderImageBytes];
        BuildHeaderImage(&f.file, 1, keyImage);
        for (int32_t n : {p[0], p[1], p[0]}) {
            FetchPage(&f.file, n, 1, page);
            JournalPageOnce(set, page);
            EXPECT_TRUE(EngineOk) << StatusText();
            SetEntryDataRef(page->page, 2, -n);
            SetPageCount(page->page, uint16_t(PageCount(page->page) - 1));
            MarkPageDirty(page);
        }
        int32_t taken = 0;
        NewPage(&f.file, taken, page, 1);
        EXPECT_EQ(taken, p[3]);
        EXPECT_TRUE(TookFromFreeChain(&f.file, 1));
        JournalHeader(&f.file, 1, keyImage, f.Key(1).freeHead);
        FillPage(page->page, 11, 2, 77);
        MarkPageDirty(page);
        f.Key(1).rootPage = taken;
        f.Key(1).entryCount = 101;
        f.Key(1).headerChanged = true;
        uint8_t dataImage[HeaderImageBytes];
        BuildHeaderImage(&f.file, 0, dataImage);
        JournalHeader(&f.file, 0, dataImage, NoRelink);
        f.Key(0).slotsUsed = 13;
        WriteHeader(&f.file, 0, 0);
        FlushIndex(&f.file, false);
        EXPECT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(set.count, 2);
        EXPECT_NE(FileBytes(f.IndexPath()), before.index);
        return f;
    }

    void ExpectRestored(HandMadeFile& f, const Before& before) {
        std::vector<uint8_t> index = FileBytes(f.IndexPath());
        ASSERT_EQ(index.size(), before.index.size());
        // The taken page is free again with its old link; the rest of its slot was never
        // journaled (its contents meant nothing) and may differ.
        int32_t taken = f.PageOffset(1, before.taken);
        for (size_t i = 0; i < index.size(); ++i) {
            if (i >= size_t(taken) + 4 && i < size_t(taken + PageSizeOf(11))) continue;
            ASSERT_EQ(index[i], before.index[i]) << "index byte " << i;
        }
        EXPECT_EQ(FileBytes(f.DataPath()), before.data);
        EXPECT_EQ(FileSize(f.JournalPath()), 1);
        EXPECT_EQ(f.Key(1).freeHead, before.taken);
        EXPECT_EQ(f.Key(1).freeCount, 2);
        EXPECT_EQ(f.Key(1).slotsUsed, 4);
        EXPECT_EQ(f.Key(1).rootPage, 1);
        EXPECT_EQ(f.Key(1).entryCount, 100);
        EXPECT_FALSE(f.Key(1).headerChanged);
        EXPECT_EQ(f.Key(0).slotsUsed, 12);
        EXPECT_EQ(BufferCountOf(&f.file), 0u);
        // Chain order as before: the next two pages come from it, 4 then 3.
        int32_t slot = 0;
        TakeSlot(&f.file, slot, 1);
        EXPECT_EQ(slot, before.taken);
        TakeSlot(&f.file, slot, 1);
        EXPECT_EQ(slot, before.taken - 1);
        EXPECT_TRUE(EngineOk) << StatusText();
    }
};

TEST_F(JournalTest, APageRecordHoldsThePackedPageAndItsNumbers) {
    HandMadeFile& f = MakeFile("PR", {11}, true);
    WrittenPage(f, 1, 1, 1);
    int32_t pageNo = WrittenPage(f, 1, 3, 5, 0x12345678);
    PageBuffer* page = nullptr;
    FetchPage(&f.file, pageNo, 1, page);
    IndexPage original = page->page;
    JournalPage(page);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_TRUE(page->descriptor->journaled);
    EXPECT_EQ(Meaning(page->page, 11), Meaning(original, 11));

    std::vector<uint8_t> dia = FileBytes(f.JournalPath());
    ASSERT_EQ(dia.size(), 1u + 14 + 3 * 20);
    const uint8_t* r = dia.data() + 1;
    EXPECT_EQ(GetU16(r), 3);
    EXPECT_EQ(GetU16(r + 2), 1);
    EXPECT_EQ(GetU16(r + 4), 0x1234);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(0, std::memcmp(r + 6 + (i - 1) * 20, EntrySlot(original, i), 20)) << i;
    }
    EXPECT_EQ(GetI32(r + 66), pageNo);
    EXPECT_EQ(GetI32(r + 70), 0x12345678);

    // Appended behind what is there; a page is journaled once per operation.
    JournaledSet set;
    JournalPageOnce(set, page);
    JournalPageOnce(set, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(FileSize(f.JournalPath()), int64_t(1 + 2 * 74));
    EXPECT_EQ(FileBytes(f.JournalPath()).back(), 0x12);
}

// The record's entries and trailer at every key length, with pages of 2 and of 62 entries: the
// trailer is put behind the packed entries after packing, whatever packing left there.
TEST_F(JournalTest, PageRecordsAreExactAtEveryKeyLength) {
    for (int keyLength = 1; keyLength <= MaxKeyLength; ++keyLength) {
        for (int count : {2, 62}) {
            SCOPED_TRACE("key length " + std::to_string(keyLength) + ", count " +
                         std::to_string(count));
            const uint8_t kl = uint8_t(keyLength);
            HandMadeFile& f = MakeFile(
                "PL" + std::to_string(keyLength) + "_" + std::to_string(count), {kl}, true);
            int32_t pageNo = WrittenPage(f, 1, count, keyLength, 0x0A0B0C0D);
            PageBuffer* page = nullptr;
            FetchPage(&f.file, pageNo, 1, page);
            ASSERT_TRUE(EngineOk) << StatusText();
            IndexPage original = page->page;
            JournalPage(page);
            ASSERT_TRUE(EngineOk) << StatusText();
            EXPECT_EQ(Meaning(page->page, kl), Meaning(original, kl));

            const int width = keyLength + 9;
            std::vector<uint8_t> want;
            want.push_back(uint8_t(count));
            want.push_back(0);
            want.push_back(1);  // key number
            want.push_back(0);
            want.push_back(0x0B);  // upper half of leftChild
            want.push_back(0x0A);
            for (int i = 1; i <= count; ++i)
                want.insert(want.end(), EntrySlot(original, i), EntrySlot(original, i) + width);
            uint8_t trailer[8];
            PutI32(trailer, pageNo);
            PutI32(trailer + 4, 0x0A0B0C0D);
            want.insert(want.end(), trailer, trailer + 8);
            std::vector<uint8_t> dia = FileBytes(f.JournalPath());
            ASSERT_EQ(dia.size(), 1 + want.size());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), dia.begin() + 1));
        }
    }
}

TEST_F(JournalTest, PagesThatNoRecordCanHoldAreRefused) {
    HandMadeFile& f = MakeFile("RF", {3}, true);
    int32_t pageNo = WrittenPage(f, 1, 0, 1);
    PageBuffer* page = nullptr;
    FetchPage(&f.file, pageNo, 1, page);
    JournalPage(page);  // count 0 would be the type word 0
    EXPECT_EQ(EngineError, ErrIndexDamaged) << StatusText();
    EXPECT_EQ(FileSize(f.JournalPath()), 1);

    ResetStatus();
    JournaledSet set;
    for (int i = 0; i < JournaledSet::Capacity; ++i) ASSERT_TRUE(set.Add(1000 + i));
    FillPage(page->page, 3, 2, 1);
    JournalPageOnce(set, page);
    EXPECT_EQ(EngineError, ErrIndexDamaged) << StatusText();
    EXPECT_EQ(FileSize(f.JournalPath()), 1);
}

TEST_F(JournalTest, RollBackRestoresPagesExactlyAndRepairsTheFreeChain) {
    Before before;
    HandMadeFile& f = Interrupted("RB", before);
    // Cached pages of the file are dropped unwritten.
    PageBuffer* page = nullptr;
    FetchPage(&f.file, 1, 1, page);
    MarkPageDirty(page);
    RollBack(&f.file);
    ASSERT_TRUE(EngineOk) << StatusText();
    ExpectRestored(f, before);
    FetchPage(&f.file, 1, 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    IndexPage expected;
    FillPage(expected, 11, 31, 1, 0x01020304);
    EXPECT_EQ(Meaning(page->page, 11), Meaning(expected, 11));
}

TEST_F(JournalTest, EmptyJournalAndEndMarkerEndTheRollBackWithSuccess) {
    HandMadeFile& f = MakeFile("EJ", {2}, true);
    int32_t pageNo = WrittenPage(f, 1, 4, 4);
    std::vector<uint8_t> index = FileBytes(f.IndexPath());
    uint64_t before = HostCallCount();
    RollBack(&f.file);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_GT(HostCallCount(), before);
    EXPECT_EQ(FileSize(f.JournalPath()), 1);
    EXPECT_EQ(FileBytes(f.IndexPath()), index);

    // Behind the end marker nothing is read, however damaged.
    uint8_t tail[6] = {};
    PutU16(tail, TableMarkerWord);
    PutU16(tail + 2, 7777);
    WriteDosExact(f.file.journalFile, tail, sizeof tail);
    RollBack(&f.file);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(FileSize(f.JournalPath()), 1);
    EXPECT_EQ(f.file.journalFile.position, 1u);

    // The next record starts right after the placeholder again.
    PageBuffer* page = nullptr;
    FetchPage(&f.file, pageNo, 1, page);
    JournalPage(page);
    EXPECT_EQ(FileSize(f.JournalPath()), 1 + 14 + 4 * 11);
}

TEST_F(JournalTest, ARecordCutShortAtTheEndIsTheEndOfTheJournal) {
    HandMadeFile& f = MakeFile("CS", {5}, true);
    int32_t pageNo = WrittenPage(f, 1, 8, 2);
    std::vector<uint8_t> index = FileBytes(f.IndexPath());
    PageBuffer* page = nullptr;
    FetchPage(&f.file, pageNo, 1, page);
    JournalPage(page);
    SetEntryDataRef(page->page, 8, 8888);
    MarkPageDirty(page);
    FlushPages(&f.file, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    ASSERT_NE(FileBytes(f.IndexPath()), index);
    // The program stopped while appending the record of another page.
    for (int cut : {1, 2, 5, 13}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        FetchPage(&f.file, pageNo, 1, page);
        JournalPage(page);
        int32_t end = 1 + 14 + 8 * 14;
        WriteDosAt(f.file.journalFile, end + cut, 0, nullptr);  // keep the first record whole
        ASSERT_TRUE(EngineOk) << StatusText();
        std::vector<uint8_t> dia = FileBytes(f.JournalPath());
        ASSERT_EQ(dia.size(), size_t(end + cut));
        RollBack(&f.file);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(FileSize(f.JournalPath()), 1);
        EXPECT_EQ(FileBytes(f.IndexPath()), index);
        // Journal the changed image again for the next round.
        FetchPage(&f.file, pageNo, 1, page);
        FillPage(page->page, 5, 8, 2);
        JournalPage(page);
        SetEntryDataRef(page->page, 8, 8888);
        MarkPageDirty(page);
        FlushPages(&f.file, false);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
}

TEST_F(JournalTest, DamagedRecordsFailTheRollBackAndKeepTheJournal) {
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
    };
    auto page = [](uint16_t count, uint16_t keyNo, int32_t pageNo) {
        std::vector<uint8_t> r(size_t(14 + count * 20), 0);
        PutU16(r.data(), count);
        PutU16(r.data() + 2, keyNo);
        PutI32(r.data() + 6 + count * 20, pageNo);
        return r;
    };
    auto header = [](uint16_t part, int32_t slotLength, int32_t freeHead, int32_t relink) {
        std::vector<uint8_t> r(HeaderImageRecordBytes, 0);
        PutU16(r.data(), HeaderImageMarker);
        PutU16(r.data() + 2, part);
        PutI32(r.data() + 4, freeHead);
        PutI32(r.data() + 4 + 12, slotLength);
        PutI32(r.data() + 30, relink);
        return r;
    };
    const Case cases[] = {
        {"unknown type word", {0x61, 0x1E, 0, 0}},
        {"type word 0", {0, 0, 1, 0}},
        {"page record of key 0", page(1, 0, 1)},
        {"page record of key 3 of 2", page(1, 3, 1)},
        {"page record for page 0", page(1, 1, 0)},
        {"header record of part 3 of 2", header(3, PageSizeOf(11), -1, NoRelink)},
        {"header image of another geometry", header(1, PageSizeOf(12), -1, NoRelink)},
        {"relink without a page", header(1, PageSizeOf(11), -1, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Before before;
        HandMadeFile& f = Interrupted(std::string("DR") + std::to_string(&c - cases), before);
        WriteDosExact(f.file.journalFile, c.record.data(), uint16_t(c.record.size()));
        ASSERT_TRUE(EngineOk) << StatusText();
        std::vector<uint8_t> dia = FileBytes(f.JournalPath());
        RollBack(&f.file);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrRollBackFailed) << StatusText();
        EXPECT_EQ(FileBytes(f.JournalPath()), dia);
        EXPECT_EQ(f.file.journalFile.position, dia.size());  // later records go to the end
        // Without the damaged tail the journal rolls back completely.
        ResetStatus();
        WriteDosAt(f.file.journalFile, int32_t(dia.size() - c.record.size()), 0, nullptr);
        ResetStatus();
        RollBack(&f.file);
        ASSERT_TRUE(EngineOk) << StatusText();
        ExpectRestored(f, before);
        f.Close();
    }
}

TEST_F(JournalTest, ReadOnlyFilesAreNotRolledBack) {
    Before before;
    HandMadeFile& f = Interrupted("RO", before);
    std::vector<uint8_t> index = FileBytes(f.IndexPath());
    std::vector<uint8_t> dia = FileBytes(f.JournalPath());
    f.file.readOnly = true;
    RollBack(&f.file);
    EXPECT_EQ(EngineError, ErrRollBackReadOnly) << StatusText();
    EXPECT_EQ(FileBytes(f.IndexPath()), index);
    EXPECT_EQ(FileBytes(f.JournalPath()), dia);
    f.file.readOnly = false;
}

// Every host call of a roll-back fails in turn, once transiently (as an error and as a short
// transfer) and once for good. Each time the roll-back either completes or fails with 10180
// and leaves the journal exactly as it was; a later roll-back then completes.
TEST_F(JournalTest, EveryFailingHostCallKeepsTheJournalForALaterTry) {
    Before before;
    HandMadeFile& probe = Interrupted("FC", before);
    uint64_t start = HostCallCount();
    RollBack(&probe.file);
    ASSERT_TRUE(EngineOk) << StatusText();
    uint64_t calls = HostCallCount() - start;
    ASSERT_GE(calls, 10u);
    ExpectRestored(probe, before);
    probe.Close();

    struct Kind {
        const char* name;
        FaultKind kind;
        bool persistent;
    };
    const Kind kinds[] = {{"fail once", FaultKind::Fail, false},
                          {"short once", FaultKind::Short, false},
                          {"fail for good", FaultKind::Fail, true}};
    int failures = 0;
    for (const Kind& k : kinds) {
        for (uint64_t at = 1; at <= calls; ++at) {
            SCOPED_TRACE(std::string(k.name) + ", host call " + std::to_string(at));
            Before b;
            HandMadeFile& f =
                Interrupted("F" + std::to_string(&k - kinds) + "_" + std::to_string(at), b);
            std::vector<uint8_t> dia = FileBytes(f.JournalPath());
            SetFaultPlan({HostCall::Any, at, k.persistent, k.kind, DosGeneralFailure});
            RollBack(&f.file);
            bool ok = EngineOk;
            int16_t code = EngineError;
            ClearFaultPlan();
            if (ok) {
                ExpectRestored(f, b);  // only a failed commit, replaced by its fallback
            } else {
                ++failures;
                EXPECT_EQ(code, ErrRollBackFailed);
                std::vector<uint8_t> now = FileBytes(f.JournalPath());
                if (now != dia) {
                    // Only the flush of the journal already emptied, after everything it
                    // protected was written and flushed, may fail with the journal changed.
                    EXPECT_EQ(now.size(), 1u);
                    EXPECT_GE(at, calls - 1);
                }
                ResetStatus();
                RollBack(&f.file);
                ASSERT_TRUE(EngineOk) << StatusText();
                ExpectRestored(f, b);
            }
            f.Close();
        }
    }
    EXPECT_GT(failures, int(calls));
}

}  // namespace
}  // namespace kevsan::test
