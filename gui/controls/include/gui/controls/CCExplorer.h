// The host of the embedded browser. A page commands its program by assigning a phrase to
// window.status; a script injected at document creation hands each assignment to the host,
// which passes it on as StatusTextChange, but only from file: pages below the trusted folders.
// The event is delivered through the event loop, never from inside the page's callback.
#pragma once

#include <QPointer>
#include <QPrintDialog>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <memory>

class QPrinter;
class QWebEngineView;

namespace gui::controls {

// Before the QApplication exists: the engine's process-wide settings (shared GL contexts; no
// sandbox when running as root, where the engine cannot sandbox itself).
void PrepareBrowserEngine();

// Before `window` (a top-level window that will hold browsers) is first shown: the browser's
// view composes through OpenGL where the display can, and the window is made able to show it
// from the start. Otherwise the first browser that appears has the window made anew, which loses
// the window's place and may leave its old picture on the screen.
void PrepareWindowForBrowsers(QWidget* window);

class CCExplorer : public QWidget {
  Q_OBJECT

 public:
  explicit CCExplorer(QWidget* parent = nullptr);
  ~CCExplorer() override;

  void SetTrustedFolders(const QStringList& folders) { m_trusted = folders; }
  const QStringList& TrustedFolders() const { return m_trusted; }
  // True for a file: address whose file lies below one of `folders` (".." resolved).
  static bool IsTrusted(const QUrl& url, const QStringList& folders);

  void Navigate(const QUrl& url);
  QUrl CurrentUrl() const;
  QWebEngineView* View() const { return m_view; }

  // From the page object: a status phrase set by a script of `source` while `page` was shown.
  void OnStatusFromPage(const QString& text, const QUrl& source, const QUrl& page);

  // The page asked to be printed (window.print()): the print dialog opens, and the page is
  // printed on the printer the user chooses there. One dialog at a time. The print runs on a
  // page of its own, so this browser may show other pages, or go, while it runs.
  void OpenPrintDialog();
  QPrintDialog* PrintDialog() const { return m_printDialog; }
  bool Printing() const { return m_bPrinting; }
  // The prints of all browsers that have not ended yet.
  static int PrintsRunning();

 Q_SIGNALS:
  void StatusTextChange(const QString& text);
  void LoadFinished(bool ok);
  void PrintDialogOpened();
  void PrintStarted();
  void PrintEnded(bool ok);

 private:
  QWebEngineView* m_view;
  QStringList m_trusted;
  std::unique_ptr<QPrinter> m_printer;
  QPointer<QPrintDialog> m_printDialog;
  bool m_bPrinting = false;
};

}  // namespace gui::controls
