// Rebuild progress display: a few short PutText calls per record, no throttling (the renderer
// decides when the cells reach the terminal). Nothing here takes heap memory per record: the
// bar is filled in place, and only when its number of filled cells changes.
#include "driver/progress.h"

#include <cmath>
#include <string>

#include "driver/command_line.h"
#include "platform/terminal.h"
#include "platform/termination.h"
#include "screen/screen.h"
#include "screen/text_utils.h"

namespace kevsan {

int32_t DataPassRecords = 0;
BarState ProgressBar;

uint8_t FilledBarCells(int32_t read, int32_t total) {
    // Every record a key pass reads was counted in the data pass, so total > 0 and read <=
    // total; the clamps only keep a misuse from drawing outside the bar.
    if (total <= 0 || read <= 0) return 0;
    const double percent = std::round(double(read) / double(total) * 100.0);
    const int cells = int(std::fmin(percent, 100.0)) / 2;
    return uint8_t(cells);
}

void ShowRebuildProgress(int16_t keyNo, int32_t read, int32_t added, const uint8_t* /*record*/,
                         uint16_t /*length*/) {
    if (read == 1 && keyNo > 0) {
        // The heading and the empty bar reach the terminal together: a frame between them
        // would show the new pass's heading over the old pass's full bar.
        HoldFrames(true);
        PutText("Now updating index key #" + NumberText(keyNo) + " for CD-ROM #" +
                    NumberText(CdRomNumber),
                ProgressHeadingRow, ProgressLeftColumn, ProgressTextAttribute);
        FillArea(ProgressLeftColumn, ProgressCountRow, ProgressLeftColumn + ProgressBarCells - 1,
                 ProgressCountRow, uint8_t(ProgressBarEmpty), ProgressTextAttribute);
        ProgressBar = BarState{keyNo, 0};
        HoldFrames(false);
    }
    if (keyNo == 0) {
        char count[GroupedNumberLongest];
        const uint8_t length = GroupedNumberInto(added, 9, count);
        PutChars(count, length, ProgressCountRow, ProgressCountColumn, ProgressValueAttribute);
        ++DataPassRecords;
    } else if (keyNo >= 1 && keyNo <= 3) {
        // The filled part only grows within a pass; the cells it covers are already drawn
        // when its count is the one drawn last.
        const uint8_t cells = FilledBarCells(read, DataPassRecords);
        if (cells > 0 && (ProgressBar.keyNo != keyNo || ProgressBar.filled != cells)) {
            FillArea(ProgressLeftColumn, ProgressCountRow, uint8_t(ProgressLeftColumn + cells - 1),
                     ProgressCountRow, uint8_t(ProgressBarFilled), ProgressValueAttribute);
        }
        ProgressBar = BarState{keyNo, cells};
    }
    // Each record is a safe point for a break signal: the halt's handlers close the files.
    PollBreak();
}

}  // namespace kevsan
