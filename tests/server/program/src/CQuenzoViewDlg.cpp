// The main dialog of the server management test.
#include "quenzo/program/CQuenzoViewDlg.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedLayout>
#include <QTabBar>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>

#include "platform/checked_dir.h"
#include "quenzo/program/CQuenzoViewApp.h"
#include "testprog/AboutBox.h"
#include "testprog/DialogPost.h"
#include "testprog/QtTimerHost.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace quenzo::program {
namespace {

// Builds the dialog's window and brings text to it from other threads. Calls that add lines or set
// fields put an entry into m_Outputs under a mutex and post an event; DeliverOutputs then moves
// the entries into the widgets on the dialog's thread. RunModal starts with OnInitDialog, which
// switches the events on, makes the dialog the engine's view and starts the scan thread and a
// one-second timer. The timer watches the handler link for a stop or a pause, and a pause is
// waited out on a second thread. After the loop both threads are joined before the last output is
// delivered.
constexpr const char* kClearCaption = "NTQuenzo.exe";
constexpr const char* kClearQuestion =
    "Do you really want to clear all entries of the critical and non-critical messagelog ?";

// The three types are registered together at the first call and stay the same from then on; the
// static makes that first call safe from several threads. The index must be 0 to 2, as it isn't
// checked.
QEvent::Type PostedType(int index) {
  static const QEvent::Type types[] = {static_cast<QEvent::Type>(QEvent::registerEventType()),
                                       static_cast<QEvent::Type>(QEvent::registerEventType()),
                                       static_cast<QEvent::Type>(QEvent::registerEventType())};
  return types[index];
}
QEvent::Type OutputEvent() {
  return PostedType(0);
}
QEvent::Type ResumedEvent() {
  return PostedType(1);
}
QEvent::Type QuitEvent() {
  return PostedType(2);
}

std::string Title() {
  return std::string("Quenzo - Version ") + GetFileVersionString();
}

std::string EventsText(bool enabled) {
  return std::string("Events ") + (enabled ? "enabled" : "disabled");
}

// The information fields: label, control id.
const std::pair<const char*, int> kInfoFields[] = {
    {"Serial number:", kFieldSerial},        {"Product number:", kFieldProduct},
    {"Cabinet model:", kFieldModel},         {"Chassis model:", kFieldChassis},
    {"Controller model:", kFieldController}, {"Controller firmware:", kFieldFirmware},
    {"System board:", kFieldBoard},          {"BIOS version:", kFieldBios},
    {"Keelwatch version:", kFieldVersion},   {"Storage extensions:", kFieldStorage},
};

}  // namespace

