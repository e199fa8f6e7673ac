// The event log tool against real event log stores in the test's machine root: its texts and
// options, the rows of each kind of entry, "Error.log" and WMI reports, backup and clear, a
// watcher, and whole runs with their exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "checks/ToolRunTest.h"
#include "chronel/Chronel.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/test_user.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/SingleTestClasses.h"
#include "toolclient/ToolProgram.h"
#include "zogant_testing/ResultCode.h"

namespace {

namespace fs = std::filesystem;
using checks::testing::ReadText;
using namespace Chronel;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(ChronelTexts, FlattenWrapAndSeverity) {
  const std::pair<std::string, std::string> flat[] = {
      {"a\r\nb", "a b"}, {"a\rb\nc", "a b c"}, {"a\n\nb", "a  b"}, {"plain", "plain"}};
  for (auto [in, out] : flat) {
    FlattenMessageText(in);
    EXPECT_EQ(in, out);
  }
  const std::string words = "The quick brown fox jumps over the lazy dog and keeps on running far";
  std::string wrapped = WrapMessageText(words, 20);
  for (const std::string& line : Lines(wrapped))
    EXPECT_LE(line.size(), 21u) << line;  // the line and its CR
  FlattenMessageText(wrapped);
  EXPECT_EQ(wrapped, words);
  EXPECT_EQ(WrapMessageText(std::string(25, 'x'), 10), "xxxxxxxxxx\r\nxxxxxxxxxx\r\nxxxxx");

  const std::pair<WORD, SHORT> severities[] = {{0, 1}, {1, 2}, {2, 0}, {4, 1}, {8, 1}, {16, 2}};
  for (auto [type, severity] : severities)
    EXPECT_EQ(SeverityOfEventType(type), severity) << type;
}

TEST(ChronelOptions, ReadWithoutCaseAndLastWins) {
  std::vector<std::string> storage = {"Chronel",           "-wa",
                                      "-F=out/Events.txt", "-eventsrc=anwendung",
                                      "-EVTMASK=010",      "-EvtMask=0x3",
                                      "-errorlog",         "-wmi",
                                      "-id=0x00000300",    std::string(120, 'x')};
  std::vector<char*> argv;
  for (std::string& a : storage)
    argv.push_back(a.data());
  Settings s = ReadCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(s.write_text && s.errorlog && s.wmi);
  EXPECT_FALSE(s.write_backup || s.clear || s.usage || s.notify);
  EXPECT_EQ(s.file, "out/Events.txt");
  EXPECT_EQ(s.log, "ANWENDUNG");
  EXPECT_EQ(s.mask, 3u);
  EXPECT_EQ(s.test_id, 0x300u);
  EXPECT_EQ(s.refused.size(), 1u);
  EXPECT_EQ(s.bad_option, std::string(120, 'x'));
  Settings defaults = ReadCommandLine(1, argv.data());
  EXPECT_EQ(defaults.log, "System");
  EXPECT_EQ(defaults.mask, 0x1Fu);
  EXPECT_EQ(defaults.test_id, 0x800u);
  char octal[] = "-EVTMASK=010";
  char* octal_argv[] = {octal};
  EXPECT_EQ(ReadCommandLine(1, octal_argv).mask, 8u);
  // The program's own path is no option, however deep the installation.
  std::string deep = "/" + std::string(200, 'd') + "/Chronel";
  char* deep_argv[] = {deep.data()};
  EXPECT_TRUE(ReadCommandLine(1, deep_argv).bad_option.empty());
}

// A filter or id that cannot be taken is an error, not a filter that selects nothing.
TEST(ChronelOptions, MalformedValues_AreBadOptions) {
  const std::string refused[] = {
      "-EVTMASK=zz",
      "-EVTMASK=",
      "-EVTMASK=0x",
      "-EVTMASK=-1",
      "-EVTMASK=0x10000",
      "-EVTMASK=1 ",
      "-EVTMASK=09",
      "-ID=0X",
      "-ID=0X12345678A",
      "-ID=0Xzz",
      "-EVENTSRC=" + std::string(98, 'S'),
  };
  for (const std::string& argument : refused) {
    std::string program = "Chronel";
    std::string copy = argument;
    char* argv[] = {program.data(), copy.data()};
    EXPECT_EQ(ReadCommandLine(2, argv).bad_option, argument) << argument;
  }
  for (const char* taken : {"-EVTMASK=0", "-EVTMASK=0xFFFF", "-EVTMASK=017", "-ID=0XFFFFFFFF"}) {
    std::string program = "Chronel";
    std::string copy = taken;
    char* argv[] = {program.data(), copy.data()};
    EXPECT_TRUE(ReadCommandLine(2, argv).bad_option.empty()) << taken;
  }
}

class ChronelTest : public checks::testing::ToolRunTest {
 protected:
  void SetUp() override {
    Install(WENDREL_HELPER_CHRONEL, CHRONEL_EXTECS);
    work_ = machine_root() / "work";
    fs::create_directories(work_);
    previous_ = fs::current_path();
    fs::current_path(work_);
    toolclient::ToolProgram::Instance().Reset();
    toolclient::ToolProgram::Instance().SetProgramFolder(tests());
    std::ofstream(work_ / "Acme.msg") << "1001=Disk %1 failed%nat block %2.\n"
                                         "1002=Fan %1 is slow.\n"
                                         "1003=Service started.\n";
    ASSERT_EQ(
        platform::eventlog::RegisterSource("Application", "Acme", (work_ / "Acme.msg").string(), 7),
        ERROR_SUCCESS);
    ASSERT_EQ(platform::eventlog::RegisterSource("Application", "Bare", "", 7), ERROR_SUCCESS);
  }
  void TearDown() override {
    fs::current_path(previous_);
    ToolRunTest::TearDown();
    toolclient::ToolProgram::Instance().Reset();
  }

