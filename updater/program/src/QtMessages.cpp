/*
 * Shows the updater's messages as modal Qt boxes, or hands them to the base class when Qt's
 * platform plugin draws nothing on a screen. Both methods ask HasDisplay first, because a modal
 * box that nobody sees would wait for an answer without end.
 */
#include "novrel/QtMessages.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace novrel {

namespace {

bool HasDisplay() {
  QString platform = QGuiApplication::platformName();
  return !platform.isEmpty() && platform != QLatin1String("offscreen") &&
         platform != QLatin1String("minimal");
}

}  // namespace

void QtMessages::Inform(const std::string& text, const std::string& caption) {
  if (!HasDisplay()) {
    MessagePresenter::Inform(text, caption);
    return;
  }
  QMessageBox::information(nullptr, QString::fromStdString(caption), QString::fromStdString(text),
                           QMessageBox::Ok);
}

bool QtMessages::AskRetry(const std::string& text, const std::string& caption) {
  if (!HasDisplay())
    return MessagePresenter::AskRetry(text, caption);
  // Closing the box or pressing Escape yields Cancel, so it counts as no.
  return QMessageBox::question(nullptr, QString::fromStdString(caption),
                               QString::fromStdString(text),
                               QMessageBox::Retry | QMessageBox::Cancel) == QMessageBox::Retry;
}

}  // namespace novrel
