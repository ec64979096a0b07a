// Held-back writes and the read cache of the host layer: what reaches the files and when, the
// order across files after a kill, reads that see held-back bytes, counts of real host calls,
// and faults that hit the held-back writes when they are made for real.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/host_file.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ReadFileBytes;

class HostBufferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearFaultPlan();
        SetHostBuffering(true);
    }
    void TearDown() override {
        SetHostBuffering(false);
        ClearFaultPlan();
    }
    int Create(const char* name) {
        uint16_t err = 0;
        int fd = HostCreate(name, err);
        EXPECT_GE(fd, 0) << err;
        HostBufferFile(fd);
        return fd;
    }
    test::TestDir dir_;
};

Bytes Pattern(uint8_t seed, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

TEST_F(HostBufferTest, WritesAreHeldUntilEachCallThatMustFollowThem) {
    // Every call of the list writes what is held back before it does its own work.
    struct Case {
        const char* what;
        bool (*call)(int fd);
    };
    const Case cases[] = {
        {"commit",
         [](int fd) {
             uint16_t e = 0;
             return HostCommit(fd, e);
         }},
        {"length",
         [](int fd) {
             uint16_t e = 0;
             uint32_t n = 0;
             return HostLength(fd, n, e) && n == 300;
         }},
        {"set length",
         [](int fd) {
             uint16_t e = 0;
             return HostSetLength(fd, 300, e);
         }},
        {"close",
         [](int fd) {
             uint16_t e = 0;
             return HostClose(fd, e);
         }},
        {"rename",
         [](int) {
             uint16_t e = 0;
             return HostRename("A.DAT", "B.DAT", e);
         }},
        {"delete other",
         [](int) {
             uint16_t e = 0;
             int o = HostCreate("C.DAT", e);
             return o >= 0 && HostClose(o, e) && HostDelete("C.DAT", e);
         }},
        {"switch off",
         [](int) {
             SetHostBuffering(false);
             SetHostBuffering(true);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("A.DAT");
        ::unlink("B.DAT");
        int fd = Create("A.DAT");
        Bytes a = Pattern(1, 200), b = Pattern(9, 100);
        uint16_t err = 0;
        ResetHostCallCount();
        ASSERT_EQ(HostWrite(fd, 0, a.data(), 200, err), 200);
        ASSERT_EQ(HostWrite(fd, 200, b.data(), 100, err), 100);
        EXPECT_EQ(HostCallCount(), 0u) << "a held-back write makes no host call";
        EXPECT_TRUE(HostHoldsWrites());
        EXPECT_TRUE(ReadFileBytes("A.DAT").empty());
        ASSERT_TRUE(c.call(fd));
        EXPECT_FALSE(HostHoldsWrites());
        Bytes want = a;
        want.insert(want.end(), b.begin(), b.end());
        const char* name = std::strcmp(c.what, "rename") == 0 ? "B.DAT" : "A.DAT";
        EXPECT_EQ(ReadFileBytes(name), want);
        if (std::strcmp(c.what, "close") != 0) HostClose(fd, err);
    }
}

TEST_F(HostBufferTest, ReadsSeeHeldBackBytesAndRereadsMakeNoHostCall) {
    int fd = Create("A.DAT");
    uint16_t err = 0;
    Bytes base = Pattern(3, 8192);
    ASSERT_EQ(HostWrite(fd, 0, base.data(), 8192, err), 8192);
    ASSERT_TRUE(HostCommit(fd, err));
    Bytes got(128);
    ASSERT_EQ(HostRead(fd, 1000, got.data(), 128, err), 128);  // fills the cache
    Bytes patch = Pattern(77, 40);
    ASSERT_EQ(HostWrite(fd, 1010, patch.data(), 40, err), 40);  // held back, cache updated
    ResetHostCallCount();
    ASSERT_EQ(HostRead(fd, 1000, got.data(), 128, err), 128);
    EXPECT_EQ(HostCallCount(), 0u) << "served from the cache";
    Bytes want(base.begin() + 1000, base.begin() + 1128);
    std::copy(patch.begin(), patch.end(), want.begin() + 10);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(HostHoldsWrites()) << "a cached read needs no held-back write";

    // A read the cache cannot serve that covers held-back bytes writes them first.
    ASSERT_EQ(HostWrite(fd, 8192, patch.data(), 40, err), 40);  // beyond the old end
    EXPECT_TRUE(HostHoldsBytes(fd, 8190, 50));
    Bytes tail(50);
    ASSERT_EQ(HostRead(fd, 8190, tail.data(), 50, err), 42);
    EXPECT_FALSE(HostHoldsWrites());
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), tail.begin() + 2));
    HostClose(fd, err);
}

// A scan that reads a block ahead and then steps back to the sections behind it (the data
// pass's head search and chain reads) is still sequential: it is served by read-ahead windows,
// not by one host read per step.
TEST_F(HostBufferTest, AScanThatStepsBackIsServedByWindows) {
    int fd = Create("A.DAT");
    uint16_t err = 0;
    const uint32_t size = 1u << 20;
    Bytes base = Pattern(5, size);
    ASSERT_EQ(HostWrite(fd, 0, base.data(), size, err), int32_t(size));
    ASSERT_TRUE(HostCommit(fd, err));
    ResetHostCallCount();
    Bytes block(1024), section(128);
    uint32_t steps = 0;
    for (uint32_t pos = 128; pos + 1024 <= size; pos += 512, ++steps) {
        ASSERT_EQ(HostRead(fd, pos, block.data(), 1024, err), 1024) << pos;
        ASSERT_TRUE(std::equal(block.begin(), block.end(), base.begin() + pos)) << pos;
        // The head was found 384 bytes on; its chain lies just behind it.
        for (uint32_t back = pos + 256; back >= pos; back -= 128) {
            ASSERT_EQ(HostRead(fd, back, section.data(), 128, err), 128) << back;
            ASSERT_TRUE(std::equal(section.begin(), section.end(), base.begin() + back)) << back;
        }
    }
    ASSERT_GT(steps, 2000u);
    // One window of 64 KiB per 62 KiB or so of progress: about 17 reads for the whole file.
    EXPECT_LE(HostCallCount(), 40u);
    HostClose(fd, err);
}