  void Report(const char* source, WORD type, DWORD id, std::vector<std::string> strings = {}) {
    HANDLE handle = RegisterEventSourceA(nullptr, source);
    ASSERT_NE(handle, nullptr);
    std::vector<LPCSTR> texts;
    for (const std::string& s : strings)
      texts.push_back(s.c_str());
    ASSERT_TRUE(ReportEventA(handle, type, 0, id, nullptr, static_cast<WORD>(texts.size()), 0,
                             texts.data(), nullptr));
    DeregisterEventSource(handle);
  }

  // The rows of the file without the dates, which depend on the time zone.
  std::vector<std::string> Rows(const fs::path& file) {
    std::vector<std::string> rows;
    for (std::string line : Lines(ReadText(file))) {
      if (line.size() > 20 && line[0] == ' ')
        line.erase(4, 20);
      rows.push_back(line);
    }
    return rows;
  }

  // Reporting of the error entries into "Error.log" (section "Chronel", decimal codes).
  Reporting ErrorsToLog() {
    error_log_.Init(kToolName, FALSE);
    Reporting reporting;
    reporting.error_log = &error_log_;
    reporting.mask = EVENTLOG_ERROR_TYPE;
    return reporting;
  }

  fs::path work_;
  fs::path previous_;
  CErrorLog error_log_;
};

TEST_F(ChronelTest, Dump_EachKindOfEntryAndTheReportsOfTheSelectedOnes) {
  Report("Acme", EVENTLOG_ERROR_TYPE, 1001, {"sda", "42"});
  Report("Acme", EVENTLOG_WARNING_TYPE, 1002, {"2"});
  Report("Acme", EVENTLOG_ERROR_TYPE, 1002, {"3"});
  Report("Acme", EVENTLOG_ERROR_TYPE, 1009);  // no message for it
  Report("Bare", EVENTLOG_ERROR_TYPE, 7);     // no message file
  Report("Acme", EVENTLOG_INFORMATION_TYPE, 1003);
  Report("Acme", EVENTLOG_ERROR_TYPE, 1001, {std::string(10000, 'L'), "1"});  // over 8192 bytes
  Report("Acme", EVENTLOG_INFORMATION_TYPE, 1003);
  std::ofstream(work_ / "Chronel.ini") << "[Acme]\n1002=0\n";

  Reporting reporting = ErrorsToLog();
  DumpPosition position;
  DWORD entries = 0;
  ASSERT_EQ(DumpEventLog("Application", true, "dump.txt", position, entries, reporting), 0u);
  EXPECT_EQ(entries, 8u);
  std::vector<std::string> rows = Rows(work_ / "dump.txt");
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], "Number of EventLogEntries: 8 ");
  EXPECT_EQ(rows[1], "   1       1001                      Acme   1 Disk sda failed at block 42. ");
  EXPECT_EQ(rows[2], "   2       1002                      Acme   2 Fan 2 is slow. ");
  EXPECT_EQ(rows[4], "   4       1009                      Acme   1 <none>");
  EXPECT_EQ(rows[5], "   5          7                      Bare   1 <none>");
  EXPECT_EQ(rows[6], "   6       1003                      Acme   4 Service started. ");
  // The long insert is cut into lines of 60 characters, each break now one space.
  const std::string start =
      "   7       1001                      Acme   1 Disk " + std::string(60, 'L') + " L";
  EXPECT_EQ(rows[7].substr(0, start.size()), start);
  EXPECT_NE(rows[7].find(" failed at block 1. "), std::string::npos);
  EXPECT_EQ(rows[8], "   8       1003                      Acme   4 Service started. ");

  // Errors only, and not the one the settings file keeps out.
  const std::string log = ReadText(logfiles() / "Error.log");
  EXPECT_NE(log.find("(0001) Disk sda failed at block 42."), std::string::npos) << log;
  EXPECT_EQ(log.find("Fan "), std::string::npos) << log;
  EXPECT_NE(log.find("(0001) <none>"), std::string::npos);
  EXPECT_EQ(log.find("Service started"), std::string::npos);

  // A second dump appends only what is new.
  Report("Acme", EVENTLOG_WARNING_TYPE, 1002, {"9"});
  ASSERT_EQ(DumpEventLog("Application", false, "dump.txt", position, entries, reporting), 0u);
  rows = Rows(work_ / "dump.txt");
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[9], "Number of EventLogEntries: 9 ");
  EXPECT_EQ(rows[10], "   9       1002                      Acme   2 Fan 9 is slow. ");
  // Nothing new: the file is not touched.
  ASSERT_EQ(DumpEventLog("Application", false, "dump.txt", position, entries, reporting), 0u);
  EXPECT_EQ(Rows(work_ / "dump.txt").size(), 11u);

  // Backed up and cleared: the entries after the clear are numbered from 1 again and still new.
  ASSERT_EQ(BackupEventLogFile("Application", (work_ / "backup.evt").string()), 0u);
  EXPECT_EQ(BackupEventLogFile("Application", (work_ / "backup.evt").string()),
            ERROR_ALREADY_EXISTS);
  ASSERT_EQ(ClearEventLogNow("Application"), 0u);
  HANDLE backup = OpenBackupEventLogA(nullptr, (work_ / "backup.evt").string().c_str());
  ASSERT_NE(backup, nullptr);
  DWORD kept = 0;
  EXPECT_TRUE(GetNumberOfEventLogRecords(backup, &kept));
  EXPECT_EQ(kept, 9u);
  CloseEventLog(backup);
  Report("Acme", EVENTLOG_INFORMATION_TYPE, 1003);
  ASSERT_EQ(DumpEventLog("Application", false, "dump.txt", position, entries, reporting), 0u);
  rows = Rows(work_ / "dump.txt");
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[12], "   1       1003                      Acme   4 Service started. ");
}

