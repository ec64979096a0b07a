// The check of an indexed file: databases made by a rebuild check sound and are not changed;
// one small damage of each kind, done with plain byte writes to a sound database, is reported
// as that kind; files that cannot be opened or read give "could not check".
#include "rebuild/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "driver/listing_key.h"
#include "engine/btree/page_pool.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/test_dir.h"
#include "tools/sample/sample_db.h"

namespace kevsan {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ReadFileBytes;
using test::WriteFileBytes;

const char* const Base = "ROM07\\ROMFILES";
const char* const DatPath = "ROM07/ROMFILES.DAT";
const char* const IxPath = "ROM07/ROMFILES.IX";
constexpr int32_t S = 128;
constexpr int32_t RowSize = 3676;                     // pages of 1246, 1122 and 1308 bytes
constexpr int32_t RowOffset[4] = {0, 0, 1246, 2368};  // by key number
constexpr int KeyLength[4] = {0, 11, 9, 12};

// Makes a sample database and rebuilds it in the current directory; the rebuild's output is a
// sound database by construction.
void MakeRebuilt(const sample::SampleOptions& options, int32_t* kept = nullptr) {
    ::mkdir("ROM07", 0777);
    StartEngine(0, MinimumPoolRequest, 0);
    ASSERT_TRUE(EngineOk) << EngineError;
    ASSERT_TRUE(CreateVarRecBuffer(512));
    auto entries = sample::LoadListing(sample::BundledListingPath());
    ASSERT_FALSE(entries.empty());
    sample::SampleResult made = sample::WriteSampleDatabase(Base, entries, options);
    ASSERT_TRUE(made.ok) << made.error;
    KeyDescriptor keys[MaxKeys];
    sample::ListingKeys(keys);
    IndexEmptyKeys = false;
    ResetListingKeys();
    RebuildFile(Base, S, 3, keys, BuildListingKey);
    const bool ok = EngineOk;
    const int16_t code = EngineError;
    if (kept != nullptr) *kept = LastRebuildCounts.salvaged - LastRebuildCounts.duplicates;
    IndexEmptyKeys = true;
    FreeVarRecBuffer();
    StopEngine();
    ResetStatus();
    ASSERT_TRUE(ok) << code;
}

CheckResult Check() {
    CheckRequest rq;
    rq.name = Base;
    rq.recordLength = S;
    rq.keyCount = 3;
    sample::ListingKeys(rq.keys);
    rq.keyBuilder = BuildListingKey;
    rq.indexEmptyKeys = false;
    ResetListingKeys();
    return CheckIndexedFile(rq);
}

std::string Problems(const CheckResult& r) {
    std::string all;
    for (const CheckProblem& p : r.problems)
        all += std::string(CheckKindName(p.kind)) + ": " + p.text + "\n";
    return all;
}

// The two files of a database in memory, with the layouts decoded for the damage to be done.
struct Files {
    Bytes dat, ix;

    int32_t I32(const Bytes& b, size_t at) const { return GetI32(b.data() + at); }
    void SetI32(Bytes& b, size_t at, int32_t v) { PutI32(b.data() + at, v); }

    int32_t SlotsUsed() const { return I32(dat, 8); }
    size_t Slot(int32_t r) const { return size_t(r) * S; }
    bool IsHead(int32_t r) const { return I32(dat, Slot(r)) == 0; }
    int32_t Link(int32_t r) const { return I32(dat, Slot(r) + S - 4); }
    void SetLink(int32_t r, int32_t v) { SetI32(dat, Slot(r) + S - 4, v); }
    // The nth head (from 1) in record-number order after the leading record.
    int32_t Head(int nth) const {
        for (int32_t r = 1; r <= SlotsUsed(); ++r)
            if (IsHead(r) && --nth < 0) return r;
        return 0;
    }
    int32_t FreeHead() const { return I32(dat, 0); }

