// The list's texts, the status table and the end lines.
#include "dravik/program/Texts.h"

#include "dravik/MemTestFormat.h"

namespace dravik::program {

namespace {

// Column of subtest s (0 to 6).
constexpr int SubtestColumn(int s) {
  // Column 0 holds the worker's index, so subtest 0 lands in column 1 and subtest 6 in column 7,
  // right before kRoundsColumn.
  return 1 + s;
}
constexpr int kRoundsColumn = 8;
constexpr int kMaskColumn = 9;
constexpr int kErrorsColumn = 10;

}  // namespace

// The order has to follow SubtestColumn() and the three column constants, since rows are filled by
// those numbers. The array is built on the first call, so the reference stays valid afterwards.
const std::array<const char*, kColumnCount>& ColumnTitles() {
  static const std::array<const char*, kColumnCount> titles = {
      "ThreadNr", "HouseNr",       "LineBounce", "Pattern",       "Random",  "RandAddr",
      "FSBTest",  "ButterflyTest", "Rounds",     "Affinity-Mask", "  Errors"};
  return titles;
}

// With 4 workers an enabled subtest starts as "0/04" and a disabled one as "-". Rounds stays empty
// and the mask a bare "0" until RefreshRowTexts() overwrites them.
RowTexts FirstRowTexts(int index, int workers, const SubtestFlags& subtests) {
  RowTexts row;
  row[0] = Format("%02d", index);
  for (int s = 0; s < kSubtestCount; ++s)
    row[SubtestColumn(s)] = SubtestIsOn(subtests, s) ? Format("0/%02d", workers) : "-";
  row[kRoundsColumn] = "";
  row[kMaskColumn] = "0";
  row[kErrorsColumn] = "0";
  return row;
}

void RefreshRowTexts(RowTexts& row, const WorkerStatus& status, int workers,
                     const SubtestFlags& subtests) {
  // Cells of disabled subtests are skipped, so the "-" from FirstRowTexts() survives each refresh.
  for (int s = 0; s < kSubtestCount; ++s) {
    if (SubtestIsOn(subtests, s)) {
      row[SubtestColumn(s)] =
          Format("%lu/%02d", static_cast<unsigned long>(status.pass_counters[s]), workers);
    }
  }
  row[kRoundsColumn] = Format("%d", status.completed_rotations);
  row[kMaskColumn] = Format("0x%08lX", static_cast<unsigned long>(status.processor_mask));
  row[kErrorsColumn] = Format("%lu", static_cast<unsigned long>(status.failed_passes));
}

std::string StatusTableHeader() {
  static const char* const kCells[22] = {
      "Thread   ",   "Loops     ",  "Loops     ",  "Loops     ", "Loops     ", "Loops     ",
      "Loops     ",  "Loops      ", "Rounds     ", " Affinity-", "Errors  ",   "Number   ",
      "HouseNr   ",  "LineBounce",  "Pattern   ",  "Random    ", "RandAddr  ", "FSBTest   ",
      "Butterfly  ", "           ", " Mask     ",  "        "};
  std::string text;
  for (int i = 0; i < 22; ++i) {
    // Cells 0 to 10 form the first header line and 11 to 21 the second, one for each of the 11
    // columns.
    if (i == 11)
      text += "\n";
    text += kCells[i];
    text += "\t";
  }
  text += "\n";
  return text;
}

std::string StatusTableLine(const RowTexts& row) {
  std::string line;
  // The two tabs follow the last cell as well, and an empty cell still adds its own pair, so later
  // cells keep their place.
  for (const std::string& cell : row) {
    line += cell;
    line += "\t\t";
  }
  line += "\n";
  return line;
}

// Each text brings its own newline. An unknown reason gives an empty string rather than null, so
// the result can be appended unchecked.
const char* EndReasonLine(DWORD reason) {
  switch (reason) {
    case kEndCloseButton:
      return "MemTest ended, because CloseButton was clicked !!\n";
    case kEndTestTime:
      return "MemTest ended, because ApplicationTimerHandler occurred !!\n";
    case kEndPipeQuit:
      return "MemTest ended, because PipeSrv sent Quit-Message !!\n";
    case kEndTooManyErrors:
      return "MemTest ended, because more Errors occurred than allowed !!\n";
    case kEndMemoryTooLow:
      return "Memtest skipped, because the free memory is too low. - no memorytest possible !!\n";
    default:
      return "";
  }
}

}  // namespace dravik::program
