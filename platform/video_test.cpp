// The video mode asked for by the environment.
#include "platform/video.h"

#include <gtest/gtest.h>

namespace kevsan {
namespace {

TEST(VideoModeTest, NoColorAndTerminalsWithoutColours) {
    struct Case {
        const char* noColor;
        const char* term;
        const char* colorTerm;
        bool isTerminal;
        uint8_t mode;
    };
    const Case cases[] = {
        {nullptr, "xterm-256color", nullptr, true, VideoModeColour},
        {"1", "xterm-256color", nullptr, true, VideoModeMono},
        {"", "xterm", nullptr, true, VideoModeColour},  // an empty NO_COLOR does not count
        {"1", nullptr, nullptr, false, VideoModeMono},
        {nullptr, "vt100", nullptr, true, VideoModeMono},
        {nullptr, "vt100", "truecolor", true, VideoModeColour},
        {nullptr, "linux", nullptr, true, VideoModeColour},
        {nullptr, "screen.xterm-256color", nullptr, true, VideoModeColour},
        {nullptr, nullptr, nullptr, true, VideoModeMono},
        {nullptr, "vt220", nullptr, false, VideoModeColour},  // no terminal: nothing drawn anyway
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModeFor(c.noColor, c.term, c.colorTerm, c.isTerminal), c.mode)
            << (c.noColor ? c.noColor : "-") << " " << (c.term ? c.term : "-");
    }
}

TEST(VideoModeTest, SegmentFollowsTheMode) {
    SetVideoMode(VideoModeMono);
    EXPECT_EQ(VideoMode(), VideoModeMono);
    EXPECT_EQ(VideoSegment(), 0xB000);
    SetVideoMode(VideoModeColour);
    EXPECT_EQ(VideoSegment(), 0xB800);
}

}  // namespace
}  // namespace kevsan
