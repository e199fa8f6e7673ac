// The memory test's application object: start-up (tracing, COM, the test id, the link to the
// test handler, the start event, the settings file, the lock-pages privilege, the status pipe
// client), the main dialog run modally, and the end of the program.
#pragma once

#include <memory>

#include "dravik/program/Program.h"
#include "testprog/ProgramStart.h"

namespace dravik::program {

class CViewDlg;

// The status server's id of this program.
inline constexpr DWORD kStatusToolId = 793;

class CViewApp {
 public:
  // Sets up the error log ("DRAVIK", hexadecimal codes) and the event text ("Memory Test").
  explicit CViewApp(const DravikEnvironment& environment);
  ~CViewApp();
  CViewApp(const CViewApp&) = delete;
  CViewApp& operator=(const CViewApp&) = delete;

  // The whole program (CViewApp::InitInstance); the exit code.
  int Run();

  // The steps of Run, for tests. StartUp: S1 to S9, false when the program ends before the
  // dialog. CreateDialog and RunDialog: S10. ShutDown: S11.
  bool StartUp();
  std::unique_ptr<CViewDlg> CreateDialog();
  int RunDialog(CViewDlg& dialog);
  void ShutDown();

  DravikProgram& Program() { return m_Program; }

 private:
  bool EnablePrivilege();

  DravikProgram m_Program;
  testprog::ComApartment m_Com;
  bool m_bStatusClientStarted = false;
};

}  // namespace dravik::program
