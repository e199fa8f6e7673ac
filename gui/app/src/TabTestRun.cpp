#include "ostrel/TabTestRun.h"

#include <QBasicTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTimerEvent>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "cclib/CCWMIAccess.h"
#include "gui/controls/DialogUnits.h"
#include "gui/controls/Resources.h"
#include "handlers/HandlerSupport.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/PageSupport.h"
#include "ostrel/Pages.h"
#include "ostrel/Program.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/WindowThread.h"
#include "platform/affinity.h"
#include "platform/com/ptr.h"
#include "platform/power.h"
#include "platform/process.h"

namespace ostrel {

namespace {

using gui::controls::CCColorStatic;
using gui::controls::CCHoverButton;
using platform::com::ComVariant;

constexpr const char* kDegree = "\u00b0";

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Value controls in the order of m_values.
constexpr int kValueIds[5] = {622, 608, 611, 623, 621};
int ValueSlot(int control) {
  for (int i = 0; i < 5; ++i) {
    if (kValueIds[i] == control)
      return i;
  }
  return -1;
}

// The hover button looks of the page: state bitmaps up, down, hover, disabled.
struct Look {
  int bitmaps[4];
  int title;
};
constexpr Look kCancelLook{{326, 329, 328, 327}, 60228};
constexpr Look kPauseLook{{334, 336, 335, 337}, 60227};
constexpr Look kContinueLook{{330, 333, 332, 331}, 60229};
constexpr Look kSkipLook{{338, 340, 339, 341}, 60230};

void LoadLook(CCHoverButton& button, const Look& look, QRect text_rect, int text_width) {
  CCHoverButton::Bitmaps bitmaps;
  bitmaps.up = QString::number(look.bitmaps[0]);
  bitmaps.down = QString::number(look.bitmaps[1]);
  bitmaps.hover = QString::number(look.bitmaps[2]);
  bitmaps.disabled = QString::number(look.bitmaps[3]);
  bitmaps.start_up = QStringLiteral("273");
  bitmaps.start_down = QStringLiteral("277");
  bitmaps.start_hover = QStringLiteral("275");
  bitmaps.start_disabled = QStringLiteral("279");
  bitmaps.end_up = QStringLiteral("274");
  bitmaps.end_down = QStringLiteral("278");
  bitmaps.end_hover = QStringLiteral("276");
  bitmaps.end_disabled = QStringLiteral("280");
  button.LoadBitmaps(bitmaps, text_rect, LoadText(look.title), text_width, false);
  button.SizeToContent();
}

// The 16-bit out-parameter of a method call; `fallback` when it is missing.
LONG OutNumber(const OutParameterMap& out, const char* name, LONG fallback) {
  auto found = out.find(name);
  return found != out.end() ? static_cast<SHORT>(VariantToNumber(found->second)) : fallback;
}

// A row whose test has ended: finished, or stopped (by the user's skip, a cancel or the service).
bool HasEnded(const CTestInfo& row) {
  return row.State() == kStateSkipped || row.State() == kStateFinished;
}

// The records of CKWO_TestInfo in the store at one moment: each by its instance, its test and
// its start, and whether every one has ended.
struct StoredRecords {
  std::set<std::tuple<LONG, QString, std::int64_t>> records;
  bool all_ended = true;
};

// What the store holds now; nothing when it cannot be read (no record at all is a reading).
std::optional<StoredRecords> ReadStoredRecords() {
  ScopedComApartment com;
  CTestInfoList rows;
  const HRESULT hr = rows.LoadFromWMI("SELECT * FROM CKWO_TestInfo ", kClassTestInfo);
  if (FAILED(hr) && !(hr == WBEM_E_NOT_AVAILABLE && rows.empty()))
    return std::nullopt;
  StoredRecords stored;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CTestInfo& row = rows.at(i);
    stored.records.emplace(row.TestInfoID(), row.GetTestName(), row.StartTime());
    stored.all_ended = stored.all_ended && HasEnded(row);
  }
  return stored;
}

// After a start that reports that it started no tool: whether the store holds records of that
// start's own, and only those. A start that reached the suite's tools removes an earlier run's
// records first, and its tools that could not start each leave one that says why; a start that
// was refused (another run goes on) or never arrived leaves the store as it was.
bool OnlyRecordsOfTheStart(const StoredRecords& before) {
  const std::optional<StoredRecords> now = ReadStoredRecords();
  if (!now || now->records.empty() || !now->all_ended)
    return false;
  return std::none_of(now->records.begin(), now->records.end(),
                      [&](const auto& record) { return before.records.contains(record); });
}

// The page window: Escape and Enter move the focus on instead of closing anything; help is
// handled and does nothing.
class RunWindow : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
      focusNextChild();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::WhatsThis)
      return true;
    return QWidget::event(event);
  }
};

}  // namespace

