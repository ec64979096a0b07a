// The first picture the terminal gets is the whole progress screen: the shaded backdrop with
// its two bars, the box and both texts, never the backdrop alone (or a part of it) for a frame.
// The rebuild run is started in a forked child that draws on a pseudo-terminal; a frame
// observer hands the cells of the first frame back through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/rebuild_run.h"
#include "engine/startup.h"
#include "engine/var_records.h"
#include "platform/keyboard.h"
#include "platform/terminal.h"
#include "platform/video.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

int g_framePipe = -1;
bool g_sent = false;

void SendFirstFrame(const uint8_t* cells) {
    if (g_sent) return;
    g_sent = true;
    if (::write(g_framePipe, cells, VideoBytes) != VideoBytes) ::_exit(96);
}

std::string TextAt(const std::vector<uint8_t>& cells, int row, int column, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += char(cells[size_t(((row - 1) * 80 + column - 1 + i) * 2)]);
    return text;
}

uint8_t AttributeAt(const std::vector<uint8_t>& cells, int row, int column) {
    return cells[size_t(((row - 1) * 80 + column - 1) * 2 + 1)];
}

TEST(FirstFrameTest, TheFirstFrameShowsTheWholeProgressScreen) {
    test::TestDir dir;  // no database: the rebuild fails at once, after the screen is up
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slaveName = ::ptsname(master);
    int frame[2], keys[2];
    ASSERT_EQ(::pipe(frame), 0);
    ASSERT_EQ(::pipe(keys), 0);
    ASSERT_EQ(::write(keys[1], "x", 1), 1);  // closes the Finished box at once
    ::close(keys[1]);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(frame[0]);
        g_framePipe = frame[1];
        const int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) ::_exit(95);
        SetConsoleDevicesAllowed(false);
        SetKeyboardInput(keys[0]);
        InitEngineModule();
        InitVarRecModule();
        CdRomNumber = 7;
        SetFrameObserver(SendFirstFrame);
        if (!StartTerminalDisplay(slave, "xterm")) ::_exit(94);
        RunRebuild();
    }
    ::close(frame[1]);
    ::close(keys[0]);
    // The child blocks on a full terminal unless its output is taken.
    std::vector<uint8_t> cells;
    struct pollfd fds[2] = {{master, POLLIN, 0}, {frame[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, 10000) <= 0) break;
        char buf[4096];
        if (fds[0].revents != 0 && ::read(master, buf, sizeof buf) <= 0) fds[0].fd = -1;
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(frame[0], buf, sizeof buf);
            if (n <= 0) break;
            cells.insert(cells.end(), buf, buf + n);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(frame[0]);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the rebuild of a missing database fails";
    ASSERT_EQ(cells.size(), size_t(VideoBytes)) << "no frame was drawn";
    EXPECT_EQ(TextAt(cells, 12, 15, 33), "Rebuilding Database for CD-ROM #7");
    EXPECT_EQ(TextAt(cells, 14, 15, 19), "Rebuilding Record: ");
    EXPECT_EQ(uint8_t(TextAt(cells, 10, 13, 1)[0]), 0xD5) << "the box's frame";
    EXPECT_EQ(AttributeAt(cells, 10, 13), 0x31);
    EXPECT_EQ(uint8_t(TextAt(cells, 5, 5, 1)[0]), 0xB1) << "the backdrop";
    EXPECT_EQ(AttributeAt(cells, 1, 1), 0x70) << "the top bar";
    EXPECT_EQ(AttributeAt(cells, 25, 80), 0x70) << "the bottom bar";
}

}  // namespace
}  // namespace kevsan
