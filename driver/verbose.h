// --verbose: one plain line per pass of a rebuild on standard error, with the records read, the
// records salvaged (data pass) or keys added (key passes) and the seconds the pass took. The
// lines come from the progress hook, which they wrap: the screen is drawn as without them.
// While the screen is drawn on the terminal that standard error also shows, the lines are
// held back and written once the screen is given back, so that they never land on it.
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

extern bool VerbosePasses;  // set from the command line

// Matches ProgressHookFn: counts the pass and shows the progress as ShowRebuildProgress does.
void VerboseProgress(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                     uint16_t length);

// Around RebuildFile: the clock starts; at the end the last pass gets its line, and when the
// rebuild did its job, every key pass that met no record gets one too.
void StartVerbosePasses(uint16_t keyCount);
void FinishVerbosePasses(bool rebuilt);
// Writes the lines held back while the screen was drawn.
void FlushVerboseLines();

// The line of one pass (exposed for tests).
std::string VerbosePassLine(int16_t keyNo, int32_t read, int32_t added, double seconds);

}  // namespace kevsan
