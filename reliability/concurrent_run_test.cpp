// One run at a time per database, with real processes: a rebuild holds its run lock and its
// files' sharing modes from before its first change to its end. A second `kevsan` started
// while the first is in any of its passes refuses at once with exit code 12 and changes
// nothing; an open through the engine by another process fails as a sharing violation while
// the rebuild runs; and a rebuild refuses to start while another process has the database
// open. The first run, paused in the middle of a pass while all this happens, still ends with
// the whole database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "engine/btree/page_pool.h"
#include "engine/dos_file.h"
#include "engine/engine_state.h"
#include "engine/open_close.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "platform/run_lock.h"
#include "platform/termination.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

const char* const InUseByRun =
    "ROM07\\ROMFILES is in use: another run is rebuilding or checking it. Nothing was changed.\n";
const char* const InUseByProgram =
    "ROM07\\ROMFILES is in use: another program has it open. Nothing was changed.\n";

// Every file below ROM07 with its bytes.
std::map<std::string, Bytes> Rom07() {
    std::map<std::string, Bytes> files;
    for (const char* f :
         {"ROMFILES.DAT", "ROMFILES.IX", "ROMFILES.SAV", "ROMFILES.MSG", "ROMFILES.BAK"}) {
        const std::string path = std::string("ROM07/") + f;
        if (test::FileExists(path)) files[f] = test::ReadFileBytes(path);
    }
    return files;
}

// The pipes of a paused child: it says "p" when it reached the pause and waits for a byte.
int g_toParent = -1;
int g_fromParent = -1;
int16_t g_pauseAt = -1;  // key number of the pass in which the child pauses (0: data pass)
int32_t g_pauseRecord = 0;

void PausingHook(int16_t keyNo, int32_t read, int32_t, const uint8_t*, uint16_t) {
    if (keyNo != g_pauseAt || read != g_pauseRecord) return;
    char c = 'p';
    if (::write(g_toParent, &c, 1) != 1) ::_exit(90);
    if (::read(g_fromParent, &c, 1) != 1) ::_exit(91);
}

struct PausedRun {
    pid_t pid = -1;
    int toParent = -1;
    int fromParent = -1;

    // Starts a rebuild in a child as the program makes it, run lock first; it pauses in the
    // given pass. Answers false when the child did not reach the pause.
    bool Start(int16_t pass, int32_t record) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return false;
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            g_toParent = up[1];
            g_fromParent = down[0];
            g_pauseAt = pass;
            g_pauseRecord = record;
            uint16_t err = 0;
            if (TakeRunLock(Base, RunLockMode::Exclusive, err) != RunLockResult::Taken) ::_exit(80);
            RebuildListing(PausingHook);
            ::_exit(EngineOk ? 0 : 1);
        }
        ::close(up[1]);
        ::close(down[0]);
        toParent = up[0];
        fromParent = down[1];
        char c = 0;
        return ::read(toParent, &c, 1) == 1 && c == 'p';
    }
    // Lets the child go on; answers its exit status (-1 when it did not exit by itself).
    int Finish() {
        char c = 'g';
        (void)!::write(fromParent, &c, 1);
        ::close(fromParent);
        ::close(toParent);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The engine as a station of the door starts it: a shared open needs DOS file sharing
// (network type 2) and a station number of its own; an unshared one no network.
void StartDoorEngine(bool shared, uint16_t station) {
    StationNumber = station;
    StartEngine(shared ? 2 : 0, MinimumPoolRequest, 0);
}

// Opens the database through the engine in a child process, as the door would; answers the
// result code of the open (0 when it opened) and the DOS error.
std::pair<int, int> OpenInOtherProcess(bool shared, bool readOnly) {
    int up[2];
    if (::pipe(up) != 0) return {-1, -1};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(up[0]);
        StartDoorEngine(shared, 2);
        IndexedFile* f = nullptr;
        OpenIndexedFile(f, Base, readOnly, false, false, shared);
        int result[2] = {EngineError, DosErrorCode};
        if (EngineOk) CloseIndexedFile(f);
        (void)!::write(up[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(up[1]);
    int result[2] = {-1, -1};
    (void)!::read(up[0], result, sizeof result);
    ::close(up[0]);
    ::waitpid(pid, nullptr, 0);
    return {result[0], result[1]};
}

// Another process that opens the database through the engine as a door does (station 1) and
// keeps it open until Close; Opened says whether its open succeeded.
class HeldOpen {
  public:
    HeldOpen(bool shared, bool readOnly) {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            StartDoorEngine(shared, 1);
            IndexedFile* f = nullptr;
            OpenIndexedFile(f, Base, readOnly, false, false, shared);
            char ok = EngineOk ? 'o' : 'x';
            (void)!::write(up_[1], &ok, 1);
            (void)!::read(down_[0], &ok, 1);
            if (EngineOk) CloseIndexedFile(f);
            ::_exit(0);
        }
        char answer = 0;
        opened_ = pid_ > 0 && ::read(up_[0], &answer, 1) == 1 && answer == 'o';
    }
    ~HeldOpen() { Close(); }
    bool Opened() const { return opened_; }
    void Close() {
        if (pid_ > 0) {
            (void)!::write(down_[1], "g", 1);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (int* pair : {up_, down_}) {
            for (int k = 0; k < 2; ++k) {
                if (pair[k] >= 0) ::close(pair[k]);
                pair[k] = -1;
            }
        }
    }

  private:
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool opened_ = false;
};

class ConcurrentRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeDatabase(DamagedOptions(1200)));
        data_ = test::ReadFileBytes(DataPath);
        index_ = test::ReadFileBytes(IndexPath);
        RebuildListing();
        ASSERT_TRUE(EngineOk) << EngineError;
        DatabaseView view = ReadDatabase();
        ASSERT_EQ(view.problem, "");
        records_ = view.records;
        report_ = test::ReadFileBytes(ReportPath);
        Restore();
    }
    void Restore() {
        for (const char* f : {SavePath, ReportPath, "ROM07/ROMFILES.BAK"}) ::unlink(f);
        test::WriteFileBytes(DataPath, data_);
        test::WriteFileBytes(IndexPath, index_);
    }

    test::TestDir dir_;
    Bytes data_, index_, report_;
    std::vector<Bytes> records_;
};

