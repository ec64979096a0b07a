// Variable-length records: the section layout AddVarRecord writes, reading back and deleting
// through a handle, and ReadRawVarRecord on data files laid out byte by byte, damaged ones
// included.
#include "engine/var_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/dos_file.h"
#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

constexpr int32_t S = 128;

std::string Status() {
    return "EngineOk " + std::to_string(EngineOk) + ", EngineError " + std::to_string(EngineError) +
           " (" + ResultMeaning(EngineError) + ")";
}

// A record of `length` bytes: four zero bytes, then bytes from the seeded generator.
std::vector<uint8_t> MakeRecord(uint32_t length, std::mt19937& rng) {
    std::vector<uint8_t> r(length);
    for (uint32_t i = 4; i < length; ++i) r[i] = uint8_t(rng());
    return r;
}

// Leaves the process-wide engine state as every test finds it.
void CleanEngineState() {
    FreeVarRecBuffer();
    if (EngineStarted) StopEngine();
    ClearFaultPlan();
    SetHeapBudget(DefaultHeapBudget);
    ResetStatus();
}

// ---- Data files laid out section by section -------------------------------------------------

// The bytes of a data file with section length s; section 0 is the header.
struct Image {
    int32_t s;
    std::vector<uint8_t> bytes;

    explicit Image(int32_t sectionLength) : s(sectionLength), bytes(size_t(sectionLength), 0) {
        PutI32(&bytes[0], -1);
        PutI32(&bytes[12], s);
    }
    int32_t Sections() const { return int32_t(bytes.size() / size_t(s)); }
    uint8_t* At(int32_t n) { return &bytes[size_t(n) * size_t(s)]; }
    int32_t Append() {
        bytes.resize(bytes.size() + size_t(s), 0);
        return Sections() - 1;
    }
    int32_t Head(const uint8_t* data, uint16_t count, int32_t link) {
        int32_t n = Append();
        std::memcpy(At(n), data, std::min<size_t>(count, size_t(s - 6)));
        PutU16(At(n) + s - 6, count);
        PutI32(At(n) + s - 4, link);
        return n;
    }
    int32_t Continuation(const uint8_t* data, uint16_t count, int32_t link) {
        int32_t n = Append();
        At(n)[0] = 1;
        std::memcpy(At(n) + 1, data, std::min<size_t>(count, size_t(s - 7)));
        PutU16(At(n) + s - 6, count);
        PutI32(At(n) + s - 4, link);
        return n;
    }
    int32_t Free(int32_t link) {
        int32_t n = Append();
        PutI32(At(n), link);
        At(n)[10] = 0x5A;  // old content stays in a freed slot
        return n;
    }
    // Lays a record out as a fresh file gets it: continuations from the end backwards, the head
    // last. Gives the head's number; `sections` receives every section of the record.
    int32_t Record(const std::vector<uint8_t>& r, std::vector<int32_t>* sections = nullptr) {
        const uint32_t h = uint32_t(s - 6), c = uint32_t(s - 7);
        int32_t link = 0;
        if (r.size() > h) {
            uint32_t rest = uint32_t(r.size()) - h;
            uint32_t n = (rest + c - 1) / c;
            for (uint32_t k = n; k-- > 0;) {
                uint32_t off = h + k * c;
                uint32_t count = std::min<uint32_t>(c, uint32_t(r.size()) - off);
                link = Continuation(r.data() + off, uint16_t(count), link);
                if (sections) sections->push_back(link);
            }
        }
        int32_t head = Head(r.data(), uint16_t(std::min<size_t>(r.size(), h)), link);
        if (sections) sections->push_back(head);
        return head;
    }
};

class RawTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(CreateVarRecBuffer(512)); }
    void TearDown() override {
        if (file.handle != -1) CloseDosFile(file);
        CleanEngineState();
    }
    void Open(const Image& image, size_t cut = SIZE_MAX) {
        std::vector<uint8_t> bytes = image.bytes;
        if (cut < bytes.size()) bytes.resize(cut);
        test::WriteFileBytes(dir.path() + "/RAW.DAT", bytes);
        InitDosFile(file, "RAW.DAT");
        OpenDosFile(file, false, true);
        ASSERT_TRUE(EngineOk) << Status();
    }
    struct Result {
        bool ok;
        int16_t error;
        int32_t position;
        uint16_t length;
        std::vector<uint8_t> data;
    };
    Result Read(int32_t& position, bool scanOnly, uint16_t most = MaxChainSections) {
        std::memset(data_.data(), Guard, data_.size());
        uint16_t length = 0xBEEF;
        ReadRawVarRecord(file, S, position, scanOnly, data_.data(), length, most);
        Result r{EngineOk, EngineError, position, length, {}};
        if (EngineOk && !scanOnly) {
            // Nothing is written beyond the record's length.
            EXPECT_EQ(std::memcmp(data_.data() + length, guard_.data(), data_.size() - length), 0);
            r.data.assign(data_.begin(), data_.begin() + length);
        }
        if (scanOnly) {
            EXPECT_EQ(std::memcmp(data_.data(), guard_.data(), data_.size()), 0);
        }
        return r;
    }

    static constexpr uint8_t Guard = 0xEE;
    std::vector<uint8_t> data_ = std::vector<uint8_t>(MaxVarRecordLength + 16);
    const std::vector<uint8_t> guard_ = std::vector<uint8_t>(MaxVarRecordLength + 16, Guard);
    test::TestDir dir;
    DosFile file;
    std::mt19937 rng{7};
};

TEST_F(RawTest, FileWithOnlyTheHeaderIsAtItsEnd) {
    Image image(S);
    Open(image);
    int32_t position = 0;
    for (bool scanOnly : {true, false}) {
        Result r = Read(position, scanOnly);
        EXPECT_TRUE(r.ok) << Status();
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.length, 0);
        EXPECT_EQ(r.position, 0);
    }
}

TEST_F(RawTest, SkipsFreeSlotsAndContinuationsAndFindsHeadsInFileOrder) {
    Image image(S);
    auto a = MakeRecord(441, rng), b = MakeRecord(60, rng), c = MakeRecord(123, rng);
    image.Free(-1);
    int32_t ha = image.Record(a);
    image.Free(1);
    int32_t hb = image.Record(b);
    image.Free(ha + 1);
    image.Free(-1);
    int32_t hc = image.Record(c);
    Open(image);

    int32_t position = 0;
    for (auto [head, record] : {std::pair{ha, &a}, std::pair{hb, &b}, std::pair{hc, &c}}) {
        const int32_t before = position;
        Result scan = Read(position, true);
        ASSERT_TRUE(scan.ok) << Status();
        EXPECT_EQ(scan.length, record->size());
        EXPECT_EQ(position, before) << "scan-only leaves the position";
        Result full = Read(position, false);
        ASSERT_TRUE(full.ok) << Status();
        EXPECT_EQ(full.data, *record);
        EXPECT_EQ(position, head);
    }
    Result end = Read(position, false);
    EXPECT_TRUE(end.ok);
    EXPECT_EQ(end.length, 0);
    EXPECT_EQ(position, hc);
}

// Each case lays out one damaged record between two good ones; the damaged one is reported
// as 10415 positioned on its head, in both modes, and the next call finds the good record.
TEST_F(RawTest, BrokenChainsAreReportedOnTheirHeadAndTheScanGoesOn) {
    const std::vector<uint8_t> one(S - 6, 0);
    const std::vector<uint8_t> zeros(S, 0);
    struct Case {
        const char* name;
        void (*lay)(Image&, int32_t& head);
    };
    const Case cases[] = {
        {"self-linked continuation",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             int32_t c = im.Sections();
             im.Continuation(d.data(), 10, c);
             head = im.Head(d.data(), S - 6, c);
         }},
        {"chain over 65520 bytes",
         [](Image& im, int32_t& head) {
             // 122 + 542 * 121 = 65704 bytes.
             std::vector<uint8_t> d(S, 0);
             int32_t link = 0;
             for (int i = 0; i < 542; ++i) link = im.Continuation(d.data(), S - 7, link);
             head = im.Head(d.data(), S - 6, link);
         }},
        {"2048 continuation sections",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             int32_t link = 0;
             for (int i = 0; i < 2048; ++i) link = im.Continuation(d.data(), 1, link);
             head = im.Head(d.data(), S - 6, link);
         }},
        {"cycle through three sections of count 0",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             int32_t first = im.Sections();
             im.Continuation(d.data(), 0, first + 1);
             im.Continuation(d.data(), 0, first + 2);
             im.Continuation(d.data(), 0, first);
             head = im.Head(d.data(), S - 6, first);
         }},
        {"cycle back to the head",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             int32_t first = im.Sections();
             im.Continuation(d.data(), 5, first + 1);
             head = im.Head(d.data(), S - 6, first);
         }},
        {"head count beyond its data area",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             head = im.Head(d.data(), S - 5, 0);
         }},
        {"continuation count beyond its data area",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             int32_t c = im.Continuation(d.data(), S - 6, 0);
             head = im.Head(d.data(), S - 6, c);
         }},
        {"zero-filled section", [](Image& im, int32_t& head) { head = im.Append(); }},
        {"head count 3",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             head = im.Head(d.data(), 3, 0);
         }},
        {"link beyond the end of the file",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             head = im.Head(d.data(), S - 6, 100000);
         }},
        {"negative link",
         [](Image& im, int32_t& head) {
             std::vector<uint8_t> d(S, 0);
             head = im.Head(d.data(), S - 6, -7);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(S);
        auto before = MakeRecord(200, rng), after = MakeRecord(300, rng);
        int32_t h1 = image.Record(before);
        int32_t broken = 0;
        c.lay(image, broken);
        int32_t h2 = image.Record(after);
        if (file.handle != -1) CloseDosFile(file);
        ResetStatus();
        Open(image);

        int32_t position = 0;
        Result r = Read(position, false);
        ASSERT_TRUE(r.ok) << Status();
        ASSERT_EQ(position, h1);
        for (bool scanOnly : {true, false}) {
            position = h1;
            r = Read(position, scanOnly);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, ErrBrokenChain) << Status();
            EXPECT_EQ(position, broken);
        }
        r = Read(position, false);
        ASSERT_TRUE(r.ok) << Status();
        EXPECT_EQ(position, h2);
        EXPECT_EQ(r.data, after);
    }
}

