// The disk test's main dialog.
#include "platvo/program/CPlatvoDlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/shell.h"
#include "platform/volumes.h"
#include "platvo/ThreadInfoRecord.h"
#include "testprog/TableCells.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"
#include "trace/CCVeskTrace.h"

namespace platvo::program {
namespace {

constexpr int kTickMs = 1000;
constexpr const char* kTraceDoCommandLine = "CPlatvoDlg::DoCommandLine";

// A worker's message, carried to the dialog's thread.
class WorkerEvent : public QEvent {
 public:
  // The static is set up once, on the first call, and C++ guards that against several workers
  // posting their first message at the same time.
  static QEvent::Type Kind() {
    static const int kind = QEvent::registerEventType();
    return static_cast<QEvent::Type>(kind);
  }
  WorkerEvent(UINT message, DWORD slot, LONG_PTR value)
      : QEvent(Kind()), message(message), slot(slot), value(value) {}
  UINT message;
  DWORD slot;
  LONG_PTR value;
};

// Gives the time of day without a date: 90 seconds ahead of 23:59:00 reads "00:00:30".
QString Now(std::chrono::seconds ahead = std::chrono::seconds(0)) {
  return QDateTime::currentDateTime().addSecs(ahead.count()).toString("HH:mm:ss");
}

// Both divisions cut off the rest, so 1572864 bytes, one and a half megabytes, read "1 mb".
QString Megabytes(ULONGLONG bytes) {
  return QString("%1 mb").arg(static_cast<long long>(bytes / 1024 / 1024));
}

// The number an edit holds, 0 for none ("%d" of the text).
long EditNumber(const QLineEdit* edit) {
  return std::atol(edit->text().toUtf8().constData());
}

// A number above 0 in an option's text.
bool PositiveNumber(const std::string& text) {
  // Empty text or text without a leading number converts to 0 and so counts as an option not
  // given; "5x" counts as 5.
  return std::atol(text.c_str()) > 0;
}

// The splash picture: shown for a while when the dialog starts, then closes itself.
class frmSplash : public QDialog {
 public:
  // Must be made with new, since it deletes itself when it closes. The timer is bound to this
  // object, so nothing fires if the parent has destroyed it first.
  frmSplash(QWidget* parent, int milliseconds) : QDialog(parent) {
    setWindowFlags(Qt::SplashScreen);
    auto* layout = new QVBoxLayout(this);
    auto* picture = new QLabel("Disk Test", this);
    picture->setAlignment(Qt::AlignCenter);
    picture->setMinimumSize(320, 160);
    layout->addWidget(picture);
    setAttribute(Qt::WA_DeleteOnClose);
    QTimer::singleShot(milliseconds, this, &QDialog::close);
  }
};

}  // namespace

bool OpenFile(const PlatvoEnvironment& environment, const std::string& path) {
  if (environment.open_file)
    return environment.open_file(path);
  // ShellExecute reports through its handle value: above 32 means success, 32 and below are error
  // codes.
  return reinterpret_cast<INT_PTR>(
             ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

// Waits on the quit event as well as on the link, which lets Close() get a paused worker to its
// end. Without a link there is no pause to wait for.
void HandlerCommands::WaitWhilePaused() {
  if (m_pLink)
    m_pLink->WaitWhilePaused(toolclient::ToolProgram::Instance().QuitEvent());
}

// Sets up all that OnInitDialog() relies on: the controls, then the drive factory that FillList()
// reads. The event log's start is reported here and its counterpart in Close(), so each dialog
// built also leaves an end report.
CPlatvoDlg::CPlatvoDlg(const PlatvoEnvironment& environment, testprog::IHandlerLink* link,
                       DWORD client_id)
    : m_env(environment),
      m_pFiles(environment.files ? environment.files : &m_realFiles),
      m_pLink(link),
      m_commands(link),
      m_dwClientId(client_id) {
  BuildControls();
  (new frmSplash(this, m_env.splash_ms))->show();
  m_pDrives = std::make_unique<CLogicalDiskFactory>();
  m_pPercentage->setText("100");
  m_pReport = std::make_unique<CReportEvent>();
  m_pReport->SetText("HdTest");
  m_pReport->ReportStart();
  m_errorLog.Init("HDDTest", FALSE);
}

// Workers are built on references to this dialog, m_commands and the file access, so they must be
// gone before the members are. After OnQuit() or closeEvent() this call does nothing.
CPlatvoDlg::~CPlatvoDlg() {
  Close();
}

void CPlatvoDlg::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  // A dialog of fixed size, as large as its controls ask: no room below the buttons, and no
  // frame to drag the window larger than its layout.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  m_pList = new QTableWidget(0, 9, this);
  // The labels stand in the order of the enum Column, whose values are used as column indexes; a
  // new column needs its place in both, and in the widths below.
  m_pList->setHorizontalHeaderLabels(
      {"Drive Name", "Size", "Free", "% SFS", " % ", "Status", "Errors", "Start", "End"});
  const int widths[] = {230, 60, 60, 60, 30, 115, 50, 60, 60};
  for (int c = 0; c < 9; ++c)
    m_pList->setColumnWidth(c, widths[c]);
  // Each text on one line, whole: the columns are made as wide as their texts need, those to
  // come included, so that the list keeps its widths while a test runs.
  m_pList->setWordWrap(false);
  m_pList->setTextElideMode(Qt::ElideNone);
  testprog::WidenColumnFor(
      *m_pList, kStatus,
      {"Idle", "Test Started", "Working (100%)", "Stopping... please wait.", "Stopped OK",
       "Finished. No errors where found!", "Finished. there where errors",
       "Section Complete. No errors where found!", "User Aborted.", "Error. Test Stopped"});
  for (Column c : {kStart, kEnd})
    testprog::WidenColumnFor(*m_pList, c, {"00:00:00", "88:88:88"});
  testprog::WidenColumnFor(*m_pList, kPercent, {"100"});
  m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
  m_pList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_pList->verticalHeader()->hide();
  layout->addWidget(m_pList);
  // Ties the highlighted row to m_nSlot, the drive that Test and Abort act on. It also runs for
  // selectRow() in FillList(), and with row -1 when no cell is current.
  connect(m_pList, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { SelectRow(row); });

  auto* types = new QGroupBox("Test Types", this);
  auto* types_layout = new QVBoxLayout(types);
  m_pButterfly = new QCheckBox("Butterfly Test", types);
  types_layout->addWidget(m_pButterfly);
  types_layout->addWidget(new QLabel(
      "Blocks are written in order of 'Start' then 'End' recursively, until they meet in the "
      "middle.",
      types));
  m_pSequential = new QCheckBox("Sequential Read/Write Test", types);
  types_layout->addWidget(m_pSequential);
  types_layout->addWidget(new QLabel(
      "Blocks are written and then read back in a sequential order from Start - to - Finish.",
      types));
  layout->addWidget(types);

  auto* length = new QGroupBox("Testing Length", this);
  auto* length_layout = new QVBoxLayout(length);
  length_layout->addWidget(
      new QLabel("Specify a duration, or test the entire disk regardless of time limit.", length));
  m_pFull = new QRadioButton("Full Test - No time limit, the entire disk is tested once.", length);
  m_pDuration = new QRadioButton(
      "Duration Test - The test will run until the limit is reached. Performing multiple test "
      "loops if necessary.",
      length);
  m_pLooping = new QRadioButton(
      "Looping Test - The full test is performed the specified number of times.", length);
  for (QRadioButton* r : {m_pFull, m_pDuration, m_pLooping})
    length_layout->addWidget(r);
  // Bound to clicked, which setChecked() does not send. That lets DoCommandLine() check a button
  // and set the mode and the time limit itself, without ChooseMode() resetting one of them.
  connect(m_pFull, &QRadioButton::clicked, this, [this] { ChooseMode(kFull); });
  connect(m_pDuration, &QRadioButton::clicked, this, [this] { ChooseMode(kDuration); });
  connect(m_pLooping, &QRadioButton::clicked, this, [this] { ChooseMode(kLooping); });
  length_layout->addWidget(new QLabel(
      "%SFS Test - Specify Free Space, this is the percentage of free space on the hard disk "
      "that you would like to test.",
      length));
  auto* values = new QHBoxLayout();
  m_pPercentage = new QLineEdit(length);
  m_pTime = new QLineEdit(length);
  m_pLoops = new QLineEdit(length);
  // The validator admits whole numbers only, but also negative ones, and code can still set an
  // empty text; OnTest() therefore checks the ranges itself.
  for (QLineEdit* e : {m_pPercentage, m_pTime, m_pLoops})
    e->setValidator(new QIntValidator(e));
  m_pUnit = new QComboBox(length);
  // OnTest() compares the chosen text with these words, so a changed word must be changed there
  // too.
  m_pUnit->addItems({"Seconds", "Minutes", "Hours"});
  values->addWidget(new QLabel("Percentage:", length));
  values->addWidget(m_pPercentage);
  values->addWidget(new QLabel("Time Limit:", length));
  values->addWidget(m_pTime);
  values->addWidget(m_pUnit);
  values->addWidget(new QLabel("Loop Count:", length));
  values->addWidget(m_pLoops);
  length_layout->addLayout(values);
  layout->addWidget(length);

  auto* buttons = new QHBoxLayout();
  m_pTest = new QPushButton("Test", this);
  m_pAbort = new QPushButton("Abort Test", this);
  auto* view_log = new QPushButton("View Log", this);
  auto* help = new QPushButton("Help", this);
  auto* quit = new QPushButton("Quit", this);
  for (QPushButton* b : {m_pTest, m_pAbort, view_log, help, quit}) {
    // In a QDialog, Enter presses an auto-default button; without this, Enter in one of the edits
    // could start or abort a test.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  connect(m_pTest, &QPushButton::clicked, this, [this] { OnTest(); });
  connect(m_pAbort, &QPushButton::clicked, this, [this] { OnAbort(); });
  connect(view_log, &QPushButton::clicked, this, [this] { OnViewLog(); });
  connect(help, &QPushButton::clicked, this, [this] { OnHelp(); });
  connect(quit, &QPushButton::clicked, this, [this] { OnQuit(); });
  layout->addLayout(buttons);

  // One timer per slot, made in advance, so that each drive's time limit runs on its own. The
  // lambda takes s by value, as it must still know its slot after the loop.
  for (int s = 0; s < kMaxSlots; ++s) {
    m_slotTimers[static_cast<std::size_t>(s)] = new QTimer(this);
    m_slotTimers[static_cast<std::size_t>(s)]->setSingleShot(true);
    connect(m_slotTimers[static_cast<std::size_t>(s)], &QTimer::timeout, this,
            [this, s] { OnSlotTimer(s); });
  }
  m_pTick = new QTimer(this);
  connect(m_pTick, &QTimer::timeout, this, [this] { OnTick(); });
}

// The order counts: defaults first, because the command line overrides them, then the list,
// because DoCommandLine() walks its rows. The tick starts last and ends a command-line run that
// started no worker.
void CPlatvoDlg::OnInitDialog() {
  setWindowTitle(QString("Disk Test - Version %1").arg(GetFileVersionString()));
  m_pFull->setChecked(true);
  m_pAbort->hide();
  m_pUnit->setCurrentText("Seconds");
  m_pTest->setEnabled(true);
  m_pButterfly->setChecked(true);
  m_pSequential->setChecked(true);
  FillList();
  UpdateControls();
  DoCommandLine();
  m_pTick->start(kTickMs);
}

// Row n shows drive n of the factory, and the same n is the slot of its worker, its timer and its
// messages. Sorting or filtering the table would break that link.
void CPlatvoDlg::FillList() {
  m_pList->setRowCount(m_pDrives->Count());
  for (int row = 0; row < m_pDrives->Count(); ++row) {
    const CLogicalDisk& d = *m_pDrives->Disk(row);
    std::string drive = d.m_cLetter
                            ? platform::volumes::LetterName(d.m_cLetter) + " " + d.m_szDeviceID
                            : d.m_szDeviceID;
    SetCell(row, kName, QString("%1 On %2").arg(drive.c_str(), d.m_szModel.c_str()));
    SetCell(row, kSize, Megabytes(d.m_qwSize));
    SetCell(row, kFree, Megabytes(d.m_qwFreeSpace));
    // The share of the free space to test, shown at Test, is never longer than the free space.
    testprog::WidenColumnFor(*m_pList, kSfs, {Megabytes(d.m_qwFreeSpace)});
    SetCell(row, kStatus, "Idle");
    SetCell(row, kErrors, "0");
  }
  m_pList->resizeColumnToContents(kName);
  testprog::WidenColumnsToContents(*m_pList);
  // The window shows every column.
  m_pList->setMinimumWidth(testprog::WidthForAllColumns(*m_pList));
  // Sends currentCellChanged, through which SelectRow() sets the slot and the buttons.
  if (m_pDrives->Count() > 0)
    m_pList->selectRow(0);
}

int CPlatvoDlg::RowCount() const {
  return m_pList->rowCount();
}

QString CPlatvoDlg::Cell(int row, Column column) const {
  return testprog::CellText(*m_pList, row, column);
}

void CPlatvoDlg::SetCell(int row, Column column, const QString& text) {
  testprog::SetCellText(*m_pList, row, column, text);
  testprog::WidenColumnFor(*m_pList, column, {text});
}

// Turns the parsed record into the same steps a user would take: set the controls, then OnTest()
// for each selected row. Where m_bCommandLineMode is left true, the program ends by itself once no
// worker remains; where it is false, the dialog stays open for the user.
void CPlatvoDlg::DoCommandLine() {
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceDoCommandLine, "Internal", "DoCommandLine enter", "");
  if (!m_record) {
    gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceDoCommandLine, "Internal", "No Command Line", "");
    m_bCommandLineMode = false;
    return;
  }
  if (!m_record->list_error.empty()) {
    // A list that cannot be taken never widens to other drives: nothing is tested.
    m_bCommandLineMode = true;
    ShowMessage("Disk Test", m_record->list_error);
    EndWithoutDrive(m_record->list_error, true);
    return;
  }
  if (!m_record->butterfly && !m_record->sequential) {
    gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceDoCommandLine, "Internal", "No tests selected", "");
    m_bCommandLineMode = false;
    // Started by the service with a subtest mask that selects nothing: nobody is there to pick
    // a subtest, so the run ends instead of waiting for one.
    if (m_bStartedByHandler && m_record->subtests_given) {
      m_bCommandLineMode = true;
      EndWithoutDrive("no subtest to run", true);
    }
    return;
  }
  m_bCommandLineMode = true;
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceDoCommandLine, "Internal", "NrofDrives found:", "%d",
                 RowCount());
  int started = 0;
  for (int row = 0; row < RowCount(); ++row) {
    const CLogicalDisk& d = *m_pDrives->Disk(row);
    if (!IsSelected(*m_record, d.m_cLetter, d.m_szDeviceID))
      continue;
    // OnTest() takes its drive from m_nSlot, so it has to be set before each call; the last
    // selected row stays the current slot.
    m_nSlot = row;
    m_pButterfly->setChecked(m_record->butterfly);
    m_pSequential->setChecked(m_record->sequential);
    // Set from the command line, the modes add up: a time limit and a loop count both hold.
    if (PositiveNumber(m_record->time_limit)) {
      m_eMode = kDuration;
      m_bTimeLimit = true;
      m_pDuration->setChecked(true);
      m_pTime->setText(m_record->time_limit.c_str());
    }
    // Comes after the time limit on purpose: with a limit of 60 and 3 loops the mode ends as
    // kLooping while m_bTimeLimit stays true, and OnTest() then passes on both, 3 loops and 60
    // seconds.
    if (PositiveNumber(m_record->loops)) {
      m_eMode = kLooping;
      m_pLooping->setChecked(true);
      m_pLoops->setText(m_record->loops.c_str());
    }
    // An absent or zero percentage leaves the 100 set in the constructor; one above 100 is written
    // here and put back to 100 by OnTest().
    if (PositiveNumber(m_record->percentage))
      m_pPercentage->setText(m_record->percentage.c_str());
    gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceDoCommandLine, "Internal", "before start tests",
                   "");
    OnTest();
    ++started;
  }
  if (started == 0)
    EndWithoutDrive("no hardisks to test found", false);
}

