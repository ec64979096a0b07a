// The whole program, run as a child process in a temporary door directory: which database a
// CD-ROM number rebuilds, that the files it leaves hold what the sample's own records give
// (records, every index walked, the report laid out entry by entry), the closing console line and
// the exit status of every way it ends, and that names are found whatever their letter case on
// disk. Standard output is a pipe here, so nothing is drawn, nothing waits, and the console line
// is the whole output; the runs that need the "Finished" box and its countdown have a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/door_config.h"
#include "driver/listing_key.h"
#include "engine/btree/btree_check.h"
#include "engine/btree/page_pool.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/termination.h"
#include "rebuild/rebuild.h"
#include "testsupport/child_process.h"
#include "testsupport/door_fixture.h"
#include "testsupport/test_dir.h"
#include "tools/sample/sample_db.h"

namespace kevsan {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, Bytes>;  // path relative to the door directory -> content

const std::string Key = "x";
// The countdown of the "Finished" box runs out when 9 of its 54 ticks are left, after about
// 2.47 seconds; a run that ends sooner did not wait it out.
constexpr double CountdownSeconds = 2.0;

// The working directory while it lives.
class InDirectory {
  public:
    explicit InDirectory(const std::string& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~InDirectory() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

test::ChildRun RunKevsan(const std::string& door, const std::string& arg,
                         std::optional<std::string> input) {
    test::ChildOptions options;
    options.directory = door;
    options.input = std::move(input);
    test::ChildRun run = test::RunChild({test::BuiltProgram("kevsan"), arg}, options);
    EXPECT_FALSE(run.timedOut) << "kevsan " << arg << " did not end";
    return run;
}

// Every file below dir, by relative path.
Files FilesBelow(const std::string& dir) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), dir).string()] = test::ReadFileBytes(entry.path());
    }
    return files;
}

std::vector<std::string> Names(const Files& files) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    return names;
}

std::vector<std::string> EntriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

