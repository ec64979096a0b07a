// Check of an indexed file without changing it: reads the data and index files read-only,
// byte by byte as they are on disk, and reports every problem that a rebuild would otherwise
// find out the hard way, or would silently mend. Nothing is written, created, renamed or
// locked, and no engine handle is opened, so a file that an open would refuse (a modified
// flag, an absurd header) is still checked and its damage reported.
//
// What is checked, with the parts of the file each finding belongs to:
//   data header   record length and key count as the caller expects them, modified flag,
//                 slots used and free count against each other and against the file's length
//   sections      every head's chain: readable within the file, each link to a continuation
//                 section (marker 1), counts within their section, at most 65520 bytes and
//                 fewer than MaxChainSections continuations, no cycle, no section in two
//                 chains; every slot is a head, a continuation of one chain, or free
//   free chain    no link out of range, no cycle, the count agrees, no slot free and in use
//   each index    key header against the key descriptor, key order across the tree, page
//                 fill (31..62, the root 1..62), leaves at one depth, leaf and inner pages not
//                 mixed, the entry count, the index free chain, every page in the tree once or
//                 free, none both
//   cross-check   every record in use has exactly its keys (made by the rebuild's key
//                 builder) in each index, every entry points at a record in use whose key it
//                 is, no key twice in a unique index
//
// The key builder is called once per record in use and key, in record-number order, as the
// key passes of a rebuild call it, so a builder with a leading-record rule sees the same first
// record. The caller resets such a builder's state before the check.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/indexed_file.h"
#include "rebuild/rebuild.h"

namespace kevsan {

enum class CheckKind : uint8_t {
    DataHeader,         // a data header field is absurd or not what the caller expects
    ModifiedFlag,       // the data header's modified flag is set
    DataFileLength,     // the data file is shorter or longer than its slots
    BrokenChain,        // a record's chain of sections cannot be followed
    SharedSection,      // a section lies in two chains
    StraySection,       // a slot that is no head, no continuation of a chain, and not free
    FreeChain,          // the free chain leaves the slots, cycles, or disagrees with its count
    FreeInUse,          // a slot on the free chain is also part of a record
    IndexHeader,        // a key header is absurd or disagrees with the key descriptor
    IndexFileLength,    // the index file is shorter than its pages
    PageDamaged,        // a page cannot be read, is linked twice, or has bad entries
    KeyOrder,           // entries out of key order
    PageFill,           // a page holds too few or too many entries
    LeafDepth,          // leaves at different depths
    EntryCount,         // the key header's entry count disagrees with the tree
    IndexFreeChain,     // the index free chain is damaged, or a page is neither used nor free
    PageFreeAndInTree,  // a page on the free chain is also in the tree
    MissingKey,         // a record in use lacks its key in an index
    StrayEntry,         // an entry points at no record in use, or at a record of another key
    DuplicateKey,       // a key twice in an index without duplicates (or twice the same entry)
};
inline constexpr int CheckKindCount = int(CheckKind::DuplicateKey) + 1;

// A short name of the kind, for the line that counts the problems not shown.
const char* CheckKindName(CheckKind kind);

struct CheckProblem {
    CheckKind kind = CheckKind::DataHeader;
    uint16_t keyNo = 0;  // 0: the data file
    int32_t where = 0;   // record (keyNo 0) or page number; 0: the header
    std::string text;    // what was found, with where, as one line without line end
};

struct CheckRequest {
    std::string name;  // data-name;index-name as for OpenIndexedFile (extensions DAT and IX)
    int32_t recordLength = 0;  // section length the rebuild reads the data file with
    uint16_t keyCount = 0;
    KeyDescriptor keys[MaxKeys] = {};
    KeyBuilder keyBuilder = nullptr;  // none: the cross-check is left out
    bool indexEmptyKeys = true;       // an empty key is indexed (IndexEmptyKeys)
    int perKindLimit = 10;            // problems kept per kind in the list; all are counted
};

enum class CheckOutcome : uint8_t { Sound, Damaged, CouldNotCheck };

struct CheckResult {
    CheckOutcome outcome = CheckOutcome::CouldNotCheck;
    // CouldNotCheck: why, as a phrase ("ROM07\ROMFILES.DAT cannot be opened: DOS error 2").
    std::string failure;
    uint16_t dosError = 0;                // of the failing host call, when there was one
    std::vector<CheckProblem> problems;   // at most perKindLimit of each kind, in finding order
    int32_t counts[CheckKindCount] = {};  // every problem found, by kind
    int32_t totalProblems = 0;
    // What was seen, for the summary line.
    int32_t slots = 0;              // data slots examined
    int32_t recordsInUse = 0;       // heads of records, readable or not
    int32_t freeSlots = 0;          // slots on the free chain
    int32_t entries[MaxKeys] = {};  // entries found in each index (key k at k - 1)
};

CheckResult CheckIndexedFile(const CheckRequest& request);

}  // namespace kevsan
