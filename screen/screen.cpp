// Screen primitives on the platform's video memory. Cells are addressed as on the PC:
// ((row - 1) * 80 + (column - 1)) * 2. Callers keep their rectangles on the screen; a cell that
// lies outside it anyway is skipped (rectangles are clipped to rows 1-25 and columns 1-80, a
// text runs on into the next row and stops at the end of video memory), so no write ever leaves
// the 4000 bytes. A saved area holds only its on-screen cells, at most the 2000 of a full
// screen, so its 4002-byte buffer always has room.
#include "screen/screen.h"

#include <cassert>
#include <cstring>

#include "platform/heap.h"
#include "platform/video.h"

namespace kevsan {

bool CursorVisible = true;

namespace {
constexpr uint32_t AreaBufferBytes = 4002;
constexpr uint8_t FrameTopLeft = 0xD5;
constexpr uint8_t FrameHorizontal = 0xCD;
constexpr uint8_t FrameTopRight = 0xB8;
constexpr uint8_t FrameVertical = 0xB3;
constexpr uint8_t FrameBottomLeft = 0xD4;
constexpr uint8_t FrameBottomRight = 0xBE;
constexpr uint8_t ShadowAttribute = 0x08;

struct SavedArea {
    uint8_t* cells;
    uint8_t left;
    uint8_t top;
    uint8_t width;
    uint8_t height;
    SavedArea* next;
    // Pushes that found no heap after this entry was pushed. Their pops must not take this
    // entry, so each of them only counts one down.
    uint32_t missedAbove;
};

struct ScreenState {
    uint8_t* video = VideoMemory();
    uint8_t areaCount = 0;
    SavedArea* firstArea = nullptr;
    uint32_t missedAtBottom = 0;  // failed pushes while the stack was empty
};
ScreenState g_screen;

bool OnScreen(int row, int column) {
    return row >= 1 && row <= VideoRows && column >= 1 && column <= VideoColumns;
}

uint8_t* Cell(int row, int column) {
    return g_screen.video + ((row - 1) * VideoColumns + (column - 1)) * 2;
}

void Put(int row, int column, uint8_t character, uint8_t attribute) {
    if (!OnScreen(row, column)) return;
    uint8_t* cell = Cell(row, column);
    cell[0] = character;
    cell[1] = attribute;
}

void PutAttribute(int row, int column, uint8_t attribute) {
    if (OnScreen(row, column)) Cell(row, column)[1] = attribute;
}

void PutLine(int row, int left, int right, uint8_t first, uint8_t middle, uint8_t last,
             uint8_t attribute) {
    Put(row, left, first, attribute);
    for (int column = left + 1; column <= right - 1; ++column) {
        Put(row, column, middle, attribute);
    }
    Put(row, right, last, attribute);
}

SavedArea* LastArea() {
    SavedArea* area = g_screen.firstArea;
    while (area != nullptr && area->next != nullptr) area = area->next;
    return area;
}

// Copies the on-screen cells of an area between video memory and its buffer, row by row from
// the top, each row from left to right.
template <bool ToBuffer>
void CopyArea(SavedArea& area) {
    uint32_t at = 0;
    for (int row = area.top; row < area.top + area.height; ++row) {
        for (int column = area.left; column < area.left + area.width; ++column) {
            if (!OnScreen(row, column)) continue;
            assert(at + 2 <= AreaBufferBytes);
            uint8_t* cell = Cell(row, column);
            if constexpr (ToBuffer) {
                area.cells[at] = cell[0];
                area.cells[at + 1] = cell[1];
            } else {
                cell[0] = area.cells[at];
                cell[1] = area.cells[at + 1];
            }
            at += 2;
        }
    }
}

void FreeArea(SavedArea* area) {
    HeapFree(area->cells);
    HeapFree(area);
}
}  // namespace

void ScreenSetup() {
    VideoSetup();
    // A second set-up (tests) gives back what an earlier one left on the stack.
    while (SavedArea* area = g_screen.firstArea) {
        g_screen.firstArea = area->next;
        FreeArea(area);
    }
    g_screen.video = VideoMemory();
    g_screen.areaCount = 0;
    g_screen.firstArea = nullptr;
    g_screen.missedAtBottom = 0;
}

void PutText(const std::string& text, uint8_t row, uint8_t column, uint8_t attribute) {
    PutChars(text.data(), text.size(), row, column, attribute);
}

void PutChars(const char* text, size_t length, uint8_t row, uint8_t column, uint8_t attribute) {
    if (length == 0) return;
    // Consecutive cells: past column 80 the text goes on at column 1 of the next row.
    int cell = (int(row) - 1) * VideoColumns + (int(column) - 1);
    if (cell >= 0 && cell < VideoCells && length <= size_t(VideoCells - cell)) {
        uint8_t* to = g_screen.video + cell * 2;  // the whole text lies on the screen
        for (size_t i = 0; i < length; ++i) {
            to[2 * i] = static_cast<uint8_t>(text[i]);
            to[2 * i + 1] = attribute;
        }
        VideoWritten();
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        const char ch = text[i];
        if (cell >= VideoCells) break;
        if (cell >= 0) {
            g_screen.video[cell * 2] = static_cast<uint8_t>(ch);
            g_screen.video[cell * 2 + 1] = attribute;
        }
        ++cell;
    }
    VideoWritten();
}

void PutCells(const uint8_t* cells, size_t count, uint8_t row, uint8_t column) {
    if (count == 0) return;
    int cell = (int(row) - 1) * VideoColumns + (int(column) - 1);
    if (cell >= 0 && cell < VideoCells && count <= size_t(VideoCells - cell)) {
        std::memcpy(g_screen.video + cell * 2, cells, count * 2);
        VideoWritten();
        return;
    }
    for (size_t i = 0; i < count; ++i, ++cell) {
        if (cell >= VideoCells) break;
        if (cell >= 0) std::memcpy(g_screen.video + cell * 2, cells + 2 * i, 2);
    }
    VideoWritten();
}

void FillArea(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t character,
              uint8_t attribute) {
    for (int row = top; row <= bottom; ++row) {
        for (int column = left; column <= right; ++column) Put(row, column, character, attribute);
    }
    VideoWritten();
}

void DrawFrame(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t attribute) {
    PutLine(top, left, right, FrameTopLeft, FrameHorizontal, FrameTopRight, attribute);
    for (int row = top + 1; row <= bottom - 1; ++row) {
        Put(row, left, FrameVertical, attribute);
        Put(row, right, FrameVertical, attribute);
    }
    PutLine(bottom, left, right, FrameBottomLeft, FrameHorizontal, FrameBottomRight, attribute);
    VideoWritten();
}

void CastShadow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    for (int row = top + 1; row <= bottom + 1; ++row) {
        PutAttribute(row, right + 1, ShadowAttribute);
        PutAttribute(row, right + 2, ShadowAttribute);
    }
    for (int column = right + 1; column >= left + 2; --column) {
        PutAttribute(bottom + 1, column, ShadowAttribute);
    }
    VideoWritten();
}

