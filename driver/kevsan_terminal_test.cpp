// The program on a real terminal: kevsan runs in a tmux pane of 80 x 25 (and of 120 x 40, where
// the screen is drawn centred), and the pane is captured again and again while it works, so
// that the progress box with its record count, the bar of a key pass and the "Finished" box
// with its countdown are each seen at their rows and columns; after the program ends, the pane
// must show the normal screen as it was, with the console line below it. In a pane of 60 x 20
// nothing is drawn: one line says why, and the run goes on with plain lines and no waiting.
// The tmux server is one of the test's own (a socket in the temporary directory), so nothing
// else is touched. Skipped when tmux is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/test_dir.h"
#include "tools/sample/sample_db.h"

namespace kevsan {
namespace {

namespace fs = std::filesystem;

constexpr int Rows = 25;
constexpr int Columns = 80;
constexpr uint32_t SampleRecords = 200000;  // enough for every pass to be caught running

// The pane's size, and where the program's 80 x 25 screen lies in it.
struct PaneSize {
    int rows = Rows;
    int columns = Columns;
    int originRow = 0;  // pane rows above the screen's row 1
    int originColumn = 0;
};

// One captured screen: each cell one character (UTF-8), rows and columns counted from 1 within
// the program's screen (shifted by the origin); Line gives a whole row of the pane.
class Pane {
  public:
    explicit Pane(const std::string& text, PaneSize size = {}) : size_(size) {
        std::istringstream in(text);
        std::string line;
        while (int(cells_.size()) < size_.rows && std::getline(in, line)) {
            std::vector<std::string> row;
            for (size_t i = 0; i < line.size();) {
                size_t n = 1;
                uint8_t lead = uint8_t(line[i]);
                if (lead >= 0xF0)
                    n = 4;
                else if (lead >= 0xE0)
                    n = 3;
                else if (lead >= 0xC0)
                    n = 2;
                row.push_back(line.substr(i, n));
                i += n;
            }
            row.resize(size_t(size_.columns), " ");  // capture-pane leaves out trailing blanks
            cells_.push_back(row);
        }
        cells_.resize(size_t(size_.rows), std::vector<std::string>(size_t(size_.columns), " "));
    }

    const std::string& Cell(int row, int column) const {
        return cells_[size_t(size_.originRow + row - 1)][size_t(size_.originColumn + column - 1)];
    }
    // count cells from (row, column), joined.
    std::string Text(int row, int column, int count) const {
        std::string text;
        for (int c = column; c < column + count && c <= Columns; ++c) text += Cell(row, c);
        return text;
    }
    // Row r of the pane, without trailing blanks.
    std::string Line(int r) const {
        std::string text;
        for (const std::string& cell : cells_[size_t(r - 1)]) text += cell;
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    bool Contains(const std::string& glyph) const {
        for (int r = 1; r <= size_.rows; ++r)
            if (Line(r).find(glyph) != std::string::npos) return true;
        return false;
    }
    // Nothing outside the program's screen (the centring margins stay blank).
    bool MarginsBlank() const {
        for (int r = 0; r < size_.rows; ++r)
            for (int c = 0; c < size_.columns; ++c) {
                const bool inside = r >= size_.originRow && r < size_.originRow + Rows &&
                                    c >= size_.originColumn && c < size_.originColumn + Columns;
                if (!inside && cells_[size_t(r)][size_t(c)] != " ") return false;
            }
        return true;
    }

  private:
    PaneSize size_;
    std::vector<std::vector<std::string>> cells_;
};

std::string Repeat(const std::string& glyph, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += glyph;
    return s;
}

const std::string Shade = "\u2592";  // B1h, the backdrop

// The 54 x 7 progress box at column 13, row 10, on the shaded backdrop with blank top and
// bottom rows.
bool ProgressBoxShown(const Pane& p) {
    if (p.Text(10, 13, 54) != "\u2552" + Repeat("\u2550", 52) + "\u2555") return false;
    if (p.Text(16, 13, 54) != "\u2558" + Repeat("\u2550", 52) + "\u255b") return false;
    for (int r = 11; r <= 15; ++r)
        if (p.Cell(r, 13) != "\u2502" || p.Cell(r, 66) != "\u2502") return false;
    return p.Cell(10, 12) == Shade && p.Cell(10, 67) == Shade &&
           p.Text(1, 1, Columns) == std::string(Columns, ' ') &&
           p.Text(25, 1, Columns) == std::string(Columns, ' ');
}

// The data pass: heading on row 12 and the running count, 9 wide, at row 14, column 35.
bool DataPassShown(const Pane& p) {
    static const std::regex count("^ *[1-9][0-9]{0,2}(,[0-9]{3})*$");
    return ProgressBoxShown(p) && p.Text(12, 15, 33) == "Rebuilding Database for CD-ROM #7" &&
           p.Cell(12, 48) == " " && p.Text(14, 15, 19) == "Rebuilding Record: " &&
           std::regex_match(p.Text(14, 35, 9), count);
}

// A key pass: its heading on row 12 and a 50-cell bar at row 14, column 15, filled from the
// left. Gives the key number and the filled cells, or 0 when no key pass shows.
int KeyPassShown(const Pane& p, int& filled) {
    if (!ProgressBoxShown(p)) return 0;
    std::string heading = p.Text(12, 15, 39);
    static const std::regex key("^Now updating index key #([1-3]) for CD-ROM #7$");
    std::smatch m;
    if (!std::regex_match(heading, m, key) || p.Cell(12, 54) != " ") return 0;
    filled = 0;
    while (filled < 50 && p.Cell(14, 15 + filled) == "\u2593") ++filled;
    for (int c = filled; c < 50; ++c)
        if (p.Cell(14, 15 + c) != "\u2591") return 0;
    if (p.Cell(14, 65) != " ") return 0;
    return std::stoi(m[1]);
}

// The alert box for "Finished" at columns 34 to 45, rows 12 to 14, with the countdown on its
// bottom line at column 39, and the progress box gone. Gives the seconds shown, -1 when the box
// does not show.
int FinishedShown(const Pane& p) {
    if (p.Text(12, 34, 12) != "\u2552" + Repeat("\u2550", 10) + "\u2555") return -1;
    if (p.Text(13, 34, 12) != "\u2502 Finished \u2502") return -1;
    if (p.Cell(14, 34) != "\u2558" || p.Text(14, 35, 4) != Repeat("\u2550", 4) ||
        p.Text(14, 42, 3) != Repeat("\u2550", 3) || p.Cell(14, 45) != "\u255b")
        return -1;
    std::string countdown = p.Text(14, 39, 3);
    if (countdown.size() != 3 || countdown[0] != ' ' || countdown[2] != ' ' || countdown[1] < '0' ||
        countdown[1] > '9')
        return -1;
    bool progressGone =
        p.Cell(10, 13) == Shade && p.Cell(14, 15) == Shade && p.Cell(10, 66) == Shade;
    return progressGone ? countdown[1] - '0' : -1;
}

class TmuxServer {
  public:
    TmuxServer(std::string tmux, std::string dir)
        : tmux_(std::move(tmux)), socket_(dir + "/tmux.sock"), config_(dir + "/tmux.conf") {
        // No status line (the pane is the whole 80 x 25), a plain shell.
        const std::string config = "set -g status off\nset -g default-shell /bin/sh\n";
        test::WriteFileBytes(config_, std::vector<uint8_t>(config.begin(), config.end()));
    }
    ~TmuxServer() {
        if (started_) Run({"kill-server"});
    }

