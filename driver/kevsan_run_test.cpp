// The whole program, run as a child process in a temporary door directory: which database a
// CD-ROM number rebuilds, that the files it leaves are those of an in-process rebuild of an
// identical copy, the closing console line and the exit status of every way it ends, and that
// names are found whatever their letter case on disk. Standard output is a pipe here, so
// nothing is drawn and the console line is the whole output. A byte on standard input ends the
// "Finished" box's countdown at once; end of input does not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/door_config.h"
#include "driver/listing_key.h"
#include "engine/btree/page_pool.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/termination.h"
#include "rebuild/rebuild.h"
#include "testsupport/child_process.h"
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

// The console line of a rebuild that did its job.
std::string RebuiltLine(const std::string& base, size_t kept, size_t unreadable,
                        size_t duplicates) {
    std::string line = base + " rebuilt: " + Count(kept, "record", "records") + " kept";
    if (unreadable + duplicates == 0) return line + ", no problems.\n";
    return line + ", " + Count(unreadable, "unreadable chain", "unreadable chains") + " and " +
           Count(duplicates, "duplicate key", "duplicate keys") + " written to " + base + ".MSG.\n";
}

std::string FailedLine(const std::string& base, int16_t code) {
    return base + " was not rebuilt: result " + std::to_string(code) + " (" + ResultMeaning(code) +
           ").\n";
}

std::string RefusedText() {
    std::string text;
    for (const char* line : DoorConfigRefusedLines) text += std::string(line) + "\n";
    return text;
}

class KevsanRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        door_ = dir_.path() + "/door";
        copy_ = dir_.path() + "/copy";
        fs::create_directory(door_);
        entries_ = sample::LoadListing(sample::BundledListingPath());
        ASSERT_FALSE(entries_.empty());
    }

    // Writes the sample database romDir\ROMFILES into the door directory.
    sample::SampleResult MakeSample(const std::string& romDir, const sample::SampleOptions& o) {
        InDirectory in(door_);
        fs::create_directory(romDir);
        sample::SampleResult made = sample::WriteSampleDatabase(romDir + "\\ROMFILES", entries_, o);
        EXPECT_TRUE(made.ok) << made.error;
        return made;
    }

    // The door directory as it is now, copied for the in-process rebuild.
    void CopyDoor() { fs::copy(door_, copy_, fs::copy_options::recursive); }

    // Rebuilds base in the copy as the program does: engine single-station with the minimum
    // pool, no empty keys, a 512-byte record buffer, the listing keys and 128-byte sections.
    RebuildCounts RebuildCopy(const std::string& base) {
        InDirectory in(copy_);
        StartEngine(0, MinimumPoolRequest, 0);
        EXPECT_TRUE(EngineOk) << EngineError;
        IndexEmptyKeys = false;
        ProgressHook = nullptr;
        EXPECT_TRUE(CreateVarRecBuffer(512));
        KeyDescriptor keys[MaxKeys];
        sample::ListingKeys(keys);
        ResetListingKeys();
        RebuildFile(base, sample::ListingSectionLength, 3, keys, BuildListingKey);
        EXPECT_TRUE(EngineOk) << EngineError << " (" << ResultMeaning(EngineError) << ")";
        RebuildCounts counts = LastRebuildCounts;
        FreeVarRecBuffer();
        StopEngine();
        ResetStatus();
        IndexEmptyKeys = true;
        return counts;
    }

    // The records of the door's rebuilt database, read back through the engine: every head
    // section in use, with its whole chain.
    std::vector<Bytes> RecordsOf(const std::string& base) {
        InDirectory in(door_);
        std::vector<Bytes> records;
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
                records.emplace_back(record.begin(), record.begin() + length);
            }
            CloseIndexedFile(f);
        }
        FreeVarRecBuffer();
        StopEngine();
        ResetStatus();
        return records;
    }

    test::TestDir dir_;
    std::string door_;
    std::string copy_;
    std::vector<sample::ListingEntry> entries_;
};

