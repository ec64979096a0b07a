// Long seeded random runs of AddKey and DeleteKey against an ordered model, with the whole
// tree and free chain checked after every step.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_test_support.h"
#include "engine/status.h"
#include "testsupport/engine_fixture.h"

namespace kevsan::test {
namespace {

struct KeyModel {
    uint8_t length;
    bool duplicates;
    std::string alphabet;  // small alphabets make long runs of equal keys
    int refRange;          // data references 1..refRange
    // Entries as the index orders them: by key bytes (unsigned, shorter first), then reference
    // (only with duplicates; without, the set holds at most one entry per key).
    std::set<std::pair<std::string, int32_t>> entries;

    // The index's listing equals the model's, or the first place where they differ.
    std::string Differs(const std::vector<TreeEntry>& listing) const {
        if (listing.size() != entries.size())
            return "index holds " + std::to_string(listing.size()) + ", model " +
                   std::to_string(entries.size());
        size_t i = 0;
        for (const auto& e : entries) {
            if (listing[i].key != e.first || listing[i].dataRef != e.second)
                return "entry " + std::to_string(i) + " is '" + listing[i].key + "'/" +
                       std::to_string(listing[i].dataRef) + ", model '" + e.first + "'/" +
                       std::to_string(e.second);
            ++i;
        }
        return "";
    }
    bool HasKey(const std::string& key) const {
        auto it = entries.lower_bound({key, INT32_MIN});
        return it != entries.end() && it->first == key;
    }
};

struct RunConfig {
    const char* name;
    bool journal;
    int steps;
    uint32_t seed;
    uint16_t onlyKey;  // 0: every key in turn
    int growAdds;      // percent of adds while growing
    int minDepth;      // the run must reach a tree of this many levels
};

void PrintTo(const RunConfig& c, std::ostream* os) {
    *os << c.name << ": " << c.steps << " steps, seed " << c.seed
        << (c.journal ? ", journal" : ", no journal") << ", key "
        << (c.onlyKey == 0 ? std::string("each in turn") : std::to_string(c.onlyKey)) << ", "
        << c.growAdds << "% adds while growing, at least " << c.minDepth << " levels";
}

class ModelRun : public EngineTest, public ::testing::WithParamInterface<RunConfig> {};

std::string RandomKey(std::mt19937& rng, const KeyModel& m) {
    // Mostly full-length keys, some shorter ones (prefixes of others) and the empty key.
    std::uniform_int_distribution<int> lengthPick(0, 9);
    int len = m.length;
    const int p = lengthPick(rng);
    if (p == 0) len = 0;
    if (p == 1 && m.length > 1) len = 1 + int(rng() % (m.length - 1));
    std::string key;
    for (int i = 0; i < len; ++i) key += m.alphabet[rng() % m.alphabet.size()];
    return key;
}

TEST_P(ModelRun, MatchesAnOrderedModelAfterEveryStep) {
    const RunConfig& cfg = GetParam();
    std::vector<KeyModel> models = {
        {1, false, std::string("AB\x7f\x80\xff", 5), 1000, {}},
        {1, true, "AB", 400, {}},
        {11, true, "AB", 3000, {}},
        {11, false, "ABC", 100000, {}},
        {30, false, "AB", 100000, {}},
        {30, true, "A", 2000, {}},
    };
    OpenOptions options;
    options.journal = cfg.journal;
    IndexedFile* file = MakeAndOpen(
        "MODEL", 40, {{1, false}, {1, true}, {11, true}, {11, false}, {30, false}, {30, true}},
        options);
    ASSERT_NE(file, nullptr) << StatusText();
    std::mt19937 rng(cfg.seed);
    int adds = 0, deletes = 0, refused = 0, missing = 0;
    int maxDepth = 0;
    bool sawFreePages = false;

    for (int step = 0; step < cfg.steps; ++step) {
        const uint16_t keyNo = cfg.onlyKey != 0 ? cfg.onlyKey : uint16_t(1 + rng() % models.size());
        KeyModel& m = models[keyNo - 1];
        // Grow in the first half of the run, shrink in the second.
        const bool growing = step < cfg.steps / 2;
        const bool add = int(rng() % 100) < (growing ? cfg.growAdds : 30);
        std::string key;
        int32_t ref = 0;
        int16_t expected = 0;
        if (add) {
            key = RandomKey(rng, m);
            ref = int32_t(1 + rng() % uint32_t(m.refRange));
            const bool present = m.duplicates ? m.entries.count({key, ref}) != 0 : m.HasKey(key);
            expected = present ? ErrDuplicateKey : 0;
            AddKey(file, keyNo, ref, key);
            if (!present) m.entries.insert({key, ref});
            ++(present ? refused : adds);
        } else if (!m.entries.empty() && rng() % 8 != 0) {
            auto it = std::next(m.entries.begin(), long(rng() % m.entries.size()));
            key = it->first;
            ref = it->second;
            if (!m.duplicates && rng() % 2 == 0) ref = -7;  // any reference deletes it
            DeleteKey(file, keyNo, ref, key);
            m.entries.erase(it);
            ++deletes;
        } else {
            key = RandomKey(rng, m);
            ref = int32_t(1 + rng() % uint32_t(m.refRange));
            const bool present = m.duplicates ? m.entries.count({key, ref}) != 0 : m.HasKey(key);
            if (present) continue;
            expected = ErrKeyNotFound;
            DeleteKey(file, keyNo, ref, key);
            ++missing;
        }
        ASSERT_EQ(EngineError, expected)
            << "step " << step << (add ? " add" : " delete") << " key " << keyNo << " '" << key
            << "'/" << ref << ": " << StatusText();
        TreeCheck check = CheckKeyTree(file, keyNo);
        ASSERT_TRUE(check.ok()) << "step " << step << ": " << check.problem;
        ASSERT_EQ(m.Differs(check.entries), "") << "step " << step;
        ASSERT_EQ(file->states[keyNo]->entryCount, int32_t(m.entries.size()));
        if (check.depth > maxDepth) maxDepth = check.depth;
        if (!check.freePages.empty()) sawFreePages = true;
    }
    // The run must have reached the interesting shapes: several levels and freed pages.
    EXPECT_GE(maxDepth, cfg.minDepth);
    EXPECT_TRUE(sawFreePages);
    EXPECT_GT(adds, cfg.steps / 3);
    EXPECT_GT(deletes, cfg.steps / 5);
    EXPECT_GT(refused, 0);
    EXPECT_GT(missing, 0);

    // What the pool held reaches the file: reopened, every tree is the model's.
    CloseIndexedFile(file);
    ASSERT_TRUE(EngineOk) << StatusText();
    OpenIndexedFile(file, "MODEL", false, false, cfg.journal, false);
    ASSERT_TRUE(EngineOk) << StatusText();
    for (uint16_t k = 1; k <= models.size(); ++k) {
        TreeCheck check = CheckKeyTree(file, k);
        EXPECT_TRUE(check.ok()) << check.problem;
        EXPECT_EQ(models[k - 1].Differs(check.entries), "") << "key " << k;
    }
    CloseIndexedFile(file);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelRun,
                         ::testing::Values(RunConfig{"everyKey", false, 16000, 1, 0, 70, 2},
                                           RunConfig{"deep", false, 12000, 20240607, 3, 90, 3},
                                           RunConfig{"journal", true, 1500, 7, 0, 80, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kevsan::test