    size_t KeyHeader(int k) const { return size_t(RowOffset[k]); }
    int32_t Root(int k) const { return I32(ix, KeyHeader(k) + 16); }
    size_t Page(int k, int32_t p) const { return size_t(p) * RowSize + size_t(RowOffset[k]); }
    int Count(int k, int32_t p) const { return GetU16(ix.data() + Page(k, p)); }
    int32_t LeftChild(int k, int32_t p) const { return I32(ix, Page(k, p) + 2); }
    size_t Entry(int k, int32_t p, int i) const {
        return Page(k, p) + 6 + size_t(i - 1) * size_t(KeyLength[k] + 9);
    }
    // A leaf of key k with more than `least` entries, found by a walk from the root.
    int32_t Leaf(int k, int least) const {
        std::vector<int32_t> todo{Root(k)};
        while (!todo.empty()) {
            const int32_t p = todo.back();
            todo.pop_back();
            if (LeftChild(k, p) == 0) {
                if (Count(k, p) > least && p != Root(k)) return p;
                continue;
            }
            todo.push_back(LeftChild(k, p));
            for (int i = 1; i <= Count(k, p); ++i) todo.push_back(I32(ix, Entry(k, p, i) + 4));
        }
        return 0;
    }
    // Takes the last entry out of a leaf and counts one entry less in the key header.
    int32_t DropLastEntry(int k, int32_t leaf) {
        const int n = Count(k, leaf);
        const int32_t ref = I32(ix, Entry(k, leaf, n));
        PutU16(ix.data() + Page(k, leaf), uint16_t(n - 1));
        SetI32(ix, KeyHeader(k) + 22, I32(ix, KeyHeader(k) + 22) - 1);
        return ref;
    }

    void Load() {
        dat = ReadFileBytes(DatPath);
        ix = ReadFileBytes(IxPath);
    }
    void Save() const {
        WriteFileBytes(DatPath, dat);
        WriteFileBytes(IxPath, ix);
    }
};

// The sound database every damage starts from: 5000 records, so that key 1 has three levels;
// records deleted as duplicates leave free slots.
class CheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::TestDir made;
        sample::SampleOptions o;
        o.records = 5000;
        o.duplicates = 3;
        o.selfLinked = 1;
        MakeRebuilt(o);
        sound_.Load();
    }
    void SetUp() override {
        ::mkdir("ROM07", 0777);
        files_ = sound_;
        files_.Save();
    }
    void TearDown() override { ClearFaultPlan(); }

    static Files sound_;
    test::TestDir dir_;
    Files files_;
};
Files CheckTest::sound_;