std::string Count(size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The console line of a rebuild that did its job. notSalvaged >= 0: something was lost and
// the old data file was kept as BAK.
std::string RebuiltLine(const std::string& base, size_t kept, size_t unreadable, size_t duplicates,
                        int notSalvaged = -1) {
    std::string line = base + " rebuilt: " + Count(kept, "record", "records") + " kept";
    if (unreadable + duplicates == 0 && notSalvaged < 0) return line + ", no problems.\n";
    if (unreadable + duplicates > 0)
        line += ", " + Count(unreadable, "unreadable chain", "unreadable chains") + " and " +
                Count(duplicates, "duplicate key", "duplicate keys") + " written to " + base +
                ".MSG";
    if (notSalvaged >= 0)
        line += ", " + Count(size_t(notSalvaged), "section", "sections") +
                " not salvaged; the old data file is kept as " + base + ".BAK";
    return line + ".\n";
}

// The two lines of a rebuild that failed: the result, the file and its DOS error; then where
// the old data is.
std::string FailedLines(const std::string& base, int16_t code, const std::string& file,
                        const std::string& dosError, const std::string& where) {
    return base + " was not rebuilt: result " + std::to_string(code) + " (" + ResultMeaning(code) +
           "), " + file + ": DOS error " + dosError + ".\n" + where + "\n";
}

std::string RefusedText() {
    std::string text;
    for (const char* line : DoorConfigRefusedLines) text += std::string(line) + "\n";
    return text;
}

// What a rebuild of a sample must leave, worked out from the sample's own records: a record
// whose unique key repeats the key of a record before it (in record order, one key pass after
// the other) is dropped and reported with that key and its key number; every other record is
// kept. The report holds the head section of each broken chain first (the data pass), then the
// dropped records (the key passes), each entry laid out as the door reads it.
struct Expected {
    std::vector<Bytes> kept;
    Bytes report;
    size_t duplicates = 0;
};

void AppendEntry(Bytes& report, std::initializer_list<std::string> lines, const Bytes& dump) {
    for (const std::string& line : lines) {
        report.insert(report.end(), line.begin(), line.end());
        report.push_back('\r');
        report.push_back('\n');
    }
    report.insert(report.end(), dump.begin(), dump.end());
}

// The listing keys: 1 and 3 unique, 2 with duplicates.
constexpr bool UniqueKey[4] = {false, true, false, true};

Bytes WithKeyFields(const Bytes& record) {
    Bytes padded = record;  // the key builder reads the first 31 bytes
    if (padded.size() < ListingKeyFieldsSize) padded.resize(ListingKeyFieldsSize, 0);
    return padded;
}

Expected ExpectedRebuild(const sample::SampleResult& made) {
    Expected e;
    for (const Bytes& head : made.brokenHeads)
        AppendEntry(e.report, {"Data not readable", "Dump follows"}, head);
    std::vector<bool> gone(made.added.size(), false);
    ResetListingKeys();
    for (uint16_t k = 1; k <= 3; ++k) {
        std::set<std::string> seen;
        for (size_t i = 0; i < made.added.size(); ++i) {
            if (gone[i]) continue;
            const std::string key = BuildListingKey(WithKeyFields(made.added[i]).data(), k);
            if (key.empty()) continue;
            if (UniqueKey[k] && !seen.insert(key).second) {
                AppendEntry(e.report,
                            {"Key " + key, "with Number " + std::to_string(k) + " duplicate!",
                             "Dump follows"},
                            made.added[i]);
                gone[i] = true;
                ++e.duplicates;
            }
        }
    }
    for (size_t i = 0; i < made.added.size(); ++i)
        if (!gone[i]) e.kept.push_back(made.added[i]);
    return e;
}

// Each key's tree is sound and holds exactly the keys of the records kept, each pointing at
// its record, in key order (equal keys by record number).
void ExpectIndexesOf(const std::vector<std::pair<int32_t, Bytes>>& records,
                     const TreeCheck (&trees)[4]) {
    ResetListingKeys();
    std::vector<TreeEntry> want[4];
    for (const auto& [number, record] : records)
        for (uint16_t k = 1; k <= 3; ++k) {
            std::string key = BuildListingKey(WithKeyFields(record).data(), k);
            if (!key.empty()) want[k].push_back({key, number});
        }
    for (uint16_t k = 1; k <= 3; ++k) {
        std::sort(want[k].begin(), want[k].end(), [](const TreeEntry& a, const TreeEntry& b) {
            return a.key != b.key ? a.key < b.key : a.dataRef < b.dataRef;
        });
        EXPECT_TRUE(trees[k].ok()) << "key " << k << ": " << trees[k].problem;
        EXPECT_TRUE(trees[k].entries == want[k]) << "key " << k << ": " << trees[k].entries.size()
                                                 << " entries, " << want[k].size() << " expected";
    }
}

class KevsanRunTest : public test::DoorTest {
  protected:
    // The records of the door's rebuilt database with their record numbers, read back
    // through the engine (every head section in use, with its whole chain), and each key's
    // tree as the checker walks it.
    struct Database {
        std::vector<std::pair<int32_t, Bytes>> records;
        TreeCheck trees[4];
    };
    Database Read(const std::string& base) {
        InDirectory in(door_);
        Database db;
        StartEngine(0, MinimumPoolRequest, 0);
        EXPECT_TRUE(CreateVarRecBuffer(512));
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, base, true, false, false, false);
        EXPECT_TRUE(EngineOk) << "open " << base << ": " << EngineError;
        if (EngineOk) {
            Bytes section(sample::ListingSectionLength);
            Bytes record(MaxVarRecordLength);
            for (int32_t r = 1; r <= f->states[0]->slotsUsed; ++r) {
                GetRecord(f, r, section.data());
                EXPECT_TRUE(EngineOk) << "record " << r << ": " << EngineError;
                if (section[0] != 0 || section[1] != 0 || section[2] != 0 || section[3] != 0)
                    continue;  // a free slot or a continuation section
                uint16_t length = 0;
                GetVarRecord(f, r, record.data(), length);
                EXPECT_TRUE(EngineOk) << "record " << r << ": " << EngineError;
                db.records.emplace_back(r, Bytes(record.begin(), record.begin() + length));
            }
            for (uint16_t k = 1; k <= 3; ++k) db.trees[k] = CheckKeyTree(f, k);
            CloseIndexedFile(f);
        }
        FreeVarRecBuffer();
        StopEngine();
        ResetStatus();
        return db;
    }
};

