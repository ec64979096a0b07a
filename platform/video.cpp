// Video memory and the few BIOS video services the program uses, kept in one place so that the
// renderer reads one consistent picture.
#include "platform/video.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/terminal.h"

namespace kevsan {

namespace {
std::array<uint8_t, VideoBytes> g_cells{};
uint8_t g_mode = VideoModeColour;
bool g_modeChosen = false;
bool g_written = false;
uint16_t g_cursorType = 0x0607;  // the BIOS's underline after a mode set
uint8_t g_cursorRow = 1;
uint8_t g_cursorColumn = 1;
uint8_t g_textAttribute = 0x07;
void (*g_observer)() = nullptr;

bool Contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

// Without a terminal database at hand, colour support is read from the terminal's name: the
// families below all speak the 16 ANSI colours; anything else (vt100, vt220, ...) is treated
// as monochrome.
bool TermHasColours(const char* term) {
    static const char* const kColourFamilies[] = {
        "color", "colour", "256",     "direct", "xterm",     "screen",  "tmux",    "rxvt",  "linux",
        "ansi",  "cygwin", "konsole", "kitty",  "alacritty", "foot",    "wezterm", "putty", "vte",
        "gnome", "iterm",  "eterm",   "st-",    "contour",   "ghostty", "mintty"};
    for (const char* family : kColourFamilies) {
        if (Contains(term, family)) return true;
    }
    return std::strcmp(term, "st") == 0;
}
}  // namespace

uint8_t ModeFor(const char* noColor, const char* term, const char* colorTerm, bool isTerminal) {
    if (noColor != nullptr && noColor[0] != '\0') return VideoModeMono;
    if (!isTerminal) return VideoModeColour;
    if (colorTerm != nullptr && colorTerm[0] != '\0') return VideoModeColour;
    if (term == nullptr || term[0] == '\0') return VideoModeMono;
    return TermHasColours(term) ? VideoModeColour : VideoModeMono;
}

void VideoSetup() {
    if (!g_modeChosen) {
        g_modeChosen = true;
        g_mode = ModeFor(std::getenv("NO_COLOR"), std::getenv("TERM"), std::getenv("COLORTERM"),
                         ::isatty(STDOUT_FILENO) == 1);
        g_cursorType = g_mode == VideoModeMono ? 0x0B0C : 0x0607;
    }
    ConsoleDevicesSetup();
}

uint8_t VideoMode() {
    return g_mode;
}
void SetVideoMode(uint8_t mode) {
    g_mode = mode == VideoModeMono ? VideoModeMono : VideoModeColour;
    g_modeChosen = true;
}
uint16_t VideoSegment() {
    return g_mode == VideoModeMono ? 0xB000 : 0xB800;
}

uint8_t* VideoMemory() {
    return g_cells.data();
}

void VideoWritten() {
    g_written = true;
    RenderIfDue();
    if (g_observer != nullptr) g_observer();
}
void SetVideoObserver(void (*observer)()) {
    g_observer = observer;
}
bool VideoEverWritten() {
    return g_written;
}

void SetCursorType(uint16_t startAndEnd) {
    g_cursorType = startAndEnd;
    RenderIfDue();
}
uint16_t CursorType() {
    return g_cursorType;
}
bool CursorShown() {
    return (g_cursorType & CursorOffBit) == 0;
}

void SetCursorPosition(uint8_t row, uint8_t column) {
    g_cursorRow = row;
    g_cursorColumn = column;
}
uint8_t CursorRow() {
    return g_cursorRow;
}
uint8_t CursorColumn() {
    return g_cursorColumn;
}

void SetConsoleTextAttribute(uint8_t attribute) {
    g_textAttribute = attribute;
}
uint8_t ConsoleTextAttribute() {
    return g_textAttribute;
}

}  // namespace kevsan