TEST_F(CheckTest, TheRebuildsOutputIsSoundAndUnchanged) {
    struct stat before {};
    ASSERT_EQ(::stat(DatPath, &before), 0);
    CheckResult r = Check();
    EXPECT_EQ(r.outcome, CheckOutcome::Sound) << r.failure << Problems(r);
    EXPECT_EQ(r.totalProblems, 0);
    EXPECT_EQ(r.recordsInUse, 5000);  // the three duplicates are gone
    EXPECT_EQ(r.freeSlots, 12);       // their four sections each
    EXPECT_EQ(r.slots, 5000 * 4 + 12);
    // The sample goes six times through its listing of 843 names: the leading record and the
    // five later ones with its name have no keys. Key 3 holds the flagged entries.
    EXPECT_EQ(r.entries[0], 4994);
    EXPECT_EQ(r.entries[1], 4994);
    EXPECT_GT(r.entries[2], 0);
    EXPECT_LT(r.entries[2], 4994);
    EXPECT_EQ(ReadFileBytes(DatPath), sound_.dat);
    EXPECT_EQ(ReadFileBytes(IxPath), sound_.ix);
    struct stat after {};
    ASSERT_EQ(::stat(DatPath, &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Other rebuilt databases: empty, one record, deleted records before the rebuild, a broken
// chain and oversized chains salvaged around.
TEST(CheckRebuiltTest, EveryRebuiltSampleIsSound) {
    struct Case {
        const char* name;
        uint32_t records, deleted, duplicates, cycles, oversized;
    };
    const Case cases[] = {
        {"one record", 1, 0, 0, 0, 0},
        {"two hundred with deletions", 200, 20, 2, 0, 0},
        {"broken chains around", 500, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestDir dir;
        sample::SampleOptions o;
        o.records = c.records;
        o.deleted = c.deleted;
        o.duplicates = c.duplicates;
        o.cycles = c.cycles;
        o.oversized = c.oversized;
        int32_t kept = 0;
        MakeRebuilt(o, &kept);
        CheckResult r = Check();
        EXPECT_EQ(r.outcome, CheckOutcome::Sound) << r.failure << Problems(r);
        EXPECT_EQ(r.recordsInUse, kept);
        EXPECT_GE(kept, int32_t(c.records - c.deleted));
    }
}

TEST_F(CheckTest, AFileWithoutRecordsIsSound) {
    // A fresh database: the header slot and row 0 only.
    Bytes dat(S, 0);
    PutI32(dat.data(), -1);
    PutI32(dat.data() + 12, S);
    dat[16] = 3;
    files_.dat = dat;
    Bytes ix(RowSize, 0);
    for (int k = 1; k <= 3; ++k) {
        PutI32(ix.data() + RowOffset[k], -1);
        PutI32(ix.data() + RowOffset[k] + 12, PageSizeOf(KeyLength[k]));
        ix[size_t(RowOffset[k] + 20)] = k == 2 ? 1 : 0;
    }
    files_.ix = ix;
    files_.Save();
    CheckResult r = Check();
    EXPECT_EQ(r.outcome, CheckOutcome::Sound) << Problems(r);
    EXPECT_EQ(r.recordsInUse, 0);
}

struct Damage {
    const char* name;
    std::function<void(Files&)> apply;
    CheckKind kind;
    int32_t exactly;  // > 0: the only problems are this many of this kind
};

TEST_F(CheckTest, EachKindOfDamageIsReported) {
    const Damage damages[] = {
        {"modified flag alone", [](Files& f) { f.dat[20] = 1; }, CheckKind::ModifiedFlag, 1},
        {"key count in the data header", [](Files& f) { f.dat[16] = 2; }, CheckKind::DataHeader, 1},
        {"record length in the data header", [](Files& f) { f.SetI32(f.dat, 12, 100); },
         CheckKind::DataHeader, 1},
        {"bytes beyond the last slot", [](Files& f) { f.dat.insert(f.dat.end(), S, 0); },
         CheckKind::DataFileLength, 1},
        {"data file cut short", [](Files& f) { f.dat.resize(f.dat.size() - S); },
         CheckKind::DataFileLength, 0},
        {"continuation count beyond its section",
         [](Files& f) { PutU16(f.dat.data() + f.Slot(f.Link(f.Head(10))) + S - 6, 200); },
         CheckKind::BrokenChain, 0},
        {"chain that links to itself",
         [](Files& f) {
             const int32_t c = f.Link(f.Head(10));
             f.SetLink(c, c);
         },
         CheckKind::BrokenChain, 0},
        {"chain that links beyond the slots",
         [](Files& f) { f.SetLink(f.Link(f.Head(10)), f.SlotsUsed() + 5); }, CheckKind::BrokenChain,
         0},
        {"head that links to itself", [](Files& f) { f.SetLink(f.Head(10), f.Head(10)); },
         CheckKind::BrokenChain, 0},
        {"head holding no record bytes",
         [](Files& f) { PutU16(f.dat.data() + f.Slot(f.Head(10)) + S - 6, 0); },
         CheckKind::BrokenChain, 0},
        {"section in two chains", [](Files& f) { f.SetLink(f.Head(11), f.Link(f.Head(10))); },
         CheckKind::SharedSection, 0},
        {"sections of no chain", [](Files& f) { f.SetLink(f.Head(10), 0); },
         CheckKind::StraySection, 3},
        {"free count disagrees", [](Files& f) { f.SetI32(f.dat, 4, f.I32(f.dat, 4) + 1); },
         CheckKind::FreeChain, 1},
        {"free chain cycles",
         [](Files& f) {
             int32_t p = f.FreeHead();
             while (f.I32(f.dat, f.Slot(p)) != -1) p = f.I32(f.dat, f.Slot(p));
             f.SetI32(f.dat, f.Slot(p), f.FreeHead());
         },
         CheckKind::FreeChain, 1},
        {"slot free and in a chain", [](Files& f) { f.SetLink(f.Head(10), f.FreeHead()); },
         CheckKind::FreeInUse, 0},
        {"key header page size", [](Files& f) { f.SetI32(f.ix, f.KeyHeader(3) + 12, 1000); },
         CheckKind::IndexHeader, 1},
        {"index file cut short", [](Files& f) { f.ix.resize(f.ix.size() - RowSize); },
         CheckKind::IndexFileLength, 0},
        {"page holding more entries than fit",
         [](Files& f) { PutU16(f.ix.data() + f.Page(2, f.Leaf(2, 31)), 70); },
         CheckKind::PageDamaged, 0},
        {"entries out of order",
         [](Files& f) {
             const int32_t leaf = f.Leaf(2, 31);
             const size_t a = f.Entry(2, leaf, 3), b = f.Entry(2, leaf, 4);
             std::swap_ranges(f.ix.begin() + long(a), f.ix.begin() + long(b),
                              f.ix.begin() + long(b));
         },
         CheckKind::KeyOrder, 1},
        {"leaf short of entries",
         [](Files& f) {
             const int32_t leaf = f.Leaf(1, 0);
             while (f.Count(1, leaf) >= MinPageEntries) f.DropLastEntry(1, leaf);
         },
         CheckKind::PageFill, 0},
        {"leaves at two depths",
         [](Files& f) {
             const int32_t inner = f.LeftChild(1, f.Root(1));
             ASSERT_NE(f.LeftChild(1, inner), 0) << "key 1 has fewer than three levels";
             f.SetI32(f.ix, f.Page(1, f.Root(1)) + 2, f.LeftChild(1, inner));
         },
         CheckKind::LeafDepth, 0},
        {"entry count",
         [](Files& f) {
             f.SetI32(f.ix, f.KeyHeader(1) + 22, f.I32(f.ix, f.KeyHeader(1) + 22) + 1);
         },
         CheckKind::EntryCount, 1},
        {"page neither in the tree nor free",
         [](Files& f) {
             // Key 3 has fewer pages than the file has rows: the next page slot is there.
             const int32_t pages = f.I32(f.ix, f.KeyHeader(3) + 8);
             ASSERT_LT(size_t(pages + 1), f.ix.size() / RowSize);
             f.SetI32(f.ix, f.KeyHeader(3) + 8, pages + 1);
         },
         CheckKind::IndexFreeChain, 1},
        {"page free and in the tree",
         [](Files& f) {
             f.SetI32(f.ix, f.KeyHeader(1), f.Leaf(1, 0));
             f.SetI32(f.ix, f.KeyHeader(1) + 4, 1);
         },
         CheckKind::PageFreeAndInTree, 1},
        {"index lacks a single key", [](Files& f) { f.DropLastEntry(2, f.Leaf(2, 31)); },
         CheckKind::MissingKey, 1},
        {"entry pointing at a continuation section",
         [](Files& f) {
             const int32_t leaf = f.Leaf(1, 0);
             f.SetI32(f.ix, f.Entry(1, leaf, 2), f.Link(f.Head(10)));
         },
         CheckKind::StrayEntry, 0},
        {"two records with one unique key",
         [](Files& f) {
             const size_t a = f.Slot(f.Head(10)), b = f.Slot(f.Head(11));
             std::copy(f.dat.begin() + long(a + 4), f.dat.begin() + long(a + 27),
                       f.dat.begin() + long(b + 4));
         },
         CheckKind::DuplicateKey, 0},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        Files f = sound_;
        d.apply(f);
        f.Save();
        CheckResult r = Check();
        EXPECT_EQ(r.outcome, CheckOutcome::Damaged) << r.failure;
        EXPECT_GE(r.counts[int(d.kind)], 1) << Problems(r);
        if (d.exactly > 0) {
            EXPECT_EQ(r.counts[int(d.kind)], d.exactly) << Problems(r);
            EXPECT_EQ(r.totalProblems, d.exactly) << Problems(r);
        }
        // Every problem kept is counted, and the list keeps them with a text.
        int32_t listed = 0;
        for (const CheckProblem& p : r.problems) {
            EXPECT_FALSE(p.text.empty());
            listed += p.kind == d.kind;
        }
        EXPECT_EQ(listed, std::min(r.counts[int(d.kind)], 10));
        // The check changed nothing.
        EXPECT_EQ(ReadFileBytes(DatPath), f.dat);
        EXPECT_EQ(ReadFileBytes(IxPath), f.ix);
    }
}

TEST_F(CheckTest, TheMissingKeyIsNamedWithItsRecord) {
    const int32_t leaf = files_.Leaf(2, 31);
    const int32_t ref = files_.DropLastEntry(2, leaf);
    files_.Save();
    CheckResult r = Check();
    ASSERT_EQ(r.problems.size(), 1u) << Problems(r);
    EXPECT_EQ(r.problems[0].kind, CheckKind::MissingKey);
    EXPECT_EQ(r.problems[0].keyNo, 2);
    EXPECT_EQ(r.problems[0].where, ref);
    EXPECT_EQ(r.problems[0].text.rfind("record " + std::to_string(ref) + " lacks its key 2 (", 0),
              0u)
        << r.problems[0].text;
}

TEST_F(CheckTest, ProblemsBeyondTheLimitAreCountedNotListed) {
    for (int h = 10; h < 22; ++h) files_.SetLink(files_.Head(h), 0);  // 12 records, 36 sections
    files_.Save();
    CheckResult r = Check();
    EXPECT_EQ(r.counts[int(CheckKind::StraySection)], 36);
    EXPECT_EQ(r.totalProblems, 36);
    EXPECT_EQ(r.problems.size(), 10u);
}

TEST_F(CheckTest, FilesThatCannotBeReadAreNotChecked) {
    {
        SCOPED_TRACE("no data file");
        ASSERT_EQ(::unlink(DatPath), 0);
        CheckResult r = Check();
        EXPECT_EQ(r.outcome, CheckOutcome::CouldNotCheck);
        EXPECT_EQ(r.dosError, DosFileNotFound);
        EXPECT_NE(r.failure.find("ROMFILES.DAT"), std::string::npos) << r.failure;
    }
    files_.Save();
    {
        SCOPED_TRACE("no index file");
        ASSERT_EQ(::unlink(IxPath), 0);
        CheckResult r = Check();
        EXPECT_EQ(r.outcome, CheckOutcome::CouldNotCheck);
        EXPECT_NE(r.failure.find("ROMFILES.IX"), std::string::npos) << r.failure;
    }
    files_.Save();
    // Each read of the check failing in turn: the first (the data header), one of the data
    // pass, and the last (an index page or link) all end as "could not check".
    ResetHostCallCount();
    ASSERT_EQ(Check().outcome, CheckOutcome::Sound);
    const uint64_t reads = HostCallCount(HostCall::Read);
    ASSERT_GT(reads, 3u);
    for (uint64_t at : {uint64_t(1), uint64_t(2), reads}) {
        SCOPED_TRACE("read " + std::to_string(at) + " of " + std::to_string(reads));
        FaultPlan plan;
        plan.call = HostCall::Read;
        plan.at = at;
        plan.dosError = DosGeneralFailure;
        SetFaultPlan(plan);
        CheckResult r = Check();
        ClearFaultPlan();
        EXPECT_EQ(r.outcome, CheckOutcome::CouldNotCheck);
        EXPECT_EQ(r.dosError, DosGeneralFailure);
        EXPECT_NE(r.failure.find("cannot be read"), std::string::npos) << r.failure;
    }
}

// The header bytes are read by the check itself: absurd counts that an open refuses are
// reported, never followed.
TEST_F(CheckTest, AbsurdHeaderCountsAreReportedNotFollowed) {
    files_.SetI32(files_.dat, 4, 0x7FFFFFF0);                       // free count
    files_.SetI32(files_.dat, 8, 0x7FFFFFF0);                       // slots used
    files_.SetI32(files_.ix, files_.KeyHeader(1) + 8, 0x7FFFFFF0);  // pages used of key 1
    files_.SetI32(files_.ix, files_.KeyHeader(2) + 16, -7);         // root page of key 2
    files_.Save();
    CheckResult r = Check();
    EXPECT_EQ(r.outcome, CheckOutcome::Damaged);
    EXPECT_GE(r.counts[int(CheckKind::DataFileLength)], 1) << Problems(r);
    EXPECT_GE(r.counts[int(CheckKind::IndexFileLength)], 1) << Problems(r);
    EXPECT_GE(r.counts[int(CheckKind::PageDamaged)] + r.counts[int(CheckKind::IndexHeader)], 1)
        << Problems(r);
}

}  // namespace
}  // namespace kevsan
