// The graphics test's main dialog.
#include "lumbro/program/CLumbroDlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/affinity.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "testprog/DialogPost.h"
#include "testprog/MessagePresenter.h"
#include "testprog/QtTimerHost.h"
#include "testprog/Settings.h"
#include "testprog/SharedErrorLog.h"
#include "testprog/TableCells.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"
#include "trace/CCVeskTrace.h"

namespace lumbro::program {

namespace {

// Runs the dialog of a graphics card test on one thread while workers do the testing. Start-up
// lists the desktop's displays as rows, then either waits for the user or fills the controls from
// command-line options and presses start itself. Each started row owns a slot with its worker and
// timer ids. Workers never touch the window: they post events that come back through customEvent
// to OnWorkerMessage, which updates cells, timers and slots. Timers end rows, ask for progress and
// close an unattended run. Every way out passes through OnClose, which must join the workers
// before the shared services go.
constexpr const char* kTraceClass = "CLumbroDlg";
constexpr DWORD kErrorNoCard = 0xD0A;
constexpr const char* kNoCardText = "No graphics card to test found";

void Trace(const char* method, const char* text) {
  std::string name = std::string(kTraceClass) + "::" + method;
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, name.c_str(), "Internal", text, "");
}

void TraceValue(const char* method, const char* text, long value) {
  std::string name = std::string(kTraceClass) + "::" + method;
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, name.c_str(), "Internal", text, "%ld", value);
}

// A worker's message, carried to the dialog's thread.
class WorkerEvent : public QEvent {
 public:
  // The type number is registered once, on first use, and kept. Workers build these events on
  // their own threads, so the first call may come from any of them; a function-local static is
  // initialised safely in that case.
  static QEvent::Type Kind() {
    static const int kind = QEvent::registerEventType();
    return static_cast<QEvent::Type>(kind);
  }
  // The meaning of value depends on the message: a result, a percentage, an error count or a time
  // in milliseconds. OnWorkerMessage decides which.
  WorkerEvent(UINT message, DWORD row, DWORD value)
      : QEvent(Kind()), message(message), row(row), value(value) {}
  UINT message;
  DWORD row;
  DWORD value;
};

// Only the time of day is shown, so a test that passes midnight wraps: 90 seconds ahead of
// 23:59:00 reads 00:00:30.
QString Clock(long long seconds_ahead = 0) {
  return QDateTime::currentDateTime().addSecs(seconds_ahead).toString("HH:mm:ss");
}

// Empty text, words and negative numbers all give 0, which the callers treat as "not given".
// Leading digits count, so "12abc" gives 12.
DWORD Number(const QLineEdit* edit) {
  const long value = std::atol(edit->text().toUtf8().constData());
  return value > 0 ? static_cast<DWORD>(value) : 0;
}

// The splash window of an interactive start: it closes itself after its time.
class frmSplash : public QDialog {
 public:
  frmSplash(QWidget* parent, int milliseconds) : QDialog(parent) {
    setWindowFlags(Qt::SplashScreen);
    // Nobody keeps a pointer to the splash, so it deletes itself on closing. If the dialog goes
    // first, the splash goes with it as its child, and the single shot is dropped because the
    // splash is its context object.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    auto* picture = new QLabel("Graphics Card Test", this);
    picture->setAlignment(Qt::AlignCenter);
    picture->setMinimumSize(320, 160);
    layout->addWidget(picture);
    QTimer::singleShot(milliseconds, this, &QDialog::close);
  }
};

// Gives a control the object name by which Box, Edit, Combo, Button and Radio find it later.
// Returning the widget in its own type lets creation and naming stand in one expression.
template <class Widget>
Widget* Named(QWidget* parent, Widget* widget, int id) {
  (void)parent;
  widget->setObjectName(testprog::ControlName(id));
  return widget;
}

}  // namespace

CLumbroDlg::CLumbroDlg(const LumbroEnvironment& environment, testprog::IHandlerLink& link,
                       testprog::SharedErrorLog& errors, testprog::MessagePresenter& messages,
                       DWORD test_id, bool command_line_mode, bool visible)
    : m_env(environment),
      m_Link(link),
      m_Errors(errors),
      m_Messages(messages),
      m_dwTestId(test_id),
      m_bCommandLineMode(command_line_mode),
      m_bVisible(visible) {
  setWindowTitle("Lumbro");
  // An environment that brings its own timer host keeps ownership of it; otherwise the dialog
  // makes one and owns it. The rest of the class uses m_pTimers alone and need not know which case
  // holds.
  if (m_env.timers != nullptr) {
    m_pTimers = m_env.timers;
  } else {
    m_pOwnTimers = std::make_unique<testprog::QtTimerHost>();
    m_pTimers = m_pOwnTimers.get();
  }
  m_pTimers->Attach(this);
  m_hQuit = toolclient::ToolProgram::Instance().QuitEvent();
  // The callback runs on a worker's thread, so it does nothing but post. Qt takes ownership of the
  // event and delivers it on the dialog's thread, which is why slots and controls need no lock
  // here. The workers get a reference to these services, so the services must outlive them.
  m_pServices = std::make_unique<LumbroServices>(
      m_Link, m_Errors, m_dwTestId, m_env.records,
      [this](UINT message, DWORD row, DWORD value) {
        QCoreApplication::postEvent(this, new WorkerEvent(message, row, value));
      },
      m_hQuit);
  BuildControls();
  if (!m_bCommandLineMode && m_env.splash_ms > 0)
    (new frmSplash(this, m_env.splash_ms))->show();
  m_pReport = std::make_unique<CReportEvent>();
  m_pReport->SetText("Lumbro");
  m_pReport->ReportStart();
}

// OnClose comes first because it joins the workers and still kills timers through the host; only
// then may the host let go of the dialog. After an ordinary end OnClose has already run and
// returns at once.
CLumbroDlg::~CLumbroDlg() {
  OnClose();
  m_pTimers->Attach(nullptr);
  DetachPosts();
}