// An event id with its qualifier bits set: "Error.log" shows the id the row shows, never a
// negative number.
TEST_F(ChronelTest, Dump_HighEventId_ErrorLogHasTheRowsId) {
  Report("Bare", EVENTLOG_ERROR_TYPE, 0xC0000007);
  Reporting reporting = ErrorsToLog();
  DumpPosition position;
  DWORD entries = 0;
  ASSERT_EQ(DumpEventLog("Application", true, "dump.txt", position, entries, reporting), 0u);
  EXPECT_EQ(Rows(work_ / "dump.txt").at(1), "   1          7                      Bare   1 <none>");
  const std::string log = ReadText(logfiles() / "Error.log");
  EXPECT_NE(log.find("ErrCode=7\r\nErrMsg=(0001) <none>"), std::string::npos) << log;
  EXPECT_EQ(log.find("ErrCode=-"), std::string::npos) << log;
}

class TestControl : public WatchControl {
 public:
  bool IsStopped() override { return stopped.load(); }
  bool IsPaused() override { return false; }
  void WaitWhilePaused() override {}
  std::atomic<bool> stopped{false};
};

TEST_F(ChronelTest, Watch_SeesANewEntry) {
  Report("Acme", EVENTLOG_INFORMATION_TYPE, 1003);
  TestControl control;
  Reporting reporting;
  FILE* out = std::fopen((work_ / "watch.out").c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::thread watcher([&] { WatchEventLog("Application", reporting, control, out); });
  // The watcher is ready once it says so.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadText(work_ / "watch.out").find("waiting for new events") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Report("Acme", EVENTLOG_WARNING_TYPE, 1002, {"4"});
  while (ReadText(logfiles() / "Application.txt").find("Fan 4 is slow.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  control.stopped = true;
  watcher.join();
  std::fclose(out);
  std::vector<std::string> rows = Rows(logfiles() / "Application.txt");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "   2       1002                      Acme   2 Fan 4 is slow. ");
  const std::string said = ReadText(work_ / "watch.out");
  EXPECT_NE(said.find("Application - new entry found \n"), std::string::npos);
  EXPECT_NE(said.find("waiting for new events in eventlog <Application> ended.\n"),
            std::string::npos);
}

// An error entry in the System log, read as the suites call the tool: its record carries the
// tool's extended code, and the suite's result code, made by the test suite handler and decoded
// as support decodes it, describes the finding.
TEST_F(ChronelTest, SystemLogError_TheResultCodeDescribesIt) {
  ASSERT_NO_FATAL_FAILURE(StartWmi(CHRONEL_QEVV1_MOF));
  ASSERT_EQ(platform::eventlog::RegisterSource("System", "Disk", (work_ / "Acme.msg").string(), 7),
            ERROR_SUCCESS);
  Report("Disk", EVENTLOG_WARNING_TYPE, 1002, {"4"});
  Report("Disk", EVENTLOG_ERROR_TYPE, 1001, {"sdc", "9"});
  platform::testing::ChildResult dump =
      Run({"-EVENTSRC=System", "-EVTMASK=0x1", "-WMI", "-WA", "-F=Chronel_System.txt"}, work_);
  ASSERT_EQ(dump.exit_code, 0) << dump.out;
  std::vector<std::string> errors;
  for (platform::testing::InstanceRow& row : ToolRunTest::Rows(CLASS_SINGLE_TEST_ERROR))
    errors.push_back(row["ErrorCode"] + " " + row["ECS"] + " " + row["ErrorText"]);
  EXPECT_EQ(errors, std::vector<std::string>{"1001 E01 (0001) Disk sdc failed at block 9."});

  zogant::testing::ResultCode code;
  ASSERT_TRUE(code.Install(
      machine_root(), {WENDREL_HELPER_ZOGANT, WENDREL_HELPER_GLYPHOR, CHRONEL_RESULT_CODE_DATA}));
  EXPECT_TRUE(zogant::testing::DecodesTo(
      code.Decoded(), 1,
      {L"<ErrorCode ecs=\"E01\" location=\"Event log check: the event log holds an entry of a "
       L"kind the check reports\" detail=\"No further detail\"/>"}));
}

TEST_F(ChronelTest, Runs_ExitCodesRecordsAndReports) {
  ASSERT_NO_FATAL_FAILURE(StartWmi(CHRONEL_QEVV1_MOF));
  Report("Acme", EVENTLOG_ERROR_TYPE, 1001, {"sdb", "7"});
  Report("Acme", EVENTLOG_WARNING_TYPE, 1002, {"1"});

  platform::testing::ChildResult nothing = Run({"-WA", "-EVENTSRC=Application"}, work_);
  EXPECT_EQ(nothing.exit_code, 255);
  EXPECT_NE(nothing.out.find("Sorry - Don't know what to do !!\nUsage:\n\n"), std::string::npos);
  EXPECT_EQ(nothing.out.rfind(" Chronel.exe - V ", 0), 0u);

  platform::testing::ChildResult bad =
      Run({"-WA", "-EVENTSRC=Application", "-F=" + (work_ / "no" / "such.txt").string()}, work_);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("Errorlogging: no ....failed !! - GetLastError: 0x"), std::string::npos)
      << bad.out;

  platform::testing::ChildResult dump = Run(
      {"-wa", "-eventsrc=application", "-F=Events.txt", "-EVTMASK=0x1", "-WMI", "-ID=0x00000500"},
      work_);
  ASSERT_EQ(dump.exit_code, 0) << dump.out;
  EXPECT_NE(dump.out.find("into ASCII-File: Events.txt\nErrorlogging: no ....passed !!\n"),
            std::string::npos)
      << dump.out;
  EXPECT_EQ(Rows(logfiles() / "Events.txt").size(), 3u);
  EXPECT_FALSE(fs::exists(work_ / "Events.txt"));
  // An entry's event id is its code; every event id of the tool has the tool's extended code.
  std::vector<std::string> errors;
  for (platform::testing::InstanceRow& row : ToolRunTest::Rows(CLASS_SINGLE_TEST_ERROR)) {
    errors.push_back(row["ErrorCode"] + " " + row["Severity"] + " " + row["ECS"] + " " +
                     row["ErrorText"]);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"1001 2 E01 (0001) Disk sdb failed at block 7."});
  bool found = false;
  for (platform::testing::InstanceRow& row : ToolRunTest::Rows(CLASS_SINGLE_TEST)) {
    if (row["ID"] != "1280")
      continue;
    found = true;
    EXPECT_EQ(row["TestName"], "Chronel");
    EXPECT_EQ(row["State"], "6");
  }
  EXPECT_TRUE(found);

  // A bad filter or a refused log name: the error with its code in the record, "Error.log" and
  // the exit code; nothing is dumped, not even another log.
  for (const std::string& bad : {std::string("-EVTMASK=zz"), std::string("-EVTMASK=0x"),
                                 std::string("-EVTMASK="), "-EVENTSRC=" + std::string(100, 'S')}) {
    fs::remove(logfiles() / "Refused.txt");
    fs::remove(logfiles() / "Error.log");
    platform::testing::ChildResult refused =
        Run({"-WA", "-F=Refused.txt", "-ERRORLOG", bad, "-ID=0x00000600"}, work_);
    EXPECT_EQ(refused.exit_code, 87) << bad;
    EXPECT_NE(refused.out.find("Invalid option: " + bad.substr(0, 40)), std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.out.find("passed !!"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(logfiles() / "Refused.txt")) << bad;
    const std::string log = ReadText(logfiles() / "Error.log");
    // The tool's own code, above every event id.
    EXPECT_NE(log.find("ErrCode=65623\r\n"), std::string::npos) << log;
  }
  std::vector<std::string> refused_errors;
  for (platform::testing::InstanceRow& row : ToolRunTest::Rows(CLASS_SINGLE_TEST_ERROR)) {
    if (row["ErrorCode"] == "65623")
      refused_errors.push_back(row["Severity"] + " " + row["ECS"] + " " +
                               row["ErrorText"].substr(0, 17));
  }
  EXPECT_EQ(refused_errors, std::vector<std::string>(4, "2 E02 Invalid option: -"));

  platform::testing::ChildResult clear = Run({"-CLEAR", "-EVENTSRC=Application"}, work_);
  EXPECT_EQ(clear.exit_code, 0);
  EXPECT_NE(clear.out.find("Clearing the Eventlog-Entries: APPLICATION .....passed !!\n"),
            std::string::npos)
      << clear.out;
  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD count = 99;
  EXPECT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, 0u);
  CloseEventLog(log);
  for (platform::testing::InstanceRow& row : ToolRunTest::Rows(CLASS_SINGLE_TEST))
    EXPECT_EQ(row["State"], "6") << row["ID"];
}

