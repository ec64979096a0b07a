// Rebuilds of sample listing databases, clean and damaged: the records of the new data file,
// the three indexes walked in key order against the keys of the surviving records, the problem
// report byte for byte, the hook calls, and what an interrupted run leaves behind.
#include "rebuild/rebuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "driver/listing_key.h"
#include "engine/btree/page_pool.h"
#include "engine/dos_file.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/block_cache.h"
#include "platform/flush_ahead.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/run_lock.h"
#include "platform/termination.h"
#include "testsupport/test_dir.h"
#include "tools/sample/sample_db.h"

namespace kevsan {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FileExists;
using test::ReadFileBytes;

const char* const Base = "ROM07\\ROMFILES";

struct HookCall {
    int16_t key;
    int32_t read;
    int32_t added;
    uint16_t length;
};
std::vector<HookCall> g_hookCalls;
int32_t g_stopAfter = -1;  // the hook fails the rebuild at this call (counted from 0)

void RecordingHook(int16_t keyNo, int32_t read, int32_t added, const uint8_t*, uint16_t length) {
    if (g_stopAfter >= 0 && int32_t(g_hookCalls.size()) == g_stopAfter) EngineOk = false;
    g_hookCalls.push_back({keyNo, read, added, length});
}

class RebuildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::mkdir("ROM07", 0777);
        entries_ = sample::LoadListing(sample::BundledListingPath());
        ASSERT_FALSE(entries_.empty());
        sample::ListingKeys(keys_);
        StartEngine(0, MinimumPoolRequest, 0);
        ASSERT_TRUE(EngineOk) << EngineError;
        ASSERT_TRUE(CreateVarRecBuffer(512));
        g_hookCalls.clear();
        g_stopAfter = -1;
    }
    void TearDown() override {
        ProgressHook = nullptr;
        ClearFaultPlan();
        FreeVarRecBuffer();
        StopEngine();
        ResetStatus();
        SetHeapBudget(DefaultHeapBudget);
        IndexEmptyKeys = true;
    }

    sample::SampleResult Make(sample::SampleOptions options) {
        sample::SampleResult r = sample::WriteSampleDatabase(Base, entries_, options);
        EXPECT_TRUE(r.ok) << r.error;
        return r;
    }

    void Rebuild(const RecordReads& reads = {}) {
        ResetListingKeys();
        IndexEmptyKeys = false;
        RebuildFile(Base, sample::ListingSectionLength, 3, keys_, BuildListingKey, reads);
    }

    void KilledAtAnyPointTheNextRunCompletesWith(bool buffered);

    // The records of the rebuilt data file, in record-number order of their heads.
    std::vector<Bytes> Records() {
        std::vector<Bytes> out;
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, Base, true, false, false, false);
        EXPECT_TRUE(EngineOk) << "open: " << EngineError;
        if (!EngineOk) return out;
        int32_t n = UsedRecordCount(f);
        int32_t slots = f->states[0]->slotsUsed;
        (void)n;
        Bytes section(sample::ListingSectionLength);
        Bytes record(MaxVarRecordLength);
        for (int32_t r = 1; r <= slots; ++r) {
            GetRecord(f, r, section.data());
            EXPECT_TRUE(EngineOk);
            if (GetI32(section.data()) != 0) continue;
            uint16_t length = 0;
            GetVarRecord(f, r, record.data(), length);
            EXPECT_TRUE(EngineOk);
            out.emplace_back(record.begin(), record.begin() + length);
        }
        CloseIndexedFile(f);
        return out;
    }

    // Every entry of key k in key order, as (key bytes, record number).
    static void Walk(IndexedFile* f, uint16_t k, int32_t pageNo, int depth,
                     std::vector<std::pair<std::string, int32_t>>& out) {
        ASSERT_LT(depth, 16) << "tree too deep";
        PageBuffer* buf = nullptr;
        FetchPage(f, pageNo, k, buf);
        ASSERT_TRUE(EngineOk) << "fetch " << pageNo << ": " << EngineError;
        IndexPage page = buf->page;  // copy: the buffer may be claimed while descending
        int count = PageCount(page);
        ASSERT_GE(count, 1);
        ASSERT_LE(count, MaxPageEntries);
        if (PageLeftChild(page) != 0) Walk(f, k, PageLeftChild(page), depth + 1, out);
        for (int i = 1; i <= count; ++i) {
            const uint8_t* key = EntryKey(page, i);
            out.emplace_back(std::string(reinterpret_cast<const char*>(key + 1), key[0]),
                             EntryDataRef(page, i));
            if (EntryChild(page, i) != 0) Walk(f, k, EntryChild(page, i), depth + 1, out);
        }
    }

    std::vector<std::pair<std::string, int32_t>> IndexEntries(uint16_t k, int32_t* entryCount) {
        std::vector<std::pair<std::string, int32_t>> out;
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, Base, true, false, false, false);
        EXPECT_TRUE(EngineOk) << EngineError;
        if (!EngineOk) return out;
        *entryCount = f->states[k]->entryCount;
        if (f->states[k]->rootPage != 0) Walk(f, k, f->states[k]->rootPage, 0, out);
        CloseIndexedFile(f);
        return out;
    }

    // The indexes must hold exactly the keys the key builder gives for the records of the new
    // data file (the leading record and its namesakes have none), in key order.
    void ExpectIndexesMatch() {
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, Base, true, false, false, false);
        ASSERT_TRUE(EngineOk) << EngineError;
        std::map<uint16_t, std::vector<std::pair<std::string, int32_t>>> expected;
        ResetListingKeys();
        Bytes section(sample::ListingSectionLength);
        Bytes record(MaxVarRecordLength);
        for (int32_t r = 1; r <= f->states[0]->slotsUsed; ++r) {
            GetRecord(f, r, section.data());
            if (GetI32(section.data()) != 0) continue;
            uint16_t length = 0;
            std::fill(record.begin(), record.end(), 0);
            GetVarRecord(f, r, record.data(), length);
            for (uint16_t k = 1; k <= 3; ++k) {
                std::string key = BuildListingKey(record.data(), k);
                if (!key.empty()) expected[k].emplace_back(key, r);
            }
        }
        CloseIndexedFile(f);
        for (uint16_t k = 1; k <= 3; ++k) {
            auto& want = expected[k];
            std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
                return a.first != b.first ? a.first < b.first : a.second < b.second;
            });
            int32_t entryCount = -1;
            auto got = IndexEntries(k, &entryCount);
            EXPECT_EQ(got, want) << "key " << k;
            EXPECT_EQ(entryCount, int32_t(want.size())) << "key " << k;
        }
    }

    static uint8_t ModifiedFlag() {
        Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
        return data.size() > 20 ? data[20] : 0xFF;
    }

    test::TestDir dir_;  // first: every file of a test lives in it
    std::vector<sample::ListingEntry> entries_;
    KeyDescriptor keys_[MaxKeys];
};

