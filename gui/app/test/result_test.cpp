// The result page over stored rows in a real wmid: the groups, the device rows from a fake
// sysfs tree, the displays, the duplicates and the link lines opened through the recorders.
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QApplication>
#include <QHelpEvent>
#include <QTest>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTextLayout>
#include <QtMath>
#include <QToolTip>
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "gui/controls/Resources.h"
#include "ostrel/CCKovoLang.h"
#include "ostrel/CTabResult.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/Pages.h"
#include "ostrel/ResultLinks.h"
#include "ostrel/TabHome.h"
#include "ostrel/TabTestRun.h"
#include "ostrel_wmi_support.h"
#include "platform/devices.h"
#include "platform/fake_sysfs.h"
#include "platform/registry.h"
#include "platform/wmi_testing.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace ostrel::testing {
namespace {

using platform::wmi::Value;

std::string GuidText(const GUID& guid) {
  wchar_t text[64] = {};
  StringFromGUID2(guid, text, 64);
  std::wstring wide(text);
  return std::string(wide.begin() + 1, wide.end() - 1);  // without braces
}

// The shipped declarations of the suite's result class (as a stored class: the tests write its
// one instance themselves, with the property types the installation's class has) and of the
// single-test classes the test programs write, with their qualifiers.
std::filesystem::path ShippedClasses(const std::filesystem::path& folder) {
  std::ifstream in(OSTREL_SHIPPED_QEVV1_MOF);
  std::string mof((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto declaration = [&](const std::string& name, bool qualifiers) {
    std::size_t start = mof.find("class " + name + "\n");
    const std::size_t end = start == std::string::npos ? start : mof.find("};", start);
    if (end == std::string::npos)
      return std::string();
    if (qualifiers)
      start = mof.rfind("\n[", start) + 1;
    return mof.substr(start, end + 2 - start) + "\n";
  };
  std::filesystem::path path = folder / "qevv1_testsuite.mof";
  std::ofstream out(path);
  out << "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QEVV1\")\n" << declaration("CKWO_TestSuite", false);
  for (const char* name : {"CKwo_SingleTest", "CKwo_SingleTestResult", "CKwo_SingleTestError",
                           "CKWO_ManagedSingleTestResult", "CKwo_ManagedSingleTestError"})
    out << declaration(name, true);
  return path;
}

class RecordingBrowser : public BrowserHost {
 public:
  explicit RecordingBrowser(QWidget* parent) : m_widget(new QWidget(parent)) {}
  QWidget* Widget() override { return m_widget; }
  void Navigate(const QUrl& url) override { addresses->push_back(url); }
  QUrl CurrentUrl() const override { return addresses->empty() ? QUrl() : addresses->back(); }
  std::vector<QUrl>* addresses = nullptr;

 private:
  QWidget* m_widget;
};

class ResultTest : public StoredQevv1Test {
 protected:
  void SetUp() override {
    // The machine's serial number and model come from its DMI data through root\cimv2.
    ::setenv("WENDREL_SYSFS_ROOT", (machine_root() / "sys").c_str(), 1);
    Dmi("chassis_serial", "SN 1&2");
    Dmi("product_name", "NV#2000");
    Dmi("chassis_type", "3");
    Dmi("chassis_vendor", "Norvane");
    Dmi("sys_vendor", "Norvane");
    StoredQevv1Test::SetUp();
    ASSERT_EQ(platform::testing::CompileMof(ShippedClasses(machine_root()).string()),
              WBEM_S_NO_ERROR);
    TabHome::SetBrowserFactory([this](QWidget* parent) {
      auto browser = std::make_unique<RecordingBrowser>(parent);
      browser->addresses = &addresses_;
      return browser;
    });
    pages_.home->Attach(&pages_);
    page_.Attach(&pages_);
    sysfs_.AddDevice("pci", "0000:00:03.0",
                     {{"modalias", "pci:v00008086d0000100Esv00sd00bc02sc00i00"},
                      {"class", "0x020000"},
                      {"vendor", "0x8086"},
                      {"device", "0x100e"}});
    sysfs_.AddDevice("pci", "0000:00:04.0",
                     {{"modalias", "pci:v00008086d0000100Fsv00sd00bc02sc00i00"},
                      {"class", "0x020000"},
                      {"vendor", "0x8086"},
                      {"device", "0x100f"}});
    page_.Create(nullptr, QRect(0, 0, 600, 420));
  }
  void TearDown() override {
    page_.DestroyWindow();
    pages_.home->DestroyWindow();
    TabHome::SetBrowserFactory(nullptr);
    ::unsetenv("WENDREL_SYSFS_ROOT");
    StoredQevv1Test::TearDown();
  }

  void Row(int id, const char* tool, const char* test, int result, int state, int error = 0,
           const std::string& class_guid = "", const std::string& device = "",
           const char* action = "") {
    std::map<std::string, Value> values = {
        {"ID", Value::Signed(id)},         {"ToolName", Value::String(tool)},
        {"TestName", Value::String(test)}, {"Result", Value::Signed(result)},
        {"State", Value::Signed(state)},   {"ErrorCode", Value::Signed(error)},
        {"Progress", Value::Signed(100)},  {"Action", Value::String(action)}};
    if (!class_guid.empty())
      values["KLNClassGUID"] = Value::String(class_guid);
    if (!device.empty())
      values["KLNDeviceGUID"] = Value::String(device);
    Put("CKWO_TestInfo", values);
  }
  void Area(int id, const char* tool, const char* area) {
    Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(id)},
                                 {"ToolName", Value::String(tool)},
                                 {"TestArea", Value::String(area)},
                                 {"Lang", Value::String("ENU")}});
  }

