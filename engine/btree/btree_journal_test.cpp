// AddKey and DeleteKey in journal mode with every host call of the operation failing in turn:
// each failure is rolled back to the exact bytes of the index and data files, the journal ends
// at its 1 placeholder byte, and the tree reopens sound with the entries it had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/open_close.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"

namespace kevsan::test {
namespace {

struct FaultCase {
    const char* name;
    Shape shape;
    int freePages;       // pages put on the key's free chain before the operation
    bool add;            // AddKey of a key before the first one, else DeleteKey of the first key
    int32_t pagesTaken;  // pages the operation takes (add) or frees (delete)
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name << ": " << (c.add ? "add to " : "delete from ");
    PrintTo(c.shape, os);
    *os << " with " << c.freePages << " free pages, " << c.pagesTaken
        << (c.add ? " pages taken" : " pages freed");
}

Shape Full() {
    return Inner(63, Leaf(62));
}
Shape Thin() {
    return Inner(32, Leaf(31));
}

// Layout of the test file J: key 1 of length 4, key 2 of length 11.
constexpr size_t RowBytes = (62 * 4 + 564) + (62 * 11 + 564);
constexpr size_t Key2Offset = 62 * 4 + 564;
constexpr size_t Key2Entry = 11 + 9;

// Where two images of J.IX differ in bytes that carry meaning: row 0 (the key headers), the
// used part (6 + count entries) of every page of key 2's tree in the first image, and the
// chain link of each of its free pages. A page is written only up to its last entry, so the
// bytes after it keep whatever an earlier write left there; they never count.
std::string SignificantDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    auto differs = [&](size_t from, size_t n) {
        if (from + n > a.size() || from + n > b.size()) return true;
        return !std::equal(a.begin() + long(from), a.begin() + long(from + n),
                           b.begin() + long(from));
    };
    if (differs(0, RowBytes)) return "row 0";
    std::vector<int32_t> stack = {GetI32(&a[Key2Offset + 16])};
    int pages = 0;
    while (!stack.empty()) {
        const int32_t p = stack.back();
        stack.pop_back();
        if (p == 0) continue;
        if (++pages > 10000) return "tree walk runs away";
        const size_t at = size_t(p) * RowBytes + Key2Offset;
        if (at + 6 > a.size()) return "page " + std::to_string(p) + " beyond the file";
        const int n = GetU16(&a[at]);
        if (differs(at, 6 + size_t(n) * Key2Entry)) return "page " + std::to_string(p);
        if (GetI32(&a[at + 2]) == 0) continue;
        stack.push_back(GetI32(&a[at + 2]));
        for (int i = 0; i < n; ++i) stack.push_back(GetI32(&a[at + 6 + size_t(i) * Key2Entry + 4]));
    }
    for (int32_t p = GetI32(&a[Key2Offset]), steps = 0; p != -1 && steps < 10000; ++steps) {
        const size_t at = size_t(p) * RowBytes + Key2Offset;
        if (differs(at, 4)) return "free page " + std::to_string(p);
        p = GetI32(&a[at]);
    }
    return "";
}

class JournalFaults : public EngineTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    struct Files {
        std::vector<uint8_t> dat, ix;
        int64_t diaSize;
    };
    static Files Snapshot() {
        return {ReadFileBytes("J.DAT"), ReadFileBytes("J.IX"), FileSize("J.DIA")};
    }

    void SetUp() override {
        EngineTest::SetUp();
        const FaultCase& c = GetParam();
        IndexedFile* file = MakeAndOpen("J", 24, {{4, false}, {11, false}});
        ASSERT_NE(file, nullptr) << StatusText();
        ShapeBuilder b(file, 2, 6);
        ASSERT_TRUE(b.Build(c.shape));
        ASSERT_TRUE(AddFreePages(file, 2, c.freePages));
        original_ = CheckKeyTree(file, 2);
        ASSERT_TRUE(original_.ok()) << original_.problem;
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
        dat_ = ReadFileBytes("J.DAT");
        ix_ = ReadFileBytes("J.IX");
    }