// The log folder of the machine root handed to another user: root's clear of a log there is
// refused, makes no log file in the user's folder and clears none that lies in it.
TEST_F(ChronelTest, Clear_LogFolderOfAnotherUser_IsRefusedAndClearsNothing) {
  platform::testing::ScopedTestUser user({}, "chronel");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  ASSERT_NO_FATAL_FAILURE(StartWmi(CHRONEL_QEVV1_MOF));
  Report("Acme", EVENTLOG_ERROR_TYPE, 1001, {"sdb", "7"});
  const fs::path folder = machine_root() / "eventlog";
  ASSERT_TRUE(fs::is_directory(folder));
  fs::remove(folder / "system.db");
  ASSERT_EQ(::chown(folder.c_str(), user.uid(), user.gid()), 0);
  struct GiveBack {
    fs::path folder;
    ~GiveBack() { [[maybe_unused]] int ignored = ::chown(folder.c_str(), 0, 0); }
  } give_back{folder};
  for (const char* log : {"System", "Application"}) {
    platform::testing::ChildResult clear =
        Run({"-CLEAR", std::string("-EVENTSRC=") + log}, work_);
    EXPECT_NE(clear.exit_code, 0) << log << ": " << clear.out;
    EXPECT_EQ(clear.out.find("passed !!"), std::string::npos) << log << ": " << clear.out;
    // Said as every component says it, once.
    const std::string said =
        "wendrel: refused: " + folder.string() + " belongs to uid " + std::to_string(user.uid());
    EXPECT_EQ(clear.err.rfind(said, 0), 0u) << log << ": " << clear.err;
    EXPECT_EQ(clear.err.find("refused", said.size()), std::string::npos) << clear.err;
    // A dump of a log that cannot be read is no empty dump: it fails, and writes no file.
    const fs::path text = logfiles() / (std::string(log) + ".txt");
    platform::testing::ChildResult dump =
        Run({"-WA", std::string("-EVENTSRC=") + log, "-F=" + text.string()}, work_);
    EXPECT_EQ(dump.exit_code, kExitActionFailed) << log << ": " << dump.out;
    EXPECT_EQ(dump.out.find("passed !!"), std::string::npos) << log << ": " << dump.out;
    EXPECT_FALSE(fs::exists(text)) << log;
  }
  EXPECT_FALSE(fs::exists(folder / "system.db"));
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD count = 0;
  EXPECT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, 1u);
  CloseEventLog(log);
}

