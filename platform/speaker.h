// The PC speaker. On the host a tone is the terminal bell (one per tone switched on, on a
// terminal standard output only); the state is kept so that callers and tests can see it.
#pragma once
#include <cstdint>

namespace kevsan {

void SpeakerOn(uint16_t hertz);
void SpeakerOff();
uint16_t SpeakerTone();       // 0 while off
uint32_t SpeakerToneCount();  // tones switched on since start

}  // namespace kevsan
