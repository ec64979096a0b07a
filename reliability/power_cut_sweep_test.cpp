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
// The long form takes more random seeds per cut point: KEVSAN_POWER_CUT_SEEDS=n (default 1).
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
#include "engine/dos_file.h"
#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/status.h"
#include "platform/power_cut.h"
#include "rebuild/rebuild.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

// Seeds tried at each cut point: nothing kept, everything kept, and random subsets.
std::vector<uint64_t> SeedsFor(uint64_t at) {
    uint64_t random = 1;
    if (const char* n = std::getenv("KEVSAN_POWER_CUT_SEEDS"))
        random = std::strtoull(n, nullptr, 10);
    std::vector<uint64_t> seeds{0, 1};
    for (uint64_t i = 0; i < random; ++i) seeds.push_back(2 + at * 7919 + i * 104729);
    return seeds;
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
bool g_stageSeen[4] = {};
void StageHook(int16_t keyNo, int32_t, int32_t, const uint8_t*, uint16_t) {
    if (keyNo >= 0 && keyNo < 4 && !g_stageSeen[keyNo]) {
        g_stageSeen[keyNo] = true;
        g_stageStart[keyNo] = PowerCutCalls();
    }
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

        // The reference run, armed without a cut: its hooked calls are the cut points.
        std::fill(std::begin(g_stageSeen), std::end(g_stageSeen), false);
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

    test::TestDir dir_;
    Bytes data_, index_, report_;
    std::vector<Bytes> records_;
    RebuildCounts counts_;
    uint64_t calls_ = 0;
};

TEST_F(PowerCutRebuild, EveryCutPointTheNextRunRecoversEverything) {
    std::map<std::string, int> states, failedStages;
    int cuts = 0, survived = 0;
    for (uint64_t at = 1; at <= calls_ + 1; ++at) {
        for (uint64_t seed : SeedsFor(at)) {
            SCOPED_TRACE("power cut before hooked call " + std::to_string(at) + " (" + StageOf(at) +
                         "), seed " + std::to_string(seed));
            Restore();
            if (!CutChild(PowerCutPlan{at, seed}, [] { RebuildListing(); })) continue;
            ++cuts;
            std::string state = LeftoverState(data_, records_);
            ++states[state];
            const bool safe = state.rfind("unsafe", 0) == std::string::npos;
            EXPECT_TRUE(safe) << state;
            const bool saveWasGone = state == "marked" || state == "complete";

            RebuildListing();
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
        "[ power cut ] rebuild of %zu records: %llu hooked calls (key passes from %llu, "
        "%llu, %llu), %d cuts, %d survived\n",
        records_.size(), static_cast<unsigned long long>(calls_),
        static_cast<unsigned long long>(g_stageStart[1]),
        static_cast<unsigned long long>(g_stageStart[2]),
        static_cast<unsigned long long>(g_stageStart[3]), cuts, survived);
    for (const auto& [state, n] : states)
        std::printf("[ power cut ]   left %-10s %d times\n", state.c_str(), n);
    for (const auto& [stage, n] : failedStages)
        std::printf("[ power cut ]   failed in %-12s %d times\n", stage.c_str(), n);
    EXPECT_EQ(survived, cuts);
    EXPECT_GT(cuts, 0);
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

}  // namespace
}  // namespace kevsan::reliability
