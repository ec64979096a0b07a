// Rebuild progress display: a few short PutText calls per record, no throttling (the renderer
// decides when the cells reach the terminal). Nothing here takes heap memory per record: the
// bar is filled in place, and only when its number of filled cells changes; the count's text
// and the bar's cells are worked out again only when they change.
#include "driver/progress.h"

#include <climits>
#include <cmath>
#include <cstring>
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

namespace {
// The reads [lo, hi) against `total` all give `cells` filled cells: FilledBarCells grows with
// the reads (each of its steps keeps the order of its argument), so the span ends at the first
// read that gives more. A pass then works out its bar 50 times instead of once per record.
struct BarSpan {
    int32_t total = 0;
    int32_t lo = 0;
    int32_t hi = 0;
    uint8_t cells = 0;
};
BarSpan g_span;

// The count of the data pass as last drawn, as the cells it is drawn with (character and
// attribute by turns), so that the next count, one more most of the time, is its cells with
// the last digits stepped on, copied to the screen whole.
struct CountCells {
    bool valid = false;
    int32_t value = 0;
    uint8_t length = 0;
    uint8_t cells[2 * GroupedNumberLongest];
};
CountCells g_count;

// Steps the text of a positive count on by one in place; false when the count gains a digit
// (its separators move then) or the text is no plain count.
bool StepCount(CountCells& c) {
    for (int i = int(c.length) - 1; i >= 0; --i) {
        uint8_t& ch = c.cells[2 * i];
        if (ch == ',') continue;
        if (ch >= '0' && ch < '9') {
            ++ch;
            return true;
        }
        if (ch != '9') return false;
        ch = '0';
    }
    return false;
}
}  // namespace

uint8_t BarCellsFor(int32_t read, int32_t total) {
    if (total == g_span.total && read >= g_span.lo && read < g_span.hi) return g_span.cells;
    const uint8_t cells = FilledBarCells(read, total);
    if (total <= 0 || read <= 0) return cells;
    int32_t hi = INT32_MAX;  // the whole bar: no read gives more
    if (cells < ProgressBarCells) {
        // Fewer than 50 cells: read < total, and total gives all 50.
        int32_t below = read, above = total;
        while (above - below > 1) {
            const int32_t middle = below + (above - below) / 2;
            if (FilledBarCells(middle, total) > cells) {
                above = middle;
            } else {
                below = middle;
            }
        }
        hi = above;
    }
    g_span = BarSpan{total, read, hi, cells};
    return cells;
}

namespace {
// The cells of `value`, kept until the next call.
const CountCells& CountCellsOf(int32_t value) {
    CountCells& c = g_count;
    if (!(c.valid && value == c.value)) {
        const bool stepped =
            c.valid && c.value >= 0 && c.value < INT32_MAX && value == c.value + 1 && StepCount(c);
        if (!stepped) {
            char text[GroupedNumberLongest];
            c.length = GroupedNumberInto(value, ProgressCountWidth, text);
            for (uint8_t i = 0; i < c.length; ++i) {
                c.cells[2 * i] = uint8_t(text[i]);
                c.cells[2 * i + 1] = ProgressValueAttribute;
            }
        }
        c.valid = true;
        c.value = value;
    }
    return c;
}

// The first record of a key pass: its heading and the empty bar. Kept out of the per-record
// path, which then stays a short call.
[[gnu::noinline]] void ShowPassHeading(int16_t keyNo) {
    // The heading and the empty bar reach the terminal together: a frame between them would
    // show the new pass's heading over the old pass's full bar.
    HoldFrames(true);
    PutText(
        "Now updating index key #" + NumberText(keyNo) + " for CD-ROM #" + NumberText(CdRomNumber),
        ProgressHeadingRow, ProgressLeftColumn, ProgressTextAttribute);
    FillArea(ProgressLeftColumn, ProgressCountRow, ProgressLeftColumn + ProgressBarCells - 1,
             ProgressCountRow, uint8_t(ProgressBarEmpty), ProgressTextAttribute);
    ProgressBar = BarState{keyNo, 0};
    HoldFrames(false);
}

// Everything but the records of a key pass that leave the bar as it is drawn.
[[gnu::noinline]] void ShowProgressChange(int16_t keyNo, int32_t read, int32_t added) {
    if (read == 1 && keyNo > 0) ShowPassHeading(keyNo);
    if (keyNo == 0) {
        const CountCells& count = CountCellsOf(added);
        PutCells(count.cells, count.length, ProgressCountRow, ProgressCountColumn);
        ++DataPassRecords;
    } else if (keyNo >= 1 && keyNo <= 3) {
        // The filled part only grows within a pass; the cells it covers are already drawn
        // when its count is the one drawn last.
        const uint8_t cells = BarCellsFor(read, DataPassRecords);
        if (cells > 0 && (ProgressBar.keyNo != keyNo || ProgressBar.filled != cells)) {
            FillArea(ProgressLeftColumn, ProgressCountRow, uint8_t(ProgressLeftColumn + cells - 1),
                     ProgressCountRow, uint8_t(ProgressBarFilled), ProgressValueAttribute);
        }
        ProgressBar = BarState{keyNo, cells};
    }
    PollBreak();
}
}  // namespace

uint8_t CountTextFor(int32_t value, char* text) {
    const CountCells& count = CountCellsOf(value);
    for (uint8_t i = 0; i < count.length; ++i) text[i] = char(count.cells[2 * i]);
    return count.length;
}

void ShowRebuildProgress(int16_t keyNo, int32_t read, int32_t added, const uint8_t* /*record*/,
                         uint16_t /*length*/) {
    // Nearly every record of a key pass is one of the pass drawn last, whose read lies in the
    // span of the cells drawn: nothing changes on the screen (BarCellsFor gives those cells,
    // and the bar is drawn only when they change), and the record is only a safe point for a
    // break signal (the halt's handlers close the files).
    if (keyNo > 0 && keyNo == ProgressBar.keyNo && read != 1 && read >= g_span.lo &&
        read < g_span.hi && g_span.total == DataPassRecords && ProgressBar.filled == g_span.cells) {
        PollBreak();
        return;
    }
    ShowProgressChange(keyNo, read, added);
}

}  // namespace kevsan