// The report of a run that follows a failed one, from what that run left: the report of the
// run without a fault, except that when the failure came between a duplicate's entry and the
// record's deletion, the record is still there and the entry comes again (an account twice is
// better than a deletion with none).
::testing::AssertionResult ReportAfterFailedRun(const Bytes& after, const Bytes& failed,
                                                const Bytes& whole) {
    if (after == whole) return ::testing::AssertionSuccess();
    const size_t extra = after.size() > whole.size() ? after.size() - whole.size() : 0;
    const std::string entryStart = "Key ";
    if (extra > 0 && extra <= failed.size() &&
        std::equal(failed.begin(), failed.end(), whole.begin()) && failed.size() <= whole.size()) {
        Bytes expected = failed;
        expected.insert(expected.end(), failed.end() - long(extra), failed.end());
        expected.insert(expected.end(), whole.begin() + long(failed.size()), whole.end());
        if (after == expected &&
            std::equal(entryStart.begin(), entryStart.end(), failed.end() - long(extra)))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the report after the failed run (" << after.size()
           << " bytes) is not the whole run's (" << whole.size()
           << " bytes), nor that with the failed run's last entry twice";
}

// One entry of the problem report: its text lines (CR LF ends), then the dumped bytes.
Bytes ReportEntry(std::initializer_list<std::string> lines, const Bytes& dump) {
    Bytes out;
    for (const auto& l : lines) {
        out.insert(out.end(), l.begin(), l.end());
        out.push_back('\r');
        out.push_back('\n');
    }
    out.insert(out.end(), dump.begin(), dump.end());
    return out;
}

TEST_F(RebuildTest, CleanDatabaseKeepsEveryRecordAndBuildsEveryIndex) {
    sample::SampleOptions o;
    o.records = 300;
    auto made = Make(o);
    ProgressHook = RecordingHook;
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
    EXPECT_EQ(Records(), made.added);
    ExpectIndexesMatch();
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.MSG"));
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
    EXPECT_EQ(ModifiedFlag(), 0);

    // One hook call per record in the data pass, then one per record and key pass; the
    // leading record is read by every pass but gets no key.
    ASSERT_EQ(g_hookCalls.size(), 4u * 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(g_hookCalls[i].key, 0);
        EXPECT_EQ(g_hookCalls[i].read, i + 1);
        EXPECT_EQ(g_hookCalls[i].added, i + 1);
        EXPECT_EQ(g_hookCalls[i].length, 441);
    }
    for (int k = 1; k <= 3; ++k) {
        const HookCall& last = g_hookCalls[size_t(300 * k + 299)];
        EXPECT_EQ(last.key, k);
        EXPECT_EQ(last.read, 300);
    }
    EXPECT_EQ(g_hookCalls[300 + 299].added, 299);  // key 1: all but the leading record
}

// Descriptors this process holds on files that have been deleted (their space is not given
// back while one is open).
int DeletedFilesHeld() {
    int held = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (std::strstr(link, "ROMFILES.SAV (deleted)") != nullptr) ++held;
    }
    return held;
}

bool g_saveAtKeyPass = false;

void SeeTheSaveFileAtFirstKeyPass(int16_t keyNo, int32_t read, int32_t, const uint8_t*, uint16_t) {
    if (keyNo == 1 && read == 1) g_saveAtKeyPass = FileExists("ROM07/ROMFILES.SAV");
}

// A run under its run lock keeps the save file through its key passes, and no hold on it once
// it is deleted: the old data file's space is free once the new database is safe, and the lock
// then guards the new data file.
TEST_F(RebuildTest, TheSaveFileStaysThroughTheKeyPassesAndIsLetGoOnceDeleted) {
    sample::SampleOptions o;
    o.records = 300;
    auto made = Make(o);
    uint16_t err = 0;
    ASSERT_EQ(TakeRunLock(Base, RunLockMode::Exclusive, err), RunLockResult::Taken);
    g_saveAtKeyPass = false;
    ProgressHook = SeeTheSaveFileAtFirstKeyPass;
    Rebuild();
    ProgressHook = nullptr;
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_TRUE(g_saveAtKeyPass);
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
    // Letting go of the save file may finish beside the run: wait for it a while.
    int held = -1;
    for (int i = 0; i < 500 && (held = DeletedFilesHeld()) != 0; ++i) ::usleep(10'000);
    EXPECT_EQ(held, 0);
    EXPECT_TRUE(RunLockHeld(Base)) << "the new data file must stay guarded";
    ReleaseRunLock(Base);
    EXPECT_EQ(Records(), made.added);
}

uint64_t g_flushBase = 0;
int g_passesFlushedAhead = 0;

// At the start of key pass k, waits a while for the early flushes asked for after passes
// 1 .. k - 1 (the flusher works beside the run).
void WaitForTheIndexFlushedAhead(int16_t keyNo, int32_t read, int32_t, const uint8_t*, uint16_t) {
    if (read != 1) return;
    if (keyNo == 1) {
        // The data file is flushed ahead once its data pass is over: that flush is not the
        // index's.
        for (int i = 0; i < 500 && EarlyFlushCount() < g_flushBase + 1; ++i) ::usleep(10'000);
        g_flushBase = EarlyFlushCount();
        return;
    }
    if (keyNo < 2) return;
    const uint64_t wanted = g_flushBase + uint64_t(keyNo - 1);
    for (int i = 0; i < 500 && EarlyFlushCount() < wanted; ++i) ::usleep(10'000);
    if (EarlyFlushCount() >= wanted) g_passesFlushedAhead = keyNo - 1;
}

// The index of a finished key goes to the disk while the next keys are built. An early flush
// of it that fails is the run's failure at the commit that makes the index durable: the run
// never says it is done, the data file stays marked, and the next run completes.
TEST_F(RebuildTest, AnIndexFlushedAheadIsDurableOrTheRunFails) {
    sample::SampleOptions o;
    o.records = 300;  // a data file far below the size that would be flushed ahead itself
    auto made = Make(o);
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "early flushes fail" : "early flushes succeed");
        FaultPlan plan;
        plan.earlyFlushFails = failing;
        plan.dosError = DosGeneralFailure;
        SetFaultPlan(plan);
        g_flushBase = EarlyFlushCount();
        g_passesFlushedAhead = 0;
        ProgressHook = WaitForTheIndexFlushedAhead;
        Rebuild();
        ProgressHook = nullptr;
        ClearFaultPlan();
        EXPECT_EQ(g_passesFlushedAhead, 2) << "keys 1 and 2 are not flushed ahead";
        if (failing) {
            EXPECT_FALSE(EngineOk) << "a failed early flush of the index was reported as success";
            EXPECT_EQ(EngineError, ErrDos);
            EXPECT_EQ(DosErrorCode, DosGeneralFailure);
            EXPECT_EQ(DosErrorFunction, DosFnCommit);
            EXPECT_EQ(OpenFiles, nullptr);
            EXPECT_EQ(ModifiedFlag(), 1) << "an index that may not be durable was marked clean";
            ResetStatus();
            Rebuild();
        }
        ASSERT_TRUE(EngineOk) << EngineError;
        EXPECT_EQ(ModifiedFlag(), 0);
        EXPECT_EQ(Records(), made.added);
    }
}

TEST_F(RebuildTest, BrokenChainsGoToTheReportAndTheRestIsSalvaged) {
    sample::SampleOptions o;
    o.records = 120;
    o.selfLinked = 1;
    o.cycles = 1;
    o.oversized = 1;
    auto made = Make(o);
    Bytes old = ReadFileBytes("ROM07/ROMFILES.DAT");
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_EQ(Records(), made.added);
    ExpectIndexesMatch();

    // The heads of the three broken chains, in file order: self-linked, cycle, oversized.
    int32_t first = int32_t(made.added.size()) * 4 + 1;
    std::vector<int32_t> heads = {first + 1, first + 4, first + 5 + 542};
    Bytes expected;
    for (int32_t h : heads) {
        Bytes head(old.begin() + h * 128, old.begin() + (h + 1) * 128);
        Bytes entry = ReportEntry({"Data not readable", "Dump follows"}, head);
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    EXPECT_EQ(ReadFileBytes("ROM07/ROMFILES.MSG"), expected);
}

TEST_F(RebuildTest, DuplicateKeyRemovesTheLaterRecordAndReportsIt) {
    sample::SampleOptions o;
    o.records = 200;
    o.duplicates = 1;
    auto made = Make(o);
    Bytes dup = made.added.back();
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    std::vector<Bytes> expected(made.added.begin(), made.added.end() - 1);
    EXPECT_EQ(Records(), expected);
    ExpectIndexesMatch();

    ResetListingKeys();
    BuildListingKey(made.added.front().data(), 1);  // the leading record
    std::string key1 = BuildListingKey(dup.data(), 1);
    Bytes report = ReportEntry({"Key " + key1, "with Number 1 duplicate!", "Dump follows"}, dup);
    EXPECT_EQ(ReadFileBytes("ROM07/ROMFILES.MSG"), report);
}

// A listing loaded twice: half of the records repeat a key 1 and are deleted again, section by
// section. Each delete costs a few host calls, not a walk of the growing free chain (which made
// about 18 million calls here).
TEST_F(RebuildTest, ManyDuplicatesCostLinearlyManyHostCalls) {
    sample::SampleOptions o;
    o.records = 1500;
    o.duplicates = 1500;
    auto made = Make(o);
    ResetHostCallCount();
    Rebuild();
    const uint64_t calls = HostCallCount();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_GT(LastRebuildCounts.duplicates, 1400);
    EXPECT_EQ(Records().size() + size_t(LastRebuildCounts.duplicates), made.added.size());
    ExpectIndexesMatch();
    EXPECT_LT(calls, 100 * made.added.size()) << calls << " host calls";
}

// The data file is cut at this length (once) at the hook call of this number (from 0).
size_t g_cutAtCall = 0;
off_t g_cutLength = 0;
void CuttingHook(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                 uint16_t length) {
    if (g_hookCalls.size() == g_cutAtCall) {
        EXPECT_EQ(::truncate("ROM07/ROMFILES.DAT", g_cutLength), 0);
    }
    RecordingHook(keyNo, read, added, record, length);
}

// A key pass whose data file ends early (cut behind the engine's back at the end of the data
// pass, inside a slot in the middle of the file) takes every record before the cut exactly as
// a whole rebuild does, as the hook sees them, and then stops with the short read of the
// first slot it cannot read.
TEST_F(RebuildTest, KeyPassCutShortTakesEveryRecordBeforeTheCutAndStops) {
    sample::SampleOptions o;
    o.records = 300;
    Make(o);
    const Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
    const Bytes index = ReadFileBytes("ROM07/ROMFILES.IX");
    ProgressHook = RecordingHook;
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    const std::vector<HookCall> whole = g_hookCalls;
    const size_t dataCalls = size_t(
        std::count_if(whole.begin(), whole.end(), [](const HookCall& c) { return c.key == 0; }));
    const Bytes rebuilt = ReadFileBytes("ROM07/ROMFILES.DAT");
    const int32_t s = sample::ListingSectionLength;
    for (int32_t cutSlot : {150, 1, 2}) {
        SCOPED_TRACE(cutSlot);
        // Records whose head lies before the cut (and their continuations with it).
        size_t before = 0;
        for (int32_t r = 1; r < cutSlot; ++r)
            if (GetI32(rebuilt.data() + size_t(r) * s) == 0) ++before;
        test::WriteFileBytes("ROM07/ROMFILES.DAT", data);
        test::WriteFileBytes("ROM07/ROMFILES.IX", index);
        g_hookCalls.clear();
        g_cutAtCall = dataCalls - 1;
        g_cutLength = off_t(cutSlot) * s + s / 2;
        ProgressHook = CuttingHook;
        Rebuild();
        ProgressHook = nullptr;
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrShortRead) << ResultMeaning(EngineError);
        EXPECT_EQ(DosErrorCode, 0);
        EXPECT_EQ(DosErrorFunction, DosFnRead);
        EXPECT_STREQ(DosErrorFile, "ROM07\\ROMFILES.DAT");
        ASSERT_EQ(g_hookCalls.size(), dataCalls + before);
        for (size_t i = 0; i < g_hookCalls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(g_hookCalls[i].key, whole[i].key);
            EXPECT_EQ(g_hookCalls[i].read, whole[i].read);
            EXPECT_EQ(g_hookCalls[i].added, whole[i].added);
            EXPECT_EQ(g_hookCalls[i].length, whole[i].length);
        }
        CloseAllIndexedFiles();
        ::unlink("ROM07/ROMFILES.MSG");
        ::unlink("ROM07/ROMFILES.SAV");
        ResetStatus();
    }
}

// At its first call of key pass 1, the hook deletes the third record of the new data file
// through the engine, as any caller of the open file could.
bool g_deletedAhead = false;
// Deletes the third record head of the open data file, counted from its first slot or from its
// last, as a hook that writes the file while a pass runs.
void DeleteThirdHead(bool fromTheEnd) {
    IndexedFile* f = OpenFiles->handle;
    const int32_t slots = f->states[0]->slotsUsed;
    std::vector<uint8_t> slot(size_t(f->states[0]->slotLength));
    for (int32_t i = 1, heads = 0; i <= slots; ++i) {
        const int32_t r = fromTheEnd ? slots + 1 - i : i;
        GetRecord(f, r, slot.data());
        if (GetI32(slot.data()) == 0 && ++heads == 3) {
            DeleteVarRecord(f, r);
            break;
        }
    }
    EXPECT_TRUE(EngineOk) << EngineError;
}

void DeletingHook(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                  uint16_t length) {
    RecordingHook(keyNo, read, added, record, length);
    if (keyNo != 1 || g_deletedAhead) return;
    g_deletedAhead = true;
    DeleteThirdHead(false);
}

// The key passes read the data file ahead of the record they are at; a change made to the file
// meanwhile is seen as a read of each slot at its turn would see it: the deleted record gets no
// key in any index.
TEST_F(RebuildTest, KeyPassSeesWhatIsWrittenWhileItRuns) {
    sample::SampleOptions o;
    o.records = 40;
    auto made = Make(o);
    g_deletedAhead = false;
    ProgressHook = DeletingHook;
    Rebuild();
    ProgressHook = nullptr;
    ASSERT_TRUE(EngineOk) << EngineError;
    ASSERT_TRUE(g_deletedAhead);
    std::vector<Bytes> expected = made.added;
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(Records(), expected);
    ExpectIndexesMatch();
    const size_t pass1 = size_t(std::count_if(g_hookCalls.begin(), g_hookCalls.end(),
                                              [](const HookCall& c) { return c.key == 1; }));
    EXPECT_EQ(pass1, made.added.size() - 1);
}

// A rebuild whose key builder reads only a record's key fields and whose hook reads no record
// takes a record lying whole in the window from there without putting it together; the data
// pass of the plain copy reads each record straight where the copy would put it. Each must
// give what the rebuild that reads and copies every record gives: the same files, hook calls,
// counts and result, for sound, short, long and duplicate records, damaged sources, and any
// read failing or coming short (what the paths change is where the bytes read go).
struct KeyPassOutcome {
    bool ok = false;
    int16_t code = 0;
    uint16_t dosCode = 0, dosFunction = 0;
    std::string dosFile;
    int32_t salvaged = 0, unreadable = 0, duplicates = 0, notSalvaged = 0;
    std::vector<HookCall> calls;
    Bytes dat, ix, msg, bak;
    bool sav = false;
};
bool operator==(const HookCall& a, const HookCall& b) {
    return a.key == b.key && a.read == b.read && a.added == b.added && a.length == b.length;
}
bool operator==(const KeyPassOutcome& a, const KeyPassOutcome& b) {
    return a.ok == b.ok && a.code == b.code && a.dosCode == b.dosCode &&
           a.dosFunction == b.dosFunction && a.dosFile == b.dosFile && a.salvaged == b.salvaged &&
           a.unreadable == b.unreadable && a.duplicates == b.duplicates &&
           a.notSalvaged == b.notSalvaged && a.calls == b.calls && a.dat == b.dat && a.ix == b.ix &&
           a.msg == b.msg && a.bak == b.bak && a.sav == b.sav;
}
int32_t g_recordsNotGiven = 0;        // hook calls of the key passes given no record
uint64_t g_readsBeforeKeyPasses = 0;  // host reads made before the first key pass took a record
void CountingHook(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                  uint16_t length) {
    if (keyNo > 0 && record == nullptr) ++g_recordsNotGiven;
    if (keyNo == 1 && read == 1) g_readsBeforeKeyPasses = HostCallCount(HostCall::Read);
    g_hookCalls.push_back({keyNo, read, added, length});
}

// CopyLiveRecord under another name: the data pass reads each record into its read buffer
// and has it copied, where the plain copy's record is read straight into place.
bool CopyThroughReadBuffer(const uint8_t* source, uint8_t* dest, uint16_t& length) {
    return CopyLiveRecord(source, dest, length);
}

TEST_F(RebuildTest, KeysFromTheWindowAreTheKeysOfTheWholeRecord) {
    RecordReads fromWindow;
    fromWindow.keyBytes = ListingKeyFieldsSize;
    fromWindow.hookReadsRecord = false;
    // The same two ways with the keys built in place instead of as strings.
    RecordReads inPlace;
    inPlace.buildKeyInto = BuildListingKeyInto;
    RecordReads fromWindowInPlace = fromWindow;
    fromWindowInPlace.buildKeyInto = BuildListingKeyInto;
    Bytes dat0, ix0;
    // With `small`, the heap has no room for the records the first key pass would keep.
    auto run = [&](const RecordReads& reads, const FaultPlan* plan,
                   RecordConverter converter = CopyLiveRecord, bool small = false) {
        test::WriteFileBytes("ROM07/ROMFILES.DAT", dat0);
        test::WriteFileBytes("ROM07/ROMFILES.IX", ix0);
        for (const char* f : {"ROM07/ROMFILES.SAV", "ROM07/ROMFILES.MSG", "ROM07/ROMFILES.BAK"})
            ::unlink(f);
        g_hookCalls.clear();
        g_recordsNotGiven = 0;
        ResetListingKeys();
        IndexEmptyKeys = false;
        ProgressHook = CountingHook;
        g_readsBeforeKeyPasses = 0;
        if (small) SetHeapBudget(3u << 20);
        ResetHostCallCount();
        if (plan != nullptr) SetFaultPlan(*plan);
        if (converter == CopyLiveRecord) {
            RebuildFile(Base, sample::ListingSectionLength, 3, keys_, BuildListingKey, reads);
        } else {
            RebuildWithConverter(Base, sample::ListingSectionLength, 3, keys_,
                                 sample::ListingSectionLength, 0, BuildListingKey, converter,
                                 reads);
        }
        KeyPassOutcome o;
        o.ok = EngineOk;
        o.code = EngineError;
        o.dosCode = DosErrorCode;
        o.dosFunction = DosErrorFunction;
        o.dosFile = DosErrorFile;
        ClearFaultPlan();
        ProgressHook = nullptr;
        CloseAllIndexedFiles();
        ResetStatus();
        SetHeapBudget(DefaultHeapBudget);
        const RebuildCounts& c = LastRebuildCounts;
        o.salvaged = c.salvaged;
        o.unreadable = c.unreadable;
        o.duplicates = c.duplicates;
        o.notSalvaged = c.notSalvaged;
        o.calls = g_hookCalls;
        o.dat = ReadFileBytes("ROM07/ROMFILES.DAT");
        o.ix = ReadFileBytes("ROM07/ROMFILES.IX");
        o.msg = ReadFileBytes("ROM07/ROMFILES.MSG");
        o.bak = ReadFileBytes("ROM07/ROMFILES.BAK");
        o.sav = FileExists("ROM07/ROMFILES.SAV");
        return o;
    };
    // Records added to the source after the sample's: shorter than the key fields (their
    // head holds less than the builder reads), just as long, a namesake of a sample record
    // in one section, and one longer than the window.
    auto addRecords = [&](const std::vector<Bytes>& added, bool longOne) {
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, Base, false, false, false, false);
        ASSERT_TRUE(EngineOk) << EngineError;
        const Bytes& a = added[3];
        std::vector<Bytes> extra = {Bytes(a.begin(), a.begin() + 10),
                                    Bytes(a.begin(), a.begin() + ListingKeyFieldsSize - 1),
                                    Bytes(a.begin(), a.begin() + ListingKeyFieldsSize),
                                    Bytes(a.begin(), a.begin() + 100), a};
        extra.back().resize(9000, 'L');
        extra.back()[ListingFileNameOffset + 1] ^= 1;  // a name of its own
        if (!longOne) extra.pop_back();
        for (const Bytes& r : extra) {
            int32_t n = 0;
            AddVarRecord(f, n, r.data(), uint16_t(r.size()));
            ASSERT_TRUE(EngineOk) << EngineError;
        }
        CloseIndexedFile(f);
    };
    const struct {
        const char* name;
        sample::SampleOptions options;
        int extra;    // records of the engine's added: 1 the short ones, 2 the long one too; -1
                      // none, and only the sweep of every host call failing
        bool faults;  // every read failing in turn, and every read coming short
    } cases[] = {
        {"sound with duplicates", {300, 7, 6, 0, 0, 0, 0, 0, 0, false, 1}, 0, false},
        {"sound without duplicates", {300, 7, 0, 0, 0, 0, 0, 0, 0, false, 5}, 1, false},
        {"broken chains and free slots", {200, 5, 2, 4, 2, 1, 1, 3, 0, false, 2}, 0, false},
        {"short and long records", {150, 3, 2, 0, 0, 0, 0, 0, 0, false, 3}, 2, false},
        {"faults", {20, 3, 0, 1, 1, 0, 0, 0, 0, false, 4}, 1, true},
        {"duplicates, small", {12, 3, 2, 0, 0, 0, 0, 0, 0, false, 6}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = Make(c.options);
        if (c.extra > 0) addRecords(made.added, c.extra > 1);
        dat0 = ReadFileBytes("ROM07/ROMFILES.DAT");
        ix0 = ReadFileBytes("ROM07/ROMFILES.IX");
        const KeyPassOutcome whole = run({}, nullptr);
        ASSERT_TRUE(whole.ok) << whole.code;
        const std::vector<Bytes> expectedRecords = Records();
        EXPECT_EQ(g_recordsNotGiven, 0);
        EXPECT_TRUE(run({}, nullptr, CopyThroughReadBuffer) == whole);
        EXPECT_TRUE(run(inPlace, nullptr) == whole);
        EXPECT_TRUE(run(fromWindowInPlace, nullptr) == whole);
        const KeyPassOutcome window = run(fromWindow, nullptr);
        const uint64_t reads = HostCallCount(HostCall::Read);
        const uint64_t calls = HostCallCount();
        const uint64_t readsBeforeKeyPasses = g_readsBeforeKeyPasses;
        EXPECT_TRUE(window == whole);
        EXPECT_GT(g_recordsNotGiven, 0);
        if (c.options.records <= 20) {
            // Keys built in place make the same run as keys built as strings, whichever host call
            // fails (the writes of the trees and of a duplicate's deletion too).
            for (uint64_t at = 1; at <= calls; ++at) {
                SCOPED_TRACE("host call " + std::to_string(at) + " fails");
                const FaultPlan plan{HostCall::Any, at, false, FaultKind::Fail, DosGeneralFailure};
                EXPECT_TRUE(run(inPlace, &plan) == run({}, &plan));
                EXPECT_TRUE(run(fromWindowInPlace, &plan) == run(fromWindow, &plan));
            }
        }
        if (c.extra < 0) continue;  // a case for the sweep above alone
        // The passes take the records the data pass kept, up to a duplicate's deletion; with
        // no heap to keep them every pass reads the file.
        EXPECT_TRUE(run(fromWindow, nullptr, CopyLiveRecord, true) == whole);
        if (whole.duplicates == 0) {
            EXPECT_LT(reads, HostCallCount(HostCall::Read));
        } else {
            EXPECT_LE(reads, HostCallCount(HostCall::Read));
        }
        if (c.options.duplicates > 0) {
            EXPECT_GT(whole.duplicates, 0);
        }
        if (!c.faults) continue;
        for (FaultKind kind : {FaultKind::Fail, FaultKind::Short}) {
            for (uint64_t at = 1; at <= reads; ++at) {
                SCOPED_TRACE(std::to_string(int(kind)) + " at read " + std::to_string(at));
                const FaultPlan plan{HostCall::Read, at, false, kind, DosGeneralFailure};
                const KeyPassOutcome a = run({}, &plan, CopyThroughReadBuffer);
                EXPECT_TRUE(run({}, &plan) == a);
                EXPECT_TRUE(run(fromWindow, &plan, CopyLiveRecord, true) == a);
                const KeyPassOutcome b = run(fromWindow, &plan);
                if (at <= readsBeforeKeyPasses) {
                    EXPECT_TRUE(b == a);
                    continue;
                }
                // In the key passes the kept records make fewer reads: a read that fails
                // then stops the run later or not at all. It keeps what it did, and a run after
                // it (from what it left) ends with the files of the run without a fault.
                if (b.ok) {
                    EXPECT_TRUE(b == whole);
                    continue;
                }
                EXPECT_TRUE(b.sav);       // the save file goes only after the key passes
                EXPECT_EQ(b.dat[20], 1);  // marked unfinished
                ResetListingKeys();
                IndexEmptyKeys = false;
                RebuildFile(Base, sample::ListingSectionLength, 3, keys_, BuildListingKey,
                            fromWindow);
                ASSERT_TRUE(EngineOk) << EngineError;
                CloseAllIndexedFiles();
                EXPECT_EQ(Records(), expectedRecords);
                ExpectIndexesMatch();
                EXPECT_TRUE(
                    ReportAfterFailedRun(ReadFileBytes("ROM07/ROMFILES.MSG"), b.msg, whole.msg));
            }
        }
    }
}

// A key builder over the first bytes of a record: key 1 unique, key 2 duplicates, key 3
// unique but equal for records marked 'D' at offset 40, so that a duplicate shows only there.
std::string ThreeKeys(const uint8_t* record, uint16_t keyNo) {
    std::string name(reinterpret_cast<const char*>(record + 5), record[4]);
    if (keyNo == 1) return name.substr(0, 11);
    if (keyNo == 2) return name.substr(0, 1);
    return record[40] == 'D' ? std::string("dup") : name.substr(0, 12);
}

TEST_F(RebuildTest, DuplicateInTheThirdKeyTakesBackTheRecordsFirstTwoKeys) {
    IndexEmptyKeys = true;
    std::vector<Bytes> records;
    IndexedFile* f = nullptr;
    CreateIndexedFile(Base, 128, 3, keys_);
    OpenIndexedFile(f, Base, false, false, false, false);
    ASSERT_TRUE(EngineOk);
    for (int i = 0; i < 5; ++i) {
        Bytes r(200, 0);
        std::string name = "NAME" + std::to_string(i);
        r[4] = uint8_t(name.size());
        std::memcpy(r.data() + 5, name.data(), name.size());
        r[40] = (i == 1 || i == 3) ? 'D' : 'x';
        int32_t n = 0;
        AddVarRecord(f, n, r.data(), uint16_t(r.size()));
        records.push_back(r);
    }
    CloseIndexedFile(f);
    RebuildFile(Base, 128, 3, keys_, ThreeKeys);
    ASSERT_TRUE(EngineOk) << EngineError;
    std::vector<Bytes> expected = {records[0], records[1], records[2], records[4]};
    EXPECT_EQ(Records(), expected);
    int32_t count = 0;
    EXPECT_EQ(IndexEntries(1, &count).size(), 4u);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(IndexEntries(2, &count).size(), 4u);
    EXPECT_EQ(IndexEntries(3, &count).size(), 4u);
    Bytes report = ReadFileBytes("ROM07/ROMFILES.MSG");
    std::string text(report.begin(), report.end());
    EXPECT_EQ(text.rfind("Key dup\r\nwith Number 3 duplicate!\r\nDump follows\r\n", 0), 0u);
}

// The records a later key pass takes from the first one's, where the file changes under it: a
// duplicate in the third key (its dump read whole, the record deleted) and a hook that deletes
// a record at the second pass's start. Either way the rest of the pass reads the file again,
// and everything ends as in the rebuild that reads every pass.
bool g_deleteAtPass2 = false;
void DeletingAtPass2Hook(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                         uint16_t length) {
    RecordingHook(keyNo, read, added, record, length);
    if (!g_deleteAtPass2 || keyNo != 2 || read != 1) return;
    DeleteThirdHead(true);
}

TEST_F(RebuildTest, KeptRecordsGiveWayWhenTheFileChanges) {
    IndexEmptyKeys = true;
    IndexedFile* f = nullptr;
    CreateIndexedFile(Base, 128, 3, keys_);
    OpenIndexedFile(f, Base, false, false, false, false);
    ASSERT_TRUE(EngineOk);
    for (int i = 0; i < 120; ++i) {
        Bytes r(200 + i, 0);
        std::string name = "NAME" + std::to_string(i);
        r[4] = uint8_t(name.size());
        std::memcpy(r.data() + 5, name.data(), name.size());
        r[40] = (i % 40 == 7 || i % 40 == 30) ? 'D' : 'x';
        int32_t n = 0;
        AddVarRecord(f, n, r.data(), uint16_t(r.size()));
        ASSERT_TRUE(EngineOk);
    }
    CloseIndexedFile(f);
    const Bytes dat0 = ReadFileBytes("ROM07/ROMFILES.DAT");
    const Bytes ix0 = ReadFileBytes("ROM07/ROMFILES.IX");
    RecordReads fromKept;
    fromKept.keyBytes = 41;  // ThreeKeys reads the name (at most 17 bytes here) and offset 40
    fromKept.hookReadsRecord = false;
    for (bool deleting : {false, true}) {
        SCOPED_TRACE(deleting);
        struct Result {
            bool ok;
            int16_t code;
            std::vector<HookCall> calls;
            Bytes dat, ix, msg;
            int32_t duplicates;
        } results[2];
        uint64_t reads[2] = {};
        for (int i = 0; i < 2; ++i) {
            test::WriteFileBytes("ROM07/ROMFILES.DAT", dat0);
            test::WriteFileBytes("ROM07/ROMFILES.IX", ix0);
            ::unlink("ROM07/ROMFILES.MSG");
            g_hookCalls.clear();
            g_deleteAtPass2 = deleting;
            ProgressHook = DeletingAtPass2Hook;
            ResetHostCallCount();
            RebuildFile(Base, 128, 3, keys_, ThreeKeys, i == 0 ? RecordReads{} : fromKept);
            results[i].ok = EngineOk;
            results[i].code = EngineError;
            reads[i] = HostCallCount(HostCall::Read);
            ProgressHook = nullptr;
            CloseAllIndexedFiles();
            ResetStatus();
            results[i].calls = g_hookCalls;
            results[i].dat = ReadFileBytes("ROM07/ROMFILES.DAT");
            results[i].ix = ReadFileBytes("ROM07/ROMFILES.IX");
            results[i].msg = ReadFileBytes("ROM07/ROMFILES.MSG");
            results[i].duplicates = LastRebuildCounts.duplicates;
        }
        ASSERT_TRUE(results[0].ok) << results[0].code;
        EXPECT_EQ(results[0].duplicates, 5);
        EXPECT_TRUE(results[1].ok);
        EXPECT_EQ(results[1].code, results[0].code);
        EXPECT_TRUE(results[1].calls == results[0].calls);
        EXPECT_EQ(results[1].dat, results[0].dat);
        EXPECT_EQ(results[1].ix, results[0].ix);
        EXPECT_EQ(results[1].msg, results[0].msg);
        EXPECT_EQ(results[1].duplicates, results[0].duplicates);
        EXPECT_LT(reads[1], reads[0]);
    }
}

// The first key pass takes the records the data pass kept as it appended them, and reads the
// data file only where something wrote it after the data pass had kept a record: a hook that
// deletes a record not yet reached (in the data pass, after its last append, in the first key
// pass) or appends one in the data pass, the deletion of a duplicate. A hook that reads the
// records, or a caller that claims nothing of what its key builder reads, has the file read, and so
// have the records beyond what the kept store holds (a quarter of the host cache's budget at most).
// Every way ends with the files, hook calls and counts of the rebuild that reads the file in every
// pass. An environment variable set (or left as it is, for nullptr) while it lives, then restored.
struct EnvironmentSetting {
    EnvironmentSetting(const char* name, const char* value) : name(name) {
        if (value == nullptr) return;
        const char* old = std::getenv(name);
        hadValue = old != nullptr;
        if (hadValue) oldValue = old;
        ::setenv(name, value, 1);
        set = true;
    }
    ~EnvironmentSetting() {
        if (!set) return;
        if (hadValue) {
            ::setenv(name, oldValue.c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    const char* name;
    bool set = false, hadValue = false;
    std::string oldValue;
};

int16_t g_writeKey = -1;      // the hook deletes a record at this pass (-1: never) ...
int32_t g_writeRead = 0;      // ... when this many records of it were read
bool g_writeAppends = false;  // ... or appends this record instead
Bytes g_appended;
std::vector<uint64_t> g_readsAtCall;  // host reads made before each hook call
std::vector<uint32_t> g_limitAtCall;  // the most blocks the host cache may hold at each call
void WritingHook(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                 uint16_t length) {
    g_readsAtCall.push_back(HostCallCount(HostCall::Read));
    g_limitAtCall.push_back(blockcache::BlockLimit());
    RecordingHook(keyNo, read, added, record, length);
    if (keyNo != g_writeKey || read != g_writeRead) return;
    if (!g_writeAppends) {
        DeleteThirdHead(true);
        return;
    }
    int32_t number = 0;
    AddVarRecord(OpenFiles->handle, number, g_appended.data(), uint16_t(g_appended.size()));
    EXPECT_TRUE(EngineOk) << EngineError;
}

TEST_F(RebuildTest, FirstKeyPassTakesTheRecordsTheDataPassKeptWhileNothingWroteTheFile) {
    RecordReads listing;
    listing.keyBytes = ListingKeyFieldsSize;
    listing.hookReadsRecord = false;
    RecordReads hookReads = listing;
    hookReads.hookReadsRecord = true;
    // Claims more than the key builder reads (a section, less an entry's number and length):
    // 128 bytes an entry, so that fewer records pass what the heap would hold.
    RecordReads wide = listing;
    wide.keyBytes = sample::ListingSectionLength - 6;
    // Against the rebuild that reads every pass; Any: a pass whose reads are mostly the
    // duplicates' own (each dumped and deleted on its own reading).
    enum class Pass1Reads { None, Some, All, Any };
    const int32_t last = -1;  // the data pass's last record
    const struct {
        const char* name;
        RecordReads reads;
        uint32_t duplicates;
        int16_t writeKey;
        int32_t writeRead;
        Pass1Reads pass1;
        uint32_t records = 120;
        const char* cacheMib = nullptr;  // the host cache's budget, when not the default
        bool appends = false;            // the hook appends a record instead
        bool buffered = false;           // the host cache is on, as in the program's run
        // The later passes take their records from the kept ones: they read less than those of
        // the rebuild that reads every pass.
        bool laterPassesKept = false;
    } cases[] = {
        {"nothing writes the file", listing, 0, -1, 0, Pass1Reads::None, 120, nullptr, false, false,
         true},
        {"the library's default reads", RecordReads{}, 0, -1, 0, Pass1Reads::All},
        {"a hook that reads the records", hookReads, 0, -1, 0, Pass1Reads::All},
        {"a hook deletes in the data pass", listing, 0, 0, 5, Pass1Reads::All},
        {"a hook deletes after the last append", listing, 0, 0, last, Pass1Reads::All},
        {"a hook deletes in the first key pass", listing, 0, 1, 20, Pass1Reads::Some},
        // The run's own deletions of duplicates leave the other records as they were.
        {"duplicates are deleted", listing, 4, -1, 0, Pass1Reads::Any, 120, nullptr, false, false,
         true},
        // 1 MiB: room for 7,085 records of 37 bytes.
        {"more records than the store holds", listing, 0, -1, 0, Pass1Reads::Some, 9000, "1"},
        {"a hook appends in the data pass", listing, 0, 0, 10, Pass1Reads::All, 120, nullptr, true},
        // With the host cache on, its default budget lends room for every record, beyond the
        // 4 MiB (32,768 entries of 128 bytes) the heap would give; a 2 MiB budget keeps a
        // quarter of itself (14,169 entries of 37 bytes) in the heap.
        {"buffered, more records than the heap would hold", wide, 0, -1, 0, Pass1Reads::Some, 34000,
         nullptr, false, true},
        {"buffered, a hook deletes in the first key pass", listing, 0, 1, 5000, Pass1Reads::Some,
         9000, nullptr, false, true},
        {"buffered, more records than a 2 MiB budget keeps", listing, 0, -1, 0, Pass1Reads::Some,
         20000, "2", false, true},
        {"buffered, duplicates are deleted", listing, 5, -1, 0, Pass1Reads::Some, 9000, nullptr,
         false, true, true},
    };
    struct Outcome {
        bool ok;
        int16_t code;
        std::vector<HookCall> calls;
        RebuildCounts counts;
        Bytes dat, ix, msg;
        uint64_t pass1Reads;
        uint64_t keyPassReads;  // the same, up to the last key pass's last hook call
        // The most blocks the host cache may hold before the run, the fewest at a key pass's
        // hook call, and after the run.
        uint32_t limitBefore, keyPassLimit, limitAfter;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sample::SampleOptions o;
        o.records = c.records;
        o.duplicates = c.duplicates;
        const auto made = Make(o);
        const EnvironmentSetting budget(HostCacheVariable, c.cacheMib);
        const Bytes dat0 = ReadFileBytes("ROM07/ROMFILES.DAT");
        const Bytes ix0 = ReadFileBytes("ROM07/ROMFILES.IX");
        auto run = [&](const RecordReads& reads) {
            test::WriteFileBytes("ROM07/ROMFILES.DAT", dat0);
            test::WriteFileBytes("ROM07/ROMFILES.IX", ix0);
            ::unlink("ROM07/ROMFILES.MSG");
            g_hookCalls.clear();
            g_readsAtCall.clear();
            g_limitAtCall.clear();
            g_writeKey = c.writeKey;
            g_writeAppends = c.appends;
            g_appended = made.added.front();
            g_writeRead = c.writeRead == last ? int32_t(made.added.size()) : c.writeRead;
            ProgressHook = WritingHook;
            if (c.buffered) SetHostBuffering(true);
            const uint32_t limitBefore = blockcache::BlockLimit();
            ResetHostCallCount();
            ResetListingKeys();
            IndexEmptyKeys = false;
            RebuildFile(Base, sample::ListingSectionLength, 3, keys_, BuildListingKey, reads);
            Outcome out{EngineOk, EngineError, g_hookCalls, LastRebuildCounts,       {}, {}, {}, 0,
                        0,        limitBefore, limitBefore, blockcache::BlockLimit()};
            ProgressHook = nullptr;
            CloseAllIndexedFiles();
            SetHostBuffering(false);
            ResetStatus();
            // Reads from the data pass's last hook call to the first key pass's last one, less
            // the read of the save file's end that follows the last record's call.
            uint64_t dataEnd = 0, pass1End = 0, keyPassesEnd = 0;
            for (size_t i = 0; i < out.calls.size(); ++i) {
                if (out.calls[i].key == 0) dataEnd = g_readsAtCall[i];
                if (out.calls[i].key == 1) pass1End = g_readsAtCall[i];
                if (out.calls[i].key >= 1) keyPassesEnd = g_readsAtCall[i];
                if (out.calls[i].key >= 1)
                    out.keyPassLimit = std::min(out.keyPassLimit, g_limitAtCall[i]);
            }
            out.pass1Reads = pass1End - dataEnd - 1;
            out.keyPassReads = keyPassesEnd - dataEnd - 1;
            out.dat = ReadFileBytes("ROM07/ROMFILES.DAT");
            out.ix = ReadFileBytes("ROM07/ROMFILES.IX");
            out.msg = ReadFileBytes("ROM07/ROMFILES.MSG");
            return out;
        };
        const Outcome reading = run(RecordReads{});
        ASSERT_TRUE(reading.ok) << reading.code;
        // The large databases are read back through the host cache (the same bytes, in far
        // fewer host calls).
        if (c.buffered) SetHostBuffering(true);
        const std::vector<Bytes> records = Records();
        SetHostBuffering(false);
        // A deleted record is gone, an appended one is there besides the salvaged ones.
        if (c.writeKey >= 0) {
            EXPECT_EQ(records.size(),
                      c.appends ? made.added.size() + 1 : made.added.size() - c.duplicates - 1);
        }
        EXPECT_EQ(reading.counts.duplicates, int32_t(c.duplicates));
        ASSERT_GT(reading.pass1Reads, 0u);
        const Outcome o2 = run(c.reads);
        EXPECT_TRUE(o2.ok) << o2.code;
        EXPECT_TRUE(o2.calls == reading.calls);
        EXPECT_EQ(o2.counts.salvaged, reading.counts.salvaged);
        EXPECT_EQ(o2.counts.duplicates, reading.counts.duplicates);
        EXPECT_EQ(o2.dat, reading.dat);
        EXPECT_EQ(o2.ix, reading.ix);
        EXPECT_EQ(o2.msg, reading.msg);
        switch (c.pass1) {
            case Pass1Reads::None:
                EXPECT_EQ(o2.pass1Reads, 0u);
                break;
            case Pass1Reads::Some:
                EXPECT_GT(o2.pass1Reads, 0u);
                EXPECT_LT(o2.pass1Reads, reading.pass1Reads);
                break;
            case Pass1Reads::All:
                EXPECT_EQ(o2.pass1Reads, reading.pass1Reads);
                break;
            case Pass1Reads::Any:
                break;
        }
        if (c.laterPassesKept) {
            EXPECT_LT(o2.keyPassReads - o2.pass1Reads, reading.keyPassReads - reading.pass1Reads);
        }
        // A large budget lends the kept records' room while the key passes run (the records
        // then take none of the heap's); a small one, and no cache, lend nothing. Either way
        // the cache has its whole budget again once the run is over.
        const bool lends = c.buffered && c.cacheMib == nullptr;
        const uint64_t storeBytes = uint64_t(records.size()) * (6 + c.reads.keyBytes);
        EXPECT_EQ(o2.limitAfter, o2.limitBefore);
        EXPECT_EQ(reading.keyPassLimit, reading.limitBefore);
        if (lends) {
            EXPECT_GE(uint64_t(o2.limitBefore - o2.keyPassLimit) * 2 * blockcache::BlockBytes,
                      storeBytes);
        } else {
            EXPECT_EQ(o2.keyPassLimit, o2.limitBefore);
        }
        if (c.buffered) SetHostBuffering(true);
        EXPECT_EQ(Records(), records);
        ExpectIndexesMatch();
        SetHostBuffering(false);
    }
}

// Both keys are the record's FileName, except that names of even length give an empty key.
// Key 1 allows duplicates, key 2 does not: a second empty key there is a duplicate.
std::string OddNamesOnly(const uint8_t* record, uint16_t) {
    const std::string name = ListingFileName(record);
    return name.size() % 2 == 0 ? std::string() : name;
}

struct EmptyKeysCase {
    bool indexEmptyKeys;
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const EmptyKeysCase& c) {
        return os << "IndexEmptyKeys " << c.name;
    }
};

class RebuildEmptyKeysTest : public RebuildTest,
                             public ::testing::WithParamInterface<EmptyKeysCase> {};

// With the setting on, every record's empty key is indexed like any other (and in the unique
// key the second one is a duplicate, which takes its record out); with it off, records with
// an empty key stay in the data file but have no entry in that index.
TEST_P(RebuildEmptyKeysTest, DecidesWhetherEmptyKeysAreIndexed) {
    const bool on = GetParam().indexEmptyKeys;
    sample::SampleOptions o;
    o.records = 60;
    auto made = Make(o);
    std::vector<Bytes> kept;  // the records the rebuild must keep, in order
    std::vector<std::string> names;
    int emptyKeys = 0;
    for (const Bytes& r : made.added) {
        const std::string name = ListingFileName(r.data());
        const bool empty = name.size() % 2 == 0;
        emptyKeys += empty;
        if (on && empty && emptyKeys > 1) continue;  // a duplicate of the first empty key 2
        kept.push_back(r);
        if (on || !empty) names.push_back(empty ? std::string() : name);
    }
    std::vector<std::string> unique = names;
    std::sort(unique.begin(), unique.end());
    ASSERT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end())
        << "the sample's names must differ for key 2 to have no other duplicate";
    ASSERT_GE(emptyKeys, 3) << "the sample needs names of even length";
    ASSERT_LT(emptyKeys, int(made.added.size()));

    KeyDescriptor keys[MaxKeys] = {};
    keys[0] = {20, 1};
    keys[1] = {20, 0};
    IndexEmptyKeys = on;
    RebuildFile(Base, sample::ListingSectionLength, 2, keys, OddNamesOnly);
    ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);

    EXPECT_EQ(Records(), kept);
    for (uint16_t k = 1; k <= 2; ++k) {
        int32_t entryCount = -1;
        std::vector<std::string> got;
        for (const auto& [key, ref] : IndexEntries(k, &entryCount)) got.push_back(key);
        EXPECT_EQ(got, unique) << "key " << k;
        EXPECT_EQ(entryCount, int32_t(unique.size())) << "key " << k;
    }
    EXPECT_EQ(LastRebuildCounts.duplicates, on ? emptyKeys - 1 : 0);
    EXPECT_EQ(FileExists("ROM07/ROMFILES.MSG"), on);
}

INSTANTIATE_TEST_SUITE_P(Setting, RebuildEmptyKeysTest,
                         ::testing::Values(EmptyKeysCase{true, "On"}, EmptyKeysCase{false, "Off"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RebuildTest, DeletedSlotsAreNotSalvaged) {
    sample::SampleOptions o;
    o.records = 150;
    o.deleted = 6;
    auto made = Make(o);
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_EQ(Records(), made.added);  // the sample drops deleted records from `added`
    ExpectIndexesMatch();
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.MSG"));
}

TEST_F(RebuildTest, DataFileCutShortInsideItsLastRecord) {
    sample::SampleOptions o;
    o.records = 100;
    o.truncate = 100;
    auto made = Make(o);
    Bytes old = ReadFileBytes("ROM07/ROMFILES.DAT");
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
    std::vector<Bytes> expected(made.added.begin(), made.added.end() - 1);
    EXPECT_EQ(Records(), expected);
    ExpectIndexesMatch();
    // The last head lost 100 of its 128 bytes: the 28 that remain are dumped.
    Bytes report =
        ReportEntry({"Data not readable", "Dump follows"}, Bytes(old.end() - 28, old.end()));
    EXPECT_EQ(ReadFileBytes("ROM07/ROMFILES.MSG"), report);
}

TEST_F(RebuildTest, ZeroFilledStretchLosesNoRecordBehindIt) {
    sample::SampleOptions o;
    o.records = 100;
    o.zeroStretch = 8;
    auto made = Make(o);
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    std::vector<Bytes> got = Records();
    // The stretch covers sections first..first+7. Record i has sections 4i+1..4i+4, its head
    // last: a record whose head was zeroed is gone, one that lost only continuations survives
    // as a prefix of itself, and every other record, before or after the stretch, is whole.
    int32_t firstZero = (int32_t(made.added.size()) * 4 + 1) / 2;
    auto zeroed = [&](int32_t s) { return s >= firstZero && s < firstZero + 8; };
    size_t g = 0;
    for (size_t i = 0; i < made.added.size(); ++i) {
        int32_t lo = int32_t(i) * 4 + 1, head = lo + 3;
        if (zeroed(head)) continue;
        ASSERT_LT(g, got.size()) << "record " << i << " was lost";
        const Bytes& r = got[g++];
        if (!zeroed(lo) && !zeroed(lo + 1) && !zeroed(lo + 2)) {
            EXPECT_EQ(r, made.added[i]) << "record " << i;
        } else {
            ASSERT_LT(r.size(), made.added[i].size());
            EXPECT_TRUE(std::equal(r.begin(), r.end(), made.added[i].begin())) << "record " << i;
        }
    }
    EXPECT_EQ(g, got.size());
    ExpectIndexesMatch();
    // Each zeroed section is a damaged head of its own in the report.
    Bytes report = ReadFileBytes("ROM07/ROMFILES.MSG");
    std::string text(report.begin(), report.end());
    size_t entries = 0;
    for (size_t p = text.find("Data not readable\r\n"); p != std::string::npos;
         p = text.find("Data not readable\r\n", p + 1))
        ++entries;
    EXPECT_EQ(entries, 8u);
}

TEST_F(RebuildTest, GarbageHeaderSlotIsNotNeededByTheDataPass) {
    sample::SampleOptions o;
    o.records = 80;
    o.garbageHeader = true;
    auto made = Make(o);
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_EQ(Records(), made.added);
    ExpectIndexesMatch();
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.MSG"));
}

TEST_F(RebuildTest, EmptyDatabaseGivesAnEmptyFileWithoutHookCalls) {
    CreateIndexedFile(Base, 128, 3, keys_);
    ASSERT_TRUE(EngineOk);
    ProgressHook = RecordingHook;
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(g_hookCalls.empty());
    EXPECT_EQ(test::FileSize("ROM07/ROMFILES.DAT"), 128);
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.MSG"));
}

TEST_F(RebuildTest, MissingDataFileFailsBeforeAnythingIsCreated) {
    Rebuild();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrCannotSave);
    for (const char* f :
         {"ROM07/ROMFILES.DAT", "ROM07/ROMFILES.IX", "ROM07/ROMFILES.SAV", "ROM07/ROMFILES.MSG"})
        EXPECT_FALSE(FileExists(f)) << f;
}

TEST_F(RebuildTest, LeftoverSaveFileIsTheSourceEvenBesideADataFile) {
    sample::SampleOptions o;
    o.records = 60;
    auto first = Make(o);
    ASSERT_EQ(::rename("ROM07/ROMFILES.DAT", "ROM07/ROMFILES.SAV"), 0);
    o.records = 30;
    o.seed = 9;
    std::vector<sample::ListingEntry> others(entries_.begin() + 400, entries_.end());
    auto second = sample::WriteSampleDatabase(Base, others, o);
    ASSERT_TRUE(second.ok);
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_EQ(Records(), first.added);
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
}

TEST_F(RebuildTest, HookThatFailsStopsTheRebuild) {
    // Stopped in the data pass (10) or in a key pass (70): the save file still holds the old
    // data, whole.
    for (int32_t stopAt : {10, 70}) {
        SCOPED_TRACE(stopAt);
        sample::SampleOptions o;
        o.records = 50;
        auto made = Make(o);
        const Bytes original = ReadFileBytes("ROM07/ROMFILES.DAT");
        g_hookCalls.clear();
        g_stopAfter = stopAt;
        ProgressHook = RecordingHook;
        Rebuild();
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrHookStopped);
        EXPECT_EQ(g_hookCalls.size(), size_t(stopAt + 1));
        EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.SAV") == original);
        // Stopped in the data pass or in a key pass, the new data file is marked unfinished.
        EXPECT_EQ(ModifiedFlag(), 1) << "an unfinished data file or index must be refused";
        EXPECT_EQ(OpenFiles, nullptr);
        // The next run completes from what was left.
        ProgressHook = nullptr;
        g_stopAfter = -1;
        Rebuild();
        ASSERT_TRUE(EngineOk) << EngineError;
        EXPECT_EQ(Records(), made.added);
        ExpectIndexesMatch();
        EXPECT_EQ(ModifiedFlag(), 0);
        ::unlink("ROM07/ROMFILES.SAV");
    }
}

// A run stopped after its data pass leaves its report as the only copy of what it could not
// salvage; the run that takes up its marked data file adds to that report.
TEST_F(RebuildTest, RunAfterAStoppedOneKeepsItsReport) {
    sample::SampleOptions o;
    o.records = 40;
    o.selfLinked = 1;
    o.duplicates = 1;
    auto made = Make(o);
    g_stopAfter = int32_t(made.added.size());  // the first call of the first key pass
    ProgressHook = RecordingHook;
    Rebuild();
    ASSERT_EQ(EngineError, ErrHookStopped);
    ASSERT_EQ(ModifiedFlag(), 1);
    Bytes first = ReadFileBytes("ROM07/ROMFILES.MSG");
    ASSERT_EQ(std::string(first.begin(), first.begin() + 19), "Data not readable\r\n");

    ProgressHook = nullptr;
    g_stopAfter = -1;
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    Bytes report = ReadFileBytes("ROM07/ROMFILES.MSG");
    ASSERT_GT(report.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), report.begin())) << "earlier entries lost";
    std::string added(report.begin() + long(first.size()), report.end());
    EXPECT_EQ(added.rfind("Key ", 0), 0u) << "the duplicate found by this run follows";
    std::vector<Bytes> expected(made.added.begin(), made.added.end() - 1);
    EXPECT_EQ(Records(), expected);

    // A clean data file starts a fresh report.
    ::unlink("ROM07/ROMFILES.MSG");
    test::WriteFileBytes("ROM07/ROMFILES.MSG", Bytes(7, 'x'));
    Make(o);
    Rebuild();
    ASSERT_TRUE(EngineOk);
    Bytes fresh = ReadFileBytes("ROM07/ROMFILES.MSG");
    EXPECT_EQ(std::string(fresh.begin(), fresh.begin() + 19), "Data not readable\r\n");
}