// With no worker there is nobody else to leave a result, so this makes a record of its own from
// the same source OnTest() uses. It waits for the link's end first and does not close the dialog:
// OnTick() does, as no worker exists.
void CPlatvoDlg::EndWithoutDrive(const std::string& text, bool error) {
  if (m_pLink)
    m_pLink->WaitForEnd();
  if (m_pReport)
    m_pReport->ReportEnd();
  std::unique_ptr<IDiskTestRecord> record = m_env.records
                                                ? m_env.records(m_dwClientId)
                                                : std::make_unique<ThreadInfoRecord>(m_dwClientId);
  record->Init(100, 1, 1);
  // A command line that could not be taken is an error, so that a run which tested nothing
  // never reads as passed; finding no drive stays the warning it always was.
  if (error)
    record->ReportErrorEx(0, DISK_ERRORS, 0, text);
  else
    record->ReportWarning(DISK_ERRORS, text);
  record->SetState(6);
  record->Finish();
}

// Gathers what one worker needs at its start. The settings are read from the file each time, so an
// edited ini file counts from the next test on, not for one already running. An affinity of 0 on
// the command line leaves the choice to the settings.
TestParameters CPlatvoDlg::Parameters(LONG loops, LONG percentage, DWORD time_limit) const {
  TestParameters p;
  p.block_size = m_config.BlockSize();
  p.blocks_per_file = m_config.Multiplier();
  p.pattern1 = m_config.Pattern1();
  p.pattern2 = m_config.Pattern2();
  p.threshold = m_config.Threshold();
  p.priority = m_config.Priority();
  p.loops = loops;
  p.percentage = percentage;
  p.time_limit_s = time_limit;
  // Widened before the shift: 1024 MB becomes 1073741824 bytes, but 4096 MB would already shift
  // out of 32 bits and leave 0.
  p.reserve_bytes = static_cast<std::uint64_t>(m_config.ReserveMB()) << 20;
  p.reserve_percent = m_config.ReservePercent();
  // The affinity belongs to the worker's own thread.
  p.affinity = m_record && m_record->affinity != 0 ? m_record->affinity : m_config.Affinity();
  return p;
}

