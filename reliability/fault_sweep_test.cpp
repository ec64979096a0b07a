// Fault sweep: the program's own steps (start-up as main does them, the command line, the
// rebuild run) run in a forked child with one injected host error at the n-th host call: a
// failing call, a short read or write, or a drive that is not ready, once or from that call
// on. The child must end by a halt, never by a signal; a failure must be reported (exit status
// 1 and the console line with the result code and its meaning) and a success must be real; the
// files must be in a state the next run recovers from; and a run without faults must then end
// with every salvageable record, sound indexes and the expected report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>

#include "engine/status.h"
#include "platform/host_file.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

struct FaultCase {
    const char* name;
    FaultKind kind;
    bool persistent;
    uint16_t dosError;
};

const FaultCase Cases[] = {
    {"failing call", FaultKind::Fail, false, DosAccessDenied},
    {"failing from then on", FaultKind::Fail, true, DosGeneralFailure},
    {"short transfer", FaultKind::Short, false, DosGeneralFailure},
    {"short from then on", FaultKind::Short, true, DosGeneralFailure},
    {"drive not ready", FaultKind::Critical, false, DosDriveNotReady},
};

// The result with its meaning (and the file and DOS error behind it, when there is one), then
// where the old data is.
const std::regex FailedLine(
    R"(ROM07\\ROMFILES was not rebuilt: result ([0-9]+) \((.+?)\)(, [^\n]+)?\.\n[^\n]+\n$)");
const std::regex RebuiltLine(R"(ROM07\\ROMFILES rebuilt: [0-9]+ records? kept, .*\n$)");

class FaultSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeDatabase(DamagedOptions(300)));
        data_ = test::ReadFileBytes(DataPath);
        index_ = test::ReadFileBytes(IndexPath);
        ChildRun clean = RunProgramInChild(nullptr);
        ASSERT_TRUE(clean.exited) << "signal " << clean.signal;
        ASSERT_EQ(clean.exitCode, 0) << clean.output;
        ASSERT_TRUE(std::regex_search(clean.output, RebuiltLine)) << clean.output;
        calls_ = clean.hostCalls;
        ASSERT_GT(calls_, 100u);
        DatabaseView view = ReadDatabase();
        ASSERT_EQ(view.problem, "");
        records_ = view.records;
        ASSERT_TRUE(DatabaseIsWhole(records_));
        report_ = test::ReadFileBytes(ReportPath);
        ASSERT_FALSE(report_.empty());
    }

    void Restore() {
        test::WriteFileBytes(DataPath, data_);
        test::WriteFileBytes(IndexPath, index_);
        ::unlink(SavePath);
        ::unlink(ReportPath);
        ::unlink(BakPath);
    }

    test::TestDir dir_;
    Bytes data_, index_, report_;
    std::vector<Bytes> records_;
    uint64_t calls_ = 0;
};

TEST_F(FaultSweep, EveryInjectedErrorIsReportedAndLosesNothing) {
    const uint64_t points = SanitizerBuild() ? 16 : 70;
    int tried = 0, survived = 0, reportedFailures = 0, realSuccesses = 0;
    std::map<int, int> codes;
    for (const FaultCase& c : Cases) {
        for (uint64_t p = 0; p < points; ++p) {
            uint64_t at = std::min(calls_, 1 + (calls_ - 1) * p / points + p % 7);
            SCOPED_TRACE(std::string(c.name) + " at host call " + std::to_string(at));
            Restore();
            FaultPlan plan{HostCall::Any, at, c.persistent, c.kind, c.dosError};
            ChildRun run = RunProgramInChild(&plan);
            ++tried;
            bool good = run.exited;
            EXPECT_TRUE(run.exited) << "ended by signal " << run.signal << "\n" << run.output;
            std::smatch m;
            if (run.exited && run.exitCode == 1) {
                bool line = std::regex_search(run.output, m, FailedLine);
                EXPECT_TRUE(line) << run.output;
                if (line) {
                    int code = std::stoi(m[1].str());
                    EXPECT_NE(code, 0);
                    EXPECT_EQ(m[2].str(), ResultMeaning(code));
                    ++codes[code];
                    ++reportedFailures;
                }
                good = good && line;
            } else if (run.exited && run.exitCode == 0) {
                // The error was absorbed (a close whose failure does not matter, say): the
                // success must then be a whole database.
                EXPECT_TRUE(std::regex_search(run.output, RebuiltLine)) << run.output;
                ::testing::AssertionResult whole = DatabaseIsWhole(records_);
                EXPECT_TRUE(whole) << "success reported";
                good = good && whole;
                ++realSuccesses;
            } else if (run.exited) {
                ADD_FAILURE() << "exit status " << run.exitCode << "\n" << run.output;
                good = false;
            }
            EXPECT_GE(run.faultHits, run.exited ? 1u : 0u) << "the fault was never reached";

            std::string state = LeftoverState(data_, records_);
            bool safe = state.rfind("unsafe", 0) == std::string::npos;
            EXPECT_TRUE(safe) << state;
            bool saveWasGone = state == "marked" || state == "complete";

            ChildRun again = RunProgramInChild(nullptr);
            EXPECT_TRUE(again.exited && again.exitCode == 0) << again.output;
            ::testing::AssertionResult whole = DatabaseIsWhole(records_);
            EXPECT_TRUE(whole);
            ::testing::AssertionResult report =
                ReportAsExpected(report_, test::ReadFileBytes(ReportPath), saveWasGone);
            EXPECT_TRUE(report);
            ::testing::AssertionResult kept = NothingUnsalvagedLost(report_, data_);
            EXPECT_TRUE(kept);
            if (good && safe && again.exited && again.exitCode == 0 && whole && report && kept)
                ++survived;
        }
    }
    std::printf(
        "[ fault sweep ] %d faults injected over %llu host calls, %d survived "
        "(%d reported failures, %d absorbed with a whole database)\n",
        tried, static_cast<unsigned long long>(calls_), survived, reportedFailures, realSuccesses);
    for (const auto& [code, n] : codes)
        std::printf("[ fault sweep ]   result %d (%s): %d times\n", code, ResultMeaning(code), n);
    EXPECT_EQ(survived, tried);
}

}  // namespace
}  // namespace kevsan::reliability
