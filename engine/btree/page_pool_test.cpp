// The page pool on real index files: packing, what a page write puts in the file, hits and
// least-recently-used eviction, release, the journal-first rule, pool allocation against the
// heap budget, and the fault paths (damaged pages, failed reads, failed writes).
#include "engine/btree/page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/btree/btree_internal.h"
#include "engine/btree/pool_test_fixture.h"

namespace kevsan::test {
namespace {

struct PackCase {
    uint8_t keyLength;
    int count;
};
const PackCase kPackCases[] = {{1, 0},   {1, 1},   {1, 31}, {1, 62}, {11, 0},  {11, 1},
                               {11, 31}, {11, 62}, {30, 0}, {30, 1}, {30, 31}, {30, 62}};

TEST(PageLayout, PackPutsEntriesAtPackedOffsetsAndUnpackRestoresThem) {
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE("key length " + std::to_string(c.keyLength) + ", count " +
                     std::to_string(c.count));
        IndexPage original;
        FillPage(original, c.keyLength, c.count, 5, 77);
        IndexPage page = original;
        PackPage(page, c.keyLength);
        int width = c.keyLength + 9;
        EXPECT_EQ(0, std::memcmp(page.image, original.image, PageHeadBytes));
        for (int i = 1; i <= c.count; ++i) {
            EXPECT_EQ(0, std::memcmp(page.image + PageHeadBytes + (i - 1) * width,
                                     EntrySlot(original, i), size_t(width)))
                << "entry " << i;
        }
        if (c.keyLength == MaxKeyLength || c.count < 2) {
            EXPECT_EQ(0, std::memcmp(page.image, original.image, sizeof page.image));
        }
        UnpackPage(page, c.keyLength);
        EXPECT_EQ(Meaning(page, c.keyLength), Meaning(original, c.keyLength));
    }
}

// Every key length against a reference that packs entry by entry into a separate image: the
// packed bytes are the reference's, the round trip keeps every entry's meaning, and neither
// direction touches the image beyond the entries' slots (where the journal's trailer and the
// unused slots lie).
TEST(PageLayout, PackAndUnpackMatchAReferenceForEveryKeyLength) {
    const int counts[] = {0, 1, 2, 61, 62};
    for (int keyLength = 1; keyLength <= MaxKeyLength; ++keyLength) {
        for (int count : counts) {
            SCOPED_TRACE("key length " + std::to_string(keyLength) + ", count " +
                         std::to_string(count));
            const uint8_t kl = uint8_t(keyLength);
            IndexPage original;
            FillPage(original, kl, count, keyLength + count, count % 2 == 0 ? 0 : 4242);
            // Slot bytes past the entries' meaning differ from slot to slot, so that a move of
            // the wrong bytes shows.
            for (int i = 1; i <= count; ++i) {
                for (int j = keyLength + 9; j < EntrySlotBytes; ++j)
                    EntrySlot(original, i)[j] = uint8_t(0x40 + i + j);
            }
            const int width = keyLength + 9;
            std::vector<uint8_t> reference(original.image, original.image + PageHeadBytes);
            for (int i = 1; i <= count; ++i)
                reference.insert(reference.end(), EntrySlot(original, i),
                                 EntrySlot(original, i) + width);

            IndexPage page = original;
            PackPage(page, kl);
            ASSERT_EQ(0, std::memcmp(page.image, reference.data(), reference.size()));
            const size_t slotsEnd = size_t(PageHeadBytes + count * EntrySlotBytes);
            EXPECT_EQ(0, std::memcmp(page.image + slotsEnd, original.image + slotsEnd,
                                     sizeof page.image - slotsEnd));

            UnpackPage(page, kl);
            EXPECT_EQ(Meaning(page, kl), Meaning(original, kl));
            EXPECT_EQ(0, std::memcmp(page.image + slotsEnd, original.image + slotsEnd,
                                     sizeof page.image - slotsEnd));

            // Unpacking what the file holds: the packed bytes followed by the rest of a slot.
            IndexPage read;
            std::memset(read.image, 0x5A, sizeof read.image);
            std::memcpy(read.image, reference.data(), reference.size());
            UnpackPage(read, kl);
            EXPECT_EQ(Meaning(read, kl), Meaning(original, kl));
        }
    }
}

// The check a fetch makes of a page read from the file, as a separate pass over the unpacked
// entries: the reference UnpackAndCheckPage must agree with.
bool ReferenceEntriesSound(const IndexPage& page, uint8_t keyLength, int32_t slotsUsed) {
    const bool leaf = PageLeftChild(page) == 0;
    for (int i = 1; i <= PageCount(page); ++i) {
        const int32_t child = EntryChild(page, i);
        if (leaf ? child != 0 : (child < 1 || child > slotsUsed)) return false;
        if (EntryKey(page, i)[0] > keyLength) return false;
    }
    return true;
}

// Every key length, leaf and inner pages, sound and damaged at the first, a middle and the last
// entry: the image after UnpackAndCheckPage is UnpackPage's byte for byte, and its answer is
// the separate check's, as is CheckPackedPage's for the image as read. (FillPage's key lengths
// run through 0..key length, so some key lengths OR to more than the key length and others not.)
TEST(PageLayout, UnpackAndCheckAgreesWithUnpackAndASeparateCheck) {
    enum Damage { None, LeafChild, ChildZero, ChildPastUsed, ChildNegative, KeyTooLong, KeyMax };
    const int counts[] = {0, 1, 2, 31, 61, 62};
    int damagedSeen = 0;
    for (int keyLength = 1; keyLength <= MaxKeyLength; ++keyLength) {
        const uint8_t kl = uint8_t(keyLength);
        for (int count : counts) {
            for (int32_t leftChild : {0, 4242}) {
                for (int damage = None; damage <= KeyMax; ++damage) {
                    const bool leaf = leftChild == 0;
                    if (damage != None && count == 0) continue;
                    if (leaf &&
                        (damage == ChildZero || damage == ChildPastUsed || damage == ChildNegative))
                        continue;
                    if (!leaf && damage == LeafChild) continue;
                    for (int at : {1, count / 2 + 1, count}) {
                        if (damage == None && at != 1) continue;
                        SCOPED_TRACE("key length " + std::to_string(keyLength) + ", count " +
                                     std::to_string(count) + ", left " + std::to_string(leftChild) +
                                     ", damage " + std::to_string(damage) + " at " +
                                     std::to_string(at));
                        IndexPage original;
                        FillPage(original, kl, count, 3, leftChild);
                        const int32_t used = 300 + count;  // children are 301..300 + count
                        switch (damage) {
                            case LeafChild:
                                EntrySlot(original, at)[7] = 1;  // only the top byte
                                break;
                            case ChildZero:
                                SetEntryChild(original, at, 0);
                                break;
                            case ChildPastUsed:
                                SetEntryChild(original, at, used + 1);
                                break;
                            case ChildNegative:
                                SetEntryChild(original, at, INT32_MIN);
                                break;
                            case KeyTooLong:
                                EntryKey(original, at)[0] = uint8_t(keyLength + 1);
                                break;
                            case KeyMax:
                                EntryKey(original, at)[0] = 255;
                                break;
                            default:
                                break;
                        }
                        // The bytes a read brings in: the packed entries, then whatever the
                        // slot held.
                        IndexPage packed = original;
                        PackPage(packed, kl);
                        const size_t n = size_t(PageHeadBytes + count * (keyLength + 9));
                        IndexPage read;
                        std::memset(read.image, 0x5A, sizeof read.image);
                        std::memcpy(read.image, packed.image, n);
                        IndexPage expected = read;
                        UnpackPage(expected, kl);
                        const IndexPage asRead = read;
                        const bool sound = UnpackAndCheckPage(read, kl, used);
                        EXPECT_EQ(0, std::memcmp(read.image, expected.image, sizeof read.image));
                        EXPECT_EQ(sound, ReferenceEntriesSound(expected, kl, used));
                        EXPECT_EQ(sound, damage == None);
                        // The check of a page kept as read gives the same answer.
                        EXPECT_EQ(CheckPackedPage(asRead, kl, used), sound);
                        damagedSeen += damage != None;
                    }
                }
            }
        }
    }
    EXPECT_GT(damagedSeen, 1000);
}

class PagePoolTest : public PoolTest {};

TEST_F(PagePoolTest, AWrittenPageTakesExactlyItsEntries) {
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE("key length " + std::to_string(c.keyLength) + ", count " +
                     std::to_string(c.count));
        HandMadeFile& f = MakeFile(
            "W" + std::to_string(c.keyLength) + "_" + std::to_string(c.count), {4, c.keyLength, 2});
        int32_t pageNo = 0;
        PageBuffer* page = nullptr;
        NewPage(&f.file, pageNo, page, 2);
        ASSERT_TRUE(EngineOk) << StatusText();
        ASSERT_EQ(pageNo, 1);
        // Mark the slot so that bytes the write must not touch show.
        int32_t slot = f.PageOffset(2, pageNo);
        std::vector<uint8_t> marks(size_t(PageSizeOf(c.keyLength)), 0xEE);
        WriteDosAt(f.file.indexFile, slot, int32_t(marks.size()), marks.data());
        ASSERT_TRUE(EngineOk) << StatusText();

        FillPage(page->page, c.keyLength, c.count, 3, 9);
        IndexPage expected = page->page;
        MarkPageDirty(page);
        uint64_t writes = HostCallCount();
        WritePage(page, false);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(HostCallCount() - writes, 1u);
        EXPECT_FALSE(page->descriptor->dirty);
        EXPECT_EQ(Meaning(page->page, c.keyLength), Meaning(expected, c.keyLength));

        std::vector<uint8_t> bytes = FileBytes(f.IndexPath());
        size_t written = size_t(PageHeadBytes + c.count * (c.keyLength + 9));
        IndexPage packed = expected;
        PackPage(packed, c.keyLength);
        ASSERT_GE(bytes.size(), size_t(slot) + marks.size());
        EXPECT_EQ(0, std::memcmp(bytes.data() + slot, packed.image, written));
        for (size_t i = written; i < marks.size(); ++i) {
            ASSERT_EQ(bytes[size_t(slot) + i], 0xEE) << "byte " << i << " of the slot";
        }
        // Read back through a fresh buffer: the unpacked image means the same.
        DropFilePages(&f.file);
        FetchPage(&f.file, pageNo, 2, page);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(Meaning(page->page, c.keyLength), Meaning(expected, c.keyLength));
    }
}