// The limits themselves: 2047 continuation sections and exactly 65520 bytes are a record.
TEST_F(RawTest, LongestAcceptedChains) {
    Image image(S);
    std::vector<uint8_t> d(S, 0);
    int32_t link = 0;
    for (int i = 0; i < 2047; ++i) link = image.Continuation(d.data(), 1, link);
    int32_t many = image.Head(d.data(), S - 6, link);
    auto longest = MakeRecord(MaxVarRecordLength, rng);
    int32_t big = image.Record(longest);
    Open(image);

    int32_t position = 0;
    Result r = Read(position, false);
    ASSERT_TRUE(r.ok) << Status();
    EXPECT_EQ(position, many);
    EXPECT_EQ(r.length, S - 6 + 2047);
    r = Read(position, false);
    ASSERT_TRUE(r.ok) << Status();
    EXPECT_EQ(position, big);
    EXPECT_EQ(r.data, longest);
    // With a smaller most, the chain of 2047 is too long: at most most - 1 are accepted.
    position = 0;
    r = Read(position, true, 2047);
    EXPECT_EQ(r.error, ErrBrokenChain);
    EXPECT_EQ(position, many);
}

// With the longest sections a head's data area holds more than a record may: a head count
// above 65520 is a broken chain, and nothing lands beyond the caller's 65520-byte buffer.
TEST_F(RawTest, HeadCountAboveTheLongestRecordIsABrokenChain) {
    constexpr int32_t big = 65535;
    FreeVarRecBuffer();
    ASSERT_TRUE(CreateVarRecBuffer(uint16_t(big)));
    const struct {
        uint16_t count;
        int16_t code;
    } cases[] = {{65520, 0},
                 {65521, ErrBrokenChain},
                 {65527, ErrBrokenChain},
                 {65529, ErrBrokenChain},
                 {65535, ErrBrokenChain}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Image image(big);
        const int32_t head = image.Append();
        for (int32_t i = 4; i < big - 6; ++i) image.At(head)[i] = uint8_t(i);
        PutU16(image.At(head) + big - 6, c.count);
        if (file.handle != -1) CloseDosFile(file);
        ResetStatus();
        Open(image);
        std::vector<uint8_t> data(MaxVarRecordLength + 16, Guard);
        int32_t position = 0;
        uint16_t length = 0xBEEF;
        ReadRawVarRecord(file, uint16_t(big), position, false, data.data(), length,
                         MaxChainSections);
        EXPECT_EQ(EngineError, c.code) << Status();
        for (size_t i = MaxVarRecordLength; i < data.size(); ++i)
            ASSERT_EQ(data[i], Guard) << "byte " << i << " written beyond the buffer";
        if (c.code == 0) {
            EXPECT_EQ(length, c.count);
        } else {
            EXPECT_EQ(length, 0);
            EXPECT_EQ(position, head);
        }
    }
}

// The end of the file: a last section with its first four bytes present still counts; one
// with fewer than four bytes is the end, as a short 4-byte read is.
TEST_F(RawTest, PartialLastSection) {
    struct Case {
        size_t keep;  // bytes of the last section left in the file
        bool found;
    };
    for (Case c : {Case{3, false}, Case{4, true}, Case{S - 1, true}}) {
        SCOPED_TRACE(c.keep);
        Image image(S);
        auto a = MakeRecord(100, rng);
        int32_t ha = image.Record(a);
        image.Free(-1);
        int32_t last = image.Record(MakeRecord(50, rng));
        if (file.handle != -1) CloseDosFile(file);
        Open(image, size_t(last) * S + c.keep);

        int32_t position = 0;
        Result r = Read(position, false);
        ASSERT_TRUE(r.ok) << Status();
        EXPECT_EQ(position, ha);
        r = Read(position, false);
        if (c.found) {
            // Its head cannot be read whole: the chain cannot be followed.
            EXPECT_EQ(r.error, ErrBrokenChain) << Status();
            EXPECT_EQ(position, last);
            r = Read(position, false);
        }
        EXPECT_TRUE(r.ok) << Status();
        EXPECT_EQ(r.length, 0);
    }
}

// Passing thousands of sections takes a handful of host calls, not one per section.
TEST_F(RawTest, SearchReadsManySectionsPerHostCall) {
    Image image(S);
    for (int i = 0; i < 3000; ++i) image.Free(i % 2 ? -1 : i + 5);
    auto a = MakeRecord(441, rng);
    int32_t ha = image.Record(a);
    Open(image);
    ResetHostCallCount();
    int32_t position = 0;
    Result r = Read(position, false);
    ASSERT_TRUE(r.ok) << Status();
    EXPECT_EQ(r.data, a);
    EXPECT_EQ(position, ha);
    // 384 KB in blocks doubling from 8 KB to 64 KB (8 reads), and the record's sections where
    // a block boundary splits it.
    EXPECT_LE(HostCallCount(), 14u);
    EXPECT_GE(HostCallCount(), 3u);  // 3000 sections do not fit one block
}

// A short read in the middle of the file is not its end: the search goes on from where the
// read stopped. A short read of a section being followed breaks only that record's chain.
TEST_F(RawTest, ShortReadsGiveTheSameRecords) {
    Image image(S);
    for (int i = 0; i < 100; ++i) image.Free(-1);  // the first head lies beyond half a block
    for (int i = 0; i < 40; ++i) {
        image.Free(-1);
        image.Record(MakeRecord(4 + uint32_t(rng() % 700), rng));
    }
    Open(image);
    struct Found {
        int32_t head;
        bool ok;
        std::vector<uint8_t> data;
    };
    auto traverse = [&] {
        std::vector<Found> found;
        int32_t position = 0;
        for (int calls = 0; calls < 1000; ++calls) {
            Result r = Read(position, false);
            if (r.ok && r.length == 0) break;
            found.push_back({position, r.ok, r.data});
        }
        return found;
    };
    const std::vector<Found> baseline = traverse();
    ASSERT_EQ(baseline.size(), 40u);
    for (const Found& f : baseline) ASSERT_TRUE(f.ok);
    for (uint64_t at = 1; at <= 12; ++at) {
        SCOPED_TRACE("short read " + std::to_string(at));
        FaultPlan plan;
        plan.call = HostCall::Read;
        plan.at = at;
        plan.kind = FaultKind::Short;
        SetFaultPlan(plan);
        const std::vector<Found> found = traverse();
        EXPECT_EQ(FaultHits(), 1u);
        ClearFaultPlan();
        ASSERT_EQ(found.size(), baseline.size());
        int broken = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].head, baseline[i].head);
            if (!found[i].ok) {
                ++broken;
                continue;
            }
            EXPECT_EQ(found[i].data, baseline[i].data);
        }
        EXPECT_LE(broken, 1);
    }
}

TEST_F(RawTest, FailingReadReportsItsCode) {
    Image image(S);
    image.Record(MakeRecord(300, rng));
    Open(image);
    FaultPlan plan;
    plan.call = HostCall::Read;
    plan.at = 1;
    plan.dosError = DosAccessDenied;
    SetFaultPlan(plan);
    int32_t position = 0;
    Result r = Read(position, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ErrDos);
    EXPECT_EQ(DosErrorCode, DosAccessDenied);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(position, 0);
}

// ReadRawVarRecordWithin is the scan-only reading and the full reading in one. A traverse of a
// file with sound records, a free slot, broken chains and a last record cut off, at every
// capacity that matters, gives what the two readings give: the scan-only one's result when the
// record does not fit (the position stays), the full one's when it does, and the sections of
// the chain. With each of its host reads failing or coming short in turn, it gives what the
// scan-only reading gives under the same fault, as it makes the same reads.
// What one reading of a raw record gave: its status, position, bytes and sections.
struct Step {
    bool ok;
    int16_t error;
    uint16_t dosCode;
    int32_t position;
    uint16_t length;
    std::vector<uint8_t> data;
    std::vector<int32_t> sections;
    bool operator==(const Step&) const = default;
};

