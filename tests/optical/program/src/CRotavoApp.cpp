#include "rotavo/program/CRotavoApp.h"

#include <memory>

#include "platform/com/runtime.h"
#include "rotavo/program/CRotavoDlg.h"
#include "testprog/MessagePresenter.h"
#include "testprog/Settings.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/RecordBacklog.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"
#include "trace/CCVeskTrace.h"

namespace rotavo::program {
namespace {

constexpr const char* kTraceKey = "Rotavo";
constexpr DWORD kTraceFlags = TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY;

}  // namespace

std::string WindowTitle() {
  std::string description = ReadVersionString("FileDescription");
  std::string version = ReadVersionString("ProductVersion");
  if (description == "???" || version == "???")
    return {};
  return description + " " + version;
}

CRotavoApp::CRotavoApp(RotavoEnvironment environment) : m_Env(std::move(environment)) {}

int CRotavoApp::Run() {
  gg_trace.Enable_By_RegKey(kTraceKey, kTraceFlags);
  HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  toolclient::ToolProgram& program = toolclient::ToolProgram::Instance();
  program.SetTestName(kTestName);
  // A record found under one of this run's ids is this run's to finish: one that an earlier run
  // by hand left (nobody clears it between runs), or the first drive's, which the dialog's
  // warnings share. Left as found, it would keep "initializing" as its action.
  toolclient::ToolProfile profile = program.Profile();
  profile.finish_found_instances = true;
  program.SetProfile(profile);

  DWORD test_id = ReadTestId(ConvertArguments(m_Env.arguments));
  testprog::RunwardenLink own_handler;
  if (m_Env.handler == nullptr)
    m_Env.handler = &own_handler;
  m_Env.handler->Start(test_id);

  CErrorLog log;
  log.Init(kTestName, FALSE);
  ErrorLogRecords own_errors(log);
  if (m_Env.errors == nullptr)
    m_Env.errors = &own_errors;
  std::unique_ptr<IRunRecordFactory> own_records;
  if (m_Env.records == nullptr) {
    own_records = MakeThreadInfoRecords();
    m_Env.records = own_records.get();
  }
  EventLogReporter own_events;
  if (m_Env.events == nullptr)
    m_Env.events = &own_events;
  WmiDriveInfo own_info;
  if (m_Env.info == nullptr)
    m_Env.info = &own_info;
  if (m_Env.ini_path.empty())
    m_Env.ini_path = testprog::SettingsFilePath();
  if (m_Env.logfiles.empty())
    m_Env.logfiles = testprog::LogfilesFolder();
  if (m_Env.title.empty())
    m_Env.title = WindowTitle();
  testprog::MessagePresenter messages;
  messages.SetUnattended(m_Env.arguments.size() > FirstOption(m_Env.arguments));
  messages.InstallForFramework();
  if (!m_Env.message) {
    m_Env.message = [&messages](const std::string& caption, const std::string& text) {
      messages.Information(caption, text, false);
    };
  }

  {
    CRotavoDlg dialog(m_Env);
    dialog.Open();
    if (dialog.EndCode() == 0)
      dialog.exec();
  }

  if (!m_Env.handler->IsStopped())
    m_Env.handler->WaitForEnd();
  messages.RemoveFromFramework();
  // The records it could not write for want of room go before it leaves WMI.
  toolclient::WriteKeptRecords();
  if (SUCCEEDED(com))
    CoUninitialize();
  return 0;
}

}  // namespace rotavo::program