  // The texts of a group's rows, and the first child text of each.
  std::vector<std::string> Rows(const QString& group_text) {
    std::vector<std::string> out;
    gui::controls::CCTreeCtrlEx* tree = page_.Tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* group = tree->topLevelItem(i);
      if (group->text(0) != group_text)
        continue;
      for (int j = 0; j < group->childCount(); ++j) {
        QTreeWidgetItem* row = group->child(j);
        out.push_back(row->text(0).toStdString() +
                      (row->childCount() > 0 ? " | " + row->child(0)->text(0).toStdString() : ""));
      }
    }
    return out;
  }
  QTreeWidgetItem* Find(const QString& text) {
    auto items = page_.Tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return items.isEmpty() ? nullptr : items.first();
  }
  std::string ShellLog() {
    QFile log(QString::fromStdString((machine_root() / "shell.log").string()));
    return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string();
  }

  void Dmi(const char* name, const char* value) {
    std::filesystem::create_directories(machine_root() / "sys/class/dmi/id");
    std::ofstream(machine_root() / "sys/class/dmi/id" / name) << value << "\n";
  }

  platform::testing::FakeSysfs sysfs_{machine_root() / "sys"};
  std::vector<QUrl> addresses_;
  PageSet pages_;
  CTabResult page_;
};

TEST_F(ResultTest, Load_GroupsFineNotTestedAndProblems) {
  const std::string net = GuidText(platform::devices::ClassGuid("Net"));
  Area(1, "MemoryTest", "Memory");
  Area(2, "HardDisk", "Hard disk");
  Area(3, "Graphics", "Graphics");
  Row(1, "MemoryTest", "Dravik", 1, 6);
  Row(2, "HardDisk", "Platvo", 2, 6, 2825);  // did not run: no disk
  Row(3, "Graphics", "Lumbro", 0, 6);        // never reported a result
  Row(4, "DeviceCheck", "KrellinResult", 3, 6, 3862, net, "PCI\\0000:00:03.0");
  Row(5, "DeviceCheck", "KrellinResult", 3, 6, 3850, net, "PCI\\0000:00:04.0");
  Put("CKWO_TestSuite", {{"ID", Value::Signed(1)},
                         {"Result", Value::Signed(2)},
                         {"YorbCode", Value::String(" ab12 ")}});
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_TRUE(page_.m_bLoaded);
  EXPECT_EQ(Rows("The following devices are working fine"), std::vector<std::string>{"Memory"});
  EXPECT_EQ(Rows("The following devices could not be tested"),
            (std::vector<std::string>{"Graphics", "Hard disk | No hard disk to test found."}));
  // Two faulty network cards: both stay, each with its own device.
  EXPECT_EQ(
      Rows("The following devices have problems"),
      (std::vector<std::string>{
          "Network adapters | PCI device 0x8086:0x100e: This device is disabled.",
          "Network adapters | PCI device 0x8086:0x100f: This device is not correctly installed."}));
  EXPECT_TRUE(page_.m_bDeviceProblemShown);
  EXPECT_FALSE(page_.m_bYorbCodeShown);
  EXPECT_EQ(page_.Headline()->GetText(), "Some devices have problems");
  EXPECT_EQ(page_.ShownIcon(), 514u);

  // The solve link opens the driver page with the escaped query, only while it is hot.
  QTreeWidgetItem* solve = Find("Click here to solve the problem.");
  ASSERT_NE(solve, nullptr);
  page_.CheckSelectedItem(solve);
  EXPECT_TRUE(addresses_.empty()) << "not hot: nothing";
  page_.Tree()->CheckLinkItem(solve);
  page_.CheckSelectedItem(solve);
  ASSERT_EQ(addresses_.size(), 1u);
  EXPECT_TRUE(addresses_[0].path().endsWith("/HTML/DriverProblem_ENU.html"));
  EXPECT_EQ(addresses_[0].query(QUrl::FullyEncoded), HomeQuery(page_.m_SerialNr, page_.m_Model));
  EXPECT_TRUE(pages_.home->m_bFromResult);
}

TEST_F(ResultTest, Load_NoRows_FailureTextsCancelledOrNot) {
  for (bool cancelled : {true, false}) {
    page_.m_bCanceled = cancelled;
    EXPECT_NE(page_.Load(), S_OK);
    EXPECT_EQ(page_.Headline()->GetText().toStdString(),
              cancelled ? "All tests have been canceled" : "Test result could not be generated");
    EXPECT_FALSE(page_.m_bCanceled);
  }
}

TEST_F(ResultTest, Load_AllFine_InstructionsLinkOpensTheNoProblemPage) {
  Area(1, "MemoryTest", "Memory");
  Row(1, "MemoryTest", "Dravik", 1, 6);
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_EQ(page_.Headline()->GetText(), "All tested devices are working properly");
  EXPECT_TRUE(page_.Instructions()->IsLink());
  // The working group stands first: no empty line of the groups that went, nothing selected.
  ASSERT_GT(page_.Tree()->topLevelItemCount(), 0);
  EXPECT_EQ(page_.Tree()->topLevelItem(0)->text(0), "The following devices are working fine");
  EXPECT_EQ(page_.Tree()->currentItem(), nullptr);
  for (int i = 0; i < page_.Tree()->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = page_.Tree()->topLevelItem(i);
    if (item->text(0).isEmpty()) {
      EXPECT_FALSE(item->flags() & Qt::ItemIsSelectable) << "a spacer that can be highlighted";
    }
  }
  // The all-well line stands on one line in its 480 x 15 box, descenders and all.
  page_.ShowWindow(true);
  SavePagePicture(page_.Window(), QStringLiteral("ENU"), QStringLiteral("result_all_well"));
  const QStringList faults = TextsThatDoNotFit(page_.Window());
  EXPECT_TRUE(faults.isEmpty()) << faults.join("; ").toStdString();
  page_.OnStnClickedSinstructions();
  ASSERT_EQ(addresses_.size(), 1u);
  EXPECT_TRUE(addresses_[0].path().endsWith("/HTML/NoProblemFound01_ENU.html"));
}