// Starts a worker for the current slot with what the controls hold now; both the Test button and
// DoCommandLine() come here. A slot keeps its worker until the finished message is handled, so a
// call while the old test is still stopping does nothing.
void CPlatvoDlg::OnTest() {
  const int slot = m_nSlot;
  if (slot < 0 || slot >= RowCount() || slot >= kMaxSlots || HasWorker(slot))
    return;
  LONG loops = 1;
  if (m_eMode == kLooping) {
    loops = static_cast<LONG>(EditNumber(m_pLoops));
    if (loops <= 0) {
      loops = 1;
      m_pLoops->setText("1");
    }
  }
  SetCell(slot, kStart, Now());
  SetCell(slot, kEnd, "");
  DWORD time_limit = 0;
  if (m_bTimeLimit) {
    // Read again because a timed run has another value for "no count": an empty edit gives -1 here
    // but 1 in looping mode. A count of 3 stays 3 in both.
    loops = static_cast<LONG>(EditNumber(m_pLoops));
    if (loops <= 0)
      loops = -1;
    long n = EditNumber(m_pTime);
    // A negative time becomes 0, and with 0 the slot's timer fires as soon as the dialog handles
    // events again.
    if (n < 0)
      n = 0;
    const QString unit = m_pUnit->currentText();
    long long seconds;
    if (unit == "Hours") {
      // The LL constants make the product 64 bits wide even where long has 32: 600000 hours are
      // 2160000000 seconds, more than a signed 32-bit number holds.
      seconds = n * 3600LL;
    } else if (unit == "Minutes") {
      seconds = n * 60LL;
    } else if (unit == "Seconds") {
      seconds = n;
    } else {
      ShowMessage("Invalid Timer", "Invalid Type, choose from hours, minutes or seconds");
      return;
    }
    // The limit goes two ways: to the worker among its parameters, and to the slot's timer, which
    // stops the worker from outside.
    time_limit = static_cast<DWORD>(seconds);
    StartSlotTimer(slot, seconds * 1000);
  }
  LONG percentage = static_cast<LONG>(EditNumber(m_pPercentage));
  // 0, an empty edit and 101 all end as 100, and the edit shows the value really used.
  if (percentage > 100 || percentage <= 0) {
    percentage = 100;
    m_pPercentage->setText("100");
  }
  // Fills in each row, not just the started one. Dividing before multiplying keeps the product
  // from overflowing but drops a little: 10240 mb free at 50 percent come to 5368709100 bytes and
  // show as "5119 mb".
  for (int row = 0; row < RowCount(); ++row) {
    ULONGLONG free = m_pDrives->Disk(row)->m_qwFreeSpace;
    SetCell(row, kSfs, Megabytes(free / 100 * static_cast<ULONGLONG>(percentage)));
    SetCell(row, kPercent, QString::number(percentage));
  }
  const CLogicalDisk& d = *m_pDrives->Disk(slot);
  // Handed the dialog for its messages, m_commands for pause and stop, and the factory for its
  // record. Everything else has to be set before Start().
  auto worker = std::make_unique<CHDTestThread>(
      static_cast<DWORD>(slot), m_dwClientId,
      m_env.records ? m_env.records : CHDTestThread::RecordFactory([](DWORD id) {
        return std::make_unique<ThreadInfoRecord>(id);
      }),
      *this, m_commands, *m_pFiles);
  DriveInfo drive;
  drive.free_bytes = d.m_qwFreeSpace;
  drive.size = d.m_qwSize;
  drive.path = d.m_szDeviceID;
  drive.letter = d.m_cLetter;
  drive.drive_type = static_cast<DWORD>(d.m_lDriveType);
  drive.model = d.m_szModel;
  drive.scsi_bus = d.m_lSCSIBus;
  drive.scsi_port = d.m_lSCSIPort;
  drive.physical_disk = d.m_lPhysicalDisk;
  worker->SetDriveInfo(drive);
  worker->SetSubtests(m_pButterfly->isChecked(), m_pSequential->isChecked());
  worker->SetTestParameters(Parameters(loops, percentage, time_limit));
  SetCell(slot, kStatus, "Test Started");
  // Stored before it starts, so that the array owns the worker for as long as its thread runs.
  m_workers[static_cast<std::size_t>(slot)] = std::move(worker);
  m_workers[static_cast<std::size_t>(slot)]->Start();
  UpdateControls();
}

