// The home page with the real embedded browser (run under a virtual X server): each status
// phrase of a page performs its action, a phrase in another case or from a page outside the
// program's folders does nothing, the getting started page's links work; and screenshots of
// the main dialog on each navigation page, saved into the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>
#include <QDir>
#include <QImage>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "gui/controls/CCExplorer.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CWinYORBApp.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabHome.h"
#include "ostrel/TabWaiting.h"
#include "ostrel_test_support.h"
#include "platform/qt_testing.h"

namespace ostrel::testing {
namespace {

[[maybe_unused]] ::testing::Environment* const g_browser_qt =
    ::testing::AddGlobalTestEnvironment(new platform::testing::OffscreenQtEnvironment(
        "ostrel_browser_test", [] { gui::controls::PrepareBrowserEngine(); }, true));

constexpr int kBoundMs = 30000;

// Sets the status text to each phrase of its query ("p", in order).
constexpr const char* kStatusPage = R"(<!DOCTYPE html><html><body>status<script>
new URLSearchParams(location.search).getAll('p').forEach(function (p) { window.status = p; });
</script></body></html>)";

class BrowserTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    // The program's pages are those of the source tree; its working folder is the test's own.
    ::setenv("TMPDIR", machine_root().c_str(), 1);
    Program().install_root = OSTREL_DATA_FOLDER;
    QDir().mkpath(Program().WorkFolder());
    trusted_page = QDir(Program().WorkFolder()).filePath("status.html");
    std::ofstream(trusted_page.toStdString()) << kStatusPage;
    std::filesystem::create_directories(machine_root() / "elsewhere");
    outside_page = QString::fromStdString((machine_root() / "elsewhere" / "status.html").string());
    std::ofstream(outside_page.toStdString()) << kStatusPage;
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
    ASSERT_TRUE(WaitLoaded());
  }
  void TearDown() override {
    dialog.reset();
    ::unsetenv("TMPDIR");
    OstrelTest::TearDown();
  }

  CTabNavigation& Nav() { return *dialog->Pages().navigation; }
  gui::controls::CCExplorer* Explorer() {
    QWidget* window = dialog->Pages().home->Window();
    return window ? window->findChild<gui::controls::CCExplorer*>() : nullptr;
  }
  bool WaitLoaded() {
    gui::controls::CCExplorer* explorer = Explorer();
    if (explorer == nullptr)
      return false;
    QSignalSpy loaded(explorer, &gui::controls::CCExplorer::LoadFinished);
    return loaded.count() > 0 || loaded.wait(kBoundMs);
  }
  // Shows `page` with the phrases, then "Support Website" from a trusted page as the last one;
  // returns the phrases the browser passed on, once the last one has been acted on (every
  // earlier phrase has been passed on or dropped by then).
  QStringList SetPhrases(const QString& page, QStringList phrases) {
    if (!dialog->Pages().home->m_bCreated)
      Nav().PressHome();
    QStringList accepted;
    QMetaObject::Connection recorder =
        QObject::connect(Explorer(), &gui::controls::CCExplorer::StatusTextChange, Explorer(),
                         [&accepted](const QString& text) { accepted << text; });
    const std::size_t before = ShellLines();
    if (page != outside_page)
      phrases << "Support Website";
    QString query;
    for (const QString& p : phrases)
      query += QStringLiteral("p=%1&").arg(QString::fromUtf8(QUrl::toPercentEncoding(p)));
    dialog->Pages().home->LoadExplorer(page, query, false, true);
    if (page == outside_page) {
      EXPECT_TRUE(WaitLoaded());
      dialog->Pages().home->LoadExplorer(trusted_page, "p=Support%20Website", false, true);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return ShellLines() > before; }, kBoundMs));
    QObject::disconnect(recorder);
    return accepted;
  }
  std::size_t ShellLines() const {
    std::ifstream in(machine_root() / "shell.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);)
      ++lines;
    return lines;
  }

  std::unique_ptr<CWinYORBDlg> dialog;
  QString trusted_page;
  QString outside_page;
};

