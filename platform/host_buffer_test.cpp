// Held-back writes and the read cache of the host layer: what reaches the files and when, the
// order across files after a kill, reads that see held-back bytes, counts of real host calls,
// and faults that hit the held-back writes when they are made for real.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/block_cache.h"
#include "platform/flush_ahead.h"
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
    // B.DAT buffered and U.DAT not registered (every call goes to the host), both made anew, to
    // take the same calls.
    void CreateTwins(int& fb, int& fu) {
        ::unlink("B.DAT");
        ::unlink("U.DAT");
        fb = Create("B.DAT");
        uint16_t err = 0;
        fu = HostCreate("U.DAT", err);
        ASSERT_GE(fu, 0);
    }
    test::TestDir dir_;
};

Bytes Pattern(uint8_t seed, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// The same bytes written at pos to both twins (CreateTwins), each write taking all of them.
void WriteTwins(int fb, int fu, uint32_t pos, const Bytes& v) {
    uint16_t err = 0;
    const uint32_t count = uint32_t(v.size());
    ASSERT_EQ(HostWrite(fb, pos, v.data(), count, err), int32_t(count));
    ASSERT_EQ(HostWrite(fu, pos, v.data(), count, err), int32_t(count));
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

    // A read that needs the host for some of its bytes takes the rest from the cache: the bytes
    // written stay unwritten until a call that must follow them.
    ASSERT_EQ(HostWrite(fd, 8192, patch.data(), 40, err), 40);  // beyond the old end
    EXPECT_TRUE(HostHoldsBytes(fd, 8190, 50));
    EXPECT_FALSE(HostHoldsBytes(fd, 4096, 50));
    Bytes tail(50);
    ASSERT_EQ(HostRead(fd, 8190, tail.data(), 50, err), 42);
    EXPECT_TRUE(HostHoldsWrites());
    EXPECT_TRUE(std::equal(base.begin() + 8190, base.end(), tail.begin()));
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), tail.begin() + 2));
    EXPECT_EQ(ReadFileBytes("A.DAT"), base);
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

// Runs `run` once whole, noting the host call count as each of its commits returned, then again
// in a child killed at each of its host calls in turn, with `files` removed first; `check` gets
// the kill's call and how many commits had returned before it.
void KillAtEveryHostCall(const std::vector<const char*>& files,
                         const std::function<void(std::vector<uint64_t>*)>& run,
                         const std::function<void(uint64_t at, size_t commits)>& check) {
    ResetHostCallCount();
    std::vector<uint64_t> commitCalls;
    run(&commitCalls);
    const uint64_t calls = HostCallCount();
    ASSERT_EQ(commitCalls.size(), 4u);
    ASSERT_LT(calls, 40u) << "writes were merged";
    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE(at);
        for (const char* f : files) ::unlink(f);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetFaultPlan(FaultPlan{HostCall::Any, at, false, FaultKind::Kill});
            run(nullptr);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        size_t commits = 0;
        while (commits < commitCalls.size() && commitCalls[commits] < at) ++commits;
        check(at, commits);
    }
}

// Kills a child at every host call of a run that writes to two files in turn and commits one of
// them now and then. Whatever the order the cache wrote in, every write made before a commit
// that returned is in the file, and no byte holds anything that was not written.
TEST_F(HostBufferTest, AKillKeepsEveryWriteBeforeACommitThatReturned) {
    // Write i puts the byte i + 1 at (i * 7 % 60) * 16 of its file, so that the order of the
    // positions is not the order of the writes; later writes go over earlier ones' places.
    auto run = [](std::vector<uint64_t>* commitCalls) {
        uint16_t err = 0;
        int a = HostCreate("A.DAT", err), b = HostCreate("B.DAT", err);
        HostBufferFile(a);
        HostBufferFile(b);
        for (uint8_t i = 0; i < 90; ++i) {
            uint8_t v[16];
            std::memset(v, i + 1, sizeof v);
            HostWrite(i % 3 == 0 ? b : a, uint32_t(i * 7 % 60) * 16u, v, 16, err);
            if (i % 20 == 19) {
                HostCommit(a, err);
                if (commitCalls != nullptr) commitCalls->push_back(HostCallCount());
            }
        }
        HostClose(a, err);
        HostClose(b, err);
    };
    KillAtEveryHostCall({"A.DAT", "B.DAT"}, run, [](uint64_t, size_t commits) {
        // Writes to A up to the last commit that returned before the kill.
        const int committed = int(commits) * 20;
        Bytes fa = ReadFileBytes("A.DAT"), fb = ReadFileBytes("B.DAT");
        for (int slot = 0; slot < 60; ++slot) {
            // The values write i may have left at this slot of A, and the one it must hold.
            int mustHold = 0;
            std::vector<uint8_t> allowed{0};
            for (int i = 0; i < 90; ++i) {
                if (i % 3 == 0 || i * 7 % 60 != slot) continue;
                if (i < committed) {
                    mustHold = i + 1;
                    allowed.assign(1, uint8_t(i + 1));
                } else {
                    allowed.push_back(uint8_t(i + 1));
                }
            }
            const size_t at16 = size_t(slot) * 16;
            const uint8_t have = fa.size() >= at16 + 16 ? fa[at16] : 0;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), have), allowed.end())
                << "slot " << slot << " holds " << int(have) << ", must hold " << mustHold;
            if (fa.size() >= at16 + 16) {
                EXPECT_TRUE(std::all_of(fa.begin() + at16, fa.begin() + at16 + 16,
                                        [&](uint8_t x) { return x == have; }))
                    << "slot " << slot << " is torn";
            }
        }
        for (size_t i = 0; i < fb.size(); ++i)
            ASSERT_TRUE(fb[i] == 0 || fb[i] % 3 == 1) << "B holds a byte never written to it";
    });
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

// Dirty blocks written in no order lie in slots that are not neighbours: their write-back is
// still one host write of the joined bytes, gathered from the blocks, and a fault at that write
// acts on it as on one write of those bytes: it fails whole, or comes short at its half; a disk
// that fills up inside a block keeps the bytes before that point.
TEST_F(HostBufferTest, AJoinedWriteBackIsOneHostWriteGatheredFromItsBlocks) {
    struct Case {
        const char* what;
        FaultKind fault;  // None: no fault
        rlim_t room;      // largest file the disk takes; 0: no limit
        HeldWrites result;
        size_t kept;  // bytes the file holds afterwards
    };
    const uint32_t total = 5 * 1024 + 300;  // five whole blocks and a part of a sixth
    const Case cases[] = {
        {"written", FaultKind::None, 0, HeldWrites::Written, total},
        {"failed", FaultKind::Fail, 0, HeldWrites::Failed, 0},
        {"short", FaultKind::Short, 0, HeldWrites::Short, total / 2},
        {"disk full", FaultKind::None, 2500, HeldWrites::Short, 2500},
    };
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    const Bytes bytes = Pattern(5, total);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetHostBuffering(true);
        ::unlink("A.DAT");
        int fd = Create("A.DAT");
        uint16_t err = 0;
        for (uint32_t block : {3u, 1u, 4u, 0u, 2u}) {
            ASSERT_EQ(HostWrite(fd, block * 1024, bytes.data() + block * 1024, 1024, err), 1024);
        }
        ASSERT_EQ(HostWrite(fd, 5 * 1024, bytes.data() + 5 * 1024, 300, err), 300);
        ResetHostCallCount();
        if (c.fault != FaultKind::None)
            SetFaultPlan(FaultPlan{HostCall::Write, 1, false, c.fault, DosGeneralFailure});
        struct rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        if (c.room != 0) {
            struct rlimit limit = saved;
            limit.rlim_cur = c.room;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        err = 0;
        const HeldWrites result = HostWriteHeld(err);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(result, c.result);
        if (c.result == HeldWrites::Failed) {
            EXPECT_EQ(err, DosGeneralFailure);
        }
        EXPECT_EQ(HostCallCount(HostCall::Write), 1u);
        ClearFaultPlan();
        const Bytes want(bytes.begin(), bytes.begin() + long(c.kept));
        EXPECT_EQ(ReadFileBytes("A.DAT"), want);
        // The cache answers what the file holds: nothing the write could not take is left.
        Bytes got(total, 0xEE);
        EXPECT_EQ(HostRead(fd, 0, got.data(), total, err), int32_t(c.kept));
        got.resize(c.kept);
        EXPECT_EQ(got, want);
        HostClose(fd, err);
    }
    ::sigaction(SIGXFSZ, &old, nullptr);
}

