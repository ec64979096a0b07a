// AddKey: one entry into one index. The descent refuses an equal entry before any page
// changes; on the way back up a full page first shifts entries into one sibling and only then
// splits, and a split root grows the tree by a level. In journal mode every existing page and
// the key header are journaled before their first change, so a failure rolls back whole.
#include <cassert>

#include "engine/btree/btree.h"
#include "engine/btree/btree_internal.h"
#include "engine/status.h"

namespace kevsan {

bool PackedInsertion = true;

namespace {

// The state of one insertion, shared by every level of the descent. Pages are held only
// between fetches of at most three of them (a page, its parent, one sibling).
struct Insertion {
    Insertion(IndexedFile* f, uint16_t k, HeaderState* h, int32_t ref, const KeyString& ks)
        : file(f),
          keyNo(k),
          hs(h),
          journal(f->journal),
          key(ks),
          dataRef(ref),
          search(PrepareKey(ks.bytes, ref, h->duplicates != 0, h->keyLength)),
          before(TakeSnapshot(*h)),
          packedPages(!f->journal && PackedInsertion),
          width(packedPages ? h->keyLength + 9 : EntrySlotBytes) {}

    IndexedFile* const file;
    const uint16_t keyNo;
    HeaderState* const hs;
    const bool journal;
    const KeyString& key;
    const int32_t dataRef;
    const PreparedKey search;  // the key and data reference, prepared for the tree's key width
    const HeaderSnapshot before;
    const bool packedPages;  // the descent may work on pages in the file's layout
    // The bytes of an entry in the layout the pages are changed in: with packedPages every page
    // changed is first brought into the file's layout (a page read now already is), so that
    // shifts and splits move only the bytes the writes take, and no page is converted twice.
    const int width;

    // Neither of these two is read before it is written: the carried entry by StartCarry,
    // the header image (journal mode only) at the start of Run.
    uint8_t carried[EntrySlotBytes];  // the entry waiting to be placed one level up
    bool carry = false;
    bool added = true;
    JournaledSet journaled;
    uint8_t headerImage[HeaderImageBytes];
    int chainTakes = 0;              // pages this insertion took from the free chain
    int32_t firstRelink = NoRelink;  // the chain head after the first of them