TEST_F(BrowserTest, PhrasesPerformTheirActions) {
  struct Case {
    const char* phrase;
    std::function<bool()> done;
  };
  const Case cases[] = {
      {"Run quick test", [this] { return Nav().m_nCurrentPage == kPageQuickTest; }},
      {"Run extended test", [this] { return Nav().m_nCurrentPage == kPageExtendedTest; }},
      {"Reload Inventory", [this] { return Nav().m_nCurrentPage == kPageComputerDetails; }},
      {"Back to TabResult", [this] { return dialog->Pages().result->IsShown(); }},
      {"devicemanager", [this] { return boxes->boxes.size() == 1; }},
      {"screen saver", [this] { return boxes->boxes.size() == 1; }},
      {"display settings", [this] { return boxes->boxes.size() == 1; }},
      {"Helpdesk numbers", [this] { return boxes->boxes.size() == 1; }},
      {"Support Website", [this] { return ShellLines() > 0; }},
      // The help centre's server, asked twice, starts the help browser once, after the
      // support site.
      {"Help and Support", [this] { return ShellLines() == 2; }},
  };
  for (const Case& c : cases) {
    Nav().PressHome();
    ASSERT_TRUE(WaitLoaded());
    boxes->boxes.clear();
    dialog->Pages().home->m_bFromResult = true;
    dialog->Pages().home->LoadExplorer(trusted_page, QStringLiteral("p=") + c.phrase, false, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.done(); }, kBoundMs)) << c.phrase;
  }
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  Nav().PressHome();
  dialog->Pages().home->LoadExplorer(trusted_page, "p=Quit%20program", false, true);
  EXPECT_TRUE(finished.wait(kBoundMs));
}

TEST_F(BrowserTest, OtherCaseAndOutsidePagesDoNothing) {
  EXPECT_EQ(
      SetPhrases(trusted_page, {"run quick test", "RUN EXTENDED TEST", "quit program"}),
      QStringList({"run quick test", "RUN EXTENDED TEST", "quit program", "Support Website"}));
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);  // passed on, but no command
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(SetPhrases(outside_page, {"Run quick test", "Quit program"}),
            QStringList({"Support Website"}));
  EXPECT_EQ(Nav().m_nCurrentPage, kPageHome);
  EXPECT_TRUE(dialog->isVisible());
}

TEST_F(BrowserTest, GettingStartedLinksCommandTheProgram) {
  EXPECT_TRUE(Explorer()->CurrentUrl().toLocalFile().endsWith("HTML/GettingStarted_ENU.html"));
  Explorer()->View()->page()->runJavaScript(
      "document.querySelector('[data-status=\"Run quick test\"]').click();");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Nav().m_nCurrentPage == kPageQuickTest; }, kBoundMs));
  // Every phrase of the command table is on the English and the German page.
  for (const char* page : {"GettingStarted_ENU.html", "GettingStarted_DEU.html"}) {
    std::ifstream in(std::string(OSTREL_DATA_FOLDER) + "/HTML/" + page);
    std::stringstream text;
    text << in.rdbuf();
    for (const char* phrase :
         {"Run quick test", "Run extended test", "Back to TabResult", "Reload Inventory",
          "Quit program", "Support Website", "Helpdesk numbers", "Help and Support",
          "devicemanager", "screen saver", "display settings"})
      EXPECT_NE(text.str().find(std::string("data-status=\"") + phrase + "\""), std::string::npos)
          << page << ": " << phrase;
  }
}

// The program's own pages in both languages: each exists, and each status phrase it uses is one
// the program acts on.
TEST_F(BrowserTest, EveryPageInBothLanguagesUsesOnlyKnownPhrases) {
  const std::set<std::string> known = {"Run quick test",   "Run extended test", "Back to TabResult",
                                       "Reload Inventory", "Quit program",      "Support Website",
                                       "Helpdesk numbers", "Help and Support",  "devicemanager",
                                       "screen saver",     "display settings"};
  for (const char* name : {"GettingStarted", "ComputerDetails", "QuickTest", "ExtendedTest",
                           "DriverProblem", "CallHelpdesk", "NoProblemFound01"}) {
    for (const char* language : {"ENU", "DEU"}) {
      const std::string page = std::string(name) + "_" + language + ".html";
      std::ifstream in(std::string(OSTREL_DATA_FOLDER) + "/HTML/" + page);
      ASSERT_TRUE(in.good()) << page;
      std::stringstream text;
      text << in.rdbuf();
      const std::string html = text.str();
      const std::string marker = "data-status=\"";
      for (std::size_t at = html.find(marker); at != std::string::npos;
           at = html.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        const std::string phrase = html.substr(start, html.find('"', start) - start);
        EXPECT_EQ(known.count(phrase), 1u) << page << ": " << phrase;
      }
    }
  }
}