// This and the four lookups below search all descendants by name and type, and give null if either
// differs. Callers use the result unchecked, so each id has to be created in BuildControls with
// the matching widget class.
QCheckBox* CLumbroDlg::Box(int id) const {
  return findChild<QCheckBox*>(testprog::ControlName(id));
}
QLineEdit* CLumbroDlg::Edit(int id) const {
  return findChild<QLineEdit*>(testprog::ControlName(id));
}
QComboBox* CLumbroDlg::Combo(int id) const {
  return findChild<QComboBox*>(testprog::ControlName(id));
}
QPushButton* CLumbroDlg::Button(int id) const {
  return findChild<QPushButton*>(testprog::ControlName(id));
}
QRadioButton* CLumbroDlg::Radio(int id) const {
  return findChild<QRadioButton*>(testprog::ControlName(id));
}

void CLumbroDlg::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  // A dialog of fixed size, as large as its controls ask: no room below the buttons, and no
  // frame to drag the window larger than its layout.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  m_pList = Named(this, new QTableWidget(0, 8, this), kIdList);
  m_pList->setHorizontalHeaderLabels({"Adapter Type", "Display", "Memory size", "Status",
                                      "Frames (fps) ", "Errors", "Start", "End"});
  // Starting widths only: the calls below widen the columns to fit the headers and the longest
  // expected texts.
  const int widths[] = {120, 90, 70, 100, 60, 50, 60, 60};
  for (int c = 0; c < 8; ++c)
    m_pList->setColumnWidth(c, widths[c]);
  // Headers and texts on one line, whole: each column as wide as they need, the statuses and
  // times still to come included, so that the list keeps its widths while a test runs.
  m_pList->setWordWrap(false);
  m_pList->setTextElideMode(Qt::ElideNone);
  testprog::WidenColumnsToContents(*m_pList);
  testprog::WidenColumnFor(
      *m_pList, kStatus,
      {"Idle", "Test Started", "Working (100%)", "Stopping... please wait.", "Stopped OK",
       "Finished. No errors where found!", "Finished. There where errors",
       "Subtest Complete. No errors where found!", "User Aborted.", "Error. Test Stopped"});
  for (Column c : {kStart, kEnd})
    testprog::WidenColumnFor(*m_pList, c, {"00:00:00", "88:88:88"});
  m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_pList->verticalHeader()->hide();
  m_pList->setMinimumHeight(140);
  layout->addWidget(m_pList);
  // Qt reports row -1 when no cell is current any more; SelectRow ignores that, so m_nCurrentRow
  // keeps the last real row.
  connect(m_pList, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { SelectRow(row); });

  auto* subtests = new QGroupBox("Subtests", this);
  auto* subtests_layout = new QGridLayout(subtests);
  auto* direct3d = Named(this, new QCheckBox("Direct3D Test", subtests), kIdDirect3D);
  auto* memory = Named(this, new QCheckBox("Graphics Memory Test", subtests), kIdMemory);
  auto* default_duration = Named(this, new QLineEdit(subtests), kIdDefaultDuration);
  auto* default_unit = Named(this, new QComboBox(subtests), kIdDefaultUnit);
  subtests_layout->addWidget(direct3d, 0, 0);
  subtests_layout->addWidget(new QLabel("Default duration:", subtests), 0, 1);
  subtests_layout->addWidget(default_duration, 0, 2);
  subtests_layout->addWidget(default_unit, 0, 3);
  subtests_layout->addWidget(memory, 1, 0);
  layout->addWidget(subtests);

  auto* length = new QGroupBox("Testing Length", this);
  auto* length_layout = new QGridLayout(length);
  auto* full =
      Named(this,
            new QRadioButton("Full Test - No time limit, the graphics card is tested once. "
                             "If the Direct3D Test box is selected, the test takes the "
                             "default duration",
                             length),
            kIdFullTest);
  auto* duration = Named(this,
                         new QRadioButton("Duration Test - The test will run until the limit is "
                                          "reached. Performing multiple test loops if necessary.",
                                          length),
                         kIdDurationTest);
  auto* time_limit = Named(this, new QLineEdit(length), kIdTimeLimit);
  auto* time_unit = Named(this, new QComboBox(length), kIdTimeUnit);
  auto* looping = Named(
      this,
      new QCheckBox("Looping Test - The test is performed the specified number of times.", length),
      kIdLooping);
  auto* loops = Named(this, new QLineEdit(length), kIdLoops);
  auto* parallel = Named(this, new QCheckBox("Parallel Testing", length), kIdParallel);
  full->setMinimumWidth(420);
  length_layout->addWidget(full, 0, 0, 1, 3);
  length_layout->addWidget(duration, 1, 0);
  length_layout->addWidget(time_limit, 1, 1);
  length_layout->addWidget(time_unit, 1, 2);
  length_layout->addWidget(looping, 2, 0);
  length_layout->addWidget(loops, 2, 1);
  length_layout->addWidget(parallel, 3, 0);
  layout->addWidget(length);
  for (QComboBox* combo : {default_unit, time_unit})
    combo->addItems({"Seconds", "Minutes", "Hours"});
  // Only the choices that enable or clear other fields are connected. The clicked signal comes
  // from the user and not from setChecked, so code that sets these boxes itself has to call
  // UpdateControls afterwards.
  for (QAbstractButton* b :
       std::initializer_list<QAbstractButton*>{direct3d, full, duration, looping}) {
    connect(b, &QAbstractButton::clicked, this, [this] { UpdateControls(m_nCurrentRow); });
  }

  auto* buttons = new QHBoxLayout();
  auto* start = Named(this, new QPushButton("Start Test", this), kIdStart);
  auto* abort = Named(this, new QPushButton("Abort Test", this), kIdAbort);
  auto* quit = Named(this, new QPushButton("Quit", this), kIdQuit);
  auto* help = Named(this, new QPushButton("Help", this), kIdHelp);
  auto* view_log = Named(this, new QPushButton("View Log", this), kIdViewLog);
  for (QPushButton* b : {start, abort, quit, help, view_log}) {
    // Without this, Enter in one of the number fields would press a button of the dialog, such as
    // the one that starts a test.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  connect(start, &QPushButton::clicked, this, [this] { OnBnClickedStartTest(); });
  connect(abort, &QPushButton::clicked, this, [this] { OnBnClickedAborttest(); });
  // OnClose does the clean-up and EndDialog leaves the modal loop; the main timer and reject use
  // the same pair in the same order.
  connect(quit, &QPushButton::clicked, this, [this] {
    OnClose();
    EndDialog();
  });
  connect(help, &QPushButton::clicked, this, [this] { OnHelp(); });
  connect(view_log, &QPushButton::clicked, this, [this] { OnViewLog(); });
  layout->addLayout(buttons);
  // The long texts of the choices stay whole: the window is never narrower than they are.
  for (QAbstractButton* choice : findChildren<QAbstractButton*>())
    choice->setSizePolicy(QSizePolicy::Minimum, choice->sizePolicy().verticalPolicy());
}