TEST_F(RawTest, OneReadingGivesWhatTheScanAndTheFullReadingGive) {
    Image image(S);
    std::map<int32_t, std::vector<int32_t>> chains;  // head -> its sections, head first
    auto record = [&](uint32_t length) {
        std::vector<int32_t> sections;
        const int32_t head = image.Record(MakeRecord(length, rng), &sections);
        std::vector<int32_t> taken{head};
        for (size_t i = sections.size() - 1; i-- > 0;) taken.push_back(sections[i]);
        chains[head] = taken;
    };
    for (uint32_t length : {4u, 122u, 123u, 441u, 300u}) record(length);
    image.Free(-1);
    record(900);
    std::vector<uint8_t> d(S, 0);
    const int32_t self = image.Sections();
    image.Continuation(d.data(), 10, self);  // a self-linked continuation
    image.Head(d.data(), S - 6, self);
    record(250);
    image.Head(d.data(), S - 6, 5000);  // a link beyond the end of the file
    record(441);
    // The last head links to a continuation behind it that the end of the file cuts off.
    image.Head(d.data(), S - 6, image.Sections() + 1);
    image.Continuation(d.data(), 50, 0);
    Open(image, image.bytes.size() - 40);

    std::vector<uint8_t> buffer(MaxVarRecordLength + 16);
    auto within = [&](int32_t position, uint32_t capacity) {
        std::vector<int32_t> sections(MaxChainSections, -7);
        uint16_t length = 0xBEEF, count = 0xBEEF;
        ReadRawVarRecordWithin(file, S, position, buffer.data(), capacity, length, MaxChainSections,
                               sections.data(), count);
        Step st{EngineOk, EngineError, DosErrorCode, position, length, {}, {}};
        if (EngineOk && length > 0 && length <= capacity)
            st.data.assign(buffer.begin(), buffer.begin() + length);
        if (EngineOk && length > 0) {
            st.sections.assign(sections.begin(), sections.begin() + count);
        } else {
            EXPECT_EQ(count, 0);
        }
        return st;
    };
    auto reading = [&](int32_t position, bool scanOnly) {
        uint16_t length = 0xBEEF;
        ReadRawVarRecord(file, S, position, scanOnly, buffer.data(), length, MaxChainSections);
        Step st{EngineOk, EngineError, DosErrorCode, position, length, {}, {}};
        if (EngineOk && !scanOnly) st.data.assign(buffer.begin(), buffer.begin() + length);
        return st;
    };
    auto clean = [] {
        ClearFaultPlan();
        ResetStatus();
        DosErrorCode = 0;
    };
    int records = 0, broken = 0;
    for (uint32_t capacity : {0u, 4u, 300u, 441u, 442u, uint32_t(MaxVarRecordLength)}) {
        int32_t position = 0;
        for (int calls = 0; calls < 40; ++calls) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + ", from " +
                         std::to_string(position));
            const Step got = within(position, capacity);
            clean();
            Step want = reading(position, true);
            clean();
            int32_t next = want.position;  // a broken chain's head, or where the file ends
            if (want.ok && want.length > 0) {
                const Step full = reading(position, false);
                clean();
                next = full.position;
                want.sections = chains[full.position];
                if (want.length <= capacity)
                    want = Step{full.ok,     full.error, full.dosCode,         full.position,
                                full.length, full.data,  chains[full.position]};
                ++records;
            } else if (!want.ok) {
                ++broken;
            }
            EXPECT_EQ(got, want);
            if (got.ok && got.length > capacity) {
                EXPECT_EQ(got.position, position);
            }
            for (uint64_t at = 1; at <= 6; ++at) {
                for (FaultKind kind : {FaultKind::Fail, FaultKind::Short}) {
                    SCOPED_TRACE("read " + std::to_string(at) +
                                 (kind == FaultKind::Short ? " short" : " fails"));
                    FaultPlan plan;
                    plan.call = HostCall::Read;
                    plan.at = at;
                    plan.kind = kind;
                    SetFaultPlan(plan);
                    const Step faulty = within(position, capacity);
                    clean();
                    SetFaultPlan(plan);
                    const Step scan = reading(position, true);
                    clean();
                    EXPECT_EQ(faulty.ok, scan.ok);
                    EXPECT_EQ(faulty.error, scan.error);
                    EXPECT_EQ(faulty.dosCode, scan.dosCode);
                    EXPECT_EQ(faulty.length, scan.length);
                    if (!faulty.ok || faulty.length == 0 || faulty.length > capacity) {
                        EXPECT_EQ(faulty.position, scan.position);
                    }
                }
            }
            if (got.ok && got.length == 0) break;
            if (!got.ok && got.error != ErrBrokenChain) break;
            position = next;
        }
    }
    // Every record, and the three broken chains, at each of the six capacities.
    EXPECT_EQ(records, 6 * 8);
    EXPECT_EQ(broken, 6 * 3);
}

// A search that keeps its block for the next call finds what a search reading afresh finds:
// the same records, positions, lengths, sections and codes, over a file of many records with
// free slots and damage between them, for every capacity; with fewer host reads. A read that
// fails or comes short on the way is the failure of one call, as it is without the block.
// The file spans several of the kept blocks, so that chains also lie across their ends.
TEST_F(RawTest, AKeptBlockGivesWhatReadingAfreshGives) {
    Image image(S);
    constexpr int Records = 600;
    uint64_t linksBeyond = 0;  // each is a read of its own: no block holds the section
    for (int i = 0; i < Records; ++i) {
        if (i % 9 == 4) image.Free(-1);
        if (i % 17 == 8) {
            ++linksBeyond;
            std::vector<uint8_t> d(S, 0);
            image.Head(d.data(), S - 6, 90000);  // a link beyond the end of the file
        }
        image.Record(MakeRecord(i % 5 == 0 ? 4 + uint32_t(rng() % 2000) : 441, rng));
    }
    Open(image, image.bytes.size() - 7);  // the last record cut off
    std::vector<uint8_t> buffer(MaxVarRecordLength);
    std::vector<int32_t> sections(MaxChainSections);
    RawScanBlock kept;
    // The calls of a data pass from the start of the file, until its end or a failure.
    auto traverse = [&](uint32_t capacity, RawScanBlock* block) {
        std::vector<Step> steps;
        int32_t position = 0;
        if (block != nullptr) block->handle = -1;
        for (int calls = 0; calls < 2 * Records; ++calls) {
            uint16_t length = 0, count = 0;
            ReadRawVarRecordWithin(file, S, position, buffer.data(), capacity, length,
                                   MaxChainSections, sections.data(), count, block);
            Step st{EngineOk, EngineError, DosErrorCode, position, length, {}, {}};
            if (EngineOk && length <= capacity)
                st.data.assign(buffer.begin(), buffer.begin() + length);
            st.sections.assign(sections.begin(), sections.begin() + count);
            steps.push_back(st);
            const bool more = (EngineOk && length > 0) || EngineError == ErrBrokenChain;
            ResetStatus();
            DosErrorCode = 0;
            if (!more) break;
            if (st.ok && length > capacity) {
                // Only measured: read whole, as the data pass does after growing its buffer
                // (whose failure ends the pass, as any other).
                ReadRawVarRecord(file, S, position, false, buffer.data(), length, MaxChainSections);
                if (!EngineOk) {
                    steps.push_back(Step{EngineOk, EngineError, DosErrorCode, position, 0, {}, {}});
                    ResetStatus();
                    DosErrorCode = 0;
                    break;
                }
            }
        }
        return steps;
    };
    for (uint32_t capacity : {0u, 441u, uint32_t(MaxVarRecordLength)}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        ResetHostCallCount();
        const std::vector<Step> afresh = traverse(capacity, nullptr);
        const uint64_t afreshCalls = HostCallCount();
        ResetHostCallCount();
        const std::vector<Step> withBlock = traverse(capacity, &kept);
        const uint64_t blockCalls = HostCallCount();
        const uint64_t blockReads = HostCallCount(HostCall::Read);
        ASSERT_GT(afresh.size(), size_t(Records));
        EXPECT_TRUE(afresh.back().ok && afresh.back().length == 0);
        EXPECT_EQ(withBlock, afresh);
        EXPECT_LT(blockCalls, afreshCalls);
        // The faults where every record fits, so that the block's reads are the only ones: at
        // each of them, and one past the last.
        uint64_t hits = 0;
        if (capacity != MaxVarRecordLength) continue;
        EXPECT_GE(blockReads, 5u);
        // One read per block, besides the links beyond the end, the last head (cut off by the
        // end) and the read that finds the end: the chains lying across a block's end come
        // with the next block.
        const uint64_t perBlock = MaxDosTransfer / S * S;
        EXPECT_LE(blockReads, (image.bytes.size() + perBlock - 1) / perBlock + 2 + linksBeyond);
        for (FaultKind kind : {FaultKind::Fail, FaultKind::Short}) {
            for (uint64_t at = 1; at <= blockReads + 1; ++at) {
                SCOPED_TRACE(std::string(kind == FaultKind::Short ? "short" : "failing") +
                             " read " + std::to_string(at));
                FaultPlan plan;
                plan.call = HostCall::Read;
                plan.at = at;
                plan.kind = kind;
                SetFaultPlan(plan);
                const std::vector<Step> faulty = traverse(capacity, &kept);
                const bool hit = FaultHits() > 0;
                hits += hit ? 1 : 0;
                ClearFaultPlan();
                if (!hit) {
                    EXPECT_EQ(faulty, afresh);  // the traverse makes fewer reads
                    EXPECT_GT(at, 1u);
                } else if (kind == FaultKind::Fail) {
                    // The calls before the failing one as without it; the failing one fails
                    // with the read's code, as a call reading afresh would.
                    ASSERT_FALSE(faulty.empty());
                    const Step& last = faulty.back();
                    EXPECT_FALSE(last.ok);
                    EXPECT_EQ(last.error, ErrDos);
                    EXPECT_EQ(last.dosCode, DosAccessDenied);
                    for (size_t i = 0; i + 1 < faulty.size(); ++i) EXPECT_EQ(faulty[i], afresh[i]);
                } else {
                    // A short read is no end of the file: every record is found again, at most
                    // one of them seen as broken where the read cut its chain.
                    ASSERT_EQ(faulty.size(), afresh.size());
                    int differ = 0;
                    for (size_t i = 0; i < faulty.size(); ++i) {
                        if (faulty[i] == afresh[i]) continue;
                        ++differ;
                        EXPECT_EQ(faulty[i].error, ErrBrokenChain);
                        EXPECT_EQ(faulty[i].position, afresh[i].position);
                    }
                    EXPECT_LE(differ, 1);
                }
            }
        }
        EXPECT_EQ(hits, 2 * blockReads);
    }
}

