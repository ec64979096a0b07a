// Changes that fail half way, with every host call of the operation failing in turn. Without
// a journal the file must end whole (as before or as after) or marked modified on disk, never
// a damaged tree behind a clean flag. With a journal whose roll-back failed, the next change
// first replays the journal, and refuses while it cannot: the journal is never cut behind
// records that were not replayed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"

namespace kevsan::test {
namespace {

struct ChangeCase {
    const char* name;
    Shape shape;
    int freePages;  // pages put on the key's free chain before the operation
    bool add;       // AddKey of a key before the first one, else DeleteKey of the first key
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

Shape Full() {
    return Inner(63, Leaf(62));
}
Shape Thin() {
    return Inner(32, Leaf(31));
}

constexpr uint16_t Key = 2;

class FailedChange : public EngineTest, public ::testing::WithParamInterface<ChangeCase> {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        const ChangeCase& c = GetParam();
        IndexedFile* file = MakeAndOpen("F", 24, {{4, false}, {11, false}});
        ASSERT_NE(file, nullptr) << StatusText();
        ShapeBuilder b(file, Key, 6);
        ASSERT_TRUE(b.Build(c.shape));
        ASSERT_TRUE(AddFreePages(file, Key, c.freePages));
        original_ = CheckKeyTree(file, Key);
        ASSERT_TRUE(original_.ok()) << original_.problem;
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
        dat_ = ReadFileBytes("F.DAT");
        ix_ = ReadFileBytes("F.IX");
    }

    // Opens the files as made and runs the operation with host calls from `at` on failing
    // (once, or for good; 0: none). The fault plan is cleared afterwards.
    void Run(bool journal, uint64_t at, bool persistent, uint64_t* calls = nullptr) {
        WriteFileBytes("F.DAT", dat_);
        WriteFileBytes("F.IX", ix_);
        std::remove("F.DIA");
        file_ = nullptr;
        OpenIndexedFile(file_, "F", false, false, journal, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        FailHostCallsFrom(at, persistent);
        const uint64_t start = HostCallCount();
        Change(GetParam().add);
        if (calls != nullptr) *calls = HostCallCount() - start;
        ok_ = EngineOk;
        code_ = EngineError;
        ClearFaultPlan();
    }
    void Change(bool add) {
        if (add)
            AddKey(file_, Key, 77777, NumKey(5));
        else
            DeleteKey(file_, Key, 1, NumKey(10));
    }
    size_t Changed() const {
        return GetParam().add ? original_.entries.size() + 1 : original_.entries.size() - 1;
    }

    std::vector<uint8_t> dat_, ix_;
    TreeCheck original_;
    IndexedFile* file_ = nullptr;
    bool ok_ = false;
    int16_t code_ = 0;
};

TEST_P(FailedChange, WithoutAJournalTheFileEndsWholeOrMarkedModified) {
    uint64_t calls = 0;
    Run(false, 0, false, &calls);
    ASSERT_TRUE(ok_) << code_;
    CloseIndexedFile(file_);
    ASSERT_GT(calls, 3u);

    int marked = 0, whole = 0;
    for (bool persistent : {false, true}) {
        for (uint64_t at = 1; at <= calls; ++at) {
            SCOPED_TRACE("host call " + std::to_string(at) + " of " + std::to_string(calls) +
                         (persistent ? " and all after it fail" : " fails"));
            Run(false, at, persistent);
            // Neither a flush nor the close settles a change that failed half way.
            FlushFile(file_);
            ResetStatus();
            CloseIndexedFile(file_);
            if (!EngineOk) {
                ResetStatus();
                CloseAllIndexedFiles();  // the handle may have stayed open
            }
            ResetStatus();
            if (ReadFileBytes("F.DAT")[20] == 1) {
                EXPECT_FALSE(ok_) << "a change that succeeded left the file marked";
                ++marked;
                continue;
            }
            OpenIndexedFile(file_, "F", false, false, false, false);
            ASSERT_TRUE(EngineOk) << StatusText();
            TreeCheck check = CheckKeyTree(file_, Key);
            EXPECT_TRUE(check.ok()) << "behind a clean flag: " << check.problem;
            if (ok_) {
                EXPECT_EQ(check.entries.size(), Changed());
            } else {
                EXPECT_EQ(check.entries, original_.entries) << "failed with " << code_;
            }
            ++whole;
            CloseIndexedFile(file_);
            ASSERT_TRUE(EngineOk) << StatusText();
        }
    }
    EXPECT_GT(marked, 0);
}

TEST_P(FailedChange, AfterAFailedRollBackTheNextChangeReplaysTheJournalFirst) {
    uint64_t calls = 0;
    Run(true, 0, false, &calls);
    ASSERT_TRUE(ok_) << code_;
    CloseIndexedFile(file_);

    int failedRollBacks = 0, heldRecords = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE("host calls from " + std::to_string(at) + " of " + std::to_string(calls) +
                     " on fail");
        Run(true, at, true);
        if (code_ != ErrRollBackFailed) {
            CloseIndexedFile(file_);
            ResetStatus();
            continue;
        }
        ++failedRollBacks;
        // While the journal cannot be replayed, every change is refused and the journal kept.
        const auto journal = ReadFileBytes("F.DIA");
        if (journal.size() > 1) ++heldRecords;
        FaultPlan plan;
        plan.call = HostCall::Write;
        plan.at = 1;
        plan.persistent = true;
        SetFaultPlan(plan);
        AddKey(file_, 1, 1, "K1");
        EXPECT_EQ(EngineError, ErrRollBackFailed) << StatusText();
        int32_t recordNo = 0;
        std::vector<uint8_t> record(24, 0);
        AddRecord(file_, recordNo, record.data());
        EXPECT_EQ(EngineError, ErrRollBackFailed) << StatusText();
        ClearFaultPlan();
        EXPECT_EQ(ReadFileBytes("F.DIA"), journal);

        // Once it can, the next change replays the journal and then does its own work.
        AddKey(file_, Key, 88888, NumKey(7));
        EXPECT_TRUE(EngineOk) << StatusText();
        CloseIndexedFile(file_);
        ASSERT_TRUE(EngineOk) << StatusText();
        OpenIndexedFile(file_, "F", false, false, true, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        TreeCheck check = CheckKeyTree(file_, Key);
        EXPECT_TRUE(check.ok()) << check.problem;
        std::vector<TreeEntry> expected = original_.entries;
        expected.insert(expected.begin(), TreeEntry{NumKey(7), 88888});
        EXPECT_EQ(check.entries, expected);
        CloseIndexedFile(file_);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    EXPECT_GT(heldRecords, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FailedChange,
    ::testing::Values(
        ChangeCase{"AddSplitsTheRootLeaf", Leaf(62), 0, true},
        ChangeCase{"AddSplitsTwoLevels", Inner({Full(), Full()}), 0, true},
        ChangeCase{"AddSplitsTwoLevelsFromFreeChain", Inner({Full(), Full()}), 3, true},
        ChangeCase{"DeleteMergesAndCollapsesTheRoot", Inner({Leaf(31), Leaf(31)}), 0, false},
        ChangeCase{"DeleteMergesTwoLevels", Inner({Thin(), Thin(), Thin()}), 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kevsan::test
