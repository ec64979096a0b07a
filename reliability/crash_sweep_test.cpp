// Crash sweep: a rebuild of a damaged database of a few thousand records runs in a child
// process that is killed (SIGKILL) just before its n-th host file call, for points spread over
// the whole run. After each kill the files must be in a state the next run recovers from (the
// save file, a data file marked modified, the untouched old database, or the finished one),
// and the next run must end with every salvageable record, three sound indexes holding exactly
// the records' keys, the expected problem report and no save file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "engine/status.h"
#include "platform/host_file.h"
#include "rebuild/rebuild.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

// Host-call counts at which each stage of the reference run began (first hook call of the
// data pass and of each key pass), for telling where a kill point fell.
uint64_t g_stageStart[4] = {};
bool g_stageSeen[4] = {};
void StageHook(int16_t keyNo, int32_t, int32_t, const uint8_t*, uint16_t) {
    if (keyNo >= 0 && keyNo < 4 && !g_stageSeen[keyNo]) {
        g_stageSeen[keyNo] = true;
        g_stageStart[keyNo] = HostCallCount();
    }
}

const char* StageOf(uint64_t at) {
    static const char* const names[] = {"data pass", "key pass 1", "key pass 2", "key pass 3"};
    if (at < g_stageStart[0]) return "set-up";
    for (int s = 3; s >= 0; --s)
        if (at >= g_stageStart[s]) return names[s];
    return "set-up";
}

bool IsSubsequence(const std::vector<Bytes>& part, const std::vector<Bytes>& whole) {
    size_t i = 0;
    for (const Bytes& r : whole)
        if (i < part.size() && part[i] == r) ++i;
    return i == part.size();
}

struct Reference {
    Bytes data, index;
    std::vector<Bytes> records;
    Bytes report;
    uint64_t calls = 0;
};

class CrashSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        sample::SampleOptions o = DamagedOptions(SanitizerBuild() ? 1500 : 3000);
        sample::SampleResult made;
        ASSERT_TRUE(MakeDatabase(o, &made));
        ref_.data = test::ReadFileBytes(DataPath);
        ref_.index = test::ReadFileBytes(IndexPath);

        // The reference run: learn the calls of a whole run and where its stages begin.
        std::fill(std::begin(g_stageSeen), std::end(g_stageSeen), false);
        ResetHostCallCount();
        RebuildListing(StageHook);
        ref_.calls = HostCallCount();
        ASSERT_TRUE(EngineOk) << EngineError << " " << ResultMeaning(EngineError);
        for (bool seen : g_stageSeen) ASSERT_TRUE(seen);
        RebuildCounts counts = LastRebuildCounts;
        ref_.report = test::ReadFileBytes(ReportPath);
        DatabaseView view = ReadDatabase();
        ASSERT_EQ(view.problem, "");
        ref_.records = view.records;

        // The reference itself must be right, judged from how the database was made: the
        // survivors are the stored records in order, less the duplicates and the few records
        // whose sections the zero-filled stretch destroyed.
        ASSERT_TRUE(DatabaseIsWhole(ref_.records));
        ASSERT_TRUE(IsSubsequence(ref_.records, made.added));
        EXPECT_EQ(counts.duplicates, int32_t(o.duplicates));
        size_t lost = made.added.size() - ref_.records.size() - size_t(counts.duplicates);
        EXPECT_LE(lost, o.zeroStretch);
        EXPECT_GE(counts.unreadable, int32_t(made.brokenChains));
        EXPECT_FALSE(ref_.report.empty());
        std::printf(
            "[ reference ] %zu records stored, %zu kept, %d unreadable, %d duplicates, "
            "%llu host calls (key passes from %llu, %llu, %llu)\n",
            made.added.size(), ref_.records.size(), counts.unreadable, counts.duplicates,
            static_cast<unsigned long long>(ref_.calls),
            static_cast<unsigned long long>(g_stageStart[1]),
            static_cast<unsigned long long>(g_stageStart[2]),
            static_cast<unsigned long long>(g_stageStart[3]));
    }

    void Restore() {
        test::WriteFileBytes(DataPath, ref_.data);
        test::WriteFileBytes(IndexPath, ref_.index);
        ::unlink(SavePath);
        ::unlink(ReportPath);
        ::unlink(BakPath);
    }

    // Runs the rebuild in a child killed before its at-th host call; answers the wait status.
    static int KilledRun(uint64_t at) {
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            SetFaultPlan(FaultPlan{HostCall::Any, at, false, FaultKind::Kill});
            RebuildListing();
            ::_exit(EngineOk ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    }

    test::TestDir dir_;
    Reference ref_;
};