TEST_F(KevsanRunTest, RebuildsTheDatabaseOfTheNamedCdRom) {
    struct Case {
        std::string arg;
        std::string romDir;
        sample::SampleOptions options;
        int notSalvaged;  // -1: nothing lost, no BAK
    };
    sample::SampleOptions clean;
    clean.records = 300;
    sample::SampleOptions damaged;
    damaged.records = 250;
    damaged.duplicates = 1;
    damaged.selfLinked = 1;
    damaged.cycles = 1;
    sample::SampleOptions deletions;
    deletions.records = 200;
    deletions.deleted = 4;
    deletions.duplicates = 2;
    const Case cases[] = {
        {"7", "ROM07", clean, -1},
        // The continuation of the self-linked chain and the two of the cycle lead nowhere.
        {"12", "ROM12", damaged, 3},
        {"100", "ROM100", deletions, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kevsan " + c.arg);
        fs::remove_all(door_);
        fs::create_directory(door_);
        const std::string base = c.romDir + "\\ROMFILES";
        sample::SampleResult made = MakeSample(c.romDir, c.options);
        const Expected want = ExpectedRebuild(made);
        ASSERT_EQ(want.duplicates, c.options.duplicates) << "the sample's duplicates";
        const Bytes original = test::ReadFileBytes(door_ + "/" + c.romDir + "/ROMFILES.DAT");

        test::ChildRun run = RunKevsan(door_, c.arg, Key);
        EXPECT_EQ(run.out, RebuiltLine(base, want.kept.size(), made.brokenChains, want.duplicates,
                                       c.notSalvaged));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, ExitRebuilt);
        EXPECT_LT(run.seconds, CountdownSeconds) << "the key did not end the countdown";

        // The data file, the index file and, when there were problems, the report; no save
        // file, and nothing else in the door directory.
        Files got = FilesBelow(door_);
        std::vector<std::string> names = {c.romDir + "/ROMFILES.DAT", c.romDir + "/ROMFILES.IX"};
        if (!want.report.empty()) names.push_back(c.romDir + "/ROMFILES.MSG");
        if (c.notSalvaged >= 0) {
            names.push_back(c.romDir + "/ROMFILES.BAK");
            EXPECT_TRUE(got[c.romDir + "/ROMFILES.BAK"] == original) << "BAK is not the old file";
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Names(got), names);
        EXPECT_EQ(EntriesOf(door_), std::vector<std::string>{c.romDir});
        if (!want.report.empty()) {
            EXPECT_TRUE(got[c.romDir + "/ROMFILES.MSG"] == want.report)
                << "the report differs from the one laid out from the sample";
        }

        const Database db = Read(base);
        std::vector<Bytes> records;
        for (const auto& [number, record] : db.records) records.push_back(record);
        EXPECT_TRUE(records == want.kept) << "records differ from the sample's";
        ExpectIndexesOf(db.records, db.trees);
        EXPECT_EQ(got[c.romDir + "/ROMFILES.DAT"].at(20), 0) << "left marked modified";
    }
}

// A script's run never waits: without a terminal, or on one that cannot be drawn on, there is
// no countdown after "Finished" and no pause after a refused configuration. On a terminal that
// is drawn on, both waits stay.
TEST_F(KevsanRunTest, WaitsOnlyOnATerminalThatIsDrawnOn) {
    struct Case {
        const char* what;
        bool terminal;
        const char* term;
        bool refusedConfig;
        bool waits;
        std::optional<std::string> input = std::nullopt;
    };
    const Case cases[] = {
        {"pipe, Finished", false, "xterm", false, false},
        {"pipe, refused configuration", false, "xterm", true, false},
        {"TERM=dumb terminal, Finished", true, "dumb", false, false},
        {"TERM=dumb terminal, refused configuration", true, "dumb", true, false},
        {"terminal, Finished", true, "xterm", false, true},
        {"terminal, refused configuration", true, "xterm", true, true},
        {"terminal, a key closes Finished", true, "xterm", false, false, Key},
    };
    // The refusal pauses 2 s; the countdown runs about 2.47 s.
    constexpr double ShortestWait = 1.9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(door_);
        fs::create_directory(door_);
        if (c.refusedConfig) test::WriteFileBytes(door_ + "/QELTRA.DAT", Bytes(10, 0x20));
        test::ChildOptions options;
        options.directory = door_;
        options.terminal = c.terminal;
        options.input = c.input;
        options.environment = {std::string("TERM=") + c.term};
        test::ChildRun run = test::RunChild({test::BuiltProgram("kevsan"), "7"}, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, c.refusedConfig ? ExitConfigRefused : ExitRebuildFailed);
        if (c.waits) {
            EXPECT_GE(run.seconds, ShortestWait) << "a terminal's wait was left out";
        } else {
            EXPECT_LT(run.seconds, 1.0) << "waited without a terminal to show anything on";
        }
        if (!c.terminal) {
            EXPECT_EQ(run.out,
                      c.refusedConfig
                          ? RefusedText()
                          : FailedLines("ROM07\\ROMFILES", ErrCannotSave, "ROM07\\ROMFILES.DAT",
                                        "3 (path not found)", "Nothing was changed on disk."));
        }
    }
}

