// Keystrokes from a byte stream. Whether a byte is there is learnt with a zero-timeout poll;
// a readable descriptor may also mean end of input, so the byte is read at once and kept as a
// one-byte look-ahead until it is taken.
#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal.h"
#include "platform/termination.h"

namespace kevsan {

namespace {
int g_fd = STDIN_FILENO;
int g_lookAhead = -1;  // byte read but not yet taken
bool g_ended = false;  // end of input seen: nothing is ever waiting again

struct termios g_savedMode {};
volatile bool g_modeChanged = false;

// Reads one byte that poll found or may find within timeoutMs (-1 waits). Returns the byte,
// -1 when none is there (yet), and sets g_ended at end of input or on a read error.
int ReadByte(int timeoutMs) {
    for (;;) {
        struct pollfd p {};
        p.fd = g_fd;
        p.events = POLLIN;
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) {
                if (timeoutMs != 0) PollBreak();
                continue;
            }
            g_ended = true;
            return -1;
        }
        if (n == 0) return -1;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return -1;
        unsigned char byte = 0;
        ssize_t got = ::read(g_fd, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (timeoutMs == 0) return -1;
            continue;
        }
        g_ended = true;
        return -1;
    }
}

bool Fill(int timeoutMs) {
    if (g_lookAhead >= 0) return true;
    if (g_ended) return false;
    g_lookAhead = ReadByte(timeoutMs);
    return g_lookAhead >= 0;
}

int Take() {
    int b = g_lookAhead;
    g_lookAhead = -1;
    return b;
}

// The rest of an escape sequence that arrived with its ESC: "ESC [ params final" or
// "ESC O final", or ESC followed by one byte (Alt+key).
void DropEscapeTail() {
    if (!Fill(0)) return;
    int second = Take();
    if (second != '[' && second != 'O') return;
    while (Fill(0)) {
        int b = Take();
        if (b >= 0x40 && b <= 0x7E && !(second == '[' && b == '[')) return;
    }
}

// The continuation bytes of a UTF-8 character typed as one key.
void DropUtf8Tail(int lead) {
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    while (more-- > 0 && Fill(0)) {
        if ((g_lookAhead & 0xC0) != 0x80) return;
        Take();
    }
}
}  // namespace

bool KeystrokeWaiting() {
    return Fill(0);
}

uint8_t TakeKeystroke() {
    if (!Fill(0)) {
        RenderNow();
        while (!g_ended && !Fill(-1)) {
        }
        if (g_lookAhead < 0) return 0;
    }
    int first = Take();
    if (first == 0x1B) {
        DropEscapeTail();
    } else if (first >= 0xC0) {
        DropUtf8Tail(first);
    }
    return static_cast<uint8_t>(first);
}

void KeyboardSetup() {
    if (g_modeChanged || ::isatty(STDIN_FILENO) != 1) return;
    if (::tcgetattr(STDIN_FILENO, &g_savedMode) != 0) return;
    struct termios raw = g_savedMode;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_modeChanged = true;
}

void KeyboardRestore() {
    if (g_modeChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedMode);
}

void KeyboardResume() {
    if (!g_modeChanged) return;
    struct termios raw = g_savedMode;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void SetKeyboardInput(int fd) {
    g_fd = fd < 0 ? STDIN_FILENO : fd;
    g_lookAhead = -1;
    g_ended = false;
}

}  // namespace kevsan
