// Key order and the bisection of one page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/page_pool.h"

namespace kevsan {
namespace {

std::vector<uint8_t> K(const std::string& s) {
    std::vector<uint8_t> k(31, 0xEE);  // bytes past the length must never count
    k[0] = uint8_t(s.size());
    std::memcpy(k.data() + 1, s.data(), s.size());
    return k;
}

struct CompareCase {
    std::string a, b;
    int32_t refA, refB;
    bool useRefs;
    int expected;
};

TEST(CompareKeys, OrdersBytewiseUnsignedShorterFirstThenByReference) {
    const CompareCase cases[] = {
        {"AB", "ABC", 0, 0, false, -1}, {"ABC", "ABD", 0, 0, false, -1},
        {"ABD", "ABC", 0, 0, false, 1}, {"", "A", 0, 0, false, -1},
        {"", "", 0, 0, false, 0},       {"\x80", "\x7f", 0, 0, false, 1},
        {"a", "B", 0, 0, false, 1},  // no case folding
        {"X", "X", 5, 9, true, -1},     {"X", "X", 9, 5, true, 1},
        {"X", "X", 7, 7, true, 0},      {"X", "X", 5, 9, false, 0},
        {"XA", "X", 1, 9, true, 1},  // keys decide before references
    };
    for (const CompareCase& c : cases) {
        auto a = K(c.a);
        auto b = K(c.b);
        EXPECT_EQ(CompareKeys(a.data(), b.data(), c.refA, c.refB, c.useRefs), c.expected)
            << "'" << c.a << "'/" << c.refA << " vs '" << c.b << "'/" << c.refB;
    }
}

TEST(CompareKeys, IgnoresBytesAfterTheLength) {
    auto a = K("AB");
    auto b = K("AB");
    a[3] = 'Z';
    b[3] = 'A';
    EXPECT_EQ(CompareKeys(a.data(), b.data(), 0, 0, false), 0);
}

IndexPage PageOf(const std::vector<std::pair<std::string, int32_t>>& entries) {
    IndexPage page{};
    SetPageCount(page, uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const int e = int(i) + 1;
        SetEntryDataRef(page, e, entries[i].second);
        auto k = K(entries[i].first);
        std::memcpy(EntryKey(page, e), k.data(), k.size());
    }
    return page;
}

struct SearchCase {
    std::string key;
    int32_t ref;
    bool useRefs;
    bool found;
    int position;
};

TEST(SearchPage, FindsEqualEntriesOrThePlaceAfterWhichAKeyBelongs) {
    const IndexPage page = PageOf({{"B", 1}, {"D", 2}, {"F", 3}, {"X", 5}, {"X", 9}, {"Z", 4}});
    const SearchCase cases[] = {
        {"A", 0, true, false, 0},  // before entry 1
        {"", 0, true, false, 0},   // the empty key sorts first
        {"B", 1, true, true, 1},   {"C", 0, true, false, 1},
        {"F", 3, true, true, 3},   {"X", 7, true, false, 4},  // after X/5, before X/9
        {"X", 9, true, true, 5},   {"X", 1, true, false, 3},
        {"ZZ", 0, true, false, 6},  // after the last entry
        {"Z", 4, true, true, 6},
    };
    for (const SearchCase& c : cases) {
        auto k = K(c.key);
        const SearchResult r = SearchPage(page, k.data(), c.ref, c.useRefs);
        EXPECT_EQ(r.found, c.found) << c.key << "/" << c.ref;
        EXPECT_EQ(r.position, c.position) << c.key << "/" << c.ref;
    }
}

TEST(SearchPage, WithoutReferencesFindsTheKeyWhateverItsReference) {
    const IndexPage page = PageOf({{"A", 3}, {"X", 5}, {"Y", 6}});
    for (int32_t ref : {0, 5, 7, -1}) {
        auto k = K("X");
        const SearchResult r = SearchPage(page, k.data(), ref, false);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.position, 2);
    }
}

TEST(SearchPage, OneEntryAndFullPages) {
    const IndexPage one = PageOf({{"M", 1}});
    auto a = K("A"), m = K("M"), z = K("Z");
    EXPECT_EQ(SearchPage(one, a.data(), 0, false).position, 0);
    EXPECT_TRUE(SearchPage(one, m.data(), 0, false).found);
    EXPECT_EQ(SearchPage(one, z.data(), 0, false).position, 1);

    std::vector<std::pair<std::string, int32_t>> entries;
    for (int i = 0; i < MaxPageEntries; ++i) entries.push_back({std::to_string(100 + 2 * i), i});
    const IndexPage full = PageOf(entries);
    for (int i = 0; i < MaxPageEntries; ++i) {
        auto hit = K(std::to_string(100 + 2 * i));
        auto miss = K(std::to_string(101 + 2 * i));
        const SearchResult h = SearchPage(full, hit.data(), 0, false);
        EXPECT_TRUE(h.found);
        EXPECT_EQ(h.position, i + 1);
        const SearchResult g = SearchPage(full, miss.data(), 0, false);
        EXPECT_FALSE(g.found);
        EXPECT_EQ(g.position, i + 1);
    }
}

TEST(SearchPage, AnEmptyPageAnswersBeforeTheFirstEntry) {
    const IndexPage empty{};
    auto k = K("A");
    const SearchResult r = SearchPage(empty, k.data(), 0, true);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.position, 0);
}

}  // namespace
}  // namespace kevsan