// The four timers of the page by their ids, on the interface thread.
class CTabTestRun::TimerTarget : public QObject {
 public:
  explicit TimerTarget(CTabTestRun& page) : m_page(page) {}
  void Start(int id, int period) { m_timers[id].start(period, this); }
  bool Kill(int id) {
    QBasicTimer& timer = m_timers[id];
    if (!timer.isActive())
      return false;
    timer.stop();
    return true;
  }

 protected:
  void timerEvent(QTimerEvent* event) override {
    for (auto& [id, timer] : m_timers) {
      if (timer.timerId() == event->timerId()) {
        m_page.OnTimer(id);
        return;
      }
    }
  }

 private:
  CTabTestRun& m_page;
  std::map<int, QBasicTimer> m_timers;
};

CTabTestRun::CTabTestRun() : m_timers(std::make_unique<TimerTarget>(*this)) {}

CTabTestRun::~CTabTestRun() {
  // The worker goes before the rows and flags it works on.
  StopWorker();
  KillTimers();
  if (m_bKeepAwake)
    SetThreadExecutionState(ES_CONTINUOUS);
}

// ---- The window.

QWidget* CTabTestRun::MakeWindow(QWidget* parent) {
  return new RunWindow(parent);
}

void CTabTestRun::Build(QWidget* window) {
  gui::controls::DialogUnits u(gui::controls::DialogUnits::DialogFont());
  SetPageColours(window);

  auto label = [&](int id, const QString& text, QRect place, QColor colour) {
    auto* l = new CCColorStatic(window);
    l->setObjectName(QString::number(id));
    l->setGeometry(place);
    l->SetColors(kPageBackground, false, colour);
    l->SetText(text);
    return l;
  };
  const QColor head(0, 64, 64);
  label(628, LoadText(60185), u.Rect(7, 3, 380, 10), head);
  m_listTests = new gui::controls::CCProgressListCtrl(window);
  m_listTests->setObjectName(QStringLiteral("617"));
  m_listTests->setGeometry(u.Rect(7, 14, 387, 118));
  m_listTests->setRootIsDecorated(false);
  m_listTests->setColumnCount(3);
  m_listTests->setHeaderLabels({LoadText(60002), LoadText(60003), LoadText(60004)});
  m_listTests->setColumnWidth(0, 250);
  m_listTests->setColumnWidth(1, 180);
  m_listTests->setColumnWidth(2, 118);
  m_listTests->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  m_listTests->headerItem()->setTextAlignment(2, Qt::AlignCenter);
  m_listTests->SetProgressColumn(1);
  m_listTests->setSelectionBehavior(QAbstractItemView::SelectRows);
  QObject::connect(m_listTests, &QTreeWidget::currentItemChanged, window,
                   [this](QTreeWidgetItem* item) {
                     if (item != nullptr && item->isSelected())
                       OnLvnItemchangedLtests(m_listTests->indexOfTopLevelItem(item));
                   });
  QObject::connect(m_listTests, &QTreeWidget::itemSelectionChanged, window, [this] {
    const QList<QTreeWidgetItem*> selected = m_listTests->selectedItems();
    if (!selected.isEmpty())
      OnLvnItemchangedLtests(m_listTests->indexOfTopLevelItem(selected.back()));
  });

  label(626, LoadText(60186), u.Rect(7, 137, 380, 10), head);
  const QString colon = QStringLiteral(":");
  label(606, LoadText(60191) + colon, u.Rect(12, 150, 100, 10), Qt::black);
  label(607, LoadText(60207) + colon, u.Rect(12, 162, 100, 10), Qt::black)->hide();
  label(610, LoadText(60201) + colon, u.Rect(12, 162, 100, 10), Qt::black);
  label(619, LoadText(60188) + colon, u.Rect(12, 184, 100, 10), Qt::black);
  const QColor blue(0, 0, 255);
  m_values[0] = label(622, QString(), u.Rect(115, 150, 240, 10), blue);
  m_values[1] = label(608, QStringLiteral("0/0"), u.Rect(115, 162, 240, 10), blue);
  m_values[1]->hide();
  // The current action may take two lines (a test names its device on the second).
  m_values[2] = label(611, QString(), u.Rect(115, 162, 240, 20), blue);
  m_values[3] = label(623, QString(), u.Rect(115, 184, 240, 10), blue);
  m_progress = new QProgressBar(window);
  m_progress->setObjectName(QStringLiteral("609"));
  m_progress->setGeometry(u.Rect(12, 198, 340, 9));
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_picture = new QLabel(window);
  m_picture->setObjectName(QStringLiteral("636"));
  m_picture->setGeometry(u.Rect(362, 152, 24, 24));

  label(627, LoadText(60187), u.Rect(7, 214, 380, 10), head);
  label(620, LoadText(60189) + colon, u.Rect(12, 228, 100, 10), Qt::black);
  m_values[4] = label(621, QString(), u.Rect(115, 228, 240, 10), blue);

  const QRect text_rect(QPoint(28, 4), QPoint(0, 25));
  m_btnCancel = new CCHoverButton(window);
  m_btnCancel->setObjectName(QStringLiteral("613"));
  LoadLook(*m_btnCancel, kCancelLook, text_rect, 120);
  m_btnCancel->move(u.X(7), u.Y(262));
  m_btnPause = new CCHoverButton(window);
  m_btnPause->setObjectName(QStringLiteral("612"));
  LoadLook(*m_btnPause, kPauseLook, text_rect, 120);
  m_btnPause->move(u.X(140), u.Y(262));
  m_btnSkip = new CCHoverButton(window);
  m_btnSkip->setObjectName(QStringLiteral("614"));
  LoadLook(*m_btnSkip, kSkipLook, text_rect, 120);
  m_btnSkip->move(u.X(270), u.Y(262));
  QObject::connect(m_btnCancel, &QAbstractButton::clicked, window,
                   [this] { OnBnClickedBcancel(); });
  QObject::connect(m_btnPause, &QAbstractButton::clicked, window, [this] { OnBnClickedBpause(); });
  QObject::connect(m_btnSkip, &QAbstractButton::clicked, window, [this] { OnBnClickedBskip(); });
}

