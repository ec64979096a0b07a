// Power-cut sweeps: the rebuild of a small damaged database, and the engine's journaled adds
// and deletes of records and keys, run in a child process whose power goes before its n-th
// hooked system call (platform/power_cut.h), for every n, with the files left as a disk could
// have left them: everything committed, and of the rest what the seed chooses (seed 0: nothing,
// seed 1: everything, as a kill would, other seeds: a random subset with torn writes).
//
// After each cut:
// - rebuild: the files are in a state the next run recovers from (the save file, a data file
//   marked modified holding every record, the untouched old file, or the finished database),
//   so a file whose indexes may be incomplete is never marked clean; and the next run ends with
//   every record the reference run kept and a report keeping every entry of the reference;
// - journaled operation: the next open (which rolls back what the journal holds) finds the
//   file wholly as before the operation or wholly as after it, every tree sound.
//
// The long form takes more random seeds per cut point: KEVSAN_POWER_CUT_SEEDS=n (default 4,
// 1 in a sanitizer build).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"
#include "engine/btree/page_pool.h"
#include "engine/dos_file.h"
#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/power_cut.h"
#include "rebuild/rebuild.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

// Seeds tried at each cut point: nothing kept, everything kept, and random subsets (fewer in a
// sanitizer build, which runs the same code many times slower).
std::vector<uint64_t> SeedsFor(uint64_t at) {
    uint64_t random = SanitizerBuild() ? 1 : 4;
    if (const char* n = std::getenv("KEVSAN_POWER_CUT_SEEDS"))
        random = std::strtoull(n, nullptr, 10);
    std::vector<uint64_t> seeds{0, 1};
    for (uint64_t i = 0; i < random; ++i) seeds.push_back(2 + at * 7919 + i * 104729);
    return seeds;
}

// Runs `work` with the simulator armed without a cut: the real commits are left out (nothing
// here needs them durable), which keeps the sweeps quick.
void WithoutRealCommits(const std::function<void()>& work) {
    ArmPowerCut(PowerCutPlan{});
    work();
    DisarmPowerCut();
}

// Runs `work` in a child armed with the plan; answers whether the power went (the child was
// killed by the cut) and fails the test when it ended otherwise. The cut points are 1 to the
// work's hooked calls + 1, the last one just after the work.
bool CutChild(const PowerCutPlan& plan, const std::function<void()>& work) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ArmPowerCut(plan);
        work();
        PowerCutClose(-1);  // the cut point just after the work: what it left must be durable
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    ADD_FAILURE() << "cut at " << plan.at << " seed " << plan.seed << ": child status " << status;
    return false;
}

// ---- The rebuild ------------------------------------------------------------------------

uint64_t g_stageStart[4] = {};
uint64_t g_keyPassesEnd = 0;  // hooked calls made when the last key pass took its last record
bool g_stageSeen[4] = {};
void StageHook(int16_t keyNo, int32_t, int32_t, const uint8_t*, uint16_t) {
    if (keyNo >= 0 && keyNo < 4 && !g_stageSeen[keyNo]) {
        g_stageSeen[keyNo] = true;
        g_stageStart[keyNo] = PowerCutCalls();
    }
    if (keyNo == 3) g_keyPassesEnd = PowerCutCalls();
}

const char* StageOf(uint64_t at) {
    static const char* const names[] = {"data pass", "key pass 1", "key pass 2", "key pass 3"};
    for (int s = 3; s >= 0; --s)
        if (at > g_stageStart[s]) return names[s];
    return "set-up";
}

class PowerCutRebuild : public ::testing::Test {
  protected:
    void SetUp() override {
        sample::SampleOptions o;
        o.records = SanitizerBuild() ? 24 : 40;
        o.duplicates = 2;
        o.deleted = 3;
        o.selfLinked = 1;
        o.zeroStretch = 1;
        o.seed = 12;
        ASSERT_TRUE(MakeDatabase(o));
        data_ = test::ReadFileBytes(DataPath);
        index_ = test::ReadFileBytes(IndexPath);
    }
    void TearDown() override { ClearFaultPlan(); }

