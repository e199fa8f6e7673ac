// The evaluation against the real stand-in: the scan's fields, lists, "Error.log" records and
// sums, the sensor and log events, clearing and the configuration reset.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "keelwatch/Wire.h"
#include "keelwatch/testing/BmcSimulator.h"
#include "keelwatch_fixture.h"
#include "platform/registry.h"
#include "quenzo/CServerEngine.h"
#include "testprog/testing/ProgramTesting.h"
#include "toolclient/CErrorLog.h"

namespace {

using namespace quenzo;
using quenzo::testing::WithOpcode;
using testprog::testing::ReadFile;
using testprog::testing::WriteFile;

// Runs a CServerEngine on a connected CSwitchClient and compares what arrives in four places: the
// view, the error log, the sums file and the server's journal of requests. The fixture tests begin
// with Start, which writes the scenario and the settings and wires the engine to its
// collaborators. A later WriteScenario changes the server's answers while the client stays
// connected. Some tests call the engine's steps or OnEvent directly instead of a whole scan, and
// then FindCabinets has to come first where cabinet numbers matter. The last fixture swaps the
// scenario for a simulated BMC and keeps the rest.
class RecordingView : public IEngineView {
 public:
  void AddAll(const std::string& line) override {
    // The lock covers the writing side only. The tests read the containers without it, so they
    // must do so after the engine's call has returned.
    std::lock_guard lock(mutex);
    all.push_back(line);
  }
  void AddFiltered(const std::string& line) override {
    std::lock_guard lock(mutex);
    filtered.push_back(line);
  }
  void SetField(int id, const std::string& text) override {
    std::lock_guard lock(mutex);
    // A later text replaces an earlier one, so a field that changes during a scan shows just its
    // last value to the test.
    fields[id] = text;
  }
  void Repaint() override {}
  std::mutex mutex;
  std::vector<std::string> all, filtered;
  std::map<int, std::string> fields;
};

class EngineTest : public quenzo::testing::KeelwatchTest {
 protected:
  // The return type has to be void, since the ASSERT macros return from the function without a
  // value.
  void Start(const std::string& scenario, const std::string& ini = "") {
    // Both files are written before the client connects and before filter.Init is given the path
    // of the settings. With the default argument the settings file is written empty.
    WriteScenario(scenario);
    WriteFile(ini_path(), ini);
    ASSERT_TRUE(run_log.Open((logfiles() / "Quenzo.log").string()));
    error_log.Init("Quenzo", TRUE);
    messages = std::make_unique<CErrMsgFile>(program_folder().string());
    ASSERT_TRUE(messages->Available());
    ASSERT_TRUE(client.Connect(static_cast<const char*>(nullptr)));
    filter.Init("CR300", ini_path().string());
    engine = std::make_unique<CServerEngine>(client, filter, *messages, run_log, error_log,
                                             EngineFiles{ini_path().string(), chk_path().string()});
    // The engine gets plain pointers to members of the fixture, so it must not outlive them;
    // TearDown resets it first.
    engine->SetView(&view);
    // The manual clock makes the time in event lines predictable: the sensor cases below expect
    // 15:12:2026 06:34:44 in each line that has a time.
    engine->SetClock(&clock);
  }
  void TearDown() override {
    // The order matters: the engine was built on the client, so it goes before the connection is
    // closed, and the base class cleans up last.
    engine.reset();
    client.Disconnect();
    KeelwatchTest::TearDown();
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> codes;
    // The order of the records is kept, so tests can compare the whole sequence or look at the
    // last code alone.
    for (const auto& record : ErrorRecords())
      codes.push_back(record.code);
    return codes;
  }