void CTabTestRun::OnDestroy() {
  StopWorker();
  KillTimers();
  m_pCurrentTestInfo = nullptr;
  m_listTests = nullptr;
  m_progress = nullptr;
  m_picture = nullptr;
  for (CCColorStatic*& value : m_values)
    value = nullptr;
  m_btnCancel = m_btnPause = m_btnSkip = nullptr;
}

QString CTabTestRun::ValueText(int control) const {
  const int slot = ValueSlot(control);
  return slot >= 0 && m_values[slot] != nullptr ? m_values[slot]->GetText() : QString();
}

bool CTabTestRun::Visible() const {
  return Window() != nullptr && Window()->isVisible();
}

void CTabTestRun::InitButtons() {
  for (CCHoverButton* button : {m_btnCancel, m_btnPause, m_btnSkip}) {
    if (button != nullptr)
      DisableButton(*button);
  }
}

void CTabTestRun::LoadPauseButton(bool paused) {
  if (m_btnPause == nullptr)
    return;
  LoadLook(*m_btnPause, paused ? kContinueLook : kPauseLook, QRect(QPoint(28, 5), QPoint(0, 25)),
           110);
}

// ---- A run: load, start, end.

void CTabTestRun::Empty() {
  m_ConfigFile.clear();
  m_RunningItems.clear();
  m_nActiveSign = 0;
  m_nActiveSignStep = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
    m_TestInfoList.MakeEmpty();
    m_rowsWithTestInfo.clear();
  }
  m_pCurrentTestInfo = nullptr;
  m_ElapsedSeconds = 0;
  m_LastSampleTime = 0;
  m_PauseTime = 0;
  m_bTestInfoSeen.store(false);
  m_bPolling.store(false);
  m_bRunning.store(false);
}

HRESULT CTabTestRun::Load(const QString& par_ConfigFile) {
  handlers::CMethodTrace trace(5, "CTabTestRun::Load");
  trace.Enter("%s", par_ConfigFile.toUtf8().constData());
  // The worker of the last run ends its last pass before this run's rows exist.
  StopWorker();
  KillTimers();
  Empty();
  m_ConfigFile = par_ConfigFile;
  m_bStopRequested = false;
  m_rowsCancelled.clear();
  m_bStartFailed = false;
  m_nIsRunningFailures = 0;
  // A new run starts unpaused and not cancelled, whatever the last one ended in.
  if (m_bPaused) {
    m_bPaused = false;
    LoadPauseButton(false);
  }
  if (m_pages != nullptr && m_pages->result)
    m_pages->result->m_bCanceled = false;
  HRESULT hr = LoadTestInfoList();
  if (SUCCEEDED(hr)) {
    hr = SyncTestInfoListWithGUI();
    m_bRunning.store(true);
    m_bPolling.store(true);
    InitButtons();
    m_LastSampleTime = Now();
  }
  return trace.LeaveHr(hr);
}

HRESULT CTabTestRun::LoadTestInfoList() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
    if (m_listTests != nullptr)
      m_listTests->DeleteAllItems();
    m_TestInfoList.MakeEmpty();
    m_rowsWithTestInfo.clear();
    m_pCurrentTestInfo = nullptr;
    m_RunningItems.clear();
  }
  QByteArray query;
  if (!CTestInfoList::SuiteConfigQuery(m_TestSuite, m_ConfigFile, Program().language, true,
                                       &query))
    return E_INVALIDARG;
  // Nothing else reads the list meanwhile: the worker has ended and the timers are off.
  const HRESULT hr = RunBesideWindow([this, &query] {
    ScopedComApartment com;
    std::lock_guard<std::recursive_mutex> rows(m_TestInfoList.Lock());
    return m_TestInfoList.LoadFromWMI(query.constData(), kClassTestSuiteConfig);
  });
  HRF(hr, "m_TestInfoList.LoadFromWMI(%s)", query.constData());
  return hr;
}