TEST_F(ResultTest, Load_NotTestedWithAction_LinkRunsOnlyTheProgramsAction) {
  Area(1, "Recovery", "Recovery media");
  Row(1, "Recovery", "Wembchk", 2, 6, 2387);  // not enough space: the clean-up tool
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_EQ(page_.Headline()->GetText(), "Some devices could not be tested");
  QTreeWidgetItem* link =
      Find("Free up space on system disk. Click here to start Disk Cleanup Tool now.");
  ASSERT_NE(link, nullptr);
  // What the link does is data: no expand arrow, no visible children.
  EXPECT_EQ(link->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
  ASSERT_GT(link->childCount(), 0);
  for (int i = 0; i < link->childCount(); ++i)
    EXPECT_TRUE(link->child(i)->isHidden()) << link->child(i)->text(0).toStdString();
  page_.Tree()->CheckLinkItem(link);
  page_.CheckSelectedItem(link);
  // The clean-up tool has no counterpart here: the failed start is reported.
  ASSERT_EQ(boxes->boxes.size(), 1u);
  EXPECT_EQ(boxes->boxes[0].text.toStdString(),
            "Program could not be started:  %SystemRoot%\\system32\\cleanmgr.exe /d %systemdrive%");
}

// A registry link whose value cannot be read starts nothing: the failed start is reported.
TEST_F(ResultTest, RegistryLinkWithoutItsValue_ShowsTheFailedStart) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  Area(1, "Recovery", "Recovery media");
  Row(1, "Recovery", "Wembchk", 2, 6, 2385);  // no recovery media: the recovery program
  ASSERT_EQ(page_.Load(), S_OK);
  QTreeWidgetItem* link = Find("Click here to create Recovery Media now.");
  ASSERT_NE(link, nullptr);
  page_.Tree()->CheckLinkItem(link);
  page_.CheckSelectedItem(link);
  ASSERT_EQ(boxes->boxes.size(), 1u);
  EXPECT_EQ(boxes->boxes[0].text.toStdString(), "Program could not be started:  \"\"");
}

TEST_F(ResultTest, Load_FailedToolShowsTheCodeAndTheHelpdeskUrlEscapesIt) {
  Area(1, "MemoryTest", "Memory");
  Row(1, "MemoryTest", "Dravik", 3, 6, 1540);
  Put("CKWO_TestSuite", {{"ID", Value::Signed(1)},
                         {"Result", Value::Signed(2)},
                         {"YorbCode", Value::String(" ab&12 ")}});
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_TRUE(page_.m_bYorbCodeShown);
  EXPECT_EQ(page_.Headline()->GetText(), "Some devices have problems");
  EXPECT_TRUE(page_.HelpdeskLink()->IsLink());
  EXPECT_NE(Find(QStringLiteral("YORB-Code: AB&12, Serial number: ") + page_.m_SerialNr), nullptr);
  page_.OnStnClickedHelpdeskLink();
  ASSERT_EQ(addresses_.size(), 1u);
  EXPECT_TRUE(addresses_[0].path().endsWith("/HTML/CallHelpdesk_ENU.html"));
  EXPECT_EQ(addresses_[0].query(QUrl::FullyEncoded).toStdString(),
            HelpdeskQuery(QStringLiteral("AB&12"), page_.m_SerialNr, page_.m_Model).toStdString());
  EXPECT_TRUE(addresses_[0].query(QUrl::FullyEncoded).startsWith("YORBCODE=AB%2612&SerialNr="));
}
// The result as the suite's class gives it (sint16): a code, or the text for a missing one.
TEST_F(ResultTest, Load_FailedTool_CodeLineFollowsTheSuiteResult) {
  struct Case {
    int result;
    const char* code;
    QString shown;
  } const cases[] = {
      {2, "ab-12", QStringLiteral("AB-12")},
      {2, "", QStringLiteral("Error Generating YORB-Code")},
      {3, "", QStringLiteral("Error Generating YORB-Code")},
  };
  Area(1, "MemoryTest", "Memory");
  Row(1, "MemoryTest", "Dravik", 3, 6, 1540);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    std::map<std::string, Value> values = {{"ID", Value::Signed(1)},
                                           {"Result", Value::Signed(c.result)}};
    if (*c.code != '\0')
      values["YorbCode"] = Value::String(c.code);
    else
      values["YorbCode"] = Value::Null();
    Put("CKWO_TestSuite", values);
    ASSERT_EQ(page_.Load(), S_OK);
    EXPECT_TRUE(page_.m_bYorbCodeShown);
    EXPECT_NE(Find(QStringLiteral("YORB-Code: ") + c.shown + QStringLiteral(", Serial number: ") +
                   page_.m_SerialNr),
              nullptr);
  }
}

// The run page's poll: a row whose instances were removed while it ran takes its final state,
// so that its Pause and Skip do not stay enabled after the run.
TEST_F(ResultTest, RunPagePoll_RowWhoseInstancesAreGoneHasEnded) {
  CTabTestRun run;
  Row(1, "MemoryTest", "Dravik", 0, kStateRunning);
  Row(2, "DeviceCheck", "Krellin", 0, kStateRunning);
  ASSERT_EQ(run.UpdateTestInfoList(), S_OK);
  ASSERT_EQ(run.TestInfoList().size(), 2u);
  EXPECT_EQ(run.TestInfoList().at(0).State(), kStateRunning);
  Delete("CKWO_TestInfo.ID=1");
  run.UpdateTestInfoList();
  EXPECT_EQ(run.TestInfoList().at(0).State(), kStateFinished) << "its instances are gone";
  EXPECT_EQ(run.TestInfoList().at(1).State(), kStateRunning);
  Delete("CKWO_TestInfo.ID=2");
  run.UpdateTestInfoList();
  EXPECT_EQ(run.TestInfoList().at(1).State(), kStateFinished) << "no instance at all";
}

