// What the result page says of a real run, in English and in German: a cancel that comes after
// the last test has finished, a device check whose program is missing, an audio disc in the
// optical drive test. The whole suite installed in a machine of its own, Ostrel's pages on the
// offscreen platform; the pictures of the pages go into the build tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QTest>
#include <QTreeWidget>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCHoverButton.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "ostrel/CCKovoLang.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CTabResult.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabTestRun.h"
#include "ostrel/TabTestSelection.h"
#include "platform/qt_testing.h"
#include "platform/wmi_testing.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/SuiteMachine.h"

#include "ostrel_pages.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("systemtest_ostrel_result"));

using ostrel_test::Pump;
using ostrel_test::SaveScreenshot;

// The program's languages, with the words the tests choose their tools by.
struct Language {
  const char* code;
  const char* locale;
  const char* memory;   // of the memory test's description
  const char* devices;  // of the device check's description
  const char* optical;  // of the optical drive test's description
  const char* devices_area;
  const char* optical_area;
};
constexpr Language kLanguages[] = {
    {"ENU", "en", "Tests the physical memory", "Reports every device", "Checks each optical drive",
     "Devices", "Optical drives"},
    {"DEU", "de", "Testet den physischen Arbeitsspeicher", "Meldet jedes Gerät",
     "Prüft jedes optische Laufwerk", "Geräte", "Optische Laufwerke"},
};

// Holds a program where it stands (SIGSTOP) and lets it go on (SIGCONT) at the latest when it
// goes out of scope.
class HeldProgram {
 public:
  HeldProgram() = default;
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;
  ~HeldProgram() { Release(); }

  void Hold(pid_t pid) {
    if (pid > 0 && pid_ == 0 && ::kill(pid, SIGSTOP) == 0)
      pid_ = pid;
  }
  void Release() {
    if (pid_ != 0)
      ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class OstrelResult : public ostrel_test::OstrelPagesTest {
 protected:
  void TearDown() override {
    ::unsetenv("LANGUAGE");
    CCKovoLang::Reset();
    ostrel_test::OstrelPagesTest::TearDown();
  }

  std::string ReadText(const fs::path& file) const {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void WriteText(const fs::path& file, const std::string& text) const {
    std::ofstream(file, std::ios::trunc) << text;
  }

  // The machine changed with the service stopped, then the service and the program started
  // again, the program in `language`.
  void Restart(const Language& language, const std::function<void()>& change = {}) {
    dialog.reset();
    StopService();
    if (change)
      change();
    ASSERT_TRUE(StartService());
    fs::copy_file(OSTREL_KOVOLANG, install() / "Bin" / "KovoLang.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(OSTREL_BUNDLE_DEU, install() / "Bin" / "Ostrel.DEU.rcc",
                  fs::copy_options::overwrite_existing);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C", 1);
    ::setenv("LANGUAGE", language.locale, 1);
    CCKovoLang::Reset();
    CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", nullptr);
    Program().language = QString::fromLatin1(language.code);
    ASSERT_EQ(LoadText(60000).toStdString(), std::string("Ostrel texts (") + language.code + ")")
        << "the program's language";
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
  }

  // The optical drive test on two image drives, a data disc and an audio disc, on a machine the
  // suite takes for one with an optical drive.
  void InstallTheOpticalTest() {
    fs::copy_file(WENDREL_HELPER_ROTAVO, install() / "Tests" / "Rotavo",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SYSTEMTEST_EXTECS, install() / "Tests" / "ExtEcs.xml",
                  fs::copy_options::overwrite_existing);
    const fs::path settings = install() / "Tests" / "Crondel.ini";
    std::string ini = ReadText(settings);
    const std::size_t section = ini.find("[Rotavo]\n");
    ASSERT_NE(section, std::string::npos);
    ini.insert(section + 9, "DriveImages=" + Image("disc.iso").string() + ";" +
                                Image("audio.iso").string() + ",audio\n");
    WriteText(settings, ini);
    const fs::path tools = install() / "Config" / "ToolInfo.xml";
    std::string text = ReadText(tools);
    const std::string restriction = "<Query Type=\"WQL\">SELECT * FROM Win32_CDROMDrive</Query>";
    const std::size_t at = text.find(restriction);
    ASSERT_NE(at, std::string::npos);
    // Every machine has the image drives.
    text.replace(at, restriction.size(), "<Query Type=\"WQL\">SELECT * FROM Win32_OperatingSystem</Query>");
    WriteText(tools, text);
  }

  // An image of the smallest medium the optical test takes.
  fs::path Image(const std::string& name) const {
    const fs::path image = machine_root() / name;
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(0x1F400000)), 0);
    ::close(fd);
    return image;
  }

  // The chosen tools run from the selection page to the result page.
  void RunToTheResult(const std::vector<std::string>& descriptions, int milliseconds) {
    ASSERT_NO_FATAL_FAILURE(ChooseTests(descriptions));
    QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(Run().IsShown());
    ASSERT_TRUE(Pump([&] { return Pages().result->IsShown(); }, milliseconds))
        << "the run never ended";
  }

  // The result page's row of the group "could not be tested" with its description and help line.
  struct NotTested {
    std::string row, description, help;
  };
  std::vector<NotTested> NotTestedRows() {
    std::vector<NotTested> out;
    QTreeWidget* tree = Pages().result->Tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* group = tree->topLevelItem(i);
      if (group->text(0) != LoadText(60108))
        continue;
      for (int j = 0; j < group->childCount(); ++j) {
        QTreeWidgetItem* row = group->child(j);
        out.push_back({row->text(0).toStdString(),
                       row->childCount() > 0 ? row->child(0)->text(0).toStdString() : "",
                       row->childCount() > 1 ? row->child(1)->text(0).toStdString() : ""});
      }
    }
    return out;
  }

