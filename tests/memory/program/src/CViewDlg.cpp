// The main dialog's widgets and the messages it forwards to its controller.
#include "dravik/program/CViewDlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "dravik/program/CAboutDlg.h"
#include "dravik/program/ResourceText.h"
#include "testprog/QtTimerHost.h"

namespace dravik::program {

namespace {

// The posted messages of other threads.
QEvent::Type CloseEventType() {
  // The first call reserves an id from Qt's user range and the static keeps it, so the id posted
  // by one method equals the one compared in event(). Initialising a local static is thread-safe,
  // which matters because a post can come from another thread.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// A second registered id, distinct from the close id, so that event() can tell the two messages
// apart.
QEvent::Type StartTimerEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// Room around a header text, so that it is not cut.
constexpr int kHeaderPadding = 16;
constexpr int kProgressHeight = 15;
constexpr int kProgressGap = 15;

}  // namespace

// Builds the widgets first and the controller last, because the controller is handed this dialog
// as its view together with the chosen timer host.
CViewDlg::CViewDlg(DravikProgram& program, QWidget* parent)
    : QDialog(parent),
      m_Program(program),
      m_pPostTarget(std::make_shared<testprog::PostTarget>(this)) {
  setObjectName(QStringLiteral("Dravik"));
  setWindowIcon(ProgramIcon());

  m_pLayout = new QVBoxLayout(this);
  // Ties the dialog to its size hint: when FitList() gives the list a new fixed size, the dialog
  // follows, and the user cannot resize it.
  m_pLayout->setSizeConstraint(QLayout::SetFixedSize);

  auto* menu_bar = new QMenuBar(this);
  QMenu* about_menu = menu_bar->addMenu(QStringLiteral("&About"));
  QAction* about = about_menu->addAction(QStringLiteral("&About"));
  about->setData(ID_APP_ABOUT);
  connect(about, &QAction::triggered, this, [this] { ShowAbout(); });
  m_pLayout->setMenuBar(menu_bar);

  // The window menu of the platform is not ours to change; its About item is the dialog's
  // context menu.
  std::string about_text = LoadResourceString(IDS_ABOUTBOX);
  // LoadResourceString() gives an empty text for an id missing from the table; the separator, the
  // item and the context menu are then all left out.
  if (!about_text.empty()) {
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    addAction(separator);
    auto* system_about = new QAction(QString::fromStdString(about_text), this);
    system_about->setData(IDM_ABOUTBOX);
    connect(system_about, &QAction::triggered, this, [this] { ShowAbout(); });
    addAction(system_about);
    // Makes Qt show the widget's own actions on a right click; without this policy the two added
    // actions would not appear there.
    setContextMenuPolicy(Qt::ActionsContextMenu);
  }

  m_pStartText = new QLabel(this);
  m_pStartText->setObjectName(testprog::ControlName(IDC_START_TEXT));
  m_pSummary = new QLabel(this);
  m_pSummary->setObjectName(testprog::ControlName(IDC_MEMORY_SUMMARY));

  m_pList = new QTableWidget(0, kColumnCount, this);
  m_pList->setObjectName(testprog::ControlName(IDC_LIST));
  QStringList titles;
  for (const char* title : ColumnTitles())
    titles << QString::fromLatin1(title);
  m_pList->setHorizontalHeaderLabels(titles);
  m_pList->verticalHeader()->hide();
  m_pList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
  // FitList() makes the list large enough for its rows and columns, so scroll bars would just take
  // room from the cells.
  m_pList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_pList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  m_pProgress = new QProgressBar(this);
  m_pProgress->setObjectName(testprog::ControlName(IDC_PROGRESS));
  m_pProgress->setRange(0, kProgressRange);
  m_pProgress->setValue(0);
  m_pProgress->setTextVisible(false);
  m_pProgress->setFixedHeight(kProgressHeight);

  m_pEndButton = new QPushButton(QStringLiteral("&End MemoryTest"), this);
  m_pEndButton->setObjectName(testprog::ControlName(IDC_END));
  m_pEndButton->setDefault(true);
  // The lambda looks up m_pController at the time of the click, so connecting before the
  // controller exists is fine.
  connect(m_pEndButton, &QPushButton::clicked, this, [this] { m_pController->OnEndButton(); });

  m_pLayout->addWidget(m_pStartText);
  m_pLayout->addWidget(m_pSummary);
  m_pLayout->addWidget(m_pList);
  m_pLayout->addSpacing(kProgressGap);
  m_pLayout->addWidget(m_pProgress);
  m_pLayout->addWidget(m_pEndButton, 0, Qt::AlignHCenter);
  // Gives the still empty list the height of its header; SetRows() fits it again once there are
  // rows.
  FitList();

  // The program's timer host is used when it has one; otherwise the dialog creates and owns a Qt
  // one, which has to outlive the controller that gets a reference to it.
  testprog::ITimerHost* timers = program.Timers();
  if (timers == nullptr) {
    m_pOwnTimers = std::make_unique<testprog::QtTimerHost>();
    timers = m_pOwnTimers.get();
  }
  m_pController =
      std::make_unique<CViewController>(program, static_cast<IDialogView&>(*this), *timers);
}

// Detaches the post target before anything is taken apart, since functions returned by
// CloseRequest() may still hold it. The controller goes last, while the remaining widgets still
// exist for its OnDestroy().
CViewDlg::~CViewDlg() {
  m_pPostTarget->Detach();
  delete m_pProgress;
  // SetProgressPosition() tests this pointer, so a position set during OnDestroy() is dropped
  // instead of reaching the deleted bar.
  m_pProgress = nullptr;
  m_pController->OnDestroy();
  m_pController.reset();
}

// The returned function shares ownership of the post target and does not capture the dialog, so it
// may be kept longer than the dialog lives.
std::function<void()> CViewDlg::CloseRequest() const {
  std::shared_ptr<testprog::PostTarget> target = m_pPostTarget;
  return [target] { target->Post(CloseEventType()); };
}

// OnInitDialog() may already end the dialog through EndDialog(). For example, EndDialog(5) at that
// point stores 5 and sets m_bEndedBeforeLoop, and RunModal() returns 5 without showing the dialog.
int CViewDlg::RunModal() {
  m_pController->OnInitDialog();
  if (m_bEndedBeforeLoop)
    return result();
  m_bInLoop = true;
  int code = exec();
  m_bInLoop = false;
  return code;
}

// Qt delivers posted events on the dialog's own thread, so the controller's work runs there
// whichever thread posted. Returning true marks the event as handled; other types go on to
// QDialog.
bool CViewDlg::event(QEvent* event) {
  if (event->type() == CloseEventType()) {
    close();
    return true;
  }
  if (event->type() == StartTimerEventType()) {
    m_pController->OnStartStatusTimer();
    return true;
  }
  return QDialog::event(event);
}

// The window's close button, reject() and the posted close event all end up here. IDCANCEL is set
// after OnClose(), so it replaces a result set during that call. The base class handler is not
// called, as it would call reject() and so close() again.
void CViewDlg::closeEvent(QCloseEvent* event) {
  m_pController->OnClose();
  setResult(IDCANCEL);
  event->accept();
}

// Escape arrives here. The default would hide the dialog without a close event, and the
// controller's OnClose() would be missed.
void CViewDlg::reject() {
  close();
}

void CViewDlg::SetTitle(const std::string& title) {
  setWindowTitle(QString::fromStdString(title));
}

void CViewDlg::SetStartText(const std::string& text) {
  m_pStartText->setText(QString::fromStdString(text));
}

void CViewDlg::SetSummaryText(const std::string& text) {
  m_pSummary->setText(QString::fromStdString(text));
}

// May be called repeatedly: setRowCount() drops surplus rows, and setItem() takes ownership of the
// new item and deletes the one it replaces. Each row must supply kColumnCount texts.
void CViewDlg::SetRows(const std::vector<RowTexts>& rows) {
  m_pList->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int c = 0; c < kColumnCount; ++c) {
      auto* item = new QTableWidgetItem(QString::fromStdString(rows[r][c]));
      m_pList->setItem(r, c, item);
    }
  }
  FitList();
}

