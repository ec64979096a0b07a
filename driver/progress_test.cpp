#include "driver/progress.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "engine/engine_state.h"
#include "platform/video.h"
#include "screen/screen.h"
#include "screen/text_utils.h"

// Heap blocks taken through operator new in this test program, to show that the display takes
// none per record. Kept out of line so that the compiler never pairs an inlined malloc with a
// delete it cannot see.
namespace {
uint64_t g_newCalls = 0;
}
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++g_newCalls;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The non-throwing form too (the block cache takes its memory with it): a block it hands out
// is freed by the delete above, so both must come from the same allocator.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++g_newCalls;
    return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kevsan {
namespace {

uint8_t CharAt(int row, int column) {
    return VideoMemory()[((row - 1) * 80 + column - 1) * 2];
}
uint8_t AttrAt(int row, int column) {
    return VideoMemory()[((row - 1) * 80 + column - 1) * 2 + 1];
}
std::string TextAt(int row, int column, int width) {
    std::string s;
    for (int c = column; c < column + width; ++c) s += char(CharAt(row, c));
    return s;
}
bool AttrsAre(int row, int column, int width, uint8_t attr) {
    for (int c = column; c < column + width; ++c)
        if (AttrAt(row, c) != attr) return false;
    return true;
}
bool RowUntouched(int row) {
    for (int c = 1; c <= 80; ++c)
        if (CharAt(row, c) != 0 || AttrAt(row, c) != 0) return false;
    return true;
}

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(VideoMemory(), 0, VideoBytes);
        CdRomNumber = 7;
        DataPassRecords = 0;
        ProgressBar = BarState{};
    }
};

TEST_F(ProgressTest, DataPassShowsGroupedCountAndCountsCalls) {
    ShowRebuildProgress(0, 1234, 1234, nullptr, 0);
    EXPECT_EQ(TextAt(14, 35, 9), "    1,234");
    EXPECT_TRUE(AttrsAre(14, 35, 9, 0x3E));
    EXPECT_EQ(CharAt(14, 34), 0);
    EXPECT_EQ(CharAt(14, 44), 0);
    EXPECT_TRUE(RowUntouched(12));
    EXPECT_EQ(DataPassRecords, 1);

    // A refused record repeats the count; the calls are still counted.
    ShowRebuildProgress(0, 1235, 1234, nullptr, 0);
    EXPECT_EQ(TextAt(14, 35, 9), "    1,234");
    ShowRebuildProgress(0, 1236, 1235, nullptr, 0);
    EXPECT_EQ(TextAt(14, 35, 9), "    1,235");
    EXPECT_EQ(DataPassRecords, 3);
}

// Every picture a long data pass puts on the screen, byte for byte: one per record (the
// renderer sees each write), the count as GroupedNumber gives it, nothing else touched.
int g_pictures = 0;
void CountPicture() {
    ++g_pictures;
}

TEST_F(ProgressTest, EveryPictureOfALongDataPassIsTheGroupedCount) {
    std::vector<uint8_t> want(VideoBytes, 0);
    for (int i = 0; i < VideoBytes; ++i) VideoMemory()[i] = want[size_t(i)] = uint8_t(i * 7);
    g_pictures = 0;
    SetVideoObserver(CountPicture);
    int32_t added = 0;
    int differ = 0;
    for (int32_t read = 1; read <= 100'000; ++read) {
        // A refused record repeats the count; further on the count runs in larger steps.
        if (read % 11 != 0) added += read < 20'000 ? 1 : 37;
        ShowRebuildProgress(0, read, added, nullptr, 0);
        const std::string text = GroupedNumber(added, 9);
        for (size_t i = 0; i < text.size(); ++i) {
            want[size_t((13 * 80 + 34 + int(i)) * 2)] = uint8_t(text[i]);
            want[size_t((13 * 80 + 34 + int(i)) * 2 + 1)] = 0x3E;
        }
        if (std::memcmp(VideoMemory(), want.data(), VideoBytes) != 0) ++differ;
    }
    SetVideoObserver(nullptr);
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(g_pictures, DataPassRecords);
    EXPECT_GT(added, 999999);
}

