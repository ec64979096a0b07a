// The renderer and the restoring of the terminal. One display at a time (the program's standard
// output); all escape sequences are the common ANSI/xterm ones. The restore sequence is a fixed
// byte string so that it can be written from a signal handler.
#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/keyboard.h"
#include "platform/termination.h"

namespace kevsan {

namespace {
// Code page 437 as the display's character generator draws it; cell 00h shows as a blank.
const char* const kCp437[256] = {
    " ", "☺", "☻",  "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀",  "♪", "♫", "☼",       // 0x
    "►", "◄", "↕",  "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟",  "↔", "▲", "▼",       // 1x
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",",  "-", ".", "/",       // 2x
    "0", "1", "2",  "3", "4", "5", "6", "7", "8", "9", ":", ";", "<",  "=", ">", "?",       // 3x
    "@", "A", "B",  "C", "D", "E", "F", "G", "H", "I", "J", "K", "L",  "M", "N", "O",       // 4x
    "P", "Q", "R",  "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",       // 5x
    "`", "a", "b",  "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",  "m", "n", "o",       // 6x
    "p", "q", "r",  "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}", "~", "⌂",       // 7x
    "Ç", "ü", "é",  "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î",  "ì", "Ä", "Å",       // 8x
    "É", "æ", "Æ",  "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£",  "¥", "₧", "ƒ",       // 9x
    "á", "í", "ó",  "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼",  "¡", "«", "»",       // Ax
    "░", "▒", "▓",  "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝",  "╜", "╛", "┐",       // Bx
    "└", "┴", "┬",  "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠",  "═", "╬", "╧",       // Cx
    "╨", "╤", "╥",  "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄",  "▌", "▐", "▀",       // Dx
    "α", "ß", "Γ",  "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞",  "φ", "ε", "∩",       // Ex
    "≡", "±", "≥",  "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ",  "²", "■", "\u00A0",  // Fx
};

// PC colour number (blue = 1, green = 2, red = 4) to ANSI colour number (red = 1, blue = 4).
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int64_t FrameIntervalNs = 33'000'000;  // about 30 frames a second

const char kEnterSequence[] = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J";
const char kRestoreSequence[] = "\x1b[0m\x1b[0 q\x1b[?7h\x1b[?25h\x1b[?1049l";

bool g_allowed = true;
bool g_setupDone = false;
bool g_handlerInstalled = false;
ExitProc g_previousExitProc = nullptr;

int g_fd = -1;  // display descriptor while active
volatile sig_atomic_t g_active = 0;
volatile sig_atomic_t g_entered = 0;    // alternate screen entered: restore needed
volatile sig_atomic_t g_redrawAll = 0;  // after a resize or a stop: repaint everything
int g_bellFd = -1;
int64_t g_nextDueNs = 0;
FrameState g_state;
int g_held = 0;  // depth of HoldFrames(true) not yet ended
// A terminal too small for the screen, not yet said: the line waits for the first cells the
// program writes, so that forms that never draw (--help, --report) say nothing about it.
int g_tooSmallRows = 0;
int g_tooSmallColumns = 0;
int g_originRow = 0;
int g_originColumn = 0;
void (*g_frameObserver)(const uint8_t* cells) = nullptr;

struct sigaction g_oldFatal[6];
constexpr int kFatalSignals[6] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};

int64_t (*g_renderClock)() = nullptr;  // a test's clock, or nullptr for the host's

int64_t MonotonicNs() {
    if (g_renderClock != nullptr) return g_renderClock();
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Writes all of data; false when the descriptor fails (a terminal that has gone away).
bool WriteRaw(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd p {};
            p.fd = fd;
            p.events = POLLOUT;
            ::poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

void WriteFrame(const std::string& text) {
    if (!WriteRaw(g_fd, text.data(), text.size())) {
        g_active = 0;
        g_entered = 0;
    }
}

void RestoreSignalSafe() {
    if (g_entered) WriteRaw(g_fd, kRestoreSequence, sizeof kRestoreSequence - 1);
    KeyboardRestore();
}

extern "C" void OnFatalSignal(int sig) {
    RestoreSignalSafe();
    g_entered = 0;
    for (int i = 0; i < 6; ++i) {
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_oldFatal[i], nullptr);
    }
    ::raise(sig);  // delivered to the previous action when this handler returns
}

// Ctrl-Z: give the terminal back while stopped, take it again on continue.
extern "C" void OnStopSignal(int) {
    int savedErrno = errno;
    bool wasEntered = g_entered != 0;
    RestoreSignalSafe();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &dfl, &ours);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);  // stops here until SIGCONT
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    KeyboardResume();
    if (wasEntered && g_active) {
        WriteRaw(g_fd, kEnterSequence, sizeof kEnterSequence - 1);
        g_redrawAll = 1;
    }
    errno = savedErrno;
}

extern "C" void OnResize(int) {
    g_redrawAll = 1;
}