// Two interruptions in a row: the first run failed at its last commit, that of the clean flag
// (its save file is gone, its report holds the only dump of the unreadable chain), the second
// stopped in its data pass while it read that marked file as its save file. The third run takes
// up that save file and must still add to the report, not empty it.
TEST_F(RebuildTest, TwoStoppedRunsInARowKeepTheFirstOnesReport) {
    sample::SampleOptions o;
    o.records = 40;
    o.selfLinked = 1;
    o.duplicates = 1;
    auto made = Make(o);
    const Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
    const Bytes index = ReadFileBytes("ROM07/ROMFILES.IX");
    ResetHostCallCount();
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    const uint64_t commits = HostCallCount(HostCall::Commit);
    test::WriteFileBytes("ROM07/ROMFILES.DAT", data);
    test::WriteFileBytes("ROM07/ROMFILES.IX", index);
    ::unlink("ROM07/ROMFILES.MSG");
    ::unlink("ROM07/ROMFILES.BAK");
    SetFaultPlan(FaultPlan{HostCall::Commit, commits, false, FaultKind::Fail, DosGeneralFailure});
    Rebuild();
    ClearFaultPlan();
    ASSERT_EQ(EngineError, ErrDos);
    ASSERT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
    ASSERT_EQ(ModifiedFlag(), 1);
    ProgressHook = RecordingHook;
    const Bytes first = ReadFileBytes("ROM07/ROMFILES.MSG");
    ASSERT_EQ(std::string(first.begin(), first.begin() + 19), "Data not readable\r\n");

    g_hookCalls.clear();
    g_stopAfter = 3;  // in the data pass
    Rebuild();
    ASSERT_EQ(EngineError, ErrHookStopped);
    ASSERT_TRUE(FileExists("ROM07/ROMFILES.SAV"));
    EXPECT_EQ(ModifiedFlag(), 1);

    ProgressHook = nullptr;
    g_stopAfter = -1;
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_TRUE(LastRebuildCounts.earlierReport);
    const Bytes report = ReadFileBytes("ROM07/ROMFILES.MSG");
    ASSERT_GE(report.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), report.begin())) << "earlier entries lost";
    std::vector<Bytes> expected(made.added.begin(), made.added.end() - 1);
    EXPECT_EQ(Records(), expected);
    ExpectIndexesMatch();
}

