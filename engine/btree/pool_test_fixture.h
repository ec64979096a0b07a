// Test support for the page pool and the journal: a small indexed file made by hand in a
// temporary directory (data, index and optionally journal file, keys of chosen lengths), a pool
// of 8 buffers, and pages with recognisable contents. Each test leaves the engine state clean.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree/page_pool.h"
#include "engine/dos_file.h"
#include "engine/indexed_file.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/test_dir.h"

namespace kevsan::test {

inline std::string StatusText() {
    return "EngineOk " + std::to_string(EngineOk) + ", EngineError " + std::to_string(EngineError) +
           " (" + ResultMeaning(EngineError) + ")";
}

// An open indexed file without the open-file list: what the pool and the journal need of it.
struct HandMadeFile {
    IndexedFile file;
    std::string base;

    // Record length 32; keys of the given lengths; a 1-byte journal file when journal is set.
    void Make(const std::string& name, const std::vector<uint8_t>& keyLengths, bool journal) {
        base = name;
        InitDosFile(file.dataFile, name + ".DAT");
        InitDosFile(file.indexFile, name + ".IX");
        InitDosFile(file.journalFile, name + ".DIA");
        file.marker = HandleMarker;
        file.keyCount = int8_t(keyLengths.size());
        AllocHeaderStates(&file, file.keyCount);
        ASSERT_TRUE(EngineOk) << StatusText();
        HeaderState& data = *file.states[0];
        data.slotLength = 32;
        CreateDosFile(file.dataFile);
        ASSERT_TRUE(EngineOk) << StatusText();
        WriteHeader(&file, 0, 0);
        ASSERT_TRUE(EngineOk) << StatusText();
        int32_t offset = 0;
        for (int k = 1; k <= file.keyCount; ++k) {
            HeaderState& s = *file.states[k];
            s.keyLength = keyLengths[size_t(k - 1)];
            s.slotLength = PageSizeOf(s.keyLength);
            s.rowOffset = offset;
            offset += s.slotLength;
        }
        file.RowSize = offset;
        file.RowCount = 0;
        if (file.keyCount > 0) {
            CreateDosFile(file.indexFile);
            ASSERT_TRUE(EngineOk) << StatusText();
            ZeroDosFile(file.indexFile, 0, file.RowSize);
            for (int k = 1; k <= file.keyCount; ++k) WriteHeader(&file, k, 0);
            ASSERT_TRUE(EngineOk) << StatusText();
        }
        if (journal) {
            file.journal = true;
            CreateJournalFile(file.journalFile);
            ASSERT_TRUE(EngineOk) << StatusText();
        }
    }

    void Close() {
        DropFilePages(&file);
        ResetStatus();
        if (file.journalFile.handle != -1) CloseDosFile(file.journalFile);
        if (file.indexFile.handle != -1) CloseDosFile(file.indexFile);
        if (file.dataFile.handle != -1) CloseDosFile(file.dataFile);
        FreeHeaderStates(&file);
        ResetStatus();
    }

    std::string IndexPath() const { return base + ".IX"; }
    std::string JournalPath() const { return base + ".DIA"; }
    std::string DataPath() const { return base + ".DAT"; }
    HeaderState& Key(int k) { return *file.states[k]; }
    int32_t PageOffset(int k, int32_t pageNo) const {
        return pageNo * file.RowSize + file.states[k]->rowOffset;
    }
};

// Fills a page with count entries of a key of the given length; every byte follows from seed.
// Slot bytes that carry no meaning get 0xCC, so that a comparison of them would show.
inline void FillPage(IndexPage& page, uint8_t keyLength, int count, int seed,
                     int32_t leftChild = 0) {
    std::memset(page.image, 0xCC, sizeof page.image);
    SetPageCount(page, uint16_t(count));
    SetPageLeftChild(page, leftChild);
    for (int i = 1; i <= count; ++i) {
        SetEntryDataRef(page, i, seed * 1000 + i);
        SetEntryChild(page, i, leftChild == 0 ? 0 : seed * 100 + i);
        uint8_t* key = EntryKey(page, i);
        key[0] = uint8_t(i % (keyLength + 1));
        for (int j = 1; j <= keyLength; ++j) key[j] = uint8_t(seed * 7 + i * 3 + j);
    }
}

// The meaningful part of a page: count, leftChild and the key length + 9 bytes of each entry.
inline std::vector<uint8_t> Meaning(const IndexPage& page, uint8_t keyLength) {
    int count = PageCount(page);
    std::vector<uint8_t> out(page.image, page.image + PageHeadBytes);
    for (int i = 1; i <= count && i <= MaxPageEntries; ++i) {
        const uint8_t* slot = EntrySlot(page, i);
        out.insert(out.end(), slot, slot + keyLength + 9);
    }
    return out;
}

// A pool of 8 buffers for the test's lifetime, and a clean engine state afterwards.
class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetStatus();
        ClearFaultPlan();
        SetHeapBudget(DefaultHeapBudget);
        ASSERT_EQ(AllocatePagePool(MinimumPoolRequest), MinimumPoolPages) << StatusText();
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    void TearDown() override {
        ClearFaultPlan();
        for (HandMadeFile* f : files_) f->Close();
        ReleasePagePool();
        ResetStatus();
        SetHeapBudget(DefaultHeapBudget);
        CommitAvailable = true;
    }
    HandMadeFile& MakeFile(const std::string& name, const std::vector<uint8_t>& keyLengths,
                           bool journal = false) {
        owned_.emplace_back(new HandMadeFile);
        HandMadeFile& f = *owned_.back();
        files_.push_back(&f);
        f.Make(name, keyLengths, journal);
        return f;
    }
    // A new page of key k filled from seed, written to the index file and left clean.
    int32_t WrittenPage(HandMadeFile& f, int k, int count, int seed, int32_t leftChild = 0) {
        int32_t pageNo = 0;
        PageBuffer* page = nullptr;
        NewPage(&f.file, pageNo, page, uint16_t(k));
        EXPECT_TRUE(EngineOk) << StatusText();
        if (page == nullptr) return 0;
        FillPage(page->page, f.Key(k).keyLength, count, seed, leftChild);
        WritePage(page, false);
        EXPECT_TRUE(EngineOk) << StatusText();
        return pageNo;
    }
    std::vector<uint8_t> FileBytes(const std::string& path) {
        return ReadFileBytes(dir_.path() + "/" + path);
    }
    size_t BufferCountOf(const IndexedFile* file) {
        size_t n = 0;
        PageDescriptor* d = PagePool.head;
        for (uint32_t i = 0; i < PagePool.count; ++i, d = d->next) n += d->owner == file;
        return n;
    }

    TestDir dir_;
    std::vector<std::unique_ptr<HandMadeFile>> owned_;
    std::vector<HandMadeFile*> files_;
};

}  // namespace kevsan::test