    void Run();
    void Descend(int32_t pageNo, int position, int32_t parentNo, int depth);
    void StartCarry();
    // p: the page when it is known to be still in the pool as fetched, else nullptr.
    void InsertIntoPage(PageBuffer* p, int32_t pageNo, int after, int32_t parentNo, int position);
    // A page fetched for a change, in the layout the change is made in.
    void FetchForChange(int32_t pageNo, PageBuffer*& page);
    // Entry i (from 1) of a page in that layout, and n entries moved as whole entries.
    uint8_t* Entry(IndexPage& page, int i) const {
        return page.image + PageHeadBytes + (i - 1) * width;
    }
    int32_t ChildOf(IndexPage& page, int i) const { return GetI32(Entry(page, i) + 4); }
    void MoveEntries(IndexPage& to, int toIndex, IndexPage& from, int fromIndex, int n) const {
        if (n > 0) std::memmove(Entry(to, toIndex), Entry(from, fromIndex), size_t(n) * width);
    }
    bool ShiftToSibling(PageBuffer* p, int32_t pageNo, int after, int32_t parentNo, int position);
    void Split(PageBuffer* p, int after);
    void NewTreePage(int32_t& pageNo, PageBuffer*& page);
};

// NewPage, and in journal mode the header image record that lets RollBack repair the free
// chain. The first page taken journals the header as it was before the insertion, with the
// link the page's slot held as relink value. Each further page taken from the chain adds two
// records: one whose image names that page as chain head, with its own old link (RollBack
// writes the link back), and then the image from before the insertion again, so that the last
// header image RollBack copies is the original one. Records are replayed in order.
void Insertion::NewTreePage(int32_t& pageNo, PageBuffer*& page) {
    NewPage(file, pageNo, page, keyNo);
    if (!EngineOk || !journal) return;
    const bool took = TookFromFreeChain(file, keyNo);
    if (!journaled.Contains(HeaderMember)) {
        journaled.Add(HeaderMember);
        JournalHeader(file, keyNo, headerImage, took ? hs->freeHead : NoRelink);
        if (!EngineOk) return;
        if (took) {
            firstRelink = hs->freeHead;
            chainTakes = 1;
        }
    } else if (took) {
        uint8_t image[HeaderImageBytes];
        std::memcpy(image, headerImage, sizeof image);
        PutI32(image + 0, pageNo);
        PutI32(image + 4, before.freeCount - chainTakes);
        JournalHeader(file, keyNo, image, hs->freeHead);
        if (!EngineOk) return;
        JournalHeader(file, keyNo, headerImage, firstRelink);
        if (!EngineOk) return;
        ++chainTakes;
    }
    // The page will overwrite the chain link that the records above repair: with the mark, the
    // pool puts the journal on disk before it writes the page.
    if (took) page->descriptor->journaled = true;
}

// The new entry, to be placed in the leaf the descent ended at (or in a new root).
void Insertion::StartCarry() {
    PutI32(carried, dataRef);
    PutI32(carried + 4, 0);
    std::memcpy(carried + 8, key.bytes, sizeof key.bytes);
    carry = true;
}

void Insertion::Run() {
    journaled.Clear();
    MarkModified(file);
    if (!EngineOk) return;
    if (journal) BuildHeaderImage(file, keyNo, headerImage);

    added = true;
    Descend(hs->rootPage, -1, 0, 1);
    if (!EngineOk) return;

    if (carry) {  // the root was split, or the tree was empty
        const int32_t oldRoot = hs->rootPage;
        int32_t rootNo = 0;
        PageBuffer* root = nullptr;
        NewTreePage(rootNo, root);
        if (!EngineOk) return;
        hs->rootPage = rootNo;
        hs->headerChanged = true;
        SetPageCount(root->page, 1);
        SetPageLeftChild(root->page, oldRoot);
        CopySlot(EntrySlot(root->page, 1), carried);
        carry = false;
        MarkPageDirty(root);
    }

    if (journal) {
        if (!journaled.Contains(HeaderMember)) {
            journaled.Add(HeaderMember);
            JournalHeader(file, keyNo, headerImage, NoRelink);
            if (!EngineOk) return;
        }
        if (LocalFlushing(file)) {
            FlushJournal(file, true);
            if (!EngineOk) return;
        }
        ClearJournaledMarks();
        if (added) {
            ++hs->entryCount;
            hs->headerChanged = true;
        }
        FlushIndex(file, false);
        if (!EngineOk) return;
        if (LocalFlushing(file)) {
            FlushIndexFile(file);
            if (!EngineOk) return;
        }
    } else if (added) {
        ++hs->entryCount;
        hs->headerChanged = true;
    }
    EngineOk = added;
}

void Insertion::Descend(int32_t pageNo, int position, int32_t parentNo, int depth) {
    if (pageNo == 0) {  // an empty tree: the new entry starts up
        StartCarry();
        return;
    }
    if (depth > MaxTreeDepth) {
        Fail(ErrIndexDamaged);
        return;
    }
    PageBuffer* p = nullptr;
    // Outside journal mode the descent takes a page read now as it is in the file: most such
    // pages are leaves that take one entry and are written back as they are, so neither the
    // read nor the write needs to convert the page. (A journaled page's record is made from the
    // slot layout.)
    FetchTreePage(file, keyNo, pageNo, 1, packedPages, p);
    if (!EngineOk) return;
    const bool packed = p->descriptor->packed;
    const int entryBytes = packed ? hs->keyLength + 9 : EntrySlotBytes;
    const SearchResult r = SearchPrepared(p->page, search, entryBytes);
    if (r.found) {
        added = false;
        carry = false;
        return;
    }
    const int32_t below =
        r.position == 0 ? PageLeftChild(p->page)
                        : GetI32(p->page.image + PageHeadBytes + (r.position - 1) * entryBytes + 4);
    if (below == 0) {
        // A leaf takes the new entry at once. Nothing was fetched or claimed since this page's
        // fetch, so it is still the pool's most recently used page, checked, and a second
        // fetch would find it without changing the pool's order.
        StartCarry();
        InsertIntoPage(p, pageNo, r.position, parentNo, position);
        return;
    }
    Descend(below, r.position, pageNo, depth + 1);
    if (!EngineOk || !carry) return;
    InsertIntoPage(nullptr, pageNo, r.position, parentNo, position);
}

void Insertion::FetchForChange(int32_t pageNo, PageBuffer*& page) {
    FetchTreePage(file, keyNo, pageNo, 1, packedPages, page);
    if (EngineOk && packedPages) PackBuffer(page);
}

void Insertion::InsertIntoPage(PageBuffer* p, int32_t pageNo, int after, int32_t parentNo,
                               int position) {
    if (p == nullptr) {
        FetchForChange(pageNo, p);  // the levels below may have evicted it
        if (!EngineOk) return;
    } else if (packedPages) {
        PackBuffer(p);
    }
    if (journal) {
        JournalPageOnce(journaled, p);
        if (!EngineOk) return;
    }
    IndexPage& page = p->page;
    const int n = PageCount(page);
    if (after > n) {  // the page changed under the descent: only a damaged tree does that
        Fail(ErrIndexDamaged);
        return;
    }
    if (n < MaxPageEntries) {
        MoveEntries(page, after + 2, page, after + 1, n - after);
        std::memcpy(Entry(page, after + 1), carried, size_t(width));
        SetPageCount(page, uint16_t(n + 1));
        carry = false;
        MarkPageDirty(p);
        return;
    }
    if (ShiftToSibling(p, pageNo, after, parentNo, position)) {
        MarkPageDirty(p);
        return;
    }
    if (!EngineOk) return;
    Split(p, after);
}

// P is full and the carried entry belongs after entry `after`. Only one sibling is tried: the
// right one unless P is its parent's last child. The 62 entries of P with the carried entry,
// the separator and the sibling's entries are cut into two halves around a new separator.
bool Insertion::ShiftToSibling(PageBuffer* p, int32_t pageNo, int after, int32_t parentNo,
                               int position) {
    if (position < 0) return false;  // the root has no sibling
    PageBuffer* pp = nullptr;
    FetchForChange(parentNo, pp);
    if (!EngineOk) return false;
    IndexPage& parent = pp->page;
    const int pc = PageCount(parent);
    const int32_t here =
        position == 0 ? PageLeftChild(parent) : (position <= pc ? ChildOf(parent, position) : 0);
    if (here != pageNo) {
        Fail(ErrIndexDamaged);
        return false;
    }
    const bool right = position < pc;
    const int sep = right ? position + 1 : position;
    const int32_t sibNo =
        right ? ChildOf(parent, position + 1)
              : (position == 1 ? PageLeftChild(parent) : ChildOf(parent, position - 1));
    if (sibNo == pageNo || sibNo == parentNo) {
        Fail(ErrIndexDamaged);
        return false;
    }
    PageBuffer* sp = nullptr;
    FetchForChange(sibNo, sp);
    if (!EngineOk) return false;
    IndexPage& P = p->page;
    IndexPage& S = sp->page;
    if (IsLeaf(S) != IsLeaf(P)) {
        Fail(ErrIndexDamaged);
        return false;
    }
    const int s = PageCount(S);
    if (s == MaxPageEntries) return false;  // the caller splits
    if (journal) {
        JournalPageOnce(journaled, pp);
        if (!EngineOk) return false;
        JournalPageOnce(journaled, sp);
        if (!EngineOk) return false;
    }

    // X, the key-ordered run: left page, separator, right page. On its way down the
    // separator takes the leftChild of the page to its right.
    uint8_t x[(2 * MaxPageEntries + 2) * EntrySlotBytes];
    const size_t w = size_t(width);
    int t = 0;
    auto putEntries = [&](IndexPage& from, int first, int n) {
        if (n > 0) std::memcpy(x + t * w, Entry(from, first), size_t(n) * w);
        t += n;
    };
    auto putOne = [&](const uint8_t* entry) {
        std::memcpy(x + t * w, entry, w);
        ++t;
    };
    auto putFullPage = [&]() {
        putEntries(P, 1, after);
        putOne(carried);
        putEntries(P, after + 1, MaxPageEntries - after);
    };
    uint8_t separator[EntrySlotBytes];
    std::memcpy(separator, Entry(parent, sep), w);
    if (right) {
        putFullPage();
        PutI32(separator + 4, PageLeftChild(S));
        putOne(separator);
        putEntries(S, 1, s);
    } else {
        putEntries(S, 1, s);
        PutI32(separator + 4, PageLeftChild(P));
        putOne(separator);
        putFullPage();
    }
    assert(t == s + 64);

    // Cut at h (counted from 1): P ends with t div 2 entries either way, so the page that
    // overflowed keeps the extra entry when the halves cannot be equal.
    const int h = right ? t / 2 + 1 : (t + 1) / 2;
    IndexPage& leftPage = right ? P : S;
    IndexPage& rightPage = right ? S : P;
    const int32_t rightNo = right ? sibNo : pageNo;
    uint8_t* up = x + size_t(h - 1) * w;
    std::memcpy(Entry(leftPage, 1), x, size_t(h - 1) * w);
    SetPageCount(leftPage, uint16_t(h - 1));
    SetPageLeftChild(rightPage, GetI32(up + 4));
    PutI32(up + 4, rightNo);
    std::memcpy(Entry(rightPage, 1), up + w, size_t(t - h) * w);
    SetPageCount(rightPage, uint16_t(t - h));
    std::memcpy(Entry(parent, sep), up, w);

    MarkPageDirty(sp);
    MarkPageDirty(pp);
    carry = false;
    return true;
}

// Of the 63 entries in key order (P's 62 with the carried one after entry `after`), 1 to 31
// stay, 32 goes up as the carried entry and 33 to 63 fill the new right page.
void Insertion::Split(PageBuffer* p, int after) {
    int32_t newNo = 0;
    PageBuffer* np = nullptr;
    NewTreePage(newNo, np);
    if (!EngineOk) return;
    // The new page is filled in the layout of the change (its image holds nothing of it yet).
    if (packedPages) np->descriptor->packed = true;
    IndexPage& P = p->page;
    IndexPage& N = np->page;
    const size_t w = size_t(width);
    uint8_t median[EntrySlotBytes];
    if (after < MinPageEntries) {
        std::memcpy(median, Entry(P, 31), w);
        MoveEntries(N, 1, P, 32, 31);
        MoveEntries(P, after + 2, P, after + 1, 30 - after);
        std::memcpy(Entry(P, after + 1), carried, w);
    } else if (after == MinPageEntries) {
        std::memcpy(median, carried, w);
        MoveEntries(N, 1, P, 32, 31);
    } else {
        std::memcpy(median, Entry(P, 32), w);
        MoveEntries(N, 1, P, 33, after - 32);
        std::memcpy(Entry(N, after - 31), carried, w);
        MoveEntries(N, after - 30, P, after + 1, MaxPageEntries - after);
    }
    SetPageCount(P, MinPageEntries);
    SetPageCount(N, MinPageEntries);
    SetPageLeftChild(N, GetI32(median + 4));
    PutI32(median + 4, newNo);
    std::memcpy(carried, median, w);  // carry stays set: the parent level places the median
    MarkPageDirty(np);
    MarkPageDirty(p);
}

}  // namespace

void AddKeyString(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const KeyString& k) {
    EnterOperation(file, uint16_t(ModifiesFile | ChecksKeyNumber | KeyNumberFlag(keyNo)));
    if (EngineOk) {
        HeaderState* hs = file->states[keyNo];
        if (k.length() > hs->keyLength) {
            Fail(ErrKeyTooLong);
        } else {
            Insertion ins(file, keyNo, hs, dataRef, k);
            ins.Run();
            if (file->journal) EndJournaledChange(file, keyNo, ins.before, ErrAddKeyRolledBack);
        }
        if (!EngineOk && EngineError == 0) EngineError = ErrDuplicateKey;
        NoteFailedChange(file);
    }
    if (!EngineOk && EngineError == 0) EngineError = ErrDuplicateKey;
    LeaveOperation(file);
}

void AddKey(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const std::string& key) {
    AddKeyString(file, keyNo, dataRef, MakeKeyString(key));
}

}  // namespace kevsan
