// The texts of the memory test dialog and its text log: the list's columns and cells, the
// status table written at each log stamp and at the end, and the line that tells why the test
// ended.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "dravik/MemTestTypes.h"
#include "platform/types.h"

namespace dravik::program {

inline constexpr int kColumnCount = 11;
using RowTexts = std::array<std::string, kColumnCount>;

// "ThreadNr", "HouseNr", ..., "  Errors".
const std::array<const char*, kColumnCount>& ColumnTitles();

// A worker's row as the dialog inserts it: its index, "0/<workers>" for the subtests that run
// and "-" for the others, an empty rounds cell, "0", "0".
RowTexts FirstRowTexts(int index, int workers, const SubtestFlags& subtests);

// The row after a 1-second tick: pass counters of the subtests that run, completed rotations,
// processor mask and failed passes. Cells of subtests that do not run keep their text.
void RefreshRowTexts(RowTexts& row, const WorkerStatus& status, int workers,
                     const SubtestFlags& subtests);

// The two header lines of the status table.
std::string StatusTableHeader();
// One line of the status table: every cell followed by two tabs, then the line end.
std::string StatusTableLine(const RowTexts& row);

// The last line of the text log for an end reason (1 to 5); empty for any other value.
const char* EndReasonLine(DWORD reason);

}  // namespace dravik::program