void RestoreOnExit() {
    SetExitProc(g_previousExitProc);
    RenderNow();
    EndTerminalDisplay();
    KeyboardRestore();
}

void InstallHandlers() {
    if (g_handlerInstalled) return;
    g_handlerInstalled = true;
    g_previousExitProc = CurrentExitProc();
    SetExitProc(RestoreOnExit);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnFatalSignal;
    for (int i = 0; i < 6; ++i) ::sigaction(kFatalSignals[i], &sa, &g_oldFatal[i]);

    struct sigaction old {};
    ::sigaction(SIGTSTP, nullptr, &old);
    if (old.sa_handler == SIG_DFL) {  // not when job control is off (SIG_IGN)
        sa.sa_handler = OnStopSignal;
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTSTP, &sa, nullptr);
    }
    sa.sa_handler = OnResize;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
}

bool DrawableTerm(const char* term) {
    return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

void AppendNumber(std::string& out, int value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) out += digits[--n];
}

void AppendMoveTo(std::string& out, int cell, const FrameInput& input) {
    out += "\x1b[";
    AppendNumber(out, input.originRow + cell / VideoColumns + 1);
    out += ';';
    AppendNumber(out, input.originColumn + cell % VideoColumns + 1);
    out += 'H';
}

// The one line that says why the screen is not drawn.
void SayTooSmall(int rows, int columns) {
    char line[160];
    const int n = std::snprintf(line, sizeof line,
                                "kevsan: the terminal is %d x %d, smaller than the %d x %d screen: "
                                "plain lines instead\n",
                                columns, rows, VideoColumns, VideoRows);
    if (n > 0) WriteRaw(STDERR_FILENO, line, size_t(n));
}

// Scan lines 0-7 of a monochrome cell are a block; two or three lines at the bottom an
// underline. DECSCUSR: 2 steady block, 4 steady underline.
int CursorShape(uint16_t cursorType) {
    int start = (cursorType >> 8) & 0x1F;
    int end = cursorType & 0x1F;
    return end - start + 1 >= 4 ? 2 : 4;
}
}  // namespace

const char* Cp437Utf8(uint8_t character) {
    return kCp437[character];
}

// Monochrome adapter: foreground and background both black show nothing.
bool MonoInvisible(uint8_t attribute) {
    return (attribute & 0x77) == 0x00;
}

std::string AttributeEscape(uint8_t attribute, uint8_t videoMode) {
    std::string out = "\x1b[0";
    bool blink = (attribute & 0x80) != 0;  // the PC's default: bit 7 blinks
    if (videoMode == VideoModeMono) {
        int fg = attribute & 0x07;
        int bg = (attribute >> 4) & 0x07;
        if ((attribute & 0x08) != 0) out += ";1";
        if (bg == 0 && fg == 1) out += ";4";
        if (bg == 7 && fg == 0) out += ";7";
    } else {
        int fg = attribute & 0x0F;
        int bg = (attribute >> 4) & 0x07;
        out += ';';
        AppendNumber(out, (fg >= 8 ? 90 : 30) + kAnsiOf[fg & 7]);
        out += ';';
        AppendNumber(out, 40 + kAnsiOf[bg]);
    }
    if (blink) out += ";5";
    out += 'm';
    return out;
}

std::string RenderFrame(FrameState& state, const FrameInput& input) {
    std::string out;
    bool cellsChanged = false;
    int next = -1;  // cell the terminal cursor stands on after the last glyph, -1 unknown
    for (int cell = 0; cell < VideoCells; ++cell) {
        uint8_t ch = input.cells[cell * 2];
        uint8_t at = input.cells[cell * 2 + 1];
        if (state.valid && state.shown[cell * 2] == ch && state.shown[cell * 2 + 1] == at) {
            continue;
        }
        if (!cellsChanged) {
            cellsChanged = true;
            if (state.cursorOn) out += "\x1b[?25l";
            state.cursorOn = false;
        }
        if (cell != next) AppendMoveTo(out, cell, input);
        if (at != state.attribute) {
            out += AttributeEscape(at, input.mode);
            state.attribute = at;
        }
        bool blank = input.mode == VideoModeMono && MonoInvisible(at);
        out += blank ? " " : kCp437[ch];
        // Autowrap is off: the cell after column 80 needs a move.
        next = (cell + 1) % VideoColumns == 0 ? -1 : cell + 1;
        state.shown[cell * 2] = ch;
        state.shown[cell * 2 + 1] = at;
    }
    state.valid = true;

    bool wantOn = (input.cursorType & CursorOffBit) == 0;
    if (wantOn) {
        int row = input.cursorRow >= 1 && input.cursorRow <= VideoRows ? input.cursorRow : 1;
        int column =
            input.cursorColumn >= 1 && input.cursorColumn <= VideoColumns ? input.cursorColumn : 1;
        int cell = (row - 1) * VideoColumns + (column - 1);
        int shape = CursorShape(input.cursorType);
        if (shape != state.cursorShape) {
            out += "\x1b[";
            AppendNumber(out, shape);
            out += " q";
            state.cursorShape = shape;
        }
        if (cellsChanged || !state.cursorOn || cell != state.cursorCell) {
            AppendMoveTo(out, cell, input);
            state.cursorCell = cell;
        }
        if (!state.cursorOn) out += "\x1b[?25h";
        state.cursorOn = true;
    } else if (state.cursorOn) {
        out += "\x1b[?25l";
        state.cursorOn = false;
    }
    return out;
}

