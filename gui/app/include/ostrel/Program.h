// Program-wide values of the diagnostics program, set during start-up and read by every page:
// its folders, its language, and the presenter of its message boxes.
#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace ostrel {

// The message boxes of the program. Tests install a presenter that records the boxes and
// answers them.
class MessagePresenter {
 public:
  // kUsage: an information box whose option lines are set in columns (UsageBox).
  enum class Kind { kInformation, kWarning, kQuestion, kPlain, kUsage };
  virtual ~MessagePresenter() = default;
  // For a question, true is "Yes".
  virtual bool Show(Kind kind, const QString& text, const QString& caption, QWidget* owner);
};

struct ProgramValues {
  QString module_folder;  // the program's own folder (Bin)
  QString install_root;   // the installation tree that holds Bin, HTML, Manual
  QString language = QStringLiteral("ENU");
  std::shared_ptr<MessagePresenter> messages = std::make_shared<MessagePresenter>();
  // The program's exit code: 1 when an unattended run did not do its work (the report was not
  // written).
  int exit_code = 0;

  QString HtmlFolder() const { return install_root + QStringLiteral("/HTML"); }
  // The program's private working folder (its reports and their copies of the page files).
  QString WorkFolder() const;
};

ProgramValues& Program();

// The user's private temporary folder: the session's runtime folder, else the temporary folder
// when only this user can write into it, else the user's own folder "Ostrel-<uid>" below it
// (made with mode 0700 when missing; it and the report in it stay after the program ends, so
// that a later run shows the report again until a reload; refused when it is a link or not the
// user's). Empty when none can be had.
QString UserTemporaryFolder();

// Sets the folders from the program's file name: its folder, and that folder's parent.
void SetFoldersFromExecutable(const QString& executable);

// The caption of every box of the program.
inline constexpr const char* kCaption = "Ostrel";

bool ShowMessage(MessagePresenter::Kind kind, const QString& text, QWidget* owner = nullptr,
                 const QString& caption = QString::fromLatin1(kCaption));

}  // namespace ostrel
