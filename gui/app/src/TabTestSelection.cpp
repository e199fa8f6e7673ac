/*
 * Shows the page on which the user ticks the test procedures of a suite and starts them.
 * LoadConfigAndHelp records the suite and help names, then has LoadConfig fill the list from WMI
 * and LoadExplorerHelp open the help page. The ticks live in the list items until SaveConfig
 * writes them back, which happens before a run is loaded and started. WMI work goes through
 * RunBesideWindow on plain row data, so the widgets stay out of it. m_nConfigKind and m_nSavedKind
 * decide whether a load reads stored ticks or starts with every row ticked. OnDestroy nulls the
 * widget pointers, so later calls must test them.
 */
#include "ostrel/TabTestSelection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMetaObject>
#include <QUrl>

#include "cclib/CCWMIAccess.h"
#include "gui/controls/DialogUnits.h"
#include "gui/controls/WrappingItemDelegate.h"
#include "handlers/HandlerSupport.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CTestInfoList.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/PageSupport.h"
#include "ostrel/Pages.h"
#include "ostrel/Program.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabHome.h"
#include "ostrel/WindowThread.h"
#include "platform/com/ptr.h"

namespace ostrel {

namespace {

using gui::controls::CCHoverButton;
using platform::com::ComVariant;


// The selection page's buttons: title, state bitmaps (normal, selected, hovered, disabled),
// text width, and whether the disabled side pieces exist.
struct ButtonLook {
  int id;
  int title;
  int bitmaps[4];
  int text_width;
  bool disabled_pieces;
};
constexpr ButtonLook kStart{616, 60224, {320, 322, 321, 0}, 220, false};
constexpr ButtonLook kCancel{613, 60225, {323, 325, 324, 0}, 70, false};
// The only look with a disabled bitmap and disabled side pieces, because InitButtons puts only
// this button into the disabled state.
constexpr ButtonLook kLastResult{615, 60226, {317, 316, 319, 318}, 160, true};

// Zero means that there is no bitmap: 318 becomes "318", while the 0 in the fourth slot of kStart
// becomes an empty name.
QString Number(int id) {
  return id != 0 ? QString::number(id) : QString();
}

CCHoverButton* MakeButton(QWidget* window, const ButtonLook& look, QPoint place) {
  auto* button = new CCHoverButton(window);
  button->setObjectName(QString::number(look.id));
  CCHoverButton::Bitmaps bitmaps;
  bitmaps.up = Number(look.bitmaps[0]);
  bitmaps.down = Number(look.bitmaps[1]);
  bitmaps.hover = Number(look.bitmaps[2]);
  bitmaps.disabled = Number(look.bitmaps[3]);
  bitmaps.start_up = Number(265);
  bitmaps.start_down = Number(269);
  bitmaps.start_hover = Number(267);
  bitmaps.start_disabled = Number(look.disabled_pieces ? 271 : 0);
  bitmaps.end_up = Number(266);
  bitmaps.end_down = Number(270);
  bitmaps.end_hover = Number(268);
  bitmaps.end_disabled = Number(look.disabled_pieces ? 272 : 0);
  // QRect is built here from two corner points, not from a position and a size: left 35, top 8,
  // right 0, bottom 120.
  button->LoadBitmaps(bitmaps, QRect(QPoint(35, 8), QPoint(0, 120)), LoadText(look.title),
                      look.text_width, false);
  button->SizeToContent();
  button->move(place);
  return button;
}

// Pairs Enter with Leave by scope, so methods without a result trace their exit on each return
// path. Methods that return an HRESULT use CMethodTrace directly, to pass the result to LeaveHr.
class Trace {
 public:
  Trace(DWORD level, const char* function) : m_trace(level, function) { m_trace.Enter("%s", ""); }
  ~Trace() { m_trace.Leave("%s", ""); }

