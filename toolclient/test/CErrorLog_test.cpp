/*
 * Checks the error log, from the bytes of a single record to the file that several processes
 * append to at once. FormatRecord is tested with a fixed moment, so whole records can be compared;
 * the Write tests read the file back and match the changing dates with patterns. A log is used in
 * one order throughout: Init, then one of the error setters, then the write. The tests also follow
 * the error-seen flag of the program, which is shared by all logs of the process, and the choice
 * of the folder for the file.
 */
#include "toolclient/CErrorLog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/message.h"
#include "toolclient/ToolProgram.h"
#include "toolclient_test_support.h"

namespace {

using toolclient::ToolProgram;
using toolclient_test::ReadFile;
using toolclient_test::ToolClientTest;

// The third member of SYSTEMTIME is the day of the week and the fourth the day of the month, so
// this is Wednesday, 4 March 2026, 05:06:07.
constexpr SYSTEMTIME kMoment = {2026, 3, 3, 4, 5, 6, 7, 0};
// The space at the end belongs to the stamp; the records carry it before the line end.
constexpr const char* kStamp = "04.03.2026 05:06:07 ";

// Gives an empty text for a code without a system message, so the expected records take the
// platform's own wording and not a copy of it.
std::string SystemText(DWORD code) {
  std::optional<std::string_view> text = platform::SystemMessage(code);
  return text ? std::string(*text) : std::string();
}

class ToolClientErrorLog : public ToolClientTest {
 protected:
  std::filesystem::path log_file() const { return logfiles() / "Error.log"; }
};

struct RecordCase {
  const char* name;
  BOOL hexadecimal;
  std::function<void(CErrorLog&)> set;
  std::string message;
  std::function<std::string()> expected;
};

// The four cases fix which lines appear. ErrSrc is written when a source was given, even an empty
// one, and left out otherwise. Without hexadecimal form the code is a signed decimal, so
// 0xFFFFFFFF becomes -1. A tool error has no system lines, and a system code without a text has no
// SystemErrMsg line.
TEST_F(ToolClientErrorLog, FormatRecord_GivesTheRecordBytes) {
  const RecordCase cases[] = {
      {"tool error in hex", TRUE, [](CErrorLog& log) { log.SetToolError(0xB07); },
       "no processor found",
       [] {
         return std::string("[DRAVIK]\r\nPrgDate=") + kStamp + "\r\nErrCode=0xB07\r\n" +
                "ErrMsg=no processor found\r\nErrDate=" + kStamp + "\r\n\r\n";
       }},
      {"system error with a source", FALSE,
       [](CErrorLog& log) { log.SetError(5, 0x100, "CMemTestThread"); }, "access",
       [] {
         return std::string("[DRAVIK]\r\nPrgDate=") + kStamp + "\r\nErrCode=256\r\n" +
                "ErrMsg=access\r\nErrSrc=CMemTestThread\r\nErrDate=" + kStamp + "\r\n" +
                "SystemErrCode=0x0005\r\nSystemErrMsg=" + SystemText(5) + "\r\n";
       }},
      {"given date, negative code", FALSE,
       [](CErrorLog& log) { log.SetErrorAndDate(2, 0xFFFFFFFF, "", "31.12.1999 23:59:59"); },
       "event",
       [] {
         return std::string("[DRAVIK]\r\nPrgDate=") + kStamp + "\r\nErrCode=-1\r\n" +
                "ErrMsg=event\r\nErrSrc=\r\nErrDate=31.12.1999 23:59:59\r\n" +
                "SystemErrCode=0x0002\r\nSystemErrMsg=" + SystemText(2) + "\r\n";
       }},
      {"system error without a text", TRUE, [](CErrorLog& log) { log.SetError(0x1234, 0x50A); },
       "two\nlines",
       [] {
         return std::string("[DRAVIK]\r\nPrgDate=") + kStamp + "\r\nErrCode=0x50A\r\n" +
                "ErrMsg=two\r\nlines\r\nErrDate=" + kStamp + "\r\nSystemErrCode=0x1234\r\n\r\n";
       }},
  };
  // The expected bytes rest on these facts. The text of code 5 brings its own CR LF, so the single
  // one appended after it makes the blank line that ends a record; a record without that text
  // needs two.
  ASSERT_FALSE(SystemText(5).empty());
  ASSERT_EQ(SystemText(5).substr(SystemText(5).size() - 2), "\r\n");
  ASSERT_TRUE(platform::SystemMessage(0x1234) == std::nullopt);
  for (const RecordCase& c : cases) {
    CErrorLog log;
    log.Init("DRAVIK", c.hexadecimal);
    c.set(log);
    EXPECT_EQ(log.FormatRecord(c.message, kMoment), c.expected()) << c.name;
  }
}

TEST_F(ToolClientErrorLog, Write_AppendsRecordsToLogfilesBesideTheProgramFolder) {
  CErrorLog log;
  log.Init("DRAVIK", TRUE);
  EXPECT_EQ(std::filesystem::path(log.GetFileName()), log_file());
  log.SetToolError(0xB07);
  // The flag must still be clear here: setting an error does not raise it, writing the record
  // does.
  EXPECT_FALSE(ToolProgram::Instance().ErrorSeen());
  EXPECT_EQ(log.Write("no processor found for %s", "MemTest"), 0);
  EXPECT_TRUE(ToolProgram::Instance().ErrorSeen());
  log.SetError(5, 0x100, "src");
  EXPECT_EQ(log.Write("second"), 0);

  std::string content = ReadFile(log_file());
  const std::string stamp = R"((\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d ))";
  // The back references \1 and \2 require the PrgDate and ErrDate of one record to be the same
  // stamp, while the two records may differ by a second. The anchors at both ends rule out extra
  // bytes in the file.
  std::regex first("^\\[DRAVIK\\]\r\nPrgDate=" + stamp +
                   "\r\nErrCode=0xB07\r\nErrMsg=no processor found for MemTest\r\nErrDate=\\1\r\n"
                   "\r\n\\[DRAVIK\\]\r\nPrgDate=" +
                   stamp + "\r\nErrCode=0x100\r\nErrMsg=second\r\nErrSrc=src\r\nErrDate=\\2\r\n" +
                   "SystemErrCode=0x0005\r\nSystemErrMsg=[^\r\n]+\r\n\r\n$");
  EXPECT_TRUE(std::regex_match(content, first)) << content;
}

TEST_F(ToolClientErrorLog, Write_KeepsPercentSignsAndCutsLongMessages) {
  CErrorLog log;
  log.Init("PLATVO", TRUE);
  log.SetToolError(1);
  // WriteText takes its argument as plain text, so "%s" and "%n" must reach the file unchanged.
  // Write treats its first argument as a printf format.
  EXPECT_EQ(log.WriteText("100% of %s done %n"), 0);
  EXPECT_EQ(log.Write("%s", std::string(5000, 'a').c_str()), 0);
  // A two-byte character that would end at byte 4096 is dropped whole.
  EXPECT_EQ(log.Write("%s\xC3\xA9tail", std::string(4094, 'b').c_str()), 0);
  std::string content = ReadFile(log_file());
  EXPECT_NE(content.find("\r\nErrMsg=100% of %s done %n\r\n"), std::string::npos);
  // A message keeps at most 4095 bytes. In the third record the lead byte of the character is byte
  // 4095 and its second byte falls behind the cut, so 4094 bytes remain.
  EXPECT_NE(content.find("\r\nErrMsg=" + std::string(4095, 'a') + "\r\n"), std::string::npos);
  EXPECT_NE(content.find("\r\nErrMsg=" + std::string(4094, 'b') + "\r\n"), std::string::npos);
}

TEST_F(ToolClientErrorLog, Write_UnopenableFileLosesTheRecordQuietly) {
  // Opening a folder for writing fails even for root, which a file without write permission would
  // not ensure.
  std::filesystem::create_directories(log_file());  // a folder where the file should be
  CErrorLog log;
  log.Init("DRAVIK", TRUE);
  log.SetToolError(2);
  // The lost record still returns 0 and leaves the flag clear, unlike the write on a full disk in
  // the next test.
  EXPECT_EQ(log.Write("lost"), 0);
  EXPECT_FALSE(ToolProgram::Instance().ErrorSeen());
}

TEST_F(ToolClientErrorLog, Write_ThatFailsOnAFullDiskStillSetsTheErrorSeenFlag) {
  // The end of the program reads the flag: a run whose error could not be written had one.
  const std::filesystem::path out = machine_root() / "full.txt";
  toolclient_test::Child child =
      toolclient_test::StartChild({"errorlog-full", program_folder().string()}, out);
  const int status = toolclient_test::WaitChild(child, 60000);
  // WEXITSTATUS has a meaning only after a normal exit, so this comes first. Status 3 then skips
  // the test, and any other status but 0 fails it with the child's output as the message.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 3)
    GTEST_SKIP() << "no tmpfs of a mount namespace of its own here (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "-1 1\n");
}

TEST_F(ToolClientErrorLog, Init_WithoutLogfilesUsesTheCurrentFolder) {
  std::filesystem::remove_all(logfiles());
  std::filesystem::path work = machine_root() / "work";
  std::filesystem::create_directories(work);
  // The current folder belongs to the whole process, so it is put back before the checks. The file
  // name must still point into `work` afterwards, which shows that it does not follow later
  // changes of the folder.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  CErrorLog log;
  log.Init(std::string(300, 'S').c_str(), FALSE);
  log.SetToolError(7);
  EXPECT_EQ(log.Write("here"), 0);
  std::filesystem::current_path(previous);
  char folder[MAX_PATH] = {};
  EXPECT_FALSE(CErrorLog::GetLogfilesPath(folder, sizeof folder));
  // With the search position 0, rfind can match only at the start of the text, so a result of 0
  // means that the file begins with this section name.
  EXPECT_EQ(std::filesystem::path(log.GetFileName()), work / "Error.log");
  // The section name keeps 259 characters.
  EXPECT_EQ(ReadFile(work / "Error.log").rfind("[" + std::string(259, 'S') + "]\r\n", 0), 0u);
}

// All children are started before the first one is waited for, so that their writes can overlap.
// Each writes under its own section name, P0 to P3, and numbers its records from 0.
TEST_F(ToolClientErrorLog, Write_RecordsOfSeveralProcessesNeverMix) {
  constexpr int kProcesses = 4;
  constexpr int kRecords = 100;
  std::vector<toolclient_test::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(toolclient_test::StartChild(
        {"errorlog", program_folder().string(), "P" + std::to_string(i), std::to_string(kRecords)},
        machine_root() / ("out" + std::to_string(i))));
  }
  for (toolclient_test::Child child : children)
    EXPECT_EQ(toolclient_test::WaitChild(child, 60000), 0);

  std::string content = ReadFile(log_file());
  // The \1 in the message ties it to the section name above it, so a record put together from two
  // processes does not match even if each of its lines is whole.
  std::regex record(
      "\\[(P\\d)\\]\r\nPrgDate=[0-9.]+ [0-9:]+ \r\nErrCode=0x[0-9A-F]+\r\n"
      "ErrMsg=\\1 record (\\d+) x{300}\r\nErrDate=[0-9.]+ [0-9:]+ ");
  std::map<std::string, int> next;
  std::size_t start = 0;
  int total = 0;
  while (start < content.size()) {
    // A blank line ends a record. The search stops before the CR LF pair, so the pattern ends with
    // the space of the date stamp, and the four bytes are skipped at the end of the round.
    std::size_t end = content.find("\r\n\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::smatch match;
    std::string one = content.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, match, record)) << one;
    // A new key of the map starts at 0, so each process must show 0, 1, 2 and so on in file order;
    // a lost, doubled or swapped record breaks the count.
    EXPECT_EQ(std::stoi(match[2]), next[match[1]]++);
    ++total;
    start = end + 4;
  }
  EXPECT_EQ(total, kProcesses * kRecords);
}

}  // namespace