// The text file (-WA) and the backup (-WB) go by one rule: only into a folder of the caller's or
// root's, reached through no folder that someone else can change and no link that someone else
// could have placed. Root's own folder takes both; the user's folder, root's folder below one of
// the user's, and a link of the user's above it that leads into root's secret folder refuse both,
// with the refusal said, and nothing is written anywhere.
TEST_F(ChronelTest, WriteAndBackup_OneRuleForTheirFolder) {
  platform::testing::ScopedTestUser user({}, "chronel");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  Report("Acme", EVENTLOG_ERROR_TYPE, 1001, {"sdb", "7"});
  ASSERT_EQ(::chmod(machine_root().c_str(), 0711), 0);
  const fs::path secret = machine_root() / "secret";
  fs::create_directories(secret / "d");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  // u (the user's) holds x (the user's) with root's d in it, the user's own folder "mine", and
  // "l", the user's link to root's secret folder.
  const fs::path u = machine_root() / "u";
  fs::create_directories(u / "x" / "d");
  fs::create_directories(u / "mine");
  fs::create_directories(machine_root() / "roots");
  for (const fs::path& path : {u, u / "x", u / "mine"})
    ASSERT_EQ(::chown(path.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(user.RunAs([&] { return ::symlink(secret.c_str(), (u / "l").c_str()) == 0 ? 0 : 1; }),
            0);
  struct Case {
    const char* what;
    fs::path folder;
    bool taken;
  } cases[] = {
      {"root's own folder", machine_root() / "roots", true},
      {"the user's folder", u / "mine", false},
      {"root's folder below the user's", u / "x" / "d", false},
      {"through the user's link to root's secret folder", u / "l" / "d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* action : {"-WA", "-WB"}) {
      const fs::path file = c.folder / (std::string(action).substr(1) + ".out");
      platform::testing::ChildResult run =
          Run({action, "-EVENTSRC=Application", "-F=" + file.string()}, work_);
      EXPECT_EQ(run.exit_code, c.taken ? 0 : 1) << action << ": " << run.out << run.err;
      EXPECT_EQ(fs::exists(file), c.taken) << action;
      if (!c.taken) {
        EXPECT_NE(run.err.find("wendrel: refused: "), std::string::npos) << action << run.err;
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(secret / "d"));
  EXPECT_TRUE(fs::is_empty(u / "mine"));
  EXPECT_TRUE(fs::is_empty(u / "x" / "d"));

  // The same with the user exchanging x for the link, again and again, while root writes below
  // it: neither write ever lands in root's secret folder.
  platform::testing::SwappedByUser swapper(user, u / "x", u / "l");
  ASSERT_TRUE(swapper.Started());
  Reporting reporting;
  int written = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 1000 && std::chrono::steady_clock::now() < until; ++round) {
    DumpPosition position;
    DWORD entries = 0;
    if (DumpEventLog("Application", false, (u / "x" / "d" / "dump.txt").string(), position, entries,
                     reporting) == 0)
      ++written;
    if (BackupEventLogFile("Application",
                           (u / "x" / "d" / ("backup" + std::to_string(round))).string()) == 0)
      ++written;
  }
  EXPECT_TRUE(swapper.Stop()) << "the user's exchanges did not run";
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(fs::is_empty(secret / "d"));
}

// A text file with a second name (someone else's file linked in) is refused before anything is
// written to it, and the refusal says why.
TEST_F(ChronelTest, TextFileWithASecondName_IsRefusedWithItsCause) {
  Report("Acme", EVENTLOG_ERROR_TYPE, 1001, {"sdb", "7"});
  const fs::path file = work_ / "linked.txt";
  std::ofstream(file) << "kept\n";
  ASSERT_EQ(::link(file.c_str(), (work_ / "other-name").c_str()), 0);
  platform::testing::ChildResult run =
      Run({"-WA", "-EVENTSRC=Application", "-F=" + file.string()}, work_);
  EXPECT_EQ(run.exit_code, kExitActionFailed) << run.out;
  EXPECT_EQ(ReadText(file), "kept\n");
  EXPECT_NE(run.err.find("wendrel: refused: " + file.string() + " has 2 names"), std::string::npos)
      << run.err;
}

// Watchers that cannot be started are said, each with its error, and the run goes on to its
// action and ends as usual.
TEST_F(ChronelTest, Watchers_ThatCannotStart_AreSaidAndTheRunGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartWmi(CHRONEL_QEVV1_MOF));
  Report("Acme", EVENTLOG_ERROR_TYPE, 1001, {"sdb", "7"});
  std::vector<std::string> storage = {"Chronel", "-NOTIFYCHANGE", "-WA", "-EVENTSRC=Application",
                                      "-F=" + (work_ / "after.txt").string()};
  std::vector<char*> argv;
  for (std::string& a : storage)
    argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  const int code = RunChronel(
      static_cast<int>(argv.size()), argv.data(), [] { return false; },
      [](std::function<void()>) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      });
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, kExitDone) << said;
  char line[64];
  std::snprintf(line, sizeof line, "hSystem failed !! - GetLastError: 0x%08lX\n",
                static_cast<unsigned long>(platform::Win32ErrorFromErrno(EAGAIN)));
  const std::size_t first = said.find(line);
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_NE(said.find(line, first + 1), std::string::npos) << said;
  EXPECT_NE(said.find("passed !!\n"), std::string::npos) << said;
  EXPECT_EQ(Rows(work_ / "after.txt").size(), 2u);
}

