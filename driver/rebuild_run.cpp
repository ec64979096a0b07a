// The rebuild run: the door configuration is checked, the engine started single-station, the
// progress screen opened, the CD-ROM's listing database rebuilt, and the program ends with the
// "Finished" box, a cleared screen and one console line that says how the rebuild ended.
#include "driver/rebuild_run.h"

#include <cstdio>
#include <string>

#include "driver/command_line.h"
#include "driver/door_config.h"
#include "driver/listing_key.h"
#include "driver/progress.h"
#include "driver/verbose.h"
#include "engine/btree/page_pool.h"
#include "engine/engine_state.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/host_file.h"
#include "platform/io_error.h"
#include "platform/run_lock.h"
#include "platform/terminal.h"
#include "platform/termination.h"
#include "rebuild/rebuild.h"
#include "screen/boxes.h"
#include "screen/screen.h"
#include "screen/text_utils.h"

namespace kevsan {

namespace {

void ConsoleLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

std::string Plural(int32_t n, const char* one, const char* many) {
    return NumberText(n) + " " + (n == 1 ? one : many);
}

std::string FileOf(const std::string& base, const char* extension) {
    return base + "." + extension;
}

// The console line of a rebuild that did its job. Problems written to the report, what could
// not be salvaged at all (its bytes kept in the BAK file) and entries of an earlier run that
// the report still holds are each said, so that "no problems." is never said over any of them.
std::string RebuiltLine(const std::string& name, const RebuildCounts& c) {
    std::string line =
        name + " rebuilt: " + Plural(c.salvaged - c.duplicates, "record", "records") + " kept";
    const std::string report = FileOf(name, "MSG");
    const bool reported = c.unreadable + c.duplicates > 0;
    if (!reported && !c.keptAsBak && !c.earlierBak) {
        if (!c.earlierReport) return line + ", no problems.";
        return line + ", no problems in this run; " + report +
               " holds entries of an earlier, interrupted run.";
    }
    if (reported) {
        line += ", " + Plural(c.unreadable, "unreadable chain", "unreadable chains") + " and " +
                Plural(c.duplicates, "duplicate key", "duplicate keys") + " written to " + report;
        if (c.earlierReport) line += " (which also holds entries of an earlier, interrupted run)";
    }
    if (c.earlierBak) {
        line += ", " + Plural(c.notSalvaged, "section", "sections") + " not salvaged; " +
                FileOf(name, "BAK") + " keeps the old data of the earlier run";
        if (!reported && c.earlierReport)
            line += "; " + report + " holds entries of an earlier, interrupted run";
    }
    if (c.keptAsBak) {
        line += ", " + Plural(c.notSalvaged, "section", "sections") + " not salvaged";
        line += "; the old data file is kept as " + FileOf(name, "BAK");
        if (!reported && c.earlierReport)
            line += "; " + report + " holds entries of an earlier, interrupted run";
    }
    return line + ".";
}

// The two lines of a rebuild that failed: the result with the file and the DOS error that
// caused it, and where the old data is now.
std::string FailedLines(const std::string& name, int16_t code, const RebuildCounts& c) {
    std::string line =
        name + " was not rebuilt: result " + NumberText(code) + " (" + ResultMeaning(code) + ")";
    if (DosErrorCode != 0) {
        const char* meaning = DosErrorText(DosErrorCode);
        line += ", ";
        if (DosErrorFile[0] != 0) line += std::string(DosErrorFile) + ": ";
        line += "DOS error " + NumberText(DosErrorCode) + (*meaning ? " (" : "") + meaning +
                (*meaning ? ")" : "");
    }
    line += ".\n";
    switch (c.oldData) {
        case OldData::Untouched:
            line += "Nothing was changed on disk.";
            break;
        case OldData::InSaveFile:
            line += "The old data is kept in " + FileOf(name, "SAV") +
                    "; the next run completes the rebuild from it.";
            break;
        case OldData::InMarkedData:
            line += "The salvaged records are in " + FileOf(name, "DAT") +
                    ", marked unfinished; the next run completes the rebuild from it.";
            break;
    }
    return line;
}

// The files a run creates, empties, renames or writes must not be symbolic links: a link would
// take the report or a data file to wherever it points. A link found before the run starts
// stops it with nothing changed (the host layer also opens these files without following a
// link, for one made while the run goes on). Links to directories on the way are followed.
void RefuseLinkedFiles(const std::string& name) {
    for (const char* extension : {"DAT", "IX", "SAV", "MSG", "BAK"}) {
        const std::string file = FileOf(name, extension);
        if (!HostIsLink(file)) continue;
        ConsoleLine(name + " was not rebuilt: " + file +
                    " is a symbolic link. Nothing was changed.");
        Halt(ExitRebuildFailed);
    }
}

// One run at a time per database, taken before any file of it is touched. A refusal changes
// nothing on disk.
void TakeDatabaseLock(const std::string& name) {
    uint16_t err = 0;
    switch (TakeRunLock(name, RunLockMode::Exclusive, err)) {
        case RunLockResult::Taken:
            return;
        case RunLockResult::Busy:
            ConsoleLine(name +
                        (err == DosSharingViolation
                             ? " is in use: another program has it open."
                             : " is in use: another run is rebuilding or checking it.") +
                        " Nothing was changed.");
            Halt(ExitDatabaseInUse);
        case RunLockResult::Failed:
            break;
    }
    const char* meaning = DosErrorText(err);
    ConsoleLine(name + " was not rebuilt: its run lock could not be taken, DOS error " +
                NumberText(err) + (*meaning ? " (" : "") + meaning + (*meaning ? ")" : "") +
                ". Nothing was changed.");
    Halt(ExitRebuildFailed);
}

}  // namespace

void FillListingKeyDescriptors(KeyDescriptor keys[MaxKeys]) {
    for (int k = 0; k < MaxKeys; ++k) keys[k] = {};
    keys[0] = {11, 0};
    keys[1] = {9, 1};
    keys[2] = {12, 0};
}

std::string DatabaseDirectory() {
    return "ROM" + PadLeft(NumberText(CdRomNumber), '0', 2) + "\\";
}

void RunRebuild() {
    LoadDoorConfig();
    const std::string name = DatabaseDirectory() + "ROMFILES";
    RefuseLinkedFiles(name);
    TakeDatabaseLock(name);

    StartEngine(0, MinimumPoolRequest, 0);  // result and status deliberately not examined
    IndexEmptyKeys = false;
    // After start-up, which clears the hook.
    ProgressHook = VerbosePasses ? VerboseProgress : ShowRebuildProgress;

    KeyDescriptor ListingKeyDescriptors[MaxKeys];
    FillListingKeyDescriptors(ListingKeyDescriptors);

    if (!CreateVarRecBuffer(512)) {
        ConsoleLine("Insufficent Memory to create a variable rec buffer.");
        ConsoleLine("");
        Halt(ExitNoMemory);
    }

    HoldFrames(true);  // the terminal gets the screen whole: backdrop, box and texts
    PaintBackdrop(0);
    HideCursor();
    OpenCentredBox(54, 7, 0x31);
    PutText("Rebuilding Database for CD-ROM #" + NumberText(CdRomNumber), 12, 15, 0x3F);
    PutText("Rebuilding Record: ", 14, 15, 0x3F);
    HoldFrames(false);

    DataPassRecords = 0;
    ProgressBar = BarState{};
    // The rebuild's files are private to this run: reads come from the host layer's cache and
    // writes are held back in order (a crash leaves a prefix of them, as a slower disk would).
    SetHostBuffering(true);
    if (VerbosePasses) StartVerbosePasses(ListingKeyCount);
    // The keys come from the record's first bytes and neither hook reads the record: the key
    // passes build them from the slots read, without putting each record together.
    RecordReads reads;
    reads.keyBytes = ListingKeyFieldsSize;
    reads.hookReadsRecord = false;
    reads.buildKeyInto = BuildListingKeyInto;
    RebuildFile(name, ListingSectionLength, ListingKeyCount, ListingKeyDescriptors, BuildListingKey,
                reads);
    bool rebuilt = EngineOk;
    int16_t code = EngineError;
    if (VerbosePasses) FinishVerbosePasses(rebuilt);
    SetHostBuffering(false);

    // The outcome is settled: from here a break no longer stops the run before it is
    // reported. One that comes while the box shows ends the program after the console line,
    // with its own exit code.
    const std::string outcome =
        rebuilt ? RebuiltLine(name, LastRebuildCounts) : FailedLines(name, code, LastRebuildCounts);
    HoldBreaks();
    PopArea(true);
    // The box waits for a person at the screen; without a drawn screen nobody would see it,
    // and a script is never kept waiting.
    if (TerminalDisplayActive()) AlertBox("Finished", false);
    FreeVarRecBuffer();
    StopEngine();

    SetConsoleTextAttribute(0x07);
    FillArea(1, 1, 80, 25, ' ', 0x07);
    ShowCursor();
    RenderNow();
    EndTerminalDisplay();
    FlushVerboseLines();

    ConsoleLine(outcome);
    ReleaseRunLock(name);
    const int stopped = PendingBreakExitCode();
    Halt(stopped != 0 ? stopped : rebuilt ? ExitRebuilt : ExitRebuildFailed);
}

}  // namespace kevsan
