// The check run: checks one CD-ROM's listing database (ROMnn\ROMFILES.DAT and .IX in the
// current directory) without changing anything on disk, prints one line per problem found
// (a bounded number per kind, then how many more) and a summary line on standard output, and
// answers the program's exit code. It returns instead of halting, so that one run can check
// several databases in turn.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace kevsan {

// Problem lines printed per kind before the rest are only counted.
inline constexpr int CheckLinesPerKind = 10;

// "ROM" and the number with at least two digits, a backslash and "ROMFILES" (ROM07\ROMFILES).
std::string ListingDatabaseName(uint8_t cdRom);

// ExitCheckSound, ExitCheckDamaged, ExitCheckFailed or ExitDatabaseInUse (platform/termination.h).
int RunCheck(uint8_t cdRom);
// The same, writing its lines to `out`.
int RunCheckTo(uint8_t cdRom, std::FILE* out);

}  // namespace kevsan
