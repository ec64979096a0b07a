#include "driver/door_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/terminal.h"
#include "platform/termination.h"
#include "platform/video.h"
#include "screen/screen.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::TestDir;

// Runs fn in a forked child whose standard output and error are pipes; fn is expected to halt.
struct ChildOutcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(fd);
    return text;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child StartChild(const std::string& dir, const std::function<void()>& fn) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        if (::chdir(dir.c_str()) != 0) ::_exit(98);
        SetConsoleDevicesAllowed(false);
        fn();
        std::fflush(nullptr);
        ::_exit(99);  // fn returned instead of halting
    }
    ::close(out[1]);
    ::close(err[1]);
    return {pid, out[0], err[0]};
}

ChildOutcome Finish(const Child& child) {
    ChildOutcome outcome;
    outcome.out = ReadAll(child.out);
    outcome.err = ReadAll(child.err);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return outcome;
}

ChildOutcome RunChild(const std::string& dir, const std::function<void()>& fn) {
    return Finish(StartChild(dir, fn));
}

// The default record as the configuration table gives it, built here byte by byte.
std::vector<uint8_t> ExpectedDefaults(const std::string& bbsDirectory) {
    std::vector<uint8_t> e(8988, 0);
    auto str = [&](size_t offset, const std::string& text) {
        e[offset] = uint8_t(text.size());
        for (size_t i = 0; i < text.size(); ++i) e[offset + 1 + i] = uint8_t(text[i]);
    };
    e[0] = 1;
    e[1] = 0;
    str(430, bbsDirectory);
    e[1170] = 0x4C;  // bits 2, 3 and 6
    e[1174] = 0x1E;
    const char* labels[15] = {"List File Areas",
                              "Download",
                              "Edit Batch",
                              "Text Search",
                              "View Archive",
                              "Color Toggle",
                              "Stats On File Areas",
                              "Online/Switch CD-ROMs",
                              "Create File Listings",
                              "Jump To Another Group",
                              "Requested Files List",
                              "Help Level",
                              "Vexlo Help",
                              "Goodbye/Logoff",
                              "Quit"};
    const char hotkeys[] = "LDETVCSOAJRH?GQ          ";
    for (int i = 0; i < 25; ++i) {
        if (i < 15) str(1175 + 36 * i, labels[i]);
        e[2075 + i] = uint8_t(i + 1);
        e[2100 + i] = uint8_t(hotkeys[i]);
        e[2125 + 2 * i] = 1;
        e[2126 + 2 * i] = 0;
    }
    e[2175] = 0x0E;
    for (int i = 1; i <= 24; ++i) str(2180 + 16 * (i - 1), std::string{char(0x42 + i), ':'});
    for (size_t i = 2692; i < 2692 + 5976; ++i) e[i] = 0x20;
    str(8668, "KALTRIX");
    str(8748, "VEXLO");
    str(8828, "GOODBYE");
    str(8908, "PREDOWN");
    return e;
}

std::vector<uint8_t> Loaded() {
    return std::vector<uint8_t>(DoorConfig, DoorConfig + 8988);
}

std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return "sizes differ";
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "offset " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
                   std::to_string(b[i]);
    return "";
}

// Installed in a child before it halts: describes the screen as the halt finds it, on
// standard error (rows 1 to 4 without trailing blanks, whether every cell has attribute 07h,
// the cursor).
void DescribeScreenAtHalt() {
    const uint8_t* cells = VideoMemory();
    std::string text;
    bool allConsole = true;
    for (int i = 0; i < VideoCells; ++i) allConsole = allConsole && cells[2 * i + 1] == 0x07;
    for (int row = 0; row < 4; ++row) {
        std::string line;
        for (int c = 0; c < VideoColumns; ++c) line += char(cells[(row * VideoColumns + c) * 2]);
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "|";
    }
    text += allConsole ? "07" : "other";
    text += CursorShown() ? " cursor" : " no cursor";
    std::fputs(text.c_str(), stderr);
}

class DoorConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        // Only the test's own directories are searched for the BBS program.
        ::setenv("PATH", (dir_.path() + "/nowhere").c_str(), 1);
    }
    void TearDown() override {
        FreeDoorConfig();
        ClearFaultPlan();
        SetHeapBudget(DefaultHeapBudget);
        ::setenv("PATH", savedPath_.c_str(), 1);
    }
    std::string Here() const { return dir_.path(); }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    TestDir dir_;
    std::string savedPath_;
};

TEST_F(DoorConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
    LoadDoorConfig();
    ASSERT_NE(DoorConfig, nullptr);
    // Not found anywhere: the current directory with its trailing separator.
    const std::string here = std::filesystem::canonical(Here()).string() + "/";
    ASSERT_LE(here.size(), 67u) << "temporary directory too long for this test";
    EXPECT_EQ(ConfigString(DoorConfig, BbsDirectoryOffset, BbsDirectoryMax), here);
    EXPECT_EQ(FirstDifference(Loaded(), ExpectedDefaults(here)), "");
    EXPECT_TRUE(Entries().empty());
}

TEST_F(DoorConfigTest, BbsDirectoryIsWhereTheProgramIsOnThePath) {
    const std::string bbs = std::filesystem::canonical(Here()).string() + "/bbs";
    std::filesystem::create_directory(bbs);
    test::WriteFileBytes(bbs + "/wildcat.exe", {0x4D, 0x5A});
    ::setenv("PATH", ("/nonexistent:" + bbs).c_str(), 1);
    ASSERT_LE(bbs.size() + 12, 67u) << "temporary directory too long for this test";

    LoadDoorConfig();
    EXPECT_EQ(ConfigString(DoorConfig, BbsDirectoryOffset, BbsDirectoryMax), bbs + "/");
    EXPECT_EQ(FirstDifference(Loaded(), ExpectedDefaults(bbs + "/")), "");
}