    // Puts the files back as made, opens in journal mode, runs the operation with host call
    // `at` failing (0: none) and leaves the file open in file_.
    void RunOnce(uint64_t at, bool persistent, uint64_t* calls = nullptr) {
        WriteFileBytes("J.DAT", dat_);
        WriteFileBytes("J.IX", ix_);
        file_ = nullptr;
        OpenIndexedFile(file_, "J", false, false, true, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        before_ = Snapshot();
        ASSERT_EQ(before_.diaSize, 1);
        FailHostCallsFrom(at, persistent);
        const uint64_t start = HostCallCount();
        if (GetParam().add)
            AddKey(file_, 2, 77777, NumKey(5));
        else
            DeleteKey(file_, 2, 1, NumKey(10));
        if (calls != nullptr) *calls = HostCallCount() - start;
        ok_ = EngineOk;
        code_ = EngineError;
        ClearFaultPlan();
    }

    void CloseAndCheck(size_t expectedEntries) {
        CloseIndexedFile(file_);
        ASSERT_TRUE(EngineOk) << StatusText();
        OpenIndexedFile(file_, "J", false, false, true, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        TreeCheck check = CheckKeyTree(file_, 2);
        EXPECT_TRUE(check.ok()) << check.problem;
        EXPECT_EQ(check.entries.size(), expectedEntries);
        if (expectedEntries == original_.entries.size()) {
            EXPECT_EQ(check.entries, original_.entries);
            EXPECT_EQ(check.freePages, original_.freePages);
        }
        CloseIndexedFile(file_);
        ASSERT_TRUE(EngineOk) << StatusText();
    }

    std::vector<uint8_t> dat_, ix_;
    TreeCheck original_;
    IndexedFile* file_ = nullptr;
    Files before_;
    bool ok_ = false;
    int16_t code_ = 0;
};

TEST_P(JournalFaults, EveryFailedHostCallRollsBackToTheExactBytes) {
    const FaultCase& c = GetParam();
    const size_t changed = c.add ? original_.entries.size() + 1 : original_.entries.size() - 1;

    uint64_t calls = 0;
    RunOnce(0, false, &calls);
    ASSERT_TRUE(ok_) << code_;
    {
        TreeCheck check = CheckKeyTree(file_, 2);
        ASSERT_TRUE(check.ok()) << check.problem;
        const int32_t pagesBefore = original_.treePages;
        EXPECT_EQ(check.treePages, c.add ? pagesBefore + c.pagesTaken : pagesBefore - c.pagesTaken);
        EXPECT_EQ(FileSize("J.DIA"), 1);
    }
    CloseAndCheck(changed);
    ASSERT_GT(calls, 5u);

    const int16_t rolledBack = c.add ? ErrAddKeyRolledBack : ErrDeleteKeyRolledBack;
    int failures = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE("host call " + std::to_string(at) + " of " + std::to_string(calls) + " fails");
        RunOnce(at, false);
        ASSERT_FALSE(ok_) << "a failed host call was reported as success";
        if (at == calls) {
            // The last call commits the journal once it is empty, after every change it
            // protected is on disk: the change stands, and the failed commit is reported.
            EXPECT_EQ(code_, ErrDos) << ResultMeaning(code_);
            EXPECT_EQ(Snapshot().diaSize, 1);
            CloseAndCheck(changed);
            continue;
        }
        ++failures;
        EXPECT_EQ(code_, rolledBack) << ResultMeaning(code_);
        const Files after = Snapshot();
        EXPECT_EQ(after.diaSize, 1);
        EXPECT_TRUE(after.dat == before_.dat);
        // Rows a failed add appended stay in the file, beyond the pages handed out.
        ASSERT_GE(after.ix.size(), before_.ix.size());
        EXPECT_EQ(SignificantDifference(before_.ix, after.ix), "");
        if (c.freePages > 0) {
            EXPECT_EQ(after.ix.size(), before_.ix.size());
        }
        CloseAndCheck(original_.entries.size());
    }
    EXPECT_GT(failures, int(calls) / 2);
}

// A fault for good also fails the roll-back: the journal keeps its records, and the next open
// rolls them back.
TEST_P(JournalFaults, AFaultForGoodIsRolledBackAtTheNextOpen) {
    uint64_t calls = 0;
    RunOnce(0, false, &calls);
    ASSERT_TRUE(ok_) << code_;
    CloseIndexedFile(file_);
    for (uint64_t at : {calls / 2, calls - 2}) {
        SCOPED_TRACE("host calls from " + std::to_string(at) + " on fail");
        RunOnce(at, true);
        EXPECT_FALSE(ok_);
        EXPECT_NE(code_, 0);
        CloseIndexedFile(file_);  // may fail; the journal protects the files
        ResetStatus();
        OpenIndexedFile(file_, "J", false, false, true, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(FileSize("J.DIA"), 1);
        TreeCheck check = CheckKeyTree(file_, 2);
        EXPECT_TRUE(check.ok()) << check.problem;
        EXPECT_EQ(check.entries, original_.entries);
        CloseIndexedFile(file_);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, JournalFaults,
    ::testing::Values(
        FaultCase{"AddSplitsTwoLevelsNewPages", Inner({Full(), Full()}), 0, true, 2},
        FaultCase{"AddSplitsTwoLevelsFromFreeChain", Inner({Full(), Full()}), 3, true, 2},
        FaultCase{"AddSplitsThreeLevelsFromFreeChain", Full(), 4, true, 3},
        FaultCase{"DeleteMergesTwoLevels", Inner({Thin(), Thin(), Thin()}), 0, false, 2},
        FaultCase{"DeleteMergesTwoLevelsAndCollapses", Inner({Thin(), Thin()}), 0, false, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kevsan::test