HRESULT CTabTestRun::Start() {
  handlers::CMethodTrace trace(3, "CTabTestRun::Start");
  trace.Enter("%s", "");
  m_bKeepAwake = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED |
                                         ES_AWAYMODE_REQUIRED) != 0;
  const std::optional<StoredRecords> before = RunBesideWindow(ReadStoredRecords);
  HRESULT hr = StartConfig();
  if (FAILED(hr) && before && RunBesideWindow([&] { return OnlyRecordsOfTheStart(*before); })) {
    // The run went as far as its tools, none of which could start: it is polled and shown as
    // any run, each of its tools with the reason its record gives.
    gg_trace.Trace(3, trace.function(), "Internal",
                   "no tool of the suite started; their records say why", "");
    hr = S_FALSE;
  }
  if (FAILED(hr)) {
    // Nothing was started: no worker that would show the last run's instances as this one and
    // no lock that keeps the machine awake. The timers' first tick ends the run, with no
    // result rather than the last run's.
    m_bStartFailed = true;
    m_bPolling.store(false);
    m_bRunning.store(false);
    if (m_bKeepAwake)
      SetThreadExecutionState(ES_CONTINUOUS);
    m_bKeepAwake = false;
    SetTimers();
    return trace.LeaveHr(hr);
  }
  StartWorker();
  SetTimers();
  return trace.LeaveHr(hr);
}

void CTabTestRun::StartWorker() {
  StopWorker();
  {
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_bStopWorker = false;
    m_bPollNow = false;
  }
  m_pWorkerThread = std::thread([this] { WMIWorkerThread(); });
}

HRESULT CTabTestRun::StartConfig() {
  // A suite's start may take long (a serial suite waits for its first tool): the windows go on
  // drawing and the waiting page moves its sign meanwhile.
  return RunBesideWindow([this] { return CallStart(); });
}

HRESULT CTabTestRun::CallStart() const {
  ScopedComApartment com;
  CCWMIAccess access(CCLibRevision::kNewer);
  HRESULT hr = access.ConnectToNamespace(kSuiteNamespace);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CTabTestRun::StartConfig", "Internal",
                   "Connection to Namespace root\\QEVV1 failed", "0x%08x",
                   static_cast<unsigned>(hr));
    return hr;
  }
  OutParameterMap out;
  hr = access.ExecuteMethod("CKWO_TestSuiteConfig", "Start", &out, 2,
                            MethodParameter("ConfigFile", ComVariant(m_ConfigFile.toStdWString())),
                            MethodParameter("TestSuite", ComVariant(m_TestSuite.toStdWString())));
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CTabTestRun::StartConfig", "Internal",
                   "CKWO_TestSuiteConfig Method: Start  failed", "0x%08x",
                   static_cast<unsigned>(hr));
    return hr;
  }
  return OutNumber(out, "ReturnValue", 0) == 0 ? E_FAIL : hr;
}

HRESULT CTabTestRun::ExecWMIMethod(const char* path, const char* method) {
  return RunBesideWindow([path, method] {
    ScopedComApartment com;
    CCWMIAccess access(CCLibRevision::kNewer);
    HRESULT hr = access.ConnectToNamespace(kSuiteNamespace);
    if (FAILED(hr))
      return hr;
    OutParameterMap out;
    hr = access.ExecuteMethod(path, method, &out, 0);
    if (hr == S_OK && OutNumber(out, "ReturnValue", 1) == 0)
      return E_FAIL;
    return hr;
  });
}

BOOL CTabTestRun::TestSuiteIsRunning() {
  // Until the first test shows up the suite counts as running, unless the user stopped it.
  if (!m_bTestInfoSeen.load() && !m_bStopRequested.load())
    return TRUE;
  CCWMIAccess access(CCLibRevision::kNewer);
  OutParameterMap out;
  HRESULT hr = access.ConnectToNamespace(kSuiteNamespace);
  if (SUCCEEDED(hr))
    hr = access.ExecuteMethod("CKWO_TestSuiteConfig", "IsRunning", &out, 0);
  if (FAILED(hr) || out.find("IsRunning") == out.end()) {
    // A failing call counts as running, for a bounded time: then the run has ended.
    HRF(FAILED(hr) ? hr : E_FAIL, "CKWO_TestSuiteConfig Method: IsRunning");
    return ++m_nIsRunningFailures < m_nIsRunningFailuresAllowed ? TRUE : FALSE;
  }
  m_nIsRunningFailures = 0;
  return OutNumber(out, "IsRunning", 1) != 0 ? TRUE : FALSE;
}

