// The run-time input/output error: a failure on a file that the program handles itself (outside
// the engine) after it opened it ends the program, with the DOS error code as exit code.
#pragma once
#include <cstdint>

namespace kevsan {

// Short meaning of a DOS error code ("" when unknown).
const char* DosErrorText(uint16_t dosError);

// Halts with exit code dosError (31, general failure, if given 0: a failure never exits as
// success). The termination handlers run first, so the terminal is back to normal when the
// line "Runtime error <code>: <meaning>" is written to standard error.
[[noreturn]] void HaltOnIoError(uint16_t dosError);

}  // namespace kevsan