CQuenzoViewDlg::CQuenzoViewDlg(CQuenzoViewApp& app, QWidget* parent)
    : ProgramDialog(parent), m_App(app), m_pTimers(app.Environment().timers) {
  setObjectName(QStringLiteral("Quenzo"));
  if (m_pTimers == nullptr) {
    m_pOwnTimers = std::make_unique<testprog::QtTimerHost>(this);
    m_pTimers = m_pOwnTimers.get();
  }
  m_pTimers->Attach(this);

  auto* layout = new QVBoxLayout(this);
  auto* menu_bar = new QMenuBar(this);
  QAction* about = menu_bar->addMenu(QStringLiteral("&?"))->addAction(QStringLiteral("&About"));
  connect(about, &QAction::triggered, this, [this] { ShowAbout(); });
  layout->setMenuBar(menu_bar);

  auto* info = new QGroupBox(this);
  auto* info_layout = new QGridLayout(info);
  auto* info_caption = new QLabel(QStringLiteral("Server information"), info);
  info_caption->setObjectName(testprog::ControlName(IDC_INFO_CAPTION));
  info_caption->setStyleSheet(QStringLiteral("color: white; background: #4a5a78; padding: 2px;"));
  info_layout->addWidget(info_caption, 0, 0, 1, 4);
  int index = 0;
  for (const auto& [label, id] : kInfoFields) {
    // Two fields share a row below the caption in row 0. Index 3, for example, gives row 1 + 3 / 2
    // = 2 and column 2 * 1 = 2, with its value in column 3.
    const int row = 1 + index / 2;
    const int column = 2 * (index % 2);
    info_layout->addWidget(new QLabel(QString::fromUtf8(label), info), row, column);
    auto* value = new QLabel(info);
    value->setObjectName(testprog::ControlName(id));
    value->setStyleSheet(QStringLiteral("color: blue;"));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    info_layout->addWidget(value, row, column + 1);
    m_Fields[id] = value;
    ++index;
  }
  layout->addWidget(info);

  auto* caption = new QLabel(QStringLiteral("Errors and events of the server management"), this);
  caption->setObjectName(testprog::ControlName(IDC_LIST_CAPTION));
  caption->setStyleSheet(QStringLiteral("color: red;"));
  layout->addWidget(caption);
  m_pTabs = new QTabBar(this);
  m_pTabs->setObjectName(testprog::ControlName(IDC_TABS));
  m_pTabs->addTab(QStringLiteral("Errors filtered by Quenzo.ini"));
  m_pTabs->addTab(QStringLiteral("All errors and events"));
  // Connected after the tabs are added: the first addTab already changes the current index, and
  // SelectTab would then use m_pLists while it is still null.
  connect(m_pTabs, &QTabBar::currentChanged, this, [this](int tab) { SelectTab(tab); });
  layout->addWidget(m_pTabs);
  m_pLists = new QStackedLayout;
  m_pFiltered = new QListWidget(this);
  m_pFiltered->setObjectName(testprog::ControlName(IDC_FILTERED_LIST));
  m_pAll = new QListWidget(this);
  m_pAll->setObjectName(testprog::ControlName(IDC_ALL_LIST));
  // The order must match the tabs, since SelectTab uses the same index for both: 0 the filtered
  // list, 1 the full one.
  m_pLists->addWidget(m_pFiltered);
  m_pLists->addWidget(m_pAll);
  layout->addLayout(m_pLists, 1);

  // Both labels go into m_Fields too, so that SetField reaches them by id just as it does the
  // information fields.
  for (int id : {IDC_EVENTS_STATE, static_cast<int>(kFieldStatus)}) {
    auto* label = new QLabel(this);
    label->setObjectName(testprog::ControlName(id));
    layout->addWidget(label);
    m_Fields[id] = label;
  }
  auto* buttons = new QHBoxLayout;
  m_pClear = new QPushButton(QStringLiteral("Clear critical and non critical error log"), this);
  m_pClear->setObjectName(testprog::ControlName(IDC_CLEAR));
  connect(m_pClear, &QPushButton::clicked, this, [this] { OnClear(); });
  m_pExit = new QPushButton(QStringLiteral("Exit"), this);
  m_pExit->setObjectName(testprog::ControlName(IDC_EXIT));
  m_pExit->setDefault(true);
  connect(m_pExit, &QPushButton::clicked, this, [this] { OnOK(); });
  buttons->addWidget(m_pClear);
  buttons->addStretch(1);
  buttons->addWidget(m_pExit);
  layout->addLayout(buttons);
  resize(760, 560);
}

// The view is taken from the engine after the threads are joined, because a running scan may still
// write to it. The application's engine and client must outlive the dialog.
CQuenzoViewDlg::~CQuenzoViewDlg() {
  DetachPosts();
  m_pTimers->KillTimer(kTimerId);
  m_pTimers->Attach(nullptr);
  JoinThreads();
  m_App.Engine().SetView(nullptr);
  // The dialog's end switches the events off (on the thread that subscribed).
  m_App.Client().EnableEvents(false);
}

// May run twice, from RunModal and from the destructor: a joined thread is no longer joinable, so
// the second call does nothing.
void CQuenzoViewDlg::JoinThreads() {
  // The scan's requests are bounded by the call time-out; a pause ends with the program's quit
  // event.
  if (m_ScanThread.joinable())
    m_ScanThread.join();
  // The thread may be waiting for a pause that the handler has not ended. Without the quit before
  // it, the join could last as long as that pause.
  if (m_ResumeThread.joinable()) {
    toolclient::ToolProgram::Instance().Quit();
    m_ResumeThread.join();
  }
}

// The returned function posts an event instead of ending the dialog itself, so the status client
// can call it from its own thread; OnPosted does the rest.
std::function<void()> CQuenzoViewDlg::QuitRequest() {
  return PostRequest(QuitEvent());
}

// Lines queued after the loop has ended have no loop left to deliver their events. They are
// therefore delivered by hand, and after the join, when the scan can add no more.
int CQuenzoViewDlg::RunModal() {
  int result = RunModalAfter([this] { OnInitDialog(); });
  m_bClosing = true;
  JoinThreads();
  DeliverOutputs();
  return result;
}

