// A walk of one key's B-tree and free chain that reports the first structural problem: order
// across pages, fill (31..62 entries, the root 1..62), leaves at one depth, leaf and inner
// pages not mixed, the entry count, every page reachable once, and the free chain holding
// exactly the pages handed out but not in the tree. For tests of the tree operations and of
// the rebuild; it reads pages through the pool and keeps the status values as they were.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kevsan {

struct IndexedFile;

struct TreeEntry {
    std::string key;
    int32_t dataRef = 0;
    bool operator==(const TreeEntry&) const = default;
};

struct TreeCheck {
    std::string problem;             // empty when the tree and chain are sound
    std::vector<TreeEntry> entries;  // in key order
    int depth = 0;                   // levels; 0 for an empty tree
    int32_t treePages = 0;
    std::vector<int32_t> freePages;  // in chain order
    bool ok() const { return problem.empty(); }
};

TreeCheck CheckKeyTree(IndexedFile* file, uint16_t keyNo);

}  // namespace kevsan