// The verdict of a run as the test handler service writes its rows, in each language: a tool
// works only when it finished (6) without a finding (1); what the service ended itself (killed
// before its first record, left at 1, not startable) is not testable with the service's text in
// the page's language and its help line, never "skipped by user"; a stop is; a cancelled run
// says so and never shows all well; a suite without its code is never a pass.
TEST_F(ResultTest, Load_VerdictCasesAsTheServiceWritesThem) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  InstallIntoBin(OSTREL_BUNDLE_DEU, "Ostrel.DEU.rcc");
  struct RowOf {
    const char* tool;
    const char* test;
    int result, state, error;
    const char* action;
  };
  const RowOf recovery_fine{"RecoveryMediaCheck", "Vostra", 1, 6, 0, "finished"};
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<RowOf> rows;
    int suite_result;
    bool cancelled;
    // By language (ENU, DEU): the rows with their first line, and the headline.
    Texts not_testable[2], working[2], problems[2];
    const char* headline[2];
    // The help line of the not-testable row, by language; empty for none.
    const char* help[2];
  };
  const char* const ended[2] = {"The test program ended unexpectedly.",
                                "Das Testprogramm wurde unerwartet beendet."};
  const char* const ended_help[2] = {
      "The test could not be completed. Please run the test again. If it ends this way again, "
      "please contact the Norvane Helpdesk.",
      "Der Test konnte nicht abgeschlossen werden. Bitte führen Sie den Test erneut aus. Endet er "
      "wieder so, wenden Sie sich bitte an den Norvane Helpdesk."};
  const char* const not_testable_headline[2] = {"Some devices could not be tested",
                                                "Einige Geräte konnten nicht getestet werden"};
  const char* const cancelled_headline[2] = {"All tests have been canceled",
                                             "Alle Tests wurden abgebrochen"};
  const Case cases[] = {
      {"killed_before_its_first_record",
       {{"MemoryTest", "MemTest", 2, 5, 0, "The test program ended unexpectedly."}, recovery_fine},
       3,
       false,
       {{std::string("Memory | ") + ended[0]}, {std::string("Arbeitsspeicher | ") + ended[1]}},
       {{"Recovery media"}, {"Wiederherstellungsmedien"}},
       {{}, {}},
       {not_testable_headline[0], not_testable_headline[1]},
       {ended_help[0], ended_help[1]}},
      {"left_at_state_1",
       {{"MemoryTest", "MemTest", 1, 1, 0, "initializing"}, recovery_fine},
       1,
       false,
       {{"Memory"}, {"Arbeitsspeicher"}},
       {{"Recovery media"}, {"Wiederherstellungsmedien"}},
       {{}, {}},
       {not_testable_headline[0], not_testable_headline[1]},
       {"", ""}},
      {"not_startable",
       {{"MemoryTest", "MemTest", 2, 5, 0,
         "The test program could not be started. Dravik: Access was denied."},
        recovery_fine},
       3,
       false,
       {{"Memory | The test program could not be started. Dravik: Access was denied."},
        {"Arbeitsspeicher | Das Testprogramm konnte nicht gestartet werden. Dravik: Der Zugriff "
         "wurde verweigert."}},
       {{"Recovery media"}, {"Wiederherstellungsmedien"}},
       {{}, {}},
       {not_testable_headline[0], not_testable_headline[1]},
       {"The test program is missing or cannot be run. Please reinstall the program or contact "
        "the Norvane Helpdesk.",
        "Das Testprogramm fehlt oder kann nicht ausgeführt werden. Bitte installieren Sie das "
        "Programm neu oder wenden Sie sich an den Norvane Helpdesk."}},
      {"memory_out_of_time",
       {{"MemoryTest", "MemTest", 2, 6, 0x600, "finished (LastAction: House Number test 1/8)"},
        recovery_fine},
       2,
       false,
       {{"Memory | CONFIG_FAILED"}, {"Arbeitsspeicher | CONFIG_FAILED"}},
       {{"Recovery media"}, {"Wiederherstellungsmedien"}},
       {{}, {}},
       {not_testable_headline[0], not_testable_headline[1]},
       {"Internal Tool-Error occured.", "Interner Fehler des Testprogramms."}},
      {"cancelled",
       {{"MemoryTest", "MemTest", 1, 5, 0, "stopped"}, recovery_fine},
       3,
       true,
       {{"Memory (skipped by user)"}, {"Arbeitsspeicher (vom Benutzer übersprungen)"}},
       {{"Recovery media"}, {"Wiederherstellungsmedien"}},
       {{}, {}},
       {cancelled_headline[0], cancelled_headline[1]},
       {"", ""}},
      {"skipped",
       {{"MemoryTest", "MemTest", 1, 5, 0, "stopped"}, recovery_fine},
       3,
       false,
       {{"Memory (skipped by user)"}, {"Arbeitsspeicher (vom Benutzer übersprungen)"}},
       {{"Recovery media"}, {"Wiederherstellungsmedien"}},
       {{}, {}},
       {not_testable_headline[0], not_testable_headline[1]},
       {"", ""}},
      {"cancelled_after_every_tool_finished",
       {{"MemoryTest", "MemTest", 1, 6, 0, "finished"}, recovery_fine},
       1,
       true,
       {{}, {}},
       {{"Memory", "Recovery media"}, {"Arbeitsspeicher", "Wiederherstellungsmedien"}},
       {{}, {}},
       {cancelled_headline[0], cancelled_headline[1]},
       {"", ""}},
      {"suite_without_its_code",
       {{"MemoryTest", "MemTest", 1, 6, 0, "finished"}, recovery_fine},
       3,
       false,
       {{"Test result could not be generated | Test result could not be generated. Please run "
         "the quick or extended test again."},
        {"Es konnte kein Testergebnis erzeugt werden | Es konnte kein Testergebnis erzeugt "
         "werden. Bitte führen Sie den Schnelltest oder den erweiterten Test erneut aus."}},
       {{"Memory", "Recovery media"}, {"Arbeitsspeicher", "Wiederherstellungsmedien"}},
       {{}, {}},
       {not_testable_headline[0], not_testable_headline[1]},
       {"Test result could not be generated. Please run the quick or extended test again.",
        "Es konnte kein Testergebnis erzeugt werden. Bitte führen Sie den Schnelltest oder den "
        "erweiterten Test erneut aus."}},
  };
  const struct {
    const char* code;
    const char* locale;
    const char* memory;
    const char* recovery;
  } languages[] = {{"ENU", "en", "Memory", "Recovery media"},
                   {"DEU", "de", "Arbeitsspeicher", "Wiederherstellungsmedien"}};
  for (int l = 0; l < 2; ++l) {
    SCOPED_TRACE(languages[l].code);
    ASSERT_TRUE(UseProgramLanguage(languages[l].code, languages[l].locale));
    // The program chooses its language before it builds its pages: so does the test.
    page_.DestroyWindow();
    page_.Create(nullptr, QRect(0, 0, 600, 420));
    Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(10 * l + 1)},
                                 {"ToolName", Value::String("MemoryTest")},
                                 {"TestArea", Value::String(languages[l].memory)},
                                 {"Lang", Value::String(languages[l].code)}});
    Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(10 * l + 2)},
                                 {"ToolName", Value::String("RecoveryMediaCheck")},
                                 {"TestArea", Value::String(languages[l].recovery)},
                                 {"Lang", Value::String(languages[l].code)}});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int id = 0;
      for (const RowOf& row : c.rows)
        Row(++id, row.tool, row.test, row.result, row.state, row.error, "", "", row.action);
      Put("CKWO_TestSuite", {{"ID", Value::Signed(1)},
                             {"Result", Value::Signed(c.suite_result)},
                             {"YorbCode", c.suite_result == 2 ? Value::String("AB12-CD") : Value::Null()}});
      page_.m_bCanceled = c.cancelled;
      ASSERT_EQ(page_.Load(), S_OK);
      auto rows = [&](unsigned group) { return Rows(LoadText(group)); };
      EXPECT_EQ(rows(60108), c.not_testable[l]);
      EXPECT_EQ(rows(60109), c.working[l]);
      EXPECT_EQ(rows(60107), c.problems[l]);
      EXPECT_EQ(page_.Headline()->GetText().toStdString(), c.headline[l]);
      EXPECT_NE(page_.Headline()->GetText(), LoadText(60112)) << "all well";
      EXPECT_FALSE(page_.Instructions()->IsLink());
      // Nothing of these runs found an error: the helpdesk is not called for.
      EXPECT_FALSE(page_.HelpdeskLink()->isVisibleTo(page_.Window())) << "helpdesk link shown";
      EXPECT_FALSE(page_.m_bYorbCodeShown) << "a result code line";
      EXPECT_NE(page_.Hint()->GetText().toStdString(), LoadText(60104).toStdString());
      if (*c.help[l] != '\0') {
        QTreeWidgetItem* help = Find(QString::fromUtf8(c.help[l]));
        ASSERT_NE(help, nullptr) << "no help line " << c.help[l];
        EXPECT_NE(help->parent(), nullptr);
      }
      page_.ShowWindow(true);
      QApplication::processEvents();
      SavePagePicture(page_.Window(), QString::fromLatin1(languages[l].code),
                      QStringLiteral("result_%1").arg(QLatin1String(c.name)));
      // Every line shown is read whole, the long help texts too.
      for (QTreeWidgetItemIterator it(page_.Tree()); *it != nullptr; ++it) {
        if (!(*it)->isHidden() && page_.Tree()->visualItemRect(*it).isValid()) {
          EXPECT_FALSE(page_.Tree()->IsTextCut(*it)) << "cut: " << (*it)->text(0).toStdString();
        }
      }
      const QStringList faults = TextsThatDoNotFit(page_.Window());
      EXPECT_TRUE(faults.isEmpty()) << faults.join("; ").toStdString();
      page_.ShowWindow(false);
      for (int i = 1; i <= id; ++i)
        Delete(("CKWO_TestInfo.ID=" + std::to_string(i)).c_str());
    }
  }
  ::unsetenv("LANGUAGE");
  Program().language = QStringLiteral("ENU");
}

