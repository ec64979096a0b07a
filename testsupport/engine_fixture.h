// Test support for engine tests: a clean engine (network type 0, the minimum pool of 8 pages),
// its shutdown with a check that nothing was left open, and indexed files made and opened in
// one call. Every helper leaves the process-wide state as a following test expects it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "testsupport/test_dir.h"

namespace kevsan::test {

// Initialises the engine module once per process, clears faults, restores the heap budget and
// starts the engine with network type 0 and the minimum pool. Fails the test when it cannot.
::testing::AssertionResult StartCleanEngine();

// Stops the engine; the result fails when a file was still open (the engine closes it all the
// same) or the stop failed. Leaves status, fault plan and heap budget clean.
::testing::AssertionResult StopCleanEngine();

// Puts back the process-wide state a test may have changed, without stopping the engine.
void ResetTestState();

// Key descriptors for CreateIndexedFile from key lengths; duplicates allowed when dup is set.
struct KeySpec {
    uint8_t length;
    bool duplicates = false;
};

::testing::AssertionResult MakeIndexedFile(const std::string& name, int32_t recordLength,
                                           std::initializer_list<KeySpec> keys);

// Makes the file and opens it with the given options; the handle is nullptr on failure.
IndexedFile* MakeAndOpen(const std::string& name, int32_t recordLength,
                         std::initializer_list<KeySpec> keys, const OpenOptions& options = {});

// Takes the write lock of a shared handle as a writing station would: the writer's locks
// (gate byte and table region), the station's pending changes taken in while it holds the
// table, then writeLocked. Reports through the status values (10330 without the locks).
void TakeWriteLock(IndexedFile* file);

// Host calls fail with DosGeneralFailure from the at-th on: that one only, or every one with
// persistent. at 0 sets no plan.
void FailHostCallsFrom(uint64_t at, bool persistent);

// Number of files in the engine's open-file list.
int OpenFileCount();

// "code (meaning)" of the current EngineError, for failure messages.
std::string StatusText();

// A test whose body runs in a fresh temporary directory with a clean started engine, and which
// checks on the way out that the test closed every file it opened.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    TestDir dir_;
};

}  // namespace kevsan::test
