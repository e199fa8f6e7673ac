// The about box.
#include "dravik/program/CAboutDlg.h"

#include <QIcon>

#include "dravik/MemTestFormat.h"
#include "dravik/program/CViewDlg.h"
#include "dravik/program/ResourceText.h"
#include "platform/sysinfo.h"
#include "testprog/AboutBox.h"
#include "toolclient/ToolPaths.h"

namespace dravik::program {

AboutTexts MakeAboutTexts(const std::string& version, const std::string& legal,
                          ULONGLONG total_physical, ULONGLONG available_physical) {
  AboutTexts texts;
  texts.title = Format("Dravik - V %s", version.c_str());
  texts.available = FormatResource(LoadResourceString(IDS_PHYS_AVAILABLE),
                                   {std::uint64_t{total_physical / 1024}});
  ULONGLONG used = total_physical > available_physical ? total_physical - available_physical : 0;
  texts.used = FormatResource(LoadResourceString(IDS_PHYS_USED), {std::uint64_t{used / 1024}});
  texts.version = Format("Dravik.exe - Version %s ", version.c_str());
  texts.legal = legal;
  return texts;
}

namespace {

AboutTexts ProgramAboutTexts() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status))
    status = MEMORYSTATUSEX{};
  return MakeAboutTexts(GetFileVersionString(), GetLegalCopyrightString(), status.ullTotalPhys,
                        status.ullAvailPhys);
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : CAboutDlg(ProgramAboutTexts(), parent) {}

CAboutDlg::CAboutDlg(const AboutTexts& texts, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromStdString(texts.title));
  testprog::LayOutAboutBox(*this, ProgramIcon().pixmap(32, 32),
                           {{IDC_ABOUT_VERSION, texts.version},
                            {IDC_ABOUT_AVAILABLE, texts.available},
                            {IDC_ABOUT_USED, texts.used},
                            {IDC_ABOUT_LEGAL, texts.legal}});
}

}  // namespace dravik::program
