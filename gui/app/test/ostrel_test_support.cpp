/*
 * Gives each test its own installation tree, program state and environment, measures whether texts
 * fit their controls, switches the language and saves pictures. SetUp takes a snapshot of the
 * environment before changing it and TearDown puts it back, so what a test or UseProgramLanguage
 * sets does not reach the next one. The text check brings labels and buttons down to one measure,
 * InkBottom, and compares it with the room each control has.
 */
#include "ostrel_test_support.h"

#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>

#include <algorithm>
#include <map>
#include <string>

#include <unistd.h>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCHoverButton.h"
#include "ostrel/CCKovoLang.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CWinYORBApp.h"
#include "ostrel/ServiceStop.h"
#include "ostrel/SharedFunctions.h"
#include "platform/qt_testing.h"

namespace ostrel::testing {

namespace {
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering it during
// static initialization has it in place before the tests run.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("ostrel_program_test"));
}  // namespace

namespace {

// Splits at the first equals sign only, so A=b=c yields the name A and the value b=c. An entry
// without one is dropped.
std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos)
      variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return variables;
}

}  // namespace

void OstrelTest::SetUp() {
  // Whatever a test sets, the next one finds the environment this one found.
  saved_environment_ = ProcessEnvironment();
  std::filesystem::create_directories(Bin());
  std::filesystem::create_directories(Root() / "HTML");
  Program().module_folder = QString::fromStdString(Bin().string());
  Program().install_root = QString::fromStdString(Root().string());
  Program().language = QStringLiteral("ENU");
  Program().messages = boxes;
  CommandLine().Reset();
  RunwardenStop() = ServiceStop();
  InitProgramResources();
  ::setenv("WENDREL_SHELL_RECORD", (machine_root() / "shell.log").c_str(), 1);
  // The program's working folder goes below the machine root, and no wmid starts unless a
  // test names one.
  std::filesystem::create_directories(machine_root() / "tmp");
  ::setenv("TMPDIR", (machine_root() / "tmp").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("WENDREL_POWER_RECORD", (machine_root() / "power.log").c_str(), 1);
  // No WMI unless a test starts its own wmid: every connection fails at once.
  ::setenv("WENDREL_WMID", (machine_root() / "no-wmid").c_str(), 1);
}

void OstrelTest::TearDown() {
  CCKovoLang::Reset();
  Program().messages = std::make_shared<MessagePresenter>();
  ::unsetenv("WENDREL_SHELL_RECORD");
  ::unsetenv("TMPDIR");
  ::unsetenv("WENDREL_POWER_RECORD");
  ::unsetenv("WENDREL_WMID");
  // Two passes are needed: this one removes names the test added, the next rewrites every saved
  // value, which also brings back variables unset above. The loop walks a copy, so unsetting names
  // cannot disturb it.
  for (const auto& [name, value] : ProcessEnvironment()) {
    if (saved_environment_.count(name) == 0)
      ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : saved_environment_)
    ::setenv(name.c_str(), value.c_str(), 1);
}

void OstrelTest::InstallIntoBin(const char* built, const char* name) const {
  std::filesystem::copy_file(built, Bin() / name,
                             std::filesystem::copy_options::overwrite_existing);
}

namespace {

// How far the ink of `text` wrapped to `width` reaches below the top of its first line, and
// whether a word is wider than `width`.
int InkBottom(const QFont& font, const QString& text, int width, int flags, bool* too_wide) {
  const QFontMetrics metrics(font);
  // The height is only a generous limit. A word that cannot be broken makes the result wider than
  // `width`, which is how too_wide is found.
  const QRect wrapped = metrics.boundingRect(QRect(0, 0, width, 100000), flags, text);
  *too_wide = wrapped.width() > width;
  // Rounds to the nearest whole line: with a spacing of 16, a height of 47 gives (47 + 8) / 16 =
  // 3. At least one line is counted.
  const int lines =
      std::max(1, (wrapped.height() + metrics.lineSpacing() / 2) / metrics.lineSpacing());
  // The last line's ink: its deepest glyph below the baseline.
  const int below = std::max(0, metrics.tightBoundingRect(text).bottom() + 1);
  // With 3 lines, spacing 16, ascent 12 and 3 pixels below the baseline this is 2 * 16 + 12 + 3 =
  // 47. The depth comes from the whole text, so a descender on an earlier line counts too.
  return (lines - 1) * metrics.lineSpacing() + metrics.ascent() + below;
}

}  // namespace

QStringList TextsThatDoNotFit(const QWidget* root) {
  QStringList faults;
  for (const auto* label : root->findChildren<gui::controls::CCColorStatic*>()) {
    // Visibility is asked relative to the window, so the controls are checked even when the window
    // itself is not shown.
    if (!label->isVisibleTo(root->window()) || label->GetText().isEmpty())
      continue;
    const QPoint offset = label->TextOffset();
    const bool single = (label->Style() & gui::controls::CCColorStatic::kCenterImage) != 0;
    bool too_wide = false;
    int bottom = InkBottom(label->LabelFont(), label->GetText(), label->width() - offset.x(),
                           single ? Qt::TextSingleLine : Qt::TextWordWrap, &too_wide);
    if (single)  // one line centred vertically: the line must fit the height
      bottom =
          QFontMetrics(label->LabelFont()).ascent() +
          std::max(
              0, QFontMetrics(label->LabelFont()).tightBoundingRect(label->GetText()).bottom() + 1);
    // An equal height still fits: ink to 15 with an offset of 2 passes in a height of 17 and fails
    // in 16.
    if (too_wide || bottom + offset.y() > label->height())
      faults << QStringLiteral("%1 (%2x%3, ink to %4%5): %6")
                    .arg(label->objectName())
                    .arg(label->width())
                    .arg(label->height())
                    .arg(bottom + offset.y())
                    .arg(too_wide ? QStringLiteral(", too wide") : QString())
                    .arg(label->GetText());
  }
  for (auto* button : root->findChildren<gui::controls::CCHoverButton*>()) {
    if (!button->isVisibleTo(root->window()) || button->Title().isEmpty())
      continue;
    button->grab();  // lays the title out as drawn
    QFont font(QStringLiteral("Segoe UI"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(9);
    const QRect text = button->TextRect();
    // QRect::right() is left + width - 1: a rectangle at 10 and 100 wide ends at 109, and the + 1
    // below restores 100.
    const int right = button->LastExtent() > 0 && !button->IsNavigationStyle()
                          ? text.left() + button->LastExtent()
                          : text.right();
    // The title's rectangle runs from its left to its right edge, both included.
    bool too_wide = false;
    const int bottom =
        button->LastTextTop() +
        InkBottom(font, button->Title(), right - text.left() + 1, Qt::TextWordWrap, &too_wide);
    if (too_wide || bottom > button->height() || right > button->width())
      faults << QStringLiteral("button %1 (%2x%3, ink to %4%5): %6")
                    .arg(button->objectName())
                    .arg(button->width())
                    .arg(button->height())
                    .arg(bottom)
                    .arg(too_wide ? QStringLiteral(", too wide") : QString())
                    .arg(button->Title());
  }
  for (const auto* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root->window()) || label->text().isEmpty())
      continue;
    const QRect room = label->contentsRect();
    bool too_wide = false;
    // Without word wrap the flags are 0, which still breaks at newlines, so a two-line text counts
    // as two.
    const int bottom = InkBottom(label->font(), label->text(), room.width(),
                                 label->wordWrap() ? Qt::TextWordWrap : 0, &too_wide);
    if (too_wide || bottom > room.height())
      faults << QStringLiteral("label %1 (%2x%3, ink to %4%5): %6")
                    .arg(label->objectName())
                    .arg(room.width())
                    .arg(room.height())
                    .arg(bottom)
                    .arg(too_wide ? QStringLiteral(", too wide") : QString())
                    .arg(label->text());
  }
  return faults;
}

bool UseProgramLanguage(const char* code, const char* locale) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "C", 1);
  ::setenv("LANGUAGE", locale, 1);
  CCKovoLang::Reset();
  CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", nullptr);
  Program().language = QString::fromLatin1(code);
  // Text 60000 serves as the probe: for DEU it must read exactly "Ostrel texts (DEU)", so falling
  // back to another language's texts returns false. The language stays set afterwards until SetUp
  // puts ENU back.
  return LoadText(60000) == QStringLiteral("Ostrel texts (%1)").arg(QLatin1String(code));
}

void SavePagePicture(QWidget* widget, const QString& folder, const QString& name) {
  QDir dir(QStringLiteral(OSTREL_SCREENSHOT_DIR "/ostrel/") + folder);
  dir.mkpath(QStringLiteral("."));
  widget->grab().toImage().save(dir.filePath(name + QStringLiteral(".png")));
}

}  // namespace ostrel::testing