    // The reference run, armed without a cut: its hooked calls are the cut points. It runs, as
    // every cut run does, beside the BAK an earlier run left (a first run makes it). Without
    // room known for the save file through the key passes (the free-space query fails, in this
    // run and in every run after it in the test), the save file goes before them.
    void Reference(bool roomKnown) {
        roomKnown_ = roomKnown;
        FaultPlan plan;
        plan.freeSpaceFails = !roomKnown;
        SetFaultPlan(plan);
        RebuildListing();
        ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
        ASSERT_TRUE(test::FileExists(BakPath));
        Restore();
        std::fill(std::begin(g_stageSeen), std::end(g_stageSeen), false);
        g_keyPassesEnd = 0;
        ArmPowerCut(PowerCutPlan{0, 0});
        RebuildListing(StageHook);
        calls_ = PowerCutCalls();
        DisarmPowerCut();
        ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
        counts_ = LastRebuildCounts;
        ASSERT_GT(counts_.unreadable, 0);
        ASSERT_GT(counts_.duplicates, 0);
        report_ = test::ReadFileBytes(ReportPath);
        DatabaseView view = ReadDatabase();
        ASSERT_EQ(view.problem, "");
        records_ = view.records;
        ASSERT_TRUE(DatabaseIsWhole(records_));
    }

    void Restore() {
        test::WriteFileBytes(DataPath, data_);
        test::WriteFileBytes(IndexPath, index_);
        ::unlink(SavePath);
        ::unlink(ReportPath);
    }

    void EveryCutPointTheNextRunRecoversEverything();

    test::TestDir dir_;
    bool roomKnown_ = true;
    Bytes data_, index_, report_;
    std::vector<Bytes> records_;
    RebuildCounts counts_;
    uint64_t calls_ = 0;
};

void PowerCutRebuild::EveryCutPointTheNextRunRecoversEverything() {
    std::map<std::string, int> states, failedStages;
    int cuts = 0, survived = 0, goneInKeyPasses = 0;
    for (uint64_t at = 1; at <= calls_ + 1; ++at) {
        for (uint64_t seed : SeedsFor(at)) {
            SCOPED_TRACE("power cut before hooked call " + std::to_string(at) + " (" + StageOf(at) +
                         "), seed " + std::to_string(seed));
            Restore();
            if (!CutChild(PowerCutPlan{at, seed}, [] { RebuildListing(); })) continue;
            ++cuts;
            std::string state = LeftoverState(data_, records_);
            ++states[state];
            bool safe = state.rfind("unsafe", 0) == std::string::npos;
            EXPECT_TRUE(safe) << state;
            // The save file stays from the data pass to the end of the key passes whatever the
            // cut keeps: a duplicate dropped by a key pass is still in it, so its report entry
            // need not be durable yet, and nothing of the new files need be.
            // Without room known, the save file went before the key passes: a cut in them that
            // keeps its deletion leaves the marked data file, and the report with every entry
            // of the duplicates dropped so far.
            const bool inKeyPasses = g_stageSeen[0] && at > g_stageStart[0] && at <= g_keyPassesEnd;
            if (inKeyPasses && roomKnown_) {
                EXPECT_EQ(state, "save file");
                safe = safe && state == "save file";
            }
            const bool saveWasGone = state == "marked" || state == "complete";
            if (inKeyPasses && at > g_stageStart[1] && saveWasGone) ++goneInKeyPasses;

            WithoutRealCommits([] { RebuildListing(); });
            const bool ok = EngineOk;
            EXPECT_TRUE(ok) << EngineError << " " << ResultMeaning(EngineError);
            ::testing::AssertionResult whole = DatabaseIsWhole(records_);
            EXPECT_TRUE(whole);
            ::testing::AssertionResult report =
                ReportAsExpected(report_, test::ReadFileBytes(ReportPath), saveWasGone);
            EXPECT_TRUE(report);
            if (safe && ok && whole && report)
                ++survived;
            else
                ++failedStages[StageOf(at)];
        }
    }
    std::printf(
        "[ power cut ] rebuild of %zu records, %s: %llu hooked calls (key passes from %llu, "
        "%llu, %llu), %d cuts, %d survived\n",
        records_.size(), roomKnown_ ? "room known" : "no room known",
        static_cast<unsigned long long>(calls_), static_cast<unsigned long long>(g_stageStart[1]),
        static_cast<unsigned long long>(g_stageStart[2]),
        static_cast<unsigned long long>(g_stageStart[3]), cuts, survived);
    for (const auto& [state, n] : states)
        std::printf("[ power cut ]   left %-10s %d times\n", state.c_str(), n);
    for (const auto& [stage, n] : failedStages)
        std::printf("[ power cut ]   failed in %-12s %d times\n", stage.c_str(), n);
    EXPECT_EQ(survived, cuts);
    EXPECT_GT(cuts, 0);
    if (!roomKnown_) {
        EXPECT_GT(goneInKeyPasses, 0) << "the save file never went before the key passes";
    }
}

