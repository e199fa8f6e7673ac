// The server management test's start and end.
#include "quenzo/program/CQuenzoViewApp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/clock.h"
#include "platform/com/remote.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "quenzo/program/CQuenzoViewDlg.h"
#include "testprog/Options.h"
#include "testprog/Settings.h"
#include "toolclient/PyxaPipeClient.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace quenzo::program {
namespace {

// How long one call to the server management software may take.
constexpr DWORD kCallTimeoutMs = 60000;
constexpr DWORD kStatusClientEndWaitMs = 3000;
constexpr ULONGLONG kConnectWaitMs = 20000;

}  // namespace

ParsedOptions ParseQuenzoOptions(const std::vector<std::string>& raw_arguments) {
  ParsedOptions parsed;
  testprog::ConvertedArguments converted = testprog::ConvertArguments(raw_arguments);
  parsed.failed = converted.failed;
  QuenzoOptions& options = parsed.options;
  // Every argument counts: a program started with a command line that leaves out its own name
  // has its first option in the first place.
  for (std::size_t i = 0; i < converted.arguments.size(); ++i) {
    const std::string& argument = converted.arguments[i];
    if (testprog::ReadTestIdOption(argument, options.test_id)) {
      options.started_by_handler = true;
    } else if (argument.rfind("-F=", 0) == 0) {
      // The path as given: file names keep their case here.
      options.log_file = raw_arguments[i].substr(3);
    } else if (argument == "-SCAN") {
      options.scan = true;
    } else if (argument == "-CLEAR") {
      options.clear = true;
    } else if (argument == "-LCDPNLRESET") {
      options.panel_reset = true;
    } else if (argument == "-DEBUG") {
      options.debug = true;
    } else if (argument == "-REPORT") {
      options.report = true;
    } else if (argument == "-NOQEV") {
      options.no_qev = true;
    }
  }
  return parsed;
}

CQuenzoViewApp::CQuenzoViewApp(QuenzoEnvironment environment)
    : m_env(std::move(environment)), m_pLink(m_env.link != nullptr ? m_env.link : &m_OwnLink) {}

CQuenzoViewApp::~CQuenzoViewApp() {
  m_Client.SetEngine(nullptr);
}

void CQuenzoViewApp::WriteDateLine() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  m_RunLog.Write(true,
                 FormatText("\n%02d.%02d.%04d %02d:%02d:%02d ", local.tm_mday, local.tm_mon + 1,
                            local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec));
}

// The record ends in every case, so that the test handler never waits for a run that is over.
void CQuenzoViewApp::EndRecord() {
  const bool stopped = m_pLink->IsStopped();
  if (m_pRecord) {
    m_pRecord->SetState(stopped ? 5 : 6);
    m_pRecord.reset();
  }
  if (stopped)
    return;
  // A short run may end before the pipe to the test handler is up; the handler learns of the
  // end only over it, so the end waits for it (bounded as the connection itself is).
  if (m_Options.started_by_handler && m_pLink == &m_OwnLink) {
    const ULONGLONG start = GetTickCount64();
    while (!m_OwnLink.Client().IsConnected() && GetTickCount64() - start < kConnectWaitMs)
      Sleep(50);
  }
  m_pLink->WaitForEnd();
}

int CQuenzoViewApp::Fatal(DWORD code, const std::string& text, DWORD system_error) {
  if (system_error != CErrorLog::kNoSystemError)
    m_ErrorLog.SetError(system_error, code);
  else
    m_ErrorLog.SetToolError(code);
  m_ErrorLog.WriteText(text.c_str());
  // Also the run's error in WMI: a run record without it would read as a run that found
  // nothing, and a suite would count the run that never tested as passed.
  if (m_pRecord)
    m_pRecord->WriteError(2, static_cast<std::int64_t>(std::time(nullptr)), code, 0, text.c_str());
  EndRecord();
  return kExitFatal;
}