// A line longer than the tree is wide wraps onto the lines it needs and is read whole in the
// window's size; only a word wider than the tree is cut, and the mouse resting on it shows it
// whole in a tip.
// How the painted row of `item` differs from its text laid out in the row's text room as the
// style lays it out (word wrap, the view's font): per line the width its ink covers against the
// width of the line's words; empty when every line is painted whole.
std::string PaintedLinesMismatch(gui::controls::CCTreeCtrlEx& tree, QTreeWidgetItem* item) {
  const QRect shown = tree.visualItemRect(item);
  const QImage picture = tree.viewport()->grab(shown).toImage();
  QStyleOptionViewItem option;
  option.initFrom(tree.viewport());
  option.rect = QRect(QPoint(0, 0), shown.size());
  option.font = tree.font();
  option.fontMetrics = QFontMetrics(option.font);
  option.text = item->text(0);
  option.icon = item->icon(0);
  option.decorationSize = tree.iconSize().isValid()
                              ? tree.iconSize()
                              : QSize(tree.style()->pixelMetric(QStyle::PM_SmallIconSize),
                                      tree.style()->pixelMetric(QStyle::PM_SmallIconSize));
  option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::WrapText |
                    (option.icon.isNull() ? QStyleOptionViewItem::None
                                          : QStyleOptionViewItem::HasDecoration);
  const QRect room = tree.style()->subElementRect(QStyle::SE_ItemViewItemText, &option, &tree);
  const int margin = tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &tree) + 1;
  QTextLayout layout(option.text, option.font);
  QTextOption wrap;
  wrap.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(wrap);
  layout.beginLayout();
  qreal height = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(room.width() - 2 * margin);
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();
  const int top = room.top() + (room.height() - qCeil(height)) / 2;
  const QRgb ground = picture.pixel(picture.width() - 1, 0);
  auto ink = [&](int x, int y) { return qGray(picture.pixel(x, y)) < qGray(ground) - 80; };
  std::string mismatch;
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    const QString words = option.text.mid(line.textStart(), line.textLength()).trimmed();
    // The middle half of the line's height: every letter has ink there.
    const int from = top + qRound(line.y() + line.height() / 4);
    const int to = top + qRound(line.y() + line.height() * 3 / 4);
    int left = picture.width(), right = -1;
    for (int y = std::max(from, 0); y < std::min(to, picture.height()); ++y) {
      for (int x = std::max(room.left(), 0); x < picture.width(); ++x) {
        if (ink(x, y)) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    const int painted = right < 0 ? 0 : right - left + 1;
    const int wanted = option.fontMetrics.horizontalAdvance(words);
    if (std::abs(painted - wanted) > std::max(4, wanted / 25))
      mismatch += "line " + std::to_string(i + 1) + " \"" + words.toStdString() + "\": painted " +
                  std::to_string(painted) + " px of " + std::to_string(wanted) + "; ";
  }
  if (layout.lineCount() < 2)
    mismatch += "the text takes one line: nothing to tell a wrap by";
  return mismatch;
}