  // The result page lists the device check, whose program this machine does not have, as the
  // one tool that could not be tested, with why and the help line of that reason.
  void ExpectTheDeviceCheckNotRun(const Language& language) {
    const std::vector<NotTested> rows = NotTestedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].row, language.devices_area);
    EXPECT_EQ(rows[0].description.rfind(LoadText(60243).toStdString() + " Krellin: ", 0), 0u)
        << rows[0].description;
    EXPECT_FALSE(rows[0].help.empty()) << "no help line";
    ExpectNoHelpdesk();
  }
};

// The memory test alone, cancelled in the moments between the end of its row and the end of the
// suite: Cancel has gone grey, and a click that still reaches it changes nothing. The page shows
// the passed run the suite's verdict gives. The memory test's program ends soon after its last
// row; held where it stands once that row has finished, it keeps the suite running while the
// page shows the row.
TEST_F(OstrelResult, CancelAfterTheLastTestFinished_ShowsThePassedRun) {
  ASSERT_NO_FATAL_FAILURE(ChooseOnlyTheMemoryTest());
  QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(Run().IsShown());
  HeldProgram memory;
  ASSERT_TRUE(Pump(
      [&] {
        if (Pages().result->IsShown())
          return true;
        const auto rows = platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestInfo");
        if (rows.size() != 1 || rows[0].count("State") == 0 || rows[0].at("State") != "6")
          return false;
        memory.Hold(systemtest::ProcessNamed(machine_root(), "Dravik"));
        return true;
      },
      systemtest::AfterTheMemoryTest(120000)))
      << "the memory test never finished";
  // The page shows the row finished (its buttons are set in the same pass).
  ASSERT_TRUE(Pump(
      [&] {
        return Run().List()->topLevelItem(0)->text(2) == "finished" || Pages().result->IsShown();
      },
      60000))
      << "the page never showed the finished row";
  if (Pages().result->IsShown())
    GTEST_SKIP() << "the memory test's program ended with its last row: no moment to cancel in";
  EXPECT_FALSE(Run().CancelButton()->isEnabled()) << "Cancel stays offered after the last test";
  EXPECT_TRUE(SaveScreenshot(Run().Window(), "run_all_finished"));
  Run().OnBnClickedBcancel();  // the click that came before the button went grey
  memory.Release();
  ASSERT_TRUE(Pump([&] { return Pages().result->IsShown(); }, 60000)) << "the run never ended";
  const auto suite = platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(suite[0].at("Result"), "1");
  EXPECT_FALSE(Pages().result->m_bCanceled);
  EXPECT_EQ(Pages().result->Headline()->GetText().toStdString(), LoadText(60112).toStdString())
      << "not the passed run";
  EXPECT_EQ(ResultRows(60109), std::vector<std::string>{"Memory"});
  EXPECT_TRUE(ResultRows(60108).empty());
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), "result_cancel_after_last_test"));
}

