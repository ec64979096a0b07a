// Sample listing databases, made from real file listings (tab-separated: area, area_name,
// file_name, size, date, description), for the demo, the benchmark and the tests. Records are
// stored through the engine exactly as the door stores them; damage is then done to the data
// file with plain file writes, as a crash or a bad disk would.
//
// Listing record, 441 bytes. The fields the keys use:
//   0  4  zero while in use        4  21  file name (length byte + up to 20 characters)
//  25  2  area number              30  1  entry flags (bit 3: listed in key 3)
// The samples also fill, for realism: 31 file size (4), 35 date "MM-DD-YY" (length byte + 8),
// 44 description (length byte + up to 255). The rest is zero.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/indexed_file.h"

namespace kevsan::sample {

inline constexpr uint16_t ListingRecordLength = 441;
inline constexpr int32_t ListingSectionLength = 128;

struct ListingEntry {
    uint16_t area = 0;
    std::string name;
    uint32_t size = 0;
    std::string date;  // YYYY-MM-DD or empty
    std::string description;
};

// The listing shipped with the project (always present).
std::string BundledListingPath();
// Reads a listing; empty when the file cannot be read.
std::vector<ListingEntry> LoadListing(const std::string& tsvPath);

std::vector<uint8_t> MakeListingRecord(const ListingEntry& entry, uint8_t flags);

struct SampleOptions {
    uint32_t records = 0;        // 0: every entry of the listing once
    uint32_t key3Every = 7;      // every n-th record has flag bit 3 (0: none)
    uint32_t duplicates = 0;     // extra records whose key 1 repeats an earlier record's
    uint32_t deleted = 0;        // records deleted again (their slots on the free chain)
    uint32_t selfLinked = 0;     // appended chains whose continuation links to itself
    uint32_t cycles = 0;         // appended chains that cycle (more than 2047 continuations)
    uint32_t oversized = 0;      // appended chains longer than 65520 bytes
    uint32_t zeroStretch = 0;    // sections zero-filled in the middle of the file
    uint32_t truncate = 0;       // bytes cut from the end of the data file
    bool garbageHeader = false;  // header slot overwritten with non-zero bytes
    uint32_t seed = 1;
};

struct SampleResult {
    bool ok = false;
    std::string error;
    std::vector<std::vector<uint8_t>> added;        // every record stored, in order of adding
    uint32_t brokenChains = 0;                      // chains appended broken on purpose
    std::vector<std::vector<uint8_t>> brokenHeads;  // their head sections, in file order
    int32_t sections = 0;                           // sections in the data file, header included
};

// Writes the database `dosBase` (for example "ROM07\\ROMFILES", relative to the current
// directory; the directory must exist). The engine and the record buffer are started and
// given back by this call when the caller has not set them up.
SampleResult WriteSampleDatabase(const std::string& dosBase,
                                 const std::vector<ListingEntry>& entries,
                                 const SampleOptions& options);

// The three keys of a listing database: 11 bytes unique, 9 with duplicates, 12 unique.
void ListingKeys(KeyDescriptor keys[MaxKeys]);

}  // namespace kevsan::sample
