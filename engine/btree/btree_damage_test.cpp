// A damaged index ends an add or delete with ErrIndexDamaged: no crash, no endless descent.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/open_close.h"
#include "engine/status.h"
#include "testsupport/engine_fixture.h"

namespace kevsan::test {
namespace {

// The file D has one key of length 11: rows of one 1246-byte page slot, entries of 20 bytes.
constexpr size_t Row = 62 * 11 + 564;
constexpr size_t Entry = 20;

struct Damage {
    const char* name;
    // Changes the index image; root is the root page, left the root's leftChild.
    std::function<void(std::vector<uint8_t>&, int32_t root, int32_t left)> apply;
};

size_t PageAt(int32_t p) {
    return size_t(p) * Row;
}

enum class Mode : uint8_t { Plain, Journal };
void PrintTo(Mode mode, std::ostream* os) {
    *os << (mode == Mode::Journal ? "opened with the journal" : "opened without a journal");
}

class DamagedIndex : public EngineTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(DamagedIndex, AddAndDeleteReportTheDamage) {
    const bool journal = GetParam() == Mode::Journal;
    {
        IndexedFile* file = MakeAndOpen("D", 24, {{11, false}});
        ASSERT_NE(file, nullptr) << StatusText();
        ShapeBuilder b(file, 1, 6);
        ASSERT_TRUE(b.Build(Inner({Inner(32, Leaf(31)), Inner(32, Leaf(31))})));
        CloseIndexedFile(file);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    const std::vector<uint8_t> sound = ReadFileBytes("D.IX");
    const std::vector<uint8_t> data = ReadFileBytes("D.DAT");
    const int32_t root = GetI32(&sound[16]);
    const int32_t left = GetI32(&sound[PageAt(root) + 2]);

    const Damage damages[] = {
        {"root count above 62", [](auto& ix, int32_t r, int32_t) { PutU16(&ix[PageAt(r)], 63); }},
        {"inner page with no entries",
         [](auto& ix, int32_t, int32_t l) { PutU16(&ix[PageAt(l)], 0); }},
        {"child 0 in an inner page",
         [](auto& ix, int32_t r, int32_t) { PutI32(&ix[PageAt(r) + 6 + 4], 0); }},
        {"child beyond the pages handed out",
         [](auto& ix, int32_t r, int32_t) { PutI32(&ix[PageAt(r) + 6 + 4], 9999); }},
        {"cycle of child pointers",
         [](auto& ix, int32_t r, int32_t l) { PutI32(&ix[PageAt(l) + 2], r); }},
        {"key longer than the key's length",
         [](auto& ix, int32_t r, int32_t) { ix[PageAt(r) + 6 + 8] = 200; }},
        {"negative child in an inner page",
         [](auto& ix, int32_t r, int32_t) { PutI32(&ix[PageAt(r) + 6 + 4], -3); }},
        // The first leaf (the path of both changes), damaged in its last entry: the whole
        // page is checked, not just the entries the search meets.
        {"child in a leaf",
         [](auto& ix, int32_t, int32_t l) {
             PutI32(&ix[PageAt(GetI32(&ix[PageAt(l) + 2])) + 6 + 30 * Entry + 4], 1);
         }},
        {"key in a leaf one byte longer than the key's length",
         [](auto& ix, int32_t, int32_t l) {
             ix[PageAt(GetI32(&ix[PageAt(l) + 2])) + 6 + 30 * Entry + 8] = 12;
         }},
    };
    for (const Damage& d : damages) {
        for (bool add : {true, false}) {
            SCOPED_TRACE(std::string(d.name) + (add ? ", add" : ", delete"));
            std::vector<uint8_t> ix = sound;
            d.apply(ix, root, left);
            WriteFileBytes("D.IX", ix);
            WriteFileBytes("D.DAT", data);
            IndexedFile* file = nullptr;
            OpenIndexedFile(file, "D", false, false, journal, false);
            ASSERT_TRUE(EngineOk) << StatusText();
            const int32_t count = file->states[1]->entryCount;
            if (add)
                AddKey(file, 1, 5, NumKey(5));
            else
                DeleteKey(file, 1, 1, NumKey(10));
            EXPECT_FALSE(EngineOk);
            EXPECT_EQ(EngineError, ErrIndexDamaged) << StatusText();
            EXPECT_EQ(file->states[1]->entryCount, count);
            if (journal) {
                EXPECT_EQ(FileSize("D.DIA"), 1);
            }
            CloseIndexedFile(file);
            ResetStatus();
            // Without a journal the damage found by a change holds the file for a rebuild: its
            // data header stays marked modified. The journal protects a journaled file.
            EXPECT_EQ(ReadFileBytes("D.DAT")[20], journal ? 0 : 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DamagedIndex, ::testing::Values(Mode::Plain, Mode::Journal),
                         [](const auto& info) {
                             return info.param == Mode::Journal ? "journal" : "plain";
                         });

}  // namespace
}  // namespace kevsan::test