// The report after the run that took up a failed one. Whole as the reference when the failed
// run left the save file; after a failed run that had let the save file go, that run's entries
// (a prefix of the reference, as far as it got) followed by the duplicates found again, from
// the one whose entry may already be there: between them every entry of the reference.
::testing::AssertionResult ReportTakenUp(const Bytes& reference, const Bytes& failed,
                                         const Bytes& final, bool saveWasGone) {
    if (final == reference) return ::testing::AssertionSuccess();
    if (!saveWasGone) return ::testing::AssertionFailure() << "the report is not the reference";
    if (failed.size() > reference.size() ||
        !std::equal(failed.begin(), failed.end(), reference.begin()))
        return ::testing::AssertionFailure() << "the failed run's entries are not the reference's";
    if (final.size() < failed.size() || !std::equal(failed.begin(), failed.end(), final.begin()))
        return ::testing::AssertionFailure() << "the failed run's entries were not kept";
    const Bytes added(final.begin() + long(failed.size()), final.end());
    static const std::string keyMark = "Key ";
    if (added.size() > reference.size() || failed.size() + added.size() < reference.size() ||
        !std::equal(added.begin(), added.end(), reference.end() - long(added.size())) ||
        (!added.empty() && !std::equal(keyMark.begin(), keyMark.end(), added.begin())))
        return ::testing::AssertionFailure() << "the entries added do not complete the reference";
    return ::testing::AssertionSuccess();
}

