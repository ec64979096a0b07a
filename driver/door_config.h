// The door's configuration record, DoorConfig, kept in "QELTRA.DAT" in the current directory.
// The utility only checks and loads it: a file of the wrong size is refused before anything
// else runs, a missing file gives the default record (never written to disk).
//
// Layout (8988 bytes, little-endian) with the defaults; "zero" areas stay zero:
//
//   offset  width    content                                    default
//   0       1        byte                                       1
//   1       1        byte                                       0
//   2       428      -                                          zero
//   430     68       BbsDirectory, short string, max 67         host BBS program's directory
//   498     672      -                                          zero
//   1170    4        u32 flag set                               4Ch (bits 2, 3, 6)
//   1174    1        byte                                       1Eh
//   1175    25 x 36  MenuLabels, short strings, max 35          entries 1-15, 16-25 empty
//   2075    25       bytes                                      entry i holds i
//   2100    25       MenuHotkeys, characters                    entries 1-15, 16-25 blank
//   2125    25 x 2   u16 words                                  1 each
//   2175    1        byte                                       0Eh
//   2176    4        -                                          zero
//   2180    24 x 16  short string (max 14) + one byte           "C:" .. "Z:", then 0
//   2564    128      -                                          zero
//   2692    5976     -                                          blanks (20h)
//   8668    4 x 80   DisplayFiles, short strings, max 79        KALTRIX VEXLO GOODBYE PREDOWN
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

inline constexpr uint32_t DoorConfigSize = 8988;
inline constexpr const char* DoorConfigFileName = "QELTRA.DAT";
inline constexpr const char* BbsProgramName = "WILDCAT.EXE";

inline constexpr uint32_t BbsDirectoryOffset = 430;
inline constexpr uint8_t BbsDirectoryMax = 67;
inline constexpr uint32_t ConfigFlagsOffset = 1170;
inline constexpr uint32_t MenuLabelsOffset = 1175;
inline constexpr uint8_t MenuLabelMax = 35;
inline constexpr uint8_t MenuEntryCount = 25;
inline constexpr uint32_t MenuNumbersOffset = 2075;
inline constexpr uint32_t MenuHotkeysOffset = 2100;
inline constexpr uint32_t MenuWordsOffset = 2125;
inline constexpr uint32_t DriveEntriesOffset = 2180;
inline constexpr uint8_t DriveEntryCount = 24;
inline constexpr uint8_t DriveEntrySize = 16;
inline constexpr uint8_t DriveEntryMax = 14;
inline constexpr uint32_t BlankAreaOffset = 2692;
inline constexpr uint32_t BlankAreaSize = 5976;
inline constexpr uint32_t DisplayFilesOffset = 8668;
inline constexpr uint8_t DisplayFileMax = 79;
inline constexpr uint8_t DisplayFileCount = 4;

// The message of a refused configuration file, one line each.
inline constexpr const char* DoorConfigRefusedLines[3] = {
    "QELTRA.DAT has been corrupted, or is from an older version of",
    "Vexlo.  If this is a new version of Vexlo run ZUNDER which",
    "came with your archive.",
};
inline constexpr const char* DoorConfigNoMemoryLine =
    "Insufficient memory for the door configuration.";
// A read that ends before the whole record: the run-time library's "disk read error".
inline constexpr uint16_t DiskReadError = 100;

// The loaded record: DoorConfigSize bytes from the platform heap, null before the load.
extern uint8_t* DoorConfig;

// Returns with DoorConfig loaded from QELTRA.DAT (any letter case on disk) or set to the
// defaults when there is no such file, or halts: ExitConfigRefused after the message and a
// two-second pause when the file has another size, the DOS error code when opening, reading
// or closing a right-sized file fails, ExitNoMemory when the heap has no room for the record.
void LoadDoorConfig();
// Gives the record back to the heap (the program keeps it until it ends).
void FreeDoorConfig();

// The defaults of every field but BbsDirectory, into a zero-filled record.
void FillDefaultDoorConfig(uint8_t* record);
// LocateOnPath of the BBS program, cut to 67 characters, without the program name.
std::string DefaultBbsDirectory();

// Short strings inside the record: a length byte, then the characters; cut at max.
std::string ConfigString(const uint8_t* record, uint32_t offset, uint8_t max);
void PutConfigString(uint8_t* record, uint32_t offset, uint8_t max, const std::string& text);

}  // namespace kevsan
