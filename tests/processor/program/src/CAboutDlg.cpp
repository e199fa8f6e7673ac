// The about box.
#include "numbrel/program/CAboutDlg.h"

#include "numbrel/Text.h"
#include "numbrel/program/Icons.h"
#include "testprog/AboutBox.h"
#include "toolclient/ToolPaths.h"

namespace numbrel::program {

// Both constructors end in the second one: the first only fetches the program's version and legal
// texts, and one formatted title serves as window caption and as the version line, so the two
// cannot differ.
CAboutDlg::CAboutDlg(QWidget* parent)
    : CAboutDlg(GetFileVersionString(), GetLegalCopyrightString(), parent) {}

CAboutDlg::CAboutDlg(const std::string& version, const std::string& legal, QWidget* parent)
    : QDialog(parent) {
  const std::string title = Text("RezeZiro - V %s", version.c_str());
  setWindowTitle(QString::fromStdString(title));
  testprog::LayOutAboutBox(*this, AnimationFrame(0),
                           {{IDC_ABOUT_VERSION, title}, {IDC_ABOUT_LEGAL, legal}});
}

}  // namespace numbrel::program