 private:
  handlers::CMethodTrace m_trace;
};

}  // namespace

void TabTestSelection::Build(QWidget* window) {
  gui::controls::DialogUnits units(gui::controls::DialogUnits::DialogFont());
  SetPageColours(window);

  m_explorer = TabHome::CreateBrowser(window);
  m_explorer->Widget()->setObjectName(QStringLiteral("625"));
  m_explorer->Widget()->setGeometry(units.Rect(0, 0, 401, 127));
  m_explorer->on_status = [this](const QString& text) {
    StatusTextChangeExplorerTestSelection(text);
  };

  m_lblChoose = new gui::controls::CCColorStatic(window);
  m_lblChoose->setObjectName(QStringLiteral("631"));
  m_lblChoose->setGeometry(units.Rect(9, 130, 380, 12));
  m_lblChoose->SetColors(kPageBackground, true, QColor(0, 64, 64));
  m_lblChoose->SetText(LoadText(60184));

  m_listTests = new QTreeWidget(window);
  m_listTests->setObjectName(QStringLiteral("617"));
  m_listTests->setGeometry(units.Rect(7, 144, 386, 109));
  m_listTests->setRootIsDecorated(false);
  m_listTests->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_listTests->setColumnCount(4);
  m_listTests->setHeaderLabels({QString(), QString(), LoadText(60182), LoadText(60183)});
  // The description takes the rest of the list's width.
  m_listTests->header()->setStretchLastSection(true);
  m_listTests->header()->setSectionsClickable(true);
  m_listTests->setColumnWidth(0, 25);
  // The hidden column holds the test's ID as text. SaveConfig reads it from there to address the
  // WMI instance, so it must stay filled although the user does not see it.
  m_listTests->setColumnHidden(1, true);
  m_listTests->setColumnWidth(2, 150);
  m_listTests->setColumnWidth(3, 385);
  // A description longer than its column wraps: the list keeps its size, the text is read whole.
  new gui::controls::WrappingItemDelegate(m_listTests);
  // The window is the context object of this and the following connections, so Qt drops them when
  // the window is destroyed.
  QObject::connect(m_listTests, &QTreeWidget::itemClicked, window,
                   [this](QTreeWidgetItem* item, int column) {
                     OnRowClicked(m_listTests->indexOfTopLevelItem(item), column);
                   });
  QObject::connect(m_listTests->header(), &QHeaderView::sectionClicked, window,
                   [this](int section) {
                     if (section == 0)
                       OnCheckHeaderClicked();
                   });

  m_btnLastResult = MakeButton(window, kLastResult, QPoint(units.X(7), units.Y(262)));
  m_btnCancel = MakeButton(window, kCancel, QPoint(units.X(142), units.Y(262)));
  m_btnStart = MakeButton(window, kStart, QPoint(units.X(217), units.Y(262)));
  QObject::connect(m_btnStart, &QAbstractButton::clicked, window, [this] { OnBnClickedBstart(); });
  QObject::connect(m_btnCancel, &QAbstractButton::clicked, window,
                   [this] { OnBnClickedBcancel(); });
  QObject::connect(m_btnLastResult, &QAbstractButton::clicked, window,
                   [this] { OnBnClickedBlastresult(); });
  InitButtons();
}

// m_explorer is owned here and released; the other pointers are only cleared, since their widgets
// were created as children of the window. The cleared pointers tell the remaining methods that the
// page has no widgets.
void TabTestSelection::OnDestroy() {
  m_explorer.reset();
  m_listTests = nullptr;
  m_lblChoose = nullptr;
  m_btnStart = nullptr;
  m_btnCancel = nullptr;
  m_btnLastResult = nullptr;
}

// Runs at the end of Build and again on each LoadConfigAndHelp, so the last-result button follows
// the results that exist by then. Testing m_btnStart alone is enough: Build creates it after the
// other two buttons, and OnDestroy clears the three together.
void TabTestSelection::InitButtons() {
  Trace trace(3, "TabTestSelection::InitButtons");
  if (m_btnStart == nullptr)
    return;
  ReleaseButton(*m_btnCancel);
  ReleaseButton(*m_btnStart);
  if (RunBesideWindow([] { return CTabResult::LastResultsAvailable(); })) {
    ReleaseButton(*m_btnLastResult);
  } else {
    m_btnLastResult->SetState(CCHoverButton::kDisabled);
    m_btnLastResult->setEnabled(false);
    m_btnLastResult->RedrawNow();
  }
}

// Reloads only what changed: a new suite name or bReload refills the list, a new help name or
// bReload navigates the help. With the same names and no bReload the list keeps the user's current
// ticks. The name is stored before the load, so trying the same suite again after a failure needs
// bReload.
HRESULT TabTestSelection::LoadConfigAndHelp(const QString& par_sConfigFile,
                                            const QString& par_sHelpFile, bool bReload,
                                            bool bSelectAll) {
  handlers::CMethodTrace trace(5, "TabTestSelection::LoadConfigAndHelp");
  trace.Enter("par_sConfigFile: %s, par_sHelpFile: %s", par_sConfigFile.toUtf8().constData(),
              par_sHelpFile.toUtf8().constData());
  // The help name also tells which kind of suite is shown. Another name leaves m_nConfigKind as it
  // was. This has to precede LoadConfig, which compares the kind with m_nSavedKind.
  if (par_sHelpFile == QLatin1String("QuickTest"))
    m_nConfigKind = kQuick;
  else if (par_sHelpFile == QLatin1String("ExtendedTest"))
    m_nConfigKind = kExtended;
  InitButtons();
  const bool config_changed = par_sConfigFile != m_sConfigFile || bReload;
  if (config_changed)
    m_sConfigFile = par_sConfigFile;
  const bool help_changed = par_sHelpFile != m_sHelpFile || bReload;
  if (help_changed)
    m_sHelpFile = par_sHelpFile;
  HRESULT hr = S_OK;
  if (config_changed) {
    hr = LoadConfig(bSelectAll);
    if (HRF(hr, "LoadConfig()"))
      return trace.LeaveHr(hr);
  }
  if (help_changed) {
    hr = LoadExplorerHelp();
    HRF(hr, "LoadExplorerHelp()");
  }
  return trace.LeaveHr(hr);
}

namespace {

// One test procedure of the suite as the suite configuration class lists it.
struct SuiteRow {
  LONG id = 0;
  QString area;
  QString description;
  // The default counts when ReadSuiteRows is told not to read Selected: the row then shows up
  // ticked.
  bool checked = true;
};

// The suite's rows from root\QEVV1; runs beside the window thread. `unreadable` tells that the
// suite file lists no test the user can choose.
HRESULT ReadSuiteRows(const QByteArray& query, bool read_selected, std::vector<SuiteRow>* rows,
                      bool* unreadable) {
  // COM is needed on the thread that runs this function. Declared first, the apartment is
  // destroyed last, after the WMI access object that depends on it.
  ScopedComApartment com;
  CCWMIAccess access(CCLibRevision::kNewer);
  HRESULT hr = access.ConnectToNamespace(kSuiteNamespace);
  if (HRF(hr, "objAccess.ConnectToNamespace(_T(\"root\\QEVV1\"))"))
    return hr;
  hr = access.ExecuteQuery(query.constData());
  if (HRF(hr, "objAccess.ExecuteQuery(%s)", query.constData())) {
    *unreadable = true;
    return hr;
  }
  hr = access.ResetInstanceEnumerator();
  if (HRF(hr, "objAccess.ResetInstanceEnumerator()")) {
    // The suite runner lists no test of a suite file it cannot read: the user learns which.
    *unreadable = true;
    return hr;
  }
  // A value that is not a string, such as a NULL property, becomes an empty text. The fallback
  // from test area to tool name relies on this.
  auto text = [](const ComVariant& v) {
    return v.vt == VT_BSTR && v.bstrVal != nullptr ? QString::fromWCharArray(v.bstrVal)
                                                   : QString();
  };
  // The body runs before the first advance, so the instance that is current after the reset is
  // read too. A failed property read ends the loop with its error in hr, and the rows gathered
  // before it stay in the result. Running out of instances leaves hr alone, so a normal end
  // returns success.
  do {
    hr = access.BeginPropertyEnumeration();
    if (HRF(hr, "objAccess.BeginPropertyEnumeration()"))
      break;
    ComVariant id, area, selected, description;
    hr = access.GetProperty("ID", &id);
    if (HRF(hr, "objAccess.GetProperty(_T(\"ID\"), &var);"))
      break;
    hr = access.GetProperty("TestArea", &area);
    if (HRF(hr, "objAccess.GetProperty(_T(\"TestArea\"), &var);"))
      break;
    SuiteRow row;
    if (read_selected) {
      hr = access.GetProperty("Selected", &selected);
      if (HRF(hr, "objAccess.GetProperty(_T(\"Selected\"), &var);"))
        break;
      // VARIANT_TRUE is -1, not 1, hence the comparison with VARIANT_FALSE. A value of another
      // type counts as not ticked.
      row.checked = selected.vt == VT_BOOL && selected.boolVal != VARIANT_FALSE;
    }
    hr = access.GetProperty("Description", &description);
    if (HRF(hr, "objAccess.GetProperty(_T(\"Description\"), &var);"))
      break;
    // A tool that ToolInfo.xml does not describe has no test area: it is named by its tool name.
    ComVariant tool;
    // Must be read before EndPropertyEnumeration closes the instance. The result is not checked:
    // without a tool name the row just has an empty name.
    if (text(area).isEmpty())
      access.GetProperty("ToolName", &tool);
    hr = access.EndPropertyEnumeration();
    if (HRF(hr, "objAccess.EndPropertyEnumeration()"))
      break;
    // The ID is accepted as a 32-bit or 16-bit integer; another type gives 0.
    row.id = id.vt == VT_I4 ? id.lVal : id.vt == VT_I2 ? id.iVal : 0;
    row.area = text(area).isEmpty() ? text(tool) : text(area);
    row.description = text(description);
    rows->push_back(std::move(row));
  } while (SUCCEEDED(access.GetNextWMIInstanceInEnumerator()));
  if (rows->empty())
    *unreadable = true;
  return hr;
}

}  // namespace

// Empties the list first, so a failure does not leave rows of the previous suite under the new
// name. Rows that were read before an error are still shown, and the error is returned.
HRESULT TabTestSelection::LoadConfig(bool bSelectAll) {
  handlers::CMethodTrace trace(5, "TabTestSelection::LoadConfig");
  trace.Enter("%s", "");
  if (m_listTests != nullptr)
    m_listTests->clear();
  QByteArray query;
  if (!CTestInfoList::SuiteConfigQuery(m_sTestSuite, m_sConfigFile, Program().language, false,
                                       &query)) {
    TraceUnreadableSuite();
    return trace.LeaveHr(E_INVALIDARG);
  }
  // Stored ticks are read only if this kind of suite has been saved through this page. With
  // m_nSavedKind at kQuick, a kExtended suite starts with every row ticked, and so does any suite
  // when bSelectAll is set.
  const bool read_selected =
      !bSelectAll && (m_nSavedKind == kBoth || m_nSavedKind == m_nConfigKind);
  std::vector<SuiteRow> rows;
  bool unreadable = false;
  // The lambda writes to locals by reference, so they must outlive the call; its result is used
  // right after it, and only then are the rows turned into list items.
  const HRESULT hr = RunBesideWindow(
      [&] { return ReadSuiteRows(query, read_selected, &rows, &unreadable); });
  if (m_listTests != nullptr) {
    for (const SuiteRow& row : rows) {
      // Passing the list as parent appends the item and gives the list ownership. Ten characters
      // hold the largest positive 32-bit ID, 2147483647.
      auto* item = new QTreeWidgetItem(
          m_listTests, {QString(), QString::number(row.id).left(10), row.area, row.description});
      item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
      // The whole texts in a tip as well.
      item->setToolTip(2, row.area);
      item->setToolTip(3, row.description);
    }
    // A test procedure's name is shown whole: its column widens for a longer one.
    const int kAreaWidth = 150;
    const QFontMetrics metrics(m_listTests->font());
    // Measured in pixels with the list's font. A widest name of 180 gives a column of 196; one of
    // 120 gives 136, so the minimum of 150 applies.
    int widest = 0;
    for (int i = 0; i < m_listTests->topLevelItemCount(); ++i)
      widest = std::max(widest, metrics.horizontalAdvance(m_listTests->topLevelItem(i)->text(2)));
    // The cell's margins on both sides.
    m_listTests->setColumnWidth(2, std::max(kAreaWidth, widest + 16));
  }
  if (unreadable)
    TraceUnreadableSuite();
  return trace.LeaveHr(hr);
}

void TabTestSelection::TraceUnreadableSuite() {
  const QString file = QDir(Program().install_root)
                           .filePath(QStringLiteral("Config/TestSuites/") + m_sConfigFile);
  // The list stays empty without a box: the trace names the file.
  gg_trace.Trace(1, "TabTestSelection::LoadConfig", "Internal", "No test of the suite file", "%s",
                 file.toUtf8().constData());
}

HRESULT TabTestSelection::LoadExplorerHelp() {
  if (!m_explorer)
    return S_OK;
  // The help name "QuickTest" gives "QuickTest_", then the language and ".html". Both places are
  // filled by one arg call, so a percent sign in the first value is not taken for a place marker.
  m_explorer->Navigate(QUrl::fromLocalFile(
      QDir(Program().HtmlFolder())
          .filePath(QStringLiteral("%1_%2.html").arg(m_sHelpFile, Program().language))));
  return S_OK;
}

// Writes each row, ticked or not, because an unticked row must also clear an earlier selection. It
// stops at the first failing call: rows written before it stay written, and the saved and current
// kinds do not change.
HRESULT TabTestSelection::SaveConfig() {
  handlers::CMethodTrace trace(5, "TabTestSelection::SaveConfig");
  trace.Enter("%s", "");
  // Each row's instance and whether it is checked, read here; written beside the window thread.
  std::vector<std::pair<QByteArray, const char*>> calls;
  const int rows = m_listTests != nullptr ? m_listTests->topLevelItemCount() : 0;
  for (int i = 0; i < rows; ++i) {
    const QTreeWidgetItem* item = m_listTests->topLevelItem(i);
    calls.emplace_back(QStringLiteral("CKWO_TestSuiteConfig.ID=%1").arg(item->text(1)).toUtf8(),
                       item->checkState(0) == Qt::Checked ? "Select" : "Unselect");
  }
  const HRESULT hr = RunBesideWindow([&calls] {
    ScopedComApartment com;
    CCWMIAccess access(CCLibRevision::kNewer);
    HRESULT result = access.ConnectToNamespace(kSuiteNamespace);
    if (HRF(result, "objAccess.ConnectToNamespace(_T(\"root\\QEVV1\"))"))
      return result;
    for (const auto& [path, method] : calls) {
      result = access.ExecuteMethod(path.constData(), method, nullptr, 0);
      if (HRF(result, "objAccess.ExecuteMethod(_T(\"%s\"), %s)", path.constData(), method))
        return result;
    }
    return result;
  });
  if (FAILED(hr))
    return trace.LeaveHr(hr);
  // Saving one kind after the other yields kBoth, which then stays. The sum test depends on the
  // enumerators' values: kQuick and kExtended together must equal kBoth.
  if (m_nSavedKind == kBoth || m_nSavedKind + m_nConfigKind == kBoth)
    m_nSavedKind = kBoth;
  else
    m_nSavedKind = m_nConfigKind;
  // The kind is used up by the save; LoadConfigAndHelp sets it again from the help name.
  m_nConfigKind = kNone;
  return trace.LeaveHr(hr);
}

// Without a list the count is 0, so InputIsValid refuses to start.
int TabTestSelection::CheckedCount() const {
  int checked = 0;
  for (int i = 0; m_listTests != nullptr && i < m_listTests->topLevelItemCount(); ++i) {
    if (m_listTests->topLevelItem(i)->checkState(0) == Qt::Checked)
      ++checked;
  }
  return checked;
}

bool TabTestSelection::InputIsValid() const {
  return CheckedCount() > 0;
}

// With at least one row ticked, the order matters: the ticks are saved before the run page loads
// the suite, and the run page is loaded and shown before Start. With none ticked, the page stays
// and only the start button is released.
void TabTestSelection::OnBnClickedBstart() {
  Trace trace(3, "TabTestSelection::OnBnClickedBstart");
  if (m_pages == nullptr)
    return;
  bool started = false;
  if (!InputIsValid()) {
    ShowMessage(MessagePresenter::Kind::kWarning,
                QStringLiteral("Please specify at least one test procedure."), Window());
  } else {
    TabWaiting& waiting = *m_pages->waiting;
    waiting.ShowWaiting(LoadText(60205), LoadText(60206));
    waiting.ShowWindow(true);
    if (FAILED(SaveConfig())) {
      ShowMessage(MessagePresenter::Kind::kWarning, QStringLiteral("SaveConfig() failed"),
                  Window());
      return;
    }
    CTabTestRun& run = *m_pages->test_run;
    run.Load(m_sConfigFile);
    run.ShowWindow(true);
    if (m_bCreated) {
      // RemoveWindowLater looks at this flag when its queued call runs; only a page that is still
      // hidden is destroyed.
      m_bVisible = false;
      ShowWindow(false);
    }
    if (run.Start() < 0) {
      ShowMessage(MessagePresenter::Kind::kWarning, QStringLiteral("StartConfig() failed"),
                  Window());
      return;
    }
    waiting.ShowWindow(false);
    waiting.WaitForActivityEnd();
    if (m_pages->navigation)
      DisableNavigation(*m_pages->navigation);
    started = true;
  }
  if (m_btnStart != nullptr)
    ReleaseButton(*m_btnStart);
  if (started)
    RemoveWindowLater();
}

// The callers are click handlers of buttons on this very window, so destroying it at once would
// remove a button while its signal is still being served. With the window as context, Qt discards
// the queued call if the window goes first.
void TabTestSelection::RemoveWindowLater() {
  // Once the click that got here has been served, unless the page was shown again by then.
  if (Window() != nullptr)
    QMetaObject::invokeMethod(
        Window(),
        [this] {
          if (!m_bVisible)
            DestroyWindow();
        },
        Qt::QueuedConnection);
}

// The ticks are stored on cancel as well, so a later load of the same kind can show them again.
// Going home does not depend on the result of the save.
void TabTestSelection::OnBnClickedBcancel() {
  SaveConfig();
  if (m_pages != nullptr && m_pages->navigation)
    m_pages->navigation->PressHome();
}

void TabTestSelection::OnBnClickedBlastresult() {
  if (m_pages == nullptr)
    return;
  CTabResult& result = *m_pages->result;
  // Results that are already loaded are shown as they are, and only the navigation needs releasing
  // here.
  if (result.m_bLoaded) {
    if (m_pages->navigation)
      ReleaseNavigation(*m_pages->navigation);
  } else {
    result.Load();
  }
  result.ShowWindow(true);
  if (m_bCreated) {
    m_bVisible = false;
    ShowWindow(false);
  }
  result.ReleaseCloseButton();
  RemoveWindowLater();
}

// The help page drives the program through its status text: each known text is turned into a key
// press for the navigation. The comparison is exact and case-sensitive, so these strings must
// match the texts in the help pages; others are ignored.
void TabTestSelection::StatusTextChangeExplorerTestSelection(const QString& text) {
  if (m_pages == nullptr || !m_pages->navigation)
    return;
  if (text == QLatin1String("Click here to start the test"))
    m_pages->navigation->PostKey(kVkReturn);
  else if (text == QLatin1String("Cancel"))
    m_pages->navigation->PostKey(kVkEscape);
  else if (text == QLatin1String("LastResult"))
    m_pages->navigation->PostKey(kVkBack);
}

// The row is -1 for an item that is not at the top level, and is then ignored. The highlight is
// removed because the check box alone marks a choice.
void TabTestSelection::OnRowClicked(int row, int column) {
  if (m_listTests == nullptr || row < 0)
    return;
  QTreeWidgetItem* item = m_listTests->topLevelItem(row);
  item->setSelected(false);
  // Column 0 holds the check box, which Qt toggles itself; flipping it here too would undo the
  // user's click.
  if (column >= 1)
    item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void TabTestSelection::OnCheckHeaderClicked() {
  if (m_listTests == nullptr)
    return;
  const int rows = m_listTests->topLevelItemCount();
  // Ticks every row unless more than half are ticked already. With 5 rows the integer half is 2: 2
  // ticked rows lead to all ticked, 3 to none. With a single row this is a plain toggle.
  const Qt::CheckState state = CheckedCount() <= rows / 2 ? Qt::Checked : Qt::Unchecked;
  for (int i = 0; i < rows; ++i)
    m_listTests->topLevelItem(i)->setCheckState(0, state);
}

}  // namespace ostrel
