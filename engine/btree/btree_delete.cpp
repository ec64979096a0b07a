// DeleteKey: one entry out of one index. An entry of an inner page is replaced by its in-order
// predecessor; on the way back up each page left with fewer than 31 entries borrows from or
// merges with one sibling, and an emptied root hands the tree to its only child. In journal
// mode the key header and every existing page are journaled before their first change.
#include "engine/btree/btree.h"
#include "engine/btree/btree_internal.h"
#include "engine/status.h"

namespace kevsan {

namespace {

struct Deletion {
    IndexedFile* file = nullptr;
    uint16_t keyNo = 0;
    HeaderState* hs = nullptr;
    bool journal = false;
    bool useRefs = false;
    KeyString key;
    int32_t dataRef = 0;

    bool found = true;
    bool underflow = false;  // the page changed at the level below holds fewer than 31
    JournaledSet journaled;

    void Run();
    void DeleteFrom(int32_t pageNo, int depth);
    void ReplaceByPredecessor(int32_t pageNo, int32_t deletingNo, int m, int depth);
    void FixUnderflow(int32_t parentNo, int32_t childNo, int position);
    bool JournalOnce(PageBuffer* p) {
        if (journal) JournalPageOnce(journaled, p);
        return EngineOk;
    }
};

void Deletion::Run() {
    journaled.Clear();
    MarkModified(file);
    if (!EngineOk) return;
    if (journal) {  // a deletion never takes pages: the header is journaled at once
        uint8_t image[HeaderImageBytes] = {};
        BuildHeaderImage(file, keyNo, image);
        journaled.Add(HeaderMember);
        JournalHeader(file, keyNo, image, NoRelink);
        if (!EngineOk) return;
    }

    found = true;
    underflow = false;
    DeleteFrom(hs->rootPage, 1);
    if (!EngineOk) return;

    if (underflow) {
        PageBuffer* root = nullptr;
        FetchTreePage(file, keyNo, hs->rootPage, 0, root);
        if (!EngineOk) return;
        if (PageCount(root->page) == 0) {  // the tree loses a level, or becomes empty
            if (!JournalOnce(root)) return;
            hs->rootPage = PageLeftChild(root->page);
            hs->headerChanged = true;
            FreePage(root);
            if (!EngineOk) return;
        }
    }

    if (journal) {
        if (LocalFlushing(file)) {
            FlushJournal(file, true);
            if (!EngineOk) return;
        }
        ClearJournaledMarks();
        if (found) {
            --hs->entryCount;
            hs->headerChanged = true;
        }
        FlushIndex(file, false);
        if (!EngineOk) return;
        if (LocalFlushing(file)) {
            FlushIndexFile(file);
            if (!EngineOk) return;
        }
    } else if (found) {
        --hs->entryCount;
        hs->headerChanged = true;
    }
    EngineOk = found;
}

void Deletion::DeleteFrom(int32_t pageNo, int depth) {
    if (pageNo == 0) {  // ran past a leaf: the entry is not in the index
        found = false;
        underflow = false;
        return;
    }
    if (depth > MaxTreeDepth) {
        Fail(ErrIndexDamaged);
        return;
    }
    PageBuffer* p = nullptr;
    FetchTreePage(file, keyNo, pageNo, 1, p);
    if (!EngineOk) return;
    IndexPage& page = p->page;
    const SearchResult r = SearchPage(page, key.bytes, dataRef, useRefs);
    const int before = r.found ? r.position - 1 : r.position;  // an equal entry sits at +1
    const int32_t left = before == 0 ? PageLeftChild(page) : EntryChild(page, before);

    if (r.found && left == 0) {  // in a leaf: take it out
        if (!JournalOnce(p)) return;
        const int n = PageCount(page);
        const int m = r.position;
        MoveSlots(page, m, page, m + 1, n - m);
        SetPageCount(page, uint16_t(n - 1));
        underflow = n - 1 < MinPageEntries;
        MarkPageDirty(p);
        return;
    }
    if (r.found)
        ReplaceByPredecessor(left, pageNo, r.position, depth + 1);
    else
        DeleteFrom(left, depth + 1);
    if (!EngineOk) return;
    if (underflow) FixUnderflow(pageNo, left, before);
}

// Follows the last children down to the leaf holding the largest entry below entry m of the
// deleting page, and puts that entry in m's place.
void Deletion::ReplaceByPredecessor(int32_t pageNo, int32_t deletingNo, int m, int depth) {
    if (depth > MaxTreeDepth) {
        Fail(ErrIndexDamaged);
        return;
    }
    PageBuffer* p = nullptr;
    FetchTreePage(file, keyNo, pageNo, 1, p);
    if (!EngineOk) return;
    const int n = PageCount(p->page);
    const int32_t last = EntryChild(p->page, n);
    if (last != 0) {
        ReplaceByPredecessor(last, deletingNo, m, depth + 1);
        if (!EngineOk) return;
        if (underflow) FixUnderflow(pageNo, last, n);
        return;
    }
    PageBuffer* dp = nullptr;
    FetchTreePage(file, keyNo, deletingNo, 1, dp);
    if (!EngineOk) return;
    if (m > PageCount(dp->page)) {
        Fail(ErrIndexDamaged);
        return;
    }
    if (!JournalOnce(dp) || !JournalOnce(p)) return;
    uint8_t* predecessor = EntrySlot(p->page, n);
    PutI32(predecessor + 4, EntryChild(dp->page, m));
    CopySlot(EntrySlot(dp->page, m), predecessor);
    SetPageCount(p->page, uint16_t(n - 1));
    underflow = n - 1 < MinPageEntries;
    MarkPageDirty(dp);
    MarkPageDirty(p);
}

// The child at `position` of the parent holds c < 31 entries (30 in a sound tree). One sibling
// is used, the right one unless the child is the last. When the child, the separator and the
// sibling fit in one page they merge; otherwise the child borrows k = (s - c) div 2 entries,
// which leaves the two pages as even as the separator allows.
void Deletion::FixUnderflow(int32_t parentNo, int32_t childNo, int position) {
    PageBuffer* pp = nullptr;
    FetchTreePage(file, keyNo, parentNo, 1, pp);
    if (!EngineOk) return;
    PageBuffer* cp = nullptr;
    FetchTreePage(file, keyNo, childNo, 0, cp);
    if (!EngineOk) return;
    IndexPage& parent = pp->page;
    IndexPage& C = cp->page;
    const int pc = PageCount(parent);
    const int32_t here =
        position == 0 ? PageLeftChild(parent) : (position <= pc ? EntryChild(parent, position) : 0);
    if (here != childNo) {
        Fail(ErrIndexDamaged);
        return;
    }
    const bool right = position < pc;
    const int32_t sibNo =
        right ? EntryChild(parent, position + 1)
              : (position == 1 ? PageLeftChild(parent) : EntryChild(parent, position - 1));
    if (sibNo == childNo || sibNo == parentNo) {
        Fail(ErrIndexDamaged);
        return;
    }
    PageBuffer* sp = nullptr;
    FetchTreePage(file, keyNo, sibNo, 1, sp);
    if (!EngineOk) return;
    IndexPage& S = sp->page;
    if (IsLeaf(S) != IsLeaf(C)) {
        Fail(ErrIndexDamaged);
        return;
    }
    if (!JournalOnce(pp) || !JournalOnce(cp) || !JournalOnce(sp)) return;

    const int c = PageCount(C);
    const int s = PageCount(S);
    const bool merge = c + 1 + s <= MaxPageEntries;
    const int k = (s - c) / 2;  // at least 1 whenever the pages do not merge

    if (right) {
        const int j = position + 1;  // the separator
        CopySlot(EntrySlot(C, c + 1), EntrySlot(parent, j));
        SetEntryChild(C, c + 1, PageLeftChild(S));
        if (!merge) {
            MoveSlots(C, c + 2, S, 1, k - 1);
            const int32_t oldChild = EntryChild(S, k);
            CopySlot(EntrySlot(parent, j), EntrySlot(S, k));
            SetEntryChild(parent, j, sibNo);
            SetPageLeftChild(S, oldChild);
            MoveSlots(S, 1, S, k + 1, s - k);
            SetPageCount(S, uint16_t(s - k));
            SetPageCount(C, uint16_t(c + k));
            underflow = false;
            MarkPageDirty(sp);
        } else {
            MoveSlots(C, c + 2, S, 1, s);
            MoveSlots(parent, j, parent, j + 1, pc - j);
            SetPageCount(C, uint16_t(c + 1 + s));
            SetPageCount(parent, uint16_t(pc - 1));
            // Dirty before the step that can fail: the merged page and its parent are written
            // whatever happens to the freed sibling.
            MarkPageDirty(cp);
            MarkPageDirty(pp);
            FreePage(sp);
            if (!EngineOk) return;
            underflow = pc - 1 < MinPageEntries;
            return;
        }
        MarkPageDirty(cp);
        MarkPageDirty(pp);
        return;
    }

    const int i = position;  // the separator; the child is the parent's last
    if (!merge) {
        MoveSlots(C, k + 1, C, 1, c);
        CopySlot(EntrySlot(C, k), EntrySlot(parent, i));
        SetEntryChild(C, k, PageLeftChild(C));
        MoveSlots(C, 1, S, s - k + 2, k - 1);
        const int32_t oldChild = EntryChild(S, s - k + 1);
        CopySlot(EntrySlot(parent, i), EntrySlot(S, s - k + 1));
        SetEntryChild(parent, i, childNo);
        SetPageLeftChild(C, oldChild);
        SetPageCount(S, uint16_t(s - k));
        SetPageCount(C, uint16_t(c + k));
        underflow = false;
        MarkPageDirty(cp);
    } else {
        CopySlot(EntrySlot(S, s + 1), EntrySlot(parent, i));
        SetEntryChild(S, s + 1, PageLeftChild(C));
        MoveSlots(S, s + 2, C, 1, c);
        SetPageCount(S, uint16_t(s + 1 + c));
        SetPageCount(parent, uint16_t(pc - 1));
        MarkPageDirty(sp);
        MarkPageDirty(pp);
        FreePage(cp);
        if (!EngineOk) return;
        underflow = pc - 1 < MinPageEntries;
        return;
    }
    MarkPageDirty(sp);
    MarkPageDirty(pp);
}

}  // namespace

void DeleteKey(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const std::string& key) {
    const KeyString k = MakeKeyString(key);
    EnterOperation(file, uint16_t(ModifiesFile | ChecksKeyNumber | KeyNumberFlag(keyNo)));
    if (EngineOk) {
        HeaderState* hs = file->states[keyNo];
        Deletion del;
        del.file = file;
        del.keyNo = keyNo;
        del.hs = hs;
        del.journal = file->journal;
        del.useRefs = hs->duplicates != 0;
        del.key = k;
        del.dataRef = dataRef;
        const HeaderSnapshot before = TakeSnapshot(*hs);
        del.Run();
        if (file->journal) EndJournaledChange(file, keyNo, before, ErrDeleteKeyRolledBack);
        if (!EngineOk && EngineError == 0) EngineError = ErrKeyNotFound;
        NoteFailedChange(file);
    }
    if (!EngineOk && EngineError == 0) EngineError = ErrKeyNotFound;
    LeaveOperation(file);
}

}  // namespace kevsan
