// Screen primitives, checked cell by cell on the video memory.
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/heap.h"
#include "platform/terminal.h"
#include "platform/video.h"

namespace kevsan {
namespace {

uint8_t Ch(int row, int column) {
    return VideoMemory()[((row - 1) * 80 + (column - 1)) * 2];
}
uint8_t At(int row, int column) {
    return VideoMemory()[((row - 1) * 80 + (column - 1)) * 2 + 1];
}

std::vector<uint8_t> Snapshot() {
    return {VideoMemory(), VideoMemory() + VideoBytes};
}

class ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetConsoleDevicesAllowed(false);
        SetVideoMode(VideoModeColour);
        ScreenSetup();
        // A pattern in which every cell differs from its neighbours, so that a cell copied to
        // or from the wrong place shows.
        for (int i = 0; i < VideoCells; ++i) {
            VideoMemory()[i * 2] = static_cast<uint8_t>('!' + i % 90);
            VideoMemory()[i * 2 + 1] = static_cast<uint8_t>(i % 7 + 1);
        }
        before_ = Snapshot();
    }
    void TearDown() override { SetHeapBudget(DefaultHeapBudget); }
    uint8_t OldCh(int row, int column) const { return before_[((row - 1) * 80 + column - 1) * 2]; }
    uint8_t OldAt(int row, int column) const {
        return before_[((row - 1) * 80 + column - 1) * 2 + 1];
    }
    std::vector<uint8_t> before_;
};

