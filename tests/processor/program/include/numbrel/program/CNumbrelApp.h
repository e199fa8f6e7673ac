// The processor stress test's application object: start-up (tracing, COM, the client id, the
// link to the test handler, the settings switch, the status pipe client, the run log's start
// line), the main dialog run modally, and the end of the program with its exit code.
#pragma once

#include <memory>

#include "numbrel/program/Program.h"
#include "testprog/ProgramStart.h"

namespace numbrel::program {

class CNumbrelDlg;

// The status server's id of this program.
inline constexpr DWORD kStatusToolId = 794;
inline constexpr DWORD kStatusClientEndWaitMs = 10000;

class CNumbrelApp {
 public:
  explicit CNumbrelApp(const NumbrelEnvironment& environment);
  ~CNumbrelApp();
  CNumbrelApp(const CNumbrelApp&) = delete;
  CNumbrelApp& operator=(const CNumbrelApp&) = delete;

  // The whole program (InitInstance, then ExitInstance); the exit code.
  int Run();

  // The steps of Run, for tests. StartUp: steps 1 to 7, false when the program ends before the
  // dialog. CreateDialog and RunDialog: step 8. ShutDown: step 9.
  bool StartUp();
  std::unique_ptr<CNumbrelDlg> CreateDialog();
  int RunDialog(CNumbrelDlg& dialog);
  void ShutDown();
  // ExitInstance: 255 after an error, else 1 when the settings' AutoMode is 1, else 0.
  int ExitCode(const CNumbrelDlg* dialog) const;

  NumbrelProgram& Program() { return m_Program; }

 private:
  NumbrelProgram m_Program;
  testprog::ComApartment m_Com;
  bool m_bStatusClientStarted = false;
};

}  // namespace numbrel::program