TEST_F(KevsanRunTest, VersionIsPrintedWithoutTouchingTheDirectory) {
    test::ChildRun run = RunKevsan(door_, "--version", std::nullopt);
    EXPECT_EQ(run.out, std::string("kevsan ") + KEVSAN_TEST_VERSION + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(EntriesOf(door_).empty());
}

TEST_F(KevsanRunTest, MissingDatabaseStillEndsAndReportsTheFailure) {
    struct Case {
        const char* what;
        bool makeDirectory;
        std::optional<std::string> input;
        const char* dosError;
    };
    const Case cases[] = {
        {"no ROM07 directory, a key waiting", false, Key, "3 (path not found)"},
        {"no ROM07 directory, input at its end", false, std::nullopt, "3 (path not found)"},
        {"ROM07 without a data file, a key waiting", true, Key, "2 (file not found)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(door_);
        fs::create_directory(door_);
        if (c.makeDirectory) fs::create_directory(door_ + "/ROM07");

        test::ChildRun run = RunKevsan(door_, "7", c.input);
        EXPECT_EQ(run.out, FailedLines("ROM07\\ROMFILES", ErrCannotSave, "ROM07\\ROMFILES.DAT",
                                       c.dosError, "Nothing was changed on disk."));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, ExitRebuildFailed);
        EXPECT_LT(run.seconds, CountdownSeconds) << "waited without a terminal";
        // Nothing made, nothing moved.
        EXPECT_TRUE(FilesBelow(door_).empty());
        EXPECT_EQ(EntriesOf(door_),
                  c.makeDirectory ? std::vector<std::string>{"ROM07"} : std::vector<std::string>{});
    }
}

TEST_F(KevsanRunTest, ConfigurationOfTheWrongSizeIsRefusedBeforeAnythingIsTouched) {
    sample::SampleOptions o;
    o.records = 40;
    MakeSample("ROM07", o);
    const Files before = FilesBelow(door_);
    struct Case {
        std::string name;
        uint64_t size;
    };
    const Case cases[] = {
        {"QELTRA.DAT", DoorConfigSize - 1},
        {"QELTRA.DAT", DoorConfigSize + 1},
        {"qeltra.dat", 0},  // found whatever its letter case
        // Sizes beyond 32-bit positions (sparse files): one that a 32-bit length would take
        // for the record's own size must not pass either.
        {"QELTRA.DAT", uint64_t(1) << 31},
        {"QELTRA.DAT", (uint64_t(1) << 32) + DoorConfigSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " of " + std::to_string(c.size) + " bytes");
        const std::string config = door_ + "/" + c.name;
        test::WriteFileBytes(config, Bytes(std::min<uint64_t>(c.size, 16), 0x20));
        ASSERT_EQ(::truncate(config.c_str(), off_t(c.size)), 0);
        test::ChildRun run = RunKevsan(door_, "7", Key);
        EXPECT_EQ(run.out, RefusedText());
        EXPECT_EQ(run.exitCode, ExitConfigRefused);
        fs::remove(config);
        EXPECT_TRUE(FilesBelow(door_) == before) << "the database was touched";
    }
}

TEST_F(KevsanRunTest, ConfigurationOfTheRightSizeIsAcceptedWhateverItHolds) {
    sample::SampleOptions o;
    o.records = 40;
    sample::SampleResult made = MakeSample("ROM07", o);
    const Bytes config(DoorConfigSize, 0xFF);
    test::WriteFileBytes(door_ + "/QELTRA.DAT", config);
    test::ChildRun run = RunKevsan(door_, "7", Key);
    EXPECT_EQ(run.out, RebuiltLine("ROM07\\ROMFILES", made.added.size(), 0, 0));
    EXPECT_EQ(run.exitCode, ExitRebuilt);
    EXPECT_TRUE(test::ReadFileBytes(door_ + "/QELTRA.DAT") == config);  // read, never written
}

TEST_F(KevsanRunTest, DoorDirectoryIsFoundWhateverTheLetterCase) {
    struct Case {
        std::string directory;
        std::string file;
    };
    const Case cases[] = {{"rom07", "romfiles"}, {"Rom07", "RomFiles"}};
    sample::SampleOptions o;
    o.records = 120;
    o.duplicates = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + "/" + c.file);
        fs::remove_all(door_);
        fs::create_directory(door_);
        sample::SampleResult made = MakeSample("ROM07", o);
        const Expected want = ExpectedRebuild(made);
        ASSERT_EQ(want.duplicates, 1u);
        fs::rename(door_ + "/ROM07", door_ + "/" + c.directory);
        const std::string dir = door_ + "/" + c.directory;
        fs::rename(dir + "/ROMFILES.DAT", dir + "/" + c.file + ".dat");
        fs::rename(dir + "/ROMFILES.IX", dir + "/" + c.file + ".ix");

        test::ChildRun run = RunKevsan(door_, "7", Key);
        EXPECT_EQ(run.out, RebuiltLine("ROM07\\ROMFILES", want.kept.size(), 0, 1));
        EXPECT_EQ(run.exitCode, ExitRebuilt);

        // The rebuild worked in the existing directory (no second ROM07 beside it). Names are
        // compared without regard to letter case: a file the rebuild makes anew keeps the
        // spelling the program gives it.
        EXPECT_EQ(EntriesOf(door_), std::vector<std::string>{c.directory});
        Files got;
        for (auto& [name, bytes] : FilesBelow(dir)) got[Upper(name)] = bytes;
        EXPECT_EQ(Names(got),
                  (std::vector<std::string>{"ROMFILES.DAT", "ROMFILES.IX", "ROMFILES.MSG"}));
        EXPECT_TRUE(got["ROMFILES.MSG"] == want.report);
        const Database db = Read("ROM07\\ROMFILES");
        std::vector<Bytes> records;
        for (const auto& [number, record] : db.records) records.push_back(record);
        EXPECT_TRUE(records == want.kept) << "records differ from the sample's";
        ExpectIndexesOf(db.records, db.trees);
    }
}

