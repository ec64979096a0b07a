// --report N: the problem report ROMnn\ROMFILES.MSG of a rebuild shown as text for a person. The
// report is the door's own format, lines ending in CR LF and binary dumps with no line end after
// them (the next entry follows directly):
//
//   unreadable chain   "Data not readable" CR LF "Dump follows" CR LF, the raw head section
//                      (128 bytes in a listing database)
//   duplicate key      "Key " and the key's bytes CR LF, "with Number " k " duplicate!" CR LF,
//                      "Dump follows" CR LF, the whole record (441 bytes for a listing)
//
// Since a dump carries no length, an entry's dump ends where the next entry's head is found:
// first looked for at the expected length, then at the nearest place after the dump's start.
// Within one rebuild the entries come in pass order (unreadable chains from the data pass, then
// the duplicates of key 1, 2 and 3); a run that adds to the report of an interrupted run starts
// again from its first pass, so an entry whose pass comes before the previous entry's begins
// the entries of a later run. The file is only read; whatever it holds is shown as far as it
// can be read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kevsan {

struct ReportEntry {
    enum class Kind : uint8_t { Unreadable, Duplicate, Unrecognised };
    Kind kind = Kind::Unrecognised;
    int run = 1;          // 1 for the earliest run in the file
    uint32_t offset = 0;  // where the entry starts in the file
    std::string key;      // Duplicate: the key's bytes
    int keyNo = 0;        // Duplicate: the key number
    uint32_t dumpAt = 0;  // where the dump starts in the file
    std::vector<uint8_t> dump;
    uint32_t expected = 0;  // the dump length the kind has in a listing database
    bool cut = false;       // the file ends before the expected length
};

struct ParsedReport {
    std::vector<ReportEntry> entries;
    int runs = 0;
};

inline constexpr uint32_t ListingHeadSectionBytes = 128;
inline constexpr uint32_t ListingRecordBytes = 441;

ParsedReport ParseReport(const uint8_t* data, size_t size);

// The text shown for a parsed report of the named file (for example ROM07\ROMFILES.MSG).
std::string FormatReport(const std::string& reportName, const ParsedReport& report,
                         size_t fileSize);

// Lines of an xxd-like dump: offset, 16 bytes in groups of two, the printable characters.
std::string HexDump(const uint8_t* data, size_t size, const std::string& indent);

// What the bytes of a listing record (or the head section of one) say of it: "area 3, file
// name "README.TXT"", as far as they reach.
std::string ListingFields(const std::vector<uint8_t>& record);

// Shows the report of CD-ROM cdRom on standard output; errors go to standard error. Answers
// the exit code: 0 shown, 1 no report or it could not be read.
int ShowReport(uint8_t cdRom);

}  // namespace kevsan