// A commit that fails with an I/O error may have lost written pages: each commit of a run
// failing in turn fails the rebuild with the DOS code (the report's with the report's result),
// never a success. The save file, the only copy known to be on disk, stays as it was until it
// may go; after that the new data file stays marked. The next run completes either way, with
// the same records and every entry of the report.
// With room known for the save file through the key passes, it goes only after them and the
// report is committed once, however many problems it holds. Without (the free-space query
// fails), the save file goes before the first key pass, and each duplicate's entry is committed
// before its record leaves the file, since it is the only account of the record left.
TEST_F(RebuildTest, FailedCommitKeepsTheSaveFile) {
    struct Case {
        const char* what;
        bool problems;
        bool roomKnown;
    };
    const Case cases[] = {
        {"no problems, room known", false, true},
        {"duplicates and an unreadable chain, room known", true, true},
        {"no problems, no room known", false, false},
        {"duplicates and an unreadable chain, no room known", true, false},
    };
    // The files of the run without failures, by `problems`: both ways make the same ones.
    std::map<bool, std::vector<Bytes>> filesOf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sample::SampleOptions o;
        o.records = 30;
        if (c.problems) {
            o.duplicates = 3;
            o.selfLinked = 1;
        }
        Make(o);
        const Bytes original = ReadFileBytes("ROM07/ROMFILES.DAT");
        const Bytes index = ReadFileBytes("ROM07/ROMFILES.IX");
        ::unlink("ROM07/ROMFILES.MSG");
        ::unlink("ROM07/ROMFILES.BAK");
        auto plan = [&c](uint64_t commitAt) {
            FaultPlan p{HostCall::Commit, commitAt, false, FaultKind::Fail, DosGeneralFailure};
            p.freeSpaceFails = !c.roomKnown;
            return p;
        };
        SetFaultPlan(plan(0));
        ResetHostCallCount();
        g_saveAtKeyPass = !c.roomKnown;
        ProgressHook = SeeTheSaveFileAtFirstKeyPass;
        Rebuild();
        ProgressHook = nullptr;
        ClearFaultPlan();
        ASSERT_TRUE(EngineOk) << EngineError;
        EXPECT_EQ(g_saveAtKeyPass, c.roomKnown) << "the save file at the first key pass";
        EXPECT_EQ(HostCallCount(HostCall::FreeSpace), 1u);
        std::vector<Bytes> files;
        for (const char* name : {"ROM07/ROMFILES.DAT", "ROM07/ROMFILES.IX", "ROM07/ROMFILES.MSG",
                                 "ROM07/ROMFILES.BAK"})
            files.push_back(FileExists(name) ? ReadFileBytes(name) : Bytes());
        if (filesOf.count(c.problems) != 0) {
            EXPECT_TRUE(filesOf[c.problems] == files) << "the two ways made different files";
        }
        filesOf[c.problems] = files;
        const std::vector<Bytes> kept = Records();
        const Bytes report = c.problems ? ReadFileBytes("ROM07/ROMFILES.MSG") : Bytes();
        if (c.problems) {
            ASSERT_GT(LastRebuildCounts.duplicates, 1);
            ASSERT_GT(LastRebuildCounts.unreadable, 0);
        }
        const int reportCommits = !c.problems   ? 0
                                  : c.roomKnown ? 1
                                                : LastRebuildCounts.duplicates + 1;
        const uint64_t commits = HostCallCount(HostCall::Commit);
        ASSERT_GE(commits, 2u);
        int keptSave = 0, marked = 0, reportFailures = 0;
        for (uint64_t at = 1; at <= commits; ++at) {
            SCOPED_TRACE("commit " + std::to_string(at) + " of " + std::to_string(commits));
            test::WriteFileBytes("ROM07/ROMFILES.DAT", original);
            test::WriteFileBytes("ROM07/ROMFILES.IX", index);
            ::unlink("ROM07/ROMFILES.SAV");
            ::unlink("ROM07/ROMFILES.MSG");
            ::unlink("ROM07/ROMFILES.BAK");
            SetFaultPlan(plan(at));
            Rebuild();
            ClearFaultPlan();
            EXPECT_FALSE(EngineOk) << "a failed commit was reported as success";
            if (EngineError == ErrReportWriteBase + DosGeneralFailure) {
                ++reportFailures;
            } else {
                EXPECT_EQ(EngineError, ErrDos);
                EXPECT_EQ(DosErrorCode, DosGeneralFailure);
                EXPECT_EQ(DosErrorFunction, DosFnCommit);
            }
            EXPECT_EQ(OpenFiles, nullptr);
            const bool saveLeft = FileExists("ROM07/ROMFILES.SAV");
            if (saveLeft) {
                EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.SAV") == original);
                ++keptSave;
            } else {
                EXPECT_EQ(ModifiedFlag(), 1) << "neither the save file nor a marked data file";
                ++marked;
            }
            const Bytes failedReport =
                FileExists("ROM07/ROMFILES.MSG") ? ReadFileBytes("ROM07/ROMFILES.MSG") : Bytes();
            ResetStatus();
            Rebuild();
            ASSERT_TRUE(EngineOk) << EngineError;
            EXPECT_EQ(Records(), kept);
            EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
            if (c.problems) {
                EXPECT_TRUE(ReportTakenUp(report, failedReport, ReadFileBytes("ROM07/ROMFILES.MSG"),
                                          !saveLeft));
            }
        }
        EXPECT_GE(keptSave, 1) << "no commit failed before the save file went";
        EXPECT_GE(marked, 1) << "no commit failed after the save file went";
        EXPECT_EQ(reportFailures, reportCommits);
    }
}

