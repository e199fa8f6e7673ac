// The processor stress test's about box (dialog 139): the caption and text 1007 with the file
// version, text 1006 with the legal notice, the icon and an OK button.
#pragma once

#include <QDialog>

#include <string>

namespace numbrel::program {

inline constexpr int IDC_ABOUT_LEGAL = 1006;
inline constexpr int IDC_ABOUT_VERSION = 1007;

class CAboutDlg final : public QDialog {
  Q_OBJECT

 public:
  // Reads the program's version texts.
  explicit CAboutDlg(QWidget* parent = nullptr);
  CAboutDlg(const std::string& version, const std::string& legal, QWidget* parent);
};

}  // namespace numbrel::program
