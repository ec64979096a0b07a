// The renderer: the character table, the attribute escapes, frames that carry only changes, and
// the real thing on a pseudo-terminal (drawn, restored on halt and on a break) or on a pipe
// (nothing at all).
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/termination.h"
#include "platform/video.h"

namespace kevsan {
namespace {

const std::string kEnter = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J";
const std::string kRestore = "\x1b[0m\x1b[0 q\x1b[?7h\x1b[?25h\x1b[?1049l";

// Decodes one UTF-8 character; -1 when text is not exactly one well-formed character.
int32_t SingleCodePoint(const std::string& text) {
    if (text.empty()) return -1;
    auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    size_t length = b(0) < 0x80 ? 1 : b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
    if (length == 0 || text.size() != length) return -1;
    int32_t cp = length == 1 ? b(0) : b(0) & (0x3F >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    return cp;
}

TEST(Cp437Test, ShadesAndFrameCharacters) {
    struct Case {
        uint8_t code;
        const char* utf8;
    };
    for (Case c : {Case{0xB0, "░"}, Case{0xB1, "▒"}, Case{0xB2, "▓"}, Case{0xCD, "═"},
                   Case{0xD5, "╒"}, Case{0xB8, "╕"}, Case{0xB3, "│"}, Case{0xD4, "╘"},
                   Case{0xBE, "╛"}, Case{'A', "A"}, Case{0x00, " "}, Case{0x01, "☺"},
                   Case{0x7F, "⌂"}, Case{0x80, "Ç"}, Case{0xE1, "ß"}, Case{0xFE, "■"}}) {
        EXPECT_EQ(std::string(Cp437Utf8(c.code)), c.utf8) << int(c.code);
    }
}

TEST(Cp437Test, EveryEntryIsOneCharacterAndOnlyBlankRepeats) {
    std::set<int32_t> seen;
    for (int code = 0; code < 256; ++code) {
        int32_t cp = SingleCodePoint(Cp437Utf8(static_cast<uint8_t>(code)));
        ASSERT_GE(cp, 0x20) << code;  // no control characters reach the terminal
        ASSERT_NE(cp, 0x7F) << code;
        seen.insert(cp);
    }
    EXPECT_EQ(seen.size(), 255u);  // 00h and 20h are both a blank
}

TEST(AttributeEscapeTest, ColourAndMonochrome) {
    struct Case {
        uint8_t attribute;
        uint8_t mode;
        const char* escape;
    };
    const Case cases[] = {
        {0x07, VideoModeColour, "\x1b[0;37;40m"},   {0x4E, VideoModeColour, "\x1b[0;93;41m"},
        {0x4F, VideoModeColour, "\x1b[0;97;41m"},   {0x70, VideoModeColour, "\x1b[0;30;47m"},
        {0x08, VideoModeColour, "\x1b[0;90;40m"},   {0x01, VideoModeColour, "\x1b[0;34;40m"},
        {0x31, VideoModeColour, "\x1b[0;34;46m"},   {0x26, VideoModeColour, "\x1b[0;33;42m"},
        {0x9E, VideoModeColour, "\x1b[0;93;44;5m"}, {0x5D, VideoModeColour, "\x1b[0;95;45m"},
        {0x07, VideoModeMono, "\x1b[0m"},           {0x70, VideoModeMono, "\x1b[0;7m"},
        {0x01, VideoModeMono, "\x1b[0;4m"},         {0x0F, VideoModeMono, "\x1b[0;1m"},
        {0x87, VideoModeMono, "\x1b[0;5m"},         {0x4E, VideoModeMono, "\x1b[0;1m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AttributeEscape(c.attribute, c.mode), c.escape)
            << std::hex << int(c.attribute) << " mode " << int(c.mode);
    }
    EXPECT_TRUE(MonoInvisible(0x00));
    EXPECT_TRUE(MonoInvisible(0x88));
    EXPECT_FALSE(MonoInvisible(0x07));
    EXPECT_FALSE(MonoInvisible(0x70));
}

struct Cells {
    uint8_t bytes[VideoBytes];
    Cells() {
        for (int i = 0; i < VideoCells; ++i) {
            bytes[i * 2] = ' ';
            bytes[i * 2 + 1] = 0x07;
        }
    }
    void Set(int row, int column, uint8_t ch, uint8_t at) {
        bytes[((row - 1) * 80 + column - 1) * 2] = ch;
        bytes[((row - 1) * 80 + column - 1) * 2 + 1] = at;
    }
    FrameInput Input(uint8_t mode = VideoModeColour, uint16_t cursor = 0x2000) const {
        FrameInput in;
        in.cells = bytes;
        in.mode = mode;
        in.cursorType = cursor;
        return in;
    }
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RenderFrameTest, FirstFrameDrawsEveryCellThenOnlyChanges) {
    Cells cells;
    FrameState state;
    std::string first = RenderFrame(state, cells.Input());
    EXPECT_EQ(Count(first, " "), 2000u);
    EXPECT_EQ(Count(first, "H"), 25u);  // one move per row: autowrap is off
    EXPECT_EQ(Count(first, "\x1b[0;37;40m"), 1u);
    EXPECT_EQ(RenderFrame(state, cells.Input()), "");  // nothing changed, nothing sent

    struct Step {
        const char* what;
        void (*change)(Cells&);
        std::string expected;
    };
    const Step steps[] = {
        {"two neighbours", [](Cells& c) { c.Set(5, 10, 'A', 0x07), c.Set(5, 11, 'B', 0x07); },
         "\x1b[5;10HAB"},
        {"new attribute", [](Cells& c) { c.Set(25, 80, 0xB1, 0x4E); }, "\x1b[25;80H\x1b[0;93;41m▒"},
        {"same attribute kept", [](Cells& c) { c.Set(1, 1, 0xCD, 0x4E); }, "\x1b[1;1H═"},
        {"row end and next row start",
         [](Cells& c) { c.Set(3, 80, 'X', 0x4E), c.Set(4, 1, 'Y', 0x4E); },
         "\x1b[3;80HX\x1b[4;1HY"},
        {"attribute only", [](Cells& c) { c.Set(4, 1, 'Y', 0x07); }, "\x1b[4;1H\x1b[0;37;40mY"},
    };
    for (const Step& step : steps) {
        step.change(cells);
        EXPECT_EQ(RenderFrame(state, cells.Input()), step.expected) << step.what;
    }
}

TEST(RenderFrameTest, ScreenIsCentredOnALargerTerminal) {
    struct Size {
        int rows, columns;
        bool fits;
        int originRow, originColumn;
    };
    for (Size s : {Size{25, 80, true, 0, 0}, Size{40, 120, true, 7, 20}, Size{41, 121, true, 8, 20},
                   Size{26, 200, true, 0, 60}, Size{24, 80, false, 0, 0}, Size{25, 79, false, 0, 0},
                   Size{20, 60, false, 0, 0}}) {
        int row = -1, column = -1;
        EXPECT_EQ(ScreenOrigin(s.rows, s.columns, row, column), s.fits)
            << s.columns << " x " << s.rows;
        if (s.fits) {
            EXPECT_EQ(row, s.originRow) << s.columns << " x " << s.rows;
            EXPECT_EQ(column, s.originColumn) << s.columns << " x " << s.rows;
        }
    }
    // Every move, of a cell or of the cursor, is shifted by the origin.
    Cells cells;
    FrameState state;
    FrameInput in = cells.Input(VideoModeColour, 0x0607);
    in.originRow = 7;
    in.originColumn = 20;
    in.cursorRow = 25;
    in.cursorColumn = 80;
    const std::string first = RenderFrame(state, in);
    EXPECT_EQ(first.find("\x1b[8;21H"), 0u);
    EXPECT_NE(first.find("\x1b[32;21H"), std::string::npos);  // row 25 of the cells
    EXPECT_EQ(first.find("\x1b[1;1H"), std::string::npos);
    EXPECT_NE(first.find("\x1b[32;100H"), std::string::npos);  // the cursor at row 25, column 80
    cells.Set(5, 10, 'A', 0x07);
    EXPECT_EQ(RenderFrame(state, in), "\x1b[?25l\x1b[12;30HA\x1b[32;100H\x1b[?25h");
}

TEST(RenderFrameTest, CursorFollowsTypeAndPosition) {
    Cells cells;
    FrameState state;
    RenderFrame(state, cells.Input());
    FrameInput in = cells.Input(VideoModeColour, 0x0B0D);
    in.cursorRow = 13;
    in.cursorColumn = 36;
    EXPECT_EQ(RenderFrame(state, in), "\x1b[4 q\x1b[13;36H\x1b[?25h");
    EXPECT_EQ(RenderFrame(state, in), "");
    in.cursorColumn = 37;
    EXPECT_EQ(RenderFrame(state, in), "\x1b[13;37H");
    // A changed cell hides the cursor while drawing and puts it back afterwards.
    cells.Set(2, 2, 'z', 0x07);
    EXPECT_EQ(RenderFrame(state, in), "\x1b[?25l\x1b[2;2Hz\x1b[13;37H\x1b[?25h");
    in.cursorType = 0x2000;
    EXPECT_EQ(RenderFrame(state, in), "\x1b[?25l");
    in = cells.Input(VideoModeMono, 0x0007);  // half-cell block of the monochrome display
    EXPECT_EQ(RenderFrame(state, in), "\x1b[2 q\x1b[1;1H\x1b[?25h");
}

TEST(RenderFrameTest, MonochromeInvisibleCellsAreBlank) {
    Cells cells;
    cells.Set(1, 1, 'X', 0x00);
    cells.Set(1, 2, 'Y', 0x70);
    FrameState state;
    std::string frame = RenderFrame(state, cells.Input(VideoModeMono));
    const std::string start = "\x1b[1;1H\x1b[0m \x1b[0;7mY";
    EXPECT_EQ(frame.substr(0, start.size()), start);
    EXPECT_EQ(frame.find('X'), std::string::npos);
}

// Everything the other end has written, waiting up to 100 ms for more after each piece.
std::string Drain(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        if (::poll(&p, 1, 100) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        struct termios mode {};
        if (slave >= 0 && ::tcgetattr(slave, &mode) == 0) {
            ::cfmakeraw(&mode);
            ::tcsetattr(slave, TCSANOW, &mode);
        }
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

void FillCells(uint8_t ch, uint8_t at) {
    for (int i = 0; i < VideoCells; ++i) {
        VideoMemory()[i * 2] = ch;
        VideoMemory()[i * 2 + 1] = at;
    }
}

TEST(TerminalDisplayTest, NothingIsWrittenWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(StartTerminalDisplay(fds[1], "xterm"));
    EXPECT_FALSE(TerminalDisplayActive());
    FillCells(0xB1, 0x07);
    VideoWritten();
    RenderNow();
    TerminalBell();
    EndTerminalDisplay();
    ::close(fds[1]);
    EXPECT_EQ(Drain(fds[0]), "");
    ::close(fds[0]);
}

TEST(TerminalDisplayTest, NothingIsDrawnOnADumbOrUnnamedTerminal) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    for (const char* term : {"dumb", "", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(StartTerminalDisplay(pty.slave, term));
    }
    VideoWritten();
    RenderNow();
    EXPECT_EQ(Drain(pty.master), "");
}

void SetSize(int fd, unsigned short rows, unsigned short columns) {
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = columns;
    ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &size), 0);
}

// What fn writes on standard error.
template <typename Fn>
std::string StandardErrorOf(Fn fn) {
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(p[1], 2);
    ::close(p[1]);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    char buf[256];
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(p[0]);
    return text;
}

TEST(TerminalDisplayTest, ASmallerTerminalIsNotDrawnOnAndSaysSoInOneLine) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    SetSize(pty.slave, 20, 60);
    bool started = true;
    // Said when cells are first written (a form that never draws says nothing), and once.
    EXPECT_EQ(StandardErrorOf([&] { started = StartTerminalDisplay(pty.slave, "xterm"); }), "");
    EXPECT_FALSE(started);
    FillCells(0xB1, 0x07);
    EXPECT_EQ(StandardErrorOf([] {
                  VideoWritten();
                  VideoWritten();
                  RenderNow();
              }),
              "kevsan: the terminal is 60 x 20, smaller than the 80 x 25 screen: plain lines "
              "instead\n");
    EXPECT_EQ(Drain(pty.master), "");
}

TEST(TerminalDisplayTest, ATerminalThatShrinksIsGivenUpForPlainLines) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    SetSize(pty.slave, 40, 120);
    FillCells(0xB1, 0x07);
    ASSERT_TRUE(StartTerminalDisplay(pty.slave, "xterm"));
    VideoWritten();
    RenderNow();
    const std::string first = Drain(pty.master);
    EXPECT_NE(first.find(kEnter + "\x1b[8;21H"), std::string::npos) << "not centred";
    SetSize(pty.slave, 24, 80);
    ::raise(SIGWINCH);
    const std::string said = StandardErrorOf([] { RenderNow(); });
    EXPECT_EQ(said,
              "kevsan: the terminal is 80 x 24, smaller than the 80 x 25 screen: plain lines "
              "instead\n");
    EXPECT_FALSE(TerminalDisplayActive());
    EXPECT_EQ(Drain(pty.master), kRestore);
}

TEST(TerminalDisplayTest, DrawsChangesOnlyThrottledAndRestores) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    SetVideoMode(VideoModeColour);
    SetCursorType(0x2000);
    FillCells(0xB1, 0x07);
    ASSERT_TRUE(StartTerminalDisplay(pty.slave, "xterm-256color"));
    EXPECT_TRUE(TerminalDisplayActive());
    // A write within 33 ms of a frame waits for the next one; the renderer's clock is the
    // test's, stepped by hand.
    static int64_t nowNs;
    nowNs = 5'000'000'000;
    SetRenderClock([] { return nowNs; });
    VideoWritten();
    RenderNow();
    std::string first = Drain(pty.master);
    ASSERT_EQ(first.substr(0, kEnter.size()), kEnter);
    EXPECT_EQ(Count(first, "▒"), 2000u);
    VideoMemory()[0] = 'K';
    VideoWritten();
    EXPECT_EQ(Drain(pty.master), "") << "drawn at once";
    nowNs += 32'999'999;
    VideoWritten();
    EXPECT_EQ(Drain(pty.master), "") << "drawn before the frame was due";
    nowNs += 1;
    VideoWritten();
    EXPECT_EQ(Drain(pty.master), "\x1b[1;1HK") << "not drawn when due";
    VideoMemory()[2] = 'L';  // row 1, column 2
    RenderNow();             // a wait draws at once, due or not
    EXPECT_EQ(Drain(pty.master), "\x1b[1;2HL");
    SetRenderClock(nullptr);

