// B-tree indexes: the one key order, the search of a page, and adding and deleting keys.
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

struct IndexedFile;
struct IndexPage;

// -1, 0 or +1; keys are (length byte, bytes) strings, compared bytewise unsigned, shorter
// first; equal keys are ordered by data reference only with useRefs.
int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t ref1, int32_t ref2,
                bool useRefs);

struct SearchResult {
    bool found;    // an equal entry sits at `position`
    int position;  // found: the entry m; else R (0..count), the entry after which it belongs
};
SearchResult SearchPage(const IndexPage& page, const uint8_t* key, int32_t dataRef, bool useRefs);

void AddKey(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const std::string& key);
void DeleteKey(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const std::string& key);

}  // namespace kevsan
