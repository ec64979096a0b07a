// Engine start-up and shutdown: module initialisation (critical-error handler, globals,
// termination handler), StartEngine and StopEngine.
#pragma once
#include <cstdint>

namespace kevsan {

void InitEngineModule();
void ResetEngineGlobals();
int32_t StartEngine(uint8_t networkType, int32_t poolRequest, uint16_t ignored);
void StopEngine();

// The engine's critical-error handler (installed by InitEngineModule): drive not ready (code 2)
// sets DriveNotReady and fails the call; anything else goes to the handler it replaced.
uint8_t EngineCriticalHandler(uint8_t code, uint8_t errorClass);
// The engine's termination handler: closes every open file, then puts back the critical-error
// vector and the termination handler found at initialisation.
void EngineExitProc();

}  // namespace kevsan
