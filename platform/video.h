// The text display as the program sees it: an 80 x 25 array of (character, attribute) cells that
// is written directly, the video mode (3 colour, 7 monochrome), the cursor shape set through a
// set-cursor-type call, and the console's current text attribute. What reaches the user's
// terminal is the renderer's business (platform/terminal.h); writers only report that they
// wrote, through VideoWritten, which costs a time check.
#pragma once
#include <cstdint>

namespace kevsan {

inline constexpr int VideoColumns = 80;
inline constexpr int VideoRows = 25;
inline constexpr int VideoCells = VideoColumns * VideoRows;
inline constexpr int VideoBytes = VideoCells * 2;  // 4000: character byte, then attribute byte

inline constexpr uint8_t VideoModeColour = 3;
inline constexpr uint8_t VideoModeMono = 7;

// Cursor type word as the set-cursor-type call takes it: start scan line in the high byte, end
// scan line in the low byte. Bit 5 of the start line switches the cursor off.
inline constexpr uint16_t CursorOffBit = 0x2000;

// Chooses the mode (7 when NO_COLOR is set and not empty, or when standard output is a terminal
// that has no colours; else 3) and starts the console devices. Idempotent.
void VideoSetup();
uint8_t VideoMode();
void SetVideoMode(uint8_t mode);  // tests and start-up
uint16_t VideoSegment();          // B000h in mode 7, else B800h: where the cells live on a PC

// The cells, VideoBytes long, row after row from row 1 column 1.
uint8_t* VideoMemory();
// Marks the cells as written and lets the renderer show them when a frame is due.
void VideoWritten();
// Whether anything was ever written into the cells.
bool VideoEverWritten();
// Tests: called after every VideoWritten, to see each picture the screen passes through.
void SetVideoObserver(void (*observer)());

void SetCursorType(uint16_t startAndEnd);
uint16_t CursorType();
bool CursorShown();  // false while CursorOffBit is set
void SetCursorPosition(uint8_t row, uint8_t column);
uint8_t CursorRow();
uint8_t CursorColumn();

// The console's current text attribute, used by later console output.
void SetConsoleTextAttribute(uint8_t attribute);
uint8_t ConsoleTextAttribute();

// The mode the environment asks for, from NO_COLOR and TERM (exposed for tests).
uint8_t ModeFor(const char* noColor, const char* term, const char* colorTerm, bool isTerminal);

}  // namespace kevsan