TEST_F(PagePoolTest, KeepPackedLeavesTheImagePacked) {
    HandMadeFile& f = MakeFile("KP", {5});
    int32_t pageNo = 0;
    PageBuffer* page = nullptr;
    NewPage(&f.file, pageNo, page, 1);
    ASSERT_TRUE(EngineOk) << StatusText();
    FillPage(page->page, 5, 10, 4);
    IndexPage packed = page->page;
    PackPage(packed, 5);
    WritePage(page, true);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(0, std::memcmp(page->page.image, packed.image, PageHeadBytes + 10 * 14));
}

TEST_F(PagePoolTest, TheSamePageFetchedTwiceIsReadOnce) {
    HandMadeFile& f = MakeFile("TW", {11});
    int32_t pageNo = WrittenPage(f, 1, 20, 8);
    DropFilePages(&f.file);
    PageBuffer* first = nullptr;
    PageBuffer* second = nullptr;
    uint64_t before = HostCallCount();
    FetchPage(&f.file, pageNo, 1, first);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(HostCallCount() - before, 1u);
    FetchPage(&f.file, pageNo, 1, second);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(HostCallCount() - before, 1u);
    EXPECT_EQ(first, second);
    IndexPage expected;
    FillPage(expected, 11, 20, 8);
    EXPECT_EQ(Meaning(second->page, 11), Meaning(expected, 11));
}

