// The test selection page (template 103): the tests of the quick or the extended suite as a
// list with check boxes, read from CKWO_TestSuiteConfig, with a help page above it. Start writes
// the selection back through the class's Select and Unselect and hands over to the run page.
#pragma once

#include <QString>
#include <QTreeWidget>

#include <memory>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCHoverButton.h"
#include "ostrel/CPage.h"
#include "platform/types.h"

namespace ostrel {

struct PageSet;
class BrowserHost;

class TabTestSelection : public CPage {
 public:
  // Configuration kinds.
  static constexpr int kNone = 0;
  static constexpr int kQuick = 1;
  static constexpr int kExtended = 2;
  static constexpr int kBoth = 3;

  void Attach(PageSet* pages) { m_pages = pages; }

  // Sets the kind from the help page's name and reloads the list and the help page when they
  // changed (or bReload).
  HRESULT LoadConfigAndHelp(const QString& par_sConfigFile, const QString& par_sHelpFile,
                            bool bReload, bool bSelectAll);
  HRESULT LoadConfig(bool bSelectAll);
  // Traces that the suite file of the page lists no test (it cannot be read).
  void TraceUnreadableSuite();
  HRESULT LoadExplorerHelp();
  // Writes each row's check box back: Select or Unselect on its instance.
  HRESULT SaveConfig();
  bool InputIsValid() const;
  void InitButtons();
  void OnBnClickedBstart();
  void OnBnClickedBcancel();
  void OnBnClickedBlastresult();
  void StatusTextChangeExplorerTestSelection(const QString& text);
  // The list's mouse handling: a click on a row, a click on the check box header.
  void OnRowClicked(int row, int column);
  void OnCheckHeaderClicked();

  QTreeWidget* List() const { return m_listTests; }
  // The page's controls while its window exists, else null.
  gui::controls::CCHoverButton* StartButton() const { return m_btnStart; }
  gui::controls::CCHoverButton* CancelButton() const { return m_btnCancel; }
  gui::controls::CCHoverButton* LastResultButton() const { return m_btnLastResult; }
  BrowserHost* Explorer() const { return m_explorer.get(); }

  const QString m_sTestSuite = QStringLiteral("WinYORB");
  QString m_sConfigFile;
  QString m_sHelpFile;
  int m_nConfigKind = kNone;
  int m_nSavedKind = kNone;
  bool m_bVisible = false;

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override;

 private:
  int CheckedCount() const;
  void RemoveWindowLater();

  PageSet* m_pages = nullptr;
  QTreeWidget* m_listTests = nullptr;
  std::unique_ptr<BrowserHost> m_explorer;
  gui::controls::CCColorStatic* m_lblChoose = nullptr;
  gui::controls::CCHoverButton* m_btnStart = nullptr;
  gui::controls::CCHoverButton* m_btnCancel = nullptr;
  gui::controls::CCHoverButton* m_btnLastResult = nullptr;
};

}  // namespace ostrel