// Initialisation can already run a serial command-line test, which handles window events while it
// waits. The dialog may therefore be closed before OnInitDialog returns, and must not be shown
// again then.
int CLumbroDlg::RunModal() {
  return RunModalAfter([this] {
    OnInitDialog();
    if (!m_bClosed)
      show();
  });
}

void CLumbroDlg::OnInitDialog() {
  // A command-line run hides its window: it never reaches the screen (hiding a dialog in its
  // modal loop would end the loop).
  if (m_bCommandLineMode)
    setAttribute(Qt::WA_DontShowOnScreen);
  Button(kIdAbort)->hide();
  Combo(kIdDefaultUnit)->setCurrentText("Seconds");
  Combo(kIdTimeUnit)->setCurrentText("Seconds");
  Box(kIdDirect3D)->setChecked(true);
  Radio(kIdFullTest)->setChecked(true);
  Box(kIdMemory)->setChecked(false);
  Box(kIdParallel)->setChecked(false);

  m_Displays.AttachDisplays();
  // The one-second main tick is what closes the dialog without a user: after a command-line run,
  // or when there is no card. It has to run before the early return below.
  m_pTimers->SetTimer(kMainTimer, 1000);

  const bool adapters = m_Displays.CountAdapters() > 0;
  bool cards = false;
  if (adapters) {
    // The card factory is made only when there is an adapter. ConfigureListView uses it unchecked,
    // which holds because both cases without a card return before that call.
    m_pCards = std::make_unique<CGraphicsCardFactory>();
    Trace("OnInitDialog", "Card Factory is created successfully.");
    cards = m_pCards->Count() > 0;
  }
  if (!adapters || !cards) {
    if (!m_bCommandLineMode)
      ShowMessage("Lumbro.exe", kNoCardText);
    Trace("OnInitDialog", adapters ? "No valid graphics card available. WMI"
                                   : "No valid grafhics card available. DirectX");
    // The record is written first; the cleared flag then lets the next main tick close the dialog,
    // so nothing is closed from inside initialisation.
    WriteNoCardRecord();
    m_bCardsPresent = false;
    return;
  }
  // The order matters: DoCommandLine picks among the rows that ConfigureListView makes, and it may
  // start the test at once.
  ConfigureListView();
  UpdateControls(m_nCurrentRow);
  DoCommandLine();
}

