// Engine start-up and shutdown: module initialisation (critical-error handler, globals,
// termination handler), StartEngine and StopEngine.
#pragma once
#include <cstdint>

namespace kevsan {

void InitEngineModule();
void ResetEngineGlobals();
// poolRequest: at least MinimumPoolRequest asks for the minimum pool of 8 pages, leaving
// poolRequest - MinimumPoolRequest bytes of the heap free; below it, as many pages as the heap
// gives while leaving poolRequest bytes free. Answers the number of pages.
inline constexpr int32_t MinimumPoolRequest = 0x40000000;
int32_t StartEngine(uint8_t networkType, int32_t poolRequest, uint16_t ignored);
void StopEngine();

// The engine's critical-error handler (installed by InitEngineModule): drive not ready (code 2)
// sets DriveNotReady and fails the call; anything else goes to the handler it replaced.
uint8_t EngineCriticalHandler(uint8_t code, uint8_t errorClass);
// The engine's termination handler: closes every open file, then puts back the critical-error
// vector and the termination handler found at initialisation.
void EngineExitProc();

}  // namespace kevsan
