// The application object: start-up, the dialog, the end of the program.
#include "numbrel/program/CNumbrelApp.h"

#include "numbrel/Text.h"
#include "numbrel/program/CNumbrelDlg.h"
#include "numbrel/program/RunLog.h"
#include "platform/error.h"
#include "testprog/Options.h"
#include "testprog/ProgramStart.h"
#include "testprog/Settings.h"
#include "toolclient/PyxaPipeClient.h"
#include "toolclient/ToolProgram.h"

namespace numbrel::program {

namespace {

// Takes the program from start-up to its exit code. Run calls StartUp, builds and runs the dialog
// when that succeeds, and goes through ShutDown on either path. The dialog, its workers and the
// status pipe client share the one NumbrelProgram held here, and a quit request from the pipe
// client travels through it to the dialog.
constexpr const char* kTraceKey = "Numbrel.exe";
constexpr DWORD kErrorCommandLine = 0x506;

}  // namespace

CNumbrelApp::CNumbrelApp(const NumbrelEnvironment& environment) : m_Program(environment) {}

CNumbrelApp::~CNumbrelApp() {
  ShutDown();
}

bool CNumbrelApp::StartUp() {
  testprog::EnableProgramTracing(kTraceKey);
  m_Com.Enter();

  NumbrelOptions& options = m_Program.Options();
  testprog::ConvertedArguments converted = testprog::ConvertArguments(m_Program.RawArguments());
  ReadClientId(converted.arguments, options);
  if (converted.failed) {
    m_Program.Errors().WriteSystemError(
        GetLastError(), kErrorCommandLine,
        Text("Parse the Command Line %s failed !", converted.failed->c_str()));
  }
  // Has to follow ReadClientId, which finds out whether the handler started the program; the
  // handler link below needs the client id from the same pass.
  m_Program.Messages().SetUnattended(options.started_by_handler);
  m_Program.Messages().InstallForFramework();
  m_Program.Handler().Start(options.client_id);

  if (!ReadNumbrelSettings(testprog::SettingsFilePath()).enabled) {
    // The service learns of the end, so that it does not keep polling a program that is gone.
    m_Program.Handler().WaitForEnd();
    return false;
  }

  const std::string logfiles = testprog::LogfilesFolder();
  if (!logfiles.empty()) {
    m_Program.run_log_path = logfiles + "/RezeZiro.log";
    m_Program.result_path = logfiles + "/NumbrelOk.log";
  }
  PyxaClientOptions status;
  // The callback captures this, so ShutDown must stop the client before the object goes.
  status.on_quit = [this] { m_Program.RequestEnd(); };
  StartPyxaPipeClient(kStatusToolId, status);
  m_bStatusClientStarted = true;

  // One clock reading serves both the start text for the result file and the run log's first line.
  const testprog::LocalTime now = m_Program.Clock().Now();
  m_Program.start_text = testprog::StampText(now);
  if (!m_Program.run_log_path.empty())
    WriteRunLogStart(m_Program.run_log_path, now);
  return true;
}

std::unique_ptr<CNumbrelDlg> CNumbrelApp::CreateDialog() {
  auto dialog = std::make_unique<CNumbrelDlg>(m_Program);
  toolclient::ToolProgram::Instance().SetMainWindow(dialog->CloseRequest());
  return dialog;
}

int CNumbrelApp::RunDialog(CNumbrelDlg& dialog) {
  int result = dialog.RunModal();
  // Returns at once when no end routine was started, as after a failed dialog start.
  dialog.Controller().WaitForEndRoutine();
  toolclient::ToolProgram::Instance().SetMainWindow(nullptr);
  return result;
}

int CNumbrelApp::ExitCode(const CNumbrelDlg* dialog) const {
  if (dialog != nullptr) {
    // A code set by the dialog start outranks the error check, and an error outranks the exit
    // flag.
    if (std::optional<int> code = const_cast<CNumbrelDlg*>(dialog)->Controller().ExitCode())
      return *code;
  }
  if (toolclient::ToolProgram::Instance().ErrorSeen())
    return 255;
  if (dialog != nullptr && const_cast<CNumbrelDlg*>(dialog)->Controller().Config().exit_flag)
    return 1;
  return 0;
}

int CNumbrelApp::Run() {
  int exit_code = 0;
  if (StartUp()) {
    std::unique_ptr<CNumbrelDlg> dialog = CreateDialog();
    RunDialog(*dialog);
    // Must be read before the dialog is reset, because the code and the configuration live in its
    // controller.
    exit_code = ExitCode(dialog.get());
    dialog.reset();
  } else {
    exit_code = ExitCode(nullptr);
  }
  ShutDown();
  return exit_code;
}

// Runs twice in a normal run, from Run and again from the destructor, so a step added here has to
// bear repeating; the flag keeps the pipe client from being stopped a second time.
void CNumbrelApp::ShutDown() {
  m_Program.SetQuit();
  toolclient::ToolProgram::Instance().Quit();
  if (m_bStatusClientStarted) {
    StopPyxaPipeClient(kStatusClientEndWaitMs);
    m_bStatusClientStarted = false;
  }
  toolclient::ToolProgram::Instance().SetMainWindow(nullptr);
  m_Program.Messages().RemoveFromFramework();
  if (m_Com.Leave() && !m_Program.run_log_path.empty())
    AppendRunLogEnd(m_Program.run_log_path, m_Program.Clock().Now(), false);
}

}  // namespace numbrel::program
