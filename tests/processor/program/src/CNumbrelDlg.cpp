// The main dialog's widgets and the messages it forwards to its controller.
#include "numbrel/program/CNumbrelDlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>

#include "numbrel/program/CAboutDlg.h"
#include "numbrel/program/Icons.h"
#include "testprog/QtTimerHost.h"
#include "trace/CCVeskTrace.h"

namespace numbrel::program {

namespace {

// Builds the dialog's widgets, passes the user's actions to the controller and draws what the
// controller sends back through IDialogView. The OK button, the window's close and Escape reach
// the controller, which decides when the dialog ends. PostEndDialog then stores the result and
// posts an event of the type registered here on first use, and OnPosted turns that event into
// EndDialog. The menu height, measured in the constructor, shifts everything laid out later.
QEvent::Type EndDialogEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

constexpr int kEndButtonTop = 135;
constexpr int kEndButtonWidth = 100;
constexpr int kEndButtonHeight = 25;
constexpr int kRowStep = 130;

}  // namespace

CNumbrelDlg::CNumbrelDlg(NumbrelProgram& program, QWidget* parent) : ProgramDialog(parent) {
  setObjectName(QStringLiteral("Numbrel"));
  setWindowIcon(ProgramIcon());

  auto* menu_bar = new QMenuBar(this);
  QMenu* menu = menu_bar->addMenu(QStringLiteral("&?"));
  QAction* help = menu->addAction(QStringLiteral("&Help\tF1"));
  help->setData(ID_HELP);
  help->setShortcut(QKeySequence(Qt::Key_F1));
  connect(help, &QAction::triggered, this, [this] { ShowHelp(); });
  QAction* about = menu->addAction(QStringLiteral("&About"));
  about->setData(ID_APP_ABOUT);
  connect(about, &QAction::triggered, this, [this] { ShowAbout(); });
  // Measured before FitLayout runs, since FitLayout and CreateGroupBox add it to their tops.
  m_nMenuHeight = menu_bar->sizeHint().height();
  menu_bar->setGeometry(0, 0, 4 * 160 + 20, m_nMenuHeight);

  m_pEndButton = new QPushButton(QStringLiteral("&End RezeZiro"), this);
  m_pEndButton->setObjectName(testprog::ControlName(IDC_END));
  m_pEndButton->setDefault(true);
  connect(m_pEndButton, &QPushButton::clicked, this, [this] { m_pController->OnOK(); });

  testprog::ITimerHost* timers = program.Timers();
  // Without a timer host from the program the dialog makes its own, held as a member because the
  // controller gets it by reference.
  if (timers == nullptr) {
    m_pOwnTimers = std::make_unique<testprog::QtTimerHost>(this);
    timers = m_pOwnTimers.get();
  }
  m_pController =
      std::make_unique<CNumbrelController>(program, static_cast<IDialogView&>(*this), *timers);
  FitLayout(1, 1);
}

// The controller was given this dialog as its view, so it goes while the widgets and members still
// exist.
CNumbrelDlg::~CNumbrelDlg() {
  DetachPosts();
  m_pController.reset();
}

int CNumbrelDlg::RunModal() {
  return RunModalAfter([this] { m_pController->OnInitDialog(); });
}

bool CNumbrelDlg::OnPosted(QEvent::Type type) {
  if (type != EndDialogEventType())
    return false;
  EndDialog(m_nEndResult);
  return true;
}

void CNumbrelDlg::closeEvent(QCloseEvent* event) {
  // The dialog ends when the end routine has done its work.
  m_pController->OnClose();
  // An ignored close event leaves the window open.
  event->ignore();
}

// Escape arrives here. The base method is not called, as it would close the dialog before the end
// routine has run.
void CNumbrelDlg::reject() {
  m_pController->OnClose();
}

QString CNumbrelDlg::BoxText(int index) const {
  return m_Boxes.at(index).text->text();
}

// The icon's object name doubles as its readable state: "error" or "frame" with the frame number.
QString CNumbrelDlg::BoxStatus(int index) const {
  return m_Boxes.at(index).icon->objectName();
}

void CNumbrelDlg::SetTitle(const std::string& title) {
  setWindowTitle(QString::fromStdString(title));
}

bool CNumbrelDlg::CreateGroupBox(int id, const BoxRect& rect, const std::string& text) {
  Box box;
  box.group = new QGroupBox(QString::fromStdString(text), this);
  box.group->setObjectName(testprog::ControlName(id));
  // The rectangle gives edges, not sizes: left 10 and right 170 make a width of 160.
  box.group->setGeometry(rect.left, rect.top + m_nMenuHeight, rect.right - rect.left,
                         rect.bottom - rect.top);
  box.icon = new QLabel(box.group);
  box.icon->setGeometry(30, 40, kIconSize, kIconSize);
  box.icon->setPixmap(AnimationFrame(0));
  box.icon->setObjectName(QStringLiteral("frame0"));
  box.text = new QLabel(box.group);
  box.text->setGeometry(15, 75, 70, 16);
  box.text->setStyleSheet(QStringLiteral("color: #FF0000; background-color: #C0C0C0;"));
  box.text->hide();
  // A child added to a visible parent stays hidden until it is shown.
  box.group->show();
  m_Boxes.push_back(box);
  return true;
}

void CNumbrelDlg::ShowWorker(int index, const WorkerView& view) {
  if (index < 0 || index >= static_cast<int>(m_Boxes.size()))
    return;
  Box& box = m_Boxes[index];
  if (view.icon == WorkerView::Icon::kError) {
    box.icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(kIconSize));
    box.icon->setObjectName(QStringLiteral("error"));
  } else {
    box.icon->setPixmap(AnimationFrame(view.frame));
    // The name keeps the frame number as given, while the picture repeats after six: frame 7 looks
    // like frame 1 but is named "frame7".
    box.icon->setObjectName(QStringLiteral("frame%1").arg(view.frame));
  }
  box.text->setText(QString::fromStdString(view.text));
  // Hiding an empty label also hides its grey background.
  box.text->setVisible(!view.text.empty());
}

// Two rows and four columns put the button at 135 + 130 = 265 below the menu and make the dialog 4
// * 160 + 20 = 660 wide, the width of the menu bar.
void CNumbrelDlg::FitLayout(int rows, int columns) {
  const int top = kEndButtonTop + (rows - 1) * kRowStep + m_nMenuHeight;
  m_pEndButton->setGeometry(20, top, kEndButtonWidth, kEndButtonHeight);
  setFixedSize(columns * 160 + 20, top + kEndButtonHeight + 20);
}

void CNumbrelDlg::EndDialog(int result) {
  EndWith(result);
}

void CNumbrelDlg::PostClose() {
  CloseRequest()();
}

void CNumbrelDlg::PostEndDialog(int result) {
  // Stored before the post, because OnPosted reads it when the event arrives.
  m_nEndResult = result;
  Post(EndDialogEventType());
}

void CNumbrelDlg::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CNumbrelDlg::ShowHelp() {
  // The program ships no help file.
  gg_trace.Trace(TRACE_LEVEL_INFO, "CNumbrelDlg::ShowHelp", "Internal", "", "help context %d", 101);
}

}  // namespace numbrel::program