// A break that arrives after a failed run stops the process at the next safe point: no abort
// path, the one after a duplicate's entry among them, leaves breaks held.
TEST_F(RebuildTest, AFailedRunLeavesBreaksToStopTheProcess) {
    sample::SampleOptions o;
    o.records = 30;
    o.duplicates = 2;
    Make(o);
    const Bytes original = ReadFileBytes("ROM07/ROMFILES.DAT");
    const Bytes index = ReadFileBytes("ROM07/ROMFILES.IX");
    ResetHostCallCount();
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    ASSERT_GT(LastRebuildCounts.duplicates, 0);
    const uint64_t commits = HostCallCount(HostCall::Commit);
    auto breakStops = [] {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            InstallBreakSignals();
            std::raise(SIGINT);
            PollBreak();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT;
    };
    ASSERT_TRUE(breakStops());
    for (uint64_t at = 1; at <= commits; ++at) {
        SCOPED_TRACE("commit " + std::to_string(at) + " of " + std::to_string(commits));
        test::WriteFileBytes("ROM07/ROMFILES.DAT", original);
        test::WriteFileBytes("ROM07/ROMFILES.IX", index);
        ::unlink("ROM07/ROMFILES.SAV");
        ::unlink("ROM07/ROMFILES.MSG");
        SetFaultPlan(FaultPlan{HostCall::Commit, at, false, FaultKind::Fail, DosGeneralFailure});
        Rebuild();
        ClearFaultPlan();
        EXPECT_FALSE(EngineOk);
        EXPECT_TRUE(breakStops()) << "a break after the failed run does not stop the process";
    }
}

