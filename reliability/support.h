// Shared pieces of the reliability tests: the listing rebuild exactly as the program calls it,
// a damaged sample database, and the checks that a rebuilt database is whole (every record,
// three sound indexes holding exactly the keys of the records) or that an interrupted one is
// in one of the states from which the next run recovers everything.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "platform/host_file.h"
#include "tools/sample/sample_db.h"

namespace kevsan::reliability {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* Base = "ROM07\\ROMFILES";
inline constexpr const char* DataPath = "ROM07/ROMFILES.DAT";
inline constexpr const char* IndexPath = "ROM07/ROMFILES.IX";
inline constexpr const char* SavePath = "ROM07/ROMFILES.SAV";
inline constexpr const char* ReportPath = "ROM07/ROMFILES.MSG";
inline constexpr const char* BakPath = "ROM07/ROMFILES.BAK";

// True in a build with AddressSanitizer, where heavy sweeps take fewer points.
constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// The damage every sweep database carries: broken chains of each kind, a zero-filled stretch,
// deleted slots and duplicate keys in key 1.
sample::SampleOptions DamagedOptions(uint32_t records);

// Writes the sample database in ROM07 (the directory is made when missing).
::testing::AssertionResult MakeDatabase(const sample::SampleOptions& options,
                                        sample::SampleResult* made = nullptr);

// Starts the engine as the rebuild run does and makes the record buffer; Stop undoes it.
void StartRunEngine();
void StopRunEngine();

// The rebuild as the rebuild run makes it (empty keys not indexed, host buffering on), with
// the engine started
// and stopped around it. The result is in EngineOk / EngineError.
// The hook, when given, is installed as the progress hook for the run.
void RebuildListing(ProgressHookFn hook = nullptr);

// Byte 20 of the data file's header slot, the modified flag; 0xFF when the file is shorter.
uint8_t ModifiedFlag();

// The database as found on disk, read with the engine (started and stopped by the call).
struct DatabaseView {
    std::string problem;                  // empty when the file opened and every tree is sound
    std::vector<Bytes> records;           // records in use, in record-number order of the heads
    std::vector<std::string> keyTrouble;  // per key: how its index differs from the records
};
DatabaseView ReadDatabase();

// Whole: no save file, modified flag 0, every index sound and exactly the keys of the
// records, and the records equal to `expected`.
::testing::AssertionResult DatabaseIsWhole(const std::vector<Bytes>& expected);

// The records of a data file image of 128-byte sections, read without the engine: every head
// whose chain can be followed, in file order.
std::vector<Bytes> RawRecords(const Bytes& file);

// After an interruption: which safe state the files are in, or "unsafe" with the reason.
// `original` is the data file as it was before the interrupted run.
std::string LeftoverState(const Bytes& original, const std::vector<Bytes>& expected);

// The problem report after a recovery run: identical to the reference, or (when the
// interrupted run had already deleted the save file) the interrupted run's own entries as far
// as it got, followed by the duplicates the recovery run found again, covering every entry of
// the reference. `droppedBytes` gets the number of reference bytes missing from it, which is
// always 0 for a report that passes.
::testing::AssertionResult ReportAsExpected(const Bytes& reference, const Bytes& final,
                                            bool saveWasGone, size_t* droppedBytes = nullptr);

// The dumps of the "Data not readable" entries of a report, in order.
std::vector<Bytes> UnreadableDumps(const Bytes& report);

// After a chain of interrupted runs and the run that completed it: every unreadable dump of
// the reference report is still in the final one (as often as there), and the old data file
// that the reference run kept as BAK is there byte for byte.
::testing::AssertionResult NothingUnsalvagedLost(const Bytes& referenceReport,
                                                 const Bytes& original);

// Runs the program's own road (ProgramMain, as main runs it: the start-up, the command line
// "7", the rebuild run) in a forked child with the fault plan set just before the run; the
// child's standard output comes back with its exit status. A key is waiting on its standard
// input so that the closing box does not wait.
struct ChildRun {
    bool exited = false;  // ended by a halt (not by a signal)
    int exitCode = -1;
    int signal = 0;
    std::string output;
    uint64_t hostCalls = 0;  // of the in-process run: host calls made up to the halt
    uint64_t faultHits = 0;  // and calls the fault plan hit
};
ChildRun RunProgramInChild(const FaultPlan* plan);

// A user without privileges to run the program as, so that file modes are kept even when the
// tests run as root.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};
// The "nobody" account when this process may switch to it (it runs as root); none otherwise.
std::optional<User> UnprivilegedUser();

// Runs a built program (kevsan) with the arguments in the current directory, as `user` when
// one is given (the child drops its groups and takes the user's ids before the exec).
ChildRun RunBinary(const std::vector<std::string>& args, std::optional<User> user = {});

}  // namespace kevsan::reliability