TEST_F(RawTest, RefusesABufferSmallerThanASectionAndBadPositions) {
    Image image(S);
    image.Record(MakeRecord(30, rng));
    Open(image);
    std::vector<uint8_t> data(MaxVarRecordLength);
    uint16_t length = 9;
    int32_t position = 0;
    ReadRawVarRecord(file, 513, position, false, data.data(), length, MaxChainSections);
    EXPECT_EQ(EngineError, ErrVarRecSection);
    ReadRawVarRecord(file, 7, position, false, data.data(), length, MaxChainSections);
    EXPECT_EQ(EngineError, ErrVarRecSection);
    position = -3;
    ReadRawVarRecord(file, S, position, false, data.data(), length, MaxChainSections);
    EXPECT_EQ(EngineError, ErrPositionRange);
    FreeVarRecBuffer();
    position = 0;
    ReadRawVarRecord(file, S, position, false, data.data(), length, MaxChainSections);
    EXPECT_EQ(EngineError, ErrVarRecSection);
    EXPECT_EQ(length, 0);
}

// Random damage to a file of a few hundred records: every call ends (success or 10415), the
// heads reported are exactly the sections that begin with four zero bytes, each record whose
// sections are all intact comes back byte for byte, and a record that differs from every
// written one involves a damaged section.
TEST_F(RawTest, RandomDamageNeverCrashesHangsOrInventsRecords) {
    int brokenSeen = 0;  // heads reported that are not intact records
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen(seed);
        Image image(S);
        std::map<int32_t, std::vector<uint8_t>> written;
        std::map<int32_t, std::vector<int32_t>> chains;
        for (int i = 0; i < 300; ++i) {
            if (gen() % 5 == 0) image.Free(gen() % 3 ? -1 : int32_t(gen() % 400) + 1);
            std::vector<int32_t> sections;
            auto r = MakeRecord(4 + gen() % 600, gen);
            int32_t head = image.Record(r, &sections);
            written[head] = r;
            chains[head] = sections;
        }
        std::set<int32_t> damaged;
        const int damages = 1 + int(gen() % 40);
        for (int d = 0; d < damages; ++d) {
            int32_t n = 1 + int32_t(gen() % uint32_t(image.Sections() - 1));
            uint8_t* p = image.At(n);
            damaged.insert(n);
            switch (gen() % 6) {
                case 0:
                    std::memset(p, 0, S);
                    break;
                case 1:
                    for (int i = 0; i < S; ++i) p[i] = uint8_t(gen());
                    break;
                case 2:
                    PutU16(p + S - 6, uint16_t(gen()));
                    break;
                case 3:
                    PutI32(p + S - 4, int32_t(gen() % 3 ? n - int32_t(gen() % 4) : int32_t(gen())));
                    break;
                case 4:
                    PutI32(p, 0);
                    break;
                case 5:
                    p[gen() % S] ^= uint8_t(1 + gen() % 255);
                    break;
            }
        }
        size_t cut = SIZE_MAX;
        if (gen() % 4 == 0) {
            cut = size_t(S) + gen() % (image.bytes.size() - size_t(S));
            for (int32_t n = int32_t(cut / S); n < image.Sections(); ++n) damaged.insert(n);
        }
        if (file.handle != -1) CloseDosFile(file);
        Open(image, cut);

        // Sections that begin with four zero bytes present in the file, in file order.
        const size_t fileLength = std::min(cut, image.bytes.size());
        std::vector<int32_t> expectedHeads;
        for (int32_t n = 1; size_t(n) * S + 4 <= fileLength; ++n)
            if (GetI32(image.At(n)) == 0) expectedHeads.push_back(n);

        auto involvesDamage = [&](int32_t head) {
            if (damaged.count(head) || !written.count(head)) return true;
            for (int32_t n : chains[head])
                if (damaged.count(n)) return true;
            return false;
        };
        std::vector<int32_t> heads;
        std::set<int32_t> intactSeen;
        int32_t position = 0;
        for (int calls = 0;; ++calls) {
            ASSERT_LE(calls, image.Sections() + 1) << "the scan does not advance";
            const int32_t before = position;
            Result scan = Read(position, true);
            if (scan.ok && scan.length == 0) break;
            if (!scan.ok) {
                ASSERT_EQ(scan.error, ErrBrokenChain) << Status();
                ASSERT_GT(position, before);
                heads.push_back(position);
                continue;
            }
            ASSERT_EQ(position, before);
            Result full = Read(position, false);
            ASSERT_TRUE(full.ok) << Status();
            ASSERT_EQ(full.length, scan.length);
            ASSERT_GT(position, before);
            heads.push_back(position);
            if (!involvesDamage(position)) {
                EXPECT_EQ(full.data, written[position]) << "intact record at " << position;
                intactSeen.insert(position);
            }
        }
        EXPECT_EQ(heads, expectedHeads);
        for (auto& [head, record] : written) {
            if (!involvesDamage(head)) {
                EXPECT_TRUE(intactSeen.count(head)) << "lost " << head;
            }
        }
        brokenSeen += int(heads.size() - intactSeen.size());
    }
    EXPECT_GT(brokenSeen, 100) << "the damage reached the reader";
}

// ---- Through an indexed file ------------------------------------------------------------------

// Slots first to last of the file as reading them one by one gives them, for the calls that take
// a record from slots already read.
void ReadSlots(IndexedFile* file, int32_t first, int32_t last, std::vector<uint8_t>& window,
               SlotsRead& slots) {
    const size_t sl = size_t(file->states[0]->slotLength);
    window.assign(size_t(last - first + 1) * sl, 0);
    for (int32_t m = first; m <= last; ++m) {
        GetRecord(file, m, window.data() + size_t(m - first) * sl);
        ASSERT_TRUE(EngineOk) << test::StatusText();
    }
    slots.first = first;
    slots.count = last - first + 1;
    slots.bytes = window.data();
}

