// Numbers and text, padding, grouped numbers, and the three file services on real files.
#include "screen/text_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_file.h"
#include "platform/termination.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::TestDir;
using test::WriteFileBytes;

TEST(TextNumberTest, ReadsValidFormsAndRefusesTheRest) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"7", 7},
        {"  12", 12},
        {"12 ", 0},  // nothing may follow the digits
        {"-7", -7},
        {"+7", 7},
        {"007", 7},
        {"$1F", 31},
        {"$1f", 31},
        {"$0C", 12},
        {"-$10", -16},
        {"$7FFFFFFF", INT32_MAX},
        {"$FFFFFFFF", -1},  // hexadecimal wraps into the sign
        {"-$80000000", INT32_MIN},
        {"$000000001", 1},  // leading zeros shift no set bits out
        {"$100000000", 0},  // a set bit would be shifted out
        {"$", 0},
        {"$G", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", 0},
        {"-2147483648", INT32_MIN},
        {"-2147483649", 0},
        {"99999999999999999999", 0},
        {"abc", 0},
        {"1a", 0},
        {"\t7", 0},  // only the blank 20h is skipped
        {"1 2", 0},
        {"--7", 0},
        {" -  7", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(TextNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberTextTest, ShortestDecimalText) {
    EXPECT_EQ(NumberText(-5), "-5");
    EXPECT_EQ(NumberText(0), "0");
    EXPECT_EQ(NumberText(1234567), "1234567");
    EXPECT_EQ(NumberText(INT32_MIN), "-2147483648");
    EXPECT_EQ(NumberText(INT32_MAX), "2147483647");
    for (int32_t v : {0, 1, -1, 255, 65536, INT32_MAX, INT32_MIN})
        EXPECT_EQ(TextNumber(NumberText(v)), v);
}

TEST(PadTest, FillsToWidthOrLeavesTheTextAlone) {
    EXPECT_EQ(PadLeft("7", '0', 2), "07");
    EXPECT_EQ(PadLeft("123", '0', 2), "123");
    EXPECT_EQ(PadLeft("ab", ' ', 5), "   ab");
    EXPECT_EQ(PadRight("ab", '.', 5), "ab...");
    EXPECT_EQ(PadRight("abcdef", '.', 5), "abcdef");
    EXPECT_EQ(PadRight("", char(0xB0), 50), std::string(50, char(0xB0)));
    EXPECT_EQ(PadRight("", 'x', 0), "");
    EXPECT_EQ(PadRight("", 'x', 255).size(), 255u);
    EXPECT_EQ(PadRight("K", '\0', 4), std::string("K\0\0\0", 4));  // keys pad with code 0
}

TEST(GroupedNumberTest, SeparatorsPaddingAndCut) {
    struct Case {
        int32_t value;
        uint8_t width;
        const char* text;
    };
    const Case cases[] = {
        {999, 9, "      999"},
        {1000, 0, "1,000"},
        {1234, 9, "    1,234"},
        {999999, 0, "999,999"},
        {1000000, 0, "1,000,000"},
        {1234567, 0, "1,234,567"},
        {1234567890, 0, "1234,567,890"},  // only two separators exist
        {-1000, 0, "-1000"},
        {-1234567, 0, "-1234567"},
        {3, 2, " 3"},
        {0, 0, "0"},
        {12345, 3, "12,345"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GroupedNumber(c.value, c.width), c.text) << c.value << " " << int(c.width);
    // Cut to 25 characters: a wider field keeps its first 25 (blanks, here).
    EXPECT_EQ(GroupedNumber(5, 30), std::string(25, ' '));
    EXPECT_EQ(GroupedNumber(5, 25), std::string(24, ' ') + "5");
}

// The progress display formats its count without a string: the same characters as
// GroupedNumber for every count a data pass can show and for the edges of the 32-bit range,
// at every width.
TEST(GroupedNumberTest, WrittenIntoABufferAsGroupedNumberGivesIt) {
    auto same = [](int32_t value, uint8_t width) {
        char out[GroupedNumberLongest + 8];
        std::memset(out, 0x7F, sizeof out);
        const uint8_t n = GroupedNumberInto(value, width, out);
        for (size_t i = n; i < sizeof out; ++i)
            if (out[i] != 0x7F) return false;  // nothing beyond what it answers
        return std::string(out, n) == GroupedNumber(value, width);
    };
    int wrong = 0;
    for (int32_t value = -2000; value <= 2'100'000; ++value)
        if (!same(value, 9)) ++wrong;
    EXPECT_EQ(wrong, 0);
    const int32_t edges[] = {
        0,        9,        10,        999,       1000,       999999,        1000000,   9999999,
        10000000, 99999999, 100000000, 999999999, 1000000000, 1234567890,    INT32_MAX, -1,
        -999,     -1000,    -999999,   -1000000,  -12345678,  INT32_MIN + 1, INT32_MIN};
    for (int32_t value : edges) {
        for (int width : {0, 1, 2, 5, 9, 12, 13, 24, 25, 26, 30, 255}) {
            EXPECT_TRUE(same(value, uint8_t(width))) << value << " width " << width;
        }
    }
}

TEST(FileFoundTest, DirectorySearchWithEveryAttribute) {
    TestDir dir;
    WriteFileBytes("qeltra.dat", {1});
    ASSERT_EQ(::mkdir("rom07", 0755), 0);
    EXPECT_TRUE(FileFound("QELTRA.DAT"));  // lower case on disk, asked in upper case
    EXPECT_TRUE(FileFound("qeltra.dat"));
    EXPECT_TRUE(FileFound("ROM07"));  // a directory counts
    EXPECT_TRUE(FileFound("*.DAT"));  // so does a wildcard that matches
    EXPECT_TRUE(FileFound(dir.path() + "/QELTRA.DAT"));
    EXPECT_FALSE(FileFound("QELTRA.BAK"));
    EXPECT_FALSE(FileFound("*.IX"));
    EXPECT_FALSE(FileFound(""));
    EXPECT_FALSE(FileFound("NODIR\\QELTRA.DAT"));
    // Only the first 79 characters of the name are searched for.
    std::string longName(79, 'A');
    WriteFileBytes(longName, {1});
    EXPECT_TRUE(FileFound(longName + "TAIL"));
}

TEST(FileByteCountTest, LengthOrZero) {
    TestDir dir;
    WriteFileBytes("empty.dat", {});
    WriteFileBytes("qeltra.dat", std::vector<uint8_t>(8988, 0));
    ASSERT_EQ(::mkdir("rom07", 0755), 0);
    EXPECT_EQ(FileByteCount("MISSING.DAT"), 0);
    EXPECT_EQ(FileByteCount("EMPTY.DAT"), 0);
    EXPECT_EQ(FileByteCount("QELTRA.DAT"), 8988);
    EXPECT_EQ(FileByteCount("ROM07"), 0);  // a directory does not open
    uint64_t calls = HostCallCount();
    FileByteCount("QELTRA.DAT");
    EXPECT_EQ(HostCallCount() - calls, 3u);  // open, length, close: the file is closed again
}

TEST(FileByteCountTest, FailureAfterTheOpenEndsWithTheDosErrorCode) {
    TestDir dir;
    WriteFileBytes("qeltra.dat", std::vector<uint8_t>(10, 0));
    for (HostCall call : {HostCall::Length, HostCall::Close}) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], 2);
            ::close(pipeFds[0]);
            FaultPlan plan;
            plan.call = call;
            plan.at = 1;
            plan.dosError = DosGeneralFailure;
            SetFaultPlan(plan);
            FileByteCount("QELTRA.DAT");
            ::_exit(99);
        }
        ::close(pipeFds[1]);
        std::string err;
        char buf[256];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) err.append(buf, size_t(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), DosGeneralFailure);
        EXPECT_EQ(err, "Runtime error 31: general failure\n");
    }
    // An open that fails is no error: the size is 0.
    FaultPlan plan;
    plan.call = HostCall::Open;
    plan.at = 1;
    SetFaultPlan(plan);
    EXPECT_EQ(FileByteCount("QELTRA.DAT"), 0);
    ClearFaultPlan();
    EXPECT_EQ(FileByteCount("QELTRA.DAT"), 10);
}

class LocateOnPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* p = std::getenv("PATH");
        hadPath_ = p != nullptr;
        if (hadPath_) savedPath_ = p;
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        here_ = buf;
        ASSERT_EQ(::mkdir("bbs", 0755), 0);
        ASSERT_EQ(::mkdir("dos", 0755), 0);
    }
    void TearDown() override {
        if (hadPath_)
            ::setenv("PATH", savedPath_.c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    TestDir dir_;  // made before SetUp runs: it is the current directory
    std::string here_;
    std::string savedPath_;
    bool hadPath_ = false;
};

TEST_F(LocateOnPathTest, FindsTheFileAlongPathInItsOwnSpelling) {
    WriteFileBytes("bbs/wildcat.exe", {1});
    ::setenv("PATH", (here_ + "/dos:" + here_ + "/bbs/").c_str(), 1);
    EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), here_ + "/bbs/wildcat.exe");
    ::setenv("PATH", "dos:./dos/../bbs", 1);  // relative entries, "." and ".." resolved
    EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), here_ + "/bbs/wildcat.exe");
}

TEST_F(LocateOnPathTest, CurrentDirectoryComesFirst) {
    WriteFileBytes("bbs/WILDCAT.EXE", {1});
    WriteFileBytes("WILDCAT.EXE", {2});
    ::setenv("PATH", (here_ + "/bbs").c_str(), 1);
    EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), here_ + "/WILDCAT.EXE");
}

