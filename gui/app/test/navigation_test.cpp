// The main dialog and its navigation bar on the offscreen platform, with a browser that records
// where it was sent: page changes on each button and key, the update timer, the page commands,
// the unattended report.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "gui/controls/Resources.h"
#include "ostrel/CCKovoLang.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabHome.h"
#include "ostrel/TabWaiting.h"
#include "ostrel_test_support.h"
#include "platform/process.h"

namespace ostrel::testing {
namespace {

using gui::controls::CCHoverButton;

class RecordingBrowser : public BrowserHost {
 public:
  explicit RecordingBrowser(QWidget* parent) : m_widget(new QLabel(parent)) {}
  QWidget* Widget() override { return m_widget; }
  void Navigate(const QUrl& url) override {
    m_url = url;
    m_widget->setText(url.toString());
  }
  QUrl CurrentUrl() const override { return m_url; }

 private:
  QLabel* m_widget;
  QUrl m_url;
};

class NavigationTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    TabHome::SetBrowserFactory(
        [](QWidget* parent) { return std::make_unique<RecordingBrowser>(parent); });
  }
  void TearDown() override {
    dialog.reset();
    TabHome::SetBrowserFactory({});
    OstrelTest::TearDown();
  }
  // Boxes of a start without a checked test.
  int StartRefusals() const {
    int count = 0;
    for (const RecordingPresenter::Box& box : boxes->boxes)
      count += box.text == "Please specify at least one test procedure." ? 1 : 0;
    return count;
  }
  void Open() {
    std::filesystem::create_directories(Root() / "HTML" / "img");
    std::filesystem::copy_file(OSTREL_DATA_FOLDER "/HTML/img/background5.gif",
                               Root() / "HTML" / "img" / "background5.gif",
                               std::filesystem::copy_options::overwrite_existing);
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
  }
  CTabNavigation& Nav() { return *dialog->Pages().navigation; }
  PageSet& Pages() { return dialog->Pages(); }
  QUrl HomeUrl() { return Pages().home->Explorer()->CurrentUrl(); }
  std::string ShellLog() const {
    std::ifstream in(machine_root() / "shell.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Key(Qt::Key key) {
    QTest::keyClick(Nav().focusWidget() ? Nav().focusWidget() : &Nav(), key);
  }

  std::unique_ptr<CWinYORBDlg> dialog;
};

TEST_F(NavigationTest, StartsOnGettingStarted) {
  Open();
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);
  EXPECT_EQ(Nav().m_btnHome().State(), CCHoverButton::kSelected);
  ASSERT_TRUE(Pages().home->m_bCreated);
  EXPECT_TRUE(Pages().home->IsShown());
  EXPECT_EQ(HomeUrl().toLocalFile(),
            QString::fromStdString((Root() / "HTML" / "GettingStarted_ENU.html").string()));
  EXPECT_FALSE(Pages().test_selection->m_bCreated);
  EXPECT_FALSE(dialog->Background().IsNull());
}

