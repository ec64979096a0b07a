// Random changes of an indexed file through the engine's public operations (adds and deletes
// of records and of keys in two indexes), with faults injected at random host calls, in the
// four ways a program can open the file: with and without a journal, unshared and shared.
// After every operation that fails, the file is closed and looked at on disk: it must be as
// before the operation, as after it, or marked modified (its data header's flag set, so that it
// is refused until a rebuild), never a damaged or different file behind a clean flag. Without
// faults every operation must succeed and the file must hold exactly what a model holds.
//
// Bounded for CI; KEVSAN_ENGINE_FAULT_OPS sets the operations per way of opening (default 200)
// and KEVSAN_ENGINE_FAULT_SEED the first seed. The test prints its figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"
#include "engine/btree/page_pool.h"
#include "engine/engine_state.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "testsupport/engine_fixture.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::ReadFileBytes;
using test::StatusText;
using test::WriteFileBytes;

constexpr int32_t RecordLength = 32;
constexpr uint16_t Keys = 2;
constexpr int KeyLength[Keys + 1] = {0, 8, 6};
const char* const Files[] = {"F.DAT", "F.IX", "F.DIA"};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

// What the file should hold: records by number, and the entries of each index.
struct Model {
    std::map<int32_t, std::vector<uint8_t>> records;
    std::set<std::pair<std::string, int32_t>> keys[Keys + 1];
    // The data file's free chain (back() is its head) and slots used: the number the next add
    // gets.
    std::vector<int32_t> freeChain;
    int32_t slotsUsed = 0;
    int32_t NextRecord() const { return freeChain.empty() ? slotsUsed + 1 : freeChain.back(); }
    void Added(int32_t n, const std::vector<uint8_t>& record) {
        if (freeChain.empty())
            slotsUsed += 1;
        else
            freeChain.pop_back();
        records[n] = record;
    }
    void Deleted(int32_t n) {
        records.erase(n);
        freeChain.push_back(n);
    }
};

struct Figures {
    uint64_t operations = 0, faultsPlanned = 0, faultsHit = 0, failed = 0;
    uint64_t asBefore = 0, asAfter = 0, marked = 0, unsafe = 0, absorbed = 0;
    std::map<int, uint64_t> codes;
};

enum class Op { AddRecord, DeleteRecord, AddKey, DeleteKey };

struct Way {
    const char* name;
    bool journal;
    bool shared;
};

void PrintTo(const Way& w, std::ostream* os) {
    *os << w.name;
}

class EngineFaults : public ::testing::TestWithParam<Way> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::StartCleanEngine());
        if (GetParam().shared) {
            // A station of the file-sharing driver, as a program sharing the file runs.
            StopEngine();
            StationNumber = 1;
            StartEngine(2, MinimumPoolRequest, 0);
            ASSERT_TRUE(EngineOk) << StatusText();
        }
    }
    void TearDown() override {
        if (file_ != nullptr) CloseIndexedFile(file_);
        EXPECT_TRUE(test::StopCleanEngine());
    }

    bool Open() {
        file_ = nullptr;
        OpenIndexedFile(file_, "F", false, false, GetParam().journal, GetParam().shared);
        return EngineOk;
    }
    void Lock() {
        if (GetParam().shared) test::TakeWriteLock(file_);
    }
    void Unlock() {
        if (GetParam().shared) ReleaseLock(file_);
    }
    // Closes with no fault planned; a close that fails still releases the handle at last.
    void Close() {
        ClearFaultPlan();
        ResetStatus();
        CloseIndexedFile(file_);
        if (!EngineOk) {
            ResetStatus();
            CloseAllIndexedFiles();
        }
        file_ = nullptr;
        ResetStatus();
    }

    // The component files as they are; a missing file is left out.
    std::map<std::string, std::vector<uint8_t>> Snapshot() {
        std::map<std::string, std::vector<uint8_t>> s;
        for (const char* f : Files)
            if (test::FileExists(f)) s[f] = ReadFileBytes(f);
        return s;
    }
    void Restore(const std::map<std::string, std::vector<uint8_t>>& s) {
        for (const char* f : Files) {
            auto it = s.find(f);
            if (it == s.end())
                std::remove(f);
            else
                WriteFileBytes(f, it->second);
        }
    }

    // The file as the engine reads it back: "" when it holds exactly the model, else what
    // differs.
    std::string Differs(const Model& m) {
        if (UsedRecordCount(file_) != int32_t(m.records.size()))
            return "record count " + std::to_string(UsedRecordCount(file_));
        std::vector<uint8_t> got(RecordLength);
        for (const auto& [n, bytes] : m.records) {
            GetRecord(file_, n, got.data());
            if (!EngineOk || got != bytes) return "record " + std::to_string(n);
        }
        for (uint16_t k = 1; k <= Keys; ++k) {
            TreeCheck check = CheckKeyTree(file_, k);
            if (!check.ok()) return "key " + std::to_string(k) + ": " + check.problem;
            std::set<std::pair<std::string, int32_t>> entries;
            for (const TreeEntry& e : check.entries) entries.insert({e.key, e.dataRef});
            if (entries != m.keys[k]) return "entries of key " + std::to_string(k);
        }
        return "";
    }

    IndexedFile* file_ = nullptr;
};