void SetConsoleDevicesAllowed(bool allowed) {
    g_allowed = allowed;
}

void ConsoleDevicesSetup() {
    if (g_setupDone || !g_allowed) return;
    g_setupDone = true;
    if (::isatty(STDOUT_FILENO) == 1) g_bellFd = STDOUT_FILENO;
    StartTerminalDisplay(STDOUT_FILENO, std::getenv("TERM"));
    KeyboardSetup();
    InstallHandlers();
}

bool TerminalSize(int fd, int& rows, int& columns) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    rows = size.ws_row;
    columns = size.ws_col;
    return true;
}

bool ScreenOrigin(int rows, int columns, int& originRow, int& originColumn) {
    if (rows < VideoRows || columns < VideoColumns) return false;
    originRow = (rows - VideoRows) / 2;
    originColumn = (columns - VideoColumns) / 2;
    return true;
}

bool StartTerminalDisplay(int fd, const char* term) {
    if (g_active || ::isatty(fd) != 1 || !DrawableTerm(term)) return false;
    int rows = 0, columns = 0;
    g_originRow = 0;
    g_originColumn = 0;
    if (TerminalSize(fd, rows, columns) &&
        !ScreenOrigin(rows, columns, g_originRow, g_originColumn)) {
        g_tooSmallRows = rows;
        g_tooSmallColumns = columns;
        return false;
    }
    g_fd = fd;
    g_state = FrameState{};
    g_entered = 0;
    g_redrawAll = 0;
    g_nextDueNs = 0;
    g_active = 1;
    InstallHandlers();
    return true;
}

bool TerminalDisplayActive() {
    return g_active != 0;
}

void RenderNow() {
    if (!g_active || !VideoEverWritten()) return;
    std::string out;
    if (g_redrawAll) {
        g_redrawAll = 0;
        // A new size: centred again, or, when the screen no longer fits, given up for plain
        // lines (a clipped screen would put the box's cells on the wrong ones).
        int rows = 0, columns = 0;
        if (TerminalSize(g_fd, rows, columns) &&
            !ScreenOrigin(rows, columns, g_originRow, g_originColumn)) {
            EndTerminalDisplay();
            SayTooSmall(rows, columns);
            return;
        }
        if (g_entered) out = "\x1b[0m\x1b[2J";
        g_state = FrameState{};
    }
    if (!g_entered) {
        out = kEnterSequence;
        g_state = FrameState{};
        g_entered = 1;
    }
    FrameInput input;
    input.cells = VideoMemory();
    input.mode = VideoMode();
    input.cursorType = CursorType();
    input.cursorRow = CursorRow();
    input.cursorColumn = CursorColumn();
    input.originRow = g_originRow;
    input.originColumn = g_originColumn;
    out += RenderFrame(g_state, input);
    g_nextDueNs = MonotonicNs() + FrameIntervalNs;
    if (!out.empty()) WriteFrame(out);
    if (g_frameObserver != nullptr) g_frameObserver(input.cells);
}

void HoldFrames(bool hold) {
    // Holds nest: the frame comes when the outermost one ends.
    if (hold) {
        ++g_held;
        return;
    }
    if (g_held == 0) return;
    if (--g_held == 0) RenderNow();
}

void SetFrameObserver(void (*observer)(const uint8_t* cells)) {
    g_frameObserver = observer;
}

void SetRenderClock(int64_t (*nowNs)()) {
    g_renderClock = nowNs;
}

void RenderIfDue() {
    if (!g_active) {
        if (g_tooSmallRows != 0 && VideoEverWritten()) {
            SayTooSmall(g_tooSmallRows, g_tooSmallColumns);
            g_tooSmallRows = 0;
        }
        return;
    }
    if (g_held > 0) return;
    if (MonotonicNs() < g_nextDueNs) return;
    RenderNow();
}

void EndTerminalDisplay() {
    if (!g_active) return;
    if (g_entered) WriteRaw(g_fd, kRestoreSequence, sizeof kRestoreSequence - 1);
    g_entered = 0;
    g_active = 0;
    g_fd = -1;
}

void TerminalBell() {
    if (g_bellFd >= 0) WriteRaw(g_bellFd, "\a", 1);
}

}  // namespace kevsan
