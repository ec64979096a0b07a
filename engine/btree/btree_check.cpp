// The structural walk of a key's tree and free chain (see btree_check.h).
#include "engine/btree/btree_check.h"

#include "engine/btree/btree.h"
#include "engine/btree/page_pool.h"
#include "engine/dos_file.h"
#include "engine/indexed_file.h"
#include "engine/status.h"

namespace kevsan {

namespace {

struct Walker {
    IndexedFile* file;
    uint16_t keyNo;
    const HeaderState& hs;
    TreeCheck& out;
    std::vector<uint8_t> state;  // per page: 0 unseen, 1 in the tree, 2 on the free chain
    std::vector<uint8_t> lastKey;
    int32_t lastRef = 0;
    bool haveLast = false;
    int leafDepth = 0;

    bool Problem(const std::string& text) {
        if (out.problem.empty()) out.problem = text;
        return false;
    }

    bool Entry(const uint8_t* key, int32_t dataRef, int32_t pageNo) {
        if (haveLast) {
            const bool dup = hs.duplicates != 0;
            if (CompareKeys(lastKey.data(), key, lastRef, dataRef, dup) >= 0)
                return Problem("entries out of order at page " + std::to_string(pageNo));
        }
        lastKey.assign(key, key + 1 + MaxKeyLength);
        lastRef = dataRef;
        haveLast = true;
        out.entries.push_back(
            {std::string(reinterpret_cast<const char*>(key + 1), key[0]), dataRef});
        return true;
    }

    bool Walk(int32_t pageNo, int depth, bool isRoot) {
        const std::string where = "page " + std::to_string(pageNo);
        if (pageNo < 1 || pageNo > hs.slotsUsed) return Problem(where + " out of range");
        if (state[size_t(pageNo)] != 0) return Problem(where + " reached twice");
        state[size_t(pageNo)] = 1;
        ++out.treePages;
        if (depth > out.depth) out.depth = depth;
        PageBuffer* buffer = nullptr;
        FetchPage(file, pageNo, keyNo, buffer);
        if (!EngineOk) return Problem(where + " cannot be read: " + std::to_string(EngineError));
        const IndexPage page = buffer->page;  // the buffer may be reused below
        const int n = PageCount(page);
        const int least = isRoot ? 1 : MinPageEntries;
        if (n < least || n > MaxPageEntries)
            return Problem(where + " holds " + std::to_string(n) + " entries");
        const bool leaf = PageLeftChild(page) == 0;
        for (int i = 1; i <= n; ++i) {
            if ((EntryChild(page, i) == 0) != leaf) return Problem(where + " mixes leaf and inner");
            if (EntryKey(page, i)[0] > hs.keyLength) return Problem(where + " has a long key");
        }
        if (leaf) {
            if (leafDepth == 0) leafDepth = depth;
            if (depth != leafDepth) return Problem(where + " is a leaf at another depth");
            for (int i = 1; i <= n; ++i)
                if (!Entry(EntryKey(page, i), EntryDataRef(page, i), pageNo)) return false;
            return true;
        }
        if (!Walk(PageLeftChild(page), depth + 1, false)) return false;
        for (int i = 1; i <= n; ++i) {
            if (!Entry(EntryKey(page, i), EntryDataRef(page, i), pageNo)) return false;
            if (!Walk(EntryChild(page, i), depth + 1, false)) return false;
        }
        return true;
    }

    bool Chain() {
        int32_t p = hs.freeHead;
        while (p != -1) {
            const std::string where = "free page " + std::to_string(p);
            if (p < 1 || p > hs.slotsUsed) return Problem(where + " out of range");
            if (state[size_t(p)] == 1) return Problem(where + " is in the tree");
            if (state[size_t(p)] == 2) return Problem(where + " is on the chain twice");
            state[size_t(p)] = 2;
            out.freePages.push_back(p);
            uint8_t link[4];
            ReadDosAt(file->indexFile, SlotPosition(file, keyNo, p), 4, link);
            if (!EngineOk) return Problem(where + " link cannot be read");
            p = GetI32(link);
        }
        if (int32_t(out.freePages.size()) != hs.freeCount)
            return Problem("free count " + std::to_string(hs.freeCount) + " but chain holds " +
                           std::to_string(out.freePages.size()));
        for (int32_t q = 1; q <= hs.slotsUsed; ++q)
            if (state[size_t(q)] == 0)
                return Problem("page " + std::to_string(q) + " is neither in the tree nor free");
        return true;
    }
};

}  // namespace

TreeCheck CheckKeyTree(IndexedFile* file, uint16_t keyNo) {
    TreeCheck out;
    const bool ok = EngineOk;
    const int16_t error = EngineError;
    const uint16_t dosCode = DosErrorCode;
    const uint16_t dosFunction = DosErrorFunction;
    if (file == nullptr || keyNo < 1 || keyNo > file->keyCount) {
        out.problem = "no such key";
        return out;
    }
    const HeaderState& hs = *file->states[keyNo];
    Walker w{file, keyNo, hs, out, {}, {}, 0, false, 0};
    if (hs.entryCount > 0 && hs.entryCount <= (1 << 20)) out.entries.reserve(size_t(hs.entryCount));
    w.state.assign(size_t(hs.slotsUsed > 0 ? hs.slotsUsed : 0) + 1, 0);
    EngineOk = true;
    EngineError = 0;
    bool sound = true;
    if (hs.rootPage != 0) sound = w.Walk(hs.rootPage, 1, true);
    if (sound && int32_t(out.entries.size()) != hs.entryCount)
        sound = w.Problem("entry count " + std::to_string(hs.entryCount) + " but tree holds " +
                          std::to_string(out.entries.size()));
    if (sound) w.Chain();
    EngineOk = ok;
    EngineError = error;
    DosErrorCode = dosCode;
    DosErrorFunction = dosFunction;
    return out;
}

}  // namespace kevsan