TEST_F(ResultTest, Load_LongLinesWrapAndAreReadWhole) {
  Area(1, "HardDisk", "Hard disk");
  Row(1, "HardDisk", "Platvo", 2, 6, 2819);  // not enough free space
  const QString word = QString(90, u'W');
  Area(2, "Unbreakable", word.toUtf8().constData());
  Row(2, "Unbreakable", "Unbreakable", 1, 6);
  ASSERT_EQ(page_.Load(), S_OK);
  page_.ShowWindow(true);
  QApplication::processEvents();
  SavePagePicture(page_.Window(), QStringLiteral("ENU"), QStringLiteral("result_long_lines"));
  const QString whole = LoadText(7819);
  QTreeWidgetItem* help = Find(whole);
  QTreeWidgetItem* row = Find(QStringLiteral("Hard disk"));
  QTreeWidgetItem* unbreakable = Find(word);
  ASSERT_NE(help, nullptr);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(unbreakable, nullptr);
  gui::controls::CCTreeCtrlEx& tree = *page_.Tree();
  const QFontMetrics metrics(tree.font());
  ASSERT_GT(metrics.horizontalAdvance(whole), tree.viewport()->width()) << "a short line";
  EXPECT_FALSE(tree.IsTextCut(help)) << "the help line is cut";
  EXPECT_FALSE(tree.IsTextCut(row));
  // Its lines stand one under the other in its row, as wide as the tree leaves them.
  const QRect shown = tree.visualItemRect(help);
  EXPECT_LE(shown.right(), tree.viewport()->width());
  const int icon = tree.iconSize().isValid() ? tree.iconSize().width()
                                             : tree.style()->pixelMetric(QStyle::PM_SmallIconSize);
  const QRect lines = metrics.boundingRect(QRect(0, 0, shown.width() - icon - 12, 10000),
                                           Qt::TextWordWrap, whole);
  EXPECT_GE(shown.height(), lines.height()) << "a line of it is not shown";
  EXPECT_GT(shown.height(), tree.visualItemRect(row).height()) << "not wrapped";
  // What is painted: every line of the text as the style lays it out in the row's text room,
  // each as wide as its words, none cut short.
  EXPECT_EQ(PaintedLinesMismatch(tree, help), std::string());
  tree.setWordWrap(false);  // the wrap broken: one line, cut, in a row as tall as before
  tree.viewport()->repaint();
  EXPECT_NE(PaintedLinesMismatch(tree, help), std::string()) << "the check cannot see a cut";
  tree.setWordWrap(true);
  EXPECT_TRUE(tree.IsTextCut(unbreakable));
  // The tip shown for the mouse resting over the item's middle; a tip that goes hides after a
  // short time of its own.
  auto tip_over = [&](QTreeWidgetItem* item) {
    QToolTip::hideText();
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 10000));
    const QPoint at = tree.visualItemRect(item).center();
    QHelpEvent event(QEvent::ToolTip, at, tree.viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree.viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  EXPECT_EQ(tip_over(unbreakable), word);
  EXPECT_EQ(tip_over(help), QString()) << "a tip over a line that shows its whole text";
  QToolTip::hideText();
}

// A row that could not be tested reads the program's text of its finding; where that is only
// the code's name ("CONFIG_FAILED"), the text its tool wrote with the finding, each tool's own
// (the memory and the processor test share the code 0x600), from the records as the programs
// write them.
TEST_F(ResultTest, Load_NotTestedFindingWithOnlyACodeName_ShowsTheToolsOwnText) {
  Area(1, "MemoryTest", "Memory");
  Area(2, "ProcessorTest", "Processor");
  Area(3, "HardDiskTest", "Hard disk");
  const struct {
    const char* test;
    DWORD id;
    DWORD code;  // 0: a record without a finding
    const char* text;
  } records[] = {
      {"MemTest", 0x300, 0, ""},  // a worker that tested
      {"MemTest", 0x301, 0x600, "MemTest ended before any subtest was run - no memorytest done"},
      {"CpuTest", 0x400, 0x600, "wrong configuration - VedUrizirever aborted !!"},
      {"HdTest", 0x500, 0xB09, "no hardisks to test found"},
  };
  for (const auto& r : records) {
    toolclient::ToolProgram::Instance().SetTestName(r.test);
    CThreadInfo record(r.id);
    ASSERT_TRUE(record.Init(100, 1, 1));
    if (r.code != 0) {
      ASSERT_EQ(record.ReportWarning(1, r.code, "%s", r.text), S_OK);
    }
    ASSERT_EQ(record.SetState(6), S_OK);
    record.Finish();
  }
  Row(1, "MemoryTest", "MemTest", 2, 6, 0x600);
  Row(2, "ProcessorTest", "CpuTest", 2, 6, 0x600);
  Row(3, "HardDiskTest", "HdTest", 2, 6, 0xB09);
  Put("CKWO_TestSuite", {{"ID", Value::Signed(1)}, {"Result", Value::Signed(3)}});
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_EQ(Rows(LoadText(60108)),
            (std::vector<std::string>{
                "Hard disk | No hard disk to test found.",
                "Memory | MemTest ended before any subtest was run - no memorytest done",
                "Processor | wrong configuration - VedUrizirever aborted !!"}));
  EXPECT_EQ(page_.Headline()->GetText(), LoadText(60114));
  EXPECT_FALSE(page_.m_bYorbCodeShown);
  page_.ShowWindow(true);
  SavePagePicture(page_.Window(), QStringLiteral("ENU"), QStringLiteral("result_nothing_tested"));
  // Without the tool's records the program's text stands.
  for (const char* path : {"CKwo_SingleTest.ID=769", "CKwo_SingleTest.ID=1024"})
    Delete(path);
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_EQ(Rows(LoadText(60108))[1], "Memory | CONFIG_FAILED");
}