// A buffered file answers every read as the same file unbuffered would after the same writes:
// a read in a hole that a later write left before it gives zeros, a read that runs into the
// file's end stops there. Each case runs its writes on a buffered and an unbuffered file and
// compares every read.
TEST_F(HostBufferTest, ReadsAnswerWhatAnUnbufferedFileWould) {
    struct Op {
        char kind;  // 'w' write, 'r' read, 'b' write-back of the buffered file
        uint32_t pos, count;
    };
    struct Case {
        const char* what;
        std::vector<Op> ops;
    };
    const Case cases[] = {
        {"read in a hole before a write that extends the file",
         {{'w', 0, 100}, {'w', 5000, 100}, {'r', 1000, 100}, {'r', 4990, 200}}},
        {"read across the end of a held-back extension",
         {{'w', 0, 3000}, {'w', 9000, 10}, {'r', 8000, 2000}, {'r', 9005, 100}}},
        {"read of a hole in an empty file", {{'w', 70000, 1}, {'r', 0, 2048}, {'r', 65536, 4096}}},
        {"read past the end", {{'w', 0, 10}, {'r', 5, 100}, {'r', 10, 10}, {'r', 4000, 10}}},
        {"a write that starts a block at the end, a later one that completes it",
         {{'w', 0, 1000},
          {'w', 1000, 500},
          {'r', 0, 2048},
          {'w', 1500, 548},
          {'r', 900, 1200},
          {'b', 0, 0},
          {'w', 2048, 10},
          {'r', 1000, 2000}}},
        {"a write past the end leaves zeros before and after it in its block",
         {{'w', 0, 100}, {'w', 2100, 100}, {'r', 0, 3000}, {'w', 3000, 100}, {'r', 2000, 1200}}},
        {"a write past the end of a written-back block",
         {{'w', 0, 1500}, {'b', 0, 0}, {'w', 1800, 10}, {'r', 1000, 1000}, {'r', 1400, 200}}},
        {"appends in record-sized writes",
         {{'w', 0, 510},
          {'w', 510, 510},
          {'w', 1020, 510},
          {'w', 1530, 510},
          {'r', 1000, 1100},
          {'w', 2040, 510},
          {'b', 0, 0},
          {'w', 2550, 510},
          {'w', 3060, 510},
          {'r', 0, 4000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fb = -1, fu = -1;
        ASSERT_NO_FATAL_FAILURE(CreateTwins(fb, fu));
        uint16_t err = 0;
        uint8_t seed = 1;
        for (const Op& op : c.ops) {
            if (op.kind == 'b') {
                ASSERT_TRUE(HostCommit(fb, err));
                continue;
            }
            if (op.kind == 'w') {
                Bytes v = Pattern(seed++, op.count);
                ASSERT_NO_FATAL_FAILURE(WriteTwins(fb, fu, op.pos, v));
                continue;
            }
            Bytes b(op.count, 0xEE), u(op.count, 0xEE);
            int32_t nb = HostRead(fb, op.pos, b.data(), op.count, err);
            int32_t nu = HostRead(fu, op.pos, u.data(), op.count, err);
            EXPECT_EQ(nb, nu) << "read at " << op.pos;
            EXPECT_EQ(b, u) << "read at " << op.pos;
        }
        HostClose(fb, err);
        HostClose(fu, err);
        EXPECT_EQ(ReadFileBytes("B.DAT"), ReadFileBytes("U.DAT"));
    }
}

// A read longer than a read-ahead window serves (a whole DOS transfer, as the data pass's head
// search makes) is one host read straight into the caller's buffer, whatever of its bytes are
// cached, written and held back, or past the host's end: it answers what the unbuffered file
// answers, takes no block, and an injected failure or short read is that read's own.
TEST_F(HostBufferTest, ALongReadIsOneHostReadIntoTheCallersBuffer) {
    constexpr uint32_t Long = 65408;  // 511 sections of 128 bytes
    constexpr uint64_t Any = UINT64_MAX;
    struct Op {
        // 'w' write, 'a' appends, 'r' short read (caches blocks), 'o' closed and opened again
        // (nothing of it cached)
        char kind;
        uint32_t pos, count;
    };
    struct Case {
        const char* what;
        std::vector<Op> before;
        uint32_t at;         // the long read
        uint64_t hostReads;  // that it makes (Any: partly served by the tail run, whose start
                             // the test does not know)
    };
    const Case cases[] = {
        {"every byte on the host", {{'w', 0, 300000}, {'o', 0, 0}}, 70000, 1},
        {"blocks of it cached clean",
         {{'w', 0, 300000}, {'o', 0, 0}, {'r', 70500, 2000}, {'r', 100000, 300}},
         70000,
         1},
        {"dirty blocks within it and around its ends",
         {{'w', 0, 300000}, {'o', 0, 0}, {'w', 69900, 200}, {'w', 90000, 3000}, {'w', 135300, 300}},
         70000,
         1},
        {"held-back bytes past the host's end",
         {{'w', 0, 80000}, {'o', 0, 0}, {'w', 80000, 30000}},
         60000,
         1},
        {"wholly past the host's end", {{'w', 0, 1000}, {'o', 0, 0}, {'w', 1000, 90000}}, 5000, 0},
        {"across the end of an appended file's tail run",
         {{'w', 0, 1024}, {'a', 1024, 2000000}, {'r', 1990000, 100}},
         1700000,
         Any},
        {"reaching past the file's end", {{'w', 0, 100000}, {'o', 0, 0}}, 60000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fb = -1, fu = -1;
        ASSERT_NO_FATAL_FAILURE(CreateTwins(fb, fu));
        uint16_t err = 0;
        uint8_t seed = 3;
        for (const Op& op : c.before) {
            if (op.kind == 'o') {
                ASSERT_TRUE(HostClose(fb, err));
                fb = HostOpen("B.DAT", false, err);
                ASSERT_GE(fb, 0);
                HostBufferFile(fb);
            } else if (op.kind == 'r') {
                Bytes b(op.count);
                ASSERT_EQ(HostRead(fb, op.pos, b.data(), op.count, err), int32_t(op.count));
            } else {
                // 'a': appended in record-sized writes, as the data pass appends its chains.
                const uint32_t piece = op.kind == 'a' ? 512 : op.count;
                for (uint32_t at = op.pos; at < op.pos + op.count; at += piece) {
                    const uint32_t n = std::min(piece, op.pos + op.count - at);
                    Bytes v = Pattern(seed++, n);
                    ASSERT_NO_FATAL_FAILURE(WriteTwins(fb, fu, at, v));
                }
            }
        }
        const uint32_t spanned = blockcache::BlocksSpanned();
        Bytes b(Long, 0xEE), u(Long, 0xEE);
        const uint64_t reads = HostCallCount(HostCall::Read);
        const int32_t nb = HostRead(fb, c.at, b.data(), Long, err);
        if (c.hostReads != Any) {
            EXPECT_EQ(HostCallCount(HostCall::Read) - reads, c.hostReads);
        }
        EXPECT_EQ(nb, HostRead(fu, c.at, u.data(), Long, err));
        EXPECT_EQ(b, u);
        EXPECT_EQ(blockcache::BlocksSpanned(), spanned);  // no block taken for it
        if (c.hostReads > 0 && c.hostReads != Any) {
            for (FaultKind kind : {FaultKind::Fail, FaultKind::Short}) {
                FaultPlan plan;
                plan.call = HostCall::Read;
                plan.at = 1;
                plan.kind = kind;
                SetFaultPlan(plan);
                Bytes f(Long, 0xEE);
                err = 0;
                const int32_t nf = HostRead(fb, c.at, f.data(), Long, err);
                EXPECT_EQ(FaultHits(), 1u);
                ClearFaultPlan();
                if (kind == FaultKind::Fail) {
                    EXPECT_EQ(nf, -1);
                    EXPECT_EQ(err, DosAccessDenied);
                } else {
                    // Half of what the host holds of it, as the host gave it.
                    ASSERT_GT(nf, 0);
                    EXPECT_LT(nf, nb);
                    EXPECT_TRUE(std::equal(f.begin(), f.begin() + nf, u.begin()));
                }
            }
        }
        HostClose(fb, err);
        HostClose(fu, err);
        EXPECT_EQ(ReadFileBytes("B.DAT"), ReadFileBytes("U.DAT"));
    }
}

// A write-back that fails leaves nothing in the cache that the file does not hold: the bytes
// it could not write are dropped, and a read answers what the file holds.
TEST_F(HostBufferTest, AFailedWriteBackDropsWhatItCouldNotWrite) {
    int fd = Create("A.DAT");
    uint16_t err = 0;
    Bytes base = Pattern(3, 4096);
    ASSERT_EQ(HostWrite(fd, 0, base.data(), 4096, err), 4096);
    ASSERT_TRUE(HostCommit(fd, err));
    Bytes got(256);
    ASSERT_EQ(HostRead(fd, 512, got.data(), 256, err), 256);  // cached
    Bytes patch = Pattern(99, 256);
    ASSERT_EQ(HostWrite(fd, 512, patch.data(), 256, err), 256);
    SetFaultPlan(FaultPlan{HostCall::Write, 1, true, FaultKind::Fail, DosGeneralFailure});
    EXPECT_FALSE(HostCommit(fd, err));
    EXPECT_EQ(err, DosGeneralFailure);
    ClearFaultPlan();
    ASSERT_EQ(HostRead(fd, 512, got.data(), 256, err), 256);
    EXPECT_EQ(got, Bytes(base.begin() + 512, base.begin() + 768)) << "the lost bytes are gone";
    EXPECT_EQ(ReadFileBytes("A.DAT"), base);
    HostClose(fd, err);

    // A write-back the cache makes on its own (the clock needs room for a read) and that fails
    // is not forgotten: the commit that follows fails too, however few writes came after it.
    SetHostBuffering(true, 1u << 20);
    {
        Bytes big = Pattern(7, 4u << 20);
        test::WriteFileBytes("B.DAT", big);
    }
    fd = HostOpen("B.DAT", false, err);
    ASSERT_GE(fd, 0);
    HostBufferFile(fd);
    // Dirty blocks that fill a good part of the budget's room, then reads of more blocks than
    // the budget holds, so that the clock meets the dirty ones.
    Bytes v = Pattern(8, 100);
    for (uint32_t i = 0; i < 380; ++i)
        ASSERT_EQ(HostWrite(fd, (4u << 20) + i * 4096, v.data(), 100, err), 100) << i;
    ASSERT_TRUE(HostHoldsWrites());
    SetFaultPlan(FaultPlan{HostCall::Write, 1, true, FaultKind::Fail, DosGeneralFailure});
    Bytes some(3000);
    for (uint32_t at = 1000 * 4096;; at -= 4096) {  // not in order: blocks, not a window
        HostRead(fd, at, some.data(), 3000, err);
        if (at == 0) break;
    }
    ASSERT_GT(FaultHits(), 0u) << "the reads made the cache write back";
    ClearFaultPlan();
    err = 0;
    EXPECT_FALSE(HostCommit(fd, err)) << "dirty blocks were lost";
    EXPECT_EQ(err, DosGeneralFailure);
    HostClose(fd, err);
}

// A write that cannot make one of its blocks present (the host read of a block it only partly
// covers fails) changes nothing: the blocks taken for its other parts are given back, so that
// reads still answer what the file holds, and the same write made again lands whole.
TEST_F(HostBufferTest, AWriteThatCannotReadItsLastBlockChangesNothing) {
    const FaultKind faults[] = {FaultKind::Fail, FaultKind::Short};
    const Bytes base = Pattern(3, 8192);
    const Bytes patch = Pattern(40, 2476);  // [1024, 3500): two whole blocks, part of a third
    for (FaultKind fault : faults) {
        SCOPED_TRACE(int(fault));
        SetHostBuffering(true);
        test::WriteFileBytes("A.DAT", base);
        uint16_t err = 0;
        int fd = HostOpen("A.DAT", false, err);
        ASSERT_GE(fd, 0);
        HostBufferFile(fd);
        SetFaultPlan(FaultPlan{HostCall::Read, 1, false, fault, DosGeneralFailure});
        EXPECT_LT(HostWrite(fd, 1024, patch.data(), uint32_t(patch.size()), err), 1);
        EXPECT_EQ(FaultHits(), 1u);
        ClearFaultPlan();
        Bytes two(2048);  // the two blocks the write would have covered whole
        ASSERT_EQ(HostRead(fd, 1024, two.data(), 2048, err), 2048);
        EXPECT_EQ(two, Bytes(base.begin() + 1024, base.begin() + 3072))
            << "the failed write left nothing";
        Bytes got(8192);
        ASSERT_EQ(HostRead(fd, 0, got.data(), 8192, err), 8192);
        EXPECT_EQ(got, base);
        ASSERT_EQ(HostWrite(fd, 1024, patch.data(), uint32_t(patch.size()), err),
                  int32_t(patch.size()));
        Bytes want = base;
        std::copy(patch.begin(), patch.end(), want.begin() + 1024);
        ASSERT_EQ(HostRead(fd, 0, got.data(), 8192, err), 8192);
        EXPECT_EQ(got, want);
        EXPECT_TRUE(HostClose(fd, err));
        EXPECT_EQ(ReadFileBytes("A.DAT"), want);
    }
}

// A read of several blocks takes slots for the missing ones. When taking a slot writes back a
// dirty block of the same read (and could replace it), the read must still answer that block's
// written bytes, not older ones.
TEST_F(HostBufferTest, ABlockWrittenBackAndReplacedWhileARereadTakesSlotsKeepsItsBytes) {
    const Bytes base = Pattern(3, 4u << 20);
    test::WriteFileBytes("B.DAT", base);
    const Bytes patch = Pattern(200, 1024);
    // Opens the file in a fresh 1 MiB cache, writes block 10 (the first slot taken), then reads
    // single blocks far from it, in no order a window would serve, until `fills` reads were
    // made or (fills == 0) the cache had to replace a block: answers the reads made.
    auto prepare = [&](int& fd, uint32_t fills) {
        SetHostBuffering(true, 1u << 20);
        uint16_t err = 0;
        fd = HostOpen("B.DAT", false, err);
        EXPECT_GE(fd, 0) << err;
        HostBufferFile(fd);
        EXPECT_EQ(HostWrite(fd, 10 * 1024, patch.data(), 1024, err), 1024);
        ResetHostCallCount();
        Bytes one(1024);
        uint32_t reads = 0;
        for (uint32_t k = 4000; k > 100 && (fills == 0 || reads < fills); --k) {
            EXPECT_EQ(HostRead(fd, k * 1024, one.data(), 1024, err), 1024);
            ++reads;
            if (fills == 0 && HostCallCount(HostCall::Write) > 0) break;
        }
        return reads;
    };
    int fd = -1;
    uint16_t err = 0;
    const uint32_t full = prepare(fd, 0);  // this read replaced the written block
    ASSERT_GT(HostCallCount(HostCall::Write), 0u) << "the cache never filled";
    ASSERT_TRUE(HostClose(fd, err));
    test::WriteFileBytes("B.DAT", base);
    // The same again, one read short of full: the read of blocks 5 to 20 must replace a block,
    // and the clock's hand is at block 10's slot.
    ASSERT_EQ(prepare(fd, full - 1), full - 1);
    Bytes got(16 * 1024);
    ASSERT_EQ(HostRead(fd, 5 * 1024, got.data(), 16 * 1024, err), 16 * 1024);
    Bytes want(base.begin() + 5 * 1024, base.begin() + 21 * 1024);
    std::copy(patch.begin(), patch.end(), want.begin() + 5 * 1024);
    EXPECT_EQ(got, want);
    ASSERT_TRUE(HostClose(fd, err));
}

// A read of blocks the cache lacks, around a block it holds dirty, reads the missing ones in one
// host read; a fault at that read fails it or brings only the first half of what it asked, and
// keeps nothing in the cache: the next read answers the file as written.
TEST_F(HostBufferTest, AReadAroundADirtyBlockThatFailsOrComesShortKeepsNothing) {
    struct Path {
        const char* what;
        uint32_t at;       // the read, of 4000 bytes
        uint32_t patchAt;  // a held-back write of 300 bytes, within the half a short read gives
    };
    const Path paths[] = {
        // Not at the start of the file: blocks, not a read-ahead window.
        {"blocks", 700, 2100},
        // At the start of the file: a read-ahead window.
        {"window", 0, 600},
    };
    struct Case {
        const char* what;
        FaultKind fault;  // None: no fault
    };
    const Case cases[] = {
        {"read", FaultKind::None}, {"failed", FaultKind::Fail}, {"short", FaultKind::Short}};
    const Bytes base = Pattern(3, 8192);
    const Bytes patch = Pattern(60, 300);
    for (const Path& path : paths) {
        SCOPED_TRACE(path.what);
        Bytes want = base;
        std::copy(patch.begin(), patch.end(), want.begin() + path.patchAt);
        const auto wanted = [&](uint32_t n) {
            return Bytes(want.begin() + path.at, want.begin() + path.at + n);
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SetHostBuffering(true);
            test::WriteFileBytes("A.DAT", base);
            uint16_t err = 0;
            int fd = HostOpen("A.DAT", false, err);
            ASSERT_GE(fd, 0);
            HostBufferFile(fd);
            ASSERT_EQ(HostWrite(fd, path.patchAt, patch.data(), uint32_t(patch.size()), err), 300);
            ResetHostCallCount();
            if (c.fault != FaultKind::None)
                SetFaultPlan(FaultPlan{HostCall::Read, 1, false, c.fault, DosGeneralFailure});
            Bytes got(4000, 0xEE);
            err = 0;
            const int32_t n = HostRead(fd, path.at, got.data(), 4000, err);
            EXPECT_EQ(HostCallCount(HostCall::Read), 1u);
            ClearFaultPlan();
            if (c.fault == FaultKind::Fail) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(err, DosGeneralFailure);
            } else if (c.fault == FaultKind::Short) {
                // Fewer bytes, each what the file holds there: the held-back write included.
                EXPECT_GT(n, int32_t(path.patchAt + 300 - path.at));
                EXPECT_LE(n, 2000);
                got.resize(size_t(std::max(n, 0)));
                EXPECT_EQ(got, wanted(uint32_t(got.size())));
            } else {
                EXPECT_EQ(n, 4000);
                EXPECT_EQ(got, wanted(4000));
            }
            Bytes again(4000);
            ASSERT_EQ(HostRead(fd, path.at, again.data(), 4000, err), 4000);
            EXPECT_EQ(again, wanted(4000));
            EXPECT_TRUE(HostClose(fd, err));
            EXPECT_EQ(ReadFileBytes("A.DAT"), want);
        }
    }
}

// Long random sequences of reads, writes (scattered, in order, across blocks), length changes,
// length queries and write-backs on a buffered file with a small budget, so that blocks are
// replaced, written back in runs and read again, against the same calls on an unbuffered file.
TEST_F(HostBufferTest, RandomCallsWithASmallBudgetMatchAnUnbufferedFile) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        SetHostBuffering(true, 1u << 20);
        int fb = -1, fu = -1;
        ASSERT_NO_FATAL_FAILURE(CreateTwins(fb, fu));
        uint16_t err = 0;
        uint32_t state = seed * 2654435761u;
        auto next = [&state](uint32_t n) {
            state = state * 1103515245u + 12345u;
            return (state >> 8) % n;
        };
        const uint32_t span = 3u << 20;  // three times the budget
        uint32_t appendAt = 0;
        Bytes b, u;
        for (int op = 0; op < 6000; ++op) {
            const uint32_t kind = next(100);
            if (kind < 40) {
                const uint32_t pos = next(span), count = 1 + next(kind < 5 ? 65000 : 3000);
                Bytes v = Pattern(uint8_t(op), count);
                ASSERT_NO_FATAL_FAILURE(WriteTwins(fb, fu, pos, v)) << op;
            } else if (kind < 55) {
                const uint32_t count = 128;
                Bytes v = Pattern(uint8_t(op), count);
                ASSERT_NO_FATAL_FAILURE(WriteTwins(fb, fu, appendAt, v)) << op;
                appendAt = (appendAt + count) % span;
            } else if (kind < 95) {
                const uint32_t pos =
                    kind < 75 ? next(span + 4096) : appendAt - next(4096) % (appendAt + 1);
                const uint32_t count = 1 + next(kind < 60 ? 65520 : 2048);
                b.assign(count, 0xEE);
                u.assign(count, 0xEE);
                const int32_t nb = HostRead(fb, pos, b.data(), count, err);
                const int32_t nu = HostRead(fu, pos, u.data(), count, err);
                ASSERT_EQ(nb, nu) << op << " read at " << pos;
                ASSERT_EQ(b, u) << op << " read at " << pos;
            } else if (kind < 97) {
                const uint32_t length = next(span);
                ASSERT_TRUE(HostSetLength(fb, length, err)) << op;
                ASSERT_TRUE(HostSetLength(fu, length, err)) << op;
            } else if (kind < 99) {
                uint32_t lb = 0, lu = 0;
                ASSERT_TRUE(HostLength(fb, lb, err));
                ASSERT_TRUE(HostLength(fu, lu, err));
                ASSERT_EQ(lb, lu) << op;
            } else {
                ASSERT_EQ(HostWriteHeld(err), HeldWrites::Written) << op;  // as a commit does
            }
        }
        ASSERT_TRUE(HostClose(fb, err));
        HostClose(fu, err);
        EXPECT_EQ(ReadFileBytes("B.DAT"), ReadFileBytes("U.DAT"));
    }
}

// A long file written in order is flushed ahead while it is written; what reaches the next
// commit is then the bytes and nothing else, whether an early flush failed or not.
TEST_F(HostBufferTest, AFileWrittenInOrderIsFlushedAheadAndAFailedFlushFailsItsCommit) {
    const Bytes chunk = Pattern(3, 64 * 1024);
    auto append = [&](int fd, uint32_t& pos, uint32_t bytes) {
        for (uint32_t end = pos + bytes; pos < end; pos += uint32_t(chunk.size())) {
            uint16_t e = 0;
            ASSERT_EQ(HostWrite(fd, pos, chunk.data(), uint32_t(chunk.size()), e),
                      int32_t(chunk.size()))
                << e;
        }
    };
    // The flusher works beside the test: its first flush of the file is waited for.
    auto waitForAFlush = [](uint64_t before) {
        for (int i = 0; i < 500 && EarlyFlushCount() == before; ++i) ::usleep(10'000);
        ASSERT_GT(EarlyFlushCount(), before) << "no early flush of a file written in order";
    };
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        int fd = Create("LONG.DAT");
        ASSERT_GE(fd, 0);
        const uint64_t before = EarlyFlushCount();
        FaultPlan plan;
        plan.earlyFlushFails = failing;
        plan.dosError = DosGeneralFailure;
        SetFaultPlan(plan);
        uint32_t pos = 0;
        append(fd, pos, 16u << 20);
        waitForAFlush(before);
        uint16_t err = 0;
        // The commit waits for a flush still under way; a flush that failed is its failure,
        // reported once, as the system reports a failed write-back once.
        EXPECT_EQ(HostCommit(fd, err), !failing) << err;
        if (failing) {
            EXPECT_EQ(err, DosGeneralFailure);
        }
        ClearFaultPlan();
        EXPECT_TRUE(HostCommit(fd, err)) << err;
        // A failed flush asked for after the last commit fails the close instead.
        if (failing) {
            SetFaultPlan(plan);
            const uint64_t flushed = EarlyFlushCount();
            append(fd, pos, 8u << 20);
            waitForAFlush(flushed);
            ClearFaultPlan();
            EXPECT_FALSE(HostClose(fd, err));
            EXPECT_EQ(err, DosGeneralFailure);
        } else {
            EXPECT_TRUE(HostClose(fd, err)) << err;
        }
        Bytes on = ReadFileBytes("LONG.DAT");
        ASSERT_EQ(on.size(), size_t(pos));
        for (size_t at = 0; at < on.size(); at += chunk.size())
            ASSERT_EQ(std::memcmp(on.data() + at, chunk.data(), chunk.size()), 0) << at;
        uint16_t e = 0;
        ASSERT_TRUE(HostDelete("LONG.DAT", e)) << e;
    }
}

// A file finished early is written back alone and flushed ahead while other files are still
// being written; each file's failed early flush is its own commit's failure, whichever failed
// last, and a file whose flushes went well commits.
TEST_F(HostBufferTest, AFileWrittenBehindIsFlushedAheadAndEachFilesFailedFlushFailsItsCommit) {
    const Bytes bytes = Pattern(7, 40 * 1024);
    auto waitForFlushes = [](uint64_t count) {
        for (int i = 0; i < 500 && EarlyFlushCount() < count; ++i) ::usleep(10'000);
        ASSERT_GE(EarlyFlushCount(), count);
    };
    int a = Create("A.IX"), b = Create("B.IX"), c = Create("C.IX");
    ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
    uint16_t err = 0;
    for (int fd : {a, b, c})
        ASSERT_EQ(HostWrite(fd, 0, bytes.data(), uint32_t(bytes.size()), err),
                  int32_t(bytes.size()));
    // Held until written behind, and then only that file's bytes leave the cache.
    ASSERT_TRUE(HostHoldsBytes(a, 0, uint32_t(bytes.size())));
    uint64_t before = EarlyFlushCount();
    EXPECT_EQ(HostWriteBehind(c, err), HeldWrites::Written) << err;
    EXPECT_FALSE(HostHoldsBytes(c, 0, uint32_t(bytes.size())));
    EXPECT_TRUE(HostHoldsBytes(a, 0, uint32_t(bytes.size())));
    EXPECT_EQ(ReadFileBytes("C.IX"), bytes);
    waitForFlushes(before + 1);

    FaultPlan plan;
    plan.earlyFlushFails = true;
    plan.dosError = DosGeneralFailure;
    SetFaultPlan(plan);
    before = EarlyFlushCount();
    EXPECT_EQ(HostWriteBehind(a, err), HeldWrites::Written) << err;
    waitForFlushes(before + 1);
    EXPECT_EQ(HostWriteBehind(b, err), HeldWrites::Written) << err;
    waitForFlushes(before + 2);
    ClearFaultPlan();
    for (int fd : {a, b}) {
        err = 0;
        EXPECT_FALSE(HostCommit(fd, err)) << "a failed early flush was lost, fd " << fd;
        EXPECT_EQ(err, DosGeneralFailure);
        EXPECT_TRUE(HostCommit(fd, err)) << err;  // reported once
    }
    EXPECT_TRUE(HostCommit(c, err)) << err;
    for (int fd : {a, b, c}) EXPECT_TRUE(HostClose(fd, err)) << err;
    EXPECT_EQ(ReadFileBytes("A.IX"), bytes);
    EXPECT_EQ(ReadFileBytes("B.IX"), bytes);
}

// Files written behind one after another, faster than the flusher takes them, are each flushed
// ahead in turn: none is dropped for another that waits, so each one's failed early flush fails
// its own commit.
TEST_F(HostBufferTest, FilesWrittenBehindInARowAreEachFlushedAhead) {
    const Bytes bytes = Pattern(5, 24 * 1024);
    const char* const names[] = {"W1.IX", "W2.IX", "W3.IX", "W4.IX"};
    std::vector<int> fds;
    uint16_t err = 0;
    for (const char* name : names) {
        fds.push_back(Create(name));
        ASSERT_GE(fds.back(), 0);
        ASSERT_EQ(HostWrite(fds.back(), 0, bytes.data(), uint32_t(bytes.size()), err),
                  int32_t(bytes.size()));
    }
    FaultPlan plan;
    plan.earlyFlushFails = true;
    plan.dosError = DosGeneralFailure;
    SetFaultPlan(plan);
    const uint64_t before = EarlyFlushCount();
    for (int fd : fds) EXPECT_EQ(HostWriteBehind(fd, err), HeldWrites::Written) << err;
    EXPECT_EQ(HostWriteBehind(fds.back(), err), HeldWrites::Written) << err;
    for (int i = 0; i < 500 && EarlyFlushCount() < before + fds.size(); ++i) ::usleep(10'000);
    ClearFaultPlan();
    EXPECT_GE(EarlyFlushCount(), before + fds.size()) << "a file asked for was left out";
    for (int fd : fds) {
        err = 0;
        EXPECT_FALSE(HostCommit(fd, err)) << "a failed early flush was lost, fd " << fd;
        EXPECT_EQ(err, DosGeneralFailure);
        EXPECT_TRUE(HostCommit(fd, err)) << err;
        EXPECT_TRUE(HostClose(fd, err)) << err;
    }
    for (const char* name : names) EXPECT_EQ(ReadFileBytes(name), bytes);
}

// A write-back that fails on the way is the write-behind's own result, and nothing is flushed
// ahead for it.
TEST_F(HostBufferTest, AWriteBehindThatFailsSaysSo) {
    const Bytes bytes = Pattern(9, 8 * 1024);
    for (FaultKind kind : {FaultKind::Fail, FaultKind::Short}) {
        SCOPED_TRACE(int(kind));
        int fd = Create("F.IX");
        ASSERT_GE(fd, 0);
        uint16_t err = 0;
        ASSERT_EQ(HostWrite(fd, 0, bytes.data(), uint32_t(bytes.size()), err),
                  int32_t(bytes.size()));
        SetFaultPlan(FaultPlan{HostCall::Write, 1, false, kind, DosGeneralFailure});
        const uint64_t before = EarlyFlushCount();
        err = 0;
        const HeldWrites r = HostWriteBehind(fd, err);
        ClearFaultPlan();
        if (kind == FaultKind::Fail) {
            EXPECT_EQ(r, HeldWrites::Failed);
            EXPECT_EQ(err, DosGeneralFailure);
        } else {
            EXPECT_EQ(r, HeldWrites::Short);
        }
        ::usleep(20'000);
        EXPECT_EQ(EarlyFlushCount(), before);
        EXPECT_FALSE(HostCommit(fd, err)) << "bytes lost on the way were committed";
        HostClose(fd, err);
        SetHostBuffering(false);  // a failed write-back stays until buffering starts again
        SetHostBuffering(true);
        ASSERT_TRUE(HostDelete("F.IX", err)) << err;
    }
}

// The threads working beside the program block every signal, so that a break reaches the
// main thread, whose waits it must cut short.
TEST(FlushAheadTest, TheFlusherThreadBlocksEverySignal) {
    bool ran = false;
    ASSERT_TRUE(StartQuietThread([](void* flag) { *static_cast<bool*>(flag) = true; }, &ran));
    for (int i = 0; i < 500 && !ran; ++i) ::usleep(10'000);
    ASSERT_TRUE(ran);
    test::TestDir dir;
    SetHostBuffering(true);
    uint16_t err = 0;
    int fd = HostCreate("LONG.DAT", err);
    ASSERT_GE(fd, 0) << err;
    HostBufferFile(fd);
    const uint64_t before = EarlyFlushCount();
    const Bytes chunk = Pattern(5, 64 * 1024);
    for (uint32_t pos = 0; pos < (8u << 20); pos += uint32_t(chunk.size()))
        ASSERT_EQ(HostWrite(fd, pos, chunk.data(), uint32_t(chunk.size()), err),
                  int32_t(chunk.size()));
    for (int i = 0; i < 500 && EarlyFlushCount() == before; ++i) ::usleep(10'000);
    ASSERT_GT(EarlyFlushCount(), before);
    // Every thread but this one: its blocked set, from the kernel's own account.
    int others = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(::gettid())) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) {
                const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
                for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                    EXPECT_TRUE((blocked >> (sig - 1)) & 1u)
                        << "signal " << sig << " in " << task.path();
                ++others;
            }
    }
    EXPECT_GE(others, 1) << "no flusher thread";
    ASSERT_TRUE(HostClose(fd, err)) << err;
    SetHostBuffering(false);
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

namespace kevsan {
namespace {

// Appends `count` bytes of value v at the end `pos` of fd, in writes of `piece` bytes.
void AppendRecords(int fd, uint32_t& pos, uint32_t count, uint32_t piece, uint8_t v) {
    Bytes bytes(piece, v);
    for (uint32_t end = pos + count; pos < end; pos += piece) {
        uint16_t err = 0;
        ASSERT_EQ(HostWrite(fd, pos, bytes.data(), piece, err), int32_t(piece)) << pos;
    }
}

// A file appended at its end (the data pass) keeps its last bytes in one buffer and writes them
// back from there. Random appends of record-sized and longer writes, mixed with rewrites of the
// last bytes, reads within, across and before them, writes before them and past the end (a hole),
// length changes and queries, write-backs and commits, on a buffered file with a small budget
// against the same calls on an unbuffered one.
TEST_F(HostBufferTest, RandomCallsOnAFileAppendedAtItsEndMatchAnUnbufferedFile) {
    // A build with AddressSanitizer takes one seed and fewer calls.
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
#else
    constexpr bool sanitized = false;
#endif
    const uint32_t seeds = sanitized ? 1 : 3;
    const int calls = sanitized ? 800 : 3000;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        SetHostBuffering(true, seed == 1 ? 1u << 20 : 8u << 20);
        int fb = -1, fu = -1;
        ASSERT_NO_FATAL_FAILURE(CreateTwins(fb, fu));
        uint16_t err = 0;
        uint32_t state = seed * 2246822519u;
        auto next = [&state](uint32_t n) {
            state = state * 1103515245u + 12345u;
            return (state >> 8) % n;
        };
        uint32_t length = 0;  // as the unbuffered file has it
        auto write = [&](int op, uint32_t pos, uint32_t count) {
            Bytes v = Pattern(uint8_t(op * 13 + seed), count);
            ASSERT_NO_FATAL_FAILURE(WriteTwins(fb, fu, pos, v)) << op;
            length = std::max(length, pos + count);
        };
        Bytes b, u;
        for (int op = 0; op < calls; ++op) {
            const uint32_t kind = next(1000);
            const uint32_t near = std::min<uint32_t>(length, 300 * 1024);  // the last bytes
            if (kind < 20) {
                // A run of record-sized appends long enough to be kept at the end.
                if (length > (3u << 20)) {
                    const uint32_t to = next(1u << 20);
                    ASSERT_TRUE(HostSetLength(fb, to, err)) << op;
                    ASSERT_TRUE(HostSetLength(fu, to, err)) << op;
                    length = to;
                }
                for (const uint32_t end = length + (600u << 10); length < end;)
                    write(op, length, 1 + next(1500));
            } else if (kind < 600) {
                // Appends; a few longer than the buffer at the end can take.
                const uint32_t count = kind < 30 ? 1 + next(400 * 1024) : 1 + next(1500);
                write(op, length, count);
            } else if (kind < 680) {
                // A rewrite of the last bytes (it may reach past the end), read back with some
                // bytes around it.
                const uint32_t pos = length - next(near + 1), count = 1 + next(2000);
                write(op, pos, count);
                const uint32_t from = pos - std::min(pos, next(3000));
                const uint32_t n = pos + count + next(3000) - from;
                b.assign(n, 0xEE);
                u.assign(n, 0xEE);
                ASSERT_EQ(HostRead(fb, from, b.data(), n, err),
                          HostRead(fu, from, u.data(), n, err));
                ASSERT_EQ(b, u) << op << " read back at " << from;
            } else if (kind < 720) {
                write(op, next(length + 1), 1 + next(3000));
            } else if (kind < 740) {
                write(op, length + 1 + next(5000), 1 + next(700));  // a hole before it
            } else if (kind < 950) {
                const uint32_t pos = kind < 900 ? length - next(near + 1) : next(length + 2000);
                const uint32_t count = 1 + next(kind < 800 ? 66000 : 3000);
                b.assign(count, 0xEE);
                u.assign(count, 0xEE);
                const int32_t nb = HostRead(fb, pos, b.data(), count, err);
                const int32_t nu = HostRead(fu, pos, u.data(), count, err);
                ASSERT_EQ(nb, nu) << op << " read at " << pos;
                ASSERT_EQ(b, u) << op << " read at " << pos;
            } else if (kind < 958) {
                // A scan in order through the last bytes to the end, as a key pass reads.
                const uint32_t step = 1 + next(5000);
                for (uint32_t pos = length - next(near + 1); pos < length; pos += step) {
                    b.assign(step, 0xEE);
                    u.assign(step, 0xEE);
                    const int32_t nb = HostRead(fb, pos, b.data(), step, err);
                    const int32_t nu = HostRead(fu, pos, u.data(), step, err);
                    ASSERT_EQ(nb, nu) << op << " scan at " << pos;
                    ASSERT_EQ(b, u) << op << " scan at " << pos;
                }
            } else if (kind < 965) {
                const uint32_t to = length > (2u << 20) ? next(1u << 20) : length - next(near + 1);
                ASSERT_TRUE(HostSetLength(fb, to, err)) << op;
                ASSERT_TRUE(HostSetLength(fu, to, err)) << op;
                length = to;
            } else if (kind < 975) {
                uint32_t lb = 0, lu = 0;
                ASSERT_TRUE(HostLength(fb, lb, err));
                ASSERT_TRUE(HostLength(fu, lu, err));
                ASSERT_EQ(lb, lu) << op;
            } else if (kind < 995) {
                ASSERT_EQ(HostWriteHeld(err), HeldWrites::Written) << op;
                ASSERT_EQ(ReadFileBytes("B.DAT"), ReadFileBytes("U.DAT")) << op;
            } else {
                ASSERT_TRUE(HostCommit(fb, err)) << op;
            }
        }
        ASSERT_TRUE(HostClose(fb, err));
        HostClose(fu, err);
        EXPECT_EQ(ReadFileBytes("B.DAT"), ReadFileBytes("U.DAT"));
    }
}

// A file read in order into the bytes it keeps at its end (a key pass reading the data file the
// data pass just wrote) is read ahead across their start; writes to those bytes afterwards are
// seen by every read that follows, of the bytes before them, across them and within them.
TEST_F(HostBufferTest, AReadAheadAcrossTheAppendedBytesSeesLaterWritesToThem) {
    SetHostBuffering(true, 1u << 20);
    test::WriteFileBytes("A.DAT", Bytes(100 * 1024, 0x22));
    uint16_t err = 0;
    int fd = HostOpen("A.DAT", false, err);
    ASSERT_GE(fd, 0);
    HostBufferFile(fd);
    uint32_t pos = 100 * 1024;
    AppendRecords(fd, pos, 700 * 1024, 500, 0x22);  // kept at the end after the first 512 KiB
    ASSERT_TRUE(HostCommit(fd, err));
    // Reads of another file in no order fill the blocks, so that those before the kept bytes
    // are replaced and the scan reads them ahead from the host.
    test::WriteFileBytes("B.DAT", Bytes(3u << 20, 0x99));  // three times the budget
    int other = HostOpen("B.DAT", true, err);
    ASSERT_GE(other, 0);
    HostBufferFile(other);
    Bytes some(3000);
    for (uint32_t at = 700 * 4096;; at -= 4096) {
        ASSERT_EQ(HostRead(other, at, some.data(), 3000, err), 3000);
        if (at == 0) break;
    }
    Bytes got(4000);
    ResetHostCallCount();
    for (uint32_t at = 0; at < 700 * 1024; at += 4000)
        ASSERT_EQ(HostRead(fd, at, got.data(), 4000, err), 4000) << at;
    ASSERT_GT(HostCallCount(HostCall::Read), 0u);
    const Bytes patch(100, 0x77);
    for (uint32_t at = 560 * 1024 + 3; at < 800 * 1024; at += 9 * 1024) {
        SCOPED_TRACE(at);
        ASSERT_EQ(HostWrite(fd, at, patch.data(), 100, err), 100);
        for (uint32_t from : {at - 900, at, at + 50}) {
            ASSERT_EQ(HostRead(fd, from, got.data(), 1000, err), 1000);
            for (uint32_t i = 0; i < 1000; ++i)
                ASSERT_EQ(got[i], from + i >= at && from + i < at + 100 ? 0x77 : 0x22)
                    << "byte " << from + i;
        }
    }
    ASSERT_TRUE(HostClose(fd, err));
    HostClose(other, err);
}

// Appending at the end makes few, large host writes and no host read: 4 MiB of 500-byte
// records, after a header written at the start as a data file has it, are written back in
// pieces of at least 128 KiB, and reads of what was just appended make no host call. Appends
// held back in the buffer count as held writes until the commit that writes them.
TEST_F(HostBufferTest, AFileAppendedAtItsEndIsWrittenBackInFewLargeWrites) {
    int fd = Create("A.DAT");
    uint16_t err = 0;
    Bytes header(500, 0x11);
    ASSERT_EQ(HostWrite(fd, 0, header.data(), 500, err), 500);
    ResetHostCallCount();
    uint32_t pos = 500;
    const uint32_t total = 4u << 20;
    AppendRecords(fd, pos, total, 500, 0x22);
    Bytes got(1500);
    ASSERT_EQ(HostRead(fd, pos - 1500, got.data(), 1500, err), 1500);
    EXPECT_EQ(got, Bytes(1500, 0x22));
    EXPECT_EQ(HostCallCount(HostCall::Read), 0u);
    ASSERT_TRUE(HostCommit(fd, err)) << err;
    const uint64_t writes = HostCallCount(HostCall::Write);
    // Appends after the commit are held back, and said to be (a rename or close must write them
    // back first).
    EXPECT_FALSE(HostHoldsWrites());
    AppendRecords(fd, pos, 5000, 500, 0x22);
    EXPECT_TRUE(HostHoldsWrites());
    EXPECT_TRUE(HostHoldsBytes(fd, pos - 100, 50));
    EXPECT_FALSE(HostHoldsBytes(fd, 1000, 50));
    ASSERT_TRUE(HostCommit(fd, err)) << err;
    EXPECT_FALSE(HostHoldsWrites());
    EXPECT_FALSE(HostHoldsBytes(fd, pos - 100, 50));
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, 2 + total / (128 * 1024)) << "the appends were written back in pieces";
    Bytes want(pos, 0x22);
    std::fill(want.begin(), want.begin() + 500, 0x11);
    EXPECT_EQ(ReadFileBytes("A.DAT"), want);
    HostClose(fd, err);
}

// A write-back of the appended bytes that fails or comes short, whatever makes it (the buffer
// filling up, a commit, a commit after a write that reached into them from before and made them
// blocks, the appends of another file that take the buffer over), drops what it could not write:
// the call that made it fails, every later write fails, the commit after it fails, and reads
// answer what the file holds.
TEST_F(HostBufferTest, AFailedWriteBackOfAppendedBytesDropsThemAndLaterWritesFail) {
    enum class Trigger { Fill, Commit, WriteBefore, OtherFileAppends };
    struct Case {
        const char* what;
        Trigger trigger;
        FaultKind fault;
    };
    const Case cases[] = {
        {"buffer fills, fails", Trigger::Fill, FaultKind::Fail},
        {"buffer fills, short", Trigger::Fill, FaultKind::Short},
        {"commit, fails", Trigger::Commit, FaultKind::Fail},
        {"commit, short", Trigger::Commit, FaultKind::Short},
        {"write into them, commit, fails", Trigger::WriteBefore, FaultKind::Fail},
        {"write into them, commit, short", Trigger::WriteBefore, FaultKind::Short},
        {"other file, fails", Trigger::OtherFileAppends, FaultKind::Fail},
        {"other file, short", Trigger::OtherFileAppends, FaultKind::Short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetHostBuffering(true);
        ::unlink("A.DAT");
        ::unlink("B.DAT");
        int fd = Create("A.DAT");
        int other = Create("B.DAT");
        uint16_t err = 0;
        uint32_t pos = 0, otherPos = 0;
        AppendRecords(fd, pos, 600 * 1024, 400, 0x33);  // kept at the end after 512 KiB
        ASSERT_TRUE(HostCommit(fd, err));
        AppendRecords(fd, pos, 20 * 1024, 400, 0x44);  // held back
        AppendRecords(other, otherPos, 20 * 1024, 400, 0x55);
        SetFaultPlan(FaultPlan{HostCall::Write, 1, false, c.fault, DosGeneralFailure});
        const int32_t failedWrite = c.fault == FaultKind::Short ? 0 : -1;
        Bytes v(400, 0x66);
        switch (c.trigger) {
            case Trigger::Fill: {
                int32_t r = 400;
                for (int i = 0; i < 1000 && r == 400; ++i, pos += 400)
                    r = HostWrite(fd, pos, v.data(), 400, err);
                EXPECT_EQ(r, failedWrite);
                break;
            }
            case Trigger::Commit:
                EXPECT_FALSE(HostCommit(fd, err));
                break;
            case Trigger::WriteBefore: {
                // From before the first 512 KiB to well past them: into the kept bytes, which
                // become blocks; the commit writes them back.
                Bytes wide(64 * 1024, 0x66);
                EXPECT_EQ(HostWrite(fd, 500 * 1024, wide.data(), 64 * 1024, err), 64 * 1024);
                EXPECT_EQ(FaultHits(), 0u);
                EXPECT_FALSE(HostCommit(fd, err));
                break;
            }
            case Trigger::OtherFileAppends:
                // The other file's appends take the buffer over after a run of their own.
                for (int i = 0; i < 2000 && FaultHits() == 0; ++i, otherPos += 400)
                    HostWrite(other, otherPos, v.data(), 400, err);
                break;
        }
        ASSERT_EQ(FaultHits(), 1u) << "the write-back was made";
        ClearFaultPlan();
        EXPECT_LT(HostWrite(fd, pos, v.data(), 400, err), 1) << "later writes fail";
        const Bytes onDisk = ReadFileBytes("A.DAT");
        Bytes got(onDisk.size() + 4096, 0xEE);
        EXPECT_EQ(HostRead(fd, 0, got.data(), uint32_t(got.size()), err), int32_t(onDisk.size()));
        got.resize(onDisk.size());
        EXPECT_EQ(got, onDisk) << "reads answer what the file holds";
        EXPECT_GE(onDisk.size(), 600u * 1024) << "committed bytes stay";
        EXPECT_FALSE(HostCommit(fd, err)) << "appended bytes were lost";
        HostClose(fd, err);
        HostClose(other, err);
    }
}

// Kills a child at every host call of a run that appends records to a file, rewrites the first
// bytes of some of the last ones (as deleting a record does) and commits now and then: every
// byte written before a commit that returned is in the file, and every other byte holds either
// what was written there or zeros.
TEST_F(HostBufferTest, AKillWhileAppendingKeepsEveryAppendBeforeACommitThatReturned) {
    constexpr uint32_t Record = 1000, Records = 700;
    // The value record r holds after write i of the run (0: never written).
    auto run = [](std::vector<uint64_t>* commitCalls) {
        uint16_t err = 0;
        int fd = HostCreate("A.DAT", err);
        HostBufferFile(fd);
        for (uint32_t r = 0; r < Records; ++r) {
            Bytes v(Record, uint8_t(1 + r % 200));
            HostWrite(fd, r * Record, v.data(), Record, err);
            if (r % 50 == 49 && r > 100) {
                const uint8_t mark[4] = {0xFF, 0xFF, 0xFF, 0xFF};
                HostWrite(fd, (r - 7) * Record, mark, 4, err);
            }
            if (r % 150 == 149) {
                HostCommit(fd, err);
                if (commitCalls != nullptr) commitCalls->push_back(HostCallCount());
            }
        }
        HostClose(fd, err);
    };
    auto marked = [](uint32_t r) { return r + 7 < Records && (r + 7) % 50 == 49 && r + 7 > 100; };
    KillAtEveryHostCall({"A.DAT"}, run, [&](uint64_t, size_t commits) {
        // Records whose writes all came before a commit that returned.
        const uint32_t committed = uint32_t(commits) * 150;
        const Bytes f = ReadFileBytes("A.DAT");
        ASSERT_GE(f.size(), size_t(committed) * Record);
        for (uint32_t r = 0; r < Records && size_t(r) * Record < f.size(); ++r) {
            const uint8_t v = uint8_t(1 + r % 200);
            const uint8_t* rec = f.data() + size_t(r) * Record;
            const size_t have = std::min<size_t>(Record, f.size() - size_t(r) * Record);
            // The mark is written with the record 7 on: committed with it when that one is.
            const bool markCommitted = marked(r) && r + 7 < committed;
            for (size_t i = 0; i < have; ++i) {
                const bool markByte = marked(r) && i < 4;
                const bool ok = markByte ? (rec[i] == 0xFF || (!markCommitted && rec[i] == v) ||
                                            (r >= committed && rec[i] == 0))
                                         : (rec[i] == v || (r >= committed && rec[i] == 0));
                ASSERT_TRUE(ok) << "record " << r << " byte " << i << " holds " << int(rec[i]);
            }
            if (r < committed) {
                ASSERT_EQ(have, Record) << r;
            }
        }
    });
}

// Part of the budget lent out: the cache holds fewer blocks while it is lent (never more than the
// lowered limit, whatever is read and written meanwhile), gives up no dirty block for it (lending
// writes nothing), keeps some blocks however much is asked, and has its whole budget again once
// it is given back; a cache started since owes nothing.
TEST_F(HostBufferTest, LentBudgetShrinksTheCacheUntilItIsGivenBack) {
    SetHostBuffering(true, 4u << 20);
    const uint32_t full = blockcache::BlockLimit();
    ASSERT_GT(full, 1000u);
    int fb = -1, fu = -1;
    ASSERT_NO_FATAL_FAILURE(CreateTwins(fb, fu));
    uint16_t err = 0;
    // One block each at scattered places (no run of writes in order), every slot taken and dirty.
    const uint32_t span = 2 * full;
    for (uint32_t i = 0; i < full; ++i) {
        const uint32_t pos = (i * 7919u) % span * blockcache::BlockBytes;
        const Bytes v = Pattern(uint8_t(i), blockcache::BlockBytes);
        ASSERT_NO_FATAL_FAILURE(WriteTwins(fb, fu, pos, v));
    }
    ASSERT_EQ(blockcache::BlocksSpanned(), full);
    ResetHostCallCount();
    EXPECT_EQ(HostCacheLend(1u << 20), 0u) << "a dirty block was given up";
    EXPECT_EQ(blockcache::BlockLimit(), full);
    EXPECT_EQ(HostCallCount(), 0u);
    ASSERT_EQ(HostWriteHeld(err), HeldWrites::Written);

    ResetHostCallCount();
    const uint64_t lent = HostCacheLend(1u << 20);
    EXPECT_EQ(HostCallCount(), 0u);
    EXPECT_GT(lent, (1u << 20) - 2 * blockcache::BlockBytes);
    EXPECT_LE(lent, 1u << 20);
    const uint32_t limit = blockcache::BlockLimit();
    EXPECT_LE(uint64_t(full - limit) * blockcache::BlockBytes, lent);
    EXPECT_GT(uint64_t(full - limit) * 2 * blockcache::BlockBytes, lent);
    EXPECT_LE(blockcache::BlocksSpanned(), limit);
    // Reads and writes go on within the lowered limit and answer what the file holds.
    uint32_t state = 12345;
    Bytes b, u;
    for (int op = 0; op < 3000; ++op) {
        state = state * 1103515245u + 12345u;
        const uint32_t pos = (state >> 8) % (span * blockcache::BlockBytes);
        const uint32_t count = 1 + (state >> 4) % 3000;
        if (op % 3 == 0) {
            const Bytes v = Pattern(uint8_t(op), count);
            ASSERT_NO_FATAL_FAILURE(WriteTwins(fb, fu, pos, v)) << op;
        } else {
            b.assign(count, 0xEE);
            u.assign(count, 0xEE);
            ASSERT_EQ(HostRead(fb, pos, b.data(), count, err),
                      HostRead(fu, pos, u.data(), count, err))
                << op;
            ASSERT_EQ(b, u) << op << " read at " << pos;
        }
        ASSERT_LE(blockcache::BlocksSpanned(), limit) << op;
    }
    EXPECT_EQ(blockcache::BlockLimit(), limit);
    // However much more is asked, some blocks stay.
    const uint64_t more = HostCacheLend(uint64_t(1) << 40);
    EXPECT_GT(blockcache::BlockLimit(), 0u);
    EXPECT_LT(blockcache::BlockLimit(), limit);
    EXPECT_LE(blockcache::BlocksSpanned(), blockcache::BlockLimit());
    EXPECT_EQ(HostCacheGiveBack(uint64_t(1) << 40), lent + more);
    EXPECT_EQ(blockcache::BlockLimit(), full);
    EXPECT_EQ(HostCacheGiveBack(1u << 20), 0u);
    EXPECT_EQ(blockcache::BlockLimit(), full);
    ASSERT_TRUE(HostClose(fb, err));
    HostClose(fu, err);
    EXPECT_EQ(ReadFileBytes("B.DAT"), ReadFileBytes("U.DAT"));

    ASSERT_GT(HostCacheLend(1u << 20), 0u);
    SetHostBuffering(true, 4u << 20);  // a cache started anew has its whole budget
    EXPECT_EQ(blockcache::BlockLimit(), full);
    EXPECT_EQ(HostCacheGiveBack(1u << 20), 0u);
    EXPECT_EQ(blockcache::BlockLimit(), full);
    SetHostBuffering(false);
    EXPECT_EQ(HostCacheLend(1u << 20), 0u);
}

}  // namespace
}  // namespace kevsan