TEST_F(NavigationTest, ButtonsChangePages) {
  Open();
  QTest::mouseClick(&Nav().m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(Nav().m_nCurrentPage, kPageQuickTest);
  EXPECT_EQ(Nav().m_btnHome().State(), CCHoverButton::kNormal);
  EXPECT_EQ(Nav().m_btnQuickTest().State(), CCHoverButton::kSelected);
  EXPECT_FALSE(Pages().home->m_bCreated);
  ASSERT_TRUE(Pages().test_selection->m_bCreated);
  EXPECT_TRUE(Pages().test_selection->m_bVisible);
  EXPECT_EQ(Pages().test_selection->m_sConfigFile, "WinYORB_Level1.xml");
  EXPECT_EQ(Pages().test_selection->m_sHelpFile, "QuickTest");
  EXPECT_EQ(Pages().waiting->Headline(), "   Loading quick test");
  EXPECT_FALSE(Pages().waiting->IsShown());

  QTest::mouseClick(&Nav().m_btnExtendedTest(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(Nav().m_nCurrentPage, kPageExtendedTest);
  EXPECT_EQ(Nav().m_btnQuickTest().State(), CCHoverButton::kNormal);
  EXPECT_EQ(Pages().test_selection->m_sConfigFile, "WinYORB_Level2.xml");

  QTest::mouseClick(&Nav().m_btnComputerDetails(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(Nav().m_nCurrentPage, kPageComputerDetails);
  EXPECT_FALSE(Pages().test_selection->m_bCreated);
  ASSERT_TRUE(Pages().home->m_bCreated);
  EXPECT_EQ(HomeUrl().toLocalFile(), Program().WorkFolder() + "/Inventory.html");
  EXPECT_FALSE(Nav().m_bReloadInventory);

  QTest::mouseClick(&Nav().m_btnHome(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);
  EXPECT_TRUE(HomeUrl().toLocalFile().endsWith("HTML/GettingStarted_ENU.html"));
}

TEST_F(NavigationTest, DoubleClickStartsWithEverySuiteTestSelected) {
  Open();
  QTest::mouseClick(&Nav().m_btnExtendedTest(), Qt::LeftButton, {}, QPoint(10, 10));
  QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(10, 10),
                    Nav().m_btnExtendedTest().mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&Nav().m_btnExtendedTest(), &twice);
  EXPECT_EQ(Nav().m_btnExtendedTest().State(), CCHoverButton::kSelected);
  // Started: without WMI no test is listed, so the start asks for one.
  EXPECT_EQ(StartRefusals(), 1);
  EXPECT_FALSE(Pages().test_selection->m_bVisible);
  EXPECT_TRUE(Pages().test_run->IsShown());
  EXPECT_FALSE(Pages().home->m_bCreated);
}

TEST_F(NavigationTest, PalometModeStartsTheQuickTestOnOneClick) {
  CommandLine().m_bModePalomet = 1;
  Open();
  QTest::mouseClick(&Nav().m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(StartRefusals(), 1);
  EXPECT_TRUE(Pages().test_run->IsShown());
}

TEST_F(NavigationTest, KeyMap) {
  Open();
  QTest::keyClick(dialog.get(), Qt::Key_F3);
  EXPECT_EQ(Nav().m_nCurrentPage, kPageQuickTest);
  QTest::keyClick(dialog.get(), Qt::Key_Return);  // start command of the selection page
  EXPECT_EQ(StartRefusals(), 1);
  QTest::keyClick(dialog.get(), Qt::Key_Escape);  // saves and goes home
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);
  QTest::keyClick(dialog.get(), Qt::Key_F3);
  QTest::keyClick(dialog.get(), Qt::Key_Backspace);  // the last result
  EXPECT_TRUE(Pages().result->IsShown());
  EXPECT_FALSE(Pages().test_selection->m_bVisible);
  QTest::keyClick(dialog.get(), Qt::Key_F2);
  EXPECT_TRUE(dialog->isVisible());  // Escape does not close the dialog

  QTest::keyClick(dialog.get(), Qt::Key_F4);
  EXPECT_EQ(Nav().m_nCurrentPage, kPageExtendedTest);
  QTest::keyClick(dialog.get(), Qt::Key_F5);
  EXPECT_EQ(Nav().m_nCurrentPage, kPageComputerDetails);
  Nav().m_bReloadInventory = false;
  QTest::keyClick(dialog.get(), Qt::Key_Escape);  // on computer details: home
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);
  QTest::keyClick(dialog.get(), Qt::Key_F2);
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);

  // Keys on the browser page reach the key map and go no further.
  QTest::keyClick(Pages().home->Explorer()->Widget(), Qt::Key_F3);
  EXPECT_EQ(Nav().m_nCurrentPage, kPageQuickTest);

  Pages().home->Create(dialog.get(), QRect(0, 0, 10, 10));
  Pages().home->m_bFromResult = true;
  QTest::keyClick(dialog.get(), Qt::Key_B);
  EXPECT_FALSE(Pages().home->m_bFromResult);
  EXPECT_FALSE(Pages().home->m_bCreated);
  EXPECT_TRUE(Pages().result->IsShown());

  QTest::keyClick(dialog.get(), Qt::Key_F1);  // the manual: English when the language's is missing
  std::filesystem::create_directories(Root() / "Manual");
  std::ofstream(Root() / "Manual" / "Manual_Ostrel_enu.pdf") << "pdf";
  QTest::keyClick(dialog.get(), Qt::Key_F1);
  ASSERT_EQ(boxes->boxes.size(), 2u);  // the refused start, the missing manual
  EXPECT_EQ(boxes->boxes[1].text, QString("The PDF-document could not be opened. Please install "
                                          "the Adobe Reader from the Driver & Utilities CD/DVD."));
  EXPECT_NE(ShellLog().find("Manual/Manual_Ostrel_enu.pdf"), std::string::npos);
}

// The documents the build makes for an installation: F1 and the helpdesk phrase open those of
// the program's language, and the English ones for a language that has none.
TEST_F(NavigationTest, ShippedDocumentsOpenInTheProgramLanguage) {
  for (const char* manual : {"Manual_Ostrel_enu.pdf", "Manual_Ostrel_DEU.pdf"}) {
    std::filesystem::create_directories(Root() / "Manual");
    std::filesystem::copy_file(std::filesystem::path(OSTREL_DOCUMENTS_FOLDER) / manual,
                               Root() / "Manual" / manual);
  }
  for (const char* helpdesk : {"Helpdesk_enu.pdf", "Helpdesk_DEU.pdf"})
    std::filesystem::copy_file(std::filesystem::path(OSTREL_DOCUMENTS_FOLDER) / helpdesk,
                               Root() / "HTML" / helpdesk);
  struct Case {
    const char* language;
    const char* manual;
    const char* helpdesk;
  };
  const Case cases[] = {{"ENU", "Manual/Manual_Ostrel_enu.pdf", "HTML/Helpdesk_enu.pdf"},
                        {"DEU", "Manual/Manual_Ostrel_DEU.pdf", "HTML/Helpdesk_DEU.pdf"},
                        {"FRA", "Manual/Manual_Ostrel_enu.pdf", "HTML/Helpdesk_enu.pdf"}};
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    Program().language = QString::fromLatin1(c.language);
    std::filesystem::remove(machine_root() / "shell.log");
    QTest::keyClick(dialog.get(), Qt::Key_F1);
    Pages().home->StatusTextChangeExplorerHome("Helpdesk numbers");
    EXPECT_EQ(ShellLog(), "open\txdg-open\t" + (Root() / c.manual).string() + "\nopen\txdg-open\t" +
                              (Root() / c.helpdesk).string() + "\n");
  }
  EXPECT_TRUE(boxes->boxes.empty());
}

TEST_F(NavigationTest, UpdateTimerRunsTheCheckOnceAfterGettingStarted) {
  InstallIntoBin(OSTREL_FAKE_NOVREL, "Novrel");
  ::setenv("FAKE_NOVREL_CODE", "10", 1);
  boxes->answer = false;
  Open();
  EXPECT_TRUE(Nav().UpdateTimer().isActive());
  EXPECT_EQ(Nav().UpdateTimer().interval(), 1000);
  QSignalSpy fired(&Nav().UpdateTimer(), &QTimer::timeout);
  ASSERT_TRUE(fired.wait(5000));
  EXPECT_FALSE(Nav().UpdateTimer().isActive());
  EXPECT_TRUE(Nav().m_bUpdateChecked);
  EXPECT_EQ(Nav().m_nUpdateState, 0);
  ASSERT_EQ(boxes->boxes.size(), 1u);  // the question, answered no
  EXPECT_EQ(boxes->boxes[0].kind, MessagePresenter::Kind::kQuestion);
  EXPECT_EQ(boxes->boxes[0].caption, "Download update (recommended)?");

  Nav().PressQuickTest();
  Nav().PressHome();  // re-armed, finds the check done
  EXPECT_TRUE(Nav().UpdateTimer().isActive());
  ASSERT_TRUE(fired.wait(5000));
  EXPECT_EQ(boxes->boxes.size(), 1u);
  ::unsetenv("FAKE_NOVREL_CODE");
}

TEST_F(NavigationTest, NoUpdateNeverArmsTheTimer) {
  CommandLine().m_bNoUpdate = 1;
  Open();
  EXPECT_FALSE(Nav().UpdateTimer().isActive());
  Nav().PressHome();
  EXPECT_FALSE(Nav().UpdateTimer().isActive());
}

// "Help and Support" opens the help centre the platform's version calls for: the older one by
// its name once, the newer one as its server twice (the platform's default version is of that
// kind), which starts the help browser once; none for another version; a failed open says so.
TEST_F(NavigationTest, HelpCentre_ByThePlatformsVersion) {
  Open();
  const struct {
    const char* version;  // nothing: the platform's default
    const char* launches;
  } cases[] = {
      {nullptr, "open\tyelp\n"}, {"6.1", "open\tyelp\n"},
      {"5.1", "open\tyelp\n"},                 {"5.2", ""},
      {"10.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "default");
    if (c.version)
      ::setenv("WENDREL_WINDOWS_VERSION", c.version, 1);
    std::filesystem::remove(machine_root() / "shell.log");
    boxes->boxes.clear();
    Pages().home->StatusTextChangeExplorerHome("Help and Support");
    ::unsetenv("WENDREL_WINDOWS_VERSION");
    EXPECT_EQ(ShellLog(), c.launches);
    EXPECT_TRUE(boxes->boxes.empty());
  }
  // Without a help browser on PATH nothing opens, and the box says so.
  ::unsetenv("WENDREL_SHELL_RECORD");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (machine_root() / "empty-bin").c_str(), 1);
  Pages().home->StatusTextChangeExplorerHome("Help and Support");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("WENDREL_SHELL_RECORD", (machine_root() / "shell.log").c_str(), 1);
  ASSERT_EQ(boxes->boxes.size(), 1u);
  EXPECT_EQ(boxes->boxes[0].text, "The Windows-Help and Support Center could not be started.");
}

// The page never waits on what a click started: "Help and Support" and F1 answer as fast while
// the help browser and the desktop's opener keep running as when they end at once, and an opener
// that finds nothing for the manual says so afterwards, from the event loop.
TEST_F(NavigationTest, OpensNeverWaitForTheProgramsTheyStart) {
  std::filesystem::create_directories(Root() / "Manual");
  std::ofstream(Root() / "Manual" / "Manual_Ostrel_enu.pdf") << "pdf";
  Open();
  ::unsetenv("WENDREL_SHELL_RECORD");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::filesystem::path bin = machine_root() / "desktop-bin";
  const std::filesystem::path pids = machine_root() / "desktop.pids";
  std::filesystem::create_directories(bin);
  const char* sleep = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  // The help browser and the opener, as a desktop has them: ending at once, or staying until
  // their user closes them (a clean end, which is no failure of the open). Each notes its id
  // once it is ready to be closed.
  const std::string noted = "echo $$ >> '" + pids.string() + "'\n";
  auto desktop = [&](bool stays, int code = 0) {
    for (const char* name : {"yelp", "xdg-open"}) {
      std::ofstream script(bin / name);
      script << "#!/bin/sh\n";
      if (stays)
        script << "trap 'kill $child; exit 0' TERM\n" << sleep << " 120 &\nchild=$!\n" << noted
               << "wait\n";
      else
        script << noted << "exit " << code << "\n";
      script.close();
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
  };
  auto close_all = [&] {
    for (int i = 0; i < 400 && !std::filesystem::exists(pids); ++i)
      QTest::qWait(25);
    std::ifstream in(pids);
    for (pid_t pid = 0; in >> pid;) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 400 && ::kill(pid, 0) == 0; ++i)
        ::usleep(25000);
    }
    std::filesystem::remove(pids);
  };
  // The slowest and the fastest of a few clicks, in milliseconds.
  struct Clicks {
    qint64 fastest = std::numeric_limits<qint64>::max();
    qint64 slowest = 0;
  };
  auto time_clicks = [&](const std::function<void()>& click) {
    Clicks clicks;
    for (int round = 0; round < 3; ++round) {
      QElapsedTimer timer;
      timer.start();
      click();
      const qint64 took = timer.elapsed();
      clicks.fastest = std::min(clicks.fastest, took);
      clicks.slowest = std::max(clicks.slowest, took);
      close_all();
      QApplication::processEvents();
    }
    return clicks;
  };
  auto help = [&] { Pages().home->StatusTextChangeExplorerHome("Help and Support"); };
  auto manual = [&] { Nav().OpenManual(); };
  ::setenv("PATH", bin.c_str(), 1);
  for (const auto& [name, click] :
       {std::pair<const char*, std::function<void()>>{"help", help}, {"manual", manual}}) {
    SCOPED_TRACE(name);
    desktop(false);
    const Clicks ending = time_clicks(click);
    desktop(true);
    const Clicks staying = time_clicks(click);
    EXPECT_LE(staying.fastest, 3 * std::max<qint64>(ending.slowest, 1))
        << "staying " << staying.fastest << " ms, ending " << ending.slowest << " ms";
  }
  EXPECT_TRUE(boxes->boxes.empty());

  desktop(false, 3);  // no viewer for the document
  Nav().OpenManual();
  EXPECT_TRUE(boxes->boxes.empty()) << "the click does not wait for the opener's answer";
  for (int i = 0; i < 400 && boxes->boxes.empty(); ++i)
    QTest::qWait(25);
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("WENDREL_SHELL_RECORD", (machine_root() / "shell.log").c_str(), 1);
  close_all();
  ASSERT_EQ(boxes->boxes.size(), 1u);
  EXPECT_EQ(boxes->boxes[0].text, QString("The PDF-document could not be opened. Please install "
                                          "the Adobe Reader from the Driver & Utilities CD/DVD."));
}

TEST_F(NavigationTest, PageCommands) {
  Open();
  TabHome& home = *Pages().home;
  home.StatusTextChangeExplorerHome("run quick test");  // case matters
  QApplication::processEvents();
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);
  home.StatusTextChangeExplorerHome("Run quick test");
  QApplication::processEvents();
  EXPECT_EQ(Nav().m_nCurrentPage, kPageQuickTest);
  Nav().PressHome();
  Pages().home->StatusTextChangeExplorerHome("Reload Inventory");
  EXPECT_EQ(Nav().m_nCurrentPage, kPageComputerDetails);
  Nav().PressHome();
  Pages().home->StatusTextChangeExplorerHome("Support Website");
  Pages().home->StatusTextChangeExplorerHome("devicemanager");
  Pages().home->StatusTextChangeExplorerHome("display settings");
  EXPECT_EQ(ShellLog(), "open\txdg-open\thttps://support.norvane.example/wendrel\n");
  ASSERT_EQ(boxes->boxes.size(), 2u);
  EXPECT_EQ(boxes->boxes[0].text, "The Windows-Device-Manager could not be started.");

  QSignalSpy finished(dialog.get(), &QDialog::finished);
  Pages().home->StatusTextChangeExplorerHome("Quit program");
  ASSERT_TRUE(finished.wait(5000));
}