// Shows the state of the current slot only; other drives may be running while Test is offered for
// this one. Has to be called after each change of the slot, the mode or the slot's worker.
void CPlatvoDlg::UpdateControls() {
  const bool busy = m_nSlot >= 0 && m_nSlot < kMaxSlots && HasWorker(m_nSlot);
  for (QWidget* w : std::initializer_list<QWidget*>{m_pButterfly, m_pSequential, m_pFull,
                                                    m_pDuration, m_pLooping})
    w->setEnabled(!busy);
  m_pTest->setVisible(!busy);
  m_pAbort->setVisible(busy);
  m_pAbort->setEnabled(busy);
  if (busy) {
    for (QWidget* w : std::initializer_list<QWidget*>{m_pTime, m_pUnit, m_pLoops, m_pPercentage})
      w->setEnabled(false);
    return;
  }
  // A disabled edit keeps its text, and OnTest() still reads it: the percentage, open only in full
  // mode, counts in the other two modes as well.
  m_pTime->setEnabled(m_eMode != kLooping);
  m_pUnit->setEnabled(m_eMode != kLooping);
  m_pLoops->setEnabled(m_eMode == kLooping);
  m_pPercentage->setEnabled(m_eMode == kFull);
}

// Without a current cell Qt passes -1; the former slot then stays, so m_nSlot never becomes
// negative here.
void CPlatvoDlg::SelectRow(int row) {
  if (row < 0)
    return;
  m_nSlot = row;
  UpdateControls();
}

