#include "ostrel/Program.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

namespace ostrel {

bool MessagePresenter::Show(Kind kind, const QString& text, const QString& caption,
                            QWidget* owner) {
  switch (kind) {
    case Kind::kInformation:
      QMessageBox::information(owner, caption, text);
      return true;
    case Kind::kWarning:
      QMessageBox::warning(owner, caption, text);
      return true;
    case Kind::kQuestion:
      return QMessageBox::question(owner, caption, text, QMessageBox::Yes | QMessageBox::No) ==
             QMessageBox::Yes;
    case Kind::kPlain:
      QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner).exec();
      return true;
  }
  return false;
}

ProgramValues& Program() {
  static ProgramValues values;
  return values;
}

QString ProgramValues::WorkFolder() const {
  return QDir(QDir::tempPath()).filePath(QStringLiteral("Ostrel.exe"));
}

void SetFoldersFromExecutable(const QString& executable) {
  QFileInfo file(executable);
  Program().module_folder = file.absolutePath();
  Program().install_root = QFileInfo(file.absolutePath()).absolutePath();
}

bool ShowMessage(MessagePresenter::Kind kind, const QString& text, QWidget* owner,
                 const QString& caption) {
  return Program().messages->Show(kind, text, caption, owner);
}

}  // namespace ostrel