// A page button is its bitmaps copied 1:1: the whole-button bitmap at the left, the 2-pixel
// start piece repeated behind the title, the end piece after it, none of them scaled.
TEST_F(NavigationTest, PageButtonIsItsBitmapsCopiedUnscaled) {
  Open();
  QTest::mouseClick(&Nav().m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(Pages().test_selection->m_bCreated);
  CCHoverButton* start = Pages().test_selection->StartButton();
  ASSERT_NE(start, nullptr);
  start->grab();  // the first drawing sizes the button to its title
  const QImage shown = start->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage whole = gui::controls::LoadBitmapResource(320).toImage().convertToFormat(
      QImage::Format_ARGB32);
  const QImage piece = gui::controls::LoadBitmapResource(265).toImage().convertToFormat(
      QImage::Format_ARGB32);
  const QImage end = gui::controls::LoadBitmapResource(266).toImage().convertToFormat(
      QImage::Format_ARGB32);
  ASSERT_FALSE(whole.isNull());
  ASSERT_EQ(shown.height(), whole.height());
  const int left = 35;  // the title's left edge on the page buttons
  const int extent = start->LastExtent();
  ASSERT_GT(extent, 0);
  ASSERT_EQ(shown.width(), extent + left + 9);
  int wrong = 0;
  // A transparent pixel of a bitmap shows the page behind it.
  auto differs = [](QRgb drawn, QRgb bitmap) {
    return qAlpha(bitmap) == 255 && (drawn & 0xFFFFFF) != (bitmap & 0xFFFFFF);
  };
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < left; ++x)
      wrong += differs(shown.pixel(x, y), whole.pixel(x, y));
    // Above the title the start piece shows through.
    if (y < start->LastTextTop() && y < piece.height()) {
      for (int x = left; x < left + extent - 1; ++x)
        wrong += differs(shown.pixel(x, y), piece.pixel((x - left) % 2, y));
    }
    for (int x = left + extent; x < left + extent - 1 + end.width(); ++x)
      wrong += differs(shown.pixel(x, y), end.pixel(x - (left + extent - 1), y));
  }
  EXPECT_EQ(wrong, 0) << "pixels that differ from the bitmaps";
}

