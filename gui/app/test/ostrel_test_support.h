// The fixture of Ostrel's tests: a machine root holding an installation tree (Bin, HTML), the
// program's folders pointed at it, the command line back to its defaults, and the message
// boxes recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "ostrel/Program.h"
#include "platform/testing.h"

namespace ostrel::testing {

class RecordingPresenter : public MessagePresenter {
 public:
  struct Box {
    Kind kind;
    QString text;
    QString caption;
  };
  bool Show(Kind kind, const QString& text, const QString& caption, QWidget*) override {
    boxes.push_back({kind, text, caption});
    return answer;
  }
  std::vector<Box> boxes;
  bool answer = false;
};

// The colour statics, hover buttons and text labels below `root` (shown ones only) whose text,
// wrapped as the control draws it, does not fit the control: its ink runs past the bottom or a word past
// the side. One line per control, naming it and its text.
QStringList TextsThatDoNotFit(const QWidget* root);

// Makes `code` the program language, its texts chosen through the language library for the
// locale `locale` ("de") as at a start of the program; false when its texts did not load.
bool UseProgramLanguage(const char* code, const char* locale);

// Saves a picture of `widget` as <screenshots>/ostrel/<folder>/<name>.png.
void SavePagePicture(QWidget* widget, const QString& folder, const QString& name);

class OstrelTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path Root() const { return machine_root() / "WendrelRoot"; }
  std::filesystem::path Bin() const { return Root() / "Bin"; }
  // Copies a built program or module into Bin under `name`.
  void InstallIntoBin(const char* built, const char* name) const;

  std::shared_ptr<RecordingPresenter> boxes = std::make_shared<RecordingPresenter>();

 private:
  std::map<std::string, std::string> saved_environment_;
};

}  // namespace ostrel::testing
