#include "ostrel/Program.h"

#include "gui/controls/Resources.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/UsageBox.h"
#include "trace/CCVeskTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAbstractButton>
#include <QMessageBox>

#include <cerrno>
#include <cstdlib>

namespace ostrel {

namespace {

// A question box's "Yes" and "No" in the program's language.
void NameTheAnswers(QMessageBox& box) {
  // The question names its answers in the program's language ("Ja"): so do its buttons.
  const struct {
    QMessageBox::StandardButton button;
    unsigned text;
  } answers[] = {{QMessageBox::Yes, 60249}, {QMessageBox::No, 60250}};
  for (const auto& answer : answers) {
    const QString text = gui::controls::LoadResourceText(answer.text);
    if (QAbstractButton* button = box.button(answer.button); button != nullptr && !text.isEmpty())
      button->setText(text);
  }
}

}  // namespace

bool MessagePresenter::Show(Kind kind, const QString& text, const QString& caption,
                            QWidget* owner) {
  switch (kind) {
    case Kind::kInformation:
      QMessageBox::information(owner, caption, text);
      return true;
    case Kind::kWarning:
      QMessageBox::warning(owner, caption, text);
      return true;
    case Kind::kQuestion: {
      QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                      owner);
      NameTheAnswers(box);
      return box.exec() == QMessageBox::Yes;
    }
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

// The user's own folder below a temporary folder that others may write into: "Ostrel-<uid>",
// made with mode 0700 when missing and kept; refused when it is not a real folder of this user.
// The shared folder is worked on through its descriptor only, so that nothing that another
// user puts there is followed.
QString OwnFolderBelow(const QString& base) {
  const QByteArray name = QByteArray("Ostrel-") + QByteArray::number(static_cast<qulonglong>(::geteuid()));
  const int parent = ::open(QFile::encodeName(base).constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0)
    return QString();
  QString folder;
  struct stat status {};
  if (::fstat(parent, &status) == 0 && S_ISDIR(status.st_mode)) {
    if (::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST) {
      gg_trace.Trace(1, "UserTemporaryFolder", "Internal", "Own temporary folder not made:", "%s/%s",
                     QFile::encodeName(base).constData(), name.constData());
    }
    const int own = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (own >= 0) {
      struct stat mine {};
      if (::fstat(own, &mine) == 0 && S_ISDIR(mine.st_mode) && mine.st_uid == ::geteuid() &&
          ((mine.st_mode & 077) == 0 || ::fchmod(own, 0700) == 0))
        folder = QDir(base).filePath(QString::fromLatin1(name));
      else
        gg_trace.Trace(1, "UserTemporaryFolder", "Internal",
                       "Temporary folder is not a private folder of this user:", "%s/%s",
                       QFile::encodeName(base).constData(), name.constData());
      ::close(own);
    }
  }
  ::close(parent);
  return folder;
}

}  // namespace

QString UserTemporaryFolder() {
  // The session's runtime folder is the user's own; the temporary folder only when it is too.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (IsPrivateFolder(runtime))
    return runtime;
  const QString temp = QDir::tempPath();
  if (IsPrivateFolder(temp))
    return temp;
  return OwnFolderBelow(temp);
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
