// The text rules of the library (function names, placeholders, lock and history names, switches,
// skipped dump lines) and the error texts of system, WMI and unknown codes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "platform/message.h"
#include "trace/CCVeskTrace.h"
#include "trace_text.h"
#include "wmi_status.h"

namespace {

// Checks the library's text helpers mostly through tables of input and expected output, so a
// changed rule shows up as one failing row. The first group calls free functions in vesktrace that
// take all they need as arguments. The second goes through the static error text functions of
// CCVeskTrace and also inspects the WMI status table directly. System messages are fetched from
// the platform at run time instead of being spelled out here.
TEST(TraceTextTest, SplitFunctionName_AtTheFirstDoubleColon) {
  struct Case {
    std::string function, class_name, method;
  };
  // Only the first "::" splits, so "A::B::C" keeps "B::C" as the method. The last row shows the
  // class name cut from 300 to 259 characters while the method survives.
  const Case cases[] = {
      {"CRunwardenServer::AddClient", "CRunwardenServer", "AddClient"},
      {"main", "<global>", "main"},
      {"A::B::C", "A", "B::C"},
      {"", "<global>", ""},
      {std::string(300, 'c') + "::m", std::string(259, 'c'), "m"},
  };
  for (const Case& c : cases) {
    auto [class_name, method] = vesktrace::SplitFunctionName(c.function);
    EXPECT_EQ(class_name, c.class_name);
    EXPECT_EQ(method, c.method);
  }
}

TEST(TraceTextTest, KeyPlaceholders_ModuleNameVersionAndPercent) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // A doubled percent sign yields one, an unknown name vanishes with its percent signs, and an
  // unclosed one stays as text. Names match in any case, and the minor version takes two digits: 1
  // and 5 give "1.05".
  const Case cases[] = {
      {"Qantel.exe\\%ModuleVersion%", "Qantel.exe\\1.05"},
      {"%ModuleName%\\x", "Qantel\\x"},
      {"a%%b", "a%b"},
      {"a%Other%b", "ab"},
      {"tail%", "tail%"},
      {"%modulename%", "Qantel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesktrace::ExpandKeyPlaceholders(c.path, "Qantel", 1, 5), c.expected) << c.path;
  }
}

TEST(TraceTextTest, IdPlaceholders_FirstOccurrenceOnly) {
  // The second %PID% must stay. Numbers are padded to four digits, but a longer one such as 123456
  // is not cut.
  EXPECT_EQ(vesktrace::ReplaceIdPlaceholders("t_%PID%_%TID%_%PID%.trc", 42, 7),
            "t_0042_0007_%PID%.trc");
  EXPECT_EQ(vesktrace::ReplaceIdPlaceholders("%PID%", 123456, 1), "123456");
}

TEST(TraceTextTest, SemaphoreName_DropsPathCharacters) {
  EXPECT_EQ(vesktrace::SemaphoreName(0x1a2b, "/var/log/a<b>c:d\"e|f\\g.trc"),
            "CCVeskTrace_PID_00001a2b_varlogabcdefg.trc");
  EXPECT_EQ(vesktrace::SemaphoreName(1, std::string(400, 'n')).size(), 259u);
}

TEST(TraceTextTest, HistoryName_SplitsBaseAndExtension) {
  struct Case {
    const char* file;
    int number;
    const char* expected;
  };
  // ".trace.txt" counts as one extension in any case; otherwise the last dot splits the name, and
  // a dot in a folder is ignored. The number is padded to three digits, and -1 gives the fixed
  // ending "_aaa.trace.txt".
  const Case cases[] = {
      {"Trace.trc", 0, "Trace_000.trc"},
      {"Trace.trc", 1, "Trace_001.trc"},
      {"Run.trace.txt", 0, "Run_000.trace.txt"},
      {"Run.TRACE.TXT", 12, "Run_012.TRACE.TXT"},
      {"NoExt", 999, "NoExt_999"},
      {"/logs.d/NoExt", 3, "/logs.d/NoExt_003"},
      {"/logs/a.b.c", 0, "/logs/a.b_000.c"},
      {"Trace.trc", -1, "Trace_aaa.trace.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesktrace::HistoryName(c.file, c.number), c.expected) << c.file;
  }
}

TEST(TraceTextTest, SwitchArguments_AbsolutePathsAreValues) {
  EXPECT_TRUE(vesktrace::IsSwitchArgument("/TrcLevel"));
  EXPECT_TRUE(vesktrace::IsSwitchArgument("/x"));
  EXPECT_FALSE(vesktrace::IsSwitchArgument("/tmp/t.trc"));
  EXPECT_FALSE(vesktrace::IsSwitchArgument("5"));
  EXPECT_FALSE(vesktrace::IsSwitchArgument(""));
  EXPECT_TRUE(vesktrace::StartsWithNoCase("/TRACEx", "/Trace"));
  EXPECT_FALSE(vesktrace::StartsWithNoCase("/Trc", "/Trace"));
}

TEST(TraceTextTest, DumpSkippedLines_CountsTrailingZeroLines) {
  struct Case {
    int count;
    int last_nonzero;  // -1: all zero
    int skipped;
  };
  const Case cases[] = {
      {64, 0, 3},  {64, -1, 3}, {64, 20, 2}, {64, 63, 0},
      {40, 20, 1}, {20, 3, 0},  {16, 0, 0},  {31, 0, 0},
  };
  for (const Case& c : cases) {
    std::string bytes(static_cast<std::size_t>(c.count), '\0');
    if (c.last_nonzero >= 0)
      bytes[static_cast<std::size_t>(c.last_nonzero)] = 'x';
    EXPECT_EQ(vesktrace::DumpSkippedLines(reinterpret_cast<const unsigned char*>(bytes.data()),
                                          c.count, 16),
              c.skipped)
        << c.count << " " << c.last_nonzero;
  }
}

TEST(TraceTextTest, KeyForDate_MonthAndDay) {
  EXPECT_EQ(vesktrace::KeyForDate(12, 15), 1215u);
  EXPECT_EQ(vesktrace::KeyForDate(1, 2), 102u);
}

// Trailing line ends are stripped because the expected error texts carry none; a code without a
// system message gives an empty string.
std::string SystemTextOf(DWORD code) {
  std::string text(platform::SystemMessage(code).value_or(""));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

TEST(TraceErrorTextTest, Codes_SystemThenWmiThenUnknown) {
  struct Case {
    DWORD code;
    std::string text;
    std::string with_names;
  };
  const std::string access_denied = SystemTextOf(5);
  // An empty system text would leave the first two rows with nothing meaningful to compare.
  ASSERT_FALSE(access_denied.empty());
  // The two functions differ only for WMI codes, where one gives the description and the other the
  // symbolic name. 0x8004104A lies in a gap of the WMI table and so ends as "unknown".
  const Case cases[] = {
      {5, access_denied, access_denied},
      {0x80080005, access_denied, access_denied},  // facility 8: the low 16 bits
      {0x80041002, "The object could not be found.", "WBEM_E_NOT_FOUND"},
      {0x80041001, "The call failed.", "WBEM_E_FAILED"},
      {0x80041003, "The current user does not have permission to perform the action.",
       "WBEM_E_ACCESS_DENIED"},
      {0x80041008, "One of the parameters to the call is not correct", "WBEM_E_INVALID_PARAMETER"},
      {0x12345678, "unknown", "unknown"},
      {0x8004104A, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CCVeskTrace::GetErrorText(c.code), c.text);
    EXPECT_EQ(CCVeskTrace::GetErrorTextWithWmiNames(c.code), c.with_names);
  }
}

TEST(TraceErrorTextTest, WmiTable_RowsAsListed) {
  EXPECT_EQ(vesktrace::kWmiStatusRows, 129u);
  // The entry just past the counted rows is an end mark with code 0, so the array must hold one
  // more element than kWmiStatusRows.
  EXPECT_EQ(vesktrace::kWmiStatusTable[vesktrace::kWmiStatusRows].code, 0u);
  std::set<DWORD> codes;
  for (std::size_t i = 0; i < vesktrace::kWmiStatusRows; ++i) {
    const vesktrace::WmiStatus& row = vesktrace::kWmiStatusTable[i];
    codes.insert(row.code);
    // The range holds 138 codes; taking out the gaps of 6, 1, 1 and 5 leaves 125, and the four
    // single codes make 129.
    bool listed = (row.code >= 0x80041001 && row.code <= 0x8004108A &&
                   !(row.code >= 0x8004104A && row.code <= 0x8004104F) && row.code != 0x8004105E &&
                   row.code != 0x80041079 && !(row.code >= 0x8004107B && row.code <= 0x8004107F)) ||
                  row.code == 0x80042001 || row.code == 0x80042002 || row.code == 0x80043001 ||
                  row.code == 0x80043002;
    EXPECT_TRUE(listed) << std::hex << row.code;
    EXPECT_NE(std::string(row.text), "");
    EXPECT_NE(std::string(row.name).find("WBEM"), std::string::npos);
  }
  // As 129 rows give 129 distinct codes, all from a list of 129, no code is doubled or absent.
  EXPECT_EQ(codes.size(), 129u);
}

TEST(TraceErrorTextTest, Threads_HaveTheirOwnText) {
  // The pointer is kept across the other thread's call on purpose: a buffer shared by both threads
  // would now hold the second text. The other thread copies its result into a string before it
  // ends, since its own buffer may not outlive it.
  const char* mine = CCVeskTrace::GetErrorText(0x80041002);
  std::string other;
  std::thread([&] { other = CCVeskTrace::GetErrorText(0x80041001); }).join();
  EXPECT_STREQ(mine, "The object could not be found.");
  EXPECT_EQ(other, "The call failed.");
}

}  // namespace