// Allows one kind of limit at a time. DoCommandLine() does not go through here, because choosing
// the looping mode would drop its time limit.
void CPlatvoDlg::ChooseMode(Mode mode) {
  m_eMode = mode;
  // A limit chosen once must not linger once the user picks another length.
  m_bTimeLimit = mode == kDuration;
  UpdateControls();
}

// Only asks the worker to stop. It stays in its slot until WM_DRIVE_FINISHED arrives, and that
// message replaces the status written here.
void CPlatvoDlg::StopSlot(int slot) {
  if (!HasWorker(slot))
    return;
  m_workers[static_cast<std::size_t>(slot)]->Stop();
  SetCell(slot, kStatus, "Stopping... please wait.");
  // A timer can stop a drive that is not the current one; the buttons belong to the current slot
  // and must then stay as they are.
  if (slot == m_nSlot) {
    m_pAbort->setEnabled(false);
    m_pAbort->hide();
    m_pTest->show();
  }
}

void CPlatvoDlg::OnAbort() {
  StopSlot(m_nSlot);
}

void CPlatvoDlg::StartSlotTimer(int slot, long long milliseconds) {
  // QTimer takes an int of milliseconds, so longer times are cut to 2147483647, a little under 25
  // days. The End cell shows the expected end from the uncut value, until the finished message
  // writes the real one.
  m_slotTimers[static_cast<std::size_t>(slot)]->start(
      static_cast<int>(std::min<long long>(milliseconds, 0x7FFFFFFF)));
  SetCell(slot, kEnd, Now(std::chrono::seconds(milliseconds / 1000)));
}