void CTabTestRun::WMIWorkerThread() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr == S_OK) {
    while (m_bPolling.load()) {
      // One poll a second, counted from the start of each: what the tests wrote is read first
      // and drawn at once, and whether the suite still runs is asked after it; the run ends
      // only after a last read of its final rows.
      const auto started = std::chrono::steady_clock::now();
      UpdateTestInfoList();
      const bool running = TestSuiteIsRunning();
      if (!running) {
        UpdateTestInfoList();
        m_bPolling.store(false);
        m_bRunning.store(false);
      }
      m_nLastPassMs.store(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));
      ++m_nPolls;
      QMetaObject::invokeMethod(
          m_timers.get(), [this] { OnPollRead(); }, Qt::QueuedConnection);
      std::unique_lock<std::mutex> lock(m_wakeLock);
      const bool stop = m_wake.wait_until(lock, started + std::chrono::milliseconds(kPollMs), [this] {
        return m_bStopWorker || m_bPollNow;
      });
      m_bPollNow = false;
      if (stop && m_bStopWorker)
        break;
    }
  }
  if (SUCCEEDED(hr))
    CoUninitialize();
}

void CTabTestRun::PollNow() {
  {
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_bPollNow = true;
  }
  m_wake.notify_all();
}

void CTabTestRun::OnPollRead() {
  if (!m_bTimersActive)
    return;
  SyncTestInfoListWithGUI();
  if (!m_bRunning.load() && !WindowThreadWaiting())
    EndTestRun();
}

bool CTabTestRun::StopWorker() {
  if (!m_pWorkerThread.joinable())
    return true;
  {
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_bStopWorker = true;
  }
  m_wake.notify_all();
  // A pass in progress ends by itself: each of its WMI calls is bounded.
  m_pWorkerThread.join();
  return true;
}

HRESULT CTabTestRun::UpdateTestInfoList() {
  CCWMIAccess access(CCLibRevision::kNewer);
  HRESULT hr = access.ConnectToNamespace(kSuiteNamespace);
  if (SUCCEEDED(hr))
    hr = access.ExecuteQuery("SELECT * FROM CKWO_TestInfo WHERE TestName <> 'KrellinResult' ");
  // The rows a complete pass found; a row whose instances are gone has ended.
  std::vector<const CTestInfo*> seen;
  if (hr == WBEM_E_NOT_AVAILABLE) {
    EndRowsNotSeen(seen);
    return hr;
  }
  if (SUCCEEDED(hr))
    hr = access.ResetInstanceEnumerator();
  if (FAILED(hr)) {
    gg_trace.Trace(4, "CTabTestRun::UpdateTestInfoList", "Internal",
                   "no instances found in CKWO_TestInfo:", "0x%08x, hReturn: 0x%08x",
                   static_cast<unsigned>(GetLastError()), static_cast<unsigned>(hr));
    return hr;
  }
  m_bTestInfoSeen.store(true);
  HRESULT next = S_OK;
  do {
    hr = access.BeginPropertyEnumeration();
    if (HRF(hr, "objAccess.BeginPropertyEnumeration()"))
      return hr;
    {
      std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
      if (CTestInfo* row = m_TestInfoList.SearchElementByToolName(access); row != nullptr) {
        hr = row->Update(kClassTestInfo, access);
        if (HRF(hr, "pTestInfo->Update(CKWO_TestInfo)"))
          return hr;
        seen.push_back(row);
        m_rowsWithTestInfo.insert(row);
      } else {
        auto fresh = std::make_unique<CTestInfo>();
        hr = fresh->Init(static_cast<int>(m_TestInfoList.size()), kClassTestInfo, access);
        if (HRF(hr, "pTestInfo->Init(CKWO_TestInfo)"))
          return hr;
        m_TestInfoList.GetAndSetTestAreaByToolName(*fresh);
        seen.push_back(fresh.get());
        m_rowsWithTestInfo.insert(fresh.get());
        m_TestInfoList.Append(std::move(fresh));
      }
    }
    hr = access.EndPropertyEnumeration();
    if (HRF(hr, "objAccess.EndPropertyEnumeration()"))
      return hr;
    next = access.GetNextWMIInstanceInEnumerator();
  } while (SUCCEEDED(next));
  if (next == WBEM_E_NOT_AVAILABLE)
    EndRowsNotSeen(seen);
  return hr;
}

void CTabTestRun::EndRowsNotSeen(const std::vector<const CTestInfo*>& seen) {
  std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
  m_rowsWithTestInfo.insert(seen.begin(), seen.end());
  for (std::size_t i = 0; i < m_TestInfoList.size(); ++i) {
    CTestInfo& row = m_TestInfoList.at(i);
    const int state = row.State();
    // A test that has not started yet has no instance: it is waiting, not ended.
    if (state == kStateSkipped || state == kStateFinished || !m_rowsWithTestInfo.contains(&row) ||
        std::find(seen.begin(), seen.end(), &row) != seen.end())
      continue;
    row.SetState(kStateFinished);
  }
}

