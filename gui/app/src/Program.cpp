#include "ostrel/Program.h"

#include "ostrel/CCommandLine.h"
#include "ostrel/UsageBox.h"
#include "trace/CCVeskTrace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdlib>
#include <map>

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

namespace {

// A folder only this user can change: a real folder (no link) of this user that neither the
// group nor others may write into.
bool IsPrivateFolder(const QString& path) {
  if (path.isEmpty())
    return false;
  struct stat status {};
  return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 022) == 0;
}

// A folder of its own below a shared temporary folder, made once per process and base with
// mode 0700 under a name nobody can guess in advance; removed when the program ends.
class OwnTemporaryFolders {
 public:
  ~OwnTemporaryFolders() {
    for (const auto& [base, folder] : m_folders)
      QDir(folder).removeRecursively();
  }
  QString Below(const QString& base) {
    auto found = m_folders.find(base);
    if (found != m_folders.end() && IsPrivateFolder(found->second))
      return found->second;
    QByteArray pattern = QFile::encodeName(QDir(base).filePath(QStringLiteral("Ostrel.exe-XXXXXX")));
    if (::mkdtemp(pattern.data()) == nullptr)
      return QString();
    const QString folder = QFile::decodeName(pattern);
    m_folders[base] = folder;
    return folder;
  }

 private:
  std::map<QString, QString> m_folders;
};

}  // namespace

QString UserTemporaryFolder() {
  static OwnTemporaryFolders own;
  // The session's runtime folder is the user's own; the temporary folder only when it is too.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (IsPrivateFolder(runtime))
    return runtime;
  const QString temp = QDir::tempPath();
  if (IsPrivateFolder(temp))
    return temp;
  return own.Below(temp);
}

QString ProgramValues::WorkFolder() const {
  const QString base = UserTemporaryFolder();
  return base.isEmpty() ? QString() : QDir(base).filePath(QStringLiteral("Ostrel.exe"));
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