int CQuenzoViewApp::InitInstance() {
  m_Com.Enter();
  toolclient::ToolProgram& program = toolclient::ToolProgram::Instance();
  toolclient::ToolProfile profile;
  profile.records = toolclient::RecordRevision::kOlder;
  profile.event_source_from_registry = false;
  program.SetProfile(profile);
  program.SetTestName("Quenzo");
  platform::com::SetCallTimeout(kCallTimeoutMs);
  m_ErrorLog.Init("Quenzo", TRUE);

  ParsedOptions parsed = ParseQuenzoOptions(m_env.arguments);
  m_Options = parsed.options;
  m_pLink->Start(m_Options.test_id);

  m_pRecord = std::make_unique<CThreadInfo>(m_Options.test_id);
  if (!m_pRecord->Init(0, 1, 0)) {
    m_pRecord.reset();
    return Fatal(kErrThreadInfo, "Initialize ThreadInfo failed !", GetLastError());
  }
  m_pRecord->SetState(2);
  if (parsed.failed) {
    return Fatal(kErrCommandLine,
                 FormatText("Parse the Command Line %s failed !", parsed.failed->c_str()),
                 GetLastError());
  }

  std::string log_path = m_Options.log_file;
  if (log_path.empty())
    log_path = testprog::LogfilesFolder() + "/Quenzo.log";
  if (!m_RunLog.Open(log_path))
    return Fatal(kErrLogFile, FormatText("Open the LogFile %s failed !!", log_path.c_str()), errno);

  // The settings come with the program; the sums of the logs are the run's own data and live
  // beside its logs.
  m_Files.ini_path = (program.ProgramFolder() / "Quenzo.ini").string();
  m_Files.chk_path = testprog::LogfilesFolder() + "/Quenzo.chk";
  WriteDateLine();
  m_RunLog.Write(false, FormatText("Quenzo.exe - Version %s started \n", GetFileVersionString()));
  m_RunLog.Write(false, "IniFiles: \n");
  m_RunLog.Write(false, FormatText("\t Quenzo.chk: %s\n", m_Files.chk_path.c_str()));
  m_RunLog.Write(true, FormatText("\t Quenzo.ini:  %s\n", m_Files.ini_path.c_str()));

  if (!m_Client.Connect(static_cast<const wchar_t*>(nullptr))) {
    return Fatal(kErrConnect,
                 FormatText("Switch COM server could not be connected (%s)!",
                            FormatErrorText(m_Client.GetLastResult())),
                 CErrorLog::kNoSystemError);
  }
  m_RunLog.Write(true, "Switch COM server connected !!\n");

  m_pMessages = std::make_unique<CErrMsgFile>(program.ProgramFolder().string());
  m_pEngine = std::make_unique<CServerEngine>(m_Client, m_Filter, *m_pMessages, m_RunLog,
                                              m_ErrorLog, m_Files);
  m_pEngine->SetRecord(m_pRecord.get());
  m_Client.SetEngine(m_pEngine.get());

  ByteString data;
  DWORD length = 0;
  DWORD status = m_Client.Request(&data, &length, keelwatch::kOpCabinetNumber, 0, 0, 0);
  DWORD cabinet = 0;
  if (status == 0 && length == 2 && data && data->size() >= 2) {
    cabinet =
        static_cast<unsigned char>((*data)[0]) | (static_cast<unsigned char>((*data)[1]) << 8);
  } else {
    m_ErrorLog.SetToolError(kErrNoCabinet);
    m_ErrorLog.WriteText(
        FormatText("Could not get the server's cabinet number, CmdStatus=0x%02X !!", status)
            .c_str());
  }
  m_RunLog.Write(true, "Could get the server's cabinet number !!\n");
  m_Filter.Init(m_pEngine->ReadSystemInfoValue(0x0608, cabinet), m_Files.ini_path);
  m_RunLog.Write(true, "got systeminfovalues !!\n");

  int exit_code = 0;
  if (m_Options.Batch()) {
    exit_code = RunBatch();
  } else {
    RunDialog();
  }
  m_Client.SetEngine(nullptr);
  m_Client.Disconnect();
  if (!m_Options.Batch())
    WriteDateLine();
  m_RunLog.Write(true, "Quenzo.exe closed !!\n\n");
  EndRecord();
  return exit_code;
}

int CQuenzoViewApp::RunBatch() {
  CServerEngine& engine = *m_pEngine;
  bool failed = false;
  if (m_Options.scan) {
    engine.SetFindingsToRecord(m_Options.report);
    failed |= !engine.ScanServer(m_Options.report, false);
  } else if (!engine.FindCabinets()) {
    // Without the server's cabinet nothing is cleared or reset: cabinet 0 is no cabinet.
    return kExitFailed;
  }
  if (m_Options.clear)
    failed |= engine.ClearAllErrorLogs() != 0;
  if (m_Options.panel_reset) {
    failed |= engine.WriteConfigurationSpace() != 0;
    if (m_Options.debug)
      failed |= engine.DumpConfigurationSpace() != 0;
  }
  // A request the server refused or could not answer is a failed action, also where the scan
  // went on after it.
  failed |= engine.ToolErrorsReported();
  return failed ? kExitFailed : 0;
}

void CQuenzoViewApp::RunDialog() {
  m_RunLog.Write(true, "start Dialog !!\n");
  {
    CQuenzoViewDlg dialog(*this);
    toolclient::ToolProgram::Instance().SetMainWindow(dialog.CloseRequest());
    PyxaClientOptions status;
    status.quit_answer_reserved = 15;
    status.on_quit = dialog.QuitRequest();
    StartPyxaPipeClient(kStatusToolId, status);
    dialog.RunModal();
    m_RunLog.Write(true, "Dialog ended !!\n");
    toolclient::ToolProgram::Instance().Quit();
    StopPyxaPipeClient(kStatusClientEndWaitMs);
    toolclient::ToolProgram::Instance().SetMainWindow(nullptr);
  }
}

}  // namespace quenzo::program