void Patch(const std::string& path, size_t offset, const std::vector<uint8_t>& bytes) {
    auto all = test::ReadFileBytes(path);
    ASSERT_LE(offset + bytes.size(), all.size());
    std::copy(bytes.begin(), bytes.end(), all.begin() + std::ptrdiff_t(offset));
    FILE* f = std::fopen(path.c_str(), "r+b");  // in place: the engine keeps the file open
    ASSERT_NE(f, nullptr);
    std::fseek(f, long(offset), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::vector<uint8_t> Le32(int32_t v) {
    std::vector<uint8_t> b(4);
    PutI32(b.data(), v);
    return b;
}
std::vector<uint8_t> Le16(uint16_t v) {
    std::vector<uint8_t> b(2);
    PutU16(b.data(), v);
    return b;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class VarRecordsTest : public test::EngineTest {
  protected:
    void SetUp() override {
        test::EngineTest::SetUp();
        ASSERT_TRUE(CreateVarRecBuffer(512));
    }
    void TearDown() override {
        if (file != nullptr) CloseIndexedFile(file);
        FreeVarRecBuffer();
        test::EngineTest::TearDown();
    }
    void Open(int32_t s = S, const OpenOptions& options = {}) {
        if (file != nullptr) CloseIndexedFile(file);
        file = test::MakeAndOpen("VAR", s, {}, options);
        ASSERT_NE(file, nullptr) << test::StatusText();
    }
    int32_t Add(const std::vector<uint8_t>& r) {
        int32_t n = -99;
        AddVarRecord(file, n, r.data(), uint16_t(r.size()));
        EXPECT_TRUE(EngineOk) << test::StatusText();
        return n;
    }
    std::vector<uint8_t> Get(int32_t n) {
        std::vector<uint8_t> data(MaxVarRecordLength + 8, 0xEE);
        uint16_t length = 0xBEEF;
        GetVarRecord(file, n, data.data(), length);
        if (!EngineOk) {
            EXPECT_EQ(length, 0);
            return {};
        }
        for (size_t i = length; i < data.size(); ++i) {
            if (data[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i << " written beyond the record";
                break;
            }
        }
        data.resize(length);
        return data;
    }
    std::string DataPath() const { return dir_.path() + "/VAR.DAT"; }
    std::vector<uint8_t> Section(int32_t n, int32_t s = S) {
        auto all = test::ReadFileBytes(DataPath());
        return std::vector<uint8_t>(all.begin() + n * s, all.begin() + (n + 1) * s);
    }

    IndexedFile* file = nullptr;
    std::mt19937 rng{11};
};

// Sections of a record in a fresh file, listed by record number: continuations from the last
// chunk (number 1) up, the head last.
TEST_F(VarRecordsTest, SectionLayout) {
    struct Case {
        uint16_t length;
        std::vector<uint16_t> counts;  // by record number 1, 2, ...; the last is the head
    };
    const Case cases[] = {{122, {122}}, {123, {1, 122}}, {441, {77, 121, 121, 122}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Open();
        auto r = MakeRecord(c.length, rng);
        const int32_t head = Add(r);
        const int32_t sections = int32_t(c.counts.size());
        EXPECT_EQ(head, sections);
        EXPECT_EQ(UsedRecordCount(file), sections);
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        std::vector<uint8_t> joined;
        for (int32_t n = sections; n >= 1; --n) {
            auto sec = Section(n);
            const bool isHead = n == head;
            EXPECT_EQ(GetU16(sec.data() + S - 6), c.counts[size_t(n - 1)]) << "section " << n;
            EXPECT_EQ(GetI32(sec.data() + S - 4), n - 1) << "section " << n;
            if (!isHead) {
                EXPECT_EQ(sec[0], 1);
            }
            const uint8_t* from = sec.data() + (isHead ? 0 : 1);
            joined.insert(joined.end(), from, from + GetU16(sec.data() + S - 6));
        }
        EXPECT_EQ(joined, r);
    }
}

// AddVarRecord against its definition: each section built as the layout says and stored with
// its own AddRecord, last continuation first, stopping at the first failure. Files that append
// (the whole chain then goes in one write) and files that do not (free slots, a journal), with
// the first write failing, and a disk that fills up at every byte of a 441-byte record.
TEST_F(VarRecordsTest, AddIsTheSectionBySectionAddsOfItsDefinition) {
    auto byDefinition = [](IndexedFile* f, const std::vector<uint8_t>& r, int32_t& number) {
        const uint32_t h = S - 6, c = S - 7;
        int32_t link = 0;
        std::vector<uint8_t> section(S);
        if (r.size() > h) {
            const uint32_t n = (uint32_t(r.size()) - h + c - 1) / c;
            for (uint32_t k = n; k-- > 0;) {
                const uint32_t off = h + k * c;
                const uint32_t count = std::min<uint32_t>(c, uint32_t(r.size()) - off);
                std::fill(section.begin(), section.end(), 0);
                section[0] = 1;
                std::memcpy(section.data() + 1, r.data() + off, count);
                PutU16(section.data() + S - 6, uint16_t(count));
                PutI32(section.data() + S - 4, link);
                AddRecord(f, link, section.data());
                if (!EngineOk) return;
            }
        }
        std::fill(section.begin(), section.end(), 0);
        const uint32_t count = std::min<uint32_t>(h, uint32_t(r.size()));
        std::memcpy(section.data(), r.data(), count);
        PutU16(section.data() + S - 6, uint16_t(count));
        PutI32(section.data() + S - 4, link);
        AddRecord(f, number, section.data());
    };
    struct Outcome {
        bool ok;
        int16_t error;
        int32_t number;
        int32_t slotsUsed;
        std::vector<uint8_t> disk;
        bool operator==(const Outcome&) const = default;
    };
    enum Kind { Appends, FreeSlots, Journal };
    auto run = [&](bool definition, Kind kind, uint32_t length, bool failFirstWrite, int64_t room) {
        OpenOptions options;
        options.journal = kind == Journal;
        Open(S, options);
        std::mt19937 fill(length);
        int32_t heads[3] = {};
        for (int32_t& head : heads) head = Add(MakeRecord(200, fill));
        if (kind == FreeSlots) {
            DeleteVarRecord(file, heads[1]);  // its two sections go on the free chain
            EXPECT_TRUE(EngineOk) << test::StatusText();
        }
        const std::vector<uint8_t> r = MakeRecord(length, fill);
        FaultPlan plan;
        plan.call = HostCall::Write;
        plan.at = 1;
        if (failFirstWrite) SetFaultPlan(plan);
        struct rlimit saved {};
        if (room >= 0) {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            struct rlimit limit = saved;
            limit.rlim_cur = rlim_t(test::FileSize(DataPath()) + room);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        Outcome o{false, 0, -99, 0, {}};
        if (definition) {
            byDefinition(file, r, o.number);
        } else {
            AddVarRecord(file, o.number, r.data(), uint16_t(r.size()));
        }
        ClearFaultPlan();
        o.ok = EngineOk;
        o.error = EngineError;
        o.slotsUsed = file->states[0]->slotsUsed;
        ResetStatus();
        CloseIndexedFile(file);
        file = nullptr;
        if (room >= 0) ::setrlimit(RLIMIT_FSIZE, &saved);
        o.disk = test::ReadFileBytes(DataPath());
        ResetStatus();
        return o;
    };
    // 7745 bytes take 64 sections, 8192 bytes: the longest chain built whole; 7746 take 65.
    const uint32_t lengths[] = {4, 122, 123, 243, 244, 441, 7745, 7746, 20000, MaxVarRecordLength};
    for (Kind kind : {Appends, FreeSlots, Journal}) {
        for (uint32_t length : lengths) {
            for (bool fail : {false, true}) {
                SCOPED_TRACE("kind " + std::to_string(kind) + ", length " + std::to_string(length) +
                             (fail ? ", the first write fails" : ""));
                const Outcome want = run(true, kind, length, fail, -1);
                const Outcome got = run(false, kind, length, fail, -1);
                EXPECT_EQ(got, want);
                EXPECT_EQ(got.ok, !fail);
            }
        }
    }
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    for (int64_t room = 0; room <= 4 * S; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        const Outcome want = run(true, Appends, 441, false, room);
        const Outcome got = run(false, Appends, 441, false, room);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.ok, room == 4 * S);
        if (!got.ok) {
            EXPECT_EQ(got.error, ErrShortWrite);
        }
    }
    ::sigaction(SIGXFSZ, &old, nullptr);
}

TEST_F(VarRecordsTest, RecordsComeBackExactly) {
    struct Case {
        int32_t s;
        std::vector<uint32_t> lengths;
    };
    const Case cases[] = {{S, {4, 121, 122, 123, 243, 244, 245, 441, 4000, MaxVarRecordLength}},
                          {21, {4, 15, 16, 29, 30, MaxVarRecordLength}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        Open(c.s);
        std::vector<std::pair<int32_t, std::vector<uint8_t>>> added;
        for (uint32_t length : c.lengths) {
            auto r = MakeRecord(length, rng);
            added.push_back({Add(r), r});
        }
        for (auto& [n, r] : added) {
            SCOPED_TRACE(r.size());
            EXPECT_EQ(Get(n), r);
            EXPECT_TRUE(EngineOk) << test::StatusText();
        }
    }
}

TEST_F(VarRecordsTest, DeleteFreesEverySectionAndAddsReuseThem) {
    Open();
    auto a = MakeRecord(441, rng), b = MakeRecord(200, rng), c = MakeRecord(441, rng);
    const int32_t ha = Add(a);
    const int32_t hb = Add(b);
    DeleteVarRecord(file, ha);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(file->states[0]->freeCount, 4);
    EXPECT_EQ(UsedRecordCount(file), 2);
    // The free chain holds exactly the four sections of a.
    std::set<int32_t> chain;
    for (int32_t n = file->states[0]->freeHead; n != -1; n = GetI32(Section(n).data())) {
        ASSERT_TRUE(chain.insert(n).second);
        ASSERT_LE(chain.size(), 4u);
    }
    EXPECT_EQ(chain, (std::set<int32_t>{1, 2, 3, 4}));
    const int32_t hc = Add(c);
    EXPECT_TRUE(chain.count(hc));
    EXPECT_EQ(file->states[0]->freeCount, 0);
    EXPECT_EQ(file->states[0]->slotsUsed, 6);
    EXPECT_EQ(Get(hc), c);
    EXPECT_EQ(Get(hb), b);
}

TEST_F(VarRecordsTest, AddRefusesRecordsThatCouldNotBeFoundAgain) {
    Open();
    auto good = MakeRecord(100, rng);
    auto marked = good;
    marked[2] = 7;
    struct Case {
        const uint8_t* data;
        uint32_t length;
    };
    std::vector<uint8_t> big(MaxVarRecordLength + 1, 0);
    for (Case c : {Case{good.data(), 3}, Case{good.data(), 0}, Case{marked.data(), 100},
                   Case{big.data(), MaxVarRecordLength + 1}}) {
        SCOPED_TRACE(c.length);
        int32_t n = -99;
        AddVarRecord(file, n, c.data, uint16_t(c.length));
        EXPECT_EQ(EngineError, ErrVarRecordShape) << test::StatusText();
        EXPECT_EQ(n, -99);
        EXPECT_EQ(UsedRecordCount(file), 0);
    }
}

TEST_F(VarRecordsTest, BufferAndHandleChecks) {
    Open();
    auto r = MakeRecord(300, rng);
    const int32_t h = Add(r);
    int32_t n = -99;
    uint16_t length = 9;
    std::vector<uint8_t> data(MaxVarRecordLength);
    FreeVarRecBuffer();
    EXPECT_EQ(VarRecBufferSize, 0);
    ASSERT_TRUE(CreateVarRecBuffer(S - 1));
    AddVarRecord(file, n, r.data(), uint16_t(r.size()));
    EXPECT_EQ(EngineError, ErrVarRecSection);
    GetVarRecord(file, h, data.data(), length);
    EXPECT_EQ(EngineError, ErrVarRecSection);
    EXPECT_EQ(length, 0);
    FreeVarRecBuffer();
    ASSERT_TRUE(CreateVarRecBuffer(S));
    EXPECT_EQ(Get(h), r);
    IndexedFile bogus;
    AddVarRecord(&bogus, n, r.data(), uint16_t(r.size()));
    EXPECT_EQ(EngineError, ErrBadHandle);
    GetVarRecord(nullptr, h, data.data(), length);
    EXPECT_EQ(EngineError, ErrBadHandle);
    DeleteVarRecord(&bogus, h);
    EXPECT_EQ(EngineError, ErrBadHandle);
    EXPECT_EQ(n, -99);
    EXPECT_EQ(UsedRecordCount(file), 3);
}

// Record 0 is the data file's header slot, never a record: deleting it is refused like
// DeleteRecord of 0 and touches nothing, instead of passing for a deletion that was done.
TEST_F(VarRecordsTest, DeleteOfRecordZeroIsRefused) {
    Open();
    auto r = MakeRecord(300, rng);
    const int32_t h = Add(r);
    const HeaderState before = *file->states[0];
    const auto header = Section(0);
    EngineOk = true;
    EngineError = 0;
    DeleteVarRecord(file, 0);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrDeleteRecordZero) << test::StatusText();
    EXPECT_EQ(file->states[0]->freeHead, before.freeHead);
    EXPECT_EQ(file->states[0]->freeCount, before.freeCount);
    EXPECT_EQ(file->states[0]->slotsUsed, before.slotsUsed);
    EXPECT_EQ(Section(0), header);
    EXPECT_EQ(UsedRecordCount(file), 3);
    EXPECT_EQ(Get(h), r);
}

TEST(VarRecBufferTest, CreateAndFree) {
    InitVarRecModule();
    EXPECT_EQ(VarRecBufferSize, 0);
    SetHeapBudget(HeapUsed() + 256);
    EXPECT_FALSE(CreateVarRecBuffer(512));
    EXPECT_EQ(VarRecBufferSize, 0);
    EXPECT_EQ(VarRecBuffer, nullptr);
    SetHeapBudget(DefaultHeapBudget);
    EXPECT_FALSE(CreateVarRecBuffer(0));
    const uint32_t used = HeapUsed();
    ASSERT_TRUE(CreateVarRecBuffer(512));
    EXPECT_EQ(VarRecBufferSize, 512);
    EXPECT_GE(HeapUsed(), used + 512);
    uint8_t* first = VarRecBuffer;
    EXPECT_FALSE(CreateVarRecBuffer(1024)) << "an existing buffer is kept";
    EXPECT_EQ(VarRecBuffer, first);
    FreeVarRecBuffer();
    EXPECT_EQ(VarRecBufferSize, 0);
    EXPECT_EQ(HeapUsed(), used);
    FreeVarRecBuffer();  // nothing to release
    EXPECT_EQ(HeapUsed(), used);
    ResetStatus();
}

// Damaged chains in an open file never make GetVarRecord or DeleteVarRecord copy outside a
// buffer or walk forever.
TEST_F(VarRecordsTest, DamagedChainsThroughTheHandle) {
    struct Case {
        const char* name;
        // Patches the file holding one 441-byte record in sections 1..4 (head 4).
        void (*damage)(const std::string& path);
        int16_t getCode;     // GetVarRecord's result
        uint16_t getLength;  // its length on success
        int16_t deleteCode;
    };
    const Case cases[] = {
        {"continuation count beyond its area",
         [](const std::string& p) { Patch(p, 3 * S + S - 6, Le16(S - 6)); }, ErrBrokenChain, 0, 0},
        {"head count beyond its area",
         [](const std::string& p) { Patch(p, 4 * S + S - 6, Le16(0xFFFF)); }, ErrBrokenChain, 0, 0},
        {"cycle of three count-0 sections",
         [](const std::string& p) {
             for (int32_t n : {1, 2, 3}) Patch(p, size_t(n) * S + S - 6, Le16(0));
             Patch(p, 1 * S + S - 4, Le32(3));
         },
         ErrBrokenChain, 0, ErrBrokenChain},
        {"cycle through a short section",
         [](const std::string& p) { Patch(p, 1 * S + S - 4, Le32(3)); }, ErrBrokenChain, 0,
         ErrBrokenChain},
        // Full sections only: the copy stops silently at 65520 bytes.
        {"cycle of full sections", [](const std::string& p) { Patch(p, 2 * S + S - 4, Le32(3)); },
         0, uint16_t(MaxVarRecordLength), ErrBrokenChain},
        {"link beyond the file", [](const std::string& p) { Patch(p, 2 * S + S - 4, Le32(50)); },
         ErrShortRead, 0, ErrBrokenChain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        auto r = MakeRecord(441, rng);
        ASSERT_EQ(Add(r), 4);
        c.damage(DataPath());
        auto got = Get(4);
        EXPECT_EQ(EngineError, c.getCode) << test::StatusText();
        EXPECT_EQ(got.size(), c.getLength);
        DeleteVarRecord(file, 4);
        EXPECT_EQ(EngineError, c.deleteCode) << test::StatusText();
        // A broken chain is refused before anything is freed.
        if (c.deleteCode == ErrBrokenChain) {
            EXPECT_EQ(UsedRecordCount(file), 4);
        }
        // Whatever was freed, the free chain stays a chain.
        const HeaderState& st = *file->states[0];
        std::set<int32_t> chain;
        for (int32_t n = st.freeHead; n != -1; n = GetI32(Section(n).data())) {
            ASSERT_TRUE(chain.insert(n).second) << "the free chain cycles";
        }
        EXPECT_EQ(int32_t(chain.size()), st.freeCount);
    }
}

// A chain whose link leads to a section without the continuation marker (another record's
// head, above all) is broken: the delete stops with 10415 before it frees anything, so that
// it can never free a record that is not its own.
TEST_F(VarRecordsTest, DeleteStopsAtALinkToASectionThatIsNoContinuation) {
    Open();
    const auto a = MakeRecord(441, rng), b = MakeRecord(441, rng);
    ASSERT_EQ(Add(a), 4);  // A: 4 -> 3 -> 2 -> 1
    ASSERT_EQ(Add(b), 8);  // B: 8 -> 7 -> 6 -> 5
    const struct {
        const char* what;
        size_t at;  // byte patched with a link
        int32_t link;
    } cases[] = {
        {"a continuation links to another record's head", 3 * S + S - 4, 8},
        {"the head links to another record's head", 4 * S + S - 4, 8},
        {"a continuation links to its own head", 2 * S + S - 4, 4},
        {"a continuation links beyond the slots used", 2 * S + S - 4, 9},
        {"a continuation links to the header slot", 2 * S + S - 4, -3},
    };
    const auto clean = test::ReadFileBytes(DataPath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Patch(DataPath(), c.at, Le32(c.link));
        const auto damaged = test::ReadFileBytes(DataPath());
        DeleteVarRecord(file, 4);
        EXPECT_EQ(EngineError, ErrBrokenChain) << test::StatusText();
        EXPECT_EQ(UsedRecordCount(file), 8);
        EXPECT_EQ(file->states[0]->freeHead, -1);
        EXPECT_EQ(test::ReadFileBytes(DataPath()), damaged);
        EXPECT_EQ(Get(8), b);
        Patch(DataPath(), 0, std::vector<uint8_t>(clean.begin(), clean.end()));
    }
    // Undamaged, the delete frees exactly A's four sections.
    DeleteVarRecord(file, 4);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 4);
    EXPECT_EQ(Get(8), b);

    // A chain of hundreds of sections: damage near its end is found before anything is freed,
    // and undamaged every section is freed.
    const auto longest = MakeRecord(MaxVarRecordLength, rng);
    const int32_t h = Add(longest);
    const int32_t used = UsedRecordCount(file);
    ASSERT_GT(used - 4, 500);
    const auto whole = test::ReadFileBytes(DataPath());
    // The sections reuse 4, 3, 2, 1 first, then 9 upwards; the link of the first new one
    // (number 9, the last section written, near the chain's end) is made to name B's head.
    Patch(DataPath(), 10 * size_t(S) + S - 4, Le32(8));
    DeleteVarRecord(file, h);
    EXPECT_EQ(EngineError, ErrBrokenChain) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), used);
    Patch(DataPath(), 0, whole);
    DeleteVarRecord(file, h);
    EXPECT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(UsedRecordCount(file), 4);
    EXPECT_EQ(Get(8), b);
}

TEST_F(VarRecordsTest, FailedSectionReadLeavesNoLength) {
    Open();
    auto r = MakeRecord(441, rng);
    const int32_t h = Add(r);
    FaultPlan plan;
    plan.call = HostCall::Read;
    plan.at = 2;
    SetFaultPlan(plan);
    EXPECT_TRUE(Get(h).empty());
    EXPECT_EQ(EngineError, ErrDos) << test::StatusText();
    ClearFaultPlan();
    EXPECT_EQ(Get(h), r);
}

// Records written through the engine are what the raw reader finds, in file order.
TEST_F(VarRecordsTest, RawReaderFindsWhatTheEngineWrote) {
    Open();
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> added;
    for (int i = 0; i < 30; ++i) {
        auto r = MakeRecord(4 + uint32_t(rng() % 900), rng);
        added.push_back({Add(r), r});
        if (i % 7 == 3) {
            // Free a record a little way back; later records reuse its sections.
            const auto victim = added.end() - 3;
            DeleteVarRecord(file, victim->first);
            ASSERT_TRUE(EngineOk) << test::StatusText();
            added.erase(victim);
        }
    }
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    std::sort(added.begin(), added.end());
    DosFile raw;
    InitDosFile(raw, "VAR.DAT");
    OpenDosFile(raw, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    std::vector<uint8_t> data(MaxVarRecordLength);
    int32_t position = 0;
    for (auto& [head, record] : added) {
        uint16_t length = 0;
        ReadRawVarRecord(raw, S, position, false, data.data(), length, MaxChainSections);
        ASSERT_TRUE(EngineOk) << test::StatusText();
        EXPECT_EQ(position, head);
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + length), record);
    }
    uint16_t length = 9;
    ReadRawVarRecord(raw, S, position, false, data.data(), length, MaxChainSections);
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(length, 0);
    CloseDosFile(raw);
}

// A shared file: GetVarRecord takes the read lock for the walk and gives it back, and keeps a
// lock the caller holds.
// What GetVarRecordFromHead gives for record n after GetRecord read its head into the
// caller's buffer, the head's bytes and the record sharing that one buffer (as the rebuild's key
// passes call it), set beside GetVarRecord's own result for the same number.
struct TwoReads {
    std::vector<uint8_t> plain, fromHead;
    int16_t plainCode = 0, fromHeadCode = 0;
};

TEST_F(VarRecordsTest, ReadFromAHeadAlreadyReadIsGetVarRecord) {
    auto both = [&](int32_t n) {
        TwoReads t;
        t.plain = Get(n);
        t.plainCode = EngineError;
        std::vector<uint8_t> buffer(MaxVarRecordLength + 8, 0xEE);
        GetRecord(file, n, buffer.data());
        EXPECT_TRUE(EngineOk) << test::StatusText();
        uint16_t length = 0xBEEF;
        GetVarRecordFromHead(file, n, buffer.data(), buffer.data(), length);
        t.fromHeadCode = EngineError;
        if (!EngineOk) {
            EXPECT_EQ(length, 0);
        }
        // A failed read may leave part of the chain in the buffer, as the plain one does.
        for (size_t i = std::max<size_t>(length, size_t(file->states[0]->slotLength));
             EngineOk && i < buffer.size(); ++i) {
            if (buffer[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i << " written beyond the record";
                break;
            }
        }
        buffer.resize(EngineOk ? length : 0);
        t.fromHead = buffer;
        // The same through slots read one by one: every slot up to the head, and only the
        // upper half of them (the rest of the chain read again).
        for (int32_t first : {1, (n + 1) / 2}) {
            SCOPED_TRACE(first);
            std::vector<uint8_t> window;
            SlotsRead slots;
            ReadSlots(file, first, n, window, slots);
            std::vector<uint8_t> data(MaxVarRecordLength + 8, 0xEE);
            uint16_t got = 0xBEEF;
            GetVarRecordFromSlots(file, n, slots, data.data(), got);
            EXPECT_EQ(EngineError, t.fromHeadCode);
            if (!EngineOk) {
                EXPECT_EQ(got, 0);
            }
            data.resize(EngineOk ? got : 0);
            EXPECT_EQ(data, t.fromHead);
        }
        return t;
    };
    // Sound records of one section, of several, and the longest, in two section lengths.
    for (int32_t s : {S, 21}) {
        SCOPED_TRACE(s);
        Open(s);
        for (uint32_t length : {4u, uint32_t(s - 6), uint32_t(s - 5), 441u, MaxVarRecordLength}) {
            SCOPED_TRACE(length);
            auto r = MakeRecord(length, rng);
            const int32_t n = Add(r);
            const TwoReads t = both(n);
            EXPECT_EQ(t.fromHeadCode, 0);
            EXPECT_EQ(t.fromHead, r);
            EXPECT_EQ(t.plain, r);
        }
    }
    // Damaged chains of one 441-byte record in sections 1..4 (head 4): the same result code and
    // the same bytes as the plain read.
    const struct {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        int16_t code;
    } damage[] = {
        {"continuation count beyond its area", 3 * S + S - 6, Le16(S - 6), ErrBrokenChain},
        {"head count beyond its area", 4 * S + S - 6, Le16(0xFFFF), ErrBrokenChain},
        {"cycle through a short section", 1 * S + S - 4, Le32(3), ErrBrokenChain},
        {"cycle of full sections", 2 * S + S - 4, Le32(3), 0},
        {"link beyond the file", 2 * S + S - 4, Le32(50), ErrShortRead},
        // Count 0 and a link to itself: the walk ends at the most sections a record can take.
        {"cycle of empty sections", 3 * S + S - 6, Cat(Le16(0), Le32(3)), ErrBrokenChain},
    };
    for (const auto& d : damage) {
        SCOPED_TRACE(d.name);
        Open();
        ASSERT_EQ(Add(MakeRecord(441, rng)), 4);
        Patch(DataPath(), d.at, d.bytes);
        const TwoReads t = both(4);
        EXPECT_EQ(t.plainCode, d.code);
        EXPECT_EQ(t.fromHeadCode, d.code);
        EXPECT_EQ(t.fromHead, t.plain);
    }
    // A failing read of a continuation leaves no length, as in the plain read.
    Open();
    auto r = MakeRecord(441, rng);
    const int32_t h = Add(r);
    std::vector<uint8_t> head(S);
    GetRecord(file, h, head.data());
    ASSERT_TRUE(EngineOk) << test::StatusText();
    FaultPlan plan;
    plan.call = HostCall::Read;
    plan.at = 1;
    SetFaultPlan(plan);
    std::vector<uint8_t> data(MaxVarRecordLength);
    uint16_t length = 0xBEEF;
    GetVarRecordFromHead(file, h, head.data(), data.data(), length);
    EXPECT_EQ(EngineError, ErrDos) << test::StatusText();
    EXPECT_EQ(length, 0);
    ClearFaultPlan();
    GetVarRecordFromHead(file, h, head.data(), data.data(), length);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    data.resize(length);
    EXPECT_EQ(data, r);
    // On a shared file the head is read again under the read lock: a head the caller read
    // before another station changed the record gives the record as it is now.
    CloseIndexedFile(file);
    OpenIndexedFile(file, "VAR", false, false, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    std::vector<uint8_t> stale = head;
    PutU16(stale.data() + S - 6, 0xFFFF);  // would be a broken chain if it were used
    data.assign(MaxVarRecordLength, 0);
    GetVarRecordFromHead(file, h, stale.data(), data.data(), length);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    data.resize(length);
    EXPECT_EQ(data, r);
    EXPECT_FALSE(HoldsReadLock(file));
}

// GetVarRecordFromSlots as GetVarRecord where the frame or a read decides: a failing read of a
// section the slots do not hold, a handle that is no open file, and a shared file, whose record
// is read again under the read lock however the slots read before look.
TEST_F(VarRecordsTest, ReadFromSlotsFailsAndSharesAsGetVarRecord) {
    Open();
    const auto r = MakeRecord(441, rng);
    const int32_t h = Add(r);
    ASSERT_EQ(h, 4);
    std::vector<uint8_t> window;
    SlotsRead whole;
    ASSERT_NO_FATAL_FAILURE(ReadSlots(file, 1, 4, window, whole));
    SlotsRead upper;  // the head and the continuation before it; 1 and 2 are read
    upper.first = 3;
    upper.count = 2;
    upper.bytes = window.data() + 2 * size_t(S);
    std::vector<uint8_t> data(MaxVarRecordLength, 0);
    uint16_t length = 0xBEEF;
    for (uint64_t at : {1u, 2u}) {
        SCOPED_TRACE(at);
        SetFaultPlan(FaultPlan{HostCall::Read, at, false, FaultKind::Fail, DosGeneralFailure});
        GetVarRecordFromSlots(file, h, upper, data.data(), length);
        const int16_t code = EngineError;
        const uint16_t dosCode = DosErrorCode;
        ClearFaultPlan();
        EXPECT_EQ(code, ErrDos);
        EXPECT_EQ(dosCode, DosGeneralFailure);
        EXPECT_EQ(length, 0);
        // The plain read reads the head and the continuation before it first.
        SetFaultPlan(FaultPlan{HostCall::Read, at + 2, false, FaultKind::Fail, DosGeneralFailure});
        EXPECT_TRUE(Get(h).empty());
        EXPECT_EQ(EngineError, code);
        EXPECT_EQ(DosErrorCode, dosCode);
        ClearFaultPlan();
    }
    GetVarRecordFromSlots(file, h, upper, data.data(), length);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + length), r);

    IndexedFile bogus;
    for (IndexedFile* handle : {static_cast<IndexedFile*>(nullptr), &bogus}) {
        length = 0xBEEF;
        GetVarRecordFromSlots(handle, h, upper, data.data(), length);
        EXPECT_EQ(EngineError, ErrBadHandle);
        EXPECT_EQ(length, 0);
    }

    CloseIndexedFile(file);
    OpenIndexedFile(file, "VAR", false, false, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    std::vector<uint8_t> stale = window;
    PutU16(stale.data() + 3 * size_t(S) + S - 6, 0xFFFF);  // a broken chain if it were used
    SlotsRead all;
    all.first = 1;
    all.count = 4;
    all.bytes = stale.data();
    data.assign(MaxVarRecordLength, 0);
    GetVarRecordFromSlots(file, h, all, data.data(), length);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + length), r);
    EXPECT_FALSE(HoldsReadLock(file));
}

// VarRecordWithinSlots against GetVarRecordFromSlots: where it answers, the same length and
// bytes, with the head's count; it answers every sound chain that lies whole among the slots
// and no other (a section outside them, any damage, a chain longer than the slots); it reads
// nothing and leaves the status as it found it.
TEST_F(VarRecordsTest, ARecordWithinTheSlotsIsWhatReadingFromThemGives) {
    const struct {
        const char* name;
        std::vector<uint32_t> lengths;  // records added in turn; the last is looked at
        int32_t firstSlot;              // the slots read start here (0: the last record's head)
        size_t at;                      // patch at this byte of the data file (0: none)
        std::vector<uint8_t> bytes;
        bool within;
    } cases[] = {
        {"one section of four bytes", {441, 4}, 1, 0, {}, true},
        {"a full head", {441, uint32_t(S - 6)}, 1, 0, {}, true},
        {"a head and one byte", {uint32_t(S - 5)}, 1, 0, {}, true},
        {"a listing record", {441}, 1, 0, {}, true},
        {"the longest record", {MaxVarRecordLength}, 1, 0, {}, true},
        {"the head alone among the slots", {441}, 0, 0, {}, false},
        {"two of four sections among the slots", {441}, 3, 0, {}, false},
        {"continuation count beyond its area", {441}, 1, 3 * S + S - 6, Le16(S - 6), false},
        {"head count beyond its area", {441}, 1, 4 * S + S - 6, Le16(0xFFFF), false},
        {"cycle through a short section", {441}, 1, 1 * S + S - 4, Le32(3), false},
        {"cycle of full sections", {441}, 1, 2 * S + S - 4, Le32(3), false},
        {"link beyond the slots", {441}, 1, 2 * S + S - 4, Le32(50), false},
        {"a link far beyond the file", {441}, 1, 2 * S + S - 4, Le32(0x7FFFFFFF), false},
        {"cycle of empty sections", {441}, 1, 3 * S + S - 6, Cat(Le16(0), Le32(3)), false},
        {"an empty head ending the chain", {441}, 1, 4 * S + S - 6, Cat(Le16(0), Le32(0)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        int32_t h = 0;
        for (uint32_t length : c.lengths) h = Add(MakeRecord(length, rng));
        if (c.at != 0) Patch(DataPath(), c.at, c.bytes);
        const int32_t first = c.firstSlot == 0 ? h : c.firstSlot;
        std::vector<uint8_t> window;
        SlotsRead slots;
        ASSERT_NO_FATAL_FAILURE(ReadSlots(file, first, h, window, slots));

        std::vector<uint8_t> want(MaxVarRecordLength + 8, 0xEE);
        uint16_t wantLength = 0;
        GetVarRecordFromSlots(file, h, slots, want.data(), wantLength);
        const bool read = EngineOk;
        want.resize(wantLength);

        // A status left by an earlier step stays as it is.
        Fail(ErrDuplicateKey);
        DosErrorCode = 5;
        DosErrorFunction = 0x3F;
        std::strcpy(DosErrorFile, "X.DAT");
        ResetHostCallCount();
        for (bool copy : {false, true}) {
            SCOPED_TRACE(copy);
            std::vector<uint8_t> data(MaxVarRecordLength + 8, 0xEE);
            uint16_t length = 0xBEEF, headCount = 0xBEEF;
            const bool within = VarRecordWithinSlots(file, h, slots, copy ? data.data() : nullptr,
                                                     length, headCount);
            EXPECT_EQ(within, c.within);
            EXPECT_FALSE(EngineOk);
            EXPECT_EQ(EngineError, ErrDuplicateKey);
            EXPECT_EQ(DosErrorCode, 5);
            EXPECT_EQ(DosErrorFunction, 0x3F);
            EXPECT_STREQ(DosErrorFile, "X.DAT");
            if (!within) continue;
            ASSERT_TRUE(read);
            EXPECT_EQ(length, wantLength);
            EXPECT_EQ(headCount, std::min<uint16_t>(GetU16(window.data() + (h - first) * S + S - 6),
                                                    wantLength));
            if (copy) {
                EXPECT_TRUE(std::all_of(data.begin() + length, data.end(),
                                        [](uint8_t b) { return b == 0xEE; }));
                data.resize(length);
                EXPECT_EQ(data, want);
            }
        }
        EXPECT_EQ(HostCallCount(), 0u);
        ResetStatus();
    }

    // Files whose reading GetVarRecordFromSlots does through the frame: a handle that is no
    // open file, a shared file, and no record buffer to hold a section.
    Open();
    const int32_t h = Add(MakeRecord(441, rng));
    std::vector<uint8_t> window;
    SlotsRead all;
    ASSERT_NO_FATAL_FAILURE(ReadSlots(file, 1, 4, window, all));
    uint16_t length = 0, headCount = 0;
    ASSERT_TRUE(VarRecordWithinSlots(file, h, all, nullptr, length, headCount));
    IndexedFile bogus;
    EXPECT_FALSE(VarRecordWithinSlots(nullptr, h, all, nullptr, length, headCount));
    EXPECT_FALSE(VarRecordWithinSlots(&bogus, h, all, nullptr, length, headCount));
    FreeVarRecBuffer();
    EXPECT_FALSE(VarRecordWithinSlots(file, h, all, nullptr, length, headCount));
    ASSERT_TRUE(CreateVarRecBuffer(64));  // shorter than a section
    EXPECT_FALSE(VarRecordWithinSlots(file, h, all, nullptr, length, headCount));
    FreeVarRecBuffer();
    ASSERT_TRUE(CreateVarRecBuffer(512));
    CloseIndexedFile(file);
    OpenIndexedFile(file, "VAR", false, false, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_FALSE(VarRecordWithinSlots(file, h, all, nullptr, length, headCount));
}

TEST_F(VarRecordsTest, SharedReadTakesAndReleasesTheReadLock) {
    Open();
    auto r = MakeRecord(441, rng);
    const int32_t h = Add(r);
    CloseIndexedFile(file);
    OpenIndexedFile(file, "VAR", false, false, false, true);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(Get(h), r);
    EXPECT_FALSE(HoldsReadLock(file));
    LockForReading(file);
    ASSERT_TRUE(EngineOk) << test::StatusText();
    EXPECT_EQ(Get(h), r);
    EXPECT_TRUE(HoldsReadLock(file));
    ReleaseLock(file);
    EXPECT_TRUE(EngineOk) << test::StatusText();
}

}  // namespace
}  // namespace kevsan