TEST_F(PagePoolTest, TheNinthPageEvictsTheLeastRecentlyUsedWritingItWhenDirty) {
    for (bool dirty : {false, true}) {
        SCOPED_TRACE(dirty ? "dirty victim" : "clean victim");
        HandMadeFile& f = MakeFile(dirty ? "EVD" : "EVC", {7});
        int32_t pages[9];
        for (int i = 0; i < 9; ++i) pages[i] = WrittenPage(f, 1, 31, 10 + i);
        DropFilePages(&f.file);
        PageBuffer* page = nullptr;
        PageBuffer* oldest = nullptr;
        for (int i = 0; i < 8; ++i) {
            FetchPage(&f.file, pages[i], 1, page);
            ASSERT_TRUE(EngineOk) << StatusText();
            if (i == 0) oldest = page;
        }
        ASSERT_EQ(PagePool.head, oldest->descriptor);
        if (dirty) {
            SetEntryDataRef(oldest->page, 1, 4242);  // a change does not make it recent
            MarkPageDirty(oldest);
        }
        uint64_t before = HostCallCount();
        FetchPage(&f.file, pages[8], 1, page);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(page, oldest);
        EXPECT_EQ(HostCallCount() - before, dirty ? 2u : 1u);
        EXPECT_EQ(EntryDataRef(page->page, 3), 18 * 1000 + 3);
        // The other seven are still hits; the victim is read again and has its change.
        before = HostCallCount();
        for (int i = 1; i < 8; ++i) FetchPage(&f.file, pages[i], 1, page);
        EXPECT_EQ(HostCallCount() - before, 0u);
        FetchPage(&f.file, pages[0], 1, page);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(HostCallCount() - before, 1u);
        EXPECT_EQ(EntryDataRef(page->page, 1), dirty ? 4242 : 10 * 1000 + 1);
        EXPECT_EQ(EntryDataRef(page->page, 31), 10 * 1000 + 31);
        DropFilePages(&f.file);
    }
}

