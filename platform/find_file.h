// DOS directory search (find-first, function 4Eh) on the host. The directory part of the
// pattern goes through HostPathOf; the last component is a DOS wildcard pattern matched
// without regard to letter case against the entries of that directory.
//
// Wildcards follow DOS: the pattern and each name are split at their last '.' into a name part
// and an extension part, matched separately. In a part, '*' matches the rest of the part (what
// follows it in that part is ignored), '?' matches any one character or nothing at the end of
// the part. A pattern without '.' therefore matches only names without an extension, and
// "*.*" matches every name.
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

struct FoundEntry {
    std::string name;        // host spelling of the entry
    uint8_t attributes = 0;  // AttrDirectory, AttrArchive, AttrReadOnly (platform/host_file.h)
    uint32_t size = 0;       // bytes; files above 2^31 - 1 bytes are reported as that
};

// True when the wildcard part of a DOS name matches a host entry name (case-insensitive).
bool DosWildcardMatch(const std::string& pattern, const std::string& name);

// The first entry matching dosPattern. Plain files always qualify; directories only when
// attributeMask has AttrDirectory. On failure err holds the DOS error: 2 no match (18 when
// the pattern has wildcards, as DOS answers "no more files"), 3 directory missing.
bool FindFirst(const std::string& dosPattern, uint8_t attributeMask, FoundEntry& entry,
               uint16_t& err);

inline constexpr uint16_t DosNoMoreFiles = 18;

}  // namespace kevsan
