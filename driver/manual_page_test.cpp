// The manual page docs/kevsan.1: it renders without a warning (groff -man -ww -z), and it
// names every option and form that --help lists, so that the two cannot drift apart. The
// rendering is skipped, with a message saying so, when groff is not installed.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "driver/options.h"
#include "testsupport/child_process.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

std::string PageSource() {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(test::SourcePath("docs/kevsan.1"));
    return std::string(bytes.begin(), bytes.end());
}

TEST(ManualPageTest, RendersWithoutWarnings) {
    const std::string groff = test::FindOnPath("groff");
    if (groff.empty()) GTEST_SKIP() << "groff is not installed: the manual page is not rendered";
    const test::ChildRun run =
        test::RunChild({groff, "-man", "-ww", "-z", test::SourcePath("docs/kevsan.1")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "") << "groff warns";
}

TEST(ManualPageTest, NamesEveryOptionOfTheUsage) {
    const std::string page = PageSource();
    ASSERT_FALSE(page.empty());
    // The page writes a dash as \- (groff's minus), so "--all" is "\-\-all" there.
    std::set<std::string> options;
    const std::string& usage = UsageText();
    const std::regex option("(^|[ \\[])(--?[a-zA-Z][a-zA-Z-]*)");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
         it != std::sregex_iterator(); ++it)
        options.insert((*it)[2]);
    ASSERT_GE(options.size(), 5u);
    for (const std::string& o : options) {
        std::string roff;
        for (char c : o) roff += c == '-' ? "\\-" : std::string(1, c);
        EXPECT_NE(page.find(roff), std::string::npos) << "the manual page lacks " << o;
    }
    for (const char* code : {".B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 4\n", ".B 10\n", ".B 11\n",
                             ".B 12\n", ".BI 128+ n\n"})
        EXPECT_NE(page.find(std::string(".TP\n") + code), std::string::npos)
            << "exit code not described: " << code;
}

}  // namespace
}  // namespace kevsan
