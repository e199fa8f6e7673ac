/*
 * Builds a fixed-size dialog and keeps it in step with a download by polling. The constructor lays
 * out the controls, connects the timer and fills in the start texts; Follow then stores the shared
 * status record and starts the timer, whose ticks call Refresh. Each Refresh takes one snapshot
 * and fills all changing controls from it, so they show the same moment.
 */
#include "novrel/TabDownload.h"

#include <QPalette>

#include "gui/controls/DialogUnits.h"
#include "trace/CCVeskTrace.h"

namespace novrel {

namespace {

const QColor kBackground(236, 243, 245);
const QColor kHeadline(41, 115, 140);
const QColor kText(0, 92, 92);

}  // namespace

// 60001 has no case here, so the title and the start values that ask for it come out empty.
QString LoadText(int number) {
  switch (number) {
    case 60212:
      return QStringLiteral("Filesize");
    case 60213:
      return QStringLiteral("Downloadspeed");
    default:
      return QString();
  }
}

TabDownload::TabDownload(QWidget* parent)
    : QDialog(parent),
      m_Action(this),
      m_Progress(this),
      m_FileSizeLabel(this),
      m_FileSize(this),
      m_SpeedLabel(this),
      m_Speed(this),
      m_Cancel(QStringLiteral("Cancel"), this) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(gui::controls::DialogUnits::DialogFont());
  // Must follow setFont: the units are computed from the dialog's font, and every size and
  // position below depends on them.
  gui::controls::DialogUnits units(font());
  setFixedSize(units.X(301), units.Y(106));
  m_Action.setGeometry(units.Rect(0, 0, 301, 21));
  m_Action.SetStyle(gui::controls::CCColorStatic::kCenterImage);
  m_Progress.setGeometry(units.Rect(7, 33, 285, 10));
  m_Progress.setRange(0, 100);
  m_Progress.setValue(0);
  m_Progress.setTextVisible(false);
  m_FileSizeLabel.setGeometry(units.Rect(7, 55, 84, 8));
  m_FileSize.setGeometry(units.Rect(90, 55, 200, 8));
  m_SpeedLabel.setGeometry(units.Rect(7, 69, 76, 8));
  m_Speed.setGeometry(units.Rect(90, 69, 200, 8));
  m_Cancel.setGeometry(units.Rect(245, 81, 50, 14));
  connect(&m_Cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(&m_Timer, &QTimer::timeout, this, &TabDownload::Refresh);
  OnInitDialog();
}

void TabDownload::OnInitDialog() {
  gg_trace.Trace(5, "TabDownload::OnInitDialog", "Enter", "", "");
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kBackground);
  setPalette(palette);
  setAutoFillBackground(true);
  setWindowTitle(LoadText(60001));
  // SetColors takes the background first, so the headline is light text on the dark colour, the
  // reverse of the labels below.
  m_Action.SetColors(kHeadline, kBackground);
  m_Action.SetFontHeight(20);
  m_Action.SetText(QStringLiteral("   ") + LoadText(60001));
  m_FileSizeLabel.SetColors(kBackground, kText);
  m_FileSizeLabel.SetText(LoadText(60212) + QStringLiteral(":"));
  m_FileSize.SetColors(kBackground, kText);
  m_FileSize.SetText(LoadText(60001));
  m_SpeedLabel.SetColors(kBackground, kText);
  m_SpeedLabel.SetText(LoadText(60213) + QStringLiteral(":"));
  m_Speed.SetColors(kBackground, kText);
  m_Speed.SetText(LoadText(60001));
  gg_trace.Trace(5, "TabDownload::OnInitDialog", "Leave", "", "");
}

// Sharing the pointer keeps the record alive while the dialog polls it. The immediate Refresh
// spares the user the first interval with old texts, and a second call replaces both record and
// interval.
void TabDownload::Follow(std::shared_ptr<const CCKwo_UpdateStatus> status, int interval_ms) {
  m_pStatus = std::move(status);
  m_Timer.start(interval_ms);
  Refresh();
}

void TabDownload::Refresh() {
  if (!m_pStatus)
    return;
  UpdateStatusSnapshot status = m_pStatus->Get();
  m_Action.SetText(QStringLiteral("   ") + QString::fromStdString(status.file_name));
  // More data than was announced would run past the bar's end.
  m_Progress.setValue(status.current_action == 3 ? 100 : std::min(status.download_progress, 100));
  m_FileSize.SetText(QString::fromStdString(status.file_size));
  // The speed shows during action 2 alone, with two decimals: 12.5 reads "12.50 KB/s". In other
  // states the field is emptied, so no old speed stays.
  m_Speed.SetText(status.current_action == 2 ? QString::asprintf("%.2f KB/s", status.down_speed)
                                             : QString());
}

}  // namespace novrel
