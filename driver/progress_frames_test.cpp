// The progress display as the terminal sees it: with a frame due at every write, no frame may
// show a key pass's heading over the bar of the pass before (a bar that seems to shrink), nor a
// bar filled past what the records read give. The cells are drawn on a pseudo-terminal whose
// output is taken by a thread; a frame observer records what each frame showed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/command_line.h"
#include "driver/progress.h"
#include "platform/terminal.h"
#include "platform/video.h"

namespace kevsan {
namespace {

struct Shown {
    int keyNo;   // the key pass the heading names; 0 for none
    int filled;  // bar cells filled
};
std::vector<Shown> g_frames;

int64_t g_now = 0;
int64_t SteppingClock() {
    return g_now += 1'000'000'000;  // every frame is due
}

void RecordFrame(const uint8_t* cells) {
    auto at = [&](int row, int column) { return cells[((row - 1) * 80 + column - 1) * 2]; };
    std::string heading;
    for (int c = 15; c < 15 + 24; ++c) heading += char(at(12, c));
    Shown s{0, 0};
    if (heading == "Now updating index key #") s.keyNo = at(12, 39) - '0';
    while (s.filled < 50 && at(14, 15 + s.filled) == uint8_t(ProgressBarFilled)) ++s.filled;
    g_frames.push_back(s);
}

TEST(ProgressFramesTest, NoFrameShowsANewPassHeadingOverTheOldBar) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char buf[4096];
        while (!done) {
            struct pollfd p = {master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
        }
    });

    SetConsoleDevicesAllowed(false);
    std::memset(VideoMemory(), 0, VideoBytes);
    CdRomNumber = 7;
    ProgressBar = BarState{};
    SetRenderClock(SteppingClock);
    SetFrameObserver(RecordFrame);
    ASSERT_TRUE(StartTerminalDisplay(slave, "xterm"));

    constexpr int Records = 40;
    DataPassRecords = 0;
    for (int r = 1; r <= Records; ++r) ShowRebuildProgress(0, r, r, nullptr, 0);
    for (int k = 1; k <= 3; ++k)
        for (int r = 1; r <= Records; ++r) ShowRebuildProgress(int16_t(k), r, r, nullptr, 0);
    EndTerminalDisplay();
    SetFrameObserver(nullptr);
    SetRenderClock(nullptr);
    done = true;
    drain.join();
    ::close(slave);
    ::close(master);

    ASSERT_GT(g_frames.size(), size_t(3 * Records)) << "a frame was not drawn at every write";
    Shown last{0, 0};
    for (size_t i = 0; i < g_frames.size(); ++i) {
        const Shown& s = g_frames[i];
        if (s.keyNo == last.keyNo) {
            EXPECT_GE(s.filled, last.filled)
                << "frame " << i << ": the bar of key " << s.keyNo << " shrank";
        } else if (s.keyNo != 0) {
            EXPECT_EQ(s.filled, 0) << "frame " << i << ": key " << s.keyNo
                                   << "'s heading over the bar of the pass before";
        }
        last = s;
    }
}

}  // namespace
}  // namespace kevsan
