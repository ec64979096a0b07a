// A shared file in journal mode: the journal records of a change go after the station table in
// the DIA file, and a roll-back finds them there, whether the change fails in the writer (the
// file layer's fault injection) or the writer is killed in the middle of it (a real child
// process); a commit leaves the table in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/btree/journal.h"
#include "engine/net/net_driver.h"
#include "engine/net/station_test_support.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"

namespace kevsan {
namespace {

using test::NumKey;
using test::ReadFileBytes;
using test::WriteFileBytes;

class SharedJournalTest : public test::StationFixture {
  protected:
    void SetUp() override {
        test::StationFixture::SetUp();
        StartAsStation(1);
        // A full root leaf: the next add splits it, changing the root and taking two pages.
        IndexedFile* file = test::MakeAndOpen("SJ", 24, {{11, false}});
        ASSERT_NE(file, nullptr) << test::StatusText();
        test::ShapeBuilder b(file, 1, 6);
        ASSERT_TRUE(b.Build(test::Leaf(62)));
        original_ = CheckKeyTree(file, 1);
        ASSERT_TRUE(original_.ok()) << original_.problem;
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        dat_ = ReadFileBytes("SJ.DAT");
        ix_ = ReadFileBytes("SJ.IX");
        tableEnd_ = int64_t(TableOffset) + TableLengthOf(1);
    }

    // The files as made; the station table is written by the first shared open.
    void Restore() {
        WriteFileBytes("SJ.DAT", dat_);
        WriteFileBytes("SJ.IX", ix_);
        std::remove("SJ.DIA");
    }
    static IndexedFile* OpenSharedJournal() {
        IndexedFile* file = nullptr;
        OpenIndexedFile(file, "SJ", false, false, true, true);
        return EngineOk ? file : nullptr;
    }
    // The tree as a fresh shared open sees it (rolling back what the journal holds).
    std::vector<TreeEntry> Reopened() {
        IndexedFile* file = OpenSharedJournal();
        EXPECT_NE(file, nullptr) << test::StatusText();
        if (file == nullptr) return {};
        TreeCheck check = CheckKeyTree(file, 1);
        EXPECT_TRUE(check.ok()) << check.problem;
        CloseIndexedFile(file);
        EXPECT_TRUE(EngineOk) << test::StatusText();
        return check.entries;
    }
    std::vector<TreeEntry> Added() const {
        std::vector<TreeEntry> e = original_.entries;
        e.insert(e.begin(), TreeEntry{NumKey(5), 77777});
        return e;
    }

    std::vector<uint8_t> dat_, ix_;
    TreeCheck original_;
    int64_t tableEnd_ = 0;
};

// Taking the write lock takes in other stations' changes and clears this station's slot, which
// leaves the journal's file pointer inside the table: the add's records must still go after it.
TEST_F(SharedJournalTest, AFailedAddAfterAPublishIsRolledBackWhole) {
    Restore();
    IndexedFile* file = OpenSharedJournal();
    ASSERT_NE(file, nullptr) << test::StatusText();
    test::TakeWriteLock(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    const uint64_t start = HostCallCount();
    AddKey(file, 1, 77777, NumKey(5));
    const uint64_t calls = HostCallCount() - start;
    ASSERT_TRUE(EngineOk) << test::StatusText();
    // The commit keeps the station table.
    EXPECT_EQ(test::FileSize("SJ.DIA"), tableEnd_);
    ReleaseLock(file);
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_TRUE(Reopened() == Added());

    int rolledBack = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE("host call " + std::to_string(at) + " of " + std::to_string(calls) + " fails");
        Restore();
        file = OpenSharedJournal();
        ASSERT_NE(file, nullptr) << test::StatusText();
        test::TakeWriteLock(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        FaultPlan plan;
        plan.at = at;
        plan.dosError = DosGeneralFailure;
        SetFaultPlan(plan);
        AddKey(file, 1, 77777, NumKey(5));
        const bool ok = EngineOk;
        const int16_t code = EngineError;
        ClearFaultPlan();
        if (!ok) {
            EXPECT_EQ(code, ErrAddKeyRolledBack) << ResultMeaning(code);
            ++rolledBack;
            // The roll-back that reported success restored the before-state, in this handle
            // too, and left the table.
            TreeCheck check = CheckKeyTree(file, 1);
            EXPECT_TRUE(check.ok()) << check.problem;
            EXPECT_TRUE(check.entries == original_.entries) << check.entries.size();
            EXPECT_EQ(test::FileSize("SJ.DIA"), tableEnd_);
        }
        ReleaseLock(file);
        CloseIndexedFile(file);
        ResetStatus();
        const auto entries = Reopened();
        EXPECT_TRUE(entries == (ok ? Added() : original_.entries)) << entries.size();
    }
    EXPECT_GT(rolledBack, int(calls) / 2);
}

// A writer killed at any host call of its add: the next shared open rolls the change back from
// the records behind the table (or finds it committed), and the tree is whole.
TEST_F(SharedJournalTest, AWriterKilledInTheMiddleOfAnAddIsRepairedByTheNextSharedOpen) {
    Restore();
    uint64_t calls = 0;
    {
        IndexedFile* file = OpenSharedJournal();
        ASSERT_NE(file, nullptr) << test::StatusText();
        test::TakeWriteLock(file);
        const uint64_t start = HostCallCount();
        AddKey(file, 1, 77777, NumKey(5));
        calls = HostCallCount() - start;
        ASSERT_TRUE(EngineOk) << test::StatusText();
        ReleaseLock(file);
        CloseIndexedFile(file);
    }
    int killed = 0, repaired = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE("writer killed before host call " + std::to_string(at) + " of " +
                     std::to_string(calls));
        Restore();
        test::ChildStation writer(2, 2, [&](test::StationChannel&) {
            IndexedFile* other = OpenSharedJournal();
            if (other == nullptr) return 10;
            test::TakeWriteLock(other);
            if (!EngineOk) return 11;
            FaultPlan plan;
            plan.at = at;
            plan.kind = FaultKind::Kill;
            SetFaultPlan(plan);
            AddKey(other, 1, 77777, NumKey(5));
            return 12;  // not killed: the add made fewer calls than in the parent
        });
        ASSERT_TRUE(writer.started());
        const int code = writer.Wait();
        EXPECT_EQ(code, -1) << "the writer was not killed";
        if (code == -1) ++killed;
        const bool journalHeld = test::FileSize("SJ.DIA") > tableEnd_;
        const auto entries = Reopened();
        EXPECT_TRUE(entries == original_.entries || entries == Added()) << entries.size();
        if (journalHeld && entries == original_.entries) ++repaired;
        EXPECT_EQ(test::FileSize("SJ.DIA"), tableEnd_);
    }
    EXPECT_EQ(killed, int(calls));
    EXPECT_GT(repaired, 0);
}

}  // namespace
}  // namespace kevsan