// Every cell of the rectangle takes the character and attribute; every other cell keeps its
// own.
TEST_F(ScreenTest, FillAreaCoversItsRectangleAndNothingElse) {
    struct Case {
        const char* what;
        int left, top, right, bottom;
    };
    const Case cases[] = {
        {"the whole screen", 1, 1, 80, 25},
        {"three columns of two rows", 5, 3, 7, 4},
        {"one cell in the last corner", 80, 25, 80, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScreenTest::SetUp();  // the pattern again
        FillArea(uint8_t(c.left), uint8_t(c.top), uint8_t(c.right), uint8_t(c.bottom), 'x', 0x1E);
        for (int row = 1; row <= 25; ++row) {
            for (int column = 1; column <= 80; ++column) {
                const bool inside =
                    row >= c.top && row <= c.bottom && column >= c.left && column <= c.right;
                ASSERT_EQ(Ch(row, column), inside ? 'x' : OldCh(row, column))
                    << row << "," << column;
                ASSERT_EQ(At(row, column), inside ? 0x1E : OldAt(row, column))
                    << row << "," << column;
            }
        }
    }
}

TEST_F(ScreenTest, PutTextRunsOnIntoTheNextRowAndStopsAtTheEndOfMemory) {
    PutText("abc", 2, 79, 0x4F);
    EXPECT_EQ(Ch(2, 79), 'a');
    EXPECT_EQ(Ch(2, 80), 'b');
    EXPECT_EQ(Ch(3, 1), 'c');
    EXPECT_EQ(At(3, 1), 0x4F);
    EXPECT_EQ(Ch(3, 2), OldCh(3, 2));

    before_ = Snapshot();
    PutText("", 10, 10, 0x4F);
    EXPECT_EQ(Snapshot(), before_);

    PutText("xyz", 25, 79, 0x70);  // 'z' would lie past the last cell
    EXPECT_EQ(Ch(25, 79), 'x');
    EXPECT_EQ(Ch(25, 80), 'y');
    EXPECT_EQ(At(25, 80), 0x70);
}

// Cells given whole land where PutChars puts the same characters in the same attribute: on
// one row, across a row's end, clipped at the end of memory and before its start.
TEST_F(ScreenTest, PutCellsWritesWhatPutCharsWrites) {
    struct Case {
        int row, column;
        const char* text;
    };
    const Case cases[] = {
        {14, 35, "  123,456"}, {2, 78, "abcdef"}, {25, 77, "wxyz!"}, {25, 80, "pq"},
        {1, 1, "A"},           {0, 79, "before"}, {26, 1, "after"},  {10, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t n = std::strlen(c.text);
        std::vector<uint8_t> cells;
        for (size_t i = 0; i < n; ++i) cells.insert(cells.end(), {uint8_t(c.text[i]), 0x3E});
        ScreenTest::SetUp();
        PutChars(c.text, n, uint8_t(c.row), uint8_t(c.column), 0x3E);
        const std::vector<uint8_t> want = Snapshot();
        ScreenTest::SetUp();
        PutCells(cells.data(), n, uint8_t(c.row), uint8_t(c.column));
        EXPECT_EQ(Snapshot(), want);
        if (n > 0 && c.row >= 1 && c.row <= 25) {
            EXPECT_NE(want, before_);
        }
    }
}

// Which frame character belongs at a cell of the frame (left, top, right, bottom), 0 inside.
uint8_t FrameCharAt(int left, int top, int right, int bottom, int row, int column) {
    if (row == top) {
        return column == left ? 0xD5 : column == right ? 0xB8 : 0xCD;
    }
    if (row == bottom) {
        return column == left ? 0xD4 : column == right ? 0xBE : 0xCD;
    }
    return column == left || column == right ? 0xB3 : 0;
}

TEST_F(ScreenTest, DrawFrameOfThreeRowsAndOfTwoColumns) {
    struct Case {
        uint8_t left, top, right, bottom;
    };
    for (Case c : {Case{10, 5, 20, 7}, Case{30, 8, 31, 12}, Case{40, 2, 41, 4}}) {
        SetUp();
        DrawFrame(c.left, c.top, c.right, c.bottom, 0x2A);
        for (int row = 1; row <= 25; ++row) {
            for (int column = 1; column <= 80; ++column) {
                bool inRect =
                    row >= c.top && row <= c.bottom && column >= c.left && column <= c.right;
                uint8_t want =
                    inRect ? FrameCharAt(c.left, c.top, c.right, c.bottom, row, column) : 0;
                if (want != 0) {
                    ASSERT_EQ(Ch(row, column), want) << row << "," << column;
                    ASSERT_EQ(At(row, column), 0x2A);
                } else {
                    ASSERT_EQ(Ch(row, column), OldCh(row, column)) << row << "," << column;
                    ASSERT_EQ(At(row, column), OldAt(row, column));
                }
            }
        }
    }
    // Three rows high: one row of vertical lines.
    SetUp();
    DrawFrame(10, 5, 20, 7, 0x2A);
    EXPECT_EQ(Ch(6, 10), 0xB3);
    EXPECT_EQ(Ch(6, 20), 0xB3);
    EXPECT_EQ(Ch(6, 15), OldCh(6, 15));
    // Two columns wide: only corners on the top and bottom rows.
    SetUp();
    DrawFrame(30, 8, 31, 12, 0x2A);
    EXPECT_EQ(Ch(8, 30), 0xD5);
    EXPECT_EQ(Ch(8, 31), 0xB8);
    EXPECT_EQ(Ch(12, 30), 0xD4);
    EXPECT_EQ(Ch(12, 31), 0xBE);
}

TEST_F(ScreenTest, OpenBoxDrawsFrameAndShadowAndPopAreaRestoresExactly) {
    OpenBox(54, 7, 13, 10, 0x31);
    EXPECT_EQ(SavedAreaCount(), 1);
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            bool inBox = row >= 10 && row <= 16 && column >= 13 && column <= 66;
            bool shadow = (row >= 11 && row <= 17 && (column == 67 || column == 68)) ||
                          (row == 17 && column >= 15 && column <= 67);
            if (inBox) {
                uint8_t frame = FrameCharAt(13, 10, 66, 16, row, column);
                ASSERT_EQ(Ch(row, column), frame != 0 ? frame : ' ') << row << "," << column;
                ASSERT_EQ(At(row, column), 0x31) << row << "," << column;
            } else if (shadow) {
                ASSERT_EQ(Ch(row, column), OldCh(row, column)) << row << "," << column;
                ASSERT_EQ(At(row, column), 0x08) << row << "," << column;
            } else {
                ASSERT_EQ(Ch(row, column), OldCh(row, column)) << row << "," << column;
                ASSERT_EQ(At(row, column), OldAt(row, column)) << row << "," << column;
            }
        }
    }
    // The saved area is rows 10-17, columns 13-68: scribble over all of it, then restore.
    FillArea(13, 10, 68, 17, '#', 0x5A);
    PopArea(true);
    EXPECT_EQ(SavedAreaCount(), 0);
    EXPECT_EQ(Snapshot(), before_);
}

TEST_F(ScreenTest, PopAreaRestoresOnlyTheSavedRectangle) {
    PushArea(13, 10, 56, 8);
    FillArea(12, 9, 69, 18, '#', 0x5A);  // one cell wider on every side
    PopArea(true);
    for (int row = 9; row <= 18; ++row) {
        for (int column = 12; column <= 69; ++column) {
            bool saved = row >= 10 && row <= 17 && column >= 13 && column <= 68;
            ASSERT_EQ(Ch(row, column), saved ? OldCh(row, column) : '#') << row << "," << column;
        }
    }
}

TEST_F(ScreenTest, OpenCentredBoxPlacesSmallBoxAtColumn34Row12) {
    OpenCentredBox(12, 3, 0x4E);
    EXPECT_EQ(Ch(12, 34), 0xD5);
    EXPECT_EQ(Ch(12, 45), 0xB8);
    EXPECT_EQ(Ch(14, 34), 0xD4);
    EXPECT_EQ(Ch(14, 45), 0xBE);
    EXPECT_EQ(Ch(12, 33), OldCh(12, 33));
    EXPECT_EQ(At(11, 34), OldAt(11, 34));
    PopArea(true);
    EXPECT_EQ(Snapshot(), before_);
}

