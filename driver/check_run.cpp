// The check run of one listing database: the same names, section length, keys and key builder
// as the rebuild run, handed to the checker; its findings printed as plain lines.
#include "driver/check_run.h"

#include <string>

#include "driver/listing_key.h"
#include "driver/rebuild_run.h"
#include "platform/host_file.h"
#include "platform/run_lock.h"
#include "platform/termination.h"
#include "rebuild/check.h"
#include "screen/text_utils.h"

namespace kevsan {

namespace {

void Line(std::FILE* out, const std::string& text) {
    std::fputs(text.c_str(), out);
    std::fputc('\n', out);
}

std::string Count(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string ListingDatabaseName(uint8_t cdRom) {
    return "ROM" + PadLeft(NumberText(cdRom), '0', 2) + "\\ROMFILES";
}

int RunCheckTo(uint8_t cdRom, std::FILE* out) {
    const std::string name = ListingDatabaseName(cdRom);

    // The shared form of a rebuild's run lock: checks run side by side, never beside a
    // rebuild, which could change the files between the reads of one check.
    const bool heldBefore = RunLockHeld(name);
    uint16_t err = 0;
    switch (TakeRunLock(name, RunLockMode::Shared, err)) {
        case RunLockResult::Taken:
            break;
        case RunLockResult::Busy:
            Line(out, name + " is in use: another run is rebuilding it. It was not checked.");
            std::fflush(out);
            return ExitDatabaseInUse;
        case RunLockResult::Failed:
            Line(out, name + " could not be checked: its run lock could not be taken, DOS error " +
                          std::to_string(err) + ".");
            std::fflush(out);
            return ExitCheckFailed;
    }

    CheckRequest rq;
    rq.name = name;
    rq.recordLength = ListingSectionLength;
    rq.keyCount = ListingKeyCount;
    FillListingKeyDescriptors(rq.keys);
    rq.keyBuilder = BuildListingKey;
    rq.indexEmptyKeys = false;  // as the rebuild run sets the engine switch
    rq.perKindLimit = CheckLinesPerKind;
    ResetListingKeys();  // the first record in use becomes the leading record, as in a rebuild
    CheckResult r = CheckIndexedFile(rq);
    ResetListingKeys();
    // A save file is the old data of a rebuild that was interrupted: whatever the data file
    // holds, the next run takes the rebuild up from the save file.
    uint8_t attributes = 0;
    const bool saveFile = HostAttributes(name + ".SAV", attributes, err);
    if (!heldBefore) ReleaseRunLock(name);

    for (const CheckProblem& p : r.problems) Line(out, name + ": " + p.text);
    for (int k = 0; k < CheckKindCount; ++k) {
        const int32_t more = r.counts[k] - CheckLinesPerKind;
        if (more > 0)
            Line(out, name + ": " + Count(more, "more problem", "more problems") + " of kind \"" +
                          CheckKindName(CheckKind(k)) + "\" not shown");
    }
    if (saveFile) {
        Line(out, name + ": " + name +
                      ".SAV holds the old data of an interrupted rebuild; the next run completes "
                      "the rebuild from it");
        if (r.outcome == CheckOutcome::Sound) r.outcome = CheckOutcome::Damaged;
        if (r.outcome == CheckOutcome::Damaged) ++r.totalProblems;
    }
    int code = ExitCheckFailed;
    switch (r.outcome) {
        case CheckOutcome::Sound: {
            std::string line = name + " sound: " + Count(r.recordsInUse, "record", "records") +
                               ", " + Count(r.freeSlots, "free slot", "free slots") +
                               ", index entries";
            for (uint16_t k = 0; k < rq.keyCount; ++k)
                line += (k == 0                 ? " "
                         : k + 1 == rq.keyCount ? " and "
                                                : ", ") +
                        std::to_string(r.entries[k]);
            Line(out, line + ".");
            code = ExitCheckSound;
            break;
        }
        case CheckOutcome::Damaged:
            Line(out, name + " damaged: a rebuild is advised (" +
                          Count(r.totalProblems, "problem", "problems") + ").");
            code = ExitCheckDamaged;
            break;
        case CheckOutcome::CouldNotCheck:
            Line(out, name + " could not be checked: " + r.failure + ".");
            code = ExitCheckFailed;
            break;
    }
    std::fflush(out);
    return code;
}

int RunCheck(uint8_t cdRom) {
    return RunCheckTo(cdRom, stdout);
}

}  // namespace kevsan
