// PLACEHOLDER: replaced by the real implementation.
#include "engine/status.h"
#include "engine/status.h"

namespace kevsan {

const char* ResultMeaning(int code) { return ""; }
void ResetStatus() { Fail(ErrDos); }
bool CheckCriticalError() { Fail(ErrDos); return false; }
IndexedFile* NoHandle() { return nullptr; }
void EnterOperation(IndexedFile* file, uint16_t flags) { Fail(ErrDos); }
void LeaveOperation(IndexedFile* file) { Fail(ErrDos); }

}  // namespace kevsan