TEST_F(RebuildTest, WhatWasNotSalvagedStaysInTheBakFile) {
    const int32_t s = sample::ListingSectionLength;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;  // applied to the data file the sample wrote
        sample::SampleOptions options;
        bool lost;
        int32_t leastNotSalvaged;  // at least this many sections counted as not salvaged
    };
    sample::SampleOptions thousand;
    thousand.records = 1000;
    sample::SampleOptions deletions;
    deletions.records = 200;
    deletions.deleted = 12;
    const Case cases[] = {
        // 64 KiB of 0xFF: 512 sections that are no head, no continuation and not free.
        {"a stretch of 0xFF",
         [s](Bytes& d) { std::fill(d.begin() + 300 * s, d.begin() + 300 * s + 65536, 0xFF); },
         thousand, true, 512},
        // Random bytes behind a header slot that names no free chain: nothing can be salvaged,
        // and every section is either reported or counted.
        {"random bytes",
         [s](Bytes& d) {
             uint32_t x = 12345;
             for (size_t i = size_t(s); i < d.size(); ++i) {
                 x = x * 1103515245u + 12345u;
                 d[i] = uint8_t(x >> 16);
             }
             std::fill(d.begin(), d.begin() + 8, 0);
         },
         thousand, true, 1},
        {"deleted records only", [](Bytes&) {}, deletions, false, 0},
        {"clean", [](Bytes&) {}, thousand, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : {"ROM07/ROMFILES.MSG", "ROM07/ROMFILES.SAV"}) ::unlink(f);
        const Bytes olderBak(300, 'b');
        test::WriteFileBytes("ROM07/ROMFILES.BAK", olderBak);
        Make(c.options);
        Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
        c.damage(data);
        test::WriteFileBytes("ROM07/ROMFILES.DAT", data);
        const int32_t sections = int32_t(data.size()) / s;

        Rebuild();
        ASSERT_TRUE(EngineOk) << EngineError;
        const RebuildCounts counts = LastRebuildCounts;
        EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
        EXPECT_EQ(counts.keptAsBak, c.lost);
        EXPECT_GE(counts.notSalvaged, c.leastNotSalvaged);
        if (c.lost) {
            EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.BAK") == data) << "BAK is not the old file";
        } else {
            EXPECT_EQ(counts.notSalvaged, 0);
            EXPECT_EQ(counts.unreadable, 0);
            EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.BAK") == olderBak) << "older BAK touched";
        }
        if (std::string(c.what) == "random bytes") {
            EXPECT_EQ(counts.salvaged, 0);
            EXPECT_EQ(counts.notSalvaged + counts.unreadable, sections - 1);
        }
        ::unlink("ROM07/ROMFILES.BAK");
    }
}

// A run that continues an interrupted one (its source is marked) leaves the BAK of that run
// alone, even when it cannot account for every section of the marked file itself.
TEST_F(RebuildTest, MarkedSourceKeepsTheBakOfTheRunItContinues) {
    sample::SampleOptions o;
    o.records = 100;
    Make(o);
    Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
    data[20] = 1;
    std::fill(data.begin() + 40 * 128, data.begin() + 44 * 128, 0xFF);
    test::WriteFileBytes("ROM07/ROMFILES.DAT", data);
    const Bytes bak(1000, 'o');
    test::WriteFileBytes("ROM07/ROMFILES.BAK", bak);
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_TRUE(LastRebuildCounts.earlierBak);
    EXPECT_FALSE(LastRebuildCounts.keptAsBak);
    EXPECT_GE(LastRebuildCounts.notSalvaged, 4);
    EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.BAK") == bak);
    EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
}

TEST_F(RebuildTest, ReportWriteFailureAbortsWithItsIoResult) {
    sample::SampleOptions o;
    o.records = 20;
    o.selfLinked = 1;
    Make(o);
    // Creates of a run: data file, index file, then the report.
    SetFaultPlan(FaultPlan{HostCall::Create, 3, false, FaultKind::Fail, DosAccessDenied});
    Rebuild();
    ClearFaultPlan();
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrReportWriteBase + 5);
    EXPECT_TRUE(FileExists("ROM07/ROMFILES.SAV"));
    EXPECT_EQ(OpenFiles, nullptr);
}

TEST_F(RebuildTest, LengthsAboveTheLimitAreRefused) {
    for (int32_t length : {65521, 70000}) {
        RebuildWithConverter(Base, length, 0, keys_, 128, 0, BuildListingKey, CopyLiveRecord);
        EXPECT_EQ(EngineError, ErrRebuildLength);
        RebuildWithConverter(Base, 128, 0, keys_, length, 0, BuildListingKey, CopyLiveRecord);
        EXPECT_EQ(EngineError, ErrRebuildLength);
    }
}

TEST_F(RebuildTest, SectionLengthsTooShortForACountAndLinkAreRefusedBeforeAnythingMoves) {
    sample::SampleOptions o;
    o.records = 5;
    Make(o);
    const Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
    for (int32_t length : {7, 1, 0, -128}) {
        SCOPED_TRACE(length);
        RebuildWithConverter(Base, 128, 3, keys_, length, 0, BuildListingKey, CopyLiveRecord);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrRebuildLength);
        EXPECT_EQ(ReadFileBytes("ROM07/ROMFILES.DAT"), data);
        EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
    }
}

// When the data file cannot be renamed (here: another device), a separate save location is
// filled by a copy that removes the source; without one the rebuild refuses with 10410.
TEST_F(RebuildTest, RenameRefusedCopiesToASeparateSaveLocationOrFails) {
    ::mkdir("SAVED", 0777);
    struct Case {
        const char* name;
        bool dataFile;
        bool rebuilt;
        int16_t code;  // when not rebuilt; 0: any code but 10410
    };
    const Case cases[] = {
        {"ROM07\\ROMFILES;ROM07\\ROMFILES;SAVED\\ROMFILES", true, true, 0},
        {"ROM07\\ROMFILES", true, false, ErrCannotSave},
        {"ROM07\\ROMFILES;ROM07\\ROMFILES", true, false, ErrCannotSave},
        {"ROM07\\ROMFILES;ROM07\\ROMFILES;SAVED\\ROMFILES", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.dataFile ? "" : ", no data file"));
        sample::SampleOptions o;
        o.records = 40;
        auto made = Make(o);
        if (!c.dataFile) {
            ASSERT_EQ(::unlink("ROM07/ROMFILES.DAT"), 0);
        }
        const Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
        const Bytes index = ReadFileBytes("ROM07/ROMFILES.IX");
        ResetListingKeys();
        IndexEmptyKeys = false;
        SetFaultPlan(FaultPlan{HostCall::Rename, 1, false, FaultKind::Fail, DosNotSameDevice});
        RebuildFile(c.name, 128, 3, keys_, BuildListingKey);
        const bool rebuilt = EngineOk;
        const int16_t code = EngineError;
        EXPECT_EQ(FaultHits(), 1u);
        ClearFaultPlan();
        EXPECT_EQ(OpenFiles, nullptr);
        EXPECT_FALSE(FileExists("SAVED/ROMFILES.SAV"));
        EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
        if (c.rebuilt) {
            ASSERT_TRUE(rebuilt) << code << " " << ResultMeaning(code);
            EXPECT_EQ(Records(), made.added);
            ExpectIndexesMatch();
        } else {
            EXPECT_FALSE(rebuilt);
            if (c.code != 0) {
                EXPECT_EQ(code, c.code);
                EXPECT_EQ(ReadFileBytes("ROM07/ROMFILES.DAT"), data);
                EXPECT_EQ(ReadFileBytes("ROM07/ROMFILES.IX"), index);
            } else {
                EXPECT_NE(code, 0);
                EXPECT_NE(code, ErrCannotSave);
                EXPECT_FALSE(FileExists("ROM07/ROMFILES.IX")) << "deleted before the copy";
            }
        }
    }
}

TEST_F(RebuildTest, SampleOfOneRecordKeepsItWhenDeletionsAreAsked) {
    sample::SampleOptions o;
    o.records = 1;
    o.deleted = 3;  // the leading record is never deleted, and it is the only one
    auto made = Make(o);
    ASSERT_EQ(made.added.size(), 1u);
    Rebuild();
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_EQ(Records(), made.added);
}

TEST_F(RebuildTest, SampleThatFailsToWriteSaysSoAndLeavesNoFileOpen) {
    sample::SampleOptions o;
    o.records = 10;
    // A write well past the making of the file: one of the records being stored.
    SetFaultPlan(FaultPlan{HostCall::Write, 20, false, FaultKind::Fail, DosGeneralFailure});
    sample::SampleResult r = sample::WriteSampleDatabase(Base, entries_, o);
    EXPECT_EQ(FaultHits(), 1u);
    ClearFaultPlan();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "an engine operation failed while writing the sample");
    EXPECT_EQ(OpenFiles, nullptr);
}

// Converters that leave bytes in the convert buffer beyond the record they answer: one copies
// the whole record and then drops its tail, one copies it and then refuses it.
bool CopyThenDropTail(const uint8_t* source, uint8_t* dest, uint16_t& length) {
    std::memcpy(dest, source, length);
    if (length > 360) length = uint16_t(length - 50);
    return true;
}
bool CopyThenRefuseLong(const uint8_t* source, uint8_t* dest, uint16_t& length) {
    std::memcpy(dest, source, length);
    return length <= 360;
}
// A key builder reading a fixed offset that lies beyond every stored record's end.
constexpr size_t ProbeOffset = 380;
std::string ByteAtProbe(const uint8_t* record, uint16_t) {
    return "at" + std::to_string(record[ProbeOffset]);
}

TEST_F(RebuildTest, KeyBuilderSeesZerosBeyondTheRecordWhateverTheConverterLeft) {
    // Record A: 400 bytes, 'Z' in its last 50; record B: 200 bytes. Both keys read offset 380,
    // beyond the end of what is stored, and must see a zero there.
    Bytes a(400, 'a'), b(200, 'b');
    std::memset(a.data(), 0, 4);
    std::memset(b.data(), 0, 4);
    std::memset(a.data() + 350, 'Z', 50);
    struct Case {
        const char* name;
        RecordConverter converter;
        std::vector<Bytes> kept;
    };
    const Case cases[] = {
        {"drops the tail", CopyThenDropTail, {Bytes(a.begin(), a.begin() + 350), b}},
        {"refuses after copying", CopyThenRefuseLong, {b}},
    };
    KeyDescriptor keys[MaxKeys] = {};
    keys[0] = {8, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateIndexedFile(Base, 128, 1, keys);
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, Base, false, false, false, false);
        ASSERT_TRUE(EngineOk) << EngineError;
        for (const Bytes& r : {a, b}) {
            int32_t n = 0;
            AddVarRecord(f, n, r.data(), uint16_t(r.size()));
            ASSERT_TRUE(EngineOk) << EngineError;
        }
        CloseIndexedFile(f);
        RebuildWithConverter(Base, 128, 1, keys, 128, 0, ByteAtProbe, c.converter);
        ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
        EXPECT_EQ(Records(), c.kept);
        int32_t count = 0;
        auto entries = IndexEntries(1, &count);
        EXPECT_EQ(count, int32_t(c.kept.size()));
        ASSERT_EQ(entries.size(), c.kept.size());
        for (const auto& [key, recordNo] : entries) EXPECT_EQ(key, "at0") << "record " << recordNo;
    }
}