void CPlatvoDlg::StopSlotTimer(int slot) {
  m_slotTimers[static_cast<std::size_t>(slot)]->stop();
}

// A time limit that runs out takes the same way as Abort.
void CPlatvoDlg::OnSlotTimer(int slot) {
  StopSlot(slot);
  StopSlotTimer(slot);
}

// Counts a worker as present until its slot is emptied, even if its thread has already ended.
bool CPlatvoDlg::AnyWorker() const {
  for (const auto& w : m_workers) {
    if (w)
      return true;
  }
  return false;
}

// Catches command-line runs in which no worker was started and so no finished message will come.
// In a dialog opened by a user the tick has no effect.
void CPlatvoDlg::OnTick() {
  if (m_bCommandLineMode && !AnyWorker()) {
    m_pTick->stop();
    OnQuit();
  }
}

void CPlatvoDlg::Post(UINT message, DWORD slot, LONG_PTR value) {
  // postEvent() may be called from any thread and takes over the event, which is why nothing here
  // deletes it. The members are touched later, in customEvent(), on the dialog's thread.
  QCoreApplication::postEvent(this, new WorkerEvent(message, slot, value));
}

void CPlatvoDlg::customEvent(QEvent* event) {
  if (event->type() != WorkerEvent::Kind())
    return QDialog::customEvent(event);
  auto* e = static_cast<WorkerEvent*>(event);
  // The slot indexes the worker and timer arrays and the table, so a message outside either range
  // is dropped.
  if (e->slot < kMaxSlots && static_cast<int>(e->slot) < RowCount())
    OnWorkerMessage(e->message, static_cast<int>(e->slot), e->value);
}