// Every page in English and in German: a picture of each in the screenshots folder, and every
// text of its colour statics and buttons fits its control as drawn.
TEST_F(NavigationTest, EveryPageInEachLanguageFitsItsTexts) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  InstallIntoBin(OSTREL_BUNDLE_DEU, "Ostrel.DEU.rcc");
  for (const char* language : {"ENU", "DEU"}) {
    SCOPED_TRACE(language);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C", 1);
    ::setenv("LANGUAGE", std::string(language) == "DEU" ? "de" : "en", 1);
    CCKovoLang::Reset();
    CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", nullptr);
    Program().language = CCKovoLang::CurLangGet().isEmpty() ? QStringLiteral("ENU")
                                                            : CCKovoLang::CurLangGet();
    ASSERT_EQ(Program().language, language);
    ASSERT_EQ(LoadText(60000), QStringLiteral("Ostrel texts (%1)").arg(language));
    Open();
    const QString folder = QString::fromLatin1(language);
    auto check = [&](const char* page) {
      QApplication::processEvents();
      SavePagePicture(dialog.get(), folder, QString::fromLatin1(page));
      const QStringList faults = TextsThatDoNotFit(dialog.get());
      EXPECT_TRUE(faults.isEmpty()) << page << ": " << faults.join("; ").toStdString();
    };
    check("home");
    QTest::mouseClick(&Nav().m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
    check("selection_quick");
    QTest::mouseClick(&Nav().m_btnExtendedTest(), Qt::LeftButton, {}, QPoint(10, 10));
    check("selection_extended");
    QTest::mouseClick(&Nav().m_btnComputerDetails(), Qt::LeftButton, {}, QPoint(10, 10));
    check("computer_details");
    QTest::mouseClick(&Nav().m_btnHome(), Qt::LeftButton, {}, QPoint(10, 10));
    Pages().home->ShowWindow(false);
    Pages().test_run->ShowWindow(true);
    check("run");
    Pages().test_run->ShowWindow(false);
    Pages().result->Load();  // without WMI: the failure texts
    Pages().result->ShowWindow(true);
    check("result_failed");
    Pages().result->ShowWindow(false);

    TabWaiting& waiting = *Pages().waiting;
    waiting.ShowWaiting(LoadText(60205), LoadText(60206));
    waiting.ShowWindow(true);
    QApplication::processEvents();
    SavePagePicture(waiting.Window(), folder, QStringLiteral("waiting"));
    const QStringList faults = TextsThatDoNotFit(waiting.Window());
    EXPECT_TRUE(faults.isEmpty()) << "waiting: " << faults.join("; ").toStdString();
    waiting.Window()->close();
    dialog.reset();
    boxes->boxes.clear();
  }
  ::unsetenv("LANGUAGE");
}

