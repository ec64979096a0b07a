// Screen output primitives: characters and attributes stored straight into the 80 x 25 text
// video memory (platform/video.h), framed boxes with a drop shadow, a stack of saved areas so
// that a box can be taken away again, and the hardware cursor. Rows and columns count from 1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kevsan {

extern bool CursorVisible;

void ScreenSetup();
void PutText(const std::string& text, uint8_t row, uint8_t column, uint8_t attribute);
// PutText of `length` characters from `text`, for callers that format without a string.
void PutChars(const char* text, size_t length, uint8_t row, uint8_t column, uint8_t attribute);
// PutChars of cells already made: `count` pairs of character and attribute at `cells`.
void PutCells(const uint8_t* cells, size_t count, uint8_t row, uint8_t column);
void FillArea(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t character,
              uint8_t attribute);
void DrawFrame(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t attribute);
void CastShadow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void PushArea(uint8_t left, uint8_t top, uint8_t width, uint8_t height);
void PopArea(bool restore);
void OpenBox(uint8_t width, uint8_t height, uint8_t left, uint8_t top, uint8_t attribute);
void OpenCentredBox(uint8_t width, uint8_t height, uint8_t attribute);
void HideCursor();
void ShowCursor();
void RestoreCursor();
uint8_t SavedAreaCount();

}  // namespace kevsan