  testprog::testing::ManualClock clock;
  testprog::TextLogFile run_log;
  CErrorLog error_log;
  std::unique_ptr<CErrMsgFile> messages;
  CSwitchClient client;
  CEventFilter filter;
  RecordingView view;
  // Declared last and therefore destroyed first, before the client, filter and view it was given,
  // even if TearDown did not reset it.
  std::unique_ptr<CServerEngine> engine;
};

// An entry reads code, level, time, then arguments or a text. So 0400,3,1700000000,3,255,1024
// becomes "Fan 3 at 0xFF, code 1024" at level 3, CRITICAL. Time 0 gives the text for a missing
// date, and the levels 0 and 1 both come out as INFO.
const char* const kServer =
    "[Server]\nCabinet=1\nStorageExtensions=2\nInfo.0600=SN1234\nInfo.0608=Corvel CR300 S8\n"
    "Info.0201=BD41\nInfo.A806=2.1\n"
    "[Cabinet.1]\nCritical.0=0400,3,1700000000,3,255,1024\nNonCritical.0=0501,1,0,2\n"
    "[Cabinet.2]\nCritical.0=3F00,3,1700000000,Disk failure\nNonCritical.0=0502,0,0,4,61\n";

TEST_F(EngineTest, Scan_FillsTheFieldsAndReportsNewEntriesOnce) {
  // The model text CR300 occurs in "Corvel CR300 S8", so the model check adds no record to the
  // codes compared below. There is no section named after the model, which is what lets
  // STANDARD_METHOD apply.
  Start(kServer, "[CabinetModel.Compare]\nCabinetModel.0=CR300\n[STANDARD_METHOD]\n0501=0\n");
  ASSERT_TRUE(engine->ScanServer(true, true));
  EXPECT_EQ(engine->MainCabinet(), 1u);
  EXPECT_EQ(engine->StorageExtensions(), std::vector<DWORD>{2});
  EXPECT_EQ(view.fields[kFieldSerial], "SN1234");
  EXPECT_EQ(view.fields[kFieldModel], "Corvel CR300 S8");
  EXPECT_EQ(view.fields[kFieldBoard], "BD41");
  EXPECT_EQ(view.fields[kFieldVersion], "2.1");
  // The scenario has no value for this field. A field that was never set reads as an empty string
  // too, because operator[] inserts one.
  EXPECT_EQ(view.fields[kFieldBios], "");
  EXPECT_EQ(view.fields[kFieldStorage], "0x02 (2)");
  // The critical log of cabinet 2 is the last one read, and its message is the one left in the
  // field.
  EXPECT_EQ(view.fields[kFieldStatus], "Reading critical errors on Cabinet: 2 done......");

  // Cabinet 1 comes before cabinet 2, and within a cabinet the noncritical log comes before the
  // critical one.
  const std::vector<std::string> all = {
      "[ <no date/no time> ] [0501] Temperature normal at sensor 2 (INFO)",
      "[14.11.2023 22:13:20] [0400] Fan 3 at 0xFF, code 1024 (CRITICAL)",
      "[ <no date/no time> ] [0502] Temperature warning at sensor 4 (61 degrees Celsius) (INFO)",
      "[14.11.2023 22:13:20] [3F00] Disk failure (CRITICAL)"};
  EXPECT_EQ(view.all, all);
  // 0501 is silenced by STANDARD_METHOD; the level-3 text entry is always reported.
  EXPECT_EQ(view.filtered, (std::vector<std::string>{all[1], all[2], all[3]}));
  // The codes match the three filtered lines in their order. They are written without leading
  // zeros, so 0400 appears as 0x400.
  EXPECT_EQ(Codes(), (std::vector<std::string>{"0x400", "0x502", "0x3F00"}));
  EXPECT_TRUE(HasError("Quenzo", "0x400", "Fan 3 at 0xFF, code 1024"));
  const std::string log = ReadFile(logfiles() / "Quenzo.log");
  EXPECT_NE(log.find("bErrorLog = 1 bShowResults = 1"), std::string::npos);
  EXPECT_NE(log.find(all[3] + "\n"), std::string::npos);
  const std::string sums = ReadFile(chk_path());
  // The key is made of the kind of log and the cabinet number, so the four logs are tracked
  // separately.
  for (const char* key : {"CrLog1=", "NonCrLog1=", "CrLog2=", "NonCrLog2="})
    EXPECT_NE(sums.find(key), std::string::npos) << key;

  // A second read shows the same entries but reports none: the sums match.
  engine->ReadAllErrorLogs(true, true);
  // Four lines from the scan and the same four again. The filtered lines and the records stay at
  // three.
  EXPECT_EQ(view.all.size(), 8u);
  EXPECT_EQ(view.filtered.size(), 3u);
  EXPECT_EQ(ErrorRecords().size(), 3u);

  // The journal: cabinet, values, storage extensions, fan test of both cabinets, four logs.
  const auto journal = Journal();
  // The fourth column is the cabinet: the fan test goes to cabinet 1 first and then to the storage
  // extension.
  EXPECT_EQ(WithOpcode(journal, "0310"),
            (std::vector<std::string>{"0310 0 0 1 1", "0310 0 0 2 1"}));
  // Two cabinets with two logs each, read twice, make eight requests.
  EXPECT_EQ(WithOpcode(journal, "0B00").size(), 8u);
}

TEST_F(EngineTest, ChangedLog_IsReportedAgainDespiteAnEqualByteSum) {
  // Two logs of the same bytes in another order have the same 32-bit byte sum.
  Start("[Server]\nCabinet=1\n[Cabinet.1]\nCritical.0=0400,2,0,1,2\nCritical.1=0402,2,0,2,1\n");
  // The bytes 1, 2 and 2, 1 both add up to 3, so a plain sum could not tell them apart. The
  // explicit length fixes the string at two bytes.
  const std::uint64_t first = CServerEngine::LogDigest(std::string("\x01\x02", 2));
  EXPECT_NE(first, CServerEngine::LogDigest(std::string("\x02\x01", 2)));
  // A sum stored for other bytes makes the log new.
  WriteFile(chk_path(), "[CheckSums]\nCrLog1=" + std::to_string(first) + "\n");
  // The log is read directly here, without ScanServer, so the cabinets have to be looked up first.
  ASSERT_TRUE(engine->FindCabinets());
  engine->ReadErrorLog(1, true, true, true);
  // The stored sum belongs to a two-byte string and not to this log, so both entries count as new.
  EXPECT_EQ(view.filtered.size(), 2u);
}

TEST_F(EngineTest, CabinetNumber_FailuresEndTheScanWithoutEndingTheProgram) {
  struct Case {
    const char* scenario;
    const char* message;
  };
  // The first case fails although its CmdStatus is 0x00: the reply has the wrong length. A check
  // of the status alone would accept it.
  const Case cases[] = {
      {"[Server]\nCabinet=1\nCabinetLength=4\n",
       "Could not get the server's cabinet number, CmdStatus=0x00 !!"},
      {"[Server]\nCabinetStatus=0\n",
       "Could not get the server's cabinet number, CmdStatus=0x06 !!"},
  };
  Start(cases[0].scenario);
  EXPECT_FALSE(engine->ScanServer(true, true));
  EXPECT_TRUE(HasError("Quenzo", "0x500", cases[0].message));
  // The new scenario takes effect without connecting again, so the second case can reuse the
  // engine from the first.
  WriteScenario(cases[1].scenario);
  EXPECT_FALSE(engine->FindCabinets());
  EXPECT_TRUE(HasError("Quenzo", "0x500", cases[1].message));
  // The journal covers both failures. A fan test in it would mean that the scan went on without a
  // valid cabinet number.
  EXPECT_TRUE(WithOpcode(Journal(), "0310").empty()) << "nothing after the failed number";
}

TEST_F(EngineTest, StorageExtensions_MoreThan99GiveNone) {
  std::string hundred;
  // The values run from 2 to 101, so none of them equals the server's own cabinet 1.
  for (int i = 0; i < 100; ++i)
    hundred += (i ? "," : "") + std::to_string(i + 2);
  Start("[Server]\nCabinet=1\nStorageExtensions=" + hundred + "\nFanTestStatus=7\n");
  // Neither the overlong list nor the failed fan test makes the scan itself fail; it still returns
  // true.
  ASSERT_TRUE(engine->ScanServer(false, true));
  EXPECT_EQ(view.fields[kFieldStorage], " none");
  EXPECT_TRUE(engine->StorageExtensions().empty());
  // A failed fan test stops at the first cabinet.
  EXPECT_EQ(WithOpcode(Journal(), "0310").size(), 1u);
  EXPECT_EQ(Codes().back(), "0x501");

  // Cutting at the last comma removes the value 101 and leaves 2 to 100.
  std::string many = hundred.substr(0, hundred.rfind(','));  // 99 values
  WriteScenario("[Server]\nCabinet=1\nStorageExtensions=" + many + "\n");
  ASSERT_TRUE(engine->FindCabinets());
  // 99 is the largest number of extensions accepted; one more, as above, empties the whole list.
  EXPECT_EQ(engine->StorageExtensions().size(), 99u);
}

TEST_F(EngineTest, CabinetModel_WithoutExpectedTextsIsIncorrect) {
  Start("[Server]\nCabinet=1\n");
  // Start wrote empty settings, so there is no text to compare with. The message therefore shows
  // nothing between its first pair of angle brackets.
  engine->CheckCabinetModel("CR300");
  const std::string text =
      "CabinetModel incorrect !! CabinetModel must contain a string of the form <>, but is <CR300>";
  EXPECT_EQ(view.all, std::vector<std::string>{text});
  EXPECT_TRUE(HasError("Quenzo", "0x500", text));
  // The settings change after the engine was built and still count, so the texts must be read
  // again at each check. TX does not match, but cr3 does: part of the model is enough and case is
  // ignored.
  WriteFile(ini_path(), "[CabinetModel.Compare]\nCabinetModel.0=TX\nCabinetModel.1=cr3\n");
  engine->CheckCabinetModel("CR300");
  EXPECT_EQ(view.all.size(), 1u) << "the second text accepts the model";
}

TEST_F(EngineTest, SensorAndLogEvents_TableOfCases) {
  Start("[Server]\nCabinet=1\nStorageExtensions=2\n");
  ASSERT_TRUE(engine->FindCabinets());
  struct Case {
    std::uint32_t opcode;
    std::uint32_t cabinet;
    std::uint32_t object;
    int state;
    const char* text;  // null: nothing reported
    const char* code;
  };
  // A line with a number after its time uses that number as the code of the record. The lines
  // without one, for disabled fan monitoring and an absent power supply, get 0x502 and 0x504
  // instead. State 9 of a temperature sensor has no text, yet it still produces an empty line and
  // a record.
  const Case cases[] = {
      {0x0301, 2, 4, 1, nullptr, nullptr},
      {0x0301, 2, 4, 2, "[15:12:2026 06:34:44] 0400 Fan 4 in cabinet 0x02 is not working",
       "0x400"},
      // Sensor events of the server's own cabinet count as well.
      {0x0301, 1, 1, 3, "[15:12:2026 06:34:44] 0402 Prefailure of fan 1 in cabinet 0x01 indicated",
       "0x402"},
      {0x0301, 2, 5, 0, "[15:12:2026 06:34:44] Fanmonitoring for fan 5 in cabinet 0x02 disabled ",
       "0x502"},
      {0x0401, 2, 3, 2, nullptr, nullptr},
      // The event 0502 has its own code, as the tool error 0x502 has; the source tells them apart.
      {0x0401, 2, 3, 4,
       "[15:12:2026 06:34:44] 0502 Temperature warning at sensor 3 in cabinet 0x02", "0x502"},
      {0x0401, 2, 3, 5,
       "[15:12:2026 06:34:44] 0500 Temperature critical at sensor 3 in cabinet 0x02", "0x500"},
      {0x0401, 2, 3, 9, "", "0x503"},
      {0x0501, 2, 1, 0, "[15:12:2026 06:34:44] Powersupply 1 in cabinet 0x02 not present ",
       "0x504"},
      {0x0501, 2, 1, 1,
       "[15:12:2026 06:34:44] 0701 Power supply 1 in cabinet 0x02 is present and OK", "0x701"},
      {0x0501, 2, 2, 3, "[15:12:2026 06:34:44] 0200 AC power at cabinet 0x02 failed", "0x200"},
  };
  for (const Case& c : cases) {
    // std::to_string writes the opcode in decimal, so 0x0301 shows up in a failure message as 769.
    SCOPED_TRACE(std::to_string(c.opcode) + " state " + std::to_string(c.state));
    // The error log grows from case to case, unlike the filtered lines, which are cleared. Each
    // case therefore checks the difference.
    const std::size_t before = ErrorRecords().size();
    keelwatch::SipHeader header;
    header.opcode = c.opcode;
    header.cabinet = c.cabinet;
    header.object_id = c.object;
    // The length in the header has to agree with the one state byte passed as data below.
    header.data_length = 1;
    view.filtered.clear();
    // The event is handed to the engine directly, so no request to the server is needed to trigger
    // it.
    engine->OnEvent(SwitchRecord::From(header), std::string(1, static_cast<char>(c.state)));
    // Null and the empty text differ: null expects neither a line nor a record, while "" expects
    // one empty line and a record.
    if (c.text == nullptr) {
      EXPECT_TRUE(view.filtered.empty());
      EXPECT_EQ(ErrorRecords().size(), before);
      continue;
    }
    EXPECT_EQ(view.filtered, std::vector<std::string>{c.text});
    // This has to be an ASSERT, because the next line would otherwise look at the record of an
    // earlier case or at an empty list.
    ASSERT_EQ(ErrorRecords().size(), before + 1);
    EXPECT_EQ(ErrorRecords().back().code, c.code);
  }

  // Log entries: from a storage-extension cabinet ignored, from the server's own reported.
  keelwatch::LogEntry entry;
  entry.code = 0x0403;
  entry.level = 2;
  // One argument word, low byte first: its lower half is 2, which becomes the fan number in the
  // message. The length is given because the zero bytes would end the literal early.
  entry.arguments = std::string("\x02\x00\x00\x00", 4);
  keelwatch::SipHeader header;
  header.opcode = 0x0B00;
  header.cabinet = 2;
  header.data_length = static_cast<std::uint32_t>(entry.Bytes().size());
  view.filtered.clear();
  engine->OnEvent(SwitchRecord::From(header), entry.Bytes());
  EXPECT_TRUE(view.filtered.empty());
  // Still false after all the sensor events above, so only log entries that are taken over set it.
  EXPECT_FALSE(engine->NewEntries());
  header.cabinet = 1;
  // The same bytes are sent again; only the cabinet in the header has changed from 2 to 1.
  engine->OnEvent(SwitchRecord::From(header), entry.Bytes());
  EXPECT_EQ(view.filtered,
            std::vector<std::string>{
                "[ <no date/no time> ] [0403] Redundant fan 2 is not working (MAJOR)"});
  EXPECT_TRUE(engine->NewEntries());
  // An entry that claims more argument words than the data holds ends the walk.
  std::string cut = entry.Bytes();
  // Byte 3 holds the number of argument words. It now claims nine while the data still has one, so
  // the engine must not read on past the end.
  cut[3] = 9;
  header.data_length = static_cast<std::uint32_t>(cut.size());
  view.filtered.clear();
  engine->OnEvent(SwitchRecord::From(header), cut);
  EXPECT_TRUE(view.filtered.empty());
}

TEST_F(EngineTest, Clear_ChecksTheServersAnswer) {
  Start("[Server]\nCabinet=1\nStorageExtensions=2\n");
  // Before the cabinets are known only cabinet 0 is addressed; the batch finds them first.
  ASSERT_TRUE(engine->FindCabinets());
  EXPECT_EQ(engine->ClearAllErrorLogs(), 0);
  // The third column selects the log, 0 for critical and 1 for noncritical, and the fourth is the
  // cabinet.
  EXPECT_EQ(
      WithOpcode(Journal(), "0B03"),
      (std::vector<std::string>{"0B03 0 0 1 0", "0B03 0 1 1 0", "0B03 0 0 2 0", "0B03 0 1 2 0"}));
  EXPECT_TRUE(ErrorRecords().empty());
  WriteScenario("[Server]\nCabinet=1\nStorageExtensions=2\nClearStatus=5\n");
  EXPECT_EQ(engine->ClearAllErrorLogs(), 255);
  // A refused request does not stop the batch: each of the four logs is tried and gets its own
  // record, and the result is 255 once at the end.
  ASSERT_EQ(ErrorRecords().size(), 4u);
  EXPECT_EQ(ErrorRecords()[0].code, "0x50D");
  // rfind with position 0 tests for a prefix, so whatever the message says after the status is
  // left open.
  EXPECT_EQ(ErrorRecords()[0].message.rfind(
                "Failed to clear the critical error log of cabinet 0x01, CmdStatus=0x05", 0),
            0u)
      << ErrorRecords()[0].message;
}

TEST_F(EngineTest, ConfigurationReset_SendsSixteenItemsTheModelAndTheDelete) {
  Start("[Server]\nCabinet=1\nInfo.0608=CR300\n");
  ASSERT_TRUE(engine->FindCabinets());
  EXPECT_EQ(engine->WriteConfigurationSpace(), 0);
  std::vector<std::string> expected;
  // The items 0x200 to 0x20F are sixteen requests, each with data length 0. %X writes them as the
  // journal does, in capitals and without a prefix, for example 20A.
  for (int item = 0x200; item <= 0x20F; ++item) {
    char line[32];
    std::snprintf(line, sizeof line, "E002 %X 0 1 0", item);
    expected.push_back(line);
  }
  // After the clearing, the model goes into item 201. Its length of 5 is "CR300" without a
  // terminating zero.
  expected.push_back("E002 201 0 1 5");
  EXPECT_EQ(WithOpcode(Journal(), "E002"), expected);
  EXPECT_EQ(WithOpcode(Journal(), "1000").size(), 1u);
  EXPECT_EQ(engine->DumpConfigurationSpace(), 0);
  // The dump asks once for each of the sixteen items.
  EXPECT_EQ(WithOpcode(Journal(), "E001").size(), 16u);

  // A failed clearing request stops before the model.
  WriteScenario("[Server]\nCabinet=1\nInfo.0608=CR300\nConfigStatus.203=9\n");
  // Without removing the journal, the requests of the successful run above would be counted again.
  std::filesystem::remove(journal_path());
  EXPECT_EQ(engine->WriteConfigurationSpace(), 255);
  // The items 200, 201 and 202 succeed and 203 fails, which makes four requests. The model would
  // have been a fifth, and the delete is not sent either.
  EXPECT_EQ(WithOpcode(Journal(), "E002").size(), 4u);
  EXPECT_TRUE(WithOpcode(Journal(), "1000").empty());
  EXPECT_EQ(Codes().back(), "0x501");

  WriteScenario("[Server]\nCabinet=1\nConfigSpace=bad\n");
  EXPECT_EQ(engine->WriteConfigurationSpace(), 255);
  EXPECT_TRUE(HasError("Quenzo", "0x505", "ConfigSpace is not present or checksum is not OK !!"));
}

TEST(ReplyData, Pieces_TableOfCases) {
  struct Case {
    std::string data;
    std::string text;
  };
  // Data of one, two or four bytes is shown as a number with the low byte first: 34 12 is 0x1234,
  // or 4660. Ended text is quoted, and other data becomes a hex dump in which C2 A8 replaces an
  // unprintable byte. The expected literal is split before the A because a hex escape would
  // swallow it as a further digit. The lengths are explicit to keep zero bytes.
  const Case cases[] = {
      {std::string("\x05", 1), "0x05 (5)"},
      {std::string("\x34\x12", 2), "0x1234 (4660)"},
      {std::string("\x78\x56\x34\x12", 4), "0x12345678 (305419896)"},
      {std::string("CR300\0", 6), "\"CR300\""},
      {std::string("\x01\x41\x00", 3), "\n\t01 41 00 " + std::string(39 + 3, ' ') +
                                           "\"\xC2\xA8"
                                           "A\xC2\xA8\""},
  };
  for (const Case& c : cases) {
    std::size_t position = 0;
    std::size_t remaining = c.data.size();
    std::string text;
    // Each call formats one piece, moves the position on and lowers the remaining count. The loop
    // ends only because every call uses up at least one byte.
    while (remaining > 0)
      text += CServerEngine::FormatReplyData(c.data, position, remaining);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace

namespace {

// The stand-in answering from the machine instead of a scenario: a BMC (simulated on loopback)
// named by the Setup values, and an empty sysfs of the test's own.
class MachineEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Skipping returns from SetUp and leaves out the test body, but TearDown still runs, so it has
    // to cope with an engine that was never built.
    if (keelwatch::testing::BmcSimulator::Program().empty())
      GTEST_SKIP() << "ipmi_sim (package openipmi) is not installed";
    bmc = std::make_unique<keelwatch::testing::BmcSimulator>(machine_root() / "bmc");
    std::string why;
    ASSERT_TRUE(bmc->Start(
        {{1, 0x04, "Fan 1", 5, {}, 10, 20, 0, 0}, {2, 0x01, "Temp 2", 85, {}, 0, 0, 95, 80}},
        {{0x04, 1, 0x01, 0x02, 0}, {0x01, 2, 0x01, 0x07, 0}}, why))
        << why;
    const std::filesystem::path credentials = machine_root() / "bmc.credentials";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its rights are narrowed to the owner.
    std::ofstream(credentials) << keelwatch::testing::BmcSimulator::kUser << "\n"
                               << keelwatch::testing::BmcSimulator::kPassword << "\n";
    ::chmod(credentials.c_str(), 0600);
    const std::string setup = std::string(keelwatch::kProductKey) + "\\Setup";
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, setup.c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // The base class has just stored this value. It has to go, or the server would answer from the
    // scenario file and not from the machine.
    RegDeleteValueA(key, "Scenario");
    // The size includes the terminating zero, as REG_SZ data requires.
    auto set = [&](const char* name, const std::string& value) {
      RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
    };
    set("IpmiHost", bmc->host());
    set("IpmiCredentials", credentials.string());
    // IPMI 2.0, whose sessions the simulator opens only with this workaround of FreeIPMI's.
    const DWORD open_session_privilege = 0x10;
    RegSetValueExA(key, "IpmiWorkarounds", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&open_session_privilege),
                   sizeof open_session_privilege);
    RegCloseKey(key);
    const std::filesystem::path dmi = machine_root() / "sys/class/dmi/id";
    std::filesystem::create_directories(dmi);
    // The model expected by the test comes from this file, without the line end. The variable for
    // the sysfs root is set before Start connects the client.
    std::ofstream(dmi / "product_name") << "Corvel CR300 S8\n";
    ::setenv("WENDREL_SYSFS_ROOT", (machine_root() / "sys").c_str(), 1);
  }
  void TearDown() override {
    // The variable belongs to the whole process and would reach later tests if it were not
    // removed.
    EngineTest::TearDown();
    ::unsetenv("WENDREL_SYSFS_ROOT");
  }

  // TearDown does not reset it, so the simulator runs until the fixture is destroyed, after the
  // client has disconnected.
  std::unique_ptr<keelwatch::testing::BmcSimulator> bmc;
};

TEST_F(MachineEngineTest, BmcEventLog_IsReportedAndNotClearedWithoutPermission) {
  // Start still writes a scenario file, but the registry no longer points to it.
  Start("", "[CabinetModel.Compare]\nCabinetModel.0=CR300\n");
  ASSERT_TRUE(engine->ScanServer(true, true));
  EXPECT_EQ(engine->MainCabinet(), 1u);
  EXPECT_EQ(view.fields[kFieldModel], "Corvel CR300 S8");
  // The simulator's records carry times since its start: no date.
  const std::vector<std::string> all = {
      "[ <no date/no time> ] [3F00] Temp 2: Upper Non-critical - going high (MAJOR)",
      "[ <no date/no time> ] [3F00] Fan 1: Lower Critical - going low (CRITICAL)"};
  // The fan record was given to the simulator first but comes second here: the MAJOR entry is read
  // before the CRITICAL one, as noncritical logs are in the scenario scan.
  EXPECT_EQ(view.all, all);
  EXPECT_EQ(view.filtered, all);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"0x3F00", "0x3F00"}));
  EXPECT_TRUE(HasError("Quenzo", "0x3F00", "Fan 1: Lower Critical - going low"));

  // Clearing a real log is off unless the Setup value AllowDestructive allows it.
  EXPECT_EQ(engine->ClearAllErrorLogs(), 255);
  // The scan left two records, so index 2 is the first one from clearing. The ASSERT guards that
  // index.
  ASSERT_GE(ErrorRecords().size(), 3u);
  EXPECT_EQ(ErrorRecords()[2].code, "0x50D");
  EXPECT_NE(ErrorRecords()[2].message.find("CmdStatus=0x0D"), std::string::npos)
      << ErrorRecords()[2].message;
  // Emptied so that the comparison sees the second read alone. Entries are shown again even when
  // they are not new.
  view.all.clear();
  engine->ReadAllErrorLogs(true, true);
  EXPECT_EQ(view.all, all) << "the BMC's log is untouched";
}

}  // namespace