TEST_F(ScreenTest, TwoBoxesClosedInReverseOrderLeaveTheScreenAsBefore) {
    OpenBox(40, 10, 5, 3, 0x1F);
    std::vector<uint8_t> withFirst = Snapshot();
    OpenBox(30, 8, 20, 8, 0x4E);  // overlaps the first box and its shadow
    EXPECT_EQ(SavedAreaCount(), 2);
    PopArea(true);
    EXPECT_EQ(Snapshot(), withFirst);
    PopArea(true);
    EXPECT_EQ(SavedAreaCount(), 0);
    EXPECT_EQ(Snapshot(), before_);
}

TEST_F(ScreenTest, PopAreaWithoutRestoreLeavesTheScreen) {
    OpenBox(20, 5, 10, 10, 0x31);
    std::vector<uint8_t> withBox = Snapshot();
    uint32_t used = HeapUsed();
    PopArea(false);
    EXPECT_EQ(SavedAreaCount(), 0);
    EXPECT_EQ(Snapshot(), withBox);
    EXPECT_LT(HeapUsed(), used);  // entry and buffer given back
    PopArea(true);                // an empty stack: nothing happens
    EXPECT_EQ(Snapshot(), withBox);
}

TEST_F(ScreenTest, BoxReachingOffTheScreenIsClippedAndRestored) {
    OpenBox(30, 6, 60, 22, 0x1F);  // right edge 89, bottom 27, shadow to column 91, row 28
    EXPECT_EQ(Ch(22, 60), 0xD5);
    EXPECT_EQ(Ch(23, 80), ' ');
    EXPECT_EQ(At(25, 80), 0x1F);
    EXPECT_EQ(Ch(23, 1), OldCh(23, 1));  // nothing wrapped into column 1
    EXPECT_EQ(At(23, 2), OldAt(23, 2));
    PopArea(true);
    EXPECT_EQ(Snapshot(), before_);
}

TEST_F(ScreenTest, CentredBoxCoordinatesWrapAsBytes) {
    // 40 - 100 and 13 - 20 wrap to column 196 and row 249: the whole box is off the screen.
    OpenCentredBox(200, 40, 0x1F);
    EXPECT_EQ(Snapshot(), before_);
    EXPECT_EQ(SavedAreaCount(), 1);
    PopArea(true);
    EXPECT_EQ(Snapshot(), before_);
}

TEST_F(ScreenTest, PushWithoutHeapIsMatchedByItsOwnPop) {
    OpenBox(20, 5, 10, 4, 0x31);
    SetHeapBudget(HeapUsed());  // no room for another entry
    OpenBox(20, 5, 15, 6, 0x4E);
    SetHeapBudget(DefaultHeapBudget);
    EXPECT_EQ(SavedAreaCount(), 1);
    EXPECT_EQ(Ch(6, 15), 0xD5);  // drawn all the same
    PopArea(true);               // the second box's pop: nothing saved, nothing restored
    EXPECT_EQ(SavedAreaCount(), 1);
    EXPECT_EQ(Ch(6, 15), 0xD5);
    PopArea(true);  // the first box's pop restores the first box's area
    EXPECT_EQ(SavedAreaCount(), 0);
    for (int row = 4; row <= 9; ++row) {
        for (int column = 10; column <= 31; ++column) {
            ASSERT_EQ(Ch(row, column), OldCh(row, column)) << row << "," << column;
        }
    }
}

TEST_F(ScreenTest, CursorShapes) {
    struct Case {
        void (*operation)();
        uint8_t mode;
        uint16_t type;
        bool visible;
    };
    const Case cases[] = {
        {HideCursor, VideoModeColour, 0x2000, false},   {ShowCursor, VideoModeColour, 0x0C0D, true},
        {RestoreCursor, VideoModeColour, 0x0B0D, true}, {HideCursor, VideoModeMono, 0x2000, false},
        {RestoreCursor, VideoModeMono, 0x0007, true},   {ShowCursor, VideoModeMono, 0x0C0D, true},
    };
    for (const Case& c : cases) {
        SetVideoMode(c.mode);
        CursorVisible = !c.visible;
        c.operation();
        EXPECT_EQ(CursorType(), c.type);
        EXPECT_EQ(CursorVisible, c.visible);
        EXPECT_EQ(CursorShown(), c.visible);
    }
    SetVideoMode(VideoModeMono);
    EXPECT_EQ(VideoSegment(), 0xB000);
    SetVideoMode(VideoModeColour);
    EXPECT_EQ(VideoSegment(), 0xB800);
}

}  // namespace
}  // namespace kevsan
