// The check run of a CD-ROM's listing database: its lines and exit code on a sound, a damaged
// and a missing database, and that it leaves the directory exactly as it was.
#include "driver/check_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "driver/listing_key.h"
#include "driver/rebuild_run.h"
#include "engine/btree/page_pool.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/run_lock.h"
#include "platform/termination.h"
#include "rebuild/rebuild.h"
#include "testsupport/test_dir.h"
#include "tools/sample/sample_db.h"

namespace kevsan {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct CheckLines {
    int code = -1;
    std::vector<std::string> lines;
};

CheckLines CheckOf(uint8_t cdRom) {
    CheckLines run;
    std::FILE* out = std::tmpfile();
    if (out == nullptr) return run;
    run.code = RunCheckTo(cdRom, out);
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, got);
    std::fclose(out);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) run.lines.push_back(line);
    return run;
}

// Every file under the directory with its bytes and its modification and change times.
struct Seen {
    Bytes bytes;
    int64_t mtime, ctime;
    bool operator==(const Seen&) const = default;
};
std::map<std::string, Seen> Snapshot(const std::string& dir) {
    std::map<std::string, Seen> all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        all[e.path().string()] = {
            e.is_regular_file() ? test::ReadFileBytes(e.path().string()) : Bytes{},
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    }
    return all;
}

class CheckRunTest : public ::testing::Test {
  protected:
    // ROM07\ROMFILES: a sample of 300 records rebuilt as the rebuild run does.
    void SetUp() override {
        fs::create_directory("ROM07");
        StartEngine(0, MinimumPoolRequest, 0);
        ASSERT_TRUE(EngineOk);
        ASSERT_TRUE(CreateVarRecBuffer(512));
        sample::SampleOptions o;
        o.records = 300;
        o.duplicates = 1;
        auto made = sample::WriteSampleDatabase(
            "ROM07\\ROMFILES", sample::LoadListing(sample::BundledListingPath()), o);
        ASSERT_TRUE(made.ok) << made.error;
        KeyDescriptor keys[MaxKeys];
        FillListingKeyDescriptors(keys);
        IndexEmptyKeys = false;
        ResetListingKeys();
        RebuildFile("ROM07\\ROMFILES", ListingSectionLength, ListingKeyCount, keys,
                    BuildListingKey);
        ASSERT_TRUE(EngineOk) << EngineError;
        IndexEmptyKeys = true;
        FreeVarRecBuffer();
        StopEngine();
        ResetStatus();
        // The duplicate of the sample went to the problem report; a check does not read it.
        ASSERT_TRUE(test::FileExists("ROM07/ROMFILES.MSG"));
    }

    test::TestDir dir_;
};

TEST_F(CheckRunTest, ASoundDatabaseIsSaidSoundAndLeftAsItWas) {
    const auto before = Snapshot(".");
    CheckLines run = CheckOf(7);
    EXPECT_EQ(run.code, ExitCheckSound);
    ASSERT_EQ(run.lines.size(), 1u);
    // 300 records (the duplicate gone, its four sections free); the leading record has no
    // keys, and key 3 holds the other 42 of the 43 entries flagged (one in seven).
    EXPECT_EQ(run.lines[0],
              "ROM07\\ROMFILES sound: 300 records, 4 free slots, index entries 299, 299 and 42.");
    EXPECT_TRUE(Snapshot(".") == before) << "the check changed the directory";
}

TEST_F(CheckRunTest, ADamagedDatabaseGetsOneLinePerProblemAndTheAdvice) {
    Bytes dat = test::ReadFileBytes("ROM07/ROMFILES.DAT");
    dat[20] = 1;  // the modified flag alone
    test::WriteFileBytes("ROM07/ROMFILES.DAT", dat);
    const auto before = Snapshot(".");
    CheckLines run = CheckOf(7);
    EXPECT_EQ(run.code, ExitCheckDamaged);
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{
                  "ROM07\\ROMFILES: data header: modified flag set (1): the file was not closed "
                  "cleanly",
                  "ROM07\\ROMFILES damaged: a rebuild is advised (1 problem)."}));
    EXPECT_TRUE(Snapshot(".") == before) << "the check changed the directory";
}

TEST_F(CheckRunTest, ASaveFileLeftByAnInterruptedRebuildIsSaid) {
    fs::copy_file("ROM07/ROMFILES.DAT", "ROM07/ROMFILES.SAV");
    CheckLines run = CheckOf(7);
    EXPECT_EQ(run.code, ExitCheckDamaged);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "ROM07\\ROMFILES: ROM07\\ROMFILES.SAV holds the old data of an "
                             "interrupted rebuild; the next run completes the rebuild from it",
                             "ROM07\\ROMFILES damaged: a rebuild is advised (1 problem)."}));
    // Without a data file beside it the database cannot be checked; the save file is said.
    fs::remove("ROM07/ROMFILES.DAT");
    run = CheckOf(7);
    EXPECT_EQ(run.code, ExitCheckFailed);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_NE(run.lines[0].find("ROMFILES.SAV holds the old data"), std::string::npos);
    EXPECT_EQ(run.lines[1].rfind("ROM07\\ROMFILES could not be checked: ", 0), 0u) << run.lines[1];
}

