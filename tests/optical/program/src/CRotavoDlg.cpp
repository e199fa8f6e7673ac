/*
 * Shows the controller's state in a Qt dialog and hands it the user's actions. A button or the
 * timer calls the controller, and Show then copies cells, times, errors and button states into the
 * widgets; the subtest selection also travels the other way, through TakeSelection. Until the
 * controller calls end_dialog, which sets m_bEnding, closing the window is only a request to it.
 * Open has to follow construction, since it loads the data and starts the timer.
 */
#include "rotavo/program/CRotavoDlg.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "rotavo/program/CSettings.h"
#include "testprog/TableCells.h"

namespace rotavo::program {
namespace {

// The length limit also cuts text set by code, so it must hold the longest value: a time stamp
// takes 10 + 4 + 8 = 22 of its 40 characters.
QLineEdit* ReadOnlyField(QWidget* parent, int maxLength) {
  auto* field = new QLineEdit(parent);
  field->setReadOnly(true);
  field->setMaxLength(maxLength);
  field->setMinimumWidth(160);
  return field;
}

}  // namespace

// The environment is a copy of its own because both callbacks are filled in before the controller
// gets it. end_dialog uses m_pTimer, which is created last, so it must not be called before the
// constructor is done.
CRotavoDlg::CRotavoDlg(RotavoEnvironment environment, QWidget* parent) : QDialog(parent) {
  environment.post_close = [this] {
    // Queued, so that close() runs from the event loop after the controller's method has returned,
    // not in the middle of it.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
  };
  environment.end_dialog = [this](int code) {
    m_iEndCode = code;
    // Set before done(), so that a close event from here on is accepted instead of going back to
    // the controller.
    m_bEnding = true;
    m_pTimer->stop();
    done(code);
  };
  m_pController = std::make_unique<CRotavoController>(environment);

  m_pDrives = new QTableWidget(0, kColumnCount, this);
  m_pDrives->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pDrives->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QStringList headings;
  for (const char* heading : kColumnHeadings)
    headings << heading;
  m_pDrives->setHorizontalHeaderLabels(headings);
  // The call without a column number covers all columns, so the exceptions for 1 and 3 have to
  // follow it.
  m_pDrives->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  m_pDrives->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
  m_pDrives->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Fixed);
  m_pDrives->setColumnWidth(1, 180);
  m_pDrives->setColumnWidth(3, 110);
  // Each status on one line, whole, those still to come included.
  m_pDrives->setWordWrap(false);
  m_pDrives->setTextElideMode(Qt::ElideNone);
  QStringList statuses = {"Initializing",      "Running",         "Stop", "Ready", "Not ready",
                          "No medium present", "medium too small"};
  for (const char* name : kSubtestNames)
    statuses << name;
  testprog::WidenColumnFor(*m_pDrives, 3, statuses);
  m_pDrives->verticalHeader()->hide();

  m_pStartField = ReadOnlyField(this, 40);
  m_pEndField = ReadOnlyField(this, 40);
  m_pTotalField = ReadOnlyField(this, 10);
  m_pDurationField = ReadOnlyField(this, 40);
  m_pTests = new QListWidget(this);
  m_pTests->setSelectionMode(QAbstractItemView::MultiSelection);
  // An item's position is its subtest's index in m_bSelected; TakeSelection and Show rely on it.
  for (const char* name : kSubtestNames)
    m_pTests->addItem(name);
  m_pErrors = new QListWidget(this);
  m_pStart = new QPushButton("&Start", this);
  m_pStop = new QPushButton("Sto&p", this);
  m_pExit = new QPushButton("&Exit", this);
  m_pSettings = new QPushButton("Settings ...", this);
  m_pStop->setEnabled(false);

  auto* time = new QGroupBox("Time", this);
  auto* timeLayout = new QGridLayout(time);
  timeLayout->addWidget(new QLabel("Start", time), 0, 0);
  timeLayout->addWidget(m_pStartField, 0, 1);
  timeLayout->addWidget(new QLabel("End", time), 1, 0);
  timeLayout->addWidget(m_pEndField, 1, 1);
  auto* running = new QGroupBox("Running", this);
  auto* runningLayout = new QGridLayout(running);
  runningLayout->addWidget(new QLabel("Total Seconds", running), 0, 0);
  runningLayout->addWidget(m_pTotalField, 0, 1);
  runningLayout->addWidget(new QLabel("Duration", running), 1, 0);
  runningLayout->addWidget(m_pDurationField, 1, 1);
  auto* tests = new QGroupBox("Tests", this);
  (new QVBoxLayout(tests))->addWidget(m_pTests);
  auto* errors = new QGroupBox("Errors", this);
  (new QVBoxLayout(errors))->addWidget(m_pErrors);

  auto* fields = new QHBoxLayout;
  fields->addWidget(time);
  fields->addWidget(running);
  fields->addWidget(tests);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_pStart);
  buttons->addWidget(m_pStop);
  buttons->addWidget(m_pExit);
  buttons->addWidget(m_pSettings);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Available Optical Drives", this));
  layout->addWidget(m_pDrives);
  layout->addLayout(fields);
  layout->addWidget(errors);
  layout->addLayout(buttons);

  connect(m_pStart, &QPushButton::clicked, this, [this] {
    TakeSelection();
    m_pController->OnStart();
    Show();
  });
  connect(m_pStop, &QPushButton::clicked, this, [this] {
    m_pController->OnStop();
    Show();
  });
  connect(m_pExit, &QPushButton::clicked, this, [this] {
    m_pController->OnExit();
    Show();
  });
  connect(m_pSettings, &QPushButton::clicked, this, &CRotavoDlg::OnSettings);
  resize(820, 560);
  m_pTimer = new QTimer(this);
  m_pTimer->setInterval(1000);
  connect(m_pTimer, &QTimer::timeout, this, &CRotavoDlg::OnTimer);
}

