#include "ostrel/Program.h"

#include "ostrel/CCommandLine.h"
#include "ostrel/UsageBox.h"
#include "trace/CCVeskTrace.h"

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
    case Kind::kUsage:
      UsageBox(text, caption, owner).exec();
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
  // A silent unattended run shows no box and waits for nobody: the box's text is traced.
  const CCommandLine& options = CommandLine();
  if (options.m_bUnattended && options.m_bSilent) {
    gg_trace.Trace(1, "ShowMessage", "Internal", "Not shown in a silent run:", "%s",
                   text.toUtf8().constData());
    return false;
  }
  return Program().messages->Show(kind, text, caption, owner);
}

}  // namespace ostrel