void CQuenzoViewDlg::OnInitDialog() {
  setWindowTitle(QString::fromStdString(Title()));
  SelectTab(0);
  m_bEvents = m_App.Client().EnableEvents(true);
  if (!m_bEvents) {
    std::printf("COM server events could not be established (%s)!\n",
                FormatErrorText(m_App.Client().GetLastResult()));
    std::fflush(stdout);
  }
  m_App.Engine().SetRecordSubTest(1, "waiting for Server Management Events ... ");
  EventsState(m_bEvents);
  // Set before the scan starts, so that its first lines already have a view to go to.
  m_App.Engine().SetView(this);
  // Set before the thread exists: set afterwards, it could overwrite the false of a scan that had
  // already ended and stay true.
  m_bScanRunning = true;
  m_ScanThread = std::thread([this] {
    m_App.Engine().ScanServer(true, true);
    m_bScanRunning = false;
  });
  m_pTimers->SetTimer(kTimerId, 1000);
  if (m_App.Environment().on_dialog)
    m_App.Environment().on_dialog(*this);
}

void CQuenzoViewDlg::EventsState(bool enabled) {
  SetField(IDC_EVENTS_STATE, EventsText(enabled));
}

void CQuenzoViewDlg::OnTimer(UINT id) {
  if (id != kTimerId)
    return;
  testprog::IHandlerLink& link = m_App.Link();
  // The stop is tested before the pause, so a run that is both stopped and paused closes instead
  // of waiting.
  if (link.IsStopped()) {
    CloseRequest()();
    return;
  }
  if (link.IsPaused()) {
    const bool off = m_App.Client().EnableEvents(false);
    // When switching off fails, the label goes on saying "enabled".
    EventsState(!off);
    m_App.Engine().SetRecordState(3);
    // The pause outlasts the tick. With the timer still running, the next tick would start the
    // resume thread again and block the dialog in its join. ResumedEvent sets the timer anew.
    m_pTimers->KillTimer(kTimerId);
    StartResumeThread();
  }
}

void CQuenzoViewDlg::StartResumeThread() {
  // Assigning to a thread that is still joinable would terminate the program. The earlier thread
  // posted ResumedEvent as its last step, and that restarted the timer leading here, so the join
  // is short.
  if (m_ResumeThread.joinable())
    m_ResumeThread.join();
  m_ResumeThread = std::thread([this] {
    m_App.Link().WaitWhilePaused(toolclient::ToolProgram::Instance().QuitEvent());
    // A quit also ends the wait; the events then stay off and the record keeps its paused state.
    if (toolclient::ToolProgram::Instance().IsQuitting())
      return;
    m_App.Engine().SetRecordState(2);
    const bool on = m_App.Client().EnableEvents(true);
    if (!on) {
      std::printf("COM server events could not be established (%s)!\n",
                  FormatErrorText(m_App.Client().GetLastResult()));
      std::fflush(stdout);
    }
    SetField(IDC_EVENTS_STATE, EventsText(on));
    // The timer is restarted through an event because a Qt timer has to be started on the thread
    // it belongs to.
    Post(ResumedEvent());
  });
}

void CQuenzoViewDlg::OnClear() {
  const auto& ask = m_App.Environment().ask;
  // Stays false on the offscreen platform without an ask function, where a modal box would wait
  // for an answer nobody can give.
  bool ok = false;
  if (ask) {
    ok = ask(kClearCaption, kClearQuestion);
  } else if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
    ok = QMessageBox::question(this, QString::fromUtf8(kClearCaption),
                               QString::fromUtf8(kClearQuestion),
                               QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
  }
  if (!ok)
    return;
  // The sums are forgotten only once the server has cleared its logs.
  if (m_App.Engine().ClearAllErrorLogs() != 0)
    return;
  m_pAll->clear();
  // Through its folder's descriptor: the log files' folder may be one that others can write.
  platform::RemoveCheckedFile(m_App.Files().chk_path);
}

// The first call closes the dialog and later ones return at once. If the engine has new entries,
// the logs of the main cabinet and of the storage extensions are read again first, on this thread.
void CQuenzoViewDlg::OnOK() {
  if (m_bClosing)
    return;
  m_bClosing = true;
  if (m_App.Engine().NewEntries()) {
    m_pExit->setEnabled(false);
    CServerEngine& engine = m_App.Engine();
    std::vector<DWORD> cabinets = {engine.MainCabinet()};
    // The cabinet number is in the low 16 bits: a value of 0x00020003 gives cabinet 3.
    for (DWORD value : engine.StorageExtensions())
      cabinets.push_back(value & 0xFFFF);
    for (DWORD cabinet : cabinets) {
      engine.ReadErrorLog(cabinet, true, false, false);
      engine.ReadErrorLog(cabinet, false, false, false);
    }
  }
  EndWith(QDialog::Accepted);
}