// Shows real message boxes and answers each with a key, as a user at the keyboard would. A box
// the key does not close is closed after a while, so that a fault fails the test rather than
// hanging it; boxes opened from within an answer are counted.
class KeyboardUser : public MessagePresenter {
 public:
  explicit KeyboardUser(Qt::Key key) : m_key(key) {}
  bool Show(Kind kind, const QString& text, const QString& caption, QWidget* owner) override {
    texts.push_back(text);
    if (texts.size() > 3)
      return false;
    QTimer::singleShot(100, [this] {
      QWidget* box = QApplication::activeModalWidget();
      if (qobject_cast<QMessageBox*>(box) == nullptr)
        return;
      QPointer<QWidget> open(box);
      QTest::keyClick(box->focusWidget() != nullptr ? box->focusWidget() : box, m_key);
      QTimer::singleShot(2000, [this, open] {
        if (open && open->isVisible()) {
          ++not_closed;
          static_cast<QDialog*>(open.data())->reject();
        }
      });
    });
    return MessagePresenter::Show(kind, text, caption, owner);
  }
  std::vector<QString> texts;
  int not_closed = 0;

 private:
  Qt::Key m_key;
};

// A real box owned by the selection page takes Return and Escape as a message box does: it
// closes, and the key does not reach the dialog's key map (which would start again).
TEST_F(NavigationTest, MessageBoxesAnswerTheKeyboard) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Escape");
    auto user = std::make_shared<KeyboardUser>(key);
    Program().messages = user;
    Open();
    QTest::mouseClick(&Nav().m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(Pages().test_selection->m_bCreated);
    QTest::mouseClick(Pages().test_selection->StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_FALSE(user->texts.empty());
    EXPECT_EQ(user->texts.front(), "Please specify at least one test procedure.");
    EXPECT_EQ(user->texts.size(), 1u) << "the answer started again";
    EXPECT_EQ(user->not_closed, 0) << "the box did not take the key";
    EXPECT_EQ(Nav().m_nCurrentPage, kPageQuickTest) << "the key reached the page";

    // A question of the main window: Return is its default answer, Escape its "No".
    const bool yes = ShowMessage(MessagePresenter::Kind::kQuestion, "Update now?", dialog.get());
    EXPECT_EQ(yes, key == Qt::Key_Return);
    EXPECT_EQ(user->not_closed, 0);
    dialog.reset();
    Program().messages = boxes;
  }
}