// A 32-bit program on a 64-bit kernel is the case the tool refuses: 1281 in "Error.log", its
// text on the console and 255, before anything else is done. This 64-bit program is never one.
TEST_F(ChronelTest, Wow64_IsRefusedWith1281And255) {
  const struct {
    unsigned bits;
    const char* machine;
    bool wow64;
  } kernels[] = {{32, "x86_64", true},  {32, "aarch64", true}, {32, "i686", false},
                 {32, "armv7l", false}, {64, "x86_64", false}, {64, "aarch64", false}};
  for (const auto& k : kernels)
    EXPECT_EQ(Is32BitProgramOn64BitKernel(k.bits, k.machine), k.wow64) << k.bits << k.machine;
  EXPECT_FALSE(IsWow64());

  std::vector<std::string> storage = {"Chronel", "-WA", "-EVENTSRC=Application",
                                      "-F=" + (work_ / "never.txt").string()};
  std::vector<char*> argv;
  for (std::string& a : storage)
    argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  const int code = RunChronel(static_cast<int>(argv.size()), argv.data(), [] { return true; });
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 255);
  EXPECT_NE(said.find(" This program is a 32-Bit program and can not run in a 64-Bit environment "
                      "!!\n Please use instead the 64-Bit Version !!\n\n"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(work_ / "never.txt"));
  const std::string log = ReadText(logfiles() / "Error.log");
  EXPECT_NE(log.find("ErrCode=1281\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("This program is a 32-Bit program and can not run in a 64-Bit environment !! "
                     "- Please use instead the 64-Bit Version !!"),
            std::string::npos)
      << log;
}

}  // namespace