    test::ChildRun Run(std::vector<std::string> args) {
        args.insert(args.begin(), {tmux_, "-S", socket_, "-f", config_});
        test::ChildOptions options;
        options.deadlineSeconds = 30;
        return test::RunChild(args, options);
    }
    bool Start(const std::string& dir, const std::string& command, const PaneSize& size = {}) {
        test::ChildRun r =
            Run({"new-session", "-d", "-s", "kevsan", "-x", std::to_string(size.columns), "-y",
                 std::to_string(size.rows), "-c", dir, command});
        started_ = true;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0;
    }
    std::string Capture() { return Run({"capture-pane", "-p", "-t", "kevsan"}).out; }
    std::string Format(const std::string& format) {
        std::string out = Run({"display-message", "-p", "-t", "kevsan", format}).out;
        return out.substr(0, out.find('\n'));
    }

  private:
    std::string tmux_, socket_, config_;
    bool started_ = false;
};

// The sample database ROM07\ROMFILES of that many records, in the current directory.
::testing::AssertionResult MakeDatabase(uint32_t records) {
    fs::create_directory("ROM07");
    sample::SampleOptions options;
    options.records = records;
    sample::SampleResult made = sample::WriteSampleDatabase(
        "ROM07\\ROMFILES", sample::LoadListing(sample::BundledListingPath()), options);
    if (!made.ok) return ::testing::AssertionFailure() << made.error;
    return ::testing::AssertionSuccess();
}

// kevsan 7 in dir, in a pane of the given size, after a line on the normal screen (its coming
// back shows the terminal restored), then its exit code; the shell stays.
bool StartRun(TmuxServer& server, const std::string& dir, const PaneSize& size) {
    return server.Start(dir,
                        "printf 'BEFORE-RUN\\n'; '" + test::BuiltProgram("kevsan") +
                            "' 7; echo \"EXIT=$?\"; sleep 120",
                        size);
}

// Runs kevsan 7 on a sample database in a pane of the given size and checks what it shows.
void DrawnRunInAPaneOf(const PaneSize& size) {
    const std::string tmux = test::FindOnPath("tmux");
    if (tmux.empty())
        GTEST_SKIP() << "tmux is not installed: the run on a real terminal is not checked";

    test::TestDir dir;
    ASSERT_TRUE(MakeDatabase(SampleRecords));
    TmuxServer server(tmux, dir.path());
    ASSERT_TRUE(StartRun(server, dir.path(), size));

    bool dataPass = false;
    std::set<int> keyPasses;
    std::map<int, std::vector<int>> bars;  // filled cells seen in each key pass, in turn
    std::set<int> countdown;
    bool alternateWhileRunning = false;
    bool marginsBlank = true;
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        last = server.Capture();
        Pane pane(last, size);
        if (pane.Line(3).rfind("EXIT=", 0) == 0) break;
        const bool drawn = pane.Contains(Shade);
        dataPass = dataPass || DataPassShown(pane);
        int filled = 0;
        if (int k = KeyPassShown(pane, filled); k != 0) {
            keyPasses.insert(k);
            bars[k].push_back(filled);
        }
        if (int s = FinishedShown(pane); s >= 0) {
            countdown.insert(s);
            if (!alternateWhileRunning)
                alternateWhileRunning = server.Format("#{alternate_on}") == "1";
        }
        if (drawn && !pane.MarginsBlank()) marginsBlank = false;
    }
    EXPECT_TRUE(dataPass) << "the progress box with its record count was never seen";
    EXPECT_FALSE(keyPasses.empty()) << "no key pass with its bar was seen";
    // A bar only grows during its pass, and one was caught part-way. A new pass writes its
    // heading before it empties the bar, so a frame may show the heading over the full bar of
    // the pass before: such leading full bars belong to that pass.
    bool partial = false;
    for (auto& [k, fills] : bars) {
        if (k > 1) {
            const auto first =
                std::find_if(fills.begin(), fills.end(), [](int f) { return f < 50; });
            fills.erase(fills.begin(), first);
        }
        EXPECT_TRUE(std::is_sorted(fills.begin(), fills.end()))
            << "the bar of key " << k << " shrank";
        for (int f : fills) partial = partial || (f > 0 && f < 50);
    }
    EXPECT_TRUE(partial) << "no bar was seen part-filled";
    EXPECT_TRUE(countdown.count(3) && countdown.count(2) && countdown.count(1))
        << "the Finished box's countdown was not seen going 3, 2, 1";
    EXPECT_TRUE(alternateWhileRunning) << "the program did not draw on the alternate screen";
    EXPECT_TRUE(marginsBlank) << "something was drawn outside the centred screen";

