// A full disk for real: the door directory lies on a small tmpfs, filled up with a filler file
// so that the rebuild runs out of space at different stages (the new data file, the index,
// the report). The program must report the failure, the old data must survive (the save file
// or a data file marked modified), and once the filler is removed the next run completes with
// every record. Mounting needs root; elsewhere the test is skipped and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/termination.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

// Writes a filler of `bytes` bytes (as far as the disk takes them); answers what it wrote.
int64_t WriteFiller(const char* path, int64_t bytes) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    std::vector<char> block(65536, 'F');
    int64_t done = 0;
    while (done < bytes) {
        size_t n = size_t(std::min<int64_t>(int64_t(block.size()), bytes - done));
        ssize_t w = ::write(fd, block.data(), n);
        if (w <= 0) break;
        done += w;
    }
    ::close(fd);
    return done;
}

int64_t FreeBytes() {
    struct statvfs vfs;
    if (::statvfs(".", &vfs) != 0) return -1;
    return int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
}

TEST(FullDisk, RebuildRunsOutOfSpaceLosesNothingAndCompletesOnceSpaceIsFreed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a size-limited tmpfs";
    test::TestDir dir;
    ASSERT_TRUE(MakeDatabase(DamagedOptions(SanitizerBuild() ? 800 : 2000)));
    const Bytes data = test::ReadFileBytes(DataPath);
    const Bytes index = test::ReadFileBytes(IndexPath);
    RebuildListing();
    ASSERT_TRUE(EngineOk);
    const std::vector<Bytes> records = ReadDatabase().records;
    const int64_t newIndex = test::FileSize(IndexPath);
    const int64_t newData = test::FileSize(DataPath);
    std::printf("[ full disk ] old data %zu, new data %lld, new index %lld bytes\n", data.size(),
                static_cast<long long>(newData), static_cast<long long>(newIndex));
    ASSERT_GT(newIndex, 0);

    ::mkdir("disk", 0777);
    if (::mount("tmpfs", "disk", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0777") != 0)
        GTEST_SKIP() << "root, but mounting a tmpfs was refused here: " << std::strerror(errno);
    const std::string top = dir.path();
    ASSERT_EQ(::chdir("disk"), 0);

    // Free space left after the old database is in place, from "almost nothing" to "enough
    // for the new data file but not for its index as well". The old index is emptied when the
    // new file is made, so its space is free too. A disk without room for the save file beside
    // the new files through the key passes lets the save file go before them, and with it the
    // space it frees (here the older BAK's, which gives way to the save file kept as BAK): every
    // filling below the new data file runs out, the last one completes as it did when the save
    // file always went before the key passes. The sixth
    // filling runs out at the very end of the data pass; there, and in the last one, the old
    // index is an empty file, as after a crash that damaged it.
    struct Level {
        int64_t room;
        bool completes;
    };
    const int64_t dat = int64_t(data.size());
    const Level levels[] = {{4096, false},
                            {dat / 8, false},
                            {dat / 3, false},
                            {dat / 2, false},
                            {newData * 9 / 10, false},
                            {newData - 2048, false},
                            {newData + newIndex / 2, true}};
    int tried = 0, survived = 0;
    for (const Level& level : levels) {
        const int64_t room = level.room;
        SCOPED_TRACE("free space " + std::to_string(room));
        ::unlink("filler");
        ::unlink(SavePath);
        ::unlink(ReportPath);
        ::mkdir("ROM07", 0777);
        test::WriteFileBytes(DataPath, data);
        test::WriteFileBytes(IndexPath, room >= levels[5].room ? Bytes{} : index);
        int64_t avail = FreeBytes();
        ASSERT_GT(avail, room);
        WriteFiller("filler", avail - room);

        ChildRun full = RunBinary({"7"});
        ++tried;
        ASSERT_TRUE(full.exited) << "signal " << full.signal;
        std::string state = LeftoverState(data, records);
        bool outcome = false;
        if (level.completes) {
            EXPECT_EQ(full.exitCode, ExitRebuilt) << full.output;
            EXPECT_EQ(state, "complete");
            ::testing::AssertionResult whole = DatabaseIsWhole(records);
            EXPECT_TRUE(whole);
            outcome = full.exitCode == ExitRebuilt && state == "complete" && whole;
        } else {
            EXPECT_EQ(full.exitCode, ExitRebuildFailed) << full.output;
            EXPECT_NE(full.output.find("ROM07\\ROMFILES was not rebuilt: result "),
                      std::string::npos)
                << full.output;
            EXPECT_TRUE(state == "save file" || state == "marked") << state;
            outcome =
                full.exitCode == ExitRebuildFailed && (state == "save file" || state == "marked");
        }

        ::unlink("filler");
        ChildRun again = RunBinary({"7"});
        EXPECT_TRUE(again.exited && again.exitCode == ExitRebuilt) << again.output;
        ::testing::AssertionResult whole = DatabaseIsWhole(records);
        EXPECT_TRUE(whole);
        std::printf("[ full disk ] %lld bytes free, left %s: %s", static_cast<long long>(room),
                    state.c_str(), full.output.c_str());
        if (outcome && again.exitCode == ExitRebuilt && whole) ++survived;
    }
    ASSERT_EQ(::chdir(top.c_str()), 0);
    ::umount2("disk", MNT_DETACH);
    std::printf("[ full disk ] %d fillings tried, %d survived\n", tried, survived);
    EXPECT_EQ(survived, tried);
}

}  // namespace
}  // namespace kevsan::reliability