// The helpdesk page shows the result code, model and serial number of its query as text.
TEST_F(BrowserTest, HelpdeskPageShowsItsQueryAsText) {
  Nav().PressHome();
  ASSERT_TRUE(WaitLoaded());
  QSignalSpy loaded(Explorer(), &gui::controls::CCExplorer::LoadFinished);
  dialog->Pages().home->LoadExplorer("HTML/CallHelpdesk",
                                     "YORBCODE=R05%3Cb%3EX%3C%2Fb%3E&SerialNr=SN%2642&Model=CT1330",
                                     true, false);
  ASSERT_TRUE(loaded.wait(kBoundMs));
  QString shown;
  Explorer()->View()->page()->runJavaScript(
      "Array.from(document.querySelectorAll('[data-query]'), function (e) {"
      "  return e.getAttribute('data-query') + '=' + e.textContent + '/' + e.children.length;"
      "}).join(' ')",
      [&shown](const QVariant& result) { shown = result.toString(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, kBoundMs));
  EXPECT_EQ(shown, "YORBCODE=R05<b>X</b>/0 Model=CT1330/0 SerialNr=SN&42/0");
  QDir().mkpath(OSTREL_SCREENSHOT_DIR);
  QTest::qWait(500);  // the page's first frame after loading; a picture, not a check
  QImage image = dialog->grab().toImage();
  ASSERT_TRUE(image.save(QDir(OSTREL_SCREENSHOT_DIR).filePath("ostrel_call_helpdesk.png")));
}

int DistinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3)
      colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

// The computer details report's own buttons, clicked in the page: "Reload" writes the report
// anew, "Print" opens the print dialog.
TEST_F(BrowserTest, InventoryReloadWritesTheReportAnewAndPrintOpensTheDialog) {
  Nav().PressComputerDetails(false);
  ASSERT_TRUE(WaitLoaded());
  const QString report = QDir(Program().WorkFolder()).filePath("Inventory.html");
  ASSERT_TRUE(QFileInfo::exists(report));
  auto bytes = [&] {
    QFile file(report);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  auto click = [&](const char* id) {
    Explorer()->View()->page()->runJavaScript(
        QStringLiteral("document.getElementById('%1').click();").arg(QLatin1String(id)));
  };
  for (int reload = 0; reload < 2; ++reload) {
    SCOPED_TRACE(reload);
    {
      std::ofstream(report.toStdString()) << "earlier";
    }
    QSignalSpy loaded(Explorer(), &gui::controls::CCExplorer::LoadFinished);
    click("reload");
    EXPECT_TRUE(QTest::qWaitFor([&] { return bytes().startsWith("\xFF\xFE"); }, kBoundMs))
        << "Reload left the report as it was";
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(kBoundMs));
  }

  click("print");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Explorer()->PrintDialog() != nullptr; }, kBoundMs))
      << "Print opened no print dialog";
  EXPECT_TRUE(QTest::qWaitFor([&] { return Explorer()->PrintDialog()->isVisible(); }, kBoundMs));
  SavePagePicture(Explorer()->PrintDialog(), QStringLiteral("ENU"), QStringLiteral("print_dialog"));
  Explorer()->PrintDialog()->reject();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Explorer()->PrintDialog() == nullptr; }, kBoundMs));
}

// Print, then another page at once: the waiting window says that the details are being printed,
// the print ends with the whole report on the printer (a PDF file here), whether the browser shows
// another page meanwhile or goes with its page.
TEST_F(BrowserTest, PrintThenAPageChangeFinishesThePrint) {
  const struct {
    const char* name;
    std::function<void(CTabNavigation&)> change;
    const char* shown_after;  // what the browser shows once the print ended; null: it went
  } changes[] = {
      {"no page change", [](CTabNavigation&) {}, "Inventory"},
      {"getting started", [](CTabNavigation& n) { n.PressHome(); }, "GettingStarted"},
      {"quick test", [](CTabNavigation& n) { n.OnBnClickedBquicktest(); }, nullptr},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    Nav().PressComputerDetails(false);
    ASSERT_TRUE(WaitLoaded());
    Explorer()->View()->page()->runJavaScript(
        QStringLiteral("document.getElementById('print').click();"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Explorer()->PrintDialog() != nullptr; }, kBoundMs));
    const QString pdf =
        QString::fromStdString((machine_root() / (std::string(change.name) + ".pdf")).string());
    // The dialog gives the printer its own choice as it closes; the file is named after that.
    QPrintDialog* print_dialog = Explorer()->PrintDialog();
    QObject::connect(print_dialog, &QDialog::accepted, print_dialog, [print_dialog, pdf] {
      print_dialog->printer()->setOutputFormat(QPrinter::PdfFormat);
      print_dialog->printer()->setOutputFileName(pdf);
    });
    print_dialog->accept();
    TabWaiting& waiting = *dialog->Pages().waiting;
    ASSERT_NE(waiting.Window(), nullptr);
    EXPECT_TRUE(waiting.Window()->isVisible()) << "nothing shows that the details print";
    EXPECT_EQ(waiting.Headline(), LoadText(60245));
    SavePagePicture(waiting.Window(), QStringLiteral("ENU"), QStringLiteral("printing"));

    change.change(Nav());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return gui::controls::CCExplorer::PrintsRunning() == 0 &&
                 (Explorer() == nullptr || !Explorer()->Printing());
        },
        4 * kBoundMs))
        << "the print never ended";
    QFile printed(pdf);
    ASSERT_TRUE(printed.open(QIODevice::ReadOnly)) << "nothing was printed";
    const QByteArray bytes = printed.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF"));
    EXPECT_TRUE(bytes.trimmed().endsWith("%%EOF")) << "the print was cut short";
    if (change.shown_after != nullptr) {
      ASSERT_NE(Explorer(), nullptr);
      EXPECT_TRUE(Explorer()->CurrentUrl().path().contains(QLatin1String(change.shown_after)))
          << Explorer()->CurrentUrl().toString().toStdString();
    }
    EXPECT_FALSE(waiting.Window()->isVisible()) << "the waiting window stayed after the print";
  }
}