TEST_F(NavigationTest, UnattendedReportClosesTheProgramWithoutShowingIt) {
  CommandLine().m_nStartPage = kPageComputerDetails;
  CommandLine().m_bUnattended = 1;
  CommandLine().m_bSilent = 1;
  dialog = std::make_unique<CWinYORBDlg>();
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  dialog->OnInitDialog();
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_TRUE(Pages().result->m_bCanceled);
}

// The program's unattended computer details report with TMPDIR (and XDG_RUNTIME_DIR) set, what
// it says going into `said`; its exit code, -1 when it did not end within its bound.
int RunUnattendedReport(const std::filesystem::path& tmp,
                        const std::optional<std::filesystem::path>& runtime,
                        const std::filesystem::path& said) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
        entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
        entry.rfind("ASAN_OPTIONS=", 0) != 0 && entry.rfind("LSAN_OPTIONS=", 0) != 0)
      environment.emplace_back(entry);
  }
  environment.push_back("TMPDIR=" + tmp.string());
  if (runtime)
    environment.push_back("XDG_RUNTIME_DIR=" + runtime->string());
  environment.push_back("QT_QPA_PLATFORM=offscreen");
  // The engine's own library leaks and mismatches a delete at its start and end.
  environment.push_back("ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=0");
  const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0)
    return -1;
  platform::SpawnOptions options;
  options.program = OSTREL_PROGRAM;
  options.argv = {"Ostrel", "/START=ComputerDetails", "/UNATTENDED", "/SILENT"};
  options.environment = environment;
  options.std_output = platform::ChildStream::Fd(out);
  options.std_error = platform::ChildStream::Fd(out);
  std::optional<platform::Process> program = platform::Spawn(options);
  ::close(out);
  if (!program)
    return -1;
  if (!program->Wait(120000)) {
    program->Terminate(1);
    program->Wait(10000);
    return -1;
  }
  const std::optional<DWORD> code = program->ExitCode();
  return code ? static_cast<int>(*code) : -1;
}