    // The program has ended; its shell is still there.
    Pane after(last, size);
    EXPECT_EQ(after.Line(1), "BEFORE-RUN");
    EXPECT_EQ(after.Line(2), "ROM07\\ROMFILES rebuilt: " + std::to_string(SampleRecords) +
                                 " records kept, no problems.");
    EXPECT_EQ(after.Line(3), "EXIT=0");
    EXPECT_FALSE(after.Contains(Shade)) << "the drawing was left on the normal screen:\n" << last;
    EXPECT_EQ(server.Format("#{alternate_on}"), "0");
    EXPECT_EQ(server.Format("#{cursor_flag}"), "1") << "the cursor was left hidden";
}

TEST(KevsanTerminalTest, ProgressBarAndFinishedBoxShowAndTheTerminalIsRestored) {
    DrawnRunInAPaneOf(PaneSize{});
}

TEST(KevsanTerminalTest, ScreenIsCentredInALargerTerminal) {
    DrawnRunInAPaneOf(PaneSize{40, 120, 7, 20});
}

TEST(KevsanTerminalTest, SmallerTerminalGetsOneLineAndPlainLines) {
    const std::string tmux = test::FindOnPath("tmux");
    if (tmux.empty())
        GTEST_SKIP() << "tmux is not installed: the run on a real terminal is not checked";

    test::TestDir dir;
    ASSERT_TRUE(MakeDatabase(2000));
    const PaneSize size{20, 60, 0, 0};
    TmuxServer server(tmux, dir.path());
    ASSERT_TRUE(StartRun(server, dir.path(), size));
    std::string last;
    bool alternate = false;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        last = server.Capture();
        Pane pane(last, size);
        bool ended = false;
        for (int r = 1; r <= size.rows && !ended; ++r) ended = pane.Line(r).rfind("EXIT=", 0) == 0;
        if (ended) break;
        alternate = alternate || server.Format("#{alternate_on}") == "1";
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Pane after(last, size);
    // The notice is longer than the pane is wide: tmux wraps it onto the next row.
    const std::string notice =
        "kevsan: the terminal is 60 x 20, smaller than the 80 x 25 screen: plain lines instead";
    EXPECT_EQ(after.Line(1), "BEFORE-RUN");
    EXPECT_EQ(after.Line(2) + after.Line(3), notice) << last;
    EXPECT_EQ(after.Line(4), "ROM07\\ROMFILES rebuilt: 2000 records kept, no problems.");
    EXPECT_EQ(after.Line(5), "EXIT=0");
    EXPECT_FALSE(alternate) << "the alternate screen was entered";
    EXPECT_FALSE(after.Contains(Shade));
    EXPECT_LT(seconds, 2.0) << "waited with no screen to show the Finished box on";
}

}  // namespace
}  // namespace kevsan