TEST_F(KevsanRunTest, RebuildsTheDatabaseOfTheNamedCdRom) {
    struct Case {
        std::string arg;
        std::string romDir;
        sample::SampleOptions options;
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
        {"7", "ROM07", clean},
        {"12", "ROM12", damaged},
        {"100", "ROM100", deletions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kevsan " + c.arg);
        fs::remove_all(door_);
        fs::remove_all(copy_);
        fs::create_directory(door_);
        const std::string base = c.romDir + "\\ROMFILES";
        sample::SampleResult made = MakeSample(c.romDir, c.options);
        CopyDoor();

        test::ChildRun run = RunKevsan(door_, c.arg, Key);
        const size_t kept = made.added.size() - c.options.duplicates;
        EXPECT_EQ(run.out, RebuiltLine(base, kept, made.brokenChains, c.options.duplicates));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, ExitRebuilt);
        EXPECT_LT(run.seconds, CountdownSeconds) << "the key did not end the countdown";

        RebuildCounts counts = RebuildCopy(base);
        EXPECT_EQ(size_t(counts.salvaged - counts.duplicates), kept);
        EXPECT_EQ(size_t(counts.unreadable), made.brokenChains);
        EXPECT_EQ(size_t(counts.duplicates), c.options.duplicates);

        // Byte for byte what the in-process rebuild left: data file, index file and, when there
        // were problems, the report; no save file, and nothing else in the door directory.
        Files got = FilesBelow(door_);
        Files want = FilesBelow(copy_);
        std::vector<std::string> names = {c.romDir + "/ROMFILES.DAT", c.romDir + "/ROMFILES.IX"};
        if (made.brokenChains + c.options.duplicates > 0)
            names.push_back(c.romDir + "/ROMFILES.MSG");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Names(got), names);
        EXPECT_EQ(Names(want), names);
        for (const std::string& name : names)
            EXPECT_TRUE(got[name] == want[name]) << name << " differs from the in-process rebuild";
        EXPECT_EQ(EntriesOf(door_), std::vector<std::string>{c.romDir});
        // The records kept are those of the sample without the later copy of each duplicate
        // (the sample adds its duplicates last).
        std::vector<Bytes> keptRecords(made.added.begin(), made.added.begin() + long(kept));
        EXPECT_TRUE(RecordsOf(base) == keptRecords) << "records differ from the sample's";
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
    };
    const Case cases[] = {
        {"no ROM07 directory, a key waiting", false, Key},
        {"no ROM07 directory, input at its end", false, std::nullopt},
        {"ROM07 without a data file, a key waiting", true, Key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(door_);
        fs::create_directory(door_);
        if (c.makeDirectory) fs::create_directory(door_ + "/ROM07");

        test::ChildRun run = RunKevsan(door_, "7", c.input);
        EXPECT_EQ(run.out, FailedLine("ROM07\\ROMFILES", ErrCannotSave));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, ExitRebuildFailed);
        if (c.input) {
            EXPECT_LT(run.seconds, CountdownSeconds) << "the key did not end the countdown";
        } else {
            EXPECT_GE(run.seconds, CountdownSeconds) << "end of input was taken for a key";
        }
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
        size_t size;
    };
    const Case cases[] = {
        {"QELTRA.DAT", DoorConfigSize - 1},
        {"QELTRA.DAT", DoorConfigSize + 1},
        {"qeltra.dat", 0},  // found whatever its letter case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " of " + std::to_string(c.size) + " bytes");
        const std::string config = door_ + "/" + c.name;
        test::WriteFileBytes(config, Bytes(c.size, 0x20));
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
        fs::remove_all(copy_);
        fs::create_directory(door_);
        sample::SampleResult made = MakeSample("ROM07", o);
        CopyDoor();
        fs::rename(door_ + "/ROM07", door_ + "/" + c.directory);
        const std::string dir = door_ + "/" + c.directory;
        fs::rename(dir + "/ROMFILES.DAT", dir + "/" + c.file + ".dat");
        fs::rename(dir + "/ROMFILES.IX", dir + "/" + c.file + ".ix");

        test::ChildRun run = RunKevsan(door_, "7", Key);
        EXPECT_EQ(run.out, RebuiltLine("ROM07\\ROMFILES", made.added.size() - 1, 0, 1));
        EXPECT_EQ(run.exitCode, ExitRebuilt);

        // The rebuild worked in the existing directory (no second ROM07 beside it). Compared
        // without regard to letter case: a file the rebuild makes anew keeps the spelling the
        // program gives it.
        RebuildCounts counts = RebuildCopy("ROM07\\ROMFILES");
        EXPECT_EQ(counts.duplicates, 1);
        EXPECT_EQ(EntriesOf(door_), std::vector<std::string>{c.directory});
        Files got;
        for (auto& [name, bytes] : FilesBelow(door_)) got[Upper(name)] = bytes;
        Files want;
        for (auto& [name, bytes] : FilesBelow(copy_)) want[Upper(name)] = bytes;
        ASSERT_EQ(Names(got), Names(want));
        for (const auto& [name, bytes] : want)
            EXPECT_TRUE(got[name] == bytes) << name << " differs from the in-process rebuild";
    }
}

TEST_F(KevsanRunTest, BreakWhileTheFinishedBoxShowsEndsWithTheSignalsExitCode) {
    struct Case {
        int signal;
        int exitCode;
    };
    const Case cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        // Nothing to rebuild, so the box comes up at once and, with no key, stays about 2.5 s;
        // the break arrives while it shows.
        test::ChildOptions options;
        options.directory = door_;
        options.signalAfterMs = 500;
        options.signal = c.signal;
        test::ChildRun run = test::RunChild({test::BuiltProgram("kevsan"), "7"}, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, "") << "a stopped run reports no outcome";
    }
}

}  // namespace
}  // namespace kevsan