TEST_F(ProgressTest, KeyPassBarAgainstDataPassCount) {
    DataPassRecords = 300;
    struct Step {
        int32_t read;
        int filled;
    };
    for (const Step& s : {Step{1, 0}, Step{150, 25}, Step{299, 50}}) {
        ShowRebuildProgress(2, s.read, s.read, nullptr, 0);
        EXPECT_EQ(TextAt(14, 15, s.filled), std::string(s.filled, char(0xB2))) << s.read;
        EXPECT_TRUE(AttrsAre(14, 15, s.filled, 0x3E)) << s.read;
        EXPECT_EQ(TextAt(14, 15 + s.filled, 50 - s.filled), std::string(50 - s.filled, char(0xB0)))
            << s.read;
        EXPECT_TRUE(AttrsAre(14, 15 + s.filled, 50 - s.filled, 0x3F)) << s.read;
        EXPECT_EQ(CharAt(14, 65), 0);
    }
    EXPECT_EQ(TextAt(12, 15, 39), "Now updating index key #2 for CD-ROM #7");
    EXPECT_TRUE(AttrsAre(12, 15, 39, 0x3F));
    EXPECT_EQ(DataPassRecords, 300);
}

TEST_F(ProgressTest, FirstRecordOfAKeyPassStartsAnEmptyBar) {
    DataPassRecords = 4;
    ShowRebuildProgress(1, 4, 4, nullptr, 0);
    EXPECT_EQ(TextAt(14, 15, 50), std::string(50, char(0xB2)));
    ShowRebuildProgress(2, 1, 1, nullptr, 0);
    // 1 of 4 is 25 %: 12 cells.
    EXPECT_EQ(TextAt(14, 15, 12), std::string(12, char(0xB2)));
    EXPECT_EQ(TextAt(14, 27, 38), std::string(38, char(0xB0)));
}

TEST_F(ProgressTest, KeyPassHeadingReplacesDataPassScreen) {
    CdRomNumber = 100;
    // The box interior is blank in 31h.
    PutText(std::string(52, ' '), 12, 14, 0x31);
    PutText(std::string(52, ' '), 14, 14, 0x31);
    PutText("Rebuilding Database for CD-ROM #100", 12, 15, 0x3F);
    PutText("Rebuilding Record: ", 14, 15, 0x3F);
    DataPassRecords = 0;
    ShowRebuildProgress(0, 1, 1, nullptr, 0);
    ASSERT_EQ(TextAt(14, 15, 29), std::string("Rebuilding Record: ") + " " + "        1");

    ShowRebuildProgress(3, 1, 0, nullptr, 0);
    EXPECT_EQ(TextAt(12, 15, 41), "Now updating index key #3 for CD-ROM #100");
    // Read 1 of 1 is already 100 %.
    EXPECT_EQ(TextAt(14, 15, 50), std::string(50, char(0xB2)));
}

TEST_F(ProgressTest, OtherKeyNumbersWriteOnlyTheHeading) {
    DataPassRecords = 10;
    ShowRebuildProgress(4, 1, 1, nullptr, 0);
    EXPECT_EQ(TextAt(12, 15, 39), "Now updating index key #4 for CD-ROM #7");
    EXPECT_EQ(TextAt(14, 15, 50), std::string(50, char(0xB0)));  // empty bar, nothing filled
    EXPECT_TRUE(AttrsAre(14, 15, 50, 0x3F));

    std::memset(VideoMemory(), 0, VideoBytes);
    ShowRebuildProgress(4, 5, 5, nullptr, 0);
    ShowRebuildProgress(-1, 1, 1, nullptr, 0);
    ShowRebuildProgress(-1, 5, 5, nullptr, 0);
    EXPECT_TRUE(RowUntouched(12));
    EXPECT_TRUE(RowUntouched(14));
    EXPECT_EQ(DataPassRecords, 10);
}