TEST_F(LocateOnPathTest, DirectoriesAreNotFound) {
    ASSERT_EQ(::mkdir("WILDCAT.EXE", 0755), 0);
    ASSERT_EQ(::mkdir("bbs/WILDCAT.EXE", 0755), 0);
    WriteFileBytes("dos/wildcat.exe", {1});
    ::setenv("PATH", "bbs::dos", 1);
    EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), here_ + "/dos/wildcat.exe");
}

TEST_F(LocateOnPathTest, NotFoundGivesTheCurrentDirectoryWithASeparator) {
    ::setenv("PATH", "bbs:dos", 1);
    EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), here_ + "/");
    ::unsetenv("PATH");
    EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), here_ + "/");
    EXPECT_EQ(LocateOnPath(""), here_ + "/");
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(LocateOnPath("no-such-file.kevsan"), "/");
    ASSERT_EQ(::chdir(here_.c_str()), 0);
}

// A directory already searched (spelt again, in another letter case, or reached through a
// link) is passed over; every other directory is still searched in PATH's order, and a hit is
// reported in the spelling of the first entry that reaches it.
TEST_F(LocateOnPathTest, ADirectoryMetAgainGivesTheAnswerItGaveTheFirstTime) {
    ASSERT_EQ(::mkdir("empty", 0755), 0);
    ASSERT_EQ(::symlink("empty", "to-empty"), 0);
    ASSERT_EQ(::symlink("bbs", "to-bbs"), 0);
    WriteFileBytes("bbs/wildcat.exe", {1});
    std::string longBbs;
    while (longBbs.size() < 4086) longBbs += "./";
    longBbs += "bbs";
    struct Case {
        std::string path;
        std::string found;
    };
    const std::vector<Case> cases = {
        {"empty:to-empty:bbs", here_ + "/bbs/wildcat.exe"},
        {"to-empty:empty:EMPTY:./empty/:bbs", here_ + "/bbs/wildcat.exe"},
        {"dos:to-bbs:bbs", here_ + "/to-bbs/wildcat.exe"},
        {"BBS:bbs", here_ + "/bbs/wildcat.exe"},
        {".:" + here_ + ":bbs", here_ + "/bbs/wildcat.exe"},
        {"missing:missing:empty:bbs", here_ + "/bbs/wildcat.exe"},
        {"bbs/wildcat.exe:bbs/wildcat.exe:bbs", here_ + "/bbs/wildcat.exe"},
        {"empty:to-empty:empty:dos", here_ + "/"},
        // A spelling of bbs that the host takes, but not with the name after it.
        {longBbs + ":bbs", here_ + "/bbs/wildcat.exe"},
    };
    for (const Case& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), c.found) << c.path;
    }
    // The current directory, searched first, is not searched again for a PATH entry naming it.
    WriteFileBytes("Wildcat.Exe", {2});
    ::setenv("PATH", (".:" + here_ + ":bbs").c_str(), 1);
    EXPECT_EQ(LocateOnPath("WILDCAT.EXE"), here_ + "/Wildcat.Exe");
}

TEST_F(LocateOnPathTest, NamesWithDirectoriesAreQualifiedToo) {
    WriteFileBytes("bbs/wildcat.exe", {1});
    ::unsetenv("PATH");
    EXPECT_EQ(LocateOnPath("BBS\\..\\BBS\\.\\WILDCAT.EXE"), here_ + "/bbs/wildcat.exe");
}

}  // namespace
}  // namespace kevsan