CRotavoDlg::~CRotavoDlg() = default;

// For a second instance the dialog has already ended when OnInitDialog returns, so nothing is
// shown or started. A program disabled in its settings has only queued its close: m_bEnding is
// still false, and title and timer are set up as usual.
bool CRotavoDlg::Open() {
  bool open = m_pController->OnInitDialog();
  if (!m_bEnding) {
    setWindowTitle(QString::fromStdString(m_pController->Title()));
    Show();
    m_pTimer->start();
  }
  return open;
}

// Has to run before Show in a tick, since Show writes m_bSelected back to the list: a subtest
// clicked between two ticks would otherwise lose its mark.
void CRotavoDlg::TakeSelection() {
  for (int i = 0; i < kSubtestCount; ++i)
    m_pController->m_bSelected[static_cast<std::size_t>(i)] = m_pTests->item(i)->isSelected();
}

void CRotavoDlg::OnTimer() {
  TakeSelection();
  m_pController->OnTimer();
  if (!m_bEnding)
    Show();
}

void CRotavoDlg::OnSettings() {
  // exec() runs an event loop of its own, so the timer goes on ticking behind the open Settings
  // dialog. Cancel leaves the controller's values as they are.
  CSettings settings(m_pController->SettingsValues(), this);
  if (settings.exec() == QDialog::Accepted)
    m_pController->ApplySettings(settings.Values());
}

void CRotavoDlg::Show() {
  CRotavoController& c = *m_pController;
  m_pDrives->setRowCount(c.RowCount());
  for (int row = 0; row < c.RowCount(); ++row) {
    for (int column = 0; column < kColumnCount; ++column) {
      QString text = QString::fromStdString(c.Cell(row, column));
      // A cell of a newly added row has no item yet; the table owns the one created for it.
      // Existing items are touched only when their text differs, which spares needless repaints.
      QTableWidgetItem* item = m_pDrives->item(row, column);
      if (item == nullptr)
        m_pDrives->setItem(row, column, new QTableWidgetItem(text));
      else if (item->text() != text)
        item->setText(text);
      // The fixed columns (the name, the status) grow for a longer text.
      testprog::WidenColumnFor(*m_pDrives, column, {text});
    }
  }
  // Follows the cells, because the room needed depends on their texts.
  FitDriveList();
  for (int i = 0; i < kSubtestCount; ++i)
    m_pTests->item(i)->setSelected(c.m_bSelected[static_cast<std::size_t>(i)]);
  m_pTests->setEnabled(c.TestsEnabled());
  m_pStart->setEnabled(c.StartEnabled());
  m_pStop->setEnabled(c.StopEnabled());
  m_pSettings->setEnabled(c.SettingsEnabled());
  m_pStartField->setText(QString::fromStdString(c.StartText()));
  m_pEndField->setText(QString::fromStdString(c.EndText()));
  m_pTotalField->setText(QString::fromStdString(c.TotalSecondsText()));
  m_pDurationField->setText(QString::fromStdString(c.DurationText()));
  QStringList errors;
  for (const std::string& text : c.ErrorList())
    errors << QString::fromStdString(text);
  // The list is rebuilt only on a difference, as clear() would drop the user's selection at each
  // tick. Unequal counts skip the loop, so item(i) is not null in it.
  bool same = m_pErrors->count() == errors.size();
  for (int i = 0; same && i < errors.size(); ++i)
    same = m_pErrors->item(i)->text() == errors[i];
  if (!same) {
    m_pErrors->clear();
    m_pErrors->addItems(errors);
  }
}

// The drive list shows every drive's row and every column without scrolling: it asks for that
// room, and the window grows to it (never beyond the screen's free area, never shrinking).
void CRotavoDlg::FitDriveList() {
  int rows_height = 0;
  for (int row = 0; row < m_pDrives->rowCount(); ++row)
    rows_height += m_pDrives->rowHeight(row);
  const int height = 2 * m_pDrives->frameWidth() +
                     m_pDrives->horizontalHeader()->sizeHint().height() + rows_height;
  const int width = testprog::WidthForAllColumns(*m_pDrives);
  if (m_pDrives->minimumHeight() < height)
    m_pDrives->setMinimumHeight(height);
  if (m_pDrives->minimumWidth() < width)
    m_pDrives->setMinimumWidth(width);
  // Each side takes the largest of the three sizes and is then cut to the screen: 820 x 560 with a
  // need of 900 x 500 gives 900 x 560, and 880 x 560 where only 880 x 1000 is free.
  QSize wanted = size().expandedTo(minimumSizeHint()).expandedTo(layout()->minimumSize());
  if (const QScreen* place = screen(); place != nullptr)
    wanted = wanted.boundedTo(place->availableGeometry().size());
  if (wanted != size())
    resize(wanted);
}

void CRotavoDlg::closeEvent(QCloseEvent* event) {
  if (m_bEnding) {
    event->accept();
    return;
  }
  // The dialog ends only through the controller (end_dialog); a refused close stays open.
  event->ignore();
  // OnClose can end the dialog within this call, so m_bEnding is tested again afterwards; after a
  // refusal Show displays the new message.
  m_pController->OnClose();
  if (!m_bEnding)
    Show();
}

}  // namespace rotavo::program

namespace rotavo::program {

// Escape calls reject() without a close event and would end the dialog past the controller, so it
// takes the same way as a close.
void CRotavoDlg::reject() {
  if (m_bEnding) {
    QDialog::reject();
    return;
  }
  m_pController->OnClose();
  if (!m_bEnding)
    Show();
}

}  // namespace rotavo::program
