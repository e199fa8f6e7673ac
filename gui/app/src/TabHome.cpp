/*
 * Fills the home page with an embedded browser and carries out the commands its HTML pages send
 * back. Build gets a browser from a replaceable factory and hooks up its status and printing
 * callbacks, and LoadExplorer turns a page name into an address and navigates there. A page
 * answers by setting a status text, which StatusTextChangeExplorerHome matches against fixed
 * phrases to drive the navigation, open a document or start a system tool. Build has to run before
 * a page can be shown; after OnDestroy an address is still recorded but no longer loaded.
 */
#include "ostrel/TabHome.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "gui/controls/CCExplorer.h"
#include "handlers/HandlerSupport.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/Program.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/ShellStart.h"
#include "ostrel/TabWaiting.h"
#include "ostrel/WindowThread.h"
#include "platform/winver.h"

namespace ostrel {

namespace {

// The function-local static is set up on first use and returned by reference, so SetBrowserFactory
// can replace it in place. A replacement affects only browsers created afterwards.
BrowserFactory& Factory() {
  static BrowserFactory factory = MakeEmbeddedBrowser;
  return factory;
}

// Adapts CCExplorer's signals to the plain callbacks of BrowserHost. The widget belongs to its Qt
// parent, so destroying this adapter does not delete it.
class EmbeddedBrowser : public BrowserHost {
 public:
  explicit EmbeddedBrowser(QWidget* parent) : m_explorer(new gui::controls::CCExplorer(parent)) {
    m_explorer->SetTrustedFolders({Program().HtmlFolder(), Program().WorkFolder()});
    QObject::connect(m_explorer, &gui::controls::CCExplorer::StatusTextChange, m_explorer,
                     [this](const QString& text) {
                       // The callbacks are assigned only after construction, so a signal may find
                       // them still empty.
                       if (on_status)
                         on_status(text);
                     });
    QObject::connect(m_explorer, &gui::controls::CCExplorer::PrintStarted, m_explorer, [this] {
      if (on_printing)
        on_printing(true);
    });
    QObject::connect(m_explorer, &gui::controls::CCExplorer::PrintEnded, m_explorer, [this] {
      if (on_printing)
        on_printing(false);
    });
  }
  QWidget* Widget() override { return m_explorer; }
  void Navigate(const QUrl& url) override { m_explorer->Navigate(url); }
  QUrl CurrentUrl() const override { return m_explorer->CurrentUrl(); }