// The main window stays where it was placed, in the middle of the screen's free area, whatever
// page it opens on: the browsers that appear on its pages never have it made anew elsewhere (the
// screen shows it there, and its native window is the one it was shown in).
TEST_F(BrowserTest, MainWindowStaysInTheMiddleForEachStartPage) {
  dialog.reset();
  const struct {
    const char* name;
    int page;
  } starts[] = {{"no /START=", 0},
                {"/START=GettingStarted", kPageHome},
                {"/START=Quick", kPageQuickTest},
                {"/START=Extended", kPageExtendedTest},
                {"/START=ComputerDetails", kPageComputerDetails}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    CommandLine().Reset();
    CommandLine().m_bNoUpdate = 1;
    CommandLine().m_nStartPage = start.page;
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
    const WId shown_in = dialog->winId();
    // Each browser of the pages shown has made its view, which is what once had the window
    // made anew.
    for (gui::controls::CCExplorer* explorer :
         dialog->findChildren<gui::controls::CCExplorer*>()) {
      if (!explorer->isVisibleTo(dialog.get()))
        continue;
      EXPECT_TRUE(QTest::qWaitFor([&] { return explorer->View()->focusProxy() != nullptr; },
                                  kBoundMs));
    }
    QScreen* screen = dialog->screen();
    ASSERT_NE(screen, nullptr);
    // Where the window is, the screen shows its own picture (the dialog's frame colour).
    const QPoint corner = dialog->mapToGlobal(QPoint(2, 2));
    const QColor frame_colour = dialog->grab(QRect(2, 2, 1, 1)).toImage().pixelColor(0, 0);
    auto on_screen = [&] {
      return screen->grabWindow(0, corner.x(), corner.y(), 1, 1).toImage().pixelColor(0, 0);
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return on_screen() == frame_colour; }, kBoundMs))
        << "the screen shows " << on_screen().name().toStdString() << " where the window is";
    EXPECT_EQ(dialog->winId(), shown_in) << "the window was made anew";
    const QRect free = screen->availableGeometry();
    const QRect outer = dialog->frameGeometry();
    const int frame = std::max(outer.width() - dialog->width(), outer.height() - dialog->height());
    EXPECT_LE(std::abs(outer.center().x() - free.center().x()), frame + 1);
    EXPECT_LE(std::abs(outer.center().y() - free.center().y()), frame + 1);
    SavePagePicture(dialog.get(), QStringLiteral("ENU"),
                    QStringLiteral("start_page_%1").arg(start.page));
    dialog.reset();
  }
}

TEST_F(BrowserTest, ScreenshotsOfEachNavigationPage) {
  QDir().mkpath(OSTREL_SCREENSHOT_DIR);
  const struct {
    const char* name;
    std::function<void(CTabNavigation&)> open;
  } pages[] = {
      {"ostrel_getting_started", [](CTabNavigation& n) { n.PressHome(); }},
      {"ostrel_quick_test", [](CTabNavigation& n) { n.PressQuickTest(); }},
      {"ostrel_extended_test", [](CTabNavigation& n) { n.PressExtendedTest(); }},
      {"ostrel_computer_details", [](CTabNavigation& n) { n.PressComputerDetails(false); }},
  };
  for (const auto& page : pages) {
    page.open(Nav());
    if (Explorer() != nullptr) {
      ASSERT_TRUE(WaitLoaded());
      QTest::qWait(500);  // the page's first frame after loading; a picture, not a check
    }
    QImage image = dialog->grab().toImage();
    const QString file = QDir(OSTREL_SCREENSHOT_DIR).filePath(QString(page.name) + ".png");
    ASSERT_TRUE(image.save(file)) << file.toStdString();
    EXPECT_GT(DistinctColours(image), 20) << page.name;
  }
}

}  // namespace
}  // namespace ostrel::testing
