// Finding the successor of an entry by one descent: on every page of the path the first entry
// that sorts after the target is a candidate, and the path goes on into the subtree just
// before it; the candidate met deepest is the successor, since each subtree lies between the
// entries around it.
#include "engine/btree/key_walk.h"

#include "engine/btree/btree.h"
#include "engine/btree/btree_internal.h"
#include "engine/status.h"

namespace kevsan {

namespace {

// fromStart: the target sorts before every entry (FirstKey). Otherwise target and targetRef
// are the entry to step past. The result is left in key and dataRef.
bool Successor(IndexedFile* file, uint16_t keyNo, bool fromStart, const KeyString& target,
               int32_t targetRef, std::string& key, int32_t& dataRef) {
    const HeaderState& hs = *file->states[keyNo];
    const bool useRefs = hs.duplicates != 0;
    KeyString found;
    int32_t foundRef = 0;
    bool any = false;
    int32_t pageNo = hs.rootPage;
    for (int depth = 0; pageNo != 0; ++depth) {
        if (depth == MaxTreeDepth) {  // only a cycle of child pointers goes this deep
            Fail(ErrIndexDamaged);
            return false;
        }
        PageBuffer* p = nullptr;
        FetchTreePage(file, keyNo, pageNo, 1, p);
        if (!EngineOk) return false;
        const IndexPage& page = p->page;
        const int n = PageCount(page);
        // before: the number of entries of this page that sort at or before the target.
        int before = 0;
        if (!fromStart) {
            const SearchResult r = SearchPage(page, target.bytes, targetRef, useRefs);
            before = r.position;
        }
        if (before < n) {
            const uint8_t* k = EntryKey(page, before + 1);
            found.bytes[0] = k[0];
            std::memcpy(found.bytes + 1, k + 1, k[0]);
            foundRef = EntryDataRef(page, before + 1);
            any = true;
        }
        pageNo = before == 0 ? PageLeftChild(page) : EntryChild(page, before);
    }
    if (!any) return false;
    key.assign(reinterpret_cast<const char*>(found.bytes + 1), found.length());
    dataRef = foundRef;
    return true;
}

bool Walk(IndexedFile* file, uint16_t keyNo, bool fromStart, std::string& key, int32_t& dataRef) {
    const KeyString target = MakeKeyString(key);
    EnterOperation(file, uint16_t(NeedsFreshData | ChecksKeyNumber | KeyNumberFlag(keyNo)));
    // The entry step lets the no-handle value of create and open through; it has no keys.
    if (EngineOk && file == NoHandle()) Fail(ErrBadHandle);
    bool handedOut = false;
    if (EngineOk) handedOut = Successor(file, keyNo, fromStart, target, dataRef, key, dataRef);
    LeaveOperation(file);
    return handedOut && EngineOk;
}

}  // namespace

bool FirstKey(IndexedFile* file, uint16_t keyNo, std::string& key, int32_t& dataRef) {
    return Walk(file, keyNo, true, key, dataRef);
}

bool NextKey(IndexedFile* file, uint16_t keyNo, std::string& key, int32_t& dataRef) {
    return Walk(file, keyNo, false, key, dataRef);
}

}  // namespace kevsan