void CPlatvoDlg::OnWorkerMessage(UINT message, int slot, LONG_PTR value) {
  switch (message) {
    case WM_DRIVE_FINISHED:
      m_pList->setEnabled(true);
      // A timer left running would later stop the next test started in this slot.
      StopSlotTimer(slot);
      SetCell(slot, kStatus,
              value == DISK_OK        ? "Finished. No errors where found!"
              : value == DISK_STOPPED ? "Stopped OK"
                                      : "Finished. there where errors");
      // The worker has ended: wait for its thread, then it goes.
      m_workers[static_cast<std::size_t>(slot)].reset();
      // Needs the emptied slot: with the worker still there the controls would stay locked.
      UpdateControls();
      SetCell(slot, kEnd, Now());
      // When the last drive is done, the run ends here without waiting for the tick, which is
      // stopped first so that it does not quit a second time.
      if (m_bCommandLineMode && !AnyWorker()) {
        m_pTick->stop();
        OnQuit();
      }
      break;
    // The end of one subtest, not of the drive: the worker stays, and its later messages overwrite
    // this status.
    case WM_DRIVE_SUBTEST_DONE:
      SetCell(slot, kStatus,
              value == DISK_OK        ? "Section Complete. No errors where found!"
              : value == DISK_STOPPED ? "User Aborted."
                                      : "Error. Test Stopped");
      break;
    case WM_DRIVE_PROGRESS:
      // The last % has no digit after it, so arg() leaves it alone: 40 gives "Working (40%)".
      SetCell(slot, kStatus, QString("Working (%1%)").arg(static_cast<long long>(value)));
      break;
    case WM_DRIVE_ERRORS:
      // Set whatever the count and not cleared by a later test, so that Close() reports errors for
      // the whole session.
      m_bErrorsSeen = true;
      SetCell(slot, kErrors, QString::number(static_cast<long long>(value)));
      break;
    case WM_DRIVE_PAUSE:
      // 0 halts the time limit; any other value is the time in milliseconds to run from now, so
      // 90000 puts the End cell 90 seconds ahead.
      if (value == 0)
        StopSlotTimer(slot);
      else
        StartSlotTimer(slot, value);
      break;
    default:
      break;
  }
}