void CQuenzoViewDlg::closeEvent(QCloseEvent* event) {
  // Ignored so that Qt does not close the window itself; the end goes through OnOK and its reading
  // of the logs.
  event->ignore();
  OnOK();
}

void CQuenzoViewDlg::SelectTab(int tab) {
  // The stacked layout shows the chosen list and gives it the lists' place; a list shown by
  // hand past it would keep the size and place of a widget never laid out.
  m_pLists->setCurrentIndex(tab == 1 ? 1 : 0);
  // Changing the tab signals back into this method; the second call finds the index already equal
  // and stops there.
  if (m_pTabs->currentIndex() != tab)
    m_pTabs->setCurrentIndex(tab);
}

void CQuenzoViewDlg::ShowAbout() {
  QDialog box(this);
  box.setWindowTitle(QStringLiteral("About Quenzo"));
  testprog::LayOutAboutBox(box, windowIcon().pixmap(32, 32),
                           {{1024, Title()}, {1025, GetLegalCopyrightString()}});
  box.exec();
}

// One event is posted per entry, but the first one handled delivers all that is queued, so later
// ones may find the queue empty.
void CQuenzoViewDlg::Queue(Output output) {
  {
    std::lock_guard lock(m_OutputMutex);
    m_Outputs.push_back(std::move(output));
  }
  Post(OutputEvent());
}

void CQuenzoViewDlg::AddAll(const std::string& line) {
  Queue({Output::kAll, 0, line});
}
void CQuenzoViewDlg::AddFiltered(const std::string& line) {
  Queue({Output::kFiltered, 0, line});
}
void CQuenzoViewDlg::SetField(int id, const std::string& text) {
  Queue({Output::kField, id, text});
}
void CQuenzoViewDlg::Repaint() {
  Queue({Output::kRepaint, 0, {}});
}

void CQuenzoViewDlg::DeliverOutputs() {
  std::deque<Output> outputs;
  {
    std::lock_guard lock(m_OutputMutex);
    // Swapping keeps the lock short: other threads can queue on while the widgets are filled, and
    // the order of the entries is kept.
    outputs.swap(m_Outputs);
  }
  for (const Output& output : outputs) {
    const QString text = QString::fromStdString(output.text);
    switch (output.kind) {
      case Output::kAll:
        m_pAll->addItem(text);
        break;
      case Output::kFiltered:
        m_pFiltered->addItem(text);
        break;
      case Output::kField:
        // Text for an id without a label is dropped.
        if (auto found = m_Fields.find(output.id); found != m_Fields.end())
          found->second->setText(text);
        break;
      case Output::kRepaint:
        update();
        break;
    }
  }
}

bool CQuenzoViewDlg::OnPosted(QEvent::Type type) {
  if (type == OutputEvent()) {
    DeliverOutputs();
    return true;
  }
  if (type == ResumedEvent()) {
    DeliverOutputs();
    m_pTimers->SetTimer(kTimerId, 1000);
    return true;
  }
  if (type == QuitEvent()) {
    toolclient::ToolProgram::Instance().SetEndReason(3);
    // Makes a later OnOK return at once, so the logs are not read again on this way out.
    m_bClosing = true;
    EndWith(QDialog::Accepted);
    return true;
  }
  return false;
}

QStringList CQuenzoViewDlg::AllLines() const {
  QStringList lines;
  for (int i = 0; i < m_pAll->count(); ++i)
    lines << m_pAll->item(i)->text();
  return lines;
}

QStringList CQuenzoViewDlg::FilteredLines() const {
  QStringList lines;
  for (int i = 0; i < m_pFiltered->count(); ++i)
    lines << m_pFiltered->item(i)->text();
  return lines;
}

// Reads the label itself: text still in the queue is not seen, and an unknown id gives an empty
// string.
QString CQuenzoViewDlg::FieldText(int id) const {
  auto found = m_Fields.find(id);
  return found == m_Fields.end() ? QString() : found->second->text();
}

// Can turn false while the scan's last lines are still queued for the lists.
bool CQuenzoViewDlg::ScanRunning() const {
  return m_bScanRunning.load();
}

}  // namespace quenzo::program