// A cell outside the table, or one that SetRows() has not filled, has no item, and the text is
// ignored.
void CViewDlg::SetCellText(int row, int column, const std::string& text) {
  if (QTableWidgetItem* item = m_pList->item(row, column))
    item->setText(QString::fromStdString(text));
}

void CViewDlg::SetProgressPosition(int position) {
  if (m_pProgress != nullptr)
    m_pProgress->setValue(position);
}

// Inside the loop done() ends exec() with the result. Before the loop there is nothing to end, so
// the result is stored and RunModal() is told to skip exec().
void CViewDlg::EndDialog(int result) {
  if (m_bInLoop) {
    done(result);
    return;
  }
  setResult(result);
  m_bEndedBeforeLoop = true;
}

void CViewDlg::PostClose() {
  m_pPostTarget->Post(CloseEventType());
}

void CViewDlg::PostStartStatusTimer() {
  m_pPostTarget->Post(StartTimerEventType());
}

void CViewDlg::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}

// Every column as wide as its header, and the list as large as its rows and columns.
void CViewDlg::FitList() {
  QHeaderView* header = m_pList->horizontalHeader();
  const QFontMetrics metrics = header->fontMetrics();
  int width = 2 * m_pList->frameWidth();
  for (int c = 0; c < kColumnCount; ++c) {
    int column =
        metrics.horizontalAdvance(m_pList->horizontalHeaderItem(c)->text()) + kHeaderPadding;
    m_pList->setColumnWidth(c, column);
    width += column;
  }
  // With a frame of 1, a header 25 high and 4 rows of 30, the height is 2 + 25 + 120 = 147. The
  // hidden vertical header still supplies the row height.
  int height = 2 * m_pList->frameWidth() + header->sizeHint().height() +
               m_pList->rowCount() * m_pList->verticalHeader()->defaultSectionSize();
  m_pList->setFixedSize(width, height);
}

}  // namespace dravik::program