// The program run as the demo runs it: the unattended computer details report on the offscreen
// platform. It says nothing while nothing fails (not the browser engine's start either), and
// the report stays where it was written after the program has ended, also below a temporary
// folder that other users may write into.
TEST_F(NavigationTest, UnattendedReportProgramIsQuietAndItsReportStays) {
  namespace fs = std::filesystem;
  const fs::path own_tmp = machine_root() / "private-tmp";
  const fs::path shared = machine_root() / "shared-tmp";
  fs::create_directories(own_tmp);
  fs::permissions(own_tmp, fs::perms::owner_all);
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const struct {
    const char* name;
    fs::path tmp;
    std::optional<fs::path> runtime;
    fs::path report;
    bool quiet;  // without a runtime folder Qt itself tells of it
  } runs[] = {
      {"as the demo", own_tmp, own_tmp, own_tmp / "Ostrel.exe/Inventory.html", true},
      {"shared temporary folder", shared, std::nullopt,
       shared / ("Ostrel-" + std::to_string(::geteuid())) / "Ostrel.exe/Inventory.html", false},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const fs::path said = machine_root() / "said.txt";
    ASSERT_EQ(RunUnattendedReport(run.tmp, run.runtime, said), 0);
    std::ifstream in(said);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (run.quiet) {
      EXPECT_EQ(text, "") << "the program said something though nothing failed";
    }
    ASSERT_TRUE(fs::exists(run.report)) << "the report went with the program\n" << text;
    std::ifstream report(run.report, std::ios::binary);
    std::string start(2, '\0');
    report.read(start.data(), 2);
    EXPECT_EQ(start, "\xFF\xFE");
  }
}