TEST_F(PowerCutRebuild, EveryCutPointTheNextRunRecoversEverything) {
    ASSERT_NO_FATAL_FAILURE(Reference(true));
    EveryCutPointTheNextRunRecoversEverything();
}

TEST_F(PowerCutRebuild, EveryCutPointTheNextRunRecoversEverythingWithoutRoomKnown) {
    ASSERT_NO_FATAL_FAILURE(Reference(false));
    EveryCutPointTheNextRunRecoversEverything();
}

// A run that has returned with success has made the finished database durable, its clean flag
// included: whatever of its uncommitted writes a power cut right after it keeps or loses, the
// files are the finished database with the reference report, and the door takes them as they
// are, without another rebuild.
TEST_F(PowerCutRebuild, AFinishedRunIsDurableWhateverThePowerCutKeeps) {
    ASSERT_NO_FATAL_FAILURE(Reference(true));
    for (uint64_t seed : SeedsFor(calls_ + 1)) {
        SCOPED_TRACE("power cut just after the run, seed " + std::to_string(seed));
        Restore();
        if (!CutChild(PowerCutPlan{calls_ + 1, seed}, [] { RebuildListing(); })) continue;
        EXPECT_EQ(LeftoverState(data_, records_), "complete");
        EXPECT_EQ(test::ReadFileBytes(ReportPath), report_);
    }
}

// ---- The copy that moves a file to another device -------------------------------------------

// A copy that deletes its source leaves, at every cut, the whole file under one of the names.
TEST(PowerCutCopy, TheBytesSurviveUnderOneNameAtEveryCut) {
    test::TestDir dir;
    Bytes source(70000);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 31 + i / 256);
    auto copy = [] {
        StartRunEngine();
        CopyDosFile("SRC.DAT", "DST.DAT", true);
        StopRunEngine();
    };
    test::WriteFileBytes("SRC.DAT", source);
    ArmPowerCut(PowerCutPlan{0, 0});
    copy();
    const uint64_t calls = PowerCutCalls();
    DisarmPowerCut();
    ASSERT_FALSE(test::FileExists("SRC.DAT"));
    ASSERT_EQ(test::ReadFileBytes("DST.DAT"), source);
    int cuts = 0, survived = 0;
    for (uint64_t at = 1; at <= calls + 1; ++at) {
        for (uint64_t seed : SeedsFor(at)) {
            SCOPED_TRACE("cut before hooked call " + std::to_string(at) + ", seed " +
                         std::to_string(seed));
            test::WriteFileBytes("SRC.DAT", source);
            ::unlink("DST.DAT");
            if (!CutChild(PowerCutPlan{at, seed}, copy)) continue;
            ++cuts;
            const bool kept =
                (test::FileExists("SRC.DAT") && test::ReadFileBytes("SRC.DAT") == source) ||
                (test::FileExists("DST.DAT") && test::ReadFileBytes("DST.DAT") == source);
            EXPECT_TRUE(kept);
            survived += kept;
        }
    }
    std::printf("[ power cut ] copy of %zu bytes: %llu hooked calls, %d cuts, %d survived\n",
                source.size(), static_cast<unsigned long long>(calls), cuts, survived);
    EXPECT_EQ(survived, cuts);
}

// ---- Journaled adds and deletes ---------------------------------------------------------------

