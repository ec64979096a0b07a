// Door configuration: the size check, the read of the right-sized file and the default record.
#include "driver/door_config.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/io_error.h"
#include "platform/terminal.h"
#include "platform/termination.h"
#include "platform/video.h"
#include "screen/boxes.h"
#include "screen/screen.h"
#include "screen/text_utils.h"

namespace kevsan {

uint8_t* DoorConfig = nullptr;

namespace {

constexpr uint16_t RefusedPauseMs = 2000;
constexpr uint8_t ConsoleAttribute = 0x07;

struct MenuEntry {
    const char* label;
    char hotkey;
};
constexpr MenuEntry DefaultMenu[] = {
    {"List File Areas", 'L'},
    {"Download", 'D'},
    {"Edit Batch", 'E'},
    {"Text Search", 'T'},
    {"View Archive", 'V'},
    {"Color Toggle", 'C'},
    {"Stats On File Areas", 'S'},
    {"Online/Switch CD-ROMs", 'O'},
    {"Create File Listings", 'A'},
    {"Jump To Another Group", 'J'},
    {"Requested Files List", 'R'},
    {"Help Level", 'H'},
    {"Vexlo Help", '?'},
    {"Goodbye/Logoff", 'G'},
    {"Quit", 'Q'},
};
constexpr const char* DefaultDisplayFiles[DisplayFileCount] = {"KALTRIX", "VEXLO", "GOODBYE",
                                                               "PREDOWN"};

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void ConsoleLine(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Text attribute 07h, clear screen, three lines from the top left, as console output on the
// PC shows them. When the cells are drawn on a terminal the lines are written again on the
// normal screen once drawing ends, so that they stay visible after the program, as they
// would on the PC; when nothing is drawn they are plain lines on standard output.
[[noreturn]] void RefuseConfig() {
    SetConsoleTextAttribute(ConsoleAttribute);
    FillArea(1, 1, VideoColumns, VideoRows, ' ', ConsoleAttribute);
    uint8_t row = 1;
    for (const char* line : DoorConfigRefusedLines) PutText(line, row++, 1, ConsoleAttribute);
    SetCursorPosition(row, 1);
    const bool drawn = TerminalDisplayActive();
    if (!drawn)
        for (const char* line : DoorConfigRefusedLines) ConsoleLine(line);
    ShowCursor();
    // The pause is for a person reading the screen; a script is never kept waiting.
    if (drawn) WaitMs(RefusedPauseMs);
    if (drawn) {
        EndTerminalDisplay();
        for (const char* line : DoorConfigRefusedLines) ConsoleLine(line);
    }
    Halt(ExitConfigRefused);
}

// Open read-only, read the one record, close; a failure of any of them is the run-time I/O
// error with its DOS code. The sharing mode (deny none) has no host meaning.
void ReadConfigFile(uint8_t* record) {
    uint16_t err = 0;
    const int fd = HostOpen(DoorConfigFileName, true, err);
    if (fd < 0) HaltOnIoError(err);
    const int32_t got = HostRead(fd, 0, record, DoorConfigSize, err);
    if (got < 0) HaltOnIoError(err);
    // The file shrank after it was measured: the record cannot be read whole.
    if (uint32_t(got) != DoorConfigSize) HaltOnIoError(DiskReadError);
    if (!HostClose(fd, err)) HaltOnIoError(err);
}

// Whether the file holds exactly one record. Opened read and write, as the size query always
// was (a file that cannot be opened so counts as 0 bytes); its whole length is compared, so
// that no size, however large, passes for the record's.
bool ConfigOfRecordSize() {
    uint16_t err = 0;
    const int fd = HostOpen(DoorConfigFileName, false, err);
    if (fd < 0) return false;
    uint64_t length = 0;
    if (!HostFullLength(fd, length, err)) {
        uint16_t ignored = 0;
        HostClose(fd, ignored);
        HaltOnIoError(err);
    }
    if (!HostClose(fd, err)) HaltOnIoError(err);
    return length == DoorConfigSize;
}

}  // namespace

std::string ConfigString(const uint8_t* record, uint32_t offset, uint8_t max) {
    const uint8_t length = std::min(record[offset], max);
    return std::string(reinterpret_cast<const char*>(record + offset + 1), length);
}

void PutConfigString(uint8_t* record, uint32_t offset, uint8_t max, const std::string& text) {
    const uint8_t length = uint8_t(std::min<size_t>(text.size(), max));
    record[offset] = length;
    std::memcpy(record + offset + 1, text.data(), length);
}

std::string DefaultBbsDirectory() {
    std::string found = LocateOnPath(BbsProgramName).substr(0, BbsDirectoryMax);
    // The name is found with its spelling on disk, which may be lower case on the host.
    const size_t nameLength = std::strlen(BbsProgramName);
    bool named = false;
    for (size_t i = 0; i + nameLength <= found.size() && !named; ++i)
        named = ::strncasecmp(found.c_str() + i, BbsProgramName, nameLength) == 0;
    if (named) found.erase(found.size() - nameLength);
    return found;
}

void FillDefaultDoorConfig(uint8_t* record) {
    record[0] = 1;
    record[1] = 0;
    PutU32(record + ConfigFlagsOffset, 0x4C);
    record[1174] = 0x1E;
    for (uint8_t i = 0; i < MenuEntryCount; ++i) {
        const bool listed = i < std::size(DefaultMenu);
        if (listed)
            PutConfigString(record, MenuLabelsOffset + i * (MenuLabelMax + 1u), MenuLabelMax,
                            DefaultMenu[i].label);
        record[MenuNumbersOffset + i] = uint8_t(i + 1);
        record[MenuHotkeysOffset + i] = uint8_t(listed ? DefaultMenu[i].hotkey : ' ');
        PutU16(record + MenuWordsOffset + 2 * i, 1);
    }
    record[2175] = 0x0E;
    for (uint8_t i = 0; i < DriveEntryCount; ++i) {
        const char drive[] = {char('C' + i), ':'};
        PutConfigString(record, DriveEntriesOffset + i * DriveEntrySize, DriveEntryMax,
                        std::string(drive, 2));
    }
    std::memset(record + BlankAreaOffset, ' ', BlankAreaSize);
    for (uint8_t i = 0; i < DisplayFileCount; ++i)
        PutConfigString(record, DisplayFilesOffset + i * (DisplayFileMax + 1u), DisplayFileMax,
                        DefaultDisplayFiles[i]);
}

void LoadDoorConfig() {
    FreeDoorConfig();
    uint8_t* record = nullptr;
    if (HeapLargestFree() >= DoorConfigSize)
        record = static_cast<uint8_t*>(HeapAlloc(DoorConfigSize));
    if (record == nullptr) {
        ConsoleLine(DoorConfigNoMemoryLine);
        ConsoleLine("");
        Halt(ExitNoMemory);
    }
    std::memset(record, 0, DoorConfigSize);
    DoorConfig = record;

    if (FileFound(DoorConfigFileName)) {
        if (!ConfigOfRecordSize()) RefuseConfig();
        // The file's record replaces every byte, the default BBS directory among them: the
        // search along PATH for it is made only when the defaults are kept.
        ReadConfigFile(record);
    } else {
        PutConfigString(record, BbsDirectoryOffset, BbsDirectoryMax, DefaultBbsDirectory());
        FillDefaultDoorConfig(record);
    }
}

void FreeDoorConfig() {
    HeapFree(DoorConfig);
    DoorConfig = nullptr;
}

}  // namespace kevsan