TEST_F(CrashSweep, KilledAtEveryPointTheNextRunRecoversEverything) {
    // The points are spread over each stage of the run in turn (the set-up, the data pass and
    // the three key passes), so that a stage that makes few host calls (the host layer's cache
    // joins most of them) still gets its share; a stage with fewer calls than its share is
    // killed at every call. A small offset walks through the kinds of call.
    const uint64_t perStage = SanitizerBuild() ? 12 : 48;
    std::vector<uint64_t> kills;
    for (int s = -1; s < 4; ++s) {
        // The calls StageOf counts in the stage: from its start to the next stage's start.
        const uint64_t from = s < 0 ? 1 : std::max<uint64_t>(g_stageStart[s], 1);
        const uint64_t to = s < 3 ? g_stageStart[s + 1] - 1 : ref_.calls;
        if (to < from) continue;
        const uint64_t span = to - from + 1;
        const uint64_t n = std::min(perStage, span);
        for (uint64_t p = 0; p < n; ++p)
            kills.push_back(std::min(to, from + span * p / n + (span > n ? p % 5 : 0)));
    }
    kills.erase(std::unique(kills.begin(), kills.end()), kills.end());
    const uint64_t points = kills.size();
    std::map<std::string, int> stages, states;
    int survived = 0;
    size_t droppedReportBytes = 0;
    int reportTails = 0;
    for (uint64_t at : kills) {
        SCOPED_TRACE("kill before host call " + std::to_string(at));
        Restore();
        int status = KilledRun(at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        ++stages[StageOf(at)];

        std::string state = LeftoverState(ref_.data, ref_.records);
        ++states[state];
        EXPECT_EQ(state.rfind("unsafe", 0), std::string::npos) << state;
        bool saveWasGone = state == "marked" || state == "complete";

        RebuildListing();
        bool ok = EngineOk;
        EXPECT_TRUE(ok) << EngineError << " " << ResultMeaning(EngineError);
        ::testing::AssertionResult whole = DatabaseIsWhole(ref_.records);
        EXPECT_TRUE(whole);
        size_t dropped = 0;
        ::testing::AssertionResult report =
            ReportAsExpected(ref_.report, test::ReadFileBytes(ReportPath), saveWasGone, &dropped);
        EXPECT_TRUE(report);
        ::testing::AssertionResult kept = NothingUnsalvagedLost(ref_.report, ref_.data);
        EXPECT_TRUE(kept);
        if (dropped != 0) {
            ++reportTails;
            droppedReportBytes += dropped;
        }
        if (ok && whole && report && kept && state.rfind("unsafe", 0) == std::string::npos)
            ++survived;
    }
    std::printf("[ crash sweep ] %llu kill points over %llu host calls, %d survived\n",
                static_cast<unsigned long long>(points),
                static_cast<unsigned long long>(ref_.calls), survived);
    for (const auto& [stage, n] : stages)
        std::printf("[ crash sweep ]   %-12s %d points\n", stage.c_str(), n);
    for (const auto& [state, n] : states)
        std::printf("[ crash sweep ]   left %-10s %d times\n", state.c_str(), n);
    std::printf(
        "[ crash sweep ]   recovery runs whose report lost the interrupted run's "
        "earlier entries: %d (%zu bytes)\n",
        reportTails, droppedReportBytes);
    EXPECT_EQ(survived, int(points));
    // Every stage of the run was hit, the key passes included.
    for (const char* s : {"data pass", "key pass 1", "key pass 2", "key pass 3"})
        EXPECT_GE(stages[s], 5) << s;
}

// Two crashes in a row: the run that takes up the first one's leftovers is killed too; the
// save file must survive both, and the third run recovers everything.
TEST_F(CrashSweep, KilledTwiceTheThirdRunRecoversEverything) {
    const uint64_t pairs = SanitizerBuild() ? 8 : 30;
    int survived = 0;
    for (uint64_t p = 0; p < pairs; ++p) {
        uint64_t first = 1 + (ref_.calls - 2) * p / pairs + 3;
        uint64_t second = 1 + (ref_.calls - 2) * ((p * 7) % pairs) / pairs + 11;
        SCOPED_TRACE("kills before calls " + std::to_string(first) + " and " +
                     std::to_string(second));
        Restore();
        int status = KilledRun(first);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        status = KilledRun(second);
        std::string state = LeftoverState(ref_.data, ref_.records);
        EXPECT_EQ(state.rfind("unsafe", 0), std::string::npos) << state;
        RebuildListing();
        bool ok = EngineOk;
        EXPECT_TRUE(ok) << EngineError << " " << ResultMeaning(EngineError);
        ::testing::AssertionResult whole = DatabaseIsWhole(ref_.records);
        EXPECT_TRUE(whole);
        // Whatever either interrupted run had written to the report is still there.
        ::testing::AssertionResult kept = NothingUnsalvagedLost(ref_.report, ref_.data);
        EXPECT_TRUE(kept);
        if (ok && whole && kept && state.rfind("unsafe", 0) == std::string::npos) ++survived;
    }
    std::printf("[ crash sweep ] %llu double kills, %d survived\n",
                static_cast<unsigned long long>(pairs), survived);
    EXPECT_EQ(survived, int(pairs));
}

}  // namespace
}  // namespace kevsan::reliability