// A finding the program has no text for (an audio disc's 0xC10) reads the text its tool wrote
// with it, and the help line says what to do; the device check that tested nothing (its program
// missing) says why, as every other tool does, not the line of a device.
TEST_F(ResultTest, Load_FindingWithoutAProgramTextAndDeviceCheckNotRun_SayWhy) {
  Area(1, "OpticalDriveTest", "Optical drives");
  Area(2, "DeviceManagerCheck", "Devices");
  const char* audio = "Drive: E - wrong testmedium (audio cd) in drive audio.iso !!";
  toolclient::ToolProgram::Instance().SetTestName("CdTest");
  {
    CThreadInfo record(0x700);
    ASSERT_TRUE(record.Init(100, 1, 1));
    ASSERT_EQ(record.ReportWarning(1, 0xC10, "%s", audio), S_OK);
    ASSERT_EQ(record.SetState(6), S_OK);
    record.Finish();
  }
  const char* not_started = "The test program could not be started. Krellin: The file was not found.";
  Row(1, "OpticalDriveTest", "CdTest", 2, 6, 0xC10);
  Row(2, "DeviceManagerCheck", "KrellinResult", 2, 5, 0, "", "", not_started);
  Put("CKWO_TestSuite", {{"ID", Value::Signed(1)}, {"Result", Value::Signed(3)}});
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_EQ(Rows(LoadText(60108)),
            (std::vector<std::string>{std::string("Devices | ") + not_started,
                                      std::string("Optical drives | ") + audio}));
  QTreeWidgetItem* optical = Find(QStringLiteral("Optical drives"));
  ASSERT_NE(optical, nullptr);
  ASSERT_EQ(optical->childCount(), 2);
  EXPECT_EQ(optical->child(1)->text(0), LoadText(8088));
  EXPECT_FALSE(LoadText(8088).isEmpty());
  QTreeWidgetItem* devices = Find(QStringLiteral("Devices"));
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->childCount(), 2);
  EXPECT_FALSE(devices->child(1)->text(0).isEmpty()) << "no help line";
  page_.ShowWindow(true);
  SavePagePicture(page_.Window(), QStringLiteral("ENU"),
                  QStringLiteral("result_audio_disc_device_check_not_run"));
}

// A tool the installation's ToolInfo.xml does not describe has no test area: its entry is named
// by the tool's name its row carries.
TEST_F(ResultTest, Load_ToolMissingFromToolInfo_IsNamedByItsTool) {
  Area(1, "MemoryTest", "Memory");
  Row(1, "MemoryTest", "MemTest", 1, 6);
  const char* not_started =
      "The test program could not be started. The tool \"NoSuchTool\" is not described in "
      "ToolInfo.xml.";
  Row(2, "NoSuchTool", "NoSuchTool", 2, 5, 0, "", "", not_started);
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_EQ(Rows(LoadText(60108)),
            std::vector<std::string>{std::string("NoSuchTool | ") + not_started});
  page_.ShowWindow(true);
  SavePagePicture(page_.Window(), QStringLiteral("ENU"), QStringLiteral("result_tool_not_described"));
}

// A suite without a result code (3) is never a pass, even when every row reads working: the run
// could not be tested to its end. With an error found, the code line says that no code could be
// made from it, and the helpdesk is offered.
TEST_F(ResultTest, Load_SuiteWithoutResultCodeNeverShowsAllWell) {
  Area(1, "MemoryTest", "Memory");
  Area(2, "HardDisk", "Hard disk");
  Row(1, "MemoryTest", "MemTest", 1, 6);
  Put("CKWO_TestSuite", {{"ID", Value::Signed(1)}, {"Result", Value::Signed(3)}});
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_EQ(page_.Headline()->GetText(), LoadText(60114));
  EXPECT_FALSE(page_.Instructions()->IsLink());
  EXPECT_FALSE(page_.m_bYorbCodeShown);
  EXPECT_EQ(Rows(LoadText(60108)),
            std::vector<std::string>{LoadText(60099).toStdString() + " | " +
                                     LoadText(60100).toStdString()});

  Row(2, "HardDisk", "Platvo", 3, 6, 0x100);
  ASSERT_EQ(page_.Load(), S_OK);
  EXPECT_TRUE(page_.m_bYorbCodeShown);
  EXPECT_NE(Find(QStringLiteral("YORB-Code: Error Generating YORB-Code, Serial number: ") +
                 page_.m_SerialNr),
            nullptr);
  EXPECT_EQ(page_.Headline()->GetText(), "Some devices have problems");
  EXPECT_TRUE(page_.HelpdeskLink()->IsLink());
  EXPECT_TRUE(Rows(LoadText(60108)).empty()) << "the errors tell why the code is missing";
}

// Every tool row carries its tool's icon: the row names its tool, the installation's tool list
// its program, and the program its icon.
TEST_F(ResultTest, Load_ToolRowsCarryTheirIcons) {
  std::filesystem::create_directories(Root() / "Config");
  std::filesystem::copy_file(OSTREL_TOOLINFO, Root() / "Config" / "ToolInfo.xml");
  const struct {
    const char* tool;
    const char* test;
    const char* area;
    int icon;
  } tools[] = {{"MemoryTest", "MemTest", "Memory", 507},
               {"ProcessorTest", "CpuTest", "Processor", 506},
               {"HardDiskTest", "HdTest", "Hard disk", 501},
               {"GraphicsTest", "Lumbro", "Graphics", 502},
               {"RecoveryMediaCheck", "Vostra", "Recovery media", 515},
               {"EventLogCheck", "Chronel", "Event log", 505}};
  int id = 0;
  for (const auto& tool : tools) {
    ++id;
    Area(id, tool.tool, tool.area);
    Row(id, tool.tool, tool.test, 1, 6);
  }
  // A tool the table has no icon for keeps an icon's room: its text stands in line.
  Area(++id, "OtherTool", "Other tool");
  Row(id, "OtherTool", "Other", 1, 6);
  ASSERT_EQ(page_.Load(), S_OK);
  QTreeWidgetItem* other = Find(QStringLiteral("Other tool"));
  ASSERT_NE(other, nullptr);
  ASSERT_FALSE(other->icon(0).isNull()) << "out of line with the rows that have an icon";
  EXPECT_EQ(other->icon(0).availableSizes(),
            QIcon(gui::controls::LoadBitmapResource(507)).availableSizes());
  page_.ShowWindow(true);
  SavePagePicture(page_.Window(), QStringLiteral("ENU"), QStringLiteral("result_tool_icons"));
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.tool);
    QTreeWidgetItem* row = Find(QString::fromLatin1(tool.area));
    ASSERT_NE(row, nullptr);
    ASSERT_FALSE(row->icon(0).isNull()) << "no icon";
    const QImage shown = row->icon(0).pixmap(16, 16).toImage();
    const QImage wanted =
        QIcon(gui::controls::LoadBitmapResource(tool.icon)).pixmap(16, 16).toImage();
    EXPECT_EQ(shown, wanted);
  }
}