TEST_P(EngineFaults, EveryFailedChangeLeavesTheFileAsBeforeAsAfterOrMarked) {
    const Way& way = GetParam();
    test::TestDir dir;
    const uint64_t ops = EnvNumber("KEVSAN_ENGINE_FAULT_OPS", 200);
    const uint64_t seed =
        EnvNumber("KEVSAN_ENGINE_FAULT_SEED", 17) + (way.journal ? 1 : 0) + (way.shared ? 2 : 0);
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    ASSERT_TRUE(test::MakeIndexedFile("F", RecordLength, {{8, false}, {6, true}}));
    ASSERT_TRUE(Open()) << StatusText();
    Model model;
    Figures fig;
    int32_t nextKey = 1;
    auto makeKey = [&](uint16_t k) {
        char text[16];
        std::snprintf(text, sizeof text, "%0*d", KeyLength[k], nextKey++);
        // Key 2 allows duplicates: its values repeat.
        std::string key = text;
        if (k == 2) key = key.substr(0, 3) + "000";
        return std::pair<std::string, int32_t>{key, int32_t(rng() % 100000) + nextKey * 100000};
    };
    // Without faults: trees of a few pages, so that adds split pages and deletes merge them.
    Lock();
    for (int i = 0; i < 150; ++i) {
        for (uint16_t k = 1; k <= Keys; ++k) {
            const auto entry = makeKey(k);
            AddKey(file_, k, entry.second, entry.first);
            ASSERT_TRUE(EngineOk) << StatusText();
            model.keys[k].insert(entry);
        }
        if (i % 3 == 0) {
            std::vector<uint8_t> record(RecordLength, uint8_t(i));
            std::memset(record.data(), 0, 4);
            int32_t n = 0;
            AddRecord(file_, n, record.data());
            ASSERT_TRUE(EngineOk) << StatusText();
            ASSERT_EQ(n, model.NextRecord());
            model.Added(n, record);
        }
    }
    ASSERT_EQ(Differs(model), "");
    Unlock();

    for (uint64_t step = 0; step < ops; ++step) {
        SCOPED_TRACE("operation " + std::to_string(step));
        // Choose an operation the model says is valid; deletes need something to delete.
        Op op = Op(rng() % 4);
        if (op == Op::DeleteRecord && model.records.empty()) op = Op::AddRecord;
        const uint16_t k = uint16_t(1 + rng() % Keys);
        if (op == Op::DeleteKey && model.keys[k].empty()) op = Op::AddKey;
        // Records first grow the file, then come and go.
        if (model.records.size() > 300 && op == Op::AddRecord) op = Op::DeleteRecord;

        Model after = model;
        std::vector<uint8_t> record(RecordLength);
        int32_t victim = 0;
        std::pair<std::string, int32_t> entry;
        switch (op) {
            case Op::AddRecord:
                for (int i = 4; i < RecordLength; ++i) record[size_t(i)] = uint8_t(rng());
                after.Added(model.NextRecord(), record);
                break;
            case Op::DeleteRecord: {
                auto it = model.records.begin();
                std::advance(it, long(rng() % model.records.size()));
                victim = it->first;
                after.Deleted(victim);
                break;
            }
            case Op::AddKey:
                entry = makeKey(k);
                after.keys[k].insert(entry);
                break;
            case Op::DeleteKey: {
                auto it = model.keys[k].begin();
                std::advance(it, long(rng() % model.keys[k].size()));
                entry = *it;
                after.keys[k].erase(entry);
                break;
            }
        }

        const bool fault = rng() % 100 < 40;
        std::map<std::string, std::vector<uint8_t>> before;
        Lock();
        ASSERT_TRUE(EngineOk) << StatusText();
        if (fault) {
            // The files as they are before the operation, with the in-memory state written.
            Unlock();
            if (!way.journal) FlushFile(file_);
            ASSERT_TRUE(EngineOk) << StatusText();
            before = Snapshot();
            Lock();
            FaultPlan plan;
            // Most operations make a few host calls; a journaled split makes a few dozen.
            plan.at = 1 + (rng() % 4 == 0 ? rng() % 24 : rng() % 4);
            plan.persistent = rng() % 2 == 0;
            plan.kind = rng() % 3 == 0 ? FaultKind::Short : FaultKind::Fail;
            plan.dosError = DosGeneralFailure;
            SetFaultPlan(plan);
            ++fig.faultsPlanned;
        }
        int32_t added = 0;
        switch (op) {
            case Op::AddRecord:
                AddRecord(file_, added, record.data());
                break;
            case Op::DeleteRecord:
                DeleteRecord(file_, victim);
                break;
            case Op::AddKey:
                AddKey(file_, k, entry.second, entry.first);
                break;
            case Op::DeleteKey:
                DeleteKey(file_, k, entry.second, entry.first);
                break;
        }
        const bool ok = EngineOk;
        const int16_t code = EngineError;
        const bool hit = fault && FaultHits() > 0;
        ClearFaultPlan();
        ++fig.operations;
        if (hit) ++fig.faultsHit;
        if (ok) {
            if (op == Op::AddRecord) {
                ASSERT_EQ(added, model.NextRecord());
            }
            if (hit) ++fig.absorbed;
            model = after;
            ResetStatus();
            if (step % 50 == 49) {
                ASSERT_EQ(Differs(model), "");
            }
            Unlock();
            ASSERT_TRUE(EngineOk) << StatusText();
            continue;
        }
        ASSERT_TRUE(hit) << "failed without a fault: " << code << " " << ResultMeaning(code);
        ++fig.failed;
        ++fig.codes[code];
        ResetStatus();
        Unlock();
        Close();

        if (ReadFileBytes("F.DAT")[20] == 1) {
            // Refused until a rebuild; the test puts the files back as they were instead.
            ++fig.marked;
            Restore(before);
            ASSERT_TRUE(Open()) << StatusText();
            continue;
        }
        ASSERT_TRUE(Open()) << "a file with a clean flag that does not open: " << StatusText();
        Lock();
        ASSERT_TRUE(EngineOk) << StatusText();
        const std::string asBefore = Differs(model);
        const std::string asAfter = Differs(after);
        Unlock();
        if (asBefore.empty()) {
            ++fig.asBefore;
        } else if (asAfter.empty()) {
            ++fig.asAfter;
            model = after;
        } else {
            ++fig.unsafe;
            ADD_FAILURE() << "failed with " << code << " (" << ResultMeaning(code)
                          << "), file neither as before (" << asBefore << ") nor as after ("
                          << asAfter << ") behind a clean flag";
            Close();
            Restore(before);
            ASSERT_TRUE(Open()) << StatusText();
        }
    }
    Lock();
    EXPECT_EQ(Differs(model), "");
    Unlock();
    Close();

    std::string codes;
    for (const auto& [c, n] : fig.codes) codes += " " + std::to_string(c) + "x" + std::to_string(n);
    std::printf(
        "[ engine faults ] %s: %llu operations, %llu faults planned, %llu hit, %llu "
        "failed (as before %llu, as after %llu, marked modified %llu, unsafe %llu), "
        "%llu absorbed; codes%s\n",
        way.name, (unsigned long long)fig.operations, (unsigned long long)fig.faultsPlanned,
        (unsigned long long)fig.faultsHit, (unsigned long long)fig.failed,
        (unsigned long long)fig.asBefore, (unsigned long long)fig.asAfter,
        (unsigned long long)fig.marked, (unsigned long long)fig.unsafe,
        (unsigned long long)fig.absorbed, codes.c_str());
    EXPECT_EQ(fig.unsafe, 0u);
    EXPECT_GT(fig.failed, ops / 10);
}

INSTANTIATE_TEST_SUITE_P(Ways, EngineFaults,
                         ::testing::Values(Way{"unshared, no journal", false, false},
                                           Way{"unshared, journal", true, false},
                                           Way{"shared, no journal", false, true},
                                           Way{"shared, journal", true, true}),
                         [](const auto& info) {
                             return std::string(info.param.shared ? "Shared" : "Unshared") +
                                    (info.param.journal ? "Journal" : "NoJournal");
                         });

}  // namespace
}  // namespace kevsan
