// Rebuild of an indexed file: the old data file is moved aside as a save file, every readable
// variable-length record is salvaged into a fresh file, every index is built again, and what
// could not be salvaged or collided in a unique index goes to the problem report (MSG).
#pragma once
#include <cstdint>
#include <string>

#include "engine/indexed_file.h"

namespace kevsan {

// Key k of a record; an empty string means the record has no key k.
using KeyBuilder = std::string (*)(const uint8_t* record, uint16_t keyNo);
// The same key builder's key k written to key[0 ..) (room for MaxKeyLength bytes), cut to
// MaxKeyLength bytes; gives its length, 0 for no key, and writes no byte past the key.
using KeyBuilderInto = uint8_t (*)(const uint8_t* record, uint16_t keyNo, uint8_t* key);
// Writes the record to store into dest (length may grow by the extra bytes), or refuses it.
using RecordConverter = bool (*)(const uint8_t* source, uint8_t* dest, uint16_t& length);

// Where the old data is when a rebuild ends (for a failed one: where the next run finds it).
enum class OldData : uint8_t {
    Untouched,     // nothing was moved: the data file is as it was
    InSaveFile,    // in the save file, which the next run takes up again
    InMarkedData,  // salvaged into the new data file, marked unfinished until the last close
};

// What the last rebuild did, for the caller's report: records stored by the data pass, chains
// reported as unreadable, records removed for a duplicate key, and the sections of the save
// file that are part of no salvaged chain, not on its free chain and no head reported
// unreadable.
struct RebuildCounts {
    int32_t salvaged = 0;
    int32_t unreadable = 0;
    int32_t duplicates = 0;
    int32_t notSalvaged = 0;
    // Something could not be salvaged: the save file was kept under the extension BAK.
    bool keptAsBak = false;
    // Something could not be salvaged from a marked source, and the BAK of the earlier run it
    // continues was kept instead.
    bool earlierBak = false;
    // The run added to a report that already held entries of an earlier, interrupted run.
    bool earlierReport = false;
    OldData oldData = OldData::Untouched;
};
extern RebuildCounts LastRebuildCounts;

bool CopyLiveRecord(const uint8_t* source, uint8_t* dest, uint16_t& length);

// What the key passes' callers read of a record. A key builder that reads only the record's
// first `keyBytes` bytes, beside a progress hook that does not read the record at all, lets
// the key passes take a record whose head section holds those bytes where it lies among the
// slots they read, without putting the record together first. The default claims nothing.
struct RecordReads {
    uint16_t keyBytes = 0;        // no key builder's read at this offset or beyond; 0: any
    bool hookReadsRecord = true;  // false: the key passes may give the hook nullptr instead
    // The key builder's keys built in place: the key passes add each without a string. Every
    // key the passes build comes from here then (the builder may keep state between calls).
    KeyBuilderInto buildKeyInto = nullptr;
};

void RebuildFile(const std::string& name, int32_t recordLength, uint16_t keyCount,
                 const KeyDescriptor keys[MaxKeys], KeyBuilder keyBuilder,
                 const RecordReads& reads = {});
void RebuildWithConverter(const std::string& name, int32_t newRecordLength, uint16_t keyCount,
                          const KeyDescriptor keys[MaxKeys], int32_t oldSectionLength,
                          uint16_t extraBytes, KeyBuilder keyBuilder, RecordConverter converter,
                          const RecordReads& reads = {});

}  // namespace kevsan