// Builds one row for each display that is part of the desktop. m_RowDisplay remembers which
// display a row stands for, as the two numbers part when a display is skipped: with displays 0 and
// 2 attached and 1 not, row 1 is display 2.
void CLumbroDlg::ConfigureListView() {
  m_pList->setRowCount(0);
  m_RowDisplay.clear();
  char folder[4096] = {};
  const bool log_folder = GetLogfilesDir(folder, sizeof folder) != FALSE;
  const DWORD adapters = m_Displays.CountAdapters();
  if (adapters > 0) {
    TraceValue("ConfigureListView", "DirectX Displays count is:", static_cast<long>(adapters));
    for (DWORD i = 0; i < m_Displays.DisplayCount(); ++i) {
      const DISPLAY_DEVICEA& display = m_Displays.Display(i);
      if (!(display.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
        continue;
      const int row = m_pList->rowCount();
      m_pList->insertRow(row);
      m_RowDisplay.push_back(i);
      SetCell(row, kAdapter, display.DeviceString);
      SetCell(row, kDisplay, display.DeviceName);
      // A negative index means that no card matches the display's device id. The row is still
      // listed, with 0 mb, but no card details are written to the log.
      const int card = m_pCards->CardOfDisplay(display.DeviceID);
      const LONGLONG ram = card >= 0 ? m_pCards->Card(static_cast<DWORD>(card))->AdapterRAM : 0;
      // OnBnClickedStartTest reads this text back to tell the worker the memory size, so the
      // number has to stay in front and in megabytes. 8589934592 bytes become "8192 mb", read back
      // as 8192.
      SetCell(row, kMemory, QString("%1 mb").arg(ram / 1024 / 1024));
      if (card >= 0 && log_folder) {
        m_pCards->WriteCardDetailsToComLog(folder, static_cast<DWORD>(card), display.DeviceString,
                                           display.DeviceName, display.DeviceID);
      }
      SetCell(row, kStatus, "Idle");
      SetCell(row, kErrors, "0");
    }
  } else {
    if (!m_bCommandLineMode)
      ShowMessage("Lumbro.exe", kNoCardText);
    Trace("ConfigureListView", "Configure List View: no graphics card to DirectX test found");
  }
  m_pList->resizeColumnToContents(kAdapter);
  testprog::WidenColumnsToContents(*m_pList);
  // The window shows every column.
  m_pList->setMinimumWidth(testprog::WidthForAllColumns(*m_pList));
  if (m_pList->rowCount() > 0) {
    m_pList->selectRow(0);
    m_nCurrentRow = 0;
  } else {
    WriteNoCardRecord();
  }
}

// Carries the parsed options over into the same controls a user would set, then goes through the
// normal start button's code. Whatever that code reads must therefore be in the controls before
// the call.
void CLumbroDlg::DoCommandLine() {
  Trace("DoCommandLine", "DoCommandLine enter");
  if (!m_pOptions) {
    Trace("DoCommandLine", "No Command Line");
    m_bCommandLineRun = false;
    return;
  }
  // No worker starts in this branch. Setting m_bCommandLineRun makes the main tick find no worker
  // and end the dialog; a start by hand leaves the flag alone, so the window stays open.
  if (!m_pOptions->direct3d && !m_pOptions->memory) {
    Trace("DoCommandLine", "No tests selected");
    // A hidden window would wait for ever: a start by the test handler that selects nothing
    // ends on the next tick, a start by hand shows the window for the user to choose.
    if (m_bStartedByHandler)
      m_bCommandLineRun = true;
    else
      setAttribute(Qt::WA_DontShowOnScreen, false);
    return;
  }
  m_bCommandLineRun = true;
  // ConfigureListView selected the first row, which would otherwise be tested even if the options
  // leave it out.
  m_pList->clearSelection();
  const DWORD_PTR mask = m_pOptions->affinity;
  if (mask != 0)
    SetThreadAffinityMask(GetCurrentThread(), mask);
  bool chosen = false;
  // Windows names displays like \\.\DISPLAY1, so the character at index 11 is the digit after the
  // word. The option strings are searched for that one character.
  for (int row = 0; row < RowCount(); ++row) {
    const char number =
        m_Displays.Display(m_RowDisplay[static_cast<std::size_t>(row)]).DeviceName[11];
    const bool excluded = m_pOptions->excluded.find(number) != std::string::npos;
    const bool listed = m_pOptions->cards.find(number) != std::string::npos;
    // Exclusion wins over both ways of choosing: with all cards asked for and "2" excluded,
    // DISPLAY1 and DISPLAY3 are taken and DISPLAY2 is not.
    if (excluded || !(m_pOptions->all_cards || listed))
      continue;
    chosen = true;
    m_nCurrentRow = row;
    Box(kIdDirect3D)->setChecked(m_pOptions->direct3d);
    Box(kIdMemory)->setChecked(m_pOptions->memory);
    if (std::atol(m_pOptions->time_limit.c_str()) > 0) {
      // The mode is set first, then UpdateControls, then the text. While the full test is chosen,
      // UpdateControls clears the time limit, so text written earlier would be lost. The loops
      // field below follows the same order for the same reason.
      Radio(kIdDurationTest)->setChecked(true);
      UpdateControls(row);
      Edit(kIdTimeLimit)->setText(m_pOptions->time_limit.c_str());
    }
    if (m_pOptions->direct3d) {
      const long seconds = std::atol(m_pOptions->default_duration.c_str());
      // The member is set along with the field because UpdateControls rewrites the field from
      // m_dwDefaultDuration whenever Direct3D is checked.
      m_dwDefaultDuration = seconds > 0 ? static_cast<DWORD>(seconds) : 0;
      Edit(kIdDefaultDuration)->setText(QString::number(m_dwDefaultDuration));
    }
    if (m_pOptions->parallel)
      Box(kIdParallel)->setChecked(true);
    if (std::atol(m_pOptions->loops.c_str()) > 0) {
      Box(kIdLooping)->setChecked(true);
      UpdateControls(row);
      Edit(kIdLoops)->setText(m_pOptions->loops.c_str());
    }
    // Adds the row to the selection without making it the current cell, so several rows can be
    // chosen and SelectRow is not called. That is why m_nCurrentRow is set by hand above.
    m_pList->selectionModel()->select(m_pList->model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_pList->scrollToItem(m_pList->item(row, 0));
  }
  Trace("DoCommandLine", "before start tests");
  // With no row chosen this returns without starting anything. With several rows in a serial run
  // it returns once the last worker has started, not when it has ended.
  OnBnClickedStartTest();
  if (!chosen) {
    Trace("DoCommandLine", "Do Command Line: no graphics card to test found");
    WriteNoCardRecord();
  }
}

// Leaves a finding for a run that had nothing to test. The environment may supply its own kind of
// record; otherwise the thread information record is used.
void CLumbroDlg::WriteNoCardRecord() {
  std::unique_ptr<IWorkerRecord> record =
      m_env.records ? m_env.records(m_dwTestId) : MakeThreadInfoRecord(m_dwTestId);
  // The service keeps the test listed until the program has gone, so the record written after
  // the end's answer is still read with the run.
  m_Link.WaitForEnd();
  // The report can be gone already, since OnClose releases it.
  if (m_pReport)
    m_pReport->ReportEnd();
  record->Init(100, 1, 1, 0);
  record->ReportWarning(kFindingSeverity, kErrorNoCard, "no graphics card to test found");
  record->SetState(kStateEnded);
  record.reset();  // finished
}

// Brings the controls in line with the given row. A row with a worker locks all settings and
// offers Abort; an idle row offers Start and enables just the fields that its chosen mode uses.
void CLumbroDlg::UpdateControls(int row) {
  const bool busy = row >= 0 && HasWorker(static_cast<DWORD>(row));
  QCheckBox* direct3d = Box(kIdDirect3D);
  QRadioButton* full = Radio(kIdFullTest);
  QRadioButton* duration = Radio(kIdDurationTest);
  QCheckBox* looping = Box(kIdLooping);
  if (busy) {
    for (QWidget* w : std::initializer_list<QWidget*>{
             direct3d, Box(kIdMemory), full, duration, Edit(kIdDefaultDuration), Edit(kIdTimeLimit),
             Edit(kIdLoops), Combo(kIdDefaultUnit), Combo(kIdTimeUnit), looping,
             Box(kIdParallel)}) {
      w->setEnabled(false);
    }
    Button(kIdStart)->hide();
    Button(kIdAbort)->show();
    Button(kIdAbort)->setEnabled(true);
    return;
  }
  Button(kIdStart)->show();
  Button(kIdAbort)->hide();
  for (QWidget* w : std::initializer_list<QWidget*>{direct3d, Box(kIdMemory), full, duration,
                                                    looping, Box(kIdParallel)}) {
    w->setEnabled(true);
  }
  const bool d3d = direct3d->isChecked();
  Edit(kIdDefaultDuration)->setEnabled(d3d);
  Combo(kIdDefaultUnit)->setEnabled(d3d);
  if (d3d) {
    // The field always goes back to seconds. An entry of 2 minutes is read as 120 at the start and
    // then shown as 120 Seconds, so reading it again gives the same time.
    Edit(kIdDefaultDuration)->setText(QString::number(m_dwDefaultDuration));
    Combo(kIdDefaultUnit)->setCurrentText("Seconds");
  } else {
    Edit(kIdDefaultDuration)->clear();
  }
  if (full->isChecked()) {
    Edit(kIdTimeLimit)->setEnabled(false);
    Edit(kIdTimeLimit)->clear();
    Combo(kIdTimeUnit)->setEnabled(false);
  }
  if (duration->isChecked()) {
    Edit(kIdTimeLimit)->setEnabled(true);
    Combo(kIdTimeUnit)->setEnabled(true);
  }
  Edit(kIdLoops)->setEnabled(looping->isChecked());
  if (!looping->isChecked())
    Edit(kIdLoops)->clear();
}

void CLumbroDlg::SelectRow(int row) {
  if (row < 0)
    return;
  m_nCurrentRow = row;
  UpdateControls(row);
}

// Turns a number field and its unit into seconds, so 2 with "Minutes" gives 120. An empty or
// invalid number gives 0 and still succeeds. An unknown unit shows a message, returns false and
// leaves the output untouched.
bool CLumbroDlg::ReadSeconds(int edit, int combo, DWORD* seconds) {
  const QString unit = Combo(combo)->currentText();
  const DWORD factor = unit == "Hours" ? 3600 : unit == "Minutes" ? 60 : unit == "Seconds" ? 1 : 0;
  if (factor == 0) {
    ShowMessage("Invalid Timer", "Invalid Type, choose from hours, minutes or seconds");
    return false;
  }
  *seconds = Number(Edit(edit)) * factor;
  return true;
}

// A mask from the command line comes before the configured one, and 0 in both leaves the thread as
// it is. The mask is set on the calling thread, which is the dialog's.
void CLumbroDlg::BindToAffinity() {
  const DWORD mask =
      m_pOptions && m_pOptions->affinity != 0 ? m_pOptions->affinity : m_Config.Affinity();
  if (mask != 0)
    SetThreadAffinityMask(GetCurrentThread(), mask);
}

// Starts a worker for each selected row, in list order. Parallel rows start straight after one
// another; serial rows wait here for the one before, with events still handled, so FinishTest,
// OnTimer and even OnClose can run in the middle of this method.
void CLumbroDlg::OnBnClickedStartTest() {
  m_dwProgress = 0;
  if (Radio(kIdFullTest)->isChecked())
    m_dwLoops = 1;
  if (Box(kIdLooping)->isChecked()) {
    m_dwLoops = Number(Edit(kIdLoops));
    if (m_dwLoops < 1) {
      m_dwLoops = 1;
      Edit(kIdLoops)->setText("1");
    }
  }
  QList<int> selected_rows;
  for (const QModelIndex& index : m_pList->selectionModel()->selectedRows())
    selected_rows.push_back(index.row());
  // The selection model promises no order. Sorting makes the first row and the last one, both told
  // to the workers, follow the list.
  std::sort(selected_rows.begin(), selected_rows.end());
  const DWORD selected = static_cast<DWORD>(selected_rows.size());
  if (Box(kIdDirect3D)->isChecked() &&
      !ReadSeconds(kIdDefaultDuration, kIdDefaultUnit, &m_dwDefaultDuration)) {
    return;
  }
  if (selected == 0)
    return;
  const DWORD first_row = static_cast<DWORD>(selected_rows.front());
  m_dwStartTick = GetTickCount();
  // Between two serial rows there is a moment without any worker. This flag keeps the main tick
  // from taking that for the end of a command-line run, so each way out of the loop has to reach
  // the line that clears it.
  m_bStarting = true;

  DWORD i = 0;
  for (int list_row : selected_rows) {
    ++i;
    const DWORD row = static_cast<DWORD>(list_row);
    const bool parallel = Box(kIdParallel)->isChecked();
    if (!parallel) {
      // One worker after the other: the window's messages go on while the last one runs.
      while (m_bWorkerRuns && !m_bClosed && !m_Link.IsStopped())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
      // After OnClose the cards and options are released, so a closed dialog must leave the loop
      // before anything below is used.
      if (m_Link.IsStopped() || m_bClosed)
        break;
    }
    // m_Slots has kRows places, so a row beyond them cannot be started. A row that still has its
    // worker keeps it; replacing it would destroy a running test.
    if (row >= kRows || HasWorker(row))
      continue;
    m_nCurrentRow = list_row;
    SetCell(list_row, kStart, Clock());
    SetCell(list_row, kEnd, "");

    DWORD d = 0;
    if (Radio(kIdDurationTest)->isChecked() && !ReadSeconds(kIdTimeLimit, kIdTimeUnit, &d))
      break;
    // A full test with loops has no time limit: the row runs its rounds, each of the default
    // duration, and ends by itself (a timer of one round would cut it after the first).
    const bool rounds_only = !Radio(kIdDurationTest)->isChecked() && m_dwLoops > 1;
    // With 3 loops of 60 seconds, d is 180 for each row. It is not shared out among the rows
    // below, since every row runs all its rounds.
    if (rounds_only)
      d = m_dwLoops * m_dwDefaultDuration;
    // No limit given, as in a full test. Two serial rows of 60 seconds make 120 here, and the
    // division below brings each back to 60; parallel rows take 60 directly.
    if (d == 0)
      d = parallel ? m_dwDefaultDuration : selected * m_dwDefaultDuration;
    // In a serial run the entered limit covers all selected rows: 600 seconds over two rows leave
    // 300 for each.
    if (!parallel && !rounds_only)
      d /= selected;

    // The row's end timer in milliseconds, with 0 for none. Take d as 300 and a default duration
    // of 60: 3 loops need only 180 seconds, so the timer gets 180000; 10 loops would need 600, so
    // the limit holds and it gets 300000. A single loop gets the whole limit.
    ULONGLONG interval;
    if (rounds_only)
      interval = 0;
    else if (m_dwLoops < 1 || d == m_dwDefaultDuration)
      interval = static_cast<ULONGLONG>(m_dwDefaultDuration) * 1000;
    else if (m_dwLoops == 1 || static_cast<ULONGLONG>(m_dwLoops) * m_dwDefaultDuration >= d)
      interval = static_cast<ULONGLONG>(d) * 1000;
    else
      interval = static_cast<ULONGLONG>(m_dwDefaultDuration) * 1000 * m_dwLoops;
    Slot& slot = m_Slots[row];
    // The end timer starts with the row's first frame (the worker says when): the set-up of
    // the device takes its own time, longer on a busy machine, and is not the card's fault.
    slot.end_timer = 0;
    // Kept in the slot because StartRowTime needs both values later, when the worker reports the
    // row's first frame.
    slot.interval = interval;
    slot.seconds = d;
    // Progress timers are numbered from 7 and end timers from 1, and OnTimer tells them apart by
    // range alone. The ranges stay separate only while kRows is no more than 6.
    slot.progress_timer = row + 7;
    m_pTimers->SetTimer(slot.progress_timer, 1000);
    TraceValue("OnBnClickedStartTest", "Thread number is:", static_cast<long>(row));
    TraceValue("OnBnClickedStartTest", "Time of the thread is:", static_cast<long>(d));
    TraceValue("OnBnClickedStartTest", "ThreadTimers[Item]:", static_cast<long>(row + 1));

    // A first estimate; StartRowTime writes the time again once the row's own time really begins.
    SetCell(list_row, kEnd, Clock(d));
    // The end of the whole run, not of this row: two serial rows of 300 seconds put it 600000 ms
    // after the start, while parallel rows share the same 300 seconds.
    m_dwEndTick = m_dwStartTick + d * 1000 * (parallel ? 1 : selected);

    // m_dwProgress is what an earlier worker handed over through kMsgHandOver, or 0 at the start
    // of a run. The comparison of i with selected marks the worker of the last selected row.
    auto worker = std::make_unique<CLumbroThread>(*m_pServices, row, first_row, m_dwProgress,
                                                  i == selected, parallel);
    const DWORD display = m_RowDisplay[row];
    const QString memory = Cell(list_row, kMemory);
    const int number =
        std::isdigit(static_cast<unsigned char>(m_Displays.Display(display).DeviceName[11]))
            ? m_Displays.Display(display).DeviceName[11] - '0'
            : 0;
    // The digit in the display name counts from 1 and the display list from 0, so DISPLAY2 looks
    // up entry 1. If the digit is missing or beyond the list, the row's own display is used.
    const DWORD id_display = number >= 1 && static_cast<DWORD>(number) <= m_Displays.DisplayCount()
                                 ? static_cast<DWORD>(number - 1)
                                 : display;
    worker->SetCardInfo(static_cast<ULONGLONG>(std::atoll(memory.toUtf8().constData())),
                        Cell(list_row, kAdapter).toStdString(),
                        m_Displays.Display(id_display).DeviceID,
                        Cell(list_row, kDisplay).toStdString());
    worker->SelectSubtests(Box(kIdDirect3D)->isChecked(), Box(kIdMemory)->isChecked());
    worker->SetTestParameters(m_Config.Threshold(), m_Config.Priority(), m_dwLoops, d,
                              m_dwDefaultDuration, m_dwStartTick, m_dwEndTick);
    worker->visible = m_bVisible || !m_bCommandLineMode;
    // A value from the environment decides if there is one. Otherwise drawing goes to the screen
    // unless Qt runs on its offscreen platform.
    worker->on_screen = m_env.render_on_screen.value_or(QGuiApplication::platformName() !=
                                                        QLatin1String("offscreen"));
    BindToAffinity();
    SetCell(list_row, kStatus, "Test Started");
    // The slot takes the worker before it starts, and UpdateControls comes after both: it asks
    // HasWorker to decide that the row is busy and that Abort is to be shown.
    slot.worker = std::move(worker);
    slot.worker->Start();
    m_bWorkerRuns = true;
    UpdateControls(list_row);
  }
  m_bStarting = false;
}

void CLumbroDlg::OnTimer(UINT id) {
  if (id == kMainTimer) {
    // Not between two rows of a serial start.
    if (m_bStarting)
      return;
    // A command-line run ends when no slot holds a worker. This also covers runs in which none was
    // ever started, because nothing was selected or no card matched.
    if (m_bCommandLineRun) {
      if (!AnyWorker()) {
        m_pTimers->KillTimer(kMainTimer);
        OnClose();
        EndDialog();
      }
    } else if (!m_bCardsPresent) {
      m_pTimers->KillTimer(kMainTimer);
      OnClose();
      EndDialog();
    }
    return;
  }
  // The row's time is up. The worker is only asked to stop; its slot stays filled until it posts
  // its end and FinishTest clears it. Unlike StopRow, this leaves the abort flag alone.
  if (id >= 1 && id <= kRows) {
    const DWORD row = id - 1;
    if (HasWorker(row)) {
      m_Slots[row].worker->running = false;
      SetCell(static_cast<int>(row), kStatus, "Stopping... please wait.");
      Button(kIdAbort)->setEnabled(false);
      Button(kIdAbort)->hide();
      Button(kIdStart)->show();
    }
    // Both timers go, so the end fires once and no progress is asked for while the worker winds
    // down.
    KillRowTimers(row);
    return;
  }
  if (id >= 7 && id < 7 + kRows) {
    const DWORD row = id - 7;
    if (HasWorker(row))
      m_Slots[row].worker->GetProgressPercent(GetTickCount());
  }
}

// An id of 0 means that the timer was not set, which is normal for the end timer before the first
// frame. Clearing the ids makes a second call do nothing.
void CLumbroDlg::KillRowTimers(DWORD row) {
  Slot& slot = m_Slots[row];
  if (slot.end_timer != 0)
    m_pTimers->KillTimer(slot.end_timer);
  if (slot.progress_timer != 0)
    m_pTimers->KillTimer(slot.progress_timer);
  slot.end_timer = 0;
  slot.progress_timer = 0;
}

// The user's stop. It sets abort as well as ending the run, which sets it apart from a row whose
// time ran out. It does not wait for the worker, so the window stays responsive.
void CLumbroDlg::StopRow(DWORD row) {
  if (!HasWorker(row))
    return;
  m_Slots[row].worker->running = false;
  SetCell(static_cast<int>(row), kStatus, "Stopping... please wait.");
  Button(kIdAbort)->setEnabled(false);
  Button(kIdAbort)->hide();
  Button(kIdStart)->show();
  m_Slots[row].worker->abort = true;
}

// Stops every running row, not just the current one; StopRow passes over rows without a worker.
void CLumbroDlg::OnBnClickedAborttest() {
  for (DWORD row = 0; row < kRows; ++row)
    StopRow(row);
}

// Runs when a worker reports its end. The frame rate has to be read before the worker is released,
// and UpdateControls has to follow the release, or the row would still count as busy and keep its
// controls locked.
void CLumbroDlg::FinishTest(DWORD row, DWORD result) {
  m_pList->setEnabled(true);
  // The timers of the row that ended, whichever row is current.
  KillRowTimers(row);
  SetCell(static_cast<int>(row), kStatus,
          result == kResultPassed    ? "Finished. No errors where found!"
          : result == kResultStopped ? "Stopped OK"
                                     : "Finished. There where errors");
  if (HasWorker(row)) {
    if (Box(kIdDirect3D)->isChecked()) {
      SetCell(static_cast<int>(row), kFrames,
              QString::number(static_cast<unsigned long>(m_Slots[row].worker->average_fps)));
    }
    // The worker has posted its last message: its thread ends, then it goes.
    m_Slots[row].worker.reset();
  }
  UpdateControls(m_nCurrentRow);
  SetCell(static_cast<int>(row), kEnd, Clock());
  // Clearing this flag lets the waiting loop in OnBnClickedStartTest go on to the next serial row.
  // After a stop by the handler the loop leaves through its own check instead.
  if (!m_Link.IsStopped())
    m_bWorkerRuns = false;
}

// A time of 0 begins a pause; any other value ends it and is the time left in milliseconds, so
// 90000 puts the end 90 seconds from now.
void CLumbroDlg::ResetTimer(DWORD row, DWORD time) {
  Slot& slot = m_Slots[row];
  if (time == 0) {
    TraceValue("ResetTimer",
               "Start of Pause. The Timer for Thread is killed:", static_cast<long>(row));
    TraceValue("ResetTimer", "ThreadTimers[Item]:", static_cast<long>(slot.end_timer));
    // The id stays in the slot although the timer is dead. StartRowTime takes a nonzero id as
    // already started, so it cannot give the row its full time again during the pause.
    if (slot.end_timer != 0)
      m_pTimers->KillTimer(slot.end_timer);
    return;
  }
  TraceValue("ResetTimer", "End of Pause. The Timer for Thread is reset:", static_cast<long>(row));
  SetCell(static_cast<int>(row), kEnd, Clock(time / 1000));
  if (slot.interval == 0)
    return;  // a row of rounds has no end timer
  slot.end_timer = row + 1;
  m_pTimers->SetTimer(slot.end_timer, time);
  TraceValue("ResetTimer", "End of Pause, CurrentTime:", static_cast<long>(GetTickCount()));
}

// Called for the row's first frame. A row without a worker or with an end timer already set is
// left alone, so a repeated message does not lengthen the test.
void CLumbroDlg::StartRowTime(DWORD row) {
  Slot& slot = m_Slots[row];
  if (!HasWorker(row) || slot.end_timer != 0)
    return;
  SetCell(static_cast<int>(row), kEnd, Clock(slot.seconds));
  if (slot.interval == 0)
    return;  // the row's rounds end it
  slot.end_timer = row + 1;
  m_pTimers->SetTimer(slot.end_timer, slot.interval);
}

// Moves the end of the whole run by the length of the pause, in milliseconds. The row's own timer
// is dealt with separately in ResetTimer.
void CLumbroDlg::RecalculateTime(DWORD pause) {
  m_dwEndTick += pause;
  TraceValue("RecalculateTime",
             "Pause. The Time for test is reset. New ENDTESTTIME:", static_cast<long>(m_dwEndTick));
}

void CLumbroDlg::OnWorkerMessage(UINT message, DWORD row, DWORD value) {
  // The row number arrives in a message, so it is checked against both the slots and the list
  // before it is used as an index into either.
  if (row >= kRows || static_cast<int>(row) >= RowCount())
    return;
  const int r = static_cast<int>(row);
  switch (message) {
    case kMsgWorkerEnded:
      FinishTest(row, value);
      break;
    case kMsgDirect3DEnded:
      SetCell(r, kStatus,
              value == kResultPassed    ? "Subtest Complete. No errors where found!"
              : value == kResultStopped ? "User Aborted."
                                        : "Error. Test Stopped");
      break;
    case kMsgProgress:
      SetCell(r, kStatus, QString("Working (%1%)").arg(value));
      if (HasWorker(row))
        SetCell(r, kFrames,
                QString::number(static_cast<unsigned long>(m_Slots[row].worker->average_fps)));
      break;
    case kMsgErrorCount:
      // Stays set for the rest of the dialog's life, so OnClose reports an end with errors even if
      // a later test finds none.
      m_bErrorSeen = true;
      SetCell(r, kErrors, QString::number(value));
      break;
    case kMsgPauseTimer:
      ResetTimer(row, value);
      break;
    case kMsgRunEndMoved:
      RecalculateTime(value);
      break;
    case kMsgHandOver:
      m_dwProgress = value;
      break;
    case kMsgRowTimeStarts:
      StartRowTime(row);
      break;
    default:
      break;
  }
}

// Runs on the dialog's thread. Events of other kinds belong to the base class and have to be
// passed on.
void CLumbroDlg::customEvent(QEvent* event) {
  if (event->type() != WorkerEvent::Kind())
    return ProgramDialog::customEvent(event);
  auto* e = static_cast<WorkerEvent*>(event);
  OnWorkerMessage(e->message, e->row, e->value);
}

bool CLumbroDlg::OnPosted(QEvent::Type) {
  return false;
}

// Tells whether a slot still holds a worker, which includes one that was asked to stop but has not
// reported its end.
bool CLumbroDlg::AnyWorker() const {
  for (const Slot& slot : m_Slots) {
    if (slot.worker)
      return true;
  }
  return false;
}

// The one clean-up for all ways out. The flag is set before anything else, so a second call, or
// one caused by hiding the window, returns at once.
void CLumbroDlg::OnClose() {
  if (m_bClosed)
    return;
  m_bClosed = true;
  if (m_Displays.AttachedCount() != 0)
    m_Displays.RestoreDisplays();
  hide();
  // A worker waiting in the test handler's pause must not hold the end.
  bool waited = false;
  for (DWORD row = 0; row < kRows; ++row) {
    if (!m_Slots[row].worker)
      continue;
    waited = true;
    // The order matters: clear running, raise the program's quit event to wake a paused worker,
    // and only then join. Joining on the dialog's thread does not block the worker's messages, as
    // they are posted and not waited for.
    m_Slots[row].worker->running = false;
    toolclient::ToolProgram::Instance().Quit();
    m_Slots[row].worker->Join();
    m_Slots[row].worker.reset();
    KillRowTimers(row);
  }
  // Posts the workers left behind are of no use now.
  QCoreApplication::removePostedEvents(this, WorkerEvent::Kind());
  // The first case that fits decides. Having had to wait for a worker counts as a stop even if
  // errors were seen; errors come before a stop by the handler; a plain end is what remains.
  if (m_pReport) {
    if (waited)
      m_pReport->ReportStop();
    else if (m_bErrorSeen)
      m_pReport->ReportEndWithErrors();
    else if (m_Link.IsStopped())
      m_pReport->ReportStop();
    else
      m_pReport->ReportEnd();
  }
  m_pTimers->KillTimer(kMainTimer);
  m_pCards.reset();
  m_pOptions.reset();
  m_pReport.reset();
}

void CLumbroDlg::EndDialog() {
  EndWith(QDialog::Rejected);
}

// OnClose goes first, so the workers are joined before the window closes. Should the base class
// call reject from here, its OnClose finds the work done.
void CLumbroDlg::closeEvent(QCloseEvent* event) {
  OnClose();
  QDialog::closeEvent(event);
}

// Qt calls this for the Escape key too, so that key ends the test with the same clean-up as Quit.
void CLumbroDlg::reject() {
  OnClose();
  EndDialog();
}

int CLumbroDlg::RowCount() const {
  return m_pList->rowCount();
}

QString CLumbroDlg::Cell(int row, Column column) const {
  return testprog::CellText(*m_pList, row, column);
}

// Widens the column for each text, so a status longer than those foreseen in BuildControls is
// still shown whole.
void CLumbroDlg::SetCell(int row, Column column, const QString& text) {
  testprog::SetCellText(*m_pList, row, column, text);
  testprog::WidenColumnFor(*m_pList, column, {text});
}

void CLumbroDlg::ShowMessage(const std::string& caption, const std::string& text) {
  m_Messages.Information(caption, text, false);
}

// The environment's own opener replaces the shell if there is one. ShellExecuteA reports success
// by a value above 32; smaller ones are error codes.
bool CLumbroDlg::Open(const std::string& path) {
  if (m_env.open_file)
    return m_env.open_file(path);
  return reinterpret_cast<INT_PTR>(
             ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

// The second path is tried only when the first fails, and the message appears only when both do.
void CLumbroDlg::OnHelp() {
  if (!Open("Lumbro.chm") && !Open("Release/Lumbro.chm"))
    ShowMessage("Help", "Error opening help file... you may need to reinstal");
}

void CLumbroDlg::OnViewLog() {
  // The zeroed buffer keeps the path a valid string even if the folder lookup writes nothing.
  char folder[4096] = {};
  GetLogfilesDir(folder, sizeof folder);
  if (!Open(std::string(folder) + "/Error.log"))
    ShowMessage("Logfile", "The Error.log file could not be opened, or does not exist");
}

}  // namespace lumbro::program
