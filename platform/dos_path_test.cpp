// DOS names to host paths: separators, case-insensitive components, new names as given.
#include "platform/dos_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::TestDir;
using test::WriteFileBytes;

TEST(DosPathTest, BackslashesBecomeSlashes) {
    TestDir dir;
    EXPECT_EQ(HostPathOf("ROM07\\ROMFILES.DAT"), "ROM07/ROMFILES.DAT");
    EXPECT_EQ(HostPathOf("A\\B\\"), "A/B/");
    EXPECT_EQ(HostPathOf(""), "");
}

TEST(DosPathTest, ComponentsMatchWhateverTheirCaseOnDisk) {
    TestDir dir;
    ASSERT_EQ(::mkdir("rom07", 0755), 0);
    WriteFileBytes("rom07/romfiles.dat", {1, 2, 3});
    EXPECT_EQ(HostPathOf("ROM07\\ROMFILES.DAT"), "rom07/romfiles.dat");
    EXPECT_EQ(HostPathOf("Rom07\\RomFiles.Dat"), "rom07/romfiles.dat");
    EXPECT_EQ(HostPathOf(dir.path() + "/ROM07/ROMFILES.DAT"), dir.path() + "/rom07/romfiles.dat");
    EXPECT_EQ(HostPathOf("ROM07\\..\\ROM07\\ROMFILES.DAT"), "rom07/../rom07/romfiles.dat");
}

TEST(DosPathTest, NewNameKeepsItsSpellingUnderTheMatchedDirectory) {
    TestDir dir;
    ASSERT_EQ(::mkdir("rom07", 0755), 0);
    EXPECT_EQ(HostPathOf("ROM07\\ROMFILES.SAV"), "rom07/ROMFILES.SAV");
    EXPECT_EQ(HostPathOf("ROM08\\ROMFILES.DAT"), "ROM08/ROMFILES.DAT");
}

TEST(DosPathTest, ExactSpellingWinsOverAnotherCase) {
    TestDir dir;
    WriteFileBytes("a.dat", {1});
    WriteFileBytes("A.DAT", {2});
    EXPECT_EQ(HostPathOf("a.dat"), "a.dat");
    EXPECT_EQ(HostPathOf("A.DAT"), "A.DAT");
}

}  // namespace
}  // namespace kevsan
