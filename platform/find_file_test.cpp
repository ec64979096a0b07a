// DOS find-first on the host: wildcard rules, letter case, the attribute mask and the errors.
#include "platform/find_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/host_file.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::TestDir;
using test::WriteFileBytes;

TEST(DosWildcardMatchTest, FollowsTheDosRules) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"ROMFILES.DAT", "romfiles.dat", true},
        {"ROMFILES.DAT", "ROMFILES.DA", false},
        {"*.*", "README", true},
        {"*.*", "a.b", true},
        {"*", "README", true},
        {"*", "ROMFILES.DAT", false},  // no '.' in the pattern: no extension in the name
        {"*.DAT", "ROMFILES.DAT", true},
        {"*.DAT", "ROMFILES.IX", false},
        {"ROM*.*", "rom07.x", true},
        {"ROM*X.DAT", "ROMFILES.DAT", true},  // what follows '*' in a part is ignored
        {"ROM??.*", "ROM07", true},
        {"ROM??.*", "ROM7", true},  // '?' matches nothing at the end of a part
        {"ROM??.*", "ROM123", false},
        {"R?M", "RM", false},  // but not in the middle
        {"ROMFILES.D?T", "ROMFILES.DAT", true},
        {"ROMFILES.???", "ROMFILES", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DosWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(FindFirstTest, FindsFilesWhateverTheirCase) {
    TestDir dir;
    ASSERT_EQ(::mkdir("rom07", 0755), 0);
    WriteFileBytes("rom07/romfiles.dat", std::vector<uint8_t>(300, 1));
    FoundEntry entry;
    uint16_t err = 0;
    ASSERT_TRUE(FindFirst("ROM07\\ROMFILES.DAT", 0, entry, err));
    EXPECT_EQ(entry.name, "romfiles.dat");
    EXPECT_EQ(entry.size, 300u);
    EXPECT_EQ(entry.attributes, AttrArchive);
    ASSERT_TRUE(FindFirst("ROM07\\*.DAT", 0, entry, err));
    EXPECT_EQ(entry.name, "romfiles.dat");
    EXPECT_FALSE(FindFirst("ROM07\\*.IX", 0, entry, err));
    EXPECT_EQ(err, DosNoMoreFiles);
    EXPECT_FALSE(FindFirst("ROM07\\ROMFILES.IX", 0, entry, err));
    EXPECT_EQ(err, DosFileNotFound);
}

TEST(FindFirstTest, DirectoriesMatchOnlyWithTheirAttribute) {
    TestDir dir;
    ASSERT_EQ(::mkdir("rom07", 0755), 0);
    FoundEntry entry;
    uint16_t err = 0;
    EXPECT_FALSE(FindFirst("ROM07", 0, entry, err));
    ASSERT_TRUE(FindFirst("ROM07", AttrDirectory, entry, err));
    EXPECT_EQ(entry.attributes, AttrDirectory);
    EXPECT_FALSE(FindFirst("ROM*", AttrArchive, entry, err));
    EXPECT_TRUE(FindFirst("ROM*", AttrDirectory, entry, err));
}

TEST(FindFirstTest, MissingDirectoryAndEmptyNamesFail) {
    TestDir dir;
    FoundEntry entry;
    uint16_t err = 0;
    EXPECT_FALSE(FindFirst("NODIR\\*.*", 0x3F, entry, err));
    EXPECT_EQ(err, DosPathNotFound);
    EXPECT_FALSE(FindFirst("", 0x3F, entry, err));
    EXPECT_EQ(err, DosFileNotFound);
    ASSERT_EQ(::mkdir("SUB", 0755), 0);
    EXPECT_FALSE(FindFirst("SUB\\", 0x3F, entry, err));
    EXPECT_FALSE(FindFirst("SUB\\*.*", 0x3F, entry, err));  // "." and ".." are not entries
    EXPECT_EQ(err, DosNoMoreFiles);
}

}  // namespace
}  // namespace kevsan
