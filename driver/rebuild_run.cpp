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
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/host_file.h"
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

    std::string name = DatabaseDirectory() + "ROMFILES";
    DataPassRecords = 0;
    ProgressBar = BarState{};
    // The rebuild's files are private to this run: reads come from the host layer's cache and
    // writes are held back in order (a crash leaves a prefix of them, as a slower disk would).
    SetHostBuffering(true);
    if (VerbosePasses) StartVerbosePasses(ListingKeyCount);
    RebuildFile(name, ListingSectionLength, ListingKeyCount, ListingKeyDescriptors,
                BuildListingKey);
    bool rebuilt = EngineOk;
    int16_t code = EngineError;
    if (VerbosePasses) FinishVerbosePasses(rebuilt);
    SetHostBuffering(false);

    PopArea(true);
    // The box waits for a person at the screen; without a drawn screen nobody would see it,
    // and a script is never kept waiting.
    if (TerminalDisplayActive()) AlertBox("Finished", false);
    // The countdown is no safe point of its own: a break that came while the box showed halts
    // here, before the outcome is reported, rather than being lost.
    PollBreak();
    FreeVarRecBuffer();
    StopEngine();

    SetConsoleTextAttribute(0x07);
    FillArea(1, 1, 80, 25, ' ', 0x07);
    ShowCursor();
    RenderNow();
    EndTerminalDisplay();
    FlushVerboseLines();

    if (rebuilt) {
        const RebuildCounts& c = LastRebuildCounts;
        int32_t problems = c.unreadable + c.duplicates;
        std::string line =
            name + " rebuilt: " + Plural(c.salvaged - c.duplicates, "record", "records") + " kept";
        if (problems == 0) {
            line += ", no problems.";
        } else {
            line += ", " + Plural(c.unreadable, "unreadable chain", "unreadable chains") + " and " +
                    Plural(c.duplicates, "duplicate key", "duplicate keys") + " written to " +
                    name + ".MSG.";
        }
        ConsoleLine(line);
        Halt(ExitRebuilt);
    }
    ConsoleLine(name + " was not rebuilt: result " + NumberText(code) + " (" + ResultMeaning(code) +
                ").");
    Halt(ExitRebuildFailed);
}

}  // namespace kevsan
