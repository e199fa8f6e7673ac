// The application object: start-up, the dialog, the end of the program.
#include "dravik/program/CViewApp.h"

#include <cstdio>
#include <cstdlib>

#include "dravik/MemTestFormat.h"
#include "dravik/program/CViewDlg.h"
#include "dravik/program/Settings.h"
#include "testprog/ProgramStart.h"
#include "testprog/Settings.h"
#include "toolclient/PyxaPipeClient.h"
#include "toolclient/ToolProgram.h"

namespace dravik::program {

namespace {

constexpr const char* kTraceKey = "Dravik.exe";
constexpr DWORD kErrorCommandLine = 0x506;

constexpr const char* kPrivilegeCaption = "Information";
constexpr const char* kPrivilegeText =
    "This application must have the <Lock Pages in Memory privilege> to run. To obtain this "
    "privilege, an administrator must add <Lock Pages in Memory> to the user's User Rights "
    "Assignments. For more information on how to do this, see \"User Rights\" in the operating "
    "system help";

}  // namespace

CViewApp::CViewApp(const DravikEnvironment& environment) : m_Program(environment) {}

CViewApp::~CViewApp() {
  ShutDown();
}

bool CViewApp::StartUp() {
  testprog::EnableProgramTracing(kTraceKey);
  m_Com.Enter();

  DravikOptions& options = m_Program.Options();
  ConvertedArguments converted = ConvertArguments(m_Program.RawArguments());
  ReadTestId(converted.arguments, options);
  if (converted.failed) {
    m_Program.Errors().WriteToolError(
        kErrorCommandLine, Format("Parse the Command Line %s failed !", converted.failed->c_str()));
  }
  m_Program.Messages().SetUnattended(options.started_by_handler);
  m_Program.Messages().InstallForFramework();

  m_Program.Handler().Start(options.test_id);
  m_Program.Events().ReportStart();

  m_Program.start_text = "MemTest started: " + testprog::StampText(m_Program.Clock().Now());
  std::string logfiles = testprog::LogfilesFolder();
  m_Program.log_path = logfiles.empty() ? std::string() : logfiles + "/MemTest.log";

  // The service learns of an end before the dialog too, so that it does not keep polling a
  // program that is gone.
  if (!MemTestEnabled(testprog::SettingsFilePath())) {
    m_Program.Handler().WaitForEnd();
    return false;
  }
  if (!EnablePrivilege()) {
    m_Program.Handler().WaitForEnd();
    return false;
  }

  // The end reason the dialog starts with, set before the status client runs: a quit that the
  // status server sends while the dialog is still being made must not be overwritten by it.
  m_Program.SetEndReason(kEndCloseButton);
  StartPyxaPipeClient(kStatusToolId);
  m_bStatusClientStarted = true;
  return true;
}

bool CViewApp::EnablePrivilege() {
  if (EnableLockMemoryPrivilege(m_Program.TokenCalls(), m_Program.Errors()))
    return true;
  if (!m_Program.Options().started_by_handler)
    m_Program.Messages().Information(kPrivilegeCaption, kPrivilegeText, true);
  return false;
}

std::unique_ptr<CViewDlg> CViewApp::CreateDialog() {
  auto dialog = std::make_unique<CViewDlg>(m_Program);
  toolclient::ToolProgram::Instance().SetMainWindow(
      [this, close = dialog->CloseRequest()] {
        m_Program.NoteCloseRequest();
        close();
      });
  dialog->Controller().LogPrintf(true, m_Program.start_text);
  return dialog;
}

int CViewApp::RunDialog(CViewDlg& dialog) {
  int result = dialog.RunModal();
  toolclient::ToolProgram::Instance().SetMainWindow(nullptr);
  return result;
}

int CViewApp::Run() {
  int exit_code = 0;
  if (StartUp()) {
    std::unique_ptr<CViewDlg> dialog = CreateDialog();
    RunDialog(*dialog);
    if (std::optional<int> code = dialog->Controller().ExitCode())
      exit_code = *code;
    if (dialog->Controller().EngineAbandoned()) {
      // Workers that did not end still use the dialog's objects: end without destroying them.
      dialog->Controller().Log().Flush();
      std::fflush(nullptr);
      std::_Exit(exit_code);
    }
  }
  ShutDown();
  return exit_code;
}

void CViewApp::ShutDown() {
  m_Program.SetStopEvent();
  if (m_bStatusClientStarted) {
    StopPyxaPipeClient(kStatusClientEndWaitMs);
    m_bStatusClientStarted = false;
  }
  toolclient::ToolProgram::Instance().SetMainWindow(nullptr);
  m_Program.Messages().RemoveFromFramework();
  m_Com.Leave();
}

}  // namespace dravik::program