constexpr const char* JournalBase = "JRN";
constexpr int32_t JournalRecordLength = 32;

std::string Key1(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "K%05d", n);
    return text;
}

Bytes RecordBytes(int n) {
    Bytes r(size_t(JournalRecordLength), 0);
    for (size_t i = 4; i < r.size(); ++i) r[i] = uint8_t(n * 7 + i);
    return r;
}

// The file as the next open finds it: that open rolls back what the journal holds.
struct JournalView {
    std::string problem;
    std::vector<int32_t> headers;  // every part's chain head, free count, slots used; roots
    std::vector<std::pair<int32_t, Bytes>> records;
    std::vector<std::vector<TreeEntry>> trees;
    bool operator==(const JournalView&) const = default;
};

JournalView ReadJournalView() {
    JournalView v;
    StartRunEngine();
    IndexedFile* f = nullptr;
    OpenIndexedFile(f, JournalBase, false, false, false, false);
    if (!EngineOk) {
        v.problem = "open: " + std::to_string(EngineError) + " " + ResultMeaning(EngineError);
        StopRunEngine();
        return v;
    }
    for (int part = 0; part <= f->keyCount; ++part) {
        const HeaderState& h = *f->states[part];
        v.headers.insert(v.headers.end(), {h.freeHead, h.freeCount, h.slotsUsed});
        if (part > 0) v.headers.insert(v.headers.end(), {h.rootPage, h.entryCount});
    }
    Bytes r(static_cast<size_t>(JournalRecordLength));
    for (int32_t n = 1; n <= f->states[0]->slotsUsed && v.problem.empty(); ++n) {
        GetRecord(f, n, r.data());
        if (!EngineOk) v.problem = "record " + std::to_string(n);
        if (GetI32(r.data()) == 0) v.records.emplace_back(n, r);
    }
    for (uint16_t k = 1; k <= f->keyCount && v.problem.empty(); ++k) {
        TreeCheck check = CheckKeyTree(f, k);
        if (!check.ok()) v.problem = "key " + std::to_string(k) + ": " + check.problem;
        v.trees.push_back(check.entries);
    }
    CloseIndexedFile(f);
    if (!EngineOk && v.problem.empty()) v.problem = "close: " + std::to_string(EngineError);
    StopRunEngine();
    return v;
}

std::string Describe(const JournalView& v) {
    if (!v.problem.empty()) return v.problem;
    std::string d = std::to_string(v.records.size()) + " records, entries";
    for (const auto& t : v.trees) d += " " + std::to_string(t.size());
    d += ", headers";
    for (int32_t h : v.headers) d += " " + std::to_string(h);
    return d;
}

