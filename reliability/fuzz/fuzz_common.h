// Shared set-up of the fuzz targets: a private working directory, the engine started once as
// the rebuild run starts it, and a check that stops the run (a finding) when an invariant of
// the engine does not hold.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kevsan::fuzz {

// Makes a fresh temporary directory the current directory, with ROM07 in it.
void EnterWorkDirectory();
// Engine module start-up, StartEngine with the minimum pool and a record buffer of `buffer`.
void StartEngineOnce(uint16_t buffer);
// Writes bytes to a host file (relative to the working directory), replacing it.
void WriteFile(const char* path, const uint8_t* data, size_t size);

[[noreturn]] inline void Finding(const char* what, long detail = 0) {
    std::fprintf(stderr, "FINDING: %s (%ld)\n", what, detail);
    std::abort();
}

}  // namespace kevsan::fuzz
