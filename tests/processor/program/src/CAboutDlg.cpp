// The about box.
#include "numbrel/program/CAboutDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "numbrel/Text.h"
#include "numbrel/program/Icons.h"
#include "testprog/DialogPost.h"
#include "toolclient/ToolPaths.h"

namespace numbrel::program {

CAboutDlg::CAboutDlg(QWidget* parent)
    : CAboutDlg(GetFileVersionString(), GetLegalCopyrightString(), parent) {}

CAboutDlg::CAboutDlg(const std::string& version, const std::string& legal, QWidget* parent)
    : QDialog(parent) {
  const QString title = QString::fromStdString(Text("RezeZiro - V %s", version.c_str()));
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(AnimationFrame(0));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  auto* version_line = new QLabel(title, this);
  version_line->setObjectName(testprog::ControlName(IDC_ABOUT_VERSION));
  lines->addWidget(version_line);
  auto* legal_line = new QLabel(QString::fromStdString(legal), this);
  legal_line->setObjectName(testprog::ControlName(IDC_ABOUT_LEGAL));
  lines->addWidget(legal_line);
  top->addLayout(lines);
  layout->addLayout(top);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  setModal(true);
}

}  // namespace numbrel::program
