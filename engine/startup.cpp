// PLACEHOLDER: replaced by the real implementation.
#include "engine/startup.h"
#include "engine/status.h"

namespace kevsan {

void InitEngineModule() { Fail(ErrDos); }
void ResetEngineGlobals() { Fail(ErrDos); }
int32_t StartEngine(uint8_t networkType, int32_t poolRequest, uint16_t ignored) { Fail(ErrDos); return 0; }
void StopEngine() { Fail(ErrDos); }

}  // namespace kevsan