class PowerCutJournal : public ::testing::Test {
  protected:
    // One page of key 1 holds 62 entries: 61 of them make a root leaf one short of full, so
    // that the operations below fill it, split it, and merge it again.
    void SetUp() override {
        StartRunEngine();
        KeyDescriptor keys[MaxKeys] = {};
        keys[0] = {10, 0};
        keys[1] = {6, 1};
        CreateIndexedFile(JournalBase, JournalRecordLength, 2, keys);
        ASSERT_TRUE(EngineOk) << EngineError;
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, JournalBase, false, false, false, false);
        ASSERT_TRUE(EngineOk) << EngineError;
        for (int n = 1; n <= 61; ++n) {
            int32_t no = 0;
            AddRecord(f, no, RecordBytes(n).data());
            AddKey(f, 1, no, Key1(n * 2));
            AddKey(f, 2, no, "G" + std::to_string(n % 5));
            ASSERT_TRUE(EngineOk) << EngineError;
        }
        DeleteRecord(f, 5);  // a slot on the free chain for the first add to take
        CloseIndexedFile(f);
        ASSERT_TRUE(EngineOk) << EngineError;
        StopRunEngine();
        data_ = test::ReadFileBytes("JRN.DAT");
        index_ = test::ReadFileBytes("JRN.IX");
    }

    void Restore() {
        test::WriteFileBytes("JRN.DAT", data_);
        test::WriteFileBytes("JRN.IX", index_);
        ::unlink("JRN.DIA");
    }

    // The operations, each journaled: records added (on the free chain's slot, then at the
    // end) and deleted, key 1 filled, split and merged, a duplicate of key 2 added and deleted.
    static void Operation(IndexedFile* f, int i) {
        int32_t no = 0;
        switch (i) {
            case 0:
                AddRecord(f, no, RecordBytes(100).data());
                break;
            case 1:
                AddRecord(f, no, RecordBytes(101).data());
                break;
            case 2:
                DeleteRecord(f, 9);
                break;
            case 3:
                AddKey(f, 1, 5, Key1(1));
                break;  // the 62nd entry: the root is full
            case 4:
                AddKey(f, 1, 62, Key1(3));
                break;  // the root splits
            case 5:
                DeleteKey(f, 1, 5, Key1(1));
                break;  // a leaf under the minimum
            case 6:
                DeleteKey(f, 1, 1, Key1(2));
                break;
            case 7:
                AddKey(f, 2, 62, "G1");
                break;
            case 8:
                DeleteKey(f, 2, 1, "G1");
                break;
        }
    }
    static constexpr int Operations = 9;

    // Opens with the journal (which creates the journal file), runs the first `count`
    // operations and closes. Answers the hooked-call count after each operation.
    static std::vector<uint64_t> Run(int count) {
        std::vector<uint64_t> ends;
        StartRunEngine();
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, JournalBase, false, false, true, false);
        if (!EngineOk) return ends;
        for (int i = 0; i < count; ++i) {
            ResetStatus();
            Operation(f, i);
            if (!EngineOk) ADD_FAILURE() << "operation " << i << ": " << EngineError;
            ends.push_back(PowerCutCalls());
        }
        CloseIndexedFile(f);
        StopRunEngine();
        return ends;
    }

    test::TestDir dir_;
    Bytes data_, index_;
};

TEST_F(PowerCutJournal, EveryOperationIsWhollyDoneOrWhollyUndone) {
    // The states between the operations, as the next open finds them.
    std::vector<JournalView> states;
    for (int i = 0; i <= Operations; ++i) {
        Restore();
        Run(i);
        states.push_back(ReadJournalView());
        ASSERT_EQ(states.back().problem, "") << "after " << i << " operations";
        if (i > 0) {
            ASSERT_FALSE(states[size_t(i)] == states[size_t(i) - 1]) << i;
        }
    }
    Restore();
    ArmPowerCut(PowerCutPlan{0, 0});
    std::vector<uint64_t> ends = Run(Operations);
    const uint64_t calls = PowerCutCalls();
    DisarmPowerCut();
    ASSERT_EQ(ends.size(), size_t(Operations));

    int cuts = 0, survived = 0, undone = 0;
    for (uint64_t at = 1; at <= calls + 1; ++at) {
        // Operations that had returned before the cut must be there; the one under way is
        // there wholly or not at all.
        const int done =
            int(std::count_if(ends.begin(), ends.end(), [&](uint64_t e) { return e < at; }));
        for (uint64_t seed : SeedsFor(at)) {
            SCOPED_TRACE("cut before hooked call " + std::to_string(at) + " with " +
                         std::to_string(done) + " operations done, seed " + std::to_string(seed));
            Restore();
            if (!CutChild(PowerCutPlan{at, seed}, [] { Run(Operations); })) continue;
            ++cuts;
            JournalView v;
            WithoutRealCommits([&] { v = ReadJournalView(); });
            const bool before = v == states[size_t(done)];
            const bool after = done < Operations && v == states[size_t(done) + 1];
            EXPECT_TRUE(before || after)
                << Describe(v) << "; expected " << Describe(states[size_t(done)]);
            if (before || after) ++survived;
            if (before && done < Operations) ++undone;
        }
    }
    std::printf(
        "[ power cut ] %d journaled operations: %llu hooked calls, %d cuts, %d survived "
        "(%d found the operation under way undone)\n",
        Operations, static_cast<unsigned long long>(calls), cuts, survived, undone);
    EXPECT_EQ(survived, cuts);
}

}  // namespace
}  // namespace kevsan::reliability
