// The rebuild run: the body of the program once the command line gave a valid CdRomNumber
// (driver/command_line.h). It never returns; every way out is a halt.
#pragma once
#include <cstdint>
#include <string>

#include "engine/indexed_file.h"

namespace kevsan {

// A listing database: 128-byte sections, and three keys. Key 1: area and name, unique; key 2:
// name, duplicates allowed; key 3: flagged entries, unique.
inline constexpr int32_t ListingSectionLength = 128;
inline constexpr uint16_t ListingKeyCount = 3;
void FillListingKeyDescriptors(KeyDescriptor keys[MaxKeys]);

// "ROM" and the CD-ROM number with at least two digits, then a backslash (ROM07\, ROM100\).
std::string DatabaseDirectory();

[[noreturn]] void RunRebuild();

}  // namespace kevsan
