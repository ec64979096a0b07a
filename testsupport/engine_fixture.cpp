// Clean engine start and stop for tests, and one-call creation of indexed files.
#include "testsupport/engine_fixture.h"

#include "engine/btree/page_pool.h"
#include "engine/net/net_driver.h"
#include "engine/net/station.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"

namespace kevsan::test {

void ResetTestState() {
    ClearFaultPlan();
    SetHeapBudget(DefaultHeapBudget);
    ResetStatus();
}

std::string StatusText() {
    return std::to_string(EngineError) + " (" + ResultMeaning(EngineError) + ")";
}

void FailHostCallsFrom(uint64_t at, bool persistent) {
    if (at == 0) return;
    FaultPlan plan;
    plan.at = at;
    plan.persistent = persistent;
    plan.kind = FaultKind::Fail;
    plan.dosError = DosGeneralFailure;
    SetFaultPlan(plan);
}

int OpenFileCount() {
    int n = 0;
    for (OpenFileEntry* e = OpenFiles; e != nullptr; e = e->next) ++n;
    return n;
}

void TakeWriteLock(IndexedFile* file) {
    ResetStatus();
    if (file == nullptr || file->station == nullptr) return;
    TakeWriterLocks(file);
    if (!EngineOk) return;
    // Holding the whole table, the station may read and clear its own slot.
    bool markerPresent = false;
    ChangeSet slot;
    uint8_t head[3];
    ReadDosAt(file->journalFile, 0, 3, head);
    markerPresent = EngineOk && GetU16(head + 1) == 2000;
    if (EngineOk && markerPresent) {
        ReadDosAt(file->journalFile,
                  int32_t(TableOffset) + int32_t(StationNumber) * file->station->slotSize,
                  file->station->slotSize, slot.bytes);
    }
    if (EngineOk) {
        if (!markerPresent || file->station->refreshPending) slot = ChangeSet::Complete();
        file->station->refreshPending = false;
        ApplyChanges(file, slot);
    }
    if (!EngineOk) {
        DropWriterLocks(file);
        return;
    }
    file->station->writeLocked = true;
}

::testing::AssertionResult StartCleanEngine() {
    InitEngineModule();
    ResetTestState();
    if (EngineStarted) StopEngine();
    if (EngineStarted)
        return ::testing::AssertionFailure() << "engine left started: " << StatusText();
    int32_t pages = StartEngine(0, MinimumPoolRequest, 0);
    if (!EngineOk) return ::testing::AssertionFailure() << "StartEngine failed: " << StatusText();
    if (pages != MinimumPoolPages)
        return ::testing::AssertionFailure() << "StartEngine gave " << pages << " pages";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult StopCleanEngine() {
    ClearFaultPlan();
    SetHeapBudget(DefaultHeapBudget);
    int left = OpenFileCount();
    bool wasStarted = EngineStarted;
    if (wasStarted) StopEngine();
    bool stopped = !EngineStarted && (!wasStarted || EngineOk);
    std::string status = StatusText();
    ResetTestState();
    if (left != 0) return ::testing::AssertionFailure() << left << " file(s) were left open";
    if (!stopped) return ::testing::AssertionFailure() << "StopEngine failed: " << status;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MakeIndexedFile(const std::string& name, int32_t recordLength,
                                           std::initializer_list<KeySpec> keys) {
    KeyDescriptor descriptors[MaxKeys] = {};
    int n = 0;
    for (const KeySpec& k : keys) {
        if (n == MaxKeys) break;
        descriptors[n].keyLength = k.length;
        descriptors[n].duplicates = k.duplicates ? 1 : 0;
        ++n;
    }
    CreateIndexedFile(name, recordLength, uint16_t(keys.size()), descriptors);
    if (!EngineOk)
        return ::testing::AssertionFailure()
               << "CreateIndexedFile(" << name << ") failed: " << StatusText();
    return ::testing::AssertionSuccess();
}

IndexedFile* MakeAndOpen(const std::string& name, int32_t recordLength,
                         std::initializer_list<KeySpec> keys, const OpenOptions& options) {
    if (!MakeIndexedFile(name, recordLength, keys)) return nullptr;
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, name, options.readOnly, options.noLocking, options.journal,
                    options.shared);
    return EngineOk ? file : nullptr;
}

void EngineTest::SetUp() {
    ASSERT_TRUE(StartCleanEngine());
}

void EngineTest::TearDown() {
    EXPECT_TRUE(StopCleanEngine());
}

}  // namespace kevsan::test
