// The power-loss simulator: what a cut leaves of writes, length changes, creations, renames and
// deletions with and without the commits that cover them. Each case runs the host calls in a
// forked child that the cut kills, and the parent reads the files the cut laid out.
#include "platform/power_cut.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host_file.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, std::optional<Bytes>>;  // name -> bytes, or missing

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void Must(bool ok) {
    if (!ok) ::_exit(2);
}

int Create(const char* name) {
    uint16_t err = 0;
    int fd = HostCreate(name, err);
    Must(fd >= 0);
    return fd;
}
int Open(const char* name) {
    uint16_t err = 0;
    int fd = HostOpen(name, false, err);
    Must(fd >= 0);
    return fd;
}
void Write(int fd, uint32_t pos, const Bytes& b) {
    uint16_t err = 0;
    Must(HostWrite(fd, pos, b.data(), uint32_t(b.size()), err) == int32_t(b.size()));
}
void Commit(int fd) {
    uint16_t err = 0;
    Must(HostCommit(fd, err));
}
void CommitDir(const char* name) {
    uint16_t err = 0;
    Must(HostCommitDirectory(name, err));
}
void Close(int fd) {
    uint16_t err = 0;
    Must(HostClose(fd, err));
}

// Lays out `before`, then runs `steps` in a child armed with the seed; the power goes at the
// next hooked call after them. Answers the files named in `names` as the cut left them.
Files AfterCut(const Files& before, const std::function<void()>& steps, uint64_t seed,
               const std::set<std::string>& names) {
    for (const auto& [name, bytes] : before) {
        ::unlink(name.c_str());
        if (bytes) test::WriteFileBytes(name, *bytes);
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ArmPowerCut(PowerCutPlan{0, seed});
        steps();
        SetPowerCutPoint(PowerCutCalls() + 1);
        PowerCutClose(-1);  // a hooked call: the power goes before it
        ::_exit(3);         // the cut did not happen
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    Files after;
    for (const std::string& name : names)
        after[name] =
            test::FileExists(name) ? std::optional<Bytes>(test::ReadFileBytes(name)) : std::nullopt;
    return after;
}

struct Case {
    const char* what;
    Files before;
    std::function<void()> steps;
    Files seed0;  // nothing uncommitted kept
    Files seed1;  // everything kept
};

TEST(PowerCutTest, CommitsDecideWhatSurvives) {
    const Bytes old = Text("old contents"), neu = Text("NEW");
    const Bytes neuOnOld = Text("NEW contents");
    const std::optional<Bytes> none;
    const Case cases[] = {
        {"a committed write is kept",
         {{"A", old}},
         [&] {
             int fd = Open("A");
             Write(fd, 0, neu);
             Commit(fd);
         },
         {{"A", neuOnOld}},
         {{"A", neuOnOld}}},
        {"an uncommitted write may be lost",
         {{"A", old}},
         [&] {
             int fd = Open("A");
             Write(fd, 0, neu);
             Close(fd);  // a close is no commit
         },
         {{"A", old}},
         {{"A", neuOnOld}}},
        {"a write after the commit may be lost, the one before it is kept",
         {{"A", old}},
         [&] {
             int fd = Open("A");
             Write(fd, 0, neu);
             Commit(fd);
             Write(fd, 4, Text("XY"));
         },
         {{"A", neuOnOld}},
         {{"A", Text("NEW XYntents")}}},
        {"a gathered write is one write of its pieces' bytes, lost or kept whole",
         {{"A", old}},
         [&] {
             int fd = Open("A");
             char a[] = "N", b[] = "EW", c[] = "!";
             struct iovec pieces[] = {{a, 1}, {b, 2}, {c, 1}};
             Must(PowerCutPwritev(fd, pieces, 3, 9) == 4);
         },
         {{"A", old}},
         {{"A", Text("old conteNEW!")}}},
        {"a committed gathered write is kept",
         {{"A", old}},
         [&] {
             int fd = Open("A");
             char a[] = "N", b[] = "EW";
             struct iovec pieces[] = {{a, 1}, {b, 2}};
             Must(PowerCutPwritev(fd, pieces, 2, 0) == 3);
             Commit(fd);
         },
         {{"A", neuOnOld}},
         {{"A", neuOnOld}}},
        {"an uncommitted length change may be lost",
         {{"A", old}},
         [&] {
             int fd = Open("A");
             uint16_t err = 0;
             Must(HostSetLength(fd, 3, err));
         },
         {{"A", old}},
         {{"A", Text("old")}}},
        {"an uncommitted extension may be lost",
         {{"A", old}},
         [&] { Write(Open("A"), 12, neu); },
         {{"A", old}},
         {{"A", Text("old contentsNEW")}}},
        {"emptying an existing file by creating it is a length change",
         {{"A", old}},
         [&] { Create("A"); },
         {{"A", old}},
         {{"A", Bytes{}}}},
        {"a created file's commit does not make its name durable",
         {{"C", none}},
         [&] {
             int fd = Create("C");
             Write(fd, 0, neu);
             Commit(fd);
         },
         {{"C", none}},
         {{"C", neu}}},
        {"a created file whose directory was committed is there with its committed bytes",
         {{"C", none}},
         [&] {
             int fd = Create("C");
             Write(fd, 0, neu);
             Commit(fd);
             CommitDir("C");
             Write(fd, 3, Text("++"));
         },
         {{"C", neu}},
         {{"C", Text("NEW++")}}},
        {"an uncommitted rename may be undone",
         {{"A", old}, {"B", none}},
         [&] {
             uint16_t err = 0;
             Must(HostRename("A", "B", err));
         },
         {{"A", old}, {"B", none}},
         {{"A", none}, {"B", old}}},
        {"a rename whose directory was committed stays",
         {{"A", old}, {"B", none}},
         [&] {
             uint16_t err = 0;
             Must(HostRename("A", "B", err));
             CommitDir("B");
         },
         {{"A", none}, {"B", old}},
         {{"A", none}, {"B", old}}},
        {"an uncommitted deletion may be undone, with the bytes the file had",
         {{"A", old}},
         [&] {
             int fd = Open("A");
             Write(fd, 0, neu);
             Commit(fd);
             Close(fd);
             uint16_t err = 0;
             Must(HostDelete("A", err));
         },
         {{"A", neuOnOld}},
         {{"A", none}}},
        {"a deletion whose directory was committed stays",
         {{"A", old}},
         [&] {
             uint16_t err = 0;
             Must(HostDelete("A", err));
             CommitDir("A");
         },
         {{"A", none}},
         {{"A", none}}},
        {"a rename, then a new file under the old name, all uncommitted",
         {{"A", old}, {"B", none}},
         [&] {
             uint16_t err = 0;
             Must(HostRename("A", "B", err));
             int fd = Create("A");
             Write(fd, 0, neu);
             Commit(fd);
         },
         {{"A", old}, {"B", none}},
         {{"A", neu}, {"B", old}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestDir dir;
        std::set<std::string> names;
        for (const auto& [name, bytes] : c.seed0) names.insert(name);
        EXPECT_EQ(AfterCut(c.before, c.steps, 0, names), c.seed0) << "seed 0";
        EXPECT_EQ(AfterCut(c.before, c.steps, 1, names), c.seed1) << "seed 1";
    }
}

// Other seeds keep any subset of the uncommitted changes; a write kept may be torn after whole
// sectors (of the file, not of the write), never inside one.
TEST(PowerCutTest, OtherSeedsKeepSubsetsAndTearWritesAtSectorBounds) {
    test::TestDir dir;
    const Bytes before(2048, 'a');
    const Bytes firstWrite(1500, 'b');  // 100 .. 1600: parts of four sectors
    const Bytes secondWrite(10, 'c');   // 1900 .. 1910
    std::set<std::string> seen;
    bool lostFirstKeptSecond = false;
    for (uint64_t seed = 2; seed < 80; ++seed) {
        Files after = AfterCut({{"A", before}},
                               [&] {
                                   int fd = Open("A");
                                   Write(fd, 100, firstWrite);
                                   Write(fd, 1900, secondWrite);
                               },
                               seed, {"A"});
        ASSERT_TRUE(after["A"].has_value());
        const Bytes& a = *after["A"];
        ASSERT_EQ(a.size(), 2048u) << "seed " << seed;
        // The first write's kept part ends at a sector bound (or the write's own end).
        size_t end = 100;
        while (end < 1600 && a[end] == 'b') ++end;
        for (size_t i = end; i < 1600; ++i) ASSERT_EQ(a[i], 'a') << "seed " << seed << " at " << i;
        ASSERT_TRUE(end == 100 || end == 1600 || end % SectorBytes == 0) << end;
        seen.insert(end == 100 ? "lost" : end == 1600 ? "whole" : "torn");
        const bool second = a[1900] == 'c';
        for (size_t i = 1900; i < 1910; ++i) ASSERT_EQ(a[i] == 'c', second);
        if (end == 100 && second) lostFirstKeptSecond = true;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"lost", "whole", "torn"}));
    EXPECT_TRUE(lostFirstKeptSecond) << "a later write kept without an earlier one";
}

// A run armed without a cut point only counts: every hooked call once, and nothing else is
// changed (the files are as the calls made them).
TEST(PowerCutTest, ArmedWithoutACutPointOnlyCounts) {
    test::TestDir dir;
    ArmPowerCut(PowerCutPlan{0, 0});
    int fd = Create("C");       // open
    Write(fd, 0, Text("abc"));  // pwrite
    Commit(fd);                 // fsync
    CommitDir("C");             // fsync, close
    Close(fd);                  // close
    uint16_t err = 0;
    EXPECT_TRUE(HostRename("C", "D", err));  // rename
    EXPECT_TRUE(HostDelete("D", err));       // unlink
    EXPECT_EQ(PowerCutCalls(), 8u);
    DisarmPowerCut();
    EXPECT_EQ(PowerCutCalls(), 0u);
    EXPECT_FALSE(test::FileExists("C"));
    EXPECT_FALSE(test::FileExists("D"));
}

}  // namespace
}  // namespace kevsan