TEST_F(ConcurrentRun, SecondRunDuringEachPassRefusesAndChangesNothing) {
    // The data pass in its middle, the data pass's last record (the save file is about to go),
    // and the middle of each key pass.
    struct Point {
        const char* where;
        int16_t pass;
        int32_t record;
    };
    const int32_t n = int32_t(records_.size());
    const Point points[] = {{"data pass", 0, 300},
                            {"data pass, last record", 0, n + 3},
                            {"key pass 1", 1, n / 2},
                            {"key pass 2", 2, n / 2},
                            {"key pass 3", 3, n / 2}};
    for (const Point& p : points) {
        SCOPED_TRACE(p.where);
        Restore();
        PausedRun first;
        ASSERT_TRUE(first.Start(p.pass, p.record)) << "the first run did not reach the pause";
        const auto before = Rom07();

        ChildRun second = RunBinary({"7"});
        EXPECT_TRUE(second.exited);
        EXPECT_EQ(second.exitCode, ExitDatabaseInUse);
        EXPECT_EQ(second.output, InUseByRun);
        EXPECT_TRUE(Rom07() == before) << "the refused run changed a file";

        // The door, or any program on the engine, cannot open the files meanwhile.
        for (bool shared : {false, true}) {
            auto [code, dos] = OpenInOtherProcess(shared, false);
            EXPECT_NE(code, 0) << (shared ? "shared" : "unshared") << " open got through";
            EXPECT_EQ(dos, DosSharingViolation) << "result " << code;
        }

        EXPECT_EQ(first.Finish(), 0) << "the first run failed";
        EXPECT_TRUE(DatabaseIsWhole(records_));
        EXPECT_TRUE(test::ReadFileBytes(ReportPath) == report_) << "the report differs";
    }
}

// A rebuild refuses to start while another process has the database open through the engine,
// and starts once that process has closed it.
TEST_F(ConcurrentRun, RebuildRefusesWhileAnotherProcessHasTheDatabaseOpen) {
    struct Case {
        const char* what;
        bool shared;
        bool readOnly;
    };
    const Case cases[] = {{"open shared", true, false},
                          {"open unshared", false, false},
                          {"open unshared, read-only", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restore();
        HeldOpen door(c.shared, c.readOnly);
        ASSERT_TRUE(door.Opened());
        const auto before = Rom07();
        ChildRun refused = RunBinary({"7"});
        EXPECT_EQ(refused.exitCode, ExitDatabaseInUse);
        EXPECT_EQ(refused.output, InUseByProgram);
        EXPECT_TRUE(Rom07() == before);

        // The rename of a file another process has open is refused as well.
        DosFile data;
        InitDosFile(data, "ROM07\\ROMFILES.DAT");
        ResetStatus();
        DosRenameFile(data, "ROM07\\ROMFILES.OLD");
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(DosErrorCode, DosSharingViolation);
        ResetStatus();

        door.Close();
        ChildRun after = RunBinary({"7"});
        EXPECT_EQ(after.exitCode, 0) << after.output;
        EXPECT_TRUE(DatabaseIsWhole(records_));
    }
}

// Shared opens of stations still work beside each other while no rebuild runs, and runs on
// different CD-ROMs never block each other.
TEST_F(ConcurrentRun, SharedOpensAndOtherDatabasesAreNotBlocked) {
    HeldOpen station(true, false);
    ASSERT_TRUE(station.Opened());
    auto [code, dos] = OpenInOtherProcess(true, false);
    EXPECT_EQ(code, 0) << "a second shared open was refused: DOS error " << dos;

    station.Close();

    // Another CD-ROM's database is rebuilt while this one's rebuild is in a key pass.
    ASSERT_EQ(::system("mkdir -p ROM08 && cp ROM07/ROMFILES.DAT ROM07/ROMFILES.IX ROM08/"), 0);
    PausedRun first;
    ASSERT_TRUE(first.Start(1, 10));
    ChildRun other = RunBinary({"8"});
    EXPECT_EQ(other.exitCode, 0) << other.output;
    EXPECT_EQ(other.output.rfind("ROM08\\ROMFILES rebuilt: ", 0), 0u) << other.output;
    EXPECT_EQ(first.Finish(), 0);
    EXPECT_TRUE(DatabaseIsWhole(records_));
}

}  // namespace
}  // namespace kevsan::reliability