 private:
  gui::controls::CCExplorer* m_explorer;  // owned by the page window
};

// The help centre's open; one that fails is told by the caller.
bool Opened(const QString& file, const char* parameters = nullptr) {
  // Follows the ShellExecute convention: a result above 32 is success, 32 or less is an error
  // code.
  return StartOpen(file, QString::fromLatin1(parameters ? parameters : ""), nullptr, {}) > 32;
}

}  // namespace

std::unique_ptr<BrowserHost> MakeEmbeddedBrowser(QWidget* parent) {
  return std::make_unique<EmbeddedBrowser>(parent);
}

void TabHome::SetBrowserFactory(BrowserFactory factory) {
  // An empty factory restores the default, so the stored one stays callable and CreateBrowser
  // needs no check.
  Factory() = factory ? std::move(factory) : BrowserFactory(MakeEmbeddedBrowser);
}

std::unique_ptr<BrowserHost> TabHome::CreateBrowser(QWidget* parent) {
  return Factory()(parent);
}

void TabHome::Build(QWidget* window) {
  QPalette colours = window->palette();
  colours.setColor(QPalette::Window, Qt::white);
  window->setPalette(colours);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  m_explorer = CreateBrowser(window);
  layout->addWidget(m_explorer->Widget());
  m_explorer->on_status = [this](const QString& text) { StatusTextChangeExplorerHome(text); };
  m_explorer->on_printing = [this](bool printing) { ShowPrinting(printing); };
}

// The waiting window is shared with other pages, so its headline serves as the mark of ownership:
// the end of printing hides the window only while it still carries the text set at the start.
void TabHome::ShowPrinting(bool printing) {
  if (m_pages == nullptr)
    return;
  TabWaiting& waiting = *m_pages->waiting;
  const QString headline = LoadText(60245);
  if (printing) {
    waiting.ShowWaiting(headline, LoadText(60246));
    waiting.ShowWindow(true);
  } else if (waiting.Headline() == headline) {
    // Another page's wait since then keeps its own window.
    waiting.ShowWindow(false);
  }
}

void TabHome::OnDestroy() {
  m_explorer.reset();
}

void TabHome::LoadExplorer(const QString& sPage, const QString& sQuery, bool bLanguage,
                           bool bAsIs) {
  handlers::CMethodTrace trace(5, "TabHome::LoadExplorer");
  trace.Enter("%s", sPage.toUtf8().constData());
  // An empty name keeps the previous page, which lets a caller reload it with another query or
  // language.
  if (!sPage.isEmpty())
    m_sPage = sPage;
  const QString suffix = bLanguage ? QStringLiteral("_") + Program().language : QString();
  QUrl address;
  if (bAsIs) {
    // An absolute path needs fromLocalFile, since QUrl would read "/a/b.html" as an address
    // without a scheme. The language suffix is not applied in this branch.
    address = QFileInfo(m_sPage).isAbsolute() ? QUrl::fromLocalFile(m_sPage) : QUrl(m_sPage);
  } else {
    // With language "enu", the page "a/home" becomes "a/home_enu.html" under the install root;
    // without bLanguage it is "a/home.html".
    address = QUrl::fromLocalFile(
        QDir(Program().install_root).filePath(m_sPage + suffix + QStringLiteral(".html")));
  }
  if (!sQuery.isEmpty())
    address.setQuery(QUrlQuery(sQuery));
  m_lastAddress = address;
  if (m_explorer)
    m_explorer->Navigate(address);
  trace.Leave("%s", address.toString().toUtf8().constData());
}

// Only the preferred file is checked for existence; a missing fallback shows up when opening it
// fails.
void TabHome::OpenDocumentOrWarn(const QString& preferred, const QString& fallback) {
  const QString file = QFileInfo::exists(preferred) ? preferred : fallback;
  StartOpenOrWarn(file, {}, Window(), LoadText(60102));
}

void TabHome::StatusTextChangeExplorerHome(const QString& text) {
  // A page's command while the program waits for a call is a click on a busy window.
  if (m_pages == nullptr || WindowThreadWaiting())
    return;
  CTabNavigation& navigation = *m_pages->navigation;
  // These phrases are the contract with the HTML pages: they are compared exactly, including case,
  // and must not be translated. Any other status text falls through and is ignored.
  if (text == QLatin1String("Run quick test")) {
    navigation.PostKey(kVkF3);
  } else if (text == QLatin1String("Run extended test")) {
    navigation.PostKey(kVkF4);
  } else if (text == QLatin1String("Back to TabResult")) {
    navigation.PostKey(kVkB);
  } else if (text == QLatin1String("Reload Inventory")) {
    navigation.PressComputerDetails(true);
  } else if (text == QLatin1String("Quit program")) {
    // Queued so that the dialog closes from the event loop, after the browser's signal that led
    // here has returned.
    QMetaObject::invokeMethod(m_pages->dialog, "close", Qt::QueuedConnection);
  } else if (text == QLatin1String("Support Website")) {
    navigation.OpenSupportWebsite();
  } else if (text == QLatin1String("Helpdesk numbers")) {
    const QDir html(Program().HtmlFolder());
    // Uses the program language's list if that file exists, otherwise the "enu" one.
    OpenDocumentOrWarn(html.filePath(QStringLiteral("Helpdesk_%1.pdf").arg(Program().language)),
                       html.filePath(QStringLiteral("Helpdesk_enu.pdf")));
  } else if (text == QLatin1String("Help and Support")) {
    OpenHelp();
  } else if (text == QLatin1String("devicemanager")) {
    StartOpenOrWarn(QStringLiteral("devmgmt.msc"), {}, Window(), LoadText(60101));
  } else if (text == QLatin1String("screen saver")) {
    // The last number picks the tab of desk.cpl: 1 for the screen saver, 3 for the settings in the
    // next branch.
    StartOpenOrWarn(QStringLiteral("RUNDLL32.EXE"),
                    QStringLiteral("shell32.dll,Control_RunDLL desk.cpl,,1"), Window(),
                    LoadText(60101));
  } else if (text == QLatin1String("display settings")) {
    StartOpenOrWarn(QStringLiteral("RUNDLL32.EXE"),
                    QStringLiteral("shell32.dll,Control_RunDLL desk.cpl,,3"), Window(),
                    LoadText(60101));
  }
}

// Reduces the version to the kinds OpenHelp knows: 5.1 gives 0, 6.1 gives 2, any other 6.x gives
// 1, and the rest, 5.2 included, give -1. A failed query also gives -1.
int TabHome::retrieveWindowsVersion() {
  OSVERSIONINFOW info{};
  // GetVersionExW requires the structure size to be filled in before the call.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info))
    return -1;
  const auto major = static_cast<long>(info.dwMajorVersion);
  const auto minor = static_cast<long>(info.dwMinorVersion);
  gg_trace.Trace(3, "TabHome::retrieveWindowsVersion", "Internal", "",
                 "Windows Version. Mayor: %ld, Minor: %ld", major, minor);
  // Has to come before the general check for major 6, which would otherwise take 6.1 as well.
  if (major == 6 && minor == 1) {
    gg_trace.Trace(3, "TabHome::retrieveWindowsVersion", "Internal", "OS == Windows 7", "");
    return 2;
  }
  if (major == 6) {
    gg_trace.Trace(3, "TabHome::retrieveWindowsVersion", "Internal", "OS == Windows Vista", "");
    return 1;
  }
  if (major == 5)
    gg_trace.Trace(3, "TabHome::retrieveWindowsVersion", "Internal",
                   "OS == Windows XP or Server 2003", "");
  if (major == 5 && minor == 1)
    return 0;
  gg_trace.Trace(3, "TabHome::retrieveWindowsVersion", "Internal", "",
                 "OS == Not a Supported Windows Version. Mayor: %ld, Minor: %ld", major, minor);
  return -1;
}

// The help centre by the version's kind: the older one is opened by its name, the newer one
// as its embedding server, asked twice; the shell's table names the desktop's counterpart.
void TabHome::OpenHelp() {
  gg_trace.Trace(3, "TabHome::OpenHelp", "Enter", "Entered Function TabHome::OpenHelp()", "");
  const int version = retrieveWindowsVersion();
  if (version == 0) {
    StartOpenOrWarn(QStringLiteral("Helpctr"), {}, Window(), LoadText(60103));
    return;
  }
  if (version == 1 || version == 2) {
    gg_trace.Trace(3, "TabHome::OpenHelp", "Internal", "", "lpCmdLine: %s, OnlyArgs:%s",
                   "helppane", "-embedding");
    // Each result goes into its own variable so that both calls are made; joining the calls with
    // || would skip the second once the first succeeded.
    const bool first = Opened(QStringLiteral("helppane"), "-embedding");
    const bool second = Opened(QStringLiteral("helppane"), "-embedding");
    if (first || second) {
      gg_trace.Trace(3, "TabHome::OpenHelp", "Internal", "ShellExecute succeded", "");
    } else {
      gg_trace.Trace(1, "TabHome::OpenHelp", "Internal", "ShellExecute failed", "");
      // Opened only reports success or failure, so the warning is shown here, once, when both
      // attempts failed.
      ShowMessage(MessagePresenter::Kind::kWarning, LoadText(60103), Window());
    }
    return;
  }
  gg_trace.Trace(3, "TabHome::OpenHelp", "Internal", "Not a Supported Windows Version", "");
}

}  // namespace ostrel
