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

// The count of the data pass as last drawn, so that the next count, one more most of the time,
// is its text with the last digits stepped on.
struct CountText {
    bool valid = false;
    int32_t value = 0;
    uint8_t length = 0;
    char text[GroupedNumberLongest];
};
CountText g_count;

// Steps the text of a positive count on by one in place; false when the count gains a digit
// (its separators move then) or the text is no plain count.
bool StepCount(CountText& c) {
    for (int i = int(c.length) - 1; i >= 0; --i) {
        char& ch = c.text[i];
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
// The text of `value`, kept until the next call.
const char* CountTextOf(int32_t value, uint8_t& length) {
    CountText& c = g_count;
    if (!(c.valid && value == c.value)) {
        const bool stepped =
            c.valid && c.value >= 0 && c.value < INT32_MAX && value == c.value + 1 && StepCount(c);
        if (!stepped) c.length = GroupedNumberInto(value, ProgressCountWidth, c.text);
        c.valid = true;
        c.value = value;
    }
    length = c.length;
    return c.text;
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
}  // namespace

uint8_t CountTextFor(int32_t value, char* text) {
    uint8_t length = 0;
    const char* kept = CountTextOf(value, length);
    std::memcpy(text, kept, length);
    return length;
}

void ShowRebuildProgress(int16_t keyNo, int32_t read, int32_t added, const uint8_t* /*record*/,
                         uint16_t /*length*/) {
    if (read == 1 && keyNo > 0) ShowPassHeading(keyNo);
    if (keyNo == 0) {
        uint8_t length = 0;
        const char* count = CountTextOf(added, length);
        PutChars(count, length, ProgressCountRow, ProgressCountColumn, ProgressValueAttribute);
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
    // Each record is a safe point for a break signal: the halt's handlers close the files.
    PollBreak();
}

}  // namespace kevsan
