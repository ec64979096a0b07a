// Engine start-up and shutdown: module initialisation (critical-error handler, globals,
// termination handler), StartEngine and StopEngine.
#pragma once
#include <cstdint>

namespace kevsan {

void InitEngineModule();
void ResetEngineGlobals();
int32_t StartEngine(uint8_t networkType, int32_t poolRequest, uint16_t ignored);
void StopEngine();

}  // namespace kevsan