void PushArea(uint8_t left, uint8_t top, uint8_t width, uint8_t height) {
    SavedArea* last = LastArea();
    auto* area = static_cast<SavedArea*>(HeapAlloc(sizeof(SavedArea)));
    auto* cells = static_cast<uint8_t*>(HeapAlloc(AreaBufferBytes));
    if (area == nullptr || cells == nullptr) {
        HeapFree(area);
        HeapFree(cells);
        ++(last != nullptr ? last->missedAbove : g_screen.missedAtBottom);
        return;
    }
    *area = SavedArea{cells, left, top, width, height, nullptr, 0};
    CopyArea<true>(*area);
    if (last == nullptr) {
        g_screen.firstArea = area;
    } else {
        last->next = area;
    }
    ++g_screen.areaCount;
}

void PopArea(bool restore) {
    SavedArea* previous = nullptr;
    SavedArea* last = g_screen.firstArea;
    while (last != nullptr && last->next != nullptr) {
        previous = last;
        last = last->next;
    }
    if (last == nullptr) {
        // Nothing saved: the pop of a push that found no heap, or one pop too many.
        if (g_screen.missedAtBottom > 0) --g_screen.missedAtBottom;
        return;
    }
    if (last->missedAbove > 0) {
        --last->missedAbove;
        return;
    }
    if (restore) {
        CopyArea<false>(*last);
        VideoWritten();
    }
    FreeArea(last);
    --g_screen.areaCount;
    if (previous == nullptr) {
        g_screen.firstArea = nullptr;
    } else {
        previous->next = nullptr;
    }
}

void OpenBox(uint8_t width, uint8_t height, uint8_t left, uint8_t top, uint8_t attribute) {
    uint8_t right = static_cast<uint8_t>(left + width - 1);
    uint8_t bottom = static_cast<uint8_t>(top + height - 1);
    PushArea(left, top, static_cast<uint8_t>(width + 2), static_cast<uint8_t>(height + 1));
    FillArea(left, top, right, bottom, ' ', attribute);
    DrawFrame(left, top, right, bottom, attribute);
    CastShadow(left, top, right, bottom);
}

void OpenCentredBox(uint8_t width, uint8_t height, uint8_t attribute) {
    OpenBox(width, height, static_cast<uint8_t>(40 - width / 2),
            static_cast<uint8_t>(13 - height / 2), attribute);
}

void HideCursor() {
    SetCursorType(0x2000);
    CursorVisible = false;
}

void ShowCursor() {
    SetCursorType(0x0C0D);
    CursorVisible = true;
}

void RestoreCursor() {
    SetCursorType(VideoMode() == VideoModeMono ? 0x0007 : 0x0B0D);
    CursorVisible = true;
}

uint8_t SavedAreaCount() {
    return g_screen.areaCount;
}

}  // namespace kevsan
