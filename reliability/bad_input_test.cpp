// Bad input through the real program: arguments, configuration files, missing or misplaced
// files and directories, and data files of odd sizes or with a garbage header. Every case ends
// with its own exit status and a clear console line, and the database it was given is still
// there afterwards: the data file untouched, or a save file beside it, or the rebuilt file
// with every record.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/termination.h"
#include "reliability/support.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {
namespace {

const std::string Usage = "USAGE: KEVSAN <CD-ROM #>\n";
const std::string Invalid = "ERROR: Invalid CD-ROM number.\n\n" + Usage;

bool IsFile(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveRom07() {
    ::chmod("ROM07", 0777);
    std::filesystem::remove_all("ROM07");
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class BadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeDatabase(DamagedOptions(60)));
        data_ = test::ReadFileBytes(DataPath);
        // What a whole rebuild of this database keeps, for the cases that do rebuild.
        RebuildListing();
        ASSERT_TRUE(EngineOk);
        records_ = ReadDatabase().records;
        ASSERT_FALSE(records_.empty());
        test::WriteFileBytes(DataPath, data_);
        ::unlink(ReportPath);
    }
    // Nothing lost: the old data file as it was, or a save file holding it, or a whole rebuild.
    ::testing::AssertionResult NothingLost() { return NothingLostOf(data_); }
    ::testing::AssertionResult NothingLostOf(const Bytes& before) {
        if (IsFile(SavePath) && test::ReadFileBytes(SavePath) == before)
            return ::testing::AssertionSuccess();
        if (IsFile(DataPath) && test::ReadFileBytes(DataPath) == before)
            return ::testing::AssertionSuccess();
        return DatabaseIsWhole(records_);
    }

    test::TestDir dir_;
    Bytes data_;
    std::vector<Bytes> records_;
};

struct ArgCase {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string output;  // the whole output, or (for runs that rebuild) a part of it
};

TEST_F(BadInput, Arguments) {
    const std::string rebuiltElsewhere = "was not rebuilt: result 10410";
    const ArgCase cases[] = {
        {"missing", {}, ExitBadCommandLine, Usage},
        {"zero", {"0"}, ExitBadCommandLine, Invalid},
        {"256 (low byte 0)", {"256"}, ExitBadCommandLine, Invalid},
        {"512 (low byte 0)", {"512"}, ExitBadCommandLine, Invalid},
        {"text", {"seven"}, ExitBadCommandLine, Invalid},
        {"digits then text", {"7x"}, ExitBadCommandLine, Invalid},
        {"empty", {""}, ExitBadCommandLine, Invalid},
        {"blank", {" "}, ExitBadCommandLine, Invalid},
        {"trailing blank", {" 7 "}, ExitBadCommandLine, Invalid},
        {"dollar alone", {"$"}, ExitBadCommandLine, Invalid},
        {"bad hex", {"$G7"}, ExitBadCommandLine, Invalid},
        {"hex 0", {"$0"}, ExitBadCommandLine, Invalid},
        {"hex 100", {"$100"}, ExitBadCommandLine, Invalid},
        {"plus sign alone", {"+"}, ExitBadCommandLine, Invalid},
        {"minus sign alone", {"-"}, ExitBadCommandLine, Invalid},
        {"very long digits", {std::string(5000, '9')}, ExitBadCommandLine, Invalid},
        {"very long text", {std::string(100000, 'x')}, ExitBadCommandLine, Invalid},
        {"decimal 7", {"7"}, ExitRebuilt, "ROM07\\ROMFILES rebuilt: "},
        {"hex 7", {"$7"}, ExitRebuilt, "ROM07\\ROMFILES rebuilt: "},
        {"leading blank", {" 7"}, ExitRebuilt, "ROM07\\ROMFILES rebuilt: "},
        {"leading zeros", {"0007"}, ExitRebuilt, "ROM07\\ROMFILES rebuilt: "},
        {"263 (low byte 7)", {"263"}, ExitRebuilt, "ROM07\\ROMFILES rebuilt: "},
        {"extra arguments", {"7", "junk", "8"}, ExitRebuilt, "ROM07\\ROMFILES rebuilt: "},
        // An unknown option is refused with the usage on standard error, whatever comes first.
        {"unknown option after the number", {"7", "--force", "junk"}, ExitBadCommandLine, ""},
        {"unknown short option", {"-f"}, ExitBadCommandLine, ""},
        {"-1 (low byte 255), no such directory",
         {"-1"},
         ExitRebuildFailed,
         "ROM255\\ROMFILES " + rebuiltElsewhere},
        {"+8, no such directory", {"+8"}, ExitRebuildFailed, "ROM08\\ROMFILES " + rebuiltElsewhere},
        {"100, no such directory",
         {"100"},
         ExitRebuildFailed,
         "ROM100\\ROMFILES " + rebuiltElsewhere},
    };
    int tried = 0;
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFileBytes(DataPath, data_);
        ::unlink(ReportPath);
        ChildRun run = RunBinary(c.args);
        ++tried;
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        if (c.exitCode == ExitBadCommandLine) {
            EXPECT_EQ(run.output, c.output);
            EXPECT_EQ(test::ReadFileBytes(DataPath), data_) << "a refused run touched the data";
        } else {
            EXPECT_TRUE(Contains(run.output, c.output)) << run.output;
        }
        EXPECT_TRUE(NothingLost());
        EXPECT_FALSE(test::FileExists("ROM255")) << "a refused number made a directory";
    }
    std::printf("[ bad input ] %d argument cases\n", tried);
}

