// The memory test's about box (dialog 100): version, physical memory figures, legal notice.
#pragma once

#include <QDialog>

#include <string>

#include "platform/types.h"

namespace dravik::program {

inline constexpr int IDC_ABOUT_AVAILABLE = 1016;
inline constexpr int IDC_ABOUT_USED = 1017;
inline constexpr int IDC_ABOUT_VERSION = 1019;
inline constexpr int IDC_ABOUT_LEGAL = 1020;

// The texts of the box: title, the two memory lines, the version line, the legal notice.
struct AboutTexts {
  std::string title;
  std::string available;
  std::string used;
  std::string version;
  std::string legal;
};
// From the file version, the legal notice and the memory figures in bytes.
AboutTexts MakeAboutTexts(const std::string& version, const std::string& legal,
                          ULONGLONG total_physical, ULONGLONG available_physical);

class CAboutDlg final : public QDialog {
  Q_OBJECT

 public:
  // Reads the program's version texts and the memory status; centred on `parent`.
  explicit CAboutDlg(QWidget* parent = nullptr);
  CAboutDlg(const AboutTexts& texts, QWidget* parent);
};

}  // namespace dravik::program
