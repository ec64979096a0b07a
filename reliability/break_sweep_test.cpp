// Break sweep: the program's own steps run in a forked child, and a break signal (SIGTERM)
// arrives just before its n-th host call, for points spread over the whole run; the program
// halts at its next safe point. After each break the files must be in a state the next run
// recovers from, with a new data file marked unfinished whenever it holds anything; and the
// next run must end with every salvageable record, sound indexes, the old data file as BAK and
// exactly the reference report: a break never falls between a duplicate's report entry and
// its deletion, so no entry is written twice, and no entry of the interrupted run is lost.
// The same holds after two breaks in a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine/status.h"
#include "platform/host_file.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

class BreakSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeDatabase(DamagedOptions(SanitizerBuild() ? 300 : 600)));
        data_ = test::ReadFileBytes(DataPath);
        index_ = test::ReadFileBytes(IndexPath);
        ChildRun clean = RunProgramInChild(nullptr);
        ASSERT_TRUE(clean.exited && clean.exitCode == 0) << clean.output;
        calls_ = clean.hostCalls;
        DatabaseView view = ReadDatabase();
        ASSERT_EQ(view.problem, "");
        records_ = view.records;
        report_ = test::ReadFileBytes(ReportPath);
        ASSERT_FALSE(UnreadableDumps(report_).empty());
        ASSERT_NE(std::string(report_.begin(), report_.end()).find("Key "), std::string::npos);
        ASSERT_TRUE(test::ReadFileBytes(BakPath) == data_);
    }

    void Restore() {
        test::WriteFileBytes(DataPath, data_);
        test::WriteFileBytes(IndexPath, index_);
        for (const char* f : {SavePath, ReportPath, BakPath}) ::unlink(f);
    }

    // A run broken before host call `at`: it must end by the halt of the break (or, when it
    // made fewer calls than that, as a rebuild that was never broken).
    ::testing::AssertionResult BrokenRun(uint64_t at) {
        FaultPlan plan{HostCall::Any, at, false, FaultKind::Break};
        ChildRun run = RunProgramInChild(&plan);
        if (!run.exited) return ::testing::AssertionFailure() << "signal " << run.signal;
        if (run.faultHits == 0 && run.exitCode == 0) return ::testing::AssertionSuccess();
        if (run.exitCode != 143)
            return ::testing::AssertionFailure() << "exit " << run.exitCode << "\n" << run.output;
        return ::testing::AssertionSuccess();
    }

    // The run after the breaks: everything recovered, the report exactly the reference's.
    ::testing::AssertionResult Recovered() {
        ChildRun run = RunProgramInChild(nullptr);
        if (!run.exited || run.exitCode != 0)
            return ::testing::AssertionFailure() << "recovery run: " << run.output;
        ::testing::AssertionResult whole = DatabaseIsWhole(records_);
        if (!whole) return whole;
        ::testing::AssertionResult kept = NothingUnsalvagedLost(report_, data_);
        if (!kept) return kept;
        if (test::ReadFileBytes(ReportPath) != report_)
            return ::testing::AssertionFailure()
                   << "report of " << test::ReadFileBytes(ReportPath).size() << " bytes, reference "
                   << report_.size();
        return ::testing::AssertionSuccess();
    }

    test::TestDir dir_;
    Bytes data_, index_, report_;
    std::vector<Bytes> records_;
    uint64_t calls_ = 0;
};

TEST_F(BreakSweep, BrokenAtEveryPointTheNextRunRecoversEverything) {
    const uint64_t points = SanitizerBuild() ? 30 : 120;
    std::map<std::string, int> states;
    int survived = 0;
    for (uint64_t p = 0; p < points; ++p) {
        const uint64_t at = std::min(calls_, 1 + (calls_ - 1) * p / points + p % 3);
        SCOPED_TRACE("break before host call " + std::to_string(at));
        Restore();
        ::testing::AssertionResult broken = BrokenRun(at);
        EXPECT_TRUE(broken);
        const std::string state = LeftoverState(data_, records_);
        ++states[state];
        const bool safe = state.rfind("unsafe", 0) == std::string::npos;
        EXPECT_TRUE(safe) << state;
        ::testing::AssertionResult recovered = Recovered();
        EXPECT_TRUE(recovered);
        if (broken && safe && recovered) ++survived;
    }
    std::printf("[ break sweep ] %llu break points over %llu host calls, %d survived\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(calls_),
                survived);
    for (const auto& [state, n] : states)
        std::printf("[ break sweep ]   left %-10s %d times\n", state.c_str(), n);
    EXPECT_EQ(survived, int(points));
}

TEST_F(BreakSweep, BrokenTwiceTheThirdRunRecoversEverything) {
    const uint64_t pairs = SanitizerBuild() ? 8 : 30;
    int survived = 0;
    for (uint64_t p = 0; p < pairs; ++p) {
        const uint64_t first = 1 + (calls_ - 2) * p / pairs + 2;
        const uint64_t second = 1 + (calls_ - 2) * ((p * 7) % pairs) / pairs + 5;
        SCOPED_TRACE("breaks before calls " + std::to_string(first) + " and " +
                     std::to_string(second));
        Restore();
        ::testing::AssertionResult one = BrokenRun(first);
        EXPECT_TRUE(one);
        ::testing::AssertionResult two = BrokenRun(second);
        EXPECT_TRUE(two);
        const std::string state = LeftoverState(data_, records_);
        EXPECT_EQ(state.rfind("unsafe", 0), std::string::npos) << state;
        ::testing::AssertionResult recovered = Recovered();
        EXPECT_TRUE(recovered);
        if (one && two && recovered && state.rfind("unsafe", 0) == std::string::npos) ++survived;
    }
    std::printf("[ break sweep ] %llu double breaks, %d survived\n",
                static_cast<unsigned long long>(pairs), survived);
    EXPECT_EQ(survived, int(pairs));
}

}  // namespace
}  // namespace kevsan::reliability
