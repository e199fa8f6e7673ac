// The about box.
#include "dravik/program/CAboutDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "dravik/MemTestFormat.h"
#include "dravik/program/CViewDlg.h"
#include "dravik/program/ResourceText.h"
#include "platform/sysinfo.h"
#include "toolclient/ToolPaths.h"

namespace dravik::program {

// Fills and lays out the about box in two separate steps: one function turns version, legal text
// and byte counts into finished strings, and the dialog constructor places those strings in
// labels. The constructor that takes just a parent reads the figures of the program and the
// machine, then delegates to the one that takes ready texts. The memory figures are therefore a
// snapshot from the moment the box is made.
AboutTexts MakeAboutTexts(const std::string& version, const std::string& legal,
                          ULONGLONG total_physical, ULONGLONG available_physical) {
  AboutTexts texts;
  texts.title = Format("Dravik - V %s", version.c_str());
  texts.available = FormatResource(LoadResourceString(IDS_PHYS_AVAILABLE),
                                   {std::uint64_t{total_physical / 1024}});
  // The byte counts are unsigned, so a plain subtraction would wrap to a huge number if available
  // exceeded total; used is 0 then. With 8388608 bytes in all and 6291456 available, 2097152 are
  // used and the line shows 2048 KB.
  ULONGLONG used = total_physical > available_physical ? total_physical - available_physical : 0;
  texts.used = FormatResource(LoadResourceString(IDS_PHYS_USED), {std::uint64_t{used / 1024}});
  texts.version = Format("Dravik.exe - Version %s ", version.c_str());
  texts.legal = legal;
  return texts;
}

namespace {

AboutTexts ProgramAboutTexts() {
  MEMORYSTATUSEX status{};
  // The call needs the structure's size filled in beforehand.
  status.dwLength = sizeof status;
  // On failure the status is cleared, so both memory lines show 0 KB.
  if (!GlobalMemoryStatusEx(&status))
    status = MEMORYSTATUSEX{};
  return MakeAboutTexts(GetFileVersionString(), GetLegalCopyrightString(), status.ullTotalPhys,
                        status.ullAvailPhys);
}

QLabel* Line(QWidget* parent, int id, const std::string& text) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setObjectName(testprog::ControlName(id));
  return label;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : CAboutDlg(ProgramAboutTexts(), parent) {}

CAboutDlg::CAboutDlg(const AboutTexts& texts, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromStdString(texts.title));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->addWidget(Line(this, IDC_ABOUT_VERSION, texts.version));
  lines->addWidget(Line(this, IDC_ABOUT_AVAILABLE, texts.available));
  lines->addWidget(Line(this, IDC_ABOUT_USED, texts.used));
  lines->addWidget(Line(this, IDC_ABOUT_LEGAL, texts.legal));
  top->addLayout(lines);
  layout->addLayout(top);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // Keeps the box at the size its texts need; the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  setModal(true);
}

}  // namespace dravik::program