    EndTerminalDisplay();
    EXPECT_EQ(Drain(pty.master), kRestore);
    EXPECT_FALSE(TerminalDisplayActive());
    EndTerminalDisplay();  // a second time: nothing more
    VideoWritten();
    RenderNow();
    EXPECT_EQ(Drain(pty.master), "");
}

// A child draws on the pseudo-terminal and ends by a halt or by a break signal; the terminal
// must be restored either way, by the termination handler.
TEST(TerminalDisplayTest, HaltAndBreakRestoreTheTerminal) {
    struct Case {
        bool viaBreak;
        int exitCode;
    };
    for (Case c : {Case{false, 0}, Case{true, 128 + SIGINT}}) {
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FillCells('.', 0x1F);
            if (!StartTerminalDisplay(pty.slave, "xterm")) ::_exit(99);
            VideoWritten();
            RenderNow();
            VideoMemory()[2] = '!';
            VideoWritten();  // not yet due: shown by the final frame
            if (c.viaBreak) {
                InstallBreakSignals();
                ::raise(SIGINT);
                PollBreak();
            }
            Halt(0);
        }
        std::string seen;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) seen += Drain(pty.master);
        seen += Drain(pty.master);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        ASSERT_GE(seen.size(), kEnter.size() + kRestore.size());
        EXPECT_EQ(seen.substr(0, kEnter.size()), kEnter);
        EXPECT_EQ(seen.substr(seen.size() - kRestore.size()), kRestore);
        EXPECT_NE(seen.find("\x1b[1;2H!"), std::string::npos);
    }
}

}  // namespace
}  // namespace kevsan
