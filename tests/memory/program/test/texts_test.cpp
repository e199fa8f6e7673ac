// The fixed texts: list cells, status table, end lines, resource strings and their formatting,
// the result file and the about box.
#include <gtest/gtest.h>

#include <string>

#include "dravik/program/CAboutDlg.h"
#include "dravik/program/ResourceText.h"
#include "dravik/program/ResultFile.h"
#include "dravik/program/Texts.h"
#include "program_test_support.h"

namespace {

using dravik::SubtestFlags;
using dravik::WorkerStatus;
using namespace dravik::program;
using dravik::program::testing::DravikTest;
using dravik::program::testing::Flags;

TEST(DravikTexts, ColumnTitles_InTheirOrder) {
  // The array must hold kColumnCount titles, since the loop indexes it up to that number. The
  // blanks before "Errors" are part of the title.
  const char* expected[] = {"ThreadNr", "HouseNr",       "LineBounce", "Pattern",
                            "Random",   "RandAddr",      "FSBTest",    "ButterflyTest",
                            "Rounds",   "Affinity-Mask", "  Errors"};
  for (int i = 0; i < kColumnCount; ++i)
    EXPECT_STREQ(ColumnTitles()[i], expected[i]);
}

TEST(DravikTexts, Rows_FirstTextsAndTicks) {
  struct Case {
    const char* subtests;
    int workers;
    RowTexts first;
    RowTexts ticked;
  };
  // The counters fill columns 1 to 7 in order. Column 7 serves both butterfly subtests, so its 12
  // appears in each case below.
  WorkerStatus status;
  status.index = 3;
  status.pass_counters = {1, 2, 3, 4, 5, 6, 12};
  status.completed_rotations = 7;
  status.processor_mask = 0x8;
  status.failed_passes = 2;
  // The number after the slash is the worker count, padded to two digits: counter 1 of 4 workers
  // reads "1/04". Before the first refresh the rounds cell is empty and the mask is a plain "0";
  // afterwards the mask has eight hexadecimal digits.
  const Case cases[] = {
      {"11111110",
       4,
       {"03", "0/04", "0/04", "0/04", "0/04", "0/04", "0/04", "0/04", "", "0", "0"},
       {"03", "1/04", "2/04", "3/04", "4/04", "5/04", "6/04", "12/04", "7", "0x00000008", "2"}},
      // Subtests that do not run keep their "-"; the extended butterfly alone shows column 7.
      {"00100001",
       12,
       {"03", "-", "-", "0/12", "-", "-", "-", "0/12", "", "0", "0"},
       {"03", "-", "-", "3/12", "-", "-", "-", "12/12", "7", "0x00000008", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtests);
    RowTexts row = FirstRowTexts(3, c.workers, Flags(c.subtests));
    EXPECT_EQ(row, c.first);
    // The refresh works on the row made by FirstRowTexts and leaves the "-" cells alone although
    // their counters are not 0.
    RefreshRowTexts(row, status, c.workers, Flags(c.subtests));
    EXPECT_EQ(row, c.ticked);
  }
}

TEST(DravikTexts, StatusTable_ExactText) {
  EXPECT_EQ(StatusTableHeader(),
            "Thread   \tLoops     \tLoops     \tLoops     \tLoops     \tLoops     \tLoops     \t"
            "Loops      \tRounds     \t Affinity-\tErrors  \t\n"
            "Number   \tHouseNr   \tLineBounce\tPattern   \tRandom    \tRandAddr  \tFSBTest   \t"
            "Butterfly  \t           \t Mask     \t        \t\n");
  RowTexts row = {"00", "1/02", "-", "-", "-", "-", "-", "-", "0", "0x00000001", "0"};
  // Two tabs follow each cell, the last one included, before the line ends.
  EXPECT_EQ(StatusTableLine(row),
            "00\t\t1/02\t\t-\t\t-\t\t-\t\t-\t\t-\t\t-\t\t0\t\t0x00000001\t\t0\t\t\n");
}

TEST(DravikTexts, EndReasonLines) {
  // Reasons outside 1 to 5 give an empty string and not a null pointer; EXPECT_STREQ would tell
  // the two apart.
  const std::pair<DWORD, const char*> cases[] = {
      {1, "MemTest ended, because CloseButton was clicked !!\n"},
      {2, "MemTest ended, because ApplicationTimerHandler occurred !!\n"},
      {3, "MemTest ended, because PipeSrv sent Quit-Message !!\n"},
      {4, "MemTest ended, because more Errors occurred than allowed !!\n"},
      {5, "Memtest skipped, because the free memory is too low. - no memorytest possible !!\n"},
      {0, ""},
      {6, ""},
  };
  for (const auto& [reason, line] : cases)
    EXPECT_STREQ(EndReasonLine(reason), line) << reason;
}

// These strings are format patterns, so a change to a placeholder here also needs a change to the
// arguments passed with it. The %I64u form is the Microsoft one for a 64-bit number.
TEST(DravikResources, StringTable) {
  EXPECT_EQ(LoadResourceString(IDS_ABOUTBOX), "About Dravik.exe");
  EXPECT_EQ(LoadResourceString(IDS_PHYS_AVAILABLE), "Physical Memory available:\t %lu KB");
  EXPECT_EQ(LoadResourceString(IDS_PHYS_USED), "Physical Memory used:\t\t %lu KB");
  EXPECT_EQ(LoadResourceString(IDS_TESTAREA),
            "size of Testarea = %I64u MByte, splitted into %d Buffer(s) - ProcessAffinity = "
            "0x%08lX");
  // An unknown id gives an empty text instead of a failure.
  EXPECT_EQ(LoadResourceString(9999), "");
  EXPECT_FALSE(ProgramIcon().isNull());
}

TEST(DravikAbout, Texts) {
  // The sizes go in as bytes and come out in units of 1024: 16 GiB is 16777216 KB. The used figure
  // is the difference of the two arguments, 12 GiB or 12582912 KB, while the line for available
  // memory shows the first one unreduced. The ull suffix keeps the shift from overflowing an int.
  AboutTexts texts =
      MakeAboutTexts("1.0.0.1", "Copyright (C) 2026 Norvane", 16ull << 30, 4ull << 30);
  EXPECT_EQ(texts.title, "Dravik - V 1.0.0.1");
  EXPECT_EQ(texts.available, "Physical Memory available:\t 16777216 KB");
  EXPECT_EQ(texts.used, "Physical Memory used:\t\t 12582912 KB");
  EXPECT_EQ(texts.version, "Dravik.exe - Version 1.0.0.1 ");
  EXPECT_EQ(texts.legal, "Copyright (C) 2026 Norvane");
}

class DravikResultFile : public DravikTest {};

TEST_F(DravikResultFile, ExactText_AndRewrittenInPlace) {
  const std::string path = (logfiles() / "DravikOk.log").string();
  ResultFileData data;
  data.start_date = "15.12.2026";
  data.start_time = "06:34:44";
  // The fields are day, month, year, hour, minute and second. The single digits 7, 5 and 9 show
  // that the file pads them to 07:05:09.
  data.end = testprog::LocalTime{15, 12, 2026, 7, 5, 9};
  data.workers = 2;
  data.subtests = Flags("10100011");
  ASSERT_TRUE(WriteResultFile(path, data));
  // The blank after "End=" and the one at the end of that line are part of the format. The flags
  // "10100011" turn on the first, third, seventh and eighth key.
  const std::string expected =
      "[MemTest]\n"
      "Start=15.12.2026 06:34:44\n"
      "End= 15.12.2026 07:05:09 \n"
      "NrofThreads=2\n"
      "HouseNrTest=1\n"
      "LineBounceTest=0\n"
      "WRTest=1\n"
      "RandomTest=0\n"
      "RandomAddrTest=0\n"
      "FSBTest=0\n"
      "ButterflyTest=1\n"
      "ExtButterflyTest=1\n";
  EXPECT_EQ(dravik::program::testing::ReadFile(path), expected);

  // The file of an earlier run keeps its order and gets the new values.
  data.workers = 8;
  ASSERT_TRUE(WriteResultFile(path, data));
  std::string rewritten = expected;
  // The 13 is the length of "NrofThreads=2". Everything else must stay byte for byte, so a second
  // write may neither append nor reorder keys.
  rewritten.replace(rewritten.find("NrofThreads=2"), 13, "NrofThreads=8");
  EXPECT_EQ(dravik::program::testing::ReadFile(path), rewritten);
}

}  // namespace
