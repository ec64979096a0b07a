// The renderer: shows the video cells on the user's terminal as a PC display would, when
// standard output is a terminal and TERM is set and not "dumb"; otherwise nothing is drawn.
// The 80 x 25 cells are drawn centred on a larger terminal; a terminal smaller than that is not
// drawn on at all (one line on standard error says so when the program first writes cells, and
// the program goes on with plain lines), also when it shrinks while the program runs.
// It uses the alternate screen (entered at the first frame that has something to show), code
// page 437 characters as UTF-8, attributes as the 16 PC colours (monochrome attributes in mode
// 7), and writes only the cells that changed since the last frame. Frames come at most about
// 30 a second from writers (RenderIfDue), plus one whenever the program waits (RenderNow) and
// one when it ends. The terminal is restored by a termination handler on every halt (break
// signals halt through it too), and also on fatal signals and around a job-control stop.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "platform/video.h"

namespace kevsan {

// Starts the console devices once: the renderer on standard output and non-canonical, no-echo
// keyboard input on a terminal standard input; installs the restoring termination handler.
void ConsoleDevicesSetup();
// Tests that must never touch the real terminal switch the devices off before any setup.
void SetConsoleDevicesAllowed(bool allowed);

// Starts drawing on fd when it is a terminal and term names one that can be drawn on; false
// (and nothing ever written to fd) otherwise.
bool StartTerminalDisplay(int fd, const char* term);
bool TerminalDisplayActive();
// While held, writers cause no frame: a picture being put together (backdrop, box and texts)
// reaches the terminal whole, in the frame drawn when the hold ends. Holds nest.
void HoldFrames(bool hold);
void RenderIfDue();  // cheap: a clock read unless a frame is due
// The monotonic clock (nanoseconds) that spaces the frames; tests put their own in its place
// to step through the spacing. nullptr puts the host's clock back.
void SetRenderClock(int64_t (*nowNs)());
void RenderNow();  // a frame now, when the display is active
// Puts the terminal back as it was (leaves the alternate screen, shows the cursor) and stops
// drawing; console lines written afterwards land on the normal screen. Idempotent.
void EndTerminalDisplay();
// One bell on a terminal standard output; nothing otherwise.
void TerminalBell();

// Tests: called after each frame with the cells it showed.
void SetFrameObserver(void (*observer)(const uint8_t* cells));

// Rows and columns of the terminal on fd; false when it does not say (0 x 0 counts as not
// saying).
bool TerminalSize(int fd, int& rows, int& columns);
// Where the cells go on a terminal of that size: the rows and columns left blank above and to
// the left, so that the screen is centred. False when the terminal is too small for it.
bool ScreenOrigin(int rows, int columns, int& originRow, int& originColumn);

// Pieces of a frame, exposed for tests.
const char* Cp437Utf8(uint8_t character);
std::string AttributeEscape(uint8_t attribute, uint8_t videoMode);
bool MonoInvisible(uint8_t attribute);

struct FrameInput {
    const uint8_t* cells = nullptr;  // VideoBytes
    uint8_t mode = VideoModeColour;
    uint16_t cursorType = 0;
    uint8_t cursorRow = 1;
    uint8_t cursorColumn = 1;
    int originRow = 0;  // terminal rows above row 1 of the cells
    int originColumn = 0;
};

// What the terminal shows now, so that a frame carries only the differences.
struct FrameState {
    std::array<uint8_t, VideoBytes> shown{};
    bool valid = false;     // shown holds what the terminal shows
    int attribute = -1;     // attribute last selected on the terminal, -1 unknown
    bool cursorOn = false;  // terminal cursor visible
    int cursorShape = -1;   // last shape selected, -1 unknown
    int cursorCell = -1;    // cell where the visible cursor was put
};

std::string RenderFrame(FrameState& state, const FrameInput& input);

}  // namespace kevsan