// Kills a child at every host call of a run that writes to two files in turn: the files must
// then hold a prefix of the writes made, in the order they were made.
TEST_F(HostBufferTest, AKillLeavesAPrefixOfTheWritesAcrossFiles) {
    auto run = [](bool buffered) {
        SetHostBuffering(buffered);
        uint16_t err = 0;
        int a = HostCreate("A.DAT", err), b = HostCreate("B.DAT", err);
        HostBufferFile(a);
        HostBufferFile(b);
        for (uint8_t i = 0; i < 60; ++i) {
            uint8_t v[16];
            std::memset(v, i + 1, sizeof v);
            HostWrite(i % 3 == 0 ? b : a, uint32_t(i) * 16u, v, 16, err);
            if (i % 20 == 19) HostCommit(a, err);
        }
        HostClose(a, err);
        HostClose(b, err);
    };
    ResetHostCallCount();
    run(true);
    const uint64_t calls = HostCallCount();
    ASSERT_GT(calls, 6u);
    ASSERT_LT(calls, 60u) << "held-back writes were joined";
    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE(at);
        ::unlink("A.DAT");
        ::unlink("B.DAT");
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetFaultPlan(FaultPlan{HostCall::Any, at, false, FaultKind::Kill});
            run(true);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // Write i put the byte i + 1 at i * 16 of its file; find the first write missing.
        Bytes fa = ReadFileBytes("A.DAT"), fb = ReadFileBytes("B.DAT");
        int firstMissing = 60;
        for (int i = 0; i < 60; ++i) {
            const Bytes& f = i % 3 == 0 ? fb : fa;
            size_t at16 = size_t(i) * 16;
            bool there = f.size() >= at16 + 16 && f[at16] == uint8_t(i + 1);
            if (!there && firstMissing == 60) firstMissing = i;
            if (there) {
                EXPECT_LT(i, firstMissing) << "write " << i << " landed after a lost one";
            }
        }
    }
}

TEST_F(HostBufferTest, AFailingHeldBackWriteStopsTheQueueAndLaterWritesFail) {
    int fd = Create("A.DAT");
    uint16_t err = 0;
    Bytes one = Pattern(1, 64), two = Pattern(2, 64);
    ASSERT_EQ(HostWrite(fd, 0, one.data(), 64, err), 64);
    ASSERT_EQ(HostWrite(fd, 4096, two.data(), 64, err), 64);  // a queue entry of its own
    SetFaultPlan(FaultPlan{HostCall::Write, 1, false, FaultKind::Fail, DosGeneralFailure});
    err = 0;
    EXPECT_EQ(HostWriteHeld(err), HeldWrites::Failed);
    EXPECT_EQ(err, DosGeneralFailure);
    EXPECT_EQ(FaultHits(), 1u) << "the fault hit the real write";
    EXPECT_TRUE(ReadFileBytes("A.DAT").empty()) << "nothing after the failed write landed";
    err = 0;
    EXPECT_EQ(HostWrite(fd, 0, one.data(), 64, err), -1);
    EXPECT_EQ(err, DosGeneralFailure);
    HostClose(fd, err);

    // A short held-back write (a full disk) reads as short for the writes that follow.
    SetHostBuffering(true);
    fd = Create("B.DAT");
    ASSERT_EQ(HostWrite(fd, 0, one.data(), 64, err), 64);
    SetFaultPlan(FaultPlan{HostCall::Write, 1, false, FaultKind::Short});
    EXPECT_EQ(HostWriteHeld(err), HeldWrites::Short);
    EXPECT_EQ(HostWrite(fd, 64, two.data(), 64, err), 0);
    EXPECT_EQ(ReadFileBytes("B.DAT").size(), 32u);
    HostClose(fd, err);
}

TEST_F(HostBufferTest, UnregisteredAndDoublyOpenedFilesAreNeverBuffered) {
    uint16_t err = 0;
    int plain = HostCreate("P.DAT", err);  // not registered: written at once
    Bytes v = Pattern(5, 32);
    ResetHostCallCount();
    ASSERT_EQ(HostWrite(plain, 0, v.data(), 32, err), 32);
    EXPECT_EQ(HostCallCount(), 1u);
    EXPECT_EQ(ReadFileBytes("P.DAT"), v);

    int fd = Create("A.DAT");
    ASSERT_EQ(HostWrite(fd, 0, v.data(), 32, err), 32);
    EXPECT_TRUE(HostHoldsWrites());
    // A second open of the same file ends the buffering of the first: both see one file.
    int second = HostOpen("A.DAT", false, err);
    ASSERT_GE(second, 0);
    EXPECT_FALSE(HostHoldsWrites());
    HostBufferFile(second);  // refused: the first is open too
    ResetHostCallCount();
    ASSERT_EQ(HostWrite(fd, 32, v.data(), 32, err), 32);
    ASSERT_EQ(HostWrite(second, 64, v.data(), 32, err), 32);
    EXPECT_EQ(HostCallCount(), 2u) << "neither open is buffered";
    Bytes back(96);
    ASSERT_EQ(HostRead(second, 0, back.data(), 96, err), 96);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), back.begin() + 32));
    HostClose(second, err);
    HostClose(fd, err);
    HostClose(plain, err);
}

}  // namespace
}  // namespace kevsan
