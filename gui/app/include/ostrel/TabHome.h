// The home page (template 102): the browser showing the getting started pages, the computer
// details report and the pages the result page opens. A page commands the program through its
// status phrases.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "ostrel/CPage.h"

namespace ostrel {

struct PageSet;

// What the page needs of its browser; the real one is the embedded browser, tests may give
// another through TabHome::SetBrowserFactory.
class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  virtual QWidget* Widget() = 0;
  virtual void Navigate(const QUrl& url) = 0;
  virtual QUrl CurrentUrl() const = 0;
  // Called with each status phrase the browser accepted.
  std::function<void(const QString&)> on_status;
  // Called when a print of the browser's page starts (true) and when it ends (false).
  std::function<void(bool)> on_printing;
};
using BrowserFactory = std::function<std::unique_ptr<BrowserHost>(QWidget* parent)>;

// The embedded browser, trusting the pages below the program's HTML and working folders.
std::unique_ptr<BrowserHost> MakeEmbeddedBrowser(QWidget* parent);

class TabHome : public CPage {
 public:
  static void SetBrowserFactory(BrowserFactory factory);
  // A browser from the factory set, for the pages that hold one.
  static std::unique_ptr<BrowserHost> CreateBrowser(QWidget* parent);

  void Attach(PageSet* pages) { m_pages = pages; }

  // sPage: a page below the installation ("HTML/GettingStarted") or, with bAsIs, a file path
  // used as it is. bLanguage adds "_" and the program language. The query is set as the
  // address's query, never pasted into the path.
  void LoadExplorer(const QString& sPage, const QString& sQuery, bool bLanguage, bool bAsIs);
  // The page's command table; phrases compare exactly.
  void StatusTextChangeExplorerHome(const QString& text);
  // While the computer details are being printed the waiting window says so.
  void ShowPrinting(bool printing);
  void OpenHelp();
  // The kind of the platform's version: 0 the oldest help centre's, 1 and 2 the newer one's
  // (6.x; 2 for 6.1), -1 any other version or none.
  static int retrieveWindowsVersion();

  BrowserHost* Explorer() const { return m_explorer.get(); }
  QUrl LastAddress() const { return m_lastAddress; }

  QString m_sPage;
  bool m_bFromResult = false;

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override;

 private:
  void OpenDocumentOrWarn(const QString& preferred, const QString& fallback);

  PageSet* m_pages = nullptr;
  std::unique_ptr<BrowserHost> m_explorer;
  QUrl m_lastAddress;
};

}  // namespace ostrel
