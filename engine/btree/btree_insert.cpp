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
          packedPages(!f->journal && PackedInsertion) {}

    IndexedFile* const file;
    const uint16_t keyNo;
    HeaderState* const hs;
    const bool journal;
    const KeyString& key;
    const int32_t dataRef;
    const PreparedKey search;  // the key and data reference, prepared for the tree's key width
    const HeaderSnapshot before;
    const bool packedPages;  // the descent may work on pages in the file's layout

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
    void InsertIntoPackedPage(PageBuffer* p, int after);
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
        if (packed) {
            if (PageCount(p->page) < MaxPageEntries) {
                InsertIntoPackedPage(p, r.position);
                return;
            }
            UnpackBuffer(p);  // shifting and splitting work on the slot layout
        }
        InsertIntoPage(p, pageNo, r.position, parentNo, position);
        return;
    }
    Descend(below, r.position, pageNo, depth + 1);
    if (!EngineOk || !carry) return;
    InsertIntoPage(nullptr, pageNo, r.position, parentNo, position);
}

// The leaf p, in the file's layout and not full, takes the carried entry after entry `after`:
// the bytes the page's write takes are those the slot layout would pack to.
void Insertion::InsertIntoPackedPage(PageBuffer* p, int after) {
    IndexPage& page = p->page;
    const int n = PageCount(page);
    const int width = hs->keyLength + 9;
    uint8_t* at = PackedEntry(page, after + 1, hs->keyLength);
    std::memmove(at + width, at, size_t(n - after) * size_t(width));
    std::memcpy(at, carried, size_t(width));
    SetPageCount(page, uint16_t(n + 1));
    carry = false;
    MarkPageDirty(p);
}

void Insertion::InsertIntoPage(PageBuffer* p, int32_t pageNo, int after, int32_t parentNo,
                               int position) {
    if (p == nullptr) {
        FetchTreePage(file, keyNo, pageNo, 1, p);  // the levels below may have evicted it
        if (!EngineOk) return;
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
        MoveSlots(page, after + 2, page, after + 1, n - after);
        CopySlot(EntrySlot(page, after + 1), carried);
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
    FetchTreePage(file, keyNo, parentNo, 1, pp);
    if (!EngineOk) return false;
    IndexPage& parent = pp->page;
    const int pc = PageCount(parent);
    const int32_t here =
        position == 0 ? PageLeftChild(parent) : (position <= pc ? EntryChild(parent, position) : 0);
    if (here != pageNo) {
        Fail(ErrIndexDamaged);
        return false;
    }
    const bool right = position < pc;
    const int sep = right ? position + 1 : position;
    const int32_t sibNo =
        right ? EntryChild(parent, position + 1)
              : (position == 1 ? PageLeftChild(parent) : EntryChild(parent, position - 1));
    if (sibNo == pageNo || sibNo == parentNo) {
        Fail(ErrIndexDamaged);
        return false;
    }
    PageBuffer* sp = nullptr;
    FetchTreePage(file, keyNo, sibNo, 1, sp);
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
    int t = 0;
    auto putSlots = [&](const IndexPage& from, int first, int n) {
        if (n > 0)
            std::memcpy(x + t * EntrySlotBytes, EntrySlot(from, first), size_t(n) * EntrySlotBytes);
        t += n;
    };
    auto putFullPage = [&]() {
        putSlots(P, 1, after);
        std::memcpy(x + t * EntrySlotBytes, carried, EntrySlotBytes);
        ++t;
        putSlots(P, after + 1, MaxPageEntries - after);
    };
    uint8_t separator[EntrySlotBytes];
    CopySlot(separator, EntrySlot(parent, sep));
    if (right) {
        putFullPage();
        PutI32(separator + 4, PageLeftChild(S));
        std::memcpy(x + t * EntrySlotBytes, separator, EntrySlotBytes);
        ++t;
        putSlots(S, 1, s);
    } else {
        putSlots(S, 1, s);
        PutI32(separator + 4, PageLeftChild(P));
        std::memcpy(x + t * EntrySlotBytes, separator, EntrySlotBytes);
        ++t;
        putFullPage();
    }
    assert(t == s + 64);

    // Cut at h (counted from 1): P ends with t div 2 entries either way, so the page that
    // overflowed keeps the extra entry when the halves cannot be equal.
    const int h = right ? t / 2 + 1 : (t + 1) / 2;
    IndexPage& leftPage = right ? P : S;
    IndexPage& rightPage = right ? S : P;
    const int32_t rightNo = right ? sibNo : pageNo;
    uint8_t* up = x + (h - 1) * EntrySlotBytes;
    std::memcpy(EntrySlot(leftPage, 1), x, size_t(h - 1) * EntrySlotBytes);
    SetPageCount(leftPage, uint16_t(h - 1));
    SetPageLeftChild(rightPage, GetI32(up + 4));
    PutI32(up + 4, rightNo);
    std::memcpy(EntrySlot(rightPage, 1), up + EntrySlotBytes, size_t(t - h) * EntrySlotBytes);
    SetPageCount(rightPage, uint16_t(t - h));
    CopySlot(EntrySlot(parent, sep), up);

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
    IndexPage& P = p->page;
    IndexPage& N = np->page;
    uint8_t median[EntrySlotBytes];
    if (after < MinPageEntries) {
        CopySlot(median, EntrySlot(P, 31));
        MoveSlots(N, 1, P, 32, 31);
        MoveSlots(P, after + 2, P, after + 1, 30 - after);
        CopySlot(EntrySlot(P, after + 1), carried);
    } else if (after == MinPageEntries) {
        CopySlot(median, carried);
        MoveSlots(N, 1, P, 32, 31);
    } else {
        CopySlot(median, EntrySlot(P, 32));
        MoveSlots(N, 1, P, 33, after - 32);
        CopySlot(EntrySlot(N, after - 31), carried);
        MoveSlots(N, after - 30, P, after + 1, MaxPageEntries - after);
    }
    SetPageCount(P, MinPageEntries);
    SetPageCount(N, MinPageEntries);
    SetPageLeftChild(N, GetI32(median + 4));
    PutI32(median + 4, newNo);
    CopySlot(carried, median);  // carry stays set: the parent level places the median
    MarkPageDirty(np);
    MarkPageDirty(p);
}

}  // namespace

void AddKey(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const std::string& key) {
    const KeyString k = MakeKeyString(key);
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

}  // namespace kevsan