HRESULT CTabTestRun::EndTestRun() {
  KillTimers();
  m_bPolling.store(false);
  m_bRunning.store(false);
  // The list shows the rows' final states, also those read after the last timer's update.
  SyncTestInfoListWithGUI();
  return EndConfig();
}

HRESULT CTabTestRun::EndConfig() {
  handlers::CMethodTrace trace(3, "CTabTestRun::EndConfig");
  trace.Enter("%s", "");
  SetThreadExecutionState(ES_CONTINUOUS);
  m_bKeepAwake = false;
  SavePageScreenshot(Window(), QStringLiteral("run"));
  // The result page says "cancelled" only for a run that the cancel cut short.
  if (m_pages != nullptr && m_pages->result && m_pages->result->m_bCanceled && !CancelCutTheRun())
    m_pages->result->m_bCanceled = false;
  HRESULT hr = S_OK;
  if (m_pages != nullptr && m_bStartFailed) {
    m_pages->result->ShowNoResult();
    hr = E_FAIL;
  } else if (m_pages != nullptr) {
    hr = m_pages->result->Load();
    m_pages->result->ShowWindow(true);
  }
  ShowWindow(false);
  if (m_pages != nullptr) {
    if (m_pages->navigation)
      ReleaseNavigation(*m_pages->navigation);
    SavePageScreenshot(m_pages->result->Window(), QStringLiteral("result"));
    // An unattended run ends with its result.
    if (CommandLine().m_bUnattended && m_pages->dialog != nullptr)
      QMetaObject::invokeMethod(m_pages->dialog, "close", Qt::QueuedConnection);
  }
  return trace.LeaveHr(hr);
}

// ---- Drawing.

HRESULT CTabTestRun::SyncTestInfoListWithGUI() {
  if (m_listTests == nullptr)
    return S_OK;
  std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
  const QString running_before = m_RunningItems;
  bool work_left = false, rows = false;
  int selected = -1;
  for (QTreeWidgetItem* item : m_listTests->selectedItems())
    selected = m_listTests->indexOfTopLevelItem(item);
  for (std::size_t i = 0; i < m_TestInfoList.size(); ++i) {
    CTestInfo& row = m_TestInfoList.at(i);
    const QString name = row.GetShownName();
    // A test the service ended itself (it ended unexpectedly, or never started) was not
    // skipped: that word is for the user's skip.
    const std::optional<ServiceEnding> ending =
        row.State() == kStateSkipped ? ServiceEndingOf(row.GetAction()) : std::nullopt;
    const QString state =
        LoadText(ending ? ending->state : 61000 + static_cast<unsigned>(row.State()));
    CheckRunningItems(row.ListIndex(), row.State());
    work_left = work_left || !HasEnded(row);
    rows = true;
    if (row.Synced())
      continue;
    int item = row.ListIndex();
    if (item >= 0 && item < m_listTests->GetItemCount()) {
      m_listTests->topLevelItem(item)->setText(0, name);
      if (auto* entry = m_listTests->Lookup(item); entry != nullptr && entry->m_progress != nullptr)
        entry->m_progress->setValue(row.Progress());
    } else {
      item = m_listTests->InsertItem({name});
      m_listTests->InsertProgress(item);
    }
    m_listTests->topLevelItem(item)->setText(2, state);
    m_listTests->topLevelItem(item)->setTextAlignment(2, Qt::AlignCenter);
    if (item == selected) {
      m_pCurrentTestInfo = &row;
      SyncTestDetailsWithGUI();
    }
    row.SetSynced(true);
  }
  // Once every test has ended there is nothing left to cancel, though the suite may still take a
  // few seconds to say it has ended.
  if (m_btnCancel != nullptr && m_bTimersActive && !m_bStopRequested.load()) {
    if (work_left || !rows)
      EnableButton(*m_btnCancel);
    else
      DisableButton(*m_btnCancel);
  }
  if (selected < 0) {
    if (m_listTests->GetItemCount() > 0) {
      m_listTests->setFocus();
      m_listTests->topLevelItem(0)->setSelected(true);
      m_listTests->setCurrentItem(m_listTests->topLevelItem(0));
    }
  } else if (m_RunningItems != running_before) {
    const int last = GetLastRunningItem();
    if (last != 0 && last < m_listTests->GetItemCount()) {
      m_listTests->clearSelection();
      m_listTests->topLevelItem(last)->setSelected(true);
    }
  }
  return S_OK;
}

void CTabTestRun::CheckRunningItems(int number, int state) {
  const QString token =
      QString::fromUtf8(kDegree) + QString::number(number) + QString::fromUtf8(kDegree);
  if (state == kStateRunning) {
    if (!m_RunningItems.contains(token))
      m_RunningItems.prepend(token);
  } else {
    m_RunningItems.remove(token);
  }
}

int CTabTestRun::GetLastRunningItem() const {
  if (m_RunningItems.isEmpty())
    return 0;
  const int second = m_RunningItems.indexOf(QString::fromUtf8(kDegree), 1);
  if (second < 0)
    return 0;
  return m_RunningItems.mid(1, second - 1).toInt();
}