TEST_F(ProgressTest, BarIsDrawnOnlyWhenItsFilledCellsChange) {
    DataPassRecords = 100;
    ShowRebuildProgress(1, 1, 1, nullptr, 0);
    ShowRebuildProgress(1, 4, 4, nullptr, 0);  // 4 %: 2 cells
    ASSERT_EQ(TextAt(14, 15, 2), std::string(2, char(0xB2)));
    // A mark inside the filled part stays while the count of filled cells does not change...
    PutText("x", 14, 15, 0x07);
    ShowRebuildProgress(1, 5, 5, nullptr, 0);  // 5 % rounds to 5: still 2 cells
    EXPECT_EQ(CharAt(14, 15), 'x');
    EXPECT_EQ(AttrAt(14, 15), 0x07);
    // ...and the whole filled part is drawn again when it grows.
    ShowRebuildProgress(1, 6, 6, nullptr, 0);
    EXPECT_EQ(TextAt(14, 15, 3), std::string(3, char(0xB2)));
    EXPECT_TRUE(AttrsAre(14, 15, 3, 0x3E));
    EXPECT_EQ(TextAt(14, 18, 47), std::string(47, char(0xB0)));
    // The next pass starts its own bar even at the same count of cells.
    PutText("x", 14, 15, 0x07);
    ShowRebuildProgress(2, 1, 1, nullptr, 0);
    ShowRebuildProgress(2, 6, 6, nullptr, 0);
    EXPECT_EQ(TextAt(14, 15, 3), std::string(3, char(0xB2)));
    EXPECT_EQ(TextAt(14, 18, 47), std::string(47, char(0xB0)));
}

// The screen after every call of many key passes is what the rule gives, worked out here call
// by call without kept spans: at a pass's first record its heading and an empty bar, and the
// filled part drawn again whenever its count of cells is not the one drawn last for that pass.
// Passes repeat key numbers, totals change between them, a new run starts with no bar drawn,
// and marks put on the bar show a redraw the rule does not make or one it makes and is missed.
TEST_F(ProgressTest, KeyPassesDrawWhatTheRuleGivesCallByCall) {
    std::mt19937 rng(11);
    std::vector<uint8_t> model(VideoMemory(), VideoMemory() + VideoBytes);
    const auto put = [&](int row, int column, uint8_t ch, uint8_t attribute) {
        model[size_t(((row - 1) * 80 + column - 1) * 2)] = ch;
        model[size_t(((row - 1) * 80 + column - 1) * 2 + 1)] = attribute;
    };
    BarState drawn{};
    int differ = 0, redraws = 0;
    const int32_t totals[] = {1, 2, 3, 7, 100, 101, 977, 3000};
    for (int pass = 0; pass < 120; ++pass) {
        if (pass % 9 == 0) {  // a new run: nothing drawn yet
            ProgressBar = BarState{};
            drawn = BarState{};
        }
        if (pass % 4 == 0) DataPassRecords = totals[rng() % std::size(totals)];
        const int32_t total = DataPassRecords;
        const int16_t key = int16_t(1 + rng() % 4);
        for (int32_t read = 1; read <= total + int32_t(rng() % 3); ++read) {
            if (rng() % 40 == 0 || (read == 1 && rng() % 2 == 0)) {
                const uint8_t row = read == 1 && rng() % 2 == 0 ? 12 : 14;
                const uint8_t column = uint8_t(15 + rng() % 50);
                PutText("x", row, column, 0x07);
                put(row, column, 'x', 0x07);
            }
            if (rng() % 300 == 0) {  // data-pass calls among them move the bar's 100 %
                const int32_t added = int32_t(rng() % 5000);
                for (uint32_t n = 1 + rng() % 8; n > 0; --n)
                    ShowRebuildProgress(0, added, added, nullptr, 0);
                const std::string count = GroupedNumber(added, 9);
                for (size_t i = 0; i < count.size(); ++i)
                    put(14, 35 + int(i), uint8_t(count[i]), 0x3E);
            }
            ShowRebuildProgress(key, read, read, nullptr, 0);
            if (read == 1) {
                const std::string heading =
                    "Now updating index key #" + std::to_string(key) + " for CD-ROM #7";
                for (size_t i = 0; i < heading.size(); ++i)
                    put(12, 15 + int(i), uint8_t(heading[i]), 0x3F);
                for (int c = 15; c < 65; ++c) put(14, c, 0xB0, 0x3F);
                drawn = BarState{key, 0};
            }
            if (key <= 3) {
                const uint8_t cells = FilledBarCells(read, DataPassRecords);
                if (cells > 0 && (drawn.keyNo != key || drawn.filled != cells)) {
                    for (int c = 15; c < 15 + cells; ++c) put(14, c, 0xB2, 0x3E);
                    ++redraws;
                }
                drawn = BarState{key, cells};
            }
            if (std::memcmp(VideoMemory(), model.data(), VideoBytes) != 0) ++differ;
        }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(redraws, 1000);
}

TEST_F(ProgressTest, NoHeapBlockPerRecord) {
    constexpr int32_t Records = 20000;
    ShowRebuildProgress(0, 1, 1, nullptr, 0);
    uint64_t before = g_newCalls;
    for (int32_t r = 2; r <= Records; ++r) ShowRebuildProgress(0, r, r, nullptr, 0);
    EXPECT_EQ(g_newCalls, before);
    EXPECT_EQ(TextAt(14, 35, 9), "   20,000");
    for (int16_t k = 1; k <= 3; ++k) {
        ShowRebuildProgress(k, 1, 1, nullptr, 0);  // the heading may take blocks
        before = g_newCalls;
        for (int32_t r = 2; r <= Records; ++r) ShowRebuildProgress(k, r, r, nullptr, 0);
        EXPECT_EQ(g_newCalls, before) << "key " << k;
        EXPECT_EQ(TextAt(14, 15, 50), std::string(50, char(0xB2))) << "key " << k;
    }
}

TEST_F(ProgressTest, LeavesTheEngineStatusAlone) {
    EngineOk = false;
    EngineError = 10230;
    DosErrorCode = 5;
    DataPassRecords = 2;
    ShowRebuildProgress(0, 3, 3, nullptr, 0);
    ShowRebuildProgress(1, 1, 1, nullptr, 0);
    ShowRebuildProgress(1, 2, 2, nullptr, 0);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, 10230);
    EXPECT_EQ(DosErrorCode, 5);
    EngineOk = true;
    ShowRebuildProgress(1, 3, 3, nullptr, 0);
    EXPECT_TRUE(EngineOk);
    EngineError = 0;
    DosErrorCode = 0;
}

