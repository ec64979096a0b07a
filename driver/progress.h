// The rebuild's progress display: the engine's progress hook while the listing database is
// rebuilt. In the data pass it shows the running count of records added; in each key pass the
// key number and a 50-cell bar measured against the data pass's record count.
//
// Screen (rows and columns from 1):
//   row 12, col 15, 3Fh  "Now updating index key #<k> for CD-ROM #<n>"  first record of pass k
//   row 14, col 15, 3Fh  50 x B0h, the empty bar                         first record of pass k
//   row 14, col 35, 3Eh  records added, GroupedNumber width 9            each data-pass record
//   row 14, col 15, 3Eh  0 to 50 x B2h, the filled part                  each key-pass record
// The box, the data-pass heading and "Rebuilding Record: " are drawn by the rebuild run.
#pragma once
#include <cstdint>

namespace kevsan {

// Calls made during the data pass: the 100 % mark of every key pass's bar. The run sets it to
// 0 before the rebuild.
extern int32_t DataPassRecords;

// The bar as last drawn: the key pass it belongs to and its filled cells. A record that leaves
// the count of filled cells as it was draws nothing.
struct BarState {
    int16_t keyNo = 0;
    uint8_t filled = 0;
};
extern BarState ProgressBar;

inline constexpr uint8_t ProgressHeadingRow = 12;
inline constexpr uint8_t ProgressCountRow = 14;
inline constexpr uint8_t ProgressLeftColumn = 15;
inline constexpr uint8_t ProgressCountColumn = 35;
inline constexpr uint8_t ProgressTextAttribute = 0x3F;
inline constexpr uint8_t ProgressValueAttribute = 0x3E;
inline constexpr uint8_t ProgressBarCells = 50;
inline constexpr uint8_t ProgressCountWidth = 9;
inline constexpr char ProgressBarEmpty = char(0xB0);
inline constexpr char ProgressBarFilled = char(0xB2);

// Matches ProgressHookFn (engine/engine_state.h). record and length are not used (the rebuild
// is told so, and may give nullptr for the record). Never changes the engine status.
void ShowRebuildProgress(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                         uint16_t length);

// Filled cells of a key pass's bar after `read` of `total` records: the percentage rounded
// half away from zero, halved; 0 to 50.
uint8_t FilledBarCells(int32_t read, int32_t total);
// FilledBarCells(read, total), worked out again only when `read` leaves the span of reads that
// give the cells last worked out.
uint8_t BarCellsFor(int32_t read, int32_t total);
// GroupedNumber(value, ProgressCountWidth) into `text` (room for GroupedNumberLongest); answers
// its length. The text of the last value is kept and stepped on for the next one.
uint8_t CountTextFor(int32_t value, char* text);

}  // namespace kevsan
