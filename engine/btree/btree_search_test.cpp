// Key order and the bisection of one page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_internal.h"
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

// The search an insertion prepares for its tree's key width must answer as SearchPage does.
// In a page of one entry the answer is the comparison itself (found: equal, position 0:
// before, position 1: after), so the first table checks the order pair by pair: prefixes
// padded with zero bytes, differences at the bytes around each word boundary, unsigned bytes.
TEST(SearchPrepared, ComparesAsCompareKeysForEveryKeyWidth) {
    const std::string z(1, '\0');
    for (int width = 1; width <= MaxKeyLength; ++width) {
        std::vector<std::string> keys = {
            "", z, z + z, "A", "A" + z, "A" + z + z, "A" + z + "B", "\x7f", "\x80", "\xff", "B"};
        for (int at : {7, 8, 9, 15, 16, 17, 23, 24, 25, 29}) {
            for (char c : {'\0', '\x01', '\x7f', '\x80', '\xff'}) {
                std::string k(size_t(at), 'Q');
                k.push_back(c);
                keys.push_back(k);
                keys.push_back(k + "R");
            }
        }
        for (const std::string& a : keys) {
            if (a.size() > size_t(width)) continue;
            for (const std::string& b : keys) {
                if (b.size() > size_t(width)) continue;
                for (bool useRefs : {false, true}) {
                    for (int32_t refB : {4, 5, 6, INT32_MIN, INT32_MAX}) {
                        IndexPage page;
                        std::memset(page.image, 0xEE, sizeof page.image);  // bytes past lengths
                        SetPageCount(page, 1);
                        SetEntryDataRef(page, 1, refB);
                        EntryKey(page, 1)[0] = uint8_t(b.size());
                        std::memcpy(EntryKey(page, 1) + 1, b.data(), b.size());
                        auto ka = K(a);
                        const int c = CompareKeys(ka.data(), EntryKey(page, 1), 5, refB, useRefs);
                        const SearchResult r =
                            SearchPrepared(page, PrepareKey(ka.data(), 5, useRefs, uint8_t(width)));
                        const int got = r.found ? 0 : (r.position == 0 ? -1 : 1);
                        ASSERT_EQ(got, c) << "width " << width << ", " << a.size() << " bytes vs "
                                          << b.size() << " bytes, refs " << useRefs << "/" << refB;
                    }
                }
            }
        }
    }
}

// The prepared words are the key's bytes in big-endian order, zero past its length, whatever
// the bytes past the length hold; the key is read within its 31 bytes (the buffers below are
// exactly that long, so the sanitizer build sees any read beyond).
TEST(PrepareKey, WordsAreTheKeyBytesZeroPaddedWhateverFollowsTheLength) {
    for (int length = 0; length <= MaxKeyLength; ++length) {
        for (uint8_t noise : {uint8_t(0x00), uint8_t(0xEE), uint8_t(0xFF)}) {
            for (uint8_t last : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
                std::vector<uint8_t> key(1 + MaxKeyLength, noise);
                key[0] = uint8_t(length);
                for (int i = 1; i <= length; ++i) key[size_t(i)] = uint8_t(0x30 + i);
                if (length > 0) key[size_t(length)] = last;
                uint64_t want[4] = {};
                for (int i = 1; i <= length; ++i)
                    want[(i - 1) / 8] |= uint64_t(key[size_t(i)]) << (56 - 8 * ((i - 1) % 8));
                for (int width = std::max(length, 1); width <= MaxKeyLength; ++width) {
                    const PreparedKey k = PrepareKey(key.data(), 7, true, uint8_t(width));
                    for (int w = 0; w < 4; ++w)
                        ASSERT_EQ(k.words[w], want[w])
                            << "length " << length << ", word " << w << ", noise " << int(noise);
                    EXPECT_EQ(k.length, length);
                    EXPECT_EQ(k.wordCount, (width + 7) / 8);
                }
            }
        }
    }
}

// Pages of random keys over a few byte values (so that long common prefixes and zero bytes are
// frequent), searched for every entry and for random keys, at every key width.
TEST(SearchPrepared, AnswersAsSearchPageOnRandomPages) {
    std::mt19937 rng(2126);
    const uint8_t alphabet[] = {0x00, 0x01, 0x41, 0x42, 0x7f, 0x80, 0xff};
    for (int width = 1; width <= MaxKeyLength; ++width) {
        for (bool useRefs : {false, true}) {
            for (int count : {1, 2, 31, 61, 62}) {
                auto randomKey = [&] {
                    std::vector<uint8_t> k(31);
                    for (auto& b : k) b = uint8_t(rng());  // past the length: noise
                    k[0] = uint8_t(rng() % (width + 1));
                    for (int i = 1; i <= k[0]; ++i) k[size_t(i)] = alphabet[rng() % 7];
                    return k;
                };
                std::vector<std::pair<std::vector<uint8_t>, int32_t>> entries;
                for (int tries = 0; int(entries.size()) < count && tries < 10000; ++tries) {
                    auto k = randomKey();
                    const int32_t ref = int32_t(rng() % 8);
                    bool clash = false;
                    for (auto& e : entries)
                        clash = clash ||
                                CompareKeys(k.data(), e.first.data(), ref, e.second, useRefs) == 0;
                    if (!clash) entries.push_back({k, ref});
                }
                std::sort(entries.begin(), entries.end(), [&](auto& x, auto& y) {
                    return CompareKeys(x.first.data(), y.first.data(), x.second, y.second,
                                       useRefs) < 0;
                });
                IndexPage page;
                for (auto& b : page.image) b = uint8_t(rng());
                SetPageCount(page, uint16_t(entries.size()));
                for (size_t i = 0; i < entries.size(); ++i) {
                    SetEntryDataRef(page, int(i) + 1, entries[i].second);
                    std::memcpy(EntryKey(page, int(i) + 1), entries[i].first.data(), 31);
                }
                std::vector<std::pair<std::vector<uint8_t>, int32_t>> probes = entries;
                for (auto& e : entries) probes.push_back({e.first, e.second + 1});
                for (int i = 0; i < 200; ++i) probes.push_back({randomKey(), int32_t(rng() % 8)});
                int found = 0;
                for (auto& [k, ref] : probes) {
                    const SearchResult want = SearchPage(page, k.data(), ref, useRefs);
                    const SearchResult got =
                        SearchPrepared(page, PrepareKey(k.data(), ref, useRefs, uint8_t(width)));
                    found += want.found;
                    ASSERT_EQ(got.found, want.found) << "width " << width << ", count " << count;
                    ASSERT_EQ(got.position, want.position)
                        << "width " << width << ", count " << count;
                }
                EXPECT_GE(found, int(entries.size()));  // every entry is found as itself
            }
        }
    }
}

}  // namespace
}  // namespace kevsan
