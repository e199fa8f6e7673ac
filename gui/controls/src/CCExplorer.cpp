#include "gui/controls/CCExplorer.h"

#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QOpenGLWidget>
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
  connect(m_view, &QWebEngineView::printFinished, this, [this](bool) { m_bPrinting = false; });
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
    m_view->print(m_printer.get());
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