// The bar's cells and the count's text are worked out again only when they change: they must
// be what FilledBarCells and GroupedNumber give, whatever order the calls come in.
TEST(ProgressBar, CellsOfASpanAreTheCellsOfEachRead) {
    int wrong = 0;
    for (int32_t total : {1, 2, 3, 7, 8, 99, 100, 101, 199, 200, 300, 1000, 12345, 100000}) {
        for (int32_t read = 1; read <= total + 2; ++read)
            if (BarCellsFor(read, total) != FilledBarCells(read, total)) ++wrong;
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) {
        const int32_t total = int32_t(rng() % 3) == 0 ? 300 : 977;
        const int32_t read = int32_t(rng() % uint32_t(total + 3)) - 1;
        if (BarCellsFor(read, total) != FilledBarCells(read, total)) ++wrong;
    }
    EXPECT_EQ(BarCellsFor(0, 0), 0);
    EXPECT_EQ(BarCellsFor(5, 0), 0);
    EXPECT_EQ(BarCellsFor(INT32_MAX, INT32_MAX), 50);
    EXPECT_EQ(wrong, 0);
}

TEST(ProgressCount, TextOfEachCountIsGroupedNumber) {
    std::vector<int32_t> values;
    for (int32_t v = 0; v <= 1'100'000; ++v) {
        values.push_back(v);
        if (v % 97 == 0) values.push_back(v);  // a refused record repeats the count
    }
    for (int32_t v : {999999998, 999999999, 1000000000, 1000000001, INT32_MAX - 1, INT32_MAX, -5,
                      -4, -1, 0, 1, 12, 11, 10, 9, 1000, 999, 1000})
        values.push_back(v);
    int wrong = 0;
    char text[GroupedNumberLongest];
    for (int32_t v : values) {
        const uint8_t n = CountTextFor(v, text);
        if (std::string(text, n) != GroupedNumber(v, 9)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ProgressBar, FilledCellsRoundHalfAwayFromZero) {
    struct Case {
        int32_t read, total;
        uint8_t cells;
    };
    const std::vector<Case> cases = {
        {1, 300, 0},    {150, 300, 25}, {299, 300, 50}, {300, 300, 50},
        {3, 8, 19},      // 37.5 % rounds to 38
        {1, 8, 6},       // 12.5 % rounds to 13
        {255, 256, 50},  // 99.6 % rounds to 100
        {127, 128, 49},  // 99.2 % rounds to 99
        {3, 200, 1},     // 1.5 % rounds to 2
        {0, 0, 0},      {5, 0, 0},      {400, 300, 50}, {-3, 300, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilledBarCells(c.read, c.total), c.cells) << c.read << "/" << c.total;
}

}  // namespace
}  // namespace kevsan