// The one way to the end, shared by OnQuit(), closeEvent() and the destructor; the flag lets only
// the first call act. The workers must be gone before the report, which depends on how they ended.
void CPlatvoDlg::Close() {
  if (m_bClosed)
    return;
  m_bClosed = true;
  hide();
  // A worker waiting in the test handler's pause must not hold the end.
  toolclient::ToolProgram::Instance().Quit();
  bool was_running = false;
  for (auto& worker : m_workers) {
    if (!worker)
      continue;
    // Asked before Stop(), since a worker that ends because of it would no longer show that the
    // run was cut short.
    was_running = was_running || !worker->Ended();
    worker->Stop();
    worker.reset();
  }
  if (m_pReport) {
    // Exactly one end is reported, and the first match wins: a run cut short counts as stopped
    // even if it had errors, and errors count before a stop by the test handler.
    if (was_running)
      m_pReport->ReportStop();
    else if (m_bErrorsSeen)
      m_pReport->ReportEndWithErrors();
    else if (m_pLink && m_pLink->IsStopped())
      m_pReport->ReportStop();
    else
      m_pReport->ReportEnd();
  }
  m_pReport.reset();
}

void CPlatvoDlg::OnTerminate() {
  // Comes first, so that workers asking m_commands already see a stopped run while Close() waits
  // for them.
  m_commands.Terminate();
  OnQuit();
}

// Also reached by Escape, through reject(). done() is what makes exec() return in InitInstance().
void CPlatvoDlg::OnQuit() {
  Close();
  done(QDialog::Rejected);
}

// Closing the window ends the workers before the base class handles the event.
void CPlatvoDlg::closeEvent(QCloseEvent* event) {
  Close();
  QDialog::closeEvent(event);
}

void CPlatvoDlg::ShowMessage(const std::string& caption, const std::string& text) {
  toolclient::ToolProgram::Instance().ShowMessage(caption.c_str(), text.c_str());
}

void CPlatvoDlg::OnHelp() {
  if (!OpenFile(m_env, "Varnel.chm"))
    ShowMessage("Help", "Error opening help file... you may need to reinstal");
}

void CPlatvoDlg::OnViewLog() {
  // Zeroed so that the text is terminated even if no folder is written into it.
  char folder[4096] = {};
  GetLogfilesDir(folder, sizeof folder);
  std::string path = std::string(folder) + "/Error.log";
  if (!OpenFile(m_env, path))
    ShowMessage("Logfile", "The log file could not be opened, or does not exist");
}

}  // namespace platvo::program
