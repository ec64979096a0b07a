// The run lock between real processes: any number of shared holders or one exclusive one, the
// kernel's release when a holder is killed, and a rebuild's lock that follows its files from
// the data file to the save file and on to the new data file.
#include "platform/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host_file.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

const char* const Db = "ROM07\\ROMFILES";

// What TakeRunLock answers in another process: 0 Taken, 1 Busy, 2 Failed; +10 when err was
// a sharing violation. The test binary runs again for it (a forked child would share this
// process's lock descriptions); the work is done before main, in the static object below.
int TakeInChild(RunLockMode mode) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KEVSAN_RUN_LOCK_CHILD", mode == RunLockMode::Shared ? "shared" : "exclusive", 1);
        ::execl("/proc/self/exe", "run_lock_child", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ChildTake {
    ChildTake() {
        const char* mode = std::getenv("KEVSAN_RUN_LOCK_CHILD");
        if (mode == nullptr) return;
        uint16_t err = 0;
        RunLockResult r = TakeRunLock(
            Db, std::string(mode) == "shared" ? RunLockMode::Shared : RunLockMode::Exclusive, err);
        ::_exit(int(r) + (err == DosSharingViolation ? 10 : 0));
    }
} g_childTake;

class RunLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir("ROM07", 0777), 0);
        test::WriteFileBytes("ROM07/ROMFILES.DAT", std::vector<uint8_t>(256, 0));
    }
    void TearDown() override { ReleaseRunLock(Db); }
    test::TestDir dir_;
};

TEST_F(RunLockTest, SharedHoldersTogetherExclusiveAlone) {
    struct Case {
        RunLockMode held;
        RunLockMode asked;
        int answer;
    };
    const Case cases[] = {{RunLockMode::Shared, RunLockMode::Shared, 0},
                          {RunLockMode::Shared, RunLockMode::Exclusive, 1},
                          {RunLockMode::Exclusive, RunLockMode::Shared, 1},
                          {RunLockMode::Exclusive, RunLockMode::Exclusive, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.held) * 10 + int(c.asked));
        uint16_t err = 0;
        ASSERT_EQ(TakeRunLock(Db, c.held, err), RunLockResult::Taken);
        EXPECT_TRUE(RunLockHeld(Db));
        EXPECT_EQ(TakeInChild(c.asked), c.answer);
        ReleaseRunLock(Db);
        EXPECT_FALSE(RunLockHeld(Db));
        EXPECT_EQ(TakeInChild(c.asked), 0) << "not released";
    }
}

TEST_F(RunLockTest, KilledHolderLeavesTheLockFree) {
    int up[2];
    ASSERT_EQ(::pipe(up), 0);
    std::fflush(nullptr);
    pid_t holder = ::fork();
    if (holder == 0) {
        uint16_t err = 0;
        char c = TakeRunLock(Db, RunLockMode::Exclusive, err) == RunLockResult::Taken ? 't' : 'x';
        (void)!::write(up[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 't');
    EXPECT_EQ(TakeInChild(RunLockMode::Exclusive), 1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    uint16_t err = 0;
    EXPECT_EQ(TakeRunLock(Db, RunLockMode::Exclusive, err), RunLockResult::Taken);
    ::close(up[0]);
    ::close(up[1]);
}

// The steps of a rebuild: the data file becomes the save file, a new data file is made, the
// lock is refreshed, the save file goes away. At every step another run is refused.
TEST_F(RunLockTest, LockFollowsARebuildsFiles) {
    uint16_t err = 0;
    ASSERT_EQ(TakeRunLock(Db, RunLockMode::Exclusive, err), RunLockResult::Taken);
    EXPECT_EQ(TakeInChild(RunLockMode::Exclusive), 1);
    ASSERT_TRUE(HostRename("ROM07\\ROMFILES.DAT", "ROM07\\ROMFILES.SAV", err));
    EXPECT_EQ(TakeInChild(RunLockMode::Exclusive), 1) << "the save file is unguarded";
    int fd = HostCreate("ROM07\\ROMFILES.DAT", err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TakeInChild(RunLockMode::Shared), 1) << "the save file is unguarded";
    ASSERT_EQ(RefreshRunLock(Db, err), RunLockResult::Taken);
    ASSERT_TRUE(HostDelete("ROM07\\ROMFILES.SAV", err));
    EXPECT_EQ(TakeInChild(RunLockMode::Exclusive), 1) << "the new data file is unguarded";
    ASSERT_TRUE(HostClose(fd, err));
    EXPECT_EQ(TakeInChild(RunLockMode::Exclusive), 1) << "the lock went with the close";
    ReleaseRunLock(Db);
    EXPECT_EQ(TakeInChild(RunLockMode::Exclusive), 0);
}

// An open of the data file in compatibility mode by another process refuses the exclusive lock
// with a sharing violation; the shared lock of a check is not concerned.
TEST_F(RunLockTest, ExclusiveLockRefusedBesideAnOpenElsewhere) {
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    std::fflush(nullptr);
    pid_t other = ::fork();
    if (other == 0) {
        uint16_t err = 0;
        int fd = HostOpen("ROM07\\ROMFILES.DAT", true, err, ShareMode::DenyNone);
        char c = fd >= 0 ? 'o' : 'x';
        (void)!::write(up[1], &c, 1);
        (void)!::read(down[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    uint16_t err = 0;
    EXPECT_EQ(TakeRunLock(Db, RunLockMode::Exclusive, err), RunLockResult::Busy);
    EXPECT_EQ(err, DosSharingViolation);
    EXPECT_FALSE(RunLockHeld(Db));
    EXPECT_EQ(TakeRunLock(Db, RunLockMode::Shared, err), RunLockResult::Taken);
    (void)!::write(down[1], "g", 1);
    ::waitpid(other, nullptr, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
}

}  // namespace
}  // namespace kevsan