TEST_F(DoorConfigTest, RightSizedFileIsLoadedWhateverItHolds) {
    for (const char* name : {"QELTRA.DAT", "qeltra.dat", "Qeltra.Dat"}) {
        std::vector<uint8_t> bytes(8988);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + name[1]);
        test::WriteFileBytes(Here() + "/" + name, bytes);
        LoadDoorConfig();
        ASSERT_NE(DoorConfig, nullptr) << name;
        EXPECT_EQ(FirstDifference(Loaded(), bytes), "") << name;
        std::filesystem::remove(Here() + "/" + name);
    }
}

TEST_F(DoorConfigTest, WrongSizeIsRefusedWithTheMessageAndExitCode3) {
    const std::string message =
        "QELTRA.DAT has been corrupted, or is from an older version of\n"
        "Vexlo.  If this is a new version of Vexlo run ZUNDER which\n"
        "came with your archive.\n";
    struct Case {
        const char* dir;
        const char* name;
        size_t size;
    };
    const std::vector<Case> cases = {
        {"short", "QELTRA.DAT", 8987}, {"long", "QELTRA.DAT", 8989}, {"lower", "qeltra.dat", 0}};
    // No terminal shows the message here, so nothing pauses (on a terminal the message stays
    // two seconds: the program's own run on a pseudo-terminal checks that).
    std::vector<Child> children;
    const auto started = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        const std::string dir = Here() + "/" + c.dir;
        std::filesystem::create_directory(dir);
        test::WriteFileBytes(dir + "/" + c.name, std::vector<uint8_t>(c.size, 0));
        children.push_back(StartChild(dir, [] {
            std::memset(VideoMemory(), 0x4F, VideoBytes);  // something to clear
            HideCursor();
            SetExitProc(DescribeScreenAtHalt);
            LoadDoorConfig();
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const ChildOutcome outcome = Finish(children[i]);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
            << "paused with nobody to read the message";
        EXPECT_EQ(outcome.exitCode, ExitConfigRefused) << cases[i].dir;
        EXPECT_EQ(outcome.out, message) << cases[i].dir;
        EXPECT_EQ(outcome.err,
                  "QELTRA.DAT has been corrupted, or is from an older version of|"
                  "Vexlo.  If this is a new version of Vexlo run ZUNDER which|"
                  "came with your archive.||07 cursor")
            << cases[i].dir;
        // The refused file is left as it was.
        EXPECT_EQ(test::FileSize(Here() + "/" + cases[i].dir + "/" + cases[i].name),
                  int64_t(cases[i].size));
    }
}

TEST_F(DoorConfigTest, FailedReadOfRightSizedFileExitsWithItsDosCode) {
    test::WriteFileBytes(Here() + "/QELTRA.DAT", std::vector<uint8_t>(8988, 1));
    struct Case {
        const char* what;
        FaultPlan plan;
        int exitCode;
    };
    FaultPlan readFails;
    readFails.call = HostCall::Read;
    readFails.at = 1;
    readFails.dosError = DosAccessDenied;
    FaultPlan readShort = readFails;
    readShort.kind = FaultKind::Short;
    FaultPlan closeFails;
    closeFails.call = HostCall::Close;
    closeFails.at = 2;  // the first close is the size check's
    closeFails.dosError = DosGeneralFailure;
    const std::vector<Case> cases = {
        {"read fails", readFails, 5},
        {"read short", readShort, 100},
        {"close fails", closeFails, 31},
    };
    for (const Case& c : cases) {
        const ChildOutcome outcome = RunChild(Here(), [&] {
            SetFaultPlan(c.plan);
            LoadDoorConfig();
        });
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.what;
        EXPECT_NE(outcome.err.find("Runtime error " + std::to_string(c.exitCode)),
                  std::string::npos)
            << c.what << ": " << outcome.err;
        EXPECT_EQ(outcome.out, "") << c.what;
    }
}

TEST_F(DoorConfigTest, NoHeapForTheRecordExitsWithNoMemory) {
    const ChildOutcome outcome = RunChild(Here(), [] {
        SetHeapBudget(HeapUsed() + 8987);
        LoadDoorConfig();
    });
    EXPECT_EQ(outcome.exitCode, ExitNoMemory);
    EXPECT_EQ(outcome.out, "Insufficient memory for the door configuration.\n\n");
}

TEST_F(DoorConfigTest, RecordComesFromTheHeap) {
    const uint32_t before = HeapUsed();
    LoadDoorConfig();
    EXPECT_GE(HeapUsed() - before, 8988u);
    LoadDoorConfig();  // a second load gives the first block back
    EXPECT_LT(HeapUsed() - before, 2 * 8988u);
    FreeDoorConfig();
    EXPECT_EQ(HeapUsed(), before);
    EXPECT_EQ(DoorConfig, nullptr);
}

TEST(DoorConfigStrings, CutAtTheirMaximum) {
    std::vector<uint8_t> record(100, 0xEE);
    PutConfigString(record.data(), 10, 5, "ABCDEFGH");
    EXPECT_EQ(record[10], 5);
    EXPECT_EQ(std::string(record.begin() + 11, record.begin() + 16), "ABCDE");
    EXPECT_EQ(record[16], 0xEE);
    record[10] = 200;  // a damaged length byte reads only up to the field's maximum
    EXPECT_EQ(ConfigString(record.data(), 10, 5), "ABCDE");
}

}  // namespace
}  // namespace kevsan
