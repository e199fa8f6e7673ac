// The download dialog: a coloured headline, a progress bar, the file size and the download
// speed, and Cancel. Given a download's status record it follows it while it runs.
#pragma once

#include <QDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <memory>

#include "gui/controls/CCColorStatic.h"
#include "updater/CCKwo_UpdateStatus.h"

namespace novrel {

// The program's texts by number; an unknown number loads as empty text.
QString LoadText(int number);

class TabDownload : public QDialog {
  Q_OBJECT

 public:
  explicit TabDownload(QWidget* parent = nullptr);

  // Shows the status of `status` every `interval_ms` from now on.
  void Follow(std::shared_ptr<const CCKwo_UpdateStatus> status, int interval_ms = 100);
  // Reads the followed status once.
  void Refresh();

  gui::controls::CCColorStatic m_Action;
  QProgressBar m_Progress;
  gui::controls::CCColorStatic m_FileSizeLabel;
  gui::controls::CCColorStatic m_FileSize;
  gui::controls::CCColorStatic m_SpeedLabel;
  gui::controls::CCColorStatic m_Speed;
  QPushButton m_Cancel;

 private:
  void OnInitDialog();

  std::shared_ptr<const CCKwo_UpdateStatus> m_pStatus;
  QTimer m_Timer;
};

}  // namespace novrel