// An unattended report that could not be written ends the program with exit code 1 and says
// why on standard error: a working folder planted as a link or a file below a shared temporary
// folder, a link in place of the report's folder in a private one, and a report that cannot be
// written. Nothing is written where a planted link points.
TEST_F(NavigationTest, UnattendedReportNotWritten_ExitsWithItsCause) {
  namespace fs = std::filesystem;
  const std::string own = "Ostrel-" + std::to_string(::geteuid());
  const fs::path elsewhere = machine_root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> plant;  // the temporary folder to run with
  } cases[] = {
      {"own folder a link",
       [&](const fs::path& tmp) {
         fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
         fs::create_directory_symlink(elsewhere, tmp / own);
         return tmp;
       }},
      {"own folder a file",
       [&](const fs::path& tmp) {
         fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
         std::ofstream(tmp / own) << "x";
         return tmp;
       }},
      {"report folder a link",
       [&](const fs::path& tmp) {
         fs::permissions(tmp, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, tmp / "Ostrel.exe");
         return tmp;
       }},
      {"report not writable",
       [&](const fs::path& tmp) {
         fs::permissions(tmp, fs::perms::owner_all);
         fs::create_directories(tmp / "Ostrel.exe/Inventory.html");
         return tmp;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tmp = c.plant([&] {
      const fs::path folder = machine_root() / ("tmp" + std::to_string(++n));
      fs::create_directories(folder);
      return folder;
    }());
    const fs::path said = machine_root() / "said.txt";
    // No runtime folder: Qt would make a shared one private.
    EXPECT_EQ(RunUnattendedReport(tmp, std::nullopt, said), 1);
    std::ifstream in(said);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Ostrel: the computer details report was not written: "),
              std::string::npos)
        << text;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through a planted link";
  }
}

}  // namespace
}  // namespace ostrel::testing
