// The application object of the diagnostics program: tracing, single instance, the command
// line, the component assembly and the language selection, then the main dialog run modally.
#pragma once

#include <QString>

#include <memory>

#include "ostrel/SingleInstance.h"

class CCAssembly;

namespace ostrel {

class CWinYORBDlg;

// The program's own resources (texts, bitmaps) as the first lookup's fallback.
void InitProgramResources();

class CWinYORBApp {
 public:
  CWinYORBApp();
  ~CWinYORBApp();

  // The whole start-up and the dialog; the program's exit code.
  int InitInstance();

  // The steps before the dialog, for tests: false when the program ends there.
  bool StartUp();
  std::unique_ptr<CWinYORBDlg> CreateDialog();

  SingleInstance& Instance() { return m_instance; }

 private:
  SingleInstance m_instance;
  std::unique_ptr<CCAssembly> m_assembly;
};

}  // namespace ostrel