TEST_F(BadInput, ConfigurationFiles) {
    struct Case {
        const char* what;
        std::function<void()> make;
        int exitCode;
        const char* output;
    };
    const Case cases[] = {
        {"empty", [] { test::WriteFileBytes("QELTRA.DAT", {}); }, ExitConfigRefused, "QELTRA.DAT"},
        {"one byte short", [] { test::WriteFileBytes("QELTRA.DAT", Bytes(8987, 0)); },
         ExitConfigRefused, "QELTRA.DAT"},
        {"one byte long", [] { test::WriteFileBytes("QELTRA.DAT", Bytes(8989, 0)); },
         ExitConfigRefused, "QELTRA.DAT"},
        {"far too long", [] { test::WriteFileBytes("QELTRA.DAT", Bytes(1 << 20, 0xFF)); },
         ExitConfigRefused, "QELTRA.DAT"},
        // Exists but cannot be read as a file: its size counts as 0.
        {"a directory", [] { ::mkdir("QELTRA.DAT", 0777); }, ExitConfigRefused,
         "QELTRA.DAT has been corrupted"},
        {"right size, garbage", [] { test::WriteFileBytes("QELTRA.DAT", Bytes(8988, 0xA5)); },
         ExitRebuilt, "ROM07\\ROMFILES rebuilt: "},
    };
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFileBytes(DataPath, data_);
        ::unlink(ReportPath);
        c.make();
        ChildRun run = RunBinary({"7"});
        ++tried;
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.output)) << run.output;
        if (c.exitCode == ExitConfigRefused) {
            EXPECT_EQ(test::ReadFileBytes(DataPath), data_) << "a refused run touched the data";
        }
        EXPECT_TRUE(NothingLost());
        ::rmdir("QELTRA.DAT");
        ::unlink("QELTRA.DAT");
    }
    std::printf("[ bad input ] %d configuration cases\n", tried);
}

TEST_F(BadInput, FilesAndDirectories) {
    struct Case {
        const char* what;
        std::function<void()> make;
        int exitCode;
        const char* output;
        bool dataUntouched;  // the data file must be exactly as it was
    };
    const Bytes data = data_;
    const Case cases[] = {
        {"no door directory", [] { RemoveRom07(); }, ExitRebuildFailed, "result 10410", false},
        {"no data file", [] { ::unlink(DataPath); }, ExitRebuildFailed, "result 10410", false},
        {"data file is a directory",
         [] {
             ::unlink(DataPath);
             ::mkdir(DataPath, 0777);
         },
         ExitRebuildFailed, "was not rebuilt: result", false},
        {"save file is a directory", [] { ::mkdir(SavePath, 0777); }, ExitRebuildFailed,
         "was not rebuilt: result", true},
        {"report is a directory", [] { ::mkdir(ReportPath, 0777); }, ExitRebuildFailed,
         "result 9505", false},
        {"index file is a directory",
         [] {
             ::unlink(IndexPath);
             ::mkdir(IndexPath, 0777);
         },
         ExitRebuildFailed, "was not rebuilt: result", false},
        {"door directory is a file",
         [data] {
             RemoveRom07();
             test::WriteFileBytes("ROM07", data);
         },
         ExitRebuildFailed, "was not rebuilt: result", false},
        {"data file not whole sections",
         [data] {
             Bytes d = data;
             d.insert(d.end(), 77, 0xEE);
             test::WriteFileBytes(DataPath, d);
         },
         ExitRebuilt, "ROM07\\ROMFILES rebuilt: ", false},
        {"header slot garbage",
         [data] {
             Bytes d = data;
             for (size_t i = 0; i < 128; ++i) d[i] = uint8_t(0x5A ^ i);
             test::WriteFileBytes(DataPath, d);
         },
         ExitRebuilt, "ROM07\\ROMFILES rebuilt: ", false},
        {"data file of one byte", [] { test::WriteFileBytes(DataPath, {0x42}); }, ExitRebuilt,
         "ROM07\\ROMFILES rebuilt: 0 records kept, no problems.", false},
        {"data file empty", [] { test::WriteFileBytes(DataPath, {}); }, ExitRebuilt,
         "ROM07\\ROMFILES rebuilt: 0 records kept, no problems.", false},
    };
    (void)data;
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveRom07();
        ::mkdir("ROM07", 0777);
        test::WriteFileBytes(DataPath, data_);
        c.make();
        const bool hadData = IsFile(DataPath);
        Bytes before = hadData ? test::ReadFileBytes(DataPath) : Bytes{};
        ChildRun run = RunBinary({"7"});
        ++tried;
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.output)) << run.output;
        if (c.dataUntouched) {
            EXPECT_TRUE(IsFile(DataPath) && test::ReadFileBytes(DataPath) == before);
        }
        if (hadData && c.exitCode == ExitRebuildFailed) {
            EXPECT_TRUE(NothingLostOf(before));
        } else if (!hadData && std::string(c.what) != "data file is a directory") {
            // Nothing to lose, and nothing may be made from nothing.
            EXPECT_FALSE(IsFile(SavePath));
            EXPECT_FALSE(IsFile(DataPath));
        }
        if (c.exitCode == ExitRebuilt && c.output[std::string(c.output).size() - 1] == ' ') {
            EXPECT_TRUE(DatabaseIsWhole(records_));
        }
    }
    std::printf("[ bad input ] %d file and directory cases\n", tried);
}

