// The result page (template 109): the outcome of the last suite run as a tree of three groups
// (problems, not testable, working) with device rows, help texts, link lines and the result
// code, read anew from root\QEVV1 on each load.
#pragma once

#include <QHash>
#include <QIcon>
#include <QList>
#include <QString>

#include <optional>

#include "ostrel/CPage.h"
#include "ostrel/CTestInfoList.h"
#include "platform/com/guid.h"
#include "platform/devices.h"
#include "platform/types.h"

class QLabel;
class QTreeWidgetItem;

namespace gui::controls {
class CCColorStatic;
class CCHoverButton;
class CCTreeCtrlEx;
}  // namespace gui::controls

namespace ostrel {

struct PageSet;

class CTabResult : public CPage {
 public:
  CTabResult();
  ~CTabResult() override;

  void Attach(PageSet* pages) { m_pages = pages; }

  // Loads the rows of the last run and shows them (or the failure texts).
  HRESULT Load();
  // The failure texts of a load, over an empty tree, without reading the store: for a run that
  // never started, whose results would be those of an earlier run.
  void ShowNoResult();
  // Whether root\QEVV1 holds any test information.
  static bool LastResultsAvailable();
  // Beside the window thread: the rows of the last run, and again while one of them runs.
  HRESULT LoadTestInfoList();
  HRESULT WaitForRunningTests();
  HRESULT SyncTestInfoListWithGUI();
  // The result code of the run, text 50004 when it could not be made, empty without one.
  QString GetYorbCode();
  // Result of CKWO_TestSuite (0 when it cannot be read) and the code text GetYorbCode gives.
  struct SuiteResult {
    int result = 0;
    QString code;
  };
  SuiteResult ReadSuiteResult();

  static bool StringToGUID(const QString& text, GUID* guid);
  QString GetClassDesc(const GUID& guid);
  int GetClassImgIndex(const GUID& guid);
  QString GetDeviceDesc(const QString& par_DeviceID);
  static bool FindDevice(HDEVINFO set, const QString& device_id, SP_DEVINFO_DATA* data);

  QTreeWidgetItem* CreateParentTree(unsigned nResourceIcon, const QString& sText);
  static void HideLinkData(QTreeWidgetItem* link_item);
  int addIconToImageList(unsigned uiResource);
  void DeleteDuplicates();
  void DeleteDuplicateItem(QTreeWidgetItem* source, QTreeWidgetItem* target);
  void DumpTree(QTreeWidgetItem* group);

  // Clicks and selections.
  void OnTvnSelchangedResulttree();
  void CheckSelectedItem(QTreeWidgetItem* item);
  void OnStnClickedHelpdeskLink();
  void OnStnClickedSinstructions();
  void ShellExecuteCommand(const QString& command_line);
  void OnBnClickedCloseResult();
  // The small close button 650 back to its normal look.
  void ReleaseCloseButton();

  gui::controls::CCTreeCtrlEx* Tree() const { return m_tree; }
  gui::controls::CCColorStatic* Headline() const { return m_headline; }
  gui::controls::CCColorStatic* Instructions() const { return m_instructions; }
  gui::controls::CCColorStatic* Hint() const { return m_hint; }
  gui::controls::CCColorStatic* HelpdeskLink() const { return m_helpdesk; }
  unsigned ShownIcon() const { return m_nIcon; }
  // Image list index of a tree item (-1 for none).
  static int ImageIndex(const QTreeWidgetItem* item);

  CTestInfoList m_TestInfoList;
  bool m_bDeviceProblemShown = false;
  bool m_bYorbCodeShown = false;
  QString m_SerialNr;
  QString m_Model;
  bool m_bCanceled = false;
  bool m_bLoaded = false;

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override;

 private:
  void FitHintHeight();
  // Deletes a group item with its spacer.
  void DeleteGroup(QTreeWidgetItem* group);
  enum class Display { kAllWell, kNotTestable, kCode, kDevice };
  void ShowDisplay(Display display);
  void ShowFailureTexts();
  // The cancelled run's headline and hint (60097, 60098) over the tree.
  void ShowCancelledTexts();
  void ShowHeadlineAndHint(unsigned headline, unsigned hint);
  void ShowIcon(unsigned icon);
  void SetItemImage(QTreeWidgetItem* item, int index);
  QTreeWidgetItem* AddChild(QTreeWidgetItem* parent, const QString& text, int image);
  void SortRowItems(QTreeWidgetItem* group);
  void OpenHome(const QString& page, const QString& query);
  void ResetNavigationButtons();
  void ReadMachineOnce();
  // On any thread: the rows from root\QEVV1, and again while one of them runs (up to 5 times).
  HRESULT ReadTestInfoList();
  HRESULT WaitForRunningRows();

  PageSet* m_pages = nullptr;
  QList<QIcon> m_ClassImageList;
  QHash<unsigned, int> m_ownIcons;  // resource -> index
  bool m_bMachineRead = false;
  // The suite's result as the load read it, for the tree built after it.
  std::optional<SuiteResult> m_suite;
  // By row: the text a tool wrote with its finding, where the program's text of the finding is
  // only the code's name; read by the load for the tree built after it.
  QHash<std::size_t, QString> m_findingTexts;
  unsigned m_nIcon = 0;

  QLabel* m_icon = nullptr;
  gui::controls::CCColorStatic* m_label = nullptr;
  gui::controls::CCColorStatic* m_headline = nullptr;
  gui::controls::CCColorStatic* m_instructions = nullptr;
  gui::controls::CCColorStatic* m_hint = nullptr;
  gui::controls::CCColorStatic* m_helpdesk = nullptr;
  gui::controls::CCTreeCtrlEx* m_tree = nullptr;
  gui::controls::CCHoverButton* m_close = nullptr;
};

}  // namespace ostrel
