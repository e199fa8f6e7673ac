#include "gui/controls/CCExplorer.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QOpenGLWidget>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace gui::controls {

namespace {

// The marker of a status assignment among the page's console messages.
constexpr const char* kStatusMarker = "\x01wendrel-status\x01";

const char* const kStatusScript = R"JS(
(function () {
  var text = '';
  Object.defineProperty(window, 'status', {
    configurable: false,
    get: function () { return text; },
    set: function (value) { text = String(value); console.debug('\u0001wendrel-status\u0001' + text); }
  });
})();
)JS";

class StatusPage : public QWebEnginePage {
 public:
  StatusPage(QWebEngineProfile* profile, CCExplorer* host)
      : QWebEnginePage(profile, host), m_host(host) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                const QString& source) override {
    const QString marker = QString::fromLatin1(kStatusMarker);
    if (message.startsWith(marker))
      m_host->OnStatusFromPage(message.mid(marker.size()), QUrl(source), url());
  }

 private:
  CCExplorer* m_host;
};

}  // namespace

namespace {

// What the engine says at its start that tells of no failure: that it runs without its sandbox
// where this program chose so (as root), and, on a platform without OpenGL, that it draws
// without it. Everything else is passed on as it is.
QtMessageHandler g_passOn = nullptr;
bool g_quietSandbox = false;
bool g_quietGraphics = false;

void QuietEngineStart(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString text = message.trimmed();
  if ((g_quietSandbox && text == QLatin1String("Sandboxing disabled by user.")) ||
      (g_quietGraphics && text == QLatin1String("No suitable graphics backend found")))
    return;
  if (g_passOn != nullptr)
    g_passOn(type, context, message);
  else
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

namespace {

int g_printsRunning = 0;

// One print of a page: a view of its own, never shown, loads the page and prints it on the
// printer chosen, then goes, the printer after the view that painted on it. The browser that
// asked for it may meanwhile show other pages or go itself.
class PrintJob : public QObject {
 public:
  PrintJob(const QUrl& url, std::unique_ptr<QPrinter> printer, std::function<void(bool)> done)
      : m_printer(std::move(printer)), m_view(new QWebEngineView), m_done(std::move(done)) {
    ++g_printsRunning;
    m_view->setAttribute(Qt::WA_DontShowOnScreen);
    connect(m_view, &QWebEngineView::loadFinished, this, [this](bool ok) {
      if (m_bStarted)
        return;
      if (!ok) {
        End(false);
        return;
      }
      m_bStarted = true;
      m_view->print(m_printer.get());
    });
    connect(m_view, &QWebEngineView::printFinished, this, &PrintJob::End);
    m_view->setUrl(url);
  }
  ~PrintJob() override {
    delete m_view;
    --g_printsRunning;
  }

 private:
  void End(bool ok) {
    if (m_bEnded)
      return;
    m_bEnded = true;
    if (m_done)
      m_done(ok);
    deleteLater();
  }

  std::unique_ptr<QPrinter> m_printer;
  QWebEngineView* m_view;
  std::function<void(bool)> m_done;
  bool m_bStarted = false;
  bool m_bEnded = false;
};

}  // namespace

int CCExplorer::PrintsRunning() {
  return g_printsRunning;
}

void PrepareBrowserEngine() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    g_quietSandbox = true;
  }
  // Without a display the view is drawn by Qt Quick's software renderer: the engine then asks
  // for no OpenGL context that the platform cannot give.
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
      qputenv("QT_QUICK_BACKEND", "software");
    g_quietGraphics = true;
  }
  // The engine's report of its settings at each start (QT_LOGGING_RULES may ask for it).
  QLoggingCategory::setFilterRules(
      QStringLiteral("qt.webenginecontext.info=false\nqt.webenginecontext.debug=false"));
  if (g_quietSandbox || g_quietGraphics) {
    QtMessageHandler previous = qInstallMessageHandler(QuietEngineStart);
    if (previous != QuietEngineStart)
      g_passOn = previous;
  }
}

void PrepareWindowForBrowsers(QWidget* window) {
  // Platforms without OpenGL composition (offscreen, minimal) draw the view into the window's
  // own picture: nothing to prepare there.
  const QString platform = QGuiApplication::platformName();
  if (window == nullptr || platform == QLatin1String("offscreen") ||
      platform == QLatin1String("minimal"))
    return;
  // A hidden OpenGL child tells the window, before its native window exists, that it composes.
  auto* placeholder = new QOpenGLWidget(window);
  placeholder->setObjectName(QStringLiteral("browser composition"));
  placeholder->setGeometry(0, 0, 1, 1);
  placeholder->hide();
}

CCExplorer::CCExplorer(QWidget* parent) : QWidget(parent), m_view(new QWebEngineView(this)) {
  auto* page = new StatusPage(QWebEngineProfile::defaultProfile(), this);
  QWebEngineScript script;
  script.setName(QStringLiteral("status"));
  script.setSourceCode(QString::fromLatin1(kStatusScript));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  // Only the page itself may command: a frame inside it may come from anywhere.
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  m_view->setPage(page);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  connect(m_view, &QWebEngineView::loadFinished, this, &CCExplorer::LoadFinished);
  connect(m_view, &QWebEngineView::printRequested, this, &CCExplorer::OpenPrintDialog);
}

CCExplorer::~CCExplorer() {
  // The dialog goes before the printer it was given.
  delete m_printDialog.data();
}

void CCExplorer::OpenPrintDialog() {
  if (m_bPrinting)
    return;
  if (m_printDialog) {
    m_printDialog->raise();
    m_printDialog->activateWindow();
    return;
  }
  if (!m_printer)
    m_printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
  auto* dialog = new QPrintDialog(m_printer.get(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::accepted, this, [this] {
    m_bPrinting = true;
    QPointer<CCExplorer> self(this);
    new PrintJob(m_view->url(), std::move(m_printer), [self](bool ok) {
      if (!self)
        return;
      self->m_bPrinting = false;
      Q_EMIT self->PrintEnded(ok);
    });
    Q_EMIT PrintStarted();
  });
  m_printDialog = dialog;
  dialog->open();
  Q_EMIT PrintDialogOpened();
}

bool CCExplorer::IsTrusted(const QUrl& url, const QStringList& folders) {
  if (!url.isLocalFile())
    return false;
  const QString file = QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
  for (const QString& folder : folders) {
    if (folder.isEmpty())
      continue;
    const QString base = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (file.startsWith(base + u'/'))
      return true;
  }
  return false;
}

void CCExplorer::Navigate(const QUrl& url) {
  m_view->setUrl(url);
}

QUrl CCExplorer::CurrentUrl() const {
  return m_view->url();
}

void CCExplorer::OnStatusFromPage(const QString& text, const QUrl& source, const QUrl& page) {
  // The hook runs in the main frame only, so the page's address says who set the phrase; the
  // message's source names the hook itself.
  (void)source;
  if (!IsTrusted(page, m_trusted))
    return;
  // The page's callback must return before the program acts: an action may end the program.
  QMetaObject::invokeMethod(
      this, [this, text]() { Q_EMIT StatusTextChange(text); }, Qt::QueuedConnection);
}

}  // namespace gui::controls