// The run page: a test that has not started yet has no instance and stays waiting; one whose
// instance is gone has ended.
TEST_F(ResultTest, RunPagePoll_TestsNotStartedStayWaiting) {
  for (int id : {1, 2})
    Put("CKWO_TestSuiteConfig",
        {{"ID", Value::Signed(id)},
         {"ToolName", Value::String(id == 1 ? "MemoryTest" : "ProcessorTest")},
         {"TestArea", Value::String(id == 1 ? "Memory" : "Processor")},
         {"TestSuite", Value::String("WinYORB")},
         {"ConfigFile", Value::String("WinYORB_Level1.xml")},
         {"Selected", Value::Boolean(true)},
         {"Lang", Value::String("ENU")}});
  CTabTestRun run;
  run.Create(nullptr, QRect(0, 0, 600, 420));
  ASSERT_EQ(run.Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  ASSERT_EQ(run.TestInfoList().size(), 2u);
  Row(1, "MemoryTest", "MemTest", 0, kStateRunning);
  for (int pass = 0; pass < 2; ++pass) {
    run.UpdateTestInfoList();
    run.SyncTestInfoListWithGUI();
    EXPECT_EQ(run.TestInfoList().at(0).State(), kStateRunning);
    EXPECT_EQ(run.TestInfoList().at(1).State(), 0) << "not started: waiting";
    EXPECT_EQ(run.List()->topLevelItem(1)->text(2), "waiting");
  }
  Delete("CKWO_TestInfo.ID=1");
  run.UpdateTestInfoList();
  EXPECT_EQ(run.TestInfoList().at(0).State(), kStateFinished) << "its instance is gone";
  EXPECT_EQ(run.TestInfoList().at(1).State(), 0);
  run.DestroyWindow();
}

// An entry stands once, in the most severe group it is in (problems, not testable, working),
// and its skipped form wins over its plain form; two devices of a class in one group stay two
// entries, and "Other devices" entries are never taken for one another.
TEST_F(ResultTest, DeleteDuplicates_AnEntryStandsOnceInItsMostSevereGroup) {
  const std::string net = GuidText(platform::devices::ClassGuid("Net"));
  const std::string unknown = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  const char* card1 = "PCI\\0000:00:03.0";
  const char* card2 = "PCI\\0000:00:04.0";
  struct RowOf {
    const char* tool;
    const char* test;
    int result, state, error;
    std::string class_guid;
    const char* device;
  };
  using Texts = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<RowOf> rows;
    Texts problems, not_testable, working;
  };
  const RowOf failed_memory{"MemoryTest", "Dravik", 3, 6, 1540, "", ""};
  const RowOf fine_memory{"MemoryTest", "Dravik", 1, 6, 0, "", ""};
  const RowOf no_memory{"MemoryTest", "Dravik", 2, 6, 1537, "", ""};
  const RowOf skipped_memory{"MemoryTest", "Dravik", 1, 5, 0, "", ""};
  const RowOf no_disk{"HardDisk", "Platvo", 2, 6, 2825, "", ""};
  const RowOf fine_disk{"HardDisk", "Platvo", 1, 6, 0, "", ""};
  const RowOf broken_card1{"DeviceCheck", "KrellinResult", 3, 6, 3850, net, card1};
  const RowOf broken_card2{"DeviceCheck", "KrellinResult", 3, 6, 3850, net, card2};
  const RowOf disabled_card2{"DeviceCheck", "KrellinResult", 2, 6, 3862, net, card2};
  const RowOf fine_card2{"DeviceCheck", "KrellinResult", 1, 6, 0, net, card2};
  const RowOf broken_other1{"DeviceCheck", "KrellinResult", 3, 6, 3850, unknown, card1};
  const RowOf broken_other2{"DeviceCheck", "KrellinResult", 3, 6, 3850, unknown, card2};
  const RowOf fine_other2{"DeviceCheck", "KrellinResult", 1, 6, 0, unknown, card2};
  const Case cases[] = {
      {"a failed tool that also passed", {fine_memory, failed_memory}, {"Memory"}, {}, {}},
      {"a failed tool that could not run too", {failed_memory, no_memory}, {"Memory"}, {}, {}},
      {"a tool that could not run and passed", {fine_disk, no_disk}, {}, {"Hard disk"}, {}},
      {"one entry twice in one group", {no_disk, no_disk}, {}, {"Hard disk"}, {}},
      {"the skipped form and the plain one",
       {fine_memory, skipped_memory},
       {},
       {"Memory (skipped by user)"},
       {}},
      {"two faulty devices of a class",
       {broken_card1, broken_card2},
       {"Network adapters", "Network adapters"},
       {},
       {}},
      {"one faulty device twice", {broken_card1, broken_card1}, {"Network adapters"}, {}, {}},
      {"a faulty and a working device of a class",
       {fine_card2, broken_card1},
       {"Network adapters"},
       {},
       {}},
      {"a faulty and a disabled device of a class",
       {disabled_card2, broken_card1},
       {"Network adapters"},
       {},
       {}},
      {"other devices",
       {broken_other1, broken_other2, fine_other2},
       {"Other devices", "Other devices"},
       {},
       {"Other devices"}},
  };
  Area(1, "MemoryTest", "Memory");
  Area(2, "HardDisk", "Hard disk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int id = 0;
    for (const RowOf& row : c.rows)
      Row(++id, row.tool, row.test, row.result, row.state, row.error, row.class_guid, row.device);
    ASSERT_EQ(page_.Load(), S_OK);
    auto texts = [&](const char* group) {
      Texts out;
      for (const std::string& row : Rows(QString::fromUtf8(group)))
        out.push_back(row.substr(0, row.find(" | ")));
      return out;
    };
    EXPECT_EQ(texts("The following devices have problems"), c.problems);
    EXPECT_EQ(texts("The following devices could not be tested"), c.not_testable);
    EXPECT_EQ(texts("The following devices are working fine"), c.working);
    for (int i = 1; i <= id; ++i)
      Delete(("CKWO_TestInfo.ID=" + std::to_string(i)).c_str());
  }
}

}  // namespace
}  // namespace ostrel::testing