// Files the program may not read. Root reads them all the same, so the case cannot be made.
// Files of mode 000. Root reads them whatever their mode, so as root the program runs as the
// unprivileged "nobody", in a door directory that user may otherwise read and write.
TEST_F(BadInput, UnreadableFiles) {
    const std::optional<User> user = UnprivilegedUser();
    if (::geteuid() == 0 && !user)
        GTEST_SKIP() << "running as root, with no unprivileged user to run the program as";
    struct Case {
        const char* what;
        const char* path;
        int exitCode;
        const char* output;
    };
    const Case cases[] = {
        // Exists but cannot be opened: its size counts as 0.
        {"configuration", "QELTRA.DAT", ExitConfigRefused, "QELTRA.DAT has been corrupted"},
        {"data file", DataPath, ExitRebuildFailed, "was not rebuilt: result"},
        {"door directory", "ROM07", ExitRebuildFailed, "was not rebuilt: result"},
    };
    if (user) {
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFileBytes("QELTRA.DAT", Bytes(8988, 0));
        test::WriteFileBytes(DataPath, data_);
        for (const char* path : {"QELTRA.DAT", DataPath, IndexPath}) ::chmod(path, 0666);
        ::chmod("ROM07", 0777);
        ASSERT_EQ(::chmod(c.path, 0), 0);
        ChildRun run = RunBinary({"7"}, user);
        ::chmod(c.path, std::string(c.path) == "ROM07" ? 0777 : 0666);
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        ASSERT_NE(run.exitCode, 126) << "could not switch to the unprivileged user";
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.output)) << run.output;
        if (c.exitCode == ExitConfigRefused) {
            EXPECT_EQ(test::ReadFileBytes(DataPath), data_) << "a refused run touched the data";
        }
        EXPECT_TRUE(NothingLost());
    }
}

// A door directory on a read-only medium: the save file cannot be made, and nothing changes.
// As root the directory is made read-only for real (a tmpfs remounted read-only), since root
// writes into a directory of mode 555.
TEST_F(BadInput, ReadOnlyDirectory) {
    std::string top = dir_.path();
    bool mounted = false;
    if (::geteuid() == 0) {
        ::mkdir("ro", 0777);
        if (::mount("tmpfs", "ro", "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "root, but mounting a tmpfs was refused: " << std::strerror(errno);
        mounted = true;
        ::mkdir("ro/ROM07", 0777);
        test::WriteFileBytes("ro/ROM07/ROMFILES.DAT", data_);
        if (::mount(nullptr, "ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            ::umount("ro");
            GTEST_SKIP() << "remounting read-only was refused: " << std::strerror(errno);
        }
        ASSERT_EQ(::chdir("ro"), 0);
    } else {
        ASSERT_EQ(::chmod("ROM07", 0555), 0);
    }
    ChildRun run = RunBinary({"7"});
    Bytes after = test::ReadFileBytes(DataPath);
    bool saveMade = test::FileExists(SavePath);
    ASSERT_EQ(::chdir(top.c_str()), 0);
    if (mounted) ::umount("ro");
    ::chmod("ROM07", 0777);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exitCode, ExitRebuildFailed) << run.output;
    EXPECT_TRUE(Contains(run.output, "ROM07\\ROMFILES was not rebuilt: result ")) << run.output;
    EXPECT_EQ(after, data_);
    EXPECT_FALSE(saveMade);
    std::printf("[ bad input ] read-only directory: %s", run.output.c_str());
}

}  // namespace
}  // namespace kevsan::reliability
