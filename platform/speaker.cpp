#include "platform/speaker.h"

#include "platform/terminal.h"

namespace kevsan {

namespace {
uint16_t g_tone = 0;
uint32_t g_count = 0;
}  // namespace

void SpeakerOn(uint16_t hertz) {
    if (hertz == 0) {
        SpeakerOff();
        return;
    }
    if (g_tone == 0) {
        ++g_count;
        TerminalBell();
    }
    g_tone = hertz;
}

void SpeakerOff() {
    g_tone = 0;
}
uint16_t SpeakerTone() {
    return g_tone;
}
uint32_t SpeakerToneCount() {
    return g_count;
}

}  // namespace kevsan