void CTabTestRun::OnLvnItemchangedLtests(int item) {
  SyncTestDetailsWithGUI(item);
}

void CTabTestRun::SyncTestDetailsWithGUI(int item) {
  std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
  m_pCurrentTestInfo = m_TestInfoList.GetItem(item);
  SyncTestDetailsWithGUI();
}

void CTabTestRun::SyncTestDetailsWithGUI() {
  std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
  CTestInfo* row = m_pCurrentTestInfo;
  if (row == nullptr || m_values[0] == nullptr)
    return;
  m_values[0]->SetText(row->GetShownName());
  m_progress->setValue(static_cast<int>(row->Progress()));
  m_values[2]->SetText(ShownAction(row->GetAction()));
  const int state = row->State();
  // With no request of the user's pending, the pause button offers what the service's state
  // of the row calls for: "Continue" for a paused test, "Pause" for a running one.
  if (!row->AsyncStateChange() && (state == kStateRunning || state == kStatePaused) &&
      m_bPaused != (state == kStatePaused)) {
    m_bPaused = state == kStatePaused;
    LoadPauseButton(m_bPaused);
  }
  // Once the run is being cancelled, nothing of it is paused or skipped any more.
  if (m_bStopRequested.load() || row->AsyncStateChange() ||
      (state != kStateRunning && state != kStatePaused)) {
    DisableButton(*m_btnPause);
    DisableButton(*m_btnSkip);
  } else {
    EnableButton(*m_btnPause);
    EnableButton(*m_btnSkip);
  }
  m_PauseTime = state == kStatePaused ? Now() : 0;
}

QString CTabTestRun::GetElapsedTime() {
  const std::int64_t now = Now();
  if (m_PauseTime == 0 && now > m_LastSampleTime)
    m_ElapsedSeconds += now - m_LastSampleTime;
  m_LastSampleTime = now;
  return FormatElapsed(m_ElapsedSeconds);
}

void CTabTestRun::ChangeActiveSign(int state) {
  int bitmap = 0;
  if (state == kStateRunning) {
    if (m_nActiveSign < 0 || m_nActiveSign > 7)
      m_nActiveSign = -1;
    if (m_nActiveSignStep != 1 && m_nActiveSignStep != -1)
      m_nActiveSignStep = 1;
    m_nActiveSign += m_nActiveSignStep;
    if (m_nActiveSign >= 7)
      m_nActiveSignStep = -1;
    else if (m_nActiveSign <= 0)
      m_nActiveSignStep = 1;
    bitmap = 342 + m_nActiveSign;
  }
  m_nShownSign = bitmap;
  if (m_picture != nullptr)
    m_picture->setPixmap(bitmap != 0 ? gui::controls::LoadBitmapResource(bitmap) : QPixmap());
}

// ---- Timers.

void CTabTestRun::TimerStart(int id, int period) {
  m_timers->Start(id, period);
}

bool CTabTestRun::TimerKill(int id) {
  return m_timers->Kill(id);
}

void CTabTestRun::SetTimers() {
  m_bTimersActive = true;
  TimerStart(TIMER_GUI_UPDATE_FORCE, TIMER_GUI_UPDATE_FORCE_ELAPSE);
  TimerStart(TIMER_GUI_UPDATE, TIMER_GUI_UPDATE_ELAPSE);
  TimerStart(TIMER_ACTIVESIGN_UPDATE, TIMER_ACTIVESIGN_UPDATE_ELAPSE);
  TimerStart(TIMER_ELAPSED_UPDATE, TIMER_ELAPSED_UPDATE_ELAPSE);
  if (m_btnCancel != nullptr)
    ReleaseButton(*m_btnCancel);
}

void CTabTestRun::KillTimers() {
  struct Named {
    int id;
    const char* failure;
  };
  static constexpr Named kTimers[] = {
      {TIMER_GUI_UPDATE_FORCE, "KillTimer(TIMER_GUI_UPDATE_FORCE) failed"},
      {TIMER_GUI_UPDATE, "KillTimer(TIMER_GUI_UPDATE) failed"},
      {TIMER_ACTIVESIGN_UPDATE, "KillTimer(TIMER_ACTIVESIGN_UPDATE) failed"},
      {TIMER_ELAPSED_UPDATE, "KillTimer(TIMER_ELAPSED_UPDATE) failed"},
  };
  for (const Named& timer : kTimers) {
    if (!TimerKill(timer.id))
      gg_trace.Trace(1, "CTabTestRun::KillTimers", "Internal", timer.failure, "");
  }
  m_bTimersActive = false;
}