// The memory test and the device check whose program this machine does not have: the device
// check's entry says why it tested nothing, with the help line of that reason, as the other
// tools' entries do.
TEST_F(OstrelResult, DeviceCheckNotRun_SaysWhyInEachLanguage) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    ASSERT_NO_FATAL_FAILURE(Restart(language));
    ASSERT_NO_FATAL_FAILURE(RunToTheResult({language.memory, language.devices},
                                           systemtest::AfterTheMemoryTest(120000)));
    ExpectTheDeviceCheckNotRun(language);
    EXPECT_TRUE(SaveScreenshot(Pages().result->Window(),
                               (std::string("result_device_check_not_run_") + language.code).c_str()));
  }
}

// The device check alone: the suite starts no tool, yet the run went as far as its one tool, and
// its record says why that could not start. The pages show that run as they show one where
// another tool did start: the run page's row "not started", then the result page with the device
// check under "could not be tested", and no word of a failed start.
TEST_F(OstrelResult, OnlyToolCannotStart_ShowsWhyInEachLanguage) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    ASSERT_NO_FATAL_FAILURE(Restart(language));
    boxes->texts.clear();
    ASSERT_NO_FATAL_FAILURE(RunToTheResult({language.devices}, 120000));
    EXPECT_TRUE(boxes->texts.empty()) << boxes->texts.front().toStdString();
    ASSERT_EQ(Run().List()->topLevelItemCount(), 1);
    EXPECT_EQ(Run().List()->topLevelItem(0)->text(2).toStdString(), LoadText(61011).toStdString());
    EXPECT_TRUE(SaveScreenshot(Run().Window(),
                               (std::string("run_only_tool_not_started_") + language.code).c_str()));
    EXPECT_TRUE(Pages().result->m_bLoaded);
    EXPECT_EQ(Pages().result->Headline()->GetText().toStdString(), LoadText(60114).toStdString());
    ExpectTheDeviceCheckNotRun(language);
    EXPECT_TRUE(SaveScreenshot(
        Pages().result->Window(),
        (std::string("result_only_tool_not_started_") + language.code).c_str()));
  }
}

// An audio disc beside a data disc: the optical drive test refuses the audio disc with its own
// text, and the entry shows that text and what to do about it.
TEST_F(OstrelResult, AudioDisc_ShowsTheToolsTextAndWhatToDo) {
  bool installed = false;
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    ASSERT_NO_FATAL_FAILURE(Restart(language, [&] {
      if (!installed)
        InstallTheOpticalTest();
      installed = true;
    }));
    ASSERT_NO_FATAL_FAILURE(RunToTheResult({language.optical}, 240000));
    const std::vector<NotTested> rows = NotTestedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].row, language.optical_area);
    EXPECT_EQ(rows[0].description, "Drive: E - wrong testmedium (audio cd) in drive audio.iso !!");
    EXPECT_EQ(rows[0].help, LoadText(8088).toStdString());
    EXPECT_FALSE(rows[0].help.empty());
    ExpectNoHelpdesk();
    EXPECT_TRUE(SaveScreenshot(Pages().result->Window(),
                               (std::string("result_audio_disc_") + language.code).c_str()));
  }
}

}  // namespace