// Every host call of a small rebuild fails in turn, once and for good, in a sample with broken
// chains and one with duplicates, whether the key passes read every record or take those the
// data pass kept. A run that still reports success must have done its whole job; one that
// fails leaves the save file, a data file marked modified, the untouched old database, or
// (when only the last close failed and the halt's close got through) a complete one; and the
// next run completes in every case.
TEST_F(RebuildTest, EveryHostCallFailingInTurnLosesNothing) {
    RecordReads listing;
    listing.keyBytes = ListingKeyFieldsSize;
    listing.hookReadsRecord = false;
    sample::SampleOptions broken;
    broken.records = 12;
    broken.selfLinked = 1;
    sample::SampleOptions duplicates;
    duplicates.records = 8;
    duplicates.duplicates = 2;
    for (const sample::SampleOptions& o : {broken, duplicates}) {
        SCOPED_TRACE(o.duplicates > 0 ? "duplicates" : "broken chains");
        Make(o);
        const Bytes data = ReadFileBytes("ROM07/ROMFILES.DAT");
        const Bytes index = ReadFileBytes("ROM07/ROMFILES.IX");
        auto restore = [&] {
            test::WriteFileBytes("ROM07/ROMFILES.DAT", data);
            test::WriteFileBytes("ROM07/ROMFILES.IX", index);
            ::unlink("ROM07/ROMFILES.SAV");
            ::unlink("ROM07/ROMFILES.MSG");
            ::unlink("ROM07/ROMFILES.BAK");
        };
        for (const RecordReads& reads : {RecordReads{}, listing}) {
            SCOPED_TRACE(reads.keyBytes == 0 ? "reading every record" : "taking the kept records");
            restore();
            ResetHostCallCount();
            Rebuild(reads);
            ASSERT_TRUE(EngineOk) << EngineError;
            const uint64_t calls = HostCallCount();
            const Bytes report = ReadFileBytes("ROM07/ROMFILES.MSG");
            const std::vector<Bytes> records = Records();
            ASSERT_GT(calls, 20u);

            // Failures for good are swept in the sample with broken chains; in the one with
            // duplicates the failures once reach every step of a duplicate's deletion.
            for (bool persistent : {false, true}) {
                if (persistent && o.duplicates > 0) continue;
                for (uint64_t at = 1; at <= calls; ++at) {
                    SCOPED_TRACE(std::string(persistent ? "for good from call " : "once at call ") +
                                 std::to_string(at));
                    restore();
                    SetFaultPlan(FaultPlan{HostCall::Any, at, persistent, FaultKind::Fail,
                                           DosGeneralFailure});
                    Rebuild(reads);
                    const bool rebuilt = EngineOk;
                    const int16_t code = EngineError;
                    ClearFaultPlan();
                    CloseAllIndexedFiles();  // as the halt's termination handler would
                    ResetStatus();
                    const Bytes failedReport = ReadFileBytes("ROM07/ROMFILES.MSG");
                    if (rebuilt) {
                        EXPECT_EQ(Records(), records);
                        ExpectIndexesMatch();
                        EXPECT_EQ(ModifiedFlag(), 0);
                        EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
                    } else {
                        EXPECT_NE(code, 0);
                        bool saveLeft = FileExists("ROM07/ROMFILES.SAV");
                        if (!saveLeft && ModifiedFlag() != 1 &&
                            ReadFileBytes("ROM07/ROMFILES.DAT") != data) {
                            EXPECT_EQ(Records(), records)
                                << "a data file marked clean is incomplete";
                            ExpectIndexesMatch();
                        }
                    }
                    Rebuild(reads);
                    ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
                    EXPECT_EQ(Records(), records);
                    ExpectIndexesMatch();
                    EXPECT_TRUE(ReportAfterFailedRun(ReadFileBytes("ROM07/ROMFILES.MSG"),
                                                     failedReport, report));
                    EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
                    EXPECT_EQ(ModifiedFlag(), 0);
                    EXPECT_EQ(OpenFiles, nullptr);
                }
            }
        }
    }
}

// A rebuild killed at a host call leaves either the save file or a data file marked modified,
// and the next run ends with every salvageable record and complete indexes. With `buffered`
// both runs use the host layer's cache and held-back writes, as the rebuild run does, so that a
// kill also loses whatever was still held back.
void RebuildTest::KilledAtAnyPointTheNextRunCompletesWith(bool buffered) {
    sample::SampleOptions o;
    o.records = 2000;
    o.selfLinked = 1;
    auto made = Make(o);
    Bytes original = ReadFileBytes("ROM07/ROMFILES.DAT");
    auto rebuild = [&] {
        if (buffered) SetHostBuffering(true);
        Rebuild();
        if (buffered) SetHostBuffering(false);
    };

    // Learn how many host calls one whole run makes.
    ResetHostCallCount();
    rebuild();
    ASSERT_TRUE(EngineOk);
    uint64_t calls = HostCallCount();
    Bytes report = ReadFileBytes("ROM07/ROMFILES.MSG");
    ASSERT_GT(calls, 20u);

    // Every call when the run makes few (the cache joins most writes), else 40 spread ones.
    const bool everyCall = calls <= 120;
    const int points = everyCall ? int(calls) : 40;
    for (int p = 0; p < points; ++p) {
        uint64_t at =
            everyCall ? uint64_t(p) + 1 : 1 + calls * uint64_t(p) / points + uint64_t(p % 3);
        SCOPED_TRACE(at);
        test::WriteFileBytes("ROM07/ROMFILES.DAT", original);
        ::unlink("ROM07/ROMFILES.MSG");
        ::unlink("ROM07/ROMFILES.SAV");
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetFaultPlan(FaultPlan{HostCall::Any, at, false, FaultKind::Kill});
            rebuild();
            ::_exit(EngineOk ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Before the first change the old database is untouched; once the save file is gone
        // the data file stays marked until the last index page and header are written.
        bool saveLeft = FileExists("ROM07/ROMFILES.SAV");
        if (!saveLeft && ModifiedFlag() != 1) {
            if (ReadFileBytes("ROM07/ROMFILES.DAT") != original) {
                EXPECT_EQ(Records(), made.added) << "a data file marked clean is incomplete";
                ExpectIndexesMatch();
            }
        }

        rebuild();
        ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
        EXPECT_EQ(Records(), made.added);
        ExpectIndexesMatch();
        EXPECT_EQ(ReadFileBytes("ROM07/ROMFILES.MSG"), report);
        EXPECT_FALSE(FileExists("ROM07/ROMFILES.SAV"));
        EXPECT_EQ(ModifiedFlag(), 0);
    }
}

// The host layer's cache gives the same files whatever its budget: with budgets far smaller
// than the index (blocks replaced and written back all through the key passes) and with the
// default, the data file, the index and the report are byte for byte those of a rebuild that
// does every transfer at once.
TEST_F(RebuildTest, EveryCacheBudgetGivesTheFilesOfAnUnbufferedRebuild) {
    sample::SampleOptions o;
    o.records = 30000;  // an index of about 2.3 MiB
    o.duplicates = 3;
    o.selfLinked = 1;
    o.deleted = 40;
    Make(o);
    const Bytes original = ReadFileBytes("ROM07/ROMFILES.DAT");
    struct Case {
        const char* what;
        uint64_t budget;  // 0: unbuffered
    };
    const Case cases[] = {{"unbuffered", 0},
                          {"1 MiB", uint64_t(1) << 20},
                          {"2 MiB", uint64_t(2) << 20},
                          {"default", HostCacheBudget()}};
    Bytes data, index, report;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFileBytes("ROM07/ROMFILES.DAT", original);
        ::unlink("ROM07/ROMFILES.IX");
        ::unlink("ROM07/ROMFILES.MSG");
        if (c.budget > 0) SetHostBuffering(true, c.budget);
        Rebuild();
        const bool ok = EngineOk;
        SetHostBuffering(false);
        ASSERT_TRUE(ok) << EngineError << " " << ResultMeaning(EngineError);
        if (c.budget == 0) {
            data = ReadFileBytes("ROM07/ROMFILES.DAT");
            index = ReadFileBytes("ROM07/ROMFILES.IX");
            report = ReadFileBytes("ROM07/ROMFILES.MSG");
            ASSERT_GT(index.size(), size_t(2) << 20);
            ASSERT_FALSE(report.empty());
            continue;
        }
        EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.DAT") == data);
        EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.IX") == index);
        EXPECT_TRUE(ReadFileBytes("ROM07/ROMFILES.MSG") == report);
    }
}

// Positions are 32-bit: a rebuild whose new data file would grow past 2^31 - 1 bytes stops with
// 10470 when the record that would cross the limit is stored, the save file holds the old data
// file byte for byte, and the next run (with a record length that fits) takes it up and keeps
// every record. Records of 65520 bytes in the new file reach the limit after 32,776 of them.
TEST_F(RebuildTest, ANewDataFileThatWouldPassTheFormatsLimitStopsAndKeepsTheSaveFile) {
    const char* const big = "ROM07\\BIG";
    const KeyDescriptor none[MaxKeys] = {};
    CreateIndexedFile(big, 128, 0, none);
    ASSERT_TRUE(EngineOk) << EngineError;
    IndexedFile* f = nullptr;
    OpenIndexedFile(f, big, false, false, false, false);
    ASSERT_TRUE(EngineOk) << EngineError;
    const int32_t records = 32800;
    Bytes rec(100);
    for (int32_t i = 0; i < records; ++i) {
        for (size_t b = 4; b < rec.size(); ++b) rec[b] = uint8_t(i * 31 + b);  // 4 zeros first
        int32_t n = 0;
        AddVarRecord(f, n, rec.data(), uint16_t(rec.size()));
        ASSERT_TRUE(EngineOk) << EngineError;
    }
    CloseIndexedFile(f);
    ASSERT_TRUE(EngineOk);
    const Bytes original = ReadFileBytes("ROM07/BIG.DAT");

    SetHostBuffering(true);  // as the rebuild run does
    RebuildWithConverter(big, MaxVarRecordLength, 0, none, 128, 0, nullptr, CopyLiveRecord);
    const bool ok = EngineOk;
    const int16_t code = EngineError;
    SetHostBuffering(false);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, ErrPositionRange) << ResultMeaning(code);
    ASSERT_TRUE(FileExists("ROM07/BIG.SAV"));
    EXPECT_TRUE(ReadFileBytes("ROM07/BIG.SAV") == original);
    EXPECT_LE(test::FileSize("ROM07/BIG.DAT"), int64_t(INT32_MAX));
    EXPECT_EQ(OpenFiles, nullptr);
    ::unlink("ROM07/BIG.DAT");  // 2 GiB

    // The next run, with sections that fit, starts from the save file and keeps every record.
    RebuildWithConverter(big, 128, 0, none, 128, 0, nullptr, CopyLiveRecord);
    ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
    EXPECT_FALSE(FileExists("ROM07/BIG.SAV"));
    EXPECT_EQ(LastRebuildCounts.unreadable, 0);
    OpenIndexedFile(f, big, true, false, false, false);
    ASSERT_TRUE(EngineOk) << EngineError;
    EXPECT_EQ(UsedRecordCount(f), records);
    CloseIndexedFile(f);
}

TEST_F(RebuildTest, KilledAtAnyPointTheNextRunCompletes) {
    KilledAtAnyPointTheNextRunCompletesWith(false);
}

TEST_F(RebuildTest, KilledAtAnyPointWithHostBufferingTheNextRunCompletes) {
    KilledAtAnyPointTheNextRunCompletesWith(true);
}

}  // namespace
}  // namespace kevsan