void CTabTestRun::OnTimer(int id) {
  if (!m_bTimersActive)
    return;
  switch (id) {
    case TIMER_GUI_UPDATE_FORCE:
      TimerKill(TIMER_GUI_UPDATE_FORCE);
      SyncTestInfoListWithGUI();
      break;
    case TIMER_GUI_UPDATE:
      SyncTestInfoListWithGUI();
      break;
    case TIMER_ACTIVESIGN_UPDATE: {
      std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
      if (m_pCurrentTestInfo != nullptr)
        ChangeActiveSign(m_pCurrentTestInfo->State());
      break;
    }
    case TIMER_ELAPSED_UPDATE: {
      std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
      if (m_pCurrentTestInfo != nullptr && m_values[3] != nullptr)
        m_values[3]->SetText(m_pCurrentTestInfo->GetElapsedTime());
      if (m_values[4] != nullptr)
        m_values[4]->SetText(GetElapsedTime());
      break;
    }
    default:
      break;
  }
  // While a button's request is waited for, the page draws on; the run ends once it has returned.
  if (!m_bRunning.load() && !WindowThreadWaiting())
    EndTestRun();
}

// ---- Buttons.

void CTabTestRun::OnBnClickedBpause() {
  m_bPaused = !m_bPaused;
  const char* method = m_bPaused ? "Pause" : "Resume";
  LoadPauseButton(m_bPaused);
  if (Window() != nullptr)
    Window()->update();
  {
    std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
    if (m_pCurrentTestInfo != nullptr)
      m_pCurrentTestInfo->SetAsyncStateChange(true);
  }
  const bool failed = HRF(ExecWMIMethod("CKWO_TestSuiteConfig", method),
                          "ExecWMIMethod(CKWO_TestSuiteConfig, %s)", method);
  PollNow();
  if (m_btnPause != nullptr)
    DisableButton(*m_btnPause);
  if (failed) {
    // Nothing will change for the request: the buttons go back to what the row's state says.
    {
      std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
      if (m_pCurrentTestInfo != nullptr)
        m_pCurrentTestInfo->SetAsyncStateChange(false);
    }
    m_bPaused = !m_bPaused;
    LoadPauseButton(m_bPaused);
    SyncTestDetailsWithGUI();
  }
}

void CTabTestRun::OnBnClickedBskip() {
  if (m_bPaused) {
    m_bPaused = false;
    if (m_btnPause != nullptr)
      DisableButton(*m_btnPause);
    LoadPauseButton(false);
  }
  LONG id = -1;
  {
    std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
    if (m_pCurrentTestInfo != nullptr) {
      m_pCurrentTestInfo->SetAsyncStateChange(true);
      id = m_pCurrentTestInfo->TestInfoID();
    }
  }
  if (id >= 0) {
    const QByteArray path = QStringLiteral("CKWO_TestManager.ID=%1").arg(id).toUtf8();
    HRF(ExecWMIMethod(path.constData(), "Stop"), "ExecWMIMethod(%s, Stop)", path.constData());
    PollNow();
    TimerStart(TIMER_GUI_UPDATE_FORCE, TIMER_GUI_UPDATE_FORCE_ELAPSE);
  }
  if (m_btnSkip != nullptr)
    DisableButton(*m_btnSkip);
}

bool CTabTestRun::CancelCutTheRun() {
  std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
  for (int index : m_rowsCancelled) {
    const CTestInfo* row = m_TestInfoList.GetItem(index);
    if (row != nullptr && row->State() != kStateFinished)
      return true;
  }
  return false;
}

void CTabTestRun::OnBnClickedBcancel() {
  InitButtons();
  {
    // What the cancel can still cut short: the tests that had not ended when it came. Once every
    // test has ended the run ends by itself as it went; a cancel then changes nothing.
    std::lock_guard<std::recursive_mutex> lock(m_TestInfoList.Lock());
    m_rowsCancelled.clear();
    for (std::size_t i = 0; i < m_TestInfoList.size(); ++i) {
      const CTestInfo& row = m_TestInfoList.at(i);
      if (!HasEnded(row))
        m_rowsCancelled.push_back(row.ListIndex());
    }
    if (m_rowsCancelled.empty() && m_TestInfoList.size() > 0) {
      gg_trace.Trace(3, "CTabTestRun::OnBnClickedBcancel", "Internal",
                     "Every test has ended: nothing to cancel", "");
      return;
    }
  }
  if (m_pages != nullptr && m_pages->result)
    m_pages->result->m_bCanceled = true;
  if (m_bPolling.load()) {
    m_bStopRequested.store(true);
    const HRESULT hr = ExecWMIMethod("CKWO_TestSuiteConfig", "Stop");
    if (HRF(hr, "ExecWMIMethod(CKWO_TestSuiteConfig, Stop)"))
      EndTestRun();
    else
      PollNow();
    return;
  }
  const bool was_visible = Visible();
  ShowWindow(false);
  if (was_visible) {
    // Ended here: no later tick ends it again and brings the result page back.
    if (m_bTimersActive)
      KillTimers();
    EndConfig();
  }
}

}  // namespace ostrel