// A run that starts from a data file still marked modified adds to the report an interrupted
// run left: the console line says so, never "no problems." over a report that holds some.
TEST_F(KevsanRunTest, ReportKeptFromAnInterruptedRunIsSaidOnTheConsoleLine) {
    const std::string earlier = "Data not readable\r\nDump follows\r\nEARLIER";
    struct Case {
        const char* what;
        uint32_t duplicates;
        std::string line;
    };
    const Case cases[] = {
        {"no problems in this run", 0,
         "ROM07\\ROMFILES rebuilt: 40 records kept, no problems in this run; "
         "ROM07\\ROMFILES.MSG holds entries of an earlier, interrupted run.\n"},
        {"a duplicate found by this run", 1,
         "ROM07\\ROMFILES rebuilt: 40 records kept, 0 unreadable chains and 1 duplicate key "
         "written to ROM07\\ROMFILES.MSG (which also holds entries of an earlier, interrupted "
         "run).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(door_);
        fs::create_directory(door_);
        sample::SampleOptions o;
        o.records = 40;
        o.duplicates = c.duplicates;
        MakeSample("ROM07", o);
        Bytes data = test::ReadFileBytes(door_ + "/ROM07/ROMFILES.DAT");
        data[20] = 1;  // as a rebuild stopped after its data pass leaves it
        test::WriteFileBytes(door_ + "/ROM07/ROMFILES.DAT", data);
        test::WriteFileBytes(door_ + "/ROM07/ROMFILES.MSG", Bytes(earlier.begin(), earlier.end()));
        test::ChildRun run = RunKevsan(door_, "7", Key);
        EXPECT_EQ(run.exitCode, ExitRebuilt);
        EXPECT_EQ(run.out, c.line);
        Bytes report = test::ReadFileBytes(door_ + "/ROM07/ROMFILES.MSG");
        EXPECT_EQ(std::string(report.begin(), report.begin() + long(earlier.size())), earlier);
    }
}

// The files a run writes are never reached through a symbolic link: a link in their place
// stops the run before anything changes (the file it points to included). A ROMnn directory
// that is a link to a directory elsewhere is followed as before.
TEST_F(KevsanRunTest, SymbolicLinksInPlaceOfTheFilesAreRefused) {
    sample::SampleOptions o;
    o.records = 60;
    o.selfLinked = 1;  // so that the run has a report to write
    const std::string victim = dir_.path() + "/victim";
    const Bytes victimBytes = {'k', 'e', 'e', 'p', '\n'};
    for (const char* file :
         {"ROMFILES.MSG", "ROMFILES.DAT", "ROMFILES.IX", "ROMFILES.SAV", "ROMFILES.BAK"}) {
        SCOPED_TRACE(file);
        fs::remove_all(door_);
        fs::create_directory(door_);
        MakeSample("ROM07", o);
        test::WriteFileBytes(victim, victimBytes);
        const std::string link = door_ + "/ROM07/" + file;
        fs::remove(link);
        fs::create_symlink(victim, link);
        const Files before = FilesBelow(door_);

        test::ChildRun run = RunKevsan(door_, "7", Key);
        EXPECT_EQ(run.exitCode, ExitRebuildFailed);
        EXPECT_EQ(run.out, "ROM07\\ROMFILES was not rebuilt: ROM07\\" + std::string(file) +
                               " is a symbolic link. Nothing was changed.\n");
        EXPECT_TRUE(test::ReadFileBytes(victim) == victimBytes) << "written through the link";
        EXPECT_TRUE(FilesBelow(door_) == before) << "a file changed";
        EXPECT_TRUE(fs::is_symlink(link));
    }

    fs::remove_all(door_);
    fs::create_directory(door_);
    const std::string elsewhere = dir_.path() + "/disk2";
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    sample::SampleResult made;
    {
        InDirectory in(elsewhere);
        fs::create_directory("ROM07");
        made = sample::WriteSampleDatabase("ROM07\\ROMFILES", entries_, o);
    }
    fs::create_directory_symlink(elsewhere + "/ROM07", door_ + "/ROM07");
    test::ChildRun run = RunKevsan(door_, "7", Key);
    EXPECT_EQ(run.exitCode, ExitRebuilt) << run.out;
    EXPECT_EQ(run.out.rfind("ROM07\\ROMFILES rebuilt: 60 records kept, 1 unreadable chain", 0), 0u)
        << run.out;
    EXPECT_TRUE(test::FileExists(elsewhere + "/ROM07/ROMFILES.MSG"));
}

// A break while the "Finished" box shows comes after the outcome is settled: the console line
// of that outcome is still written, completed rebuild or failed one, before the halt with the
// signal's exit code.
TEST_F(KevsanRunTest, BreakWhileTheFinishedBoxShowsEndsWithTheSignalsExitCode) {
    struct Case {
        int signal;
        int exitCode;
        bool database;  // a small database is rebuilt first; without one the rebuild fails
    };
    const Case cases[] = {
        {SIGINT, 130, false}, {SIGTERM, 143, false}, {SIGHUP, 129, false}, {SIGTERM, 143, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.database ? " after a rebuild" : ""));
        fs::remove_all(door_);
        fs::create_directory(door_);
        std::string expected = FailedLines("ROM07\\ROMFILES", ErrCannotSave, "ROM07\\ROMFILES.DAT",
                                           "3 (path not found)", "Nothing was changed on disk.");
        if (c.database) {
            sample::SampleOptions o;
            o.records = 40;
            sample::SampleResult made = MakeSample("ROM07", o);
            expected = RebuiltLine("ROM07\\ROMFILES", made.added.size(), 0, 0);
        }
        // On a terminal the box comes up once the run is over and, with no key, stays about
        // 2.5 s; the break arrives while it shows, however long the run took.
        test::ChildOptions options;
        options.directory = door_;
        options.terminal = true;
        options.environment = {"TERM=xterm"};
        options.signalAfterOutput = "Finished";
        options.signalAfterMs = 300;
        options.signal = c.signal;
        test::ChildRun run = test::RunChild({test::BuiltProgram("kevsan"), "7"}, options);
        EXPECT_FALSE(run.timedOut);
        // It halted itself, through its termination handlers: an exit with 128 + n, not death
        // by the signal.
        EXPECT_EQ(run.signal, 0) << "killed by the signal instead of halting";
        EXPECT_EQ(run.exitCode, c.exitCode);
        // The console line comes after the screen is left (the terminal turns line ends into
        // CR LF).
        std::string out = run.out;
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        EXPECT_GE(out.size(), expected.size());
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), expected.size())), expected);
        EXPECT_GE(run.seconds, CountdownSeconds) << "the break came before the box";
    }
}

