// PLACEHOLDER: replaced by the real implementation.
#include "screen/boxes.h"

namespace kevsan {

uint16_t LoopsPerMs = 0;
void PaintBackdrop(uint8_t) {}
void AlertBox(const std::string&, bool) {}
void StartCountdown(Countdown&, int32_t) {}
int32_t CountdownTicks(const Countdown&) { return 0; }
int32_t CountdownSeconds(const Countdown&) { return 0; }
void CalibrateWait() {}
void WaitMs(uint16_t) {}
void TakeKey() {}

}  // namespace kevsan
