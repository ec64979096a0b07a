// Rebuild progress display: a few short PutText calls per record, no throttling (the renderer
// decides when the cells reach the terminal).
#include "driver/progress.h"

#include <cmath>
#include <string>

#include "driver/command_line.h"
#include "platform/termination.h"
#include "screen/screen.h"
#include "screen/text_utils.h"

namespace kevsan {

int32_t DataPassRecords = 0;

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
        PutText("Now updating index key #" + NumberText(keyNo) + " for CD-ROM #" +
                    NumberText(CdRomNumber),
                ProgressHeadingRow, ProgressLeftColumn, ProgressTextAttribute);
        PutText(PadRight("", ProgressBarEmpty, ProgressBarCells), ProgressCountRow,
                ProgressLeftColumn, ProgressTextAttribute);
    }
    if (keyNo == 0) {
        PutText(GroupedNumber(added, 9), ProgressCountRow, ProgressCountColumn,
                ProgressValueAttribute);
        ++DataPassRecords;
    } else if (keyNo >= 1 && keyNo <= 3) {
        PutText(PadRight("", ProgressBarFilled, FilledBarCells(read, DataPassRecords)),
                ProgressCountRow, ProgressLeftColumn, ProgressValueAttribute);
    }
    // Each record is a safe point for a break signal: the halt's handlers close the files.
    PollBreak();
}

}  // namespace kevsan