// A break while the rebuild works: sent once the data pass has begun (the save file is there),
// or once it has ended (the new data file has its full length, the save file is still there:
// the key passes). The program halts itself with 128 + n, says nothing, leaves the save file,
// and the next run rebuilds the database whole from it.
TEST_F(KevsanRunTest, BreakDuringTheRebuildIsCompletedByTheNextRun) {
    struct Case {
        const char* what;
        int signal;
        bool afterTheDataPass;
    };
    const Case cases[] = {
        {"SIGINT in the data pass", SIGINT, false},
        {"SIGTERM in the data pass", SIGTERM, false},
        {"SIGHUP after the data pass", SIGHUP, true},
        {"SIGINT after the data pass", SIGINT, true},
    };
    sample::SampleOptions o;
    o.records = 40000;
    o.duplicates = 1;
    fs::remove_all(door_);
    fs::create_directory(door_);
    const sample::SampleResult made = MakeSample("ROM07", o);
    const Files original = FilesBelow(door_);
    const Expected want = ExpectedRebuild(made);
    const std::string save = door_ + "/ROM07/ROMFILES.SAV";
    const std::string data = door_ + "/ROM07/ROMFILES.DAT";
    const std::string out = dir_.path() + "/out.txt";
    // The length of the new data file when its data pass is over, from a run to the end.
    ASSERT_EQ(RunKevsan(door_, "7", Key).exitCode, ExitRebuilt);
    const size_t rebuiltLength = test::ReadFileBytes(data).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(door_ + "/ROM07");
        fs::create_directory(door_ + "/ROM07");
        for (const auto& [name, bytes] : original) test::WriteFileBytes(door_ + "/" + name, bytes);

        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // No key waiting: a run that reaches the box stays in it until the break.
            if (::chdir(door_.c_str()) != 0 || !std::freopen("/dev/null", "r", stdin) ||
                !std::freopen(out.c_str(), "w", stdout))
                ::_exit(127);
            const std::string program = test::BuiltProgram("kevsan");
            ::execl(program.c_str(), program.c_str(), "7", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The moment: the save file appears when the data pass starts; the new data file has
        // its full length once the data pass is over.
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool there = test::FileExists(save);
            seen = seen || there;
            if (there && !c.afterTheDataPass) break;
            if (there && c.afterTheDataPass && test::FileSize(data) == int64_t(rebuiltLength))
                break;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_FALSE(ended) << "the run ended before the break, status " << status;
        ASSERT_TRUE(seen) << "the save file was never seen";
        ::kill(pid, c.signal);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status))
            << "killed by signal " << WTERMSIG(status) << " instead of halting";
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        EXPECT_TRUE(test::ReadFileBytes(out).empty()) << "a stopped run reports no outcome";
        // Stopped in its data pass or in its key passes, the run leaves the old data in the
        // save file, from which the next run starts again: a report the stopped run wrote
        // (the duplicate may have been reported and dropped) is written anew.
        EXPECT_TRUE(test::FileExists(save)) << "the save file went before the run was over";
        EXPECT_TRUE(test::ReadFileBytes(save) == original.at("ROM07/ROMFILES.DAT"));

        test::ChildRun again = RunKevsan(door_, "7", Key);
        EXPECT_EQ(again.exitCode, ExitRebuilt) << again.out;
        EXPECT_EQ(again.out, RebuiltLine("ROM07\\ROMFILES", want.kept.size(), 0, 1));
        EXPECT_TRUE(test::ReadFileBytes(door_ + "/ROM07/ROMFILES.MSG") == want.report)
            << "the report differs from the one laid out from the sample";
        const Database db = Read("ROM07\\ROMFILES");
        std::vector<Bytes> records;
        for (const auto& [number, record] : db.records) records.push_back(record);
        EXPECT_TRUE(records == want.kept)
            << records.size() << " records, " << want.kept.size() << " expected";
        ExpectIndexesOf(db.records, db.trees);
        EXPECT_FALSE(test::FileExists(save));
    }
}

}  // namespace
}  // namespace kevsan