// A hit anywhere in the use order is found without a read, becomes the most recently used and
// leaves the others in their order; a page of the same number in another file is not a hit.
TEST_F(PagePoolTest, AHitAtAnyPlaceInTheUseOrderMovesOnlyThatPage) {
    HandMadeFile& f = MakeFile("HO", {7});
    HandMadeFile& g = MakeFile("HG", {7});
    int32_t pages[8];
    for (int i = 0; i < 8; ++i) pages[i] = WrittenPage(f, 1, 31, 10 + i);
    const int32_t other = WrittenPage(g, 1, 31, 40);
    ASSERT_EQ(other, pages[0]);
    auto useOrder = [] {  // (file, page number) from the least recently used on
        std::vector<std::pair<const IndexedFile*, int32_t>> order;
        PageDescriptor* d = PagePool.head;
        for (uint32_t n = 0; n < PagePool.count; ++n, d = d->next)
            order.push_back({d->owner, d->pageNo});
        return order;
    };
    for (int place : {0, 1, 3, 6, 7}) {
        SCOPED_TRACE("place " + std::to_string(place));
        DropFilePages(&f.file);
        DropFilePages(&g.file);
        PageBuffer* page = nullptr;
        for (int i = 0; i < 8; ++i) {
            FetchPage(&f.file, pages[i], 1, page);
            ASSERT_TRUE(EngineOk) << StatusText();
        }
        auto expected = useOrder();
        ASSERT_EQ(expected.size(), 8u);
        const auto moved = expected[size_t(place)];
        expected.erase(expected.begin() + place);
        expected.push_back(moved);
        uint64_t before = HostCallCount();
        FetchPage(&f.file, moved.second, 1, page);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(HostCallCount() - before, 0u);
        EXPECT_EQ(PageNumber(page), moved.second);
        EXPECT_EQ(page->descriptor, PagePool.head->prev);
        EXPECT_EQ(useOrder(), expected);
        // The same page number in another file is read into the least recently used buffer.
        PageDescriptor* victim = PagePool.head;
        FetchPage(&g.file, other, 1, page);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_EQ(HostCallCount() - before, 1u);
        EXPECT_EQ(page->descriptor, victim);
        EXPECT_EQ(page->descriptor->owner, &g.file);
    }
    DropFilePages(&f.file);
    DropFilePages(&g.file);
}

