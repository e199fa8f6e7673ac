#include "gui/controls/CCExplorer.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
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

void PrepareBrowserEngine() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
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
