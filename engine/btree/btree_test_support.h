// Test support for the B-tree tests: trees of an exact shape laid out page by page through
// the pool, numbered keys, and a look at single pages.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"
#include "engine/btree/page_pool.h"
#include "engine/indexed_file.h"
#include "engine/status.h"

namespace kevsan::test {

// Key of number n: n in decimal, zero-padded to `width` characters. Shapes number their
// entries 10, 20, 30, ... so that a test can put keys between any two of them.
inline std::string NumKey(int n, int width = 6) {
    std::string s = std::to_string(n);
    return std::string(size_t(width) - s.size(), '0') + s;
}

// A tree shape: a leaf of `count` entries, or an inner page over children (its count is one
// less than the number of children).
struct Shape {
    int count = 0;
    std::vector<Shape> children;
};
inline Shape Leaf(int count) {
    return Shape{count, {}};
}
inline Shape Inner(std::vector<Shape> children) {
    return Shape{int(children.size()) - 1, std::move(children)};
}
inline Shape Inner(int n, const Shape& child) {
    return Inner(std::vector<Shape>(size_t(n), child));
}
inline bool operator==(const Shape& a, const Shape& b) {
    return a.count == b.count && a.children == b.children;
}

// "31" for a leaf of 31 entries, "[32x31]" for an inner page over 32 such leaves, "[31 62 40]"
// for one over three leaves of different fill: how a test's tree reads in its name and trace.
inline void PrintTo(const Shape& shape, std::ostream* os) {
    if (shape.children.empty()) {
        *os << shape.count;
        return;
    }
    *os << '[';
    for (size_t i = 0; i < shape.children.size();) {
        size_t same = i + 1;
        while (same < shape.children.size() && shape.children[same] == shape.children[i]) ++same;
        if (i > 0) *os << ' ';
        if (same - i > 2) *os << (same - i) << 'x';
        PrintTo(shape.children[i], os);
        if (same - i == 2) {
            *os << ' ';
            PrintTo(shape.children[i], os);
        }
        i = same;
    }
    *os << ']';
}

class ShapeBuilder {
  public:
    ShapeBuilder(IndexedFile* file, uint16_t keyNo, int width)
        : file_(file), keyNo_(keyNo), width_(width) {}

    // Lays the shape out as the key's whole tree (the key must be empty); entries get keys
    // NumKey(10 * i) and data reference i for i = 1, 2, ... in key order.
    bool Build(const Shape& shape) {
        HeaderState& hs = *file_->states[keyNo_];
        int32_t root = Page(shape);
        if (root == 0) return false;
        hs.rootPage = root;
        hs.entryCount = next_ - 1;
        hs.headerChanged = true;
        MarkModified(file_);
        return EngineOk;
    }

  private:
    void NextEntry(uint8_t* slot, int32_t child) {
        const std::string key = NumKey(10 * next_, width_);
        PutI32(slot, next_);
        PutI32(slot + 4, child);
        slot[8] = uint8_t(key.size());
        std::memcpy(slot + 9, key.data(), key.size());
        ++next_;
    }

    int32_t Page(const Shape& shape) {
        std::vector<uint8_t> slots(size_t(shape.count) * EntrySlotBytes);
        int32_t left = 0;
        if (shape.children.empty()) {
            for (int i = 0; i < shape.count; ++i) NextEntry(&slots[size_t(i) * EntrySlotBytes], 0);
        } else {
            left = Page(shape.children[0]);
            if (left == 0) return 0;
            for (int i = 0; i < shape.count; ++i) {
                uint8_t* slot = &slots[size_t(i) * EntrySlotBytes];
                NextEntry(slot, 0);
                const int32_t child = Page(shape.children[size_t(i) + 1]);
                if (child == 0) return 0;
                PutI32(slot + 4, child);
            }
        }
        int32_t pageNo = 0;
        PageBuffer* page = nullptr;
        NewPage(file_, pageNo, page, keyNo_);
        if (!EngineOk) return 0;
        SetPageCount(page->page, uint16_t(shape.count));
        SetPageLeftChild(page->page, left);
        if (shape.count > 0) std::memcpy(EntrySlot(page->page, 1), slots.data(), slots.size());
        MarkPageDirty(page);
        return pageNo;
    }

    IndexedFile* file_;
    uint16_t keyNo_;
    int width_;
    int32_t next_ = 1;
};

// Puts n pages, taken as new page numbers, on the key's free chain (the last taken first).
inline bool AddFreePages(IndexedFile* file, uint16_t keyNo, int n) {
    std::vector<int32_t> pages;
    for (int i = 0; i < n; ++i) {
        int32_t pageNo = 0;
        PageBuffer* page = nullptr;
        NewPage(file, pageNo, page, keyNo);
        if (!EngineOk) return false;
        pages.push_back(pageNo);
    }
    for (int32_t pageNo : pages) {
        PageBuffer* page = nullptr;
        FetchPage(file, pageNo, keyNo, page);
        if (!EngineOk) return false;
        FreePage(page);
        if (!EngineOk) return false;
    }
    return true;
}

// A copy of page pageNo of the key, as the pool holds it.
inline IndexPage CopyOfPage(IndexedFile* file, uint16_t keyNo, int32_t pageNo) {
    PageBuffer* page = nullptr;
    ResetStatus();
    FetchPage(file, pageNo, keyNo, page);
    IndexPage copy{};
    if (EngineOk) copy = page->page;
    return copy;
}

// Entry counts of the root's children (a two-level tree), left to right.
inline std::vector<int> ChildCounts(IndexedFile* file, uint16_t keyNo) {
    const IndexPage root = CopyOfPage(file, keyNo, file->states[keyNo]->rootPage);
    std::vector<int> counts;
    if (PageLeftChild(root) == 0) return counts;
    counts.push_back(PageCount(CopyOfPage(file, keyNo, PageLeftChild(root))));
    for (int i = 1; i <= PageCount(root); ++i)
        counts.push_back(PageCount(CopyOfPage(file, keyNo, EntryChild(root, i))));
    return counts;
}

inline std::string EntryKeyText(const IndexPage& page, int i) {
    const uint8_t* k = EntryKey(page, i);
    return std::string(reinterpret_cast<const char*>(k + 1), k[0]);
}

inline ::testing::AssertionResult SoundTree(IndexedFile* file, uint16_t keyNo) {
    TreeCheck check = CheckKeyTree(file, keyNo);
    if (check.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "key " << keyNo << ": " << check.problem;
}

}  // namespace kevsan::test