TEST_F(PagePoolTest, FlushWithReleaseMakesTheFilesBuffersTheFirstVictims) {
    HandMadeFile& a = MakeFile("RA", {3});
    HandMadeFile& b = MakeFile("RB", {3});
    int32_t pa[3], pb[8];
    for (int32_t& p : pa) p = WrittenPage(a, 1, 5, int(&p - pa));
    for (int32_t& p : pb) p = WrittenPage(b, 1, 5, 20 + int(&p - pb));
    DropFilePages(&a.file);
    DropFilePages(&b.file);
    PageBuffer* page = nullptr;
    // Order of use: B1 B2 A1 A2 A3 B3 B4 B5; A's buffers sit in the middle of the list.
    for (int i : {0, 1}) FetchPage(&b.file, pb[i], 1, page);
    for (int i : {0, 1, 2}) FetchPage(&a.file, pa[i], 1, page);
    SetEntryDataRef(page->page, 1, 777);  // A3 changed
    MarkPageDirty(page);
    for (int i : {2, 3, 4}) FetchPage(&b.file, pb[i], 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();

    uint64_t before = HostCallCount();
    FlushPages(&a.file, true);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(HostCallCount() - before, 1u);  // only the dirty page is written
    EXPECT_EQ(BufferCountOf(&a.file), 0u);
    PageDescriptor* d = PagePool.head;
    for (int i = 0; i < 3; ++i, d = d->next) EXPECT_EQ(d->owner, nullptr) << "position " << i;

    // Three new pages of B take exactly A's old buffers: all five B pages stay cached.
    for (int i : {5, 6, 7}) FetchPage(&b.file, pb[i], 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    before = HostCallCount();
    for (int i : {0, 1, 2, 3, 4}) FetchPage(&b.file, pb[i], 1, page);
    EXPECT_EQ(HostCallCount() - before, 0u);
    FetchPage(&a.file, pa[2], 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(EntryDataRef(page->page, 1), 777);
}

TEST_F(PagePoolTest, AJournaledPageIsWrittenOnlyAfterTheJournalIsFlushed) {
    HandMadeFile& f = MakeFile("JF", {6}, true);
    int32_t pageNo = WrittenPage(f, 1, 4, 2);
    PageBuffer* page = nullptr;
    FetchPage(&f.file, pageNo, 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    PageBuffer* other = nullptr;
    int32_t otherNo = WrittenPage(f, 1, 3, 6);
    FetchPage(&f.file, otherNo, 1, other);
    other->descriptor->journaled = true;
    page->descriptor->journaled = true;
    MarkPageDirty(page);

    // Not journaled or not in journal mode: one host call, the page write.
    page->descriptor->journaled = false;
    uint64_t before = HostCallCount();
    WritePage(page, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(HostCallCount() - before, 1u);
    EXPECT_TRUE(other->descriptor->journaled);

    // Journaled: the journal's commit comes first, then the write; the marks go everywhere.
    page->descriptor->journaled = true;
    MarkPageDirty(page);
    before = HostCallCount();
    WritePage(page, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(HostCallCount() - before, 2u);
    EXPECT_FALSE(page->descriptor->journaled);
    EXPECT_FALSE(other->descriptor->journaled);

    // The second call is the page write: failing it shows the flush already happened.
    page->descriptor->journaled = true;
    other->descriptor->journaled = true;
    MarkPageDirty(page);
    SetFaultPlan({HostCall::Any, 2, false, FaultKind::Fail, DosGeneralFailure});
    WritePage(page, false);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(DosErrorFunction, DosFnWrite);
    EXPECT_EQ(FaultHits(), 1u);
    EXPECT_FALSE(other->descriptor->journaled);
    EXPECT_TRUE(page->descriptor->dirty);

    // A journal that cannot be flushed keeps the page dirty and unwritten.
    ClearFaultPlan();
    ResetStatus();
    page->descriptor->journaled = true;
    SetEntryDataRef(page->page, 1, 99);
    CommitAvailable = false;  // the flush falls back on duplicate, close and reopen
    SetFaultPlan({HostCall::Any, 1, true, FaultKind::Fail, DosGeneralFailure});
    WritePage(page, false);
    EXPECT_FALSE(EngineOk);
    ClearFaultPlan();
    EXPECT_TRUE(page->descriptor->dirty);
    EXPECT_TRUE(page->descriptor->journaled);
    std::vector<uint8_t> bytes = FileBytes(f.IndexPath());
    EXPECT_EQ(GetI32(bytes.data() + f.PageOffset(1, pageNo) + PageHeadBytes), 2 * 1000 + 1);
    EXPECT_EQ(EntryDataRef(page->page, 1), 99);  // the image is still in slot layout
    CommitAvailable = true;
}

TEST_F(PagePoolTest, AFailedWriteKeepsThePageDirtyUntilAFlushSucceeds) {
    HandMadeFile& f = MakeFile("WF", {9});
    int32_t pageNo = WrittenPage(f, 1, 12, 3);
    PageBuffer* page = nullptr;
    FetchPage(&f.file, pageNo, 1, page);
    SetEntryDataRef(page->page, 5, 5555);
    MarkPageDirty(page);
    f.Key(1).headerChanged = true;
    f.Key(1).rootPage = pageNo;

    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "with release" : "without release");
        SetFaultPlan({HostCall::Write, 1, false, FaultKind::Short});
        FlushIndex(&f.file, release);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrShortWrite) << StatusText();
        ClearFaultPlan();
        ResetStatus();
        EXPECT_TRUE(page->descriptor->dirty);
        EXPECT_EQ(page->descriptor->owner, &f.file);
        EXPECT_EQ(EntryDataRef(page->page, 5), 5555);  // still in slot layout
        EXPECT_TRUE(f.Key(1).headerChanged);
    }
    // The key header write failing keeps its mark too.
    FlushPages(&f.file, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    SetFaultPlan({HostCall::Write, 1, false, FaultKind::Fail, DosGeneralFailure});
    FlushIndex(&f.file, false);
    EXPECT_FALSE(EngineOk);
    ClearFaultPlan();
    EXPECT_TRUE(f.Key(1).headerChanged);

    ResetStatus();
    FlushIndex(&f.file, true);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_FALSE(f.Key(1).headerChanged);
    EXPECT_TRUE(f.Key(1).headerWritten);
    EXPECT_EQ(BufferCountOf(&f.file), 0u);
    std::vector<uint8_t> bytes = FileBytes(f.IndexPath());
    EXPECT_EQ(GetI32(bytes.data() + f.PageOffset(1, pageNo) + PageHeadBytes + 4 * 18), 5555);
    EXPECT_EQ(GetI32(bytes.data() + 16), pageNo);  // root page in the key header
}

TEST_F(PagePoolTest, AVictimWhoseWriteFailsKeepsItsPageAndTheFetchFails) {
    HandMadeFile& f = MakeFile("VW", {2});
    int32_t pages[9];
    for (int32_t& p : pages) p = WrittenPage(f, 1, 40, int(&p - pages));
    DropFilePages(&f.file);
    PageBuffer* page = nullptr;
    for (int i = 0; i < 8; ++i) FetchPage(&f.file, pages[i], 1, page);
    FetchPage(&f.file, pages[0], 1, page);
    SetEntryDataRef(page->page, 40, 31337);
    MarkPageDirty(page);
    for (int i = 1; i < 8; ++i) FetchPage(&f.file, pages[i], 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();

    SetFaultPlan({HostCall::Write, 1, false, FaultKind::Fail, DosGeneralFailure});
    uint64_t reads = HostCallCount();
    FetchPage(&f.file, pages[8], 1, page);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(HostCallCount() - reads, 1u);  // the failed write only: nothing was read
    ClearFaultPlan();
    ResetStatus();
    FetchPage(&f.file, pages[0], 1, page);  // still cached, dirty, in slot layout
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_TRUE(page->descriptor->dirty);
    EXPECT_EQ(EntryDataRef(page->page, 40), 31337);
    EXPECT_EQ(EntryDataRef(page->page, 39), 39);
}

TEST_F(PagePoolTest, PagesThatCannotBeReadOrAreDamagedAreNotFoundAgain) {
    HandMadeFile& f = MakeFile("DM", {4});
    int32_t good = WrittenPage(f, 1, 6, 1);
    int32_t bad = WrittenPage(f, 1, 6, 2);
    uint8_t count[2];
    PutU16(count, 63);
    WriteDosAt(f.file.indexFile, f.PageOffset(1, bad), 2, count);
    ASSERT_TRUE(EngineOk) << StatusText();
    DropFilePages(&f.file);

    PageBuffer* page = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint64_t before = HostCallCount();
        FetchPage(&f.file, bad, 1, page);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrIndexDamaged) << StatusText();
        EXPECT_EQ(page, nullptr);
        EXPECT_EQ(HostCallCount() - before, 1u);  // read again each time: never cached
        EXPECT_EQ(BufferCountOf(&f.file), 0u);
        ResetStatus();
    }

    // A victim whose read fails loses its old identity with its contents.
    FetchPage(&f.file, good, 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    for (int i = 0; i < 7; ++i) {
        int32_t n = 0;
        PageBuffer* fresh = nullptr;
        NewPage(&f.file, n, fresh, 1);
        ASSERT_TRUE(EngineOk) << StatusText();
        FillPage(fresh->page, 4, 1, 50 + i);
    }
    ASSERT_EQ(PagePool.head->pageNo, good);
    SetFaultPlan({HostCall::Read, 1, false, FaultKind::Short});
    FetchPage(&f.file, bad, 1, page);  // the victim is the buffer of `good`
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrShortRead) << StatusText();
    ClearFaultPlan();
    ResetStatus();
    uint64_t before = HostCallCount();
    FetchPage(&f.file, good, 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(HostCallCount() - before, 1u);
    IndexPage expected;
    FillPage(expected, 4, 6, 1);
    EXPECT_EQ(Meaning(page->page, 4), Meaning(expected, 4));
}

// The check made on the way in answers only for a page this fetch read; a damaged page fails
// the tree's fetch whether it was read by that fetch, by a plain fetch before, or is fetched
// again; a failed read hands out nothing and vouches for nothing.
TEST_F(PagePoolTest, EntriesAreCheckedOnTheWayInOnlyForThePageJustRead) {
    for (int keyLength : {4, 11, 30}) {
        SCOPED_TRACE("key length " + std::to_string(keyLength));
        HandMadeFile& f = MakeFile("EC" + std::to_string(keyLength), {uint8_t(keyLength)});
        const int32_t leaf = WrittenPage(f, 1, 40, 2);
        // An inner page whose children (201..240) lie past the pages the key uses.
        const int32_t inner = WrittenPage(f, 1, 40, 2, leaf);
        ASSERT_TRUE(EngineOk) << StatusText();
        const int32_t used = f.file.states[1]->slotsUsed;
        ASSERT_LT(used, 201);
        PageBuffer* page = nullptr;
        bool sound = true;

        DropFilePages(&f.file);
        FetchPage(&f.file, leaf, 1, used, page, sound);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_TRUE(sound);
        IndexPage expected;
        FillPage(expected, uint8_t(keyLength), 40, 2);
        EXPECT_EQ(Meaning(page->page, uint8_t(keyLength)), Meaning(expected, uint8_t(keyLength)));
        FetchPage(&f.file, leaf, 1, used, page, sound);  // a hit reads nothing
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_FALSE(sound);

        FetchPage(&f.file, inner, 1, used, page, sound);
        ASSERT_TRUE(EngineOk) << StatusText();
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(sound);

        for (bool plainFirst : {false, true}) {
            DropFilePages(&f.file);
            if (plainFirst) {
                FetchPage(&f.file, inner, 1, page);
                ASSERT_TRUE(EngineOk) << StatusText();
            }
            for (int again = 0; again < 2; ++again) {
                FetchTreePage(&f.file, 1, inner, 0, page);
                EXPECT_FALSE(EngineOk);
                EXPECT_EQ(EngineError, ErrIndexDamaged) << StatusText();
                ResetStatus();
            }
        }
        DropFilePages(&f.file);
        FetchTreePage(&f.file, 1, leaf, 0, page);
        ASSERT_TRUE(EngineOk) << StatusText();
        EXPECT_TRUE(page->descriptor->checked);

        DropFilePages(&f.file);
        SetFaultPlan({HostCall::Read, 1, false, FaultKind::Fail, DosGeneralFailure});
        FetchPage(&f.file, leaf, 1, used, page, sound);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrDos) << StatusText();
        EXPECT_EQ(DosErrorCode, DosGeneralFailure);
        EXPECT_EQ(page, nullptr);
        EXPECT_FALSE(sound);
        ClearFaultPlan();
        ResetStatus();
    }
}

TEST_F(PagePoolTest, NewPageThatGetsNoNumberLeavesNoStalePage) {
    HandMadeFile& f = MakeFile("NP", {8});
    PageBuffer* page = nullptr;
    int32_t pages[8];
    for (int32_t& p : pages) p = WrittenPage(f, 1, 20, int(&p - pages));
    // Page 1 is the least recently used and dirty; the new page needs a new row, whose
    // zero-filling write fails after the victim was written (packed) to the file.
    FetchPage(&f.file, pages[0], 1, page);
    SetEntryDataRef(page->page, 20, 2020);
    MarkPageDirty(page);
    for (int i = 1; i < 8; ++i) FetchPage(&f.file, pages[i], 1, page);
    ASSERT_EQ(PagePool.head->pageNo, pages[0]);
    int32_t pageNo = -5;
    SetFaultPlan({HostCall::Write, 2, false, FaultKind::Fail, DosGeneralFailure});
    NewPage(&f.file, pageNo, page, 1);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(f.file.RowCount, 8);
    ClearFaultPlan();
    ResetStatus();
    uint64_t before = HostCallCount();
    FetchPage(&f.file, pages[0], 1, page);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(HostCallCount() - before, 1u);  // read from the file, not the packed buffer
    EXPECT_EQ(EntryDataRef(page->page, 20), 2020);
    EXPECT_EQ(EntryDataRef(page->page, 19), 19);
}

TEST_F(PagePoolTest, FreePageChainsTheNumberAndItsBufferIsReusedFirst) {
    HandMadeFile& f = MakeFile("FP", {10});
    int32_t pages[8];
    for (int32_t& p : pages) p = WrittenPage(f, 1, 5, int(&p - pages));
    int32_t p1 = pages[2];
    PageBuffer* page = nullptr;
    FetchPage(&f.file, p1, 1, page);  // every buffer is owned; this one most recently used
    PageDescriptor* freed = page->descriptor;
    ASSERT_EQ(PagePool.head->prev, freed);
    FreePage(page);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(freed->owner, nullptr);
    EXPECT_EQ(PagePool.head, freed);
    EXPECT_EQ(f.Key(1).freeHead, p1);
    EXPECT_EQ(f.Key(1).freeCount, 1);
    std::vector<uint8_t> bytes = FileBytes(f.IndexPath());
    EXPECT_EQ(GetI32(bytes.data() + f.PageOffset(1, p1)), -1);

    int32_t again = 0;
    NewPage(&f.file, again, page, 1);
    ASSERT_TRUE(EngineOk) << StatusText();
    EXPECT_EQ(again, p1);
    EXPECT_EQ(page->descriptor, freed);
    EXPECT_EQ(f.Key(1).freeHead, -1);
}

TEST_F(PagePoolTest, DropKeyPagesForgetsOneKeyOnly) {
    HandMadeFile& f = MakeFile("DK", {3, 4});
    int32_t k1 = WrittenPage(f, 1, 2, 1);
    int32_t k2 = WrittenPage(f, 2, 2, 2);
    PageBuffer* page = nullptr;
    FetchPage(&f.file, k1, 1, page);
    SetEntryDataRef(page->page, 1, 1);
    MarkPageDirty(page);
    page->descriptor->journaled = true;
    FetchPage(&f.file, k2, 2, page);
    DropKeyPages(&f.file, 1);
    EXPECT_EQ(BufferCountOf(&f.file), 1u);
    uint64_t before = HostCallCount();
    FetchPage(&f.file, k2, 2, page);
    EXPECT_EQ(HostCallCount() - before, 0u);
    FetchPage(&f.file, k1, 1, page);
    EXPECT_EQ(HostCallCount() - before, 1u);
    EXPECT_EQ(EntryDataRef(page->page, 1), 1001);  // the change was dropped, not written
    EXPECT_FALSE(page->descriptor->dirty);
}

TEST(PagePoolAllocation, BuffersFollowTheHeapBudget) {
    struct Case {
        int32_t memory;
        uint32_t freeBytes;
        int32_t buffers;
        bool ok;
    };
    const uint32_t per = PoolBytesPerPage;
    const Case cases[] = {
        {MinimumPoolRequest, 20 * per, 8, true},
        {MinimumPoolRequest, 8 * per, 8, true},
        {MinimumPoolRequest, 8 * per - 1, 7, false},
        {MinimumPoolRequest + 1000, 8 * per + 1000, 8, true},
        {MinimumPoolRequest + 1000, 8 * per + 999, 7, false},
        {0, 11 * per + 100, 11, true},
        {5000, 11 * per, 8, true},  // 2 pages' worth left free, and not quite
        {0, 3 * per, 3, false},
    };
    ResetStatus();
    ReleasePagePool();
    for (const Case& c : cases) {
        SCOPED_TRACE("memory " + std::to_string(c.memory) + ", free " +
                     std::to_string(c.freeBytes));
        uint32_t used = HeapUsed();
        SetHeapBudget(used + c.freeBytes);
        ResetStatus();
        EXPECT_EQ(AllocatePagePool(c.memory), c.buffers);
        EXPECT_EQ(EngineOk, c.ok) << StatusText();
        if (!c.ok) {
            EXPECT_EQ(EngineError, ErrPoolTooSmall);
        }
        EXPECT_EQ(PagePool.count, c.ok ? uint32_t(c.buffers) : 0u);
        if (c.ok) {
            EXPECT_EQ(HeapUsed() - used, uint32_t(c.buffers) * per);
        }
        ReleasePagePool();
        EXPECT_EQ(HeapUsed(), used);
        EXPECT_EQ(PagePool.head, nullptr);
        SetHeapBudget(DefaultHeapBudget);
    }
    ResetStatus();
}

TEST(PagePoolAllocation, TouchAndReorderKeepTheListInUseOrder) {
    ResetStatus();
    SetHeapBudget(DefaultHeapBudget);
    ASSERT_EQ(AllocatePagePool(MinimumPoolRequest), 8);
    std::vector<PageDescriptor*> order;
    PageDescriptor* d = PagePool.head;
    for (int i = 0; i < 8; ++i, d = d->next) order.push_back(d);
    IndexedFile owner;
    // Own buffers 0, 2, 5; reorder puts 1 3 4 6 7 first, then 0 2 5, each in old order.
    for (int i : {0, 2, 5}) order[size_t(i)]->owner = &owner;
    ReorderPool();
    std::vector<PageDescriptor*> want;
    for (int i : {1, 3, 4, 6, 7, 0, 2, 5}) want.push_back(order[size_t(i)]);
    d = PagePool.head;
    for (size_t i = 0; i < 8; ++i, d = d->next) {
        EXPECT_EQ(d, want[i]) << "position " << i;
        EXPECT_EQ(d->next->prev, d);
    }
    TouchPage(PagePool.head);  // the head becomes the most recently used
    EXPECT_EQ(PagePool.head, want[1]);
    EXPECT_EQ(PagePool.head->prev, want[0]);
    TouchPage(want[3]);  // from the middle to the end
    EXPECT_EQ(PagePool.head->prev, want[3]);
    EXPECT_EQ(want[2]->next, want[4]);
    for (PageDescriptor* x : order) x->owner = nullptr;
    ReleasePagePool();
}

}  // namespace
}  // namespace kevsan::test