TEST_F(CheckRunTest, ProblemsOfAKindBeyondTheLimitAreCountedOnOneLine) {
    // Twelve heads lose their links: 36 continuation sections belong to no record.
    Bytes dat = test::ReadFileBytes("ROM07/ROMFILES.DAT");
    int heads = 0;
    for (size_t r = 2; (r + 1) * 128 <= dat.size() && heads < 12; ++r) {
        uint8_t* p = dat.data() + r * 128;
        if (GetI32(p) != 0 || GetI32(p + 124) == 0) continue;
        PutI32(p + 124, 0);
        ++heads;
    }
    ASSERT_EQ(heads, 12);
    test::WriteFileBytes("ROM07/ROMFILES.DAT", dat);
    CheckLines run = CheckOf(7);
    EXPECT_EQ(run.code, ExitCheckDamaged);
    ASSERT_EQ(run.lines.size(), size_t(CheckLinesPerKind + 2));
    for (int i = 0; i < CheckLinesPerKind; ++i)
        EXPECT_NE(run.lines[size_t(i)].find("is a continuation in no record's chain"),
                  std::string::npos)
            << run.lines[size_t(i)];
    EXPECT_EQ(run.lines[CheckLinesPerKind],
              "ROM07\\ROMFILES: 26 more problems of kind \"stray section\" not shown");
    EXPECT_EQ(run.lines[CheckLinesPerKind + 1],
              "ROM07\\ROMFILES damaged: a rebuild is advised (36 problems).");
}

TEST_F(CheckRunTest, AMissingDatabaseCannotBeChecked) {
    CheckLines run = CheckOf(100);
    EXPECT_EQ(run.code, ExitCheckFailed);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "ROM100\\ROMFILES could not be checked: ROM100\\ROMFILES.DAT cannot "
                             "be opened: DOS error 3."}));
    fs::remove("ROM07/ROMFILES.IX");
    run = CheckOf(7);
    EXPECT_EQ(run.code, ExitCheckFailed);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "ROM07\\ROMFILES could not be checked: ROM07\\ROMFILES.IX cannot be "
                             "opened: DOS error 2."}));
}

// Another process holds the database's run lock in the given form until the pipe it waits on
// is closed; a real process, so that the lock conflicts as between two runs.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;
    explicit LockHolder(RunLockMode mode) {
        int ready[2], wait[2];
        if (::pipe(ready) != 0 || ::pipe(wait) != 0) return;
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(wait[1]);
            uint16_t err = 0;
            const char taken =
                TakeRunLock("ROM07\\ROMFILES", mode, err) == RunLockResult::Taken ? 'T' : 'F';
            if (::write(ready[1], &taken, 1) != 1) ::_exit(97);
            char c;
            while (::read(wait[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(wait[0]);
        release = wait[1];
        char taken = 0;
        if (::read(ready[0], &taken, 1) != 1 || taken != 'T') pid = -1;
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (release >= 0) ::close(release);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
};

TEST_F(CheckRunTest, ACheckIsRefusedBesideARebuildAndRunsBesideACheck) {
    const auto before = Snapshot(".");
    {
        LockHolder rebuild(RunLockMode::Exclusive);
        ASSERT_GT(rebuild.pid, 0) << "the other process could not take the lock";
        CheckLines run = CheckOf(7);
        EXPECT_EQ(run.code, ExitDatabaseInUse);
        EXPECT_EQ(run.lines, (std::vector<std::string>{"ROM07\\ROMFILES is in use: another run is "
                                                       "rebuilding it. It was not checked."}));
    }
    {
        LockHolder check(RunLockMode::Shared);
        ASSERT_GT(check.pid, 0) << "the other process could not take the lock";
        EXPECT_EQ(CheckOf(7).code, ExitCheckSound);
        // The check gave its lock back: a rebuild could take it once the other check ends.
        EXPECT_FALSE(RunLockHeld("ROM07\\ROMFILES"));
    }
    EXPECT_EQ(CheckOf(7).code, ExitCheckSound);  // the rebuild's lock went with its process
    EXPECT_TRUE(Snapshot(".") == before) << "a check changed the directory";
}

// A break (Ctrl-C) stops a check at its next read, as it stops a rebuild at its next file call:
// exit 128 + the signal number, no summary line. Run in a forked child, since that is a halt.
TEST_F(CheckRunTest, ABreakStopsTheCheckAtItsNextRead) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        InstallBreakSignals();
        ::raise(SIGINT);
        RunCheckTo(7, out);
        ::_exit(99);  // the check went on to its end
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    std::fseek(out, 0, SEEK_END);
    EXPECT_EQ(std::ftell(out), 0L) << "the check printed its lines";
    std::fclose(out);
}

}  // namespace
}  // namespace kevsan
