// The suite runner: reading a suite, the parallel start, the serial tick and the commands on the
// suite last started.
#include "handlers/CCKwo_SuiteRunner.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"
#include "handlers/XmlDom.h"
#include "platform/com/runtime.h"
#include "platform/wmi/status.h"

using handlers::CMethodTrace;
using handlers::ComPtr;
using handlers::CutText;
using handlers::TestCommand;

namespace {

// A start waiting for its first tool serves its apartment's calls in slices of this length.
constexpr DWORD kServeSliceMs = 50;

// The query texts of a suite are built in buffers of this size; a longer one finds no suite.
constexpr std::size_t kQueryBuffer = 256;

const char* FailedCommandText(TestCommand command) {
  switch (command) {
    case TestCommand::kStop:
      return "Stop Command failed";
    case TestCommand::kPause:
      return "Pause Command failed";
    case TestCommand::kResume:
      return "Resume Command failed";
  }
  return "Stop Command failed";
}

}  // namespace

CCKwo_SuiteRunner::CCKwo_SuiteRunner(std::unique_ptr<handlers::ITestManagerClient> client,
                                     UINT tick_milliseconds)
    : m_pClient(client ? std::move(client) : handlers::MakeWmiTestManagerClient()),
      m_uTickMilliseconds(tick_milliseconds == 0 ? kTickMilliseconds : tick_milliseconds) {}

CCKwo_SuiteRunner::~CCKwo_SuiteRunner() {
  std::unique_ptr<CCMMTimer> timer;
  {
    std::lock_guard lock(m_csLock);
    timer = std::move(m_pTimer);
    m_bFinished = true;
    PublishRunState();
    // An orderly end lets the run go: no later handler takes it up.
    if (m_pRunStore)
      m_pRunStore->Clear();
  }
  // Waits for a tick in progress, which therefore must be able to take the lock.
  timer.reset();
}

std::string CCKwo_SuiteRunner::GetConfigRoot() {
  std::lock_guard lock(m_csLock);
  return m_Folders.GetConfigRoot();
}

std::vector<std::string> CCKwo_SuiteRunner::GetConfigFiles() {
  std::lock_guard lock(m_csLock);
  return m_Folders.ListConfigFiles();
}

void CCKwo_SuiteRunner::RefreshUnreadableConfigFiles() {
  std::lock_guard lock(m_csLock);
  m_Folders.RefreshAllUnreadable();
}

bool CCKwo_SuiteRunner::IsConfigFile(const char* szConfigFile) {
  std::lock_guard lock(m_csLock);
  return szConfigFile != nullptr && m_Folders.IsConfigFile(szConfigFile);
}

bool CCKwo_SuiteRunner::RunSuite(const char* szConfigFile, const char* szSuiteName) {
  CMethodTrace trace(3, "CCKwo_TestSuite::RunSuite");
  const std::string file = szConfigFile != nullptr ? szConfigFile : "";
  const std::string suite = szSuiteName != nullptr ? szSuiteName : "";
  trace.Enter("%s, %s", file.c_str(), suite.c_str());
  {
    // A start that came in while another one waits for its first tool (its apartment serves
    // calls meanwhile) would take the run from under it.
    std::lock_guard lock(m_csLock);
    if (m_bStarting) {
      gg_trace.Trace(1, trace.function(), "Internal", "a start is in progress: ", "%s, %s",
                     file.c_str(), suite.c_str());
      return trace.LeaveBool(false);
    }
    m_bStarting = true;
  }
  // A run that is still in progress keeps its tests and its records: a second run beside it
  // would clear them and test the same devices twice at once.
  if (IsRunning()) {
    gg_trace.Trace(1, trace.function(), "Internal", "a run is in progress: ", "%s, %s",
                   file.c_str(), suite.c_str());
    std::lock_guard lock(m_csLock);
    m_bStarting = false;
    return trace.LeaveBool(false);
  }
  struct StartEnds {
    CCKwo_SuiteRunner* runner;
    ~StartEnds() {
      std::lock_guard lock(runner->m_csLock);
      runner->m_bStarting = false;
    }
  } start_ends{this};
  // Until a tool of it has started, the run has no result, and the records of the runs before
  // it are about to go: no reader may take what it finds for this run's result meanwhile.
  handlers::RecordSuiteStart(false);
  std::unique_ptr<CCMMTimer> old_timer;
  {
    std::lock_guard lock(m_csLock);
    old_timer = std::move(m_pTimer);
    PublishRunState();
  }
  old_timer.reset();

  enum class Begun { kNot, kStarted, kSerialTimer };
  const Begun begun = [&] {
    std::lock_guard lock(m_csLock);
    // Runs before the lock is released, whichever way the start ends.
    struct SaveAtEnd {
      CCKwo_SuiteRunner* runner;
      ~SaveAtEnd() { runner->SaveRunState(); }
    } save_at_end{this};
    m_dwMode = RunMode::kNone;
    m_dwCurrentTestId = 0;
    m_bHasCurrentRecord = false;
    m_bFinished = false;
    m_bStartedAny = false;
    m_bServiceStopped = false;
    m_uTicksSinceStop = 0;
    m_aStopRequested = false;
    m_pTimer.reset();
    m_ConfigFile = file;
    m_SuiteName = suite;
    // A new run begins, whether or not it starts: no earlier run's records are left to read.
    ClearEarlierRuns();
    // A working copy that cannot be read (made of a file cut short) is made anew; one that can
    // be read is kept with what was selected in it.
    m_Folders.RefreshUnreadable(file);
    // The name comes from a client: it must name one of the suite files, never a path.
    if (!m_Folders.IsConfigFile(file)) {
      gg_trace.Trace(1, trace.function(), "Internal", "config file not valid: ", "%s",
                     file.c_str());
      return Begun::kNot;
    }
    const std::string path = (std::filesystem::path(m_Folders.GetConfigRoot()) / file).string();
    m_listSelectedTools.clear();
    std::string type;
    if (!ReadSuite(path, suite.c_str(), &type))
      return Begun::kNot;
    type = handlers::UpperAscii(type);
    if (type == "PARALLEL") {
      m_dwMode = RunMode::kParallel;
      for (std::size_t i = 0; i < m_listSelectedTools.size(); ++i) {
        m_listSelectedTools[i].dwTestId = StartTool(i);
        m_bStartedAny = m_bStartedAny || m_listSelectedTools[i].dwTestId != 0;
      }
      if (!m_bStartedAny) {
        gg_trace.Trace(1, trace.function(), "Internal", "no tool of the suite could be started: ",
                       "%s, %s", file.c_str(), suite.c_str());
        return Begun::kNot;
      }
      return Begun::kStarted;
    }
    if (type == "SERIAL") {
      m_dwMode = RunMode::kSerial;
      m_serialPosition = 0;
      if (!StartSerialTimer()) {
        gg_trace.Trace(1, trace.function(), "Internal", "m_pTimer->Start() failed", "");
        return Begun::kNot;
      }
      return Begun::kSerialTimer;
    }
    gg_trace.Trace(1, trace.function(), "Internal", "unknown suite type: ", "%s", type.c_str());
    return Begun::kNot;
  }();
  bool started = begun == Begun::kStarted;
  if (begun == Begun::kSerialTimer)
    started = WaitForFirstStart(file, suite);
  handlers::RecordSuiteStart(started);
  return trace.LeaveBool(started);
}

void CCKwo_SuiteRunner::ClearEarlierRuns() {
  CleanupViaTestManager();
  // The cleanup goes through the service; without it the records are removed here.
  HRESULT hr = m_pClient->ClearSingleTests();
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CCKwo_TestSuite::RunSuite", "Internal",
                   "the records of earlier runs were not removed: ", "0x%x",
                   static_cast<unsigned>(hr));
  }
}

void CCKwo_SuiteRunner::PublishRunState() {
  m_aMode.store(static_cast<DWORD>(m_dwMode));
  m_aSerialRunning.store(m_pTimer != nullptr);
}

bool CCKwo_SuiteRunner::WaitForFirstStart(const std::string& file, const std::string& suite) {
  std::unique_ptr<CCMMTimer> ended;
  {
    // A caller in a single-threaded apartment goes on serving the calls that come in for it
    // (IsRunning, Stop) while it waits.
    const bool serve = platform::com::CurrentApartment() == platform::com::Apartment::kSingleThreaded;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstStartBoundMs);
    auto ended_wait = [&] { return m_bStartedAny || m_bFinished || !m_pTimer; };
    std::unique_lock lock(m_csLock, std::defer_lock);
    if (serve) {
      // A tick holds the lock while it starts a tool, which can take long: the calls go on
      // being served until the lock is free again.
      for (;;) {
        if (lock.try_lock()) {
          if (ended_wait() || std::chrono::steady_clock::now() >= deadline)
            break;
          lock.unlock();
        }
        platform::com::PumpApartment(kServeSliceMs);
      }
    } else {
      lock.lock();
      m_cvToolStarted.wait_until(lock, deadline, ended_wait);
    }
    if (m_bStartedAny)
      return true;
    gg_trace.Trace(1, "CCKwo_TestSuite::RunSuite", "Internal",
                   "no tool of the suite could be started: ", "%s, %s", file.c_str(),
                   suite.c_str());
    // Nothing of it runs, nor may a later tick start it behind the caller's back.
    m_bFinished = true;
    ended = std::move(m_pTimer);
    SaveRunState();
  }
  // Waits for a tick in progress, which therefore must be able to take the lock.
  ended.reset();
  return false;
}

bool CCKwo_SuiteRunner::StartSerialTimer() {
  m_pTimer = std::make_unique<CCMMTimer>(m_uTickMilliseconds, 1, &CCKwo_SuiteRunner::SerialTick,
                                         reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC);
  if (!m_pTimer->Start()) {
    m_pTimer.reset();
    return false;
  }
  return true;
}

void CCKwo_SuiteRunner::SaveRunState() {
  // The store first: a client that IsRunning tells the run is over finds it over in the store
  // too, which the suite's result reads.
  struct PublishAtEnd {
    CCKwo_SuiteRunner* runner;
    ~PublishAtEnd() { runner->PublishRunState(); }
  } publish_at_end{this};
  if (!m_pRunStore)
    return;
  if (m_dwMode == RunMode::kNone) {
    m_pRunStore->Clear();
    return;
  }
  handlers::SuiteRunState state;
  state.mode = static_cast<DWORD>(m_dwMode);
  state.config_file = m_ConfigFile;
  state.suite = m_SuiteName;
  state.tools = m_listSelectedTools;
  state.serial_position = m_serialPosition;
  if (m_bHasCurrentRecord)
    state.current_record = m_currentRecord;
  state.current_test_id = m_dwCurrentTestId;
  state.finished = m_bFinished;
  state.serial_running = m_pTimer != nullptr;
  state.started_any = m_bStartedAny;
  m_pRunStore->Save(state);
}

void CCKwo_SuiteRunner::KeepRunState(std::unique_ptr<handlers::ISuiteRunStore> store) {
  CMethodTrace trace(3, "CCKwo_TestSuite::KeepRunState");
  trace.Enter("");
  std::lock_guard lock(m_csLock);
  m_pRunStore = std::move(store);
  if (!m_pRunStore)
    return trace.Leave("");
  std::optional<handlers::SuiteRunState> state = m_pRunStore->Load();
  const DWORD parallel = static_cast<DWORD>(RunMode::kParallel);
  const DWORD serial = static_cast<DWORD>(RunMode::kSerial);
  if (!state || (state->mode != parallel && state->mode != serial)) {
    m_pRunStore->Clear();
    return trace.Leave("");
  }
  gg_trace.Trace(3, trace.function(), "Internal",
                 "taking up the run of an earlier process: ", "%s, %s", state->config_file.c_str(),
                 state->suite.c_str());
  m_dwMode = static_cast<RunMode>(state->mode);
  m_ConfigFile = state->config_file;
  m_SuiteName = state->suite;
  m_listSelectedTools = std::move(state->tools);
  m_serialPosition = state->serial_position;
  m_bHasCurrentRecord = state->current_record.has_value();
  m_currentRecord = state->current_record.value_or(0);
  m_dwCurrentTestId = state->current_test_id;
  m_bFinished = state->finished;
  // Without it, a service stopped on request since would be started again by the run's next
  // query of the test manager.
  m_bStartedAny = state->started_any;
  m_bServiceStopped = false;
  m_uTicksSinceStop = 0;
  m_aStopRequested = false;
  if (m_dwMode == RunMode::kSerial && state->serial_running && !StartSerialTimer()) {
    gg_trace.Trace(1, trace.function(), "Internal", "m_pTimer->Start() failed", "");
    SaveRunState();
  }
  PublishRunState();
  trace.Leave("");
}

bool CCKwo_SuiteRunner::ReadSuite(const std::string& path, const char* szSuiteName,
                                  std::string* type) {
  CMethodTrace trace(3, "CCKwo_TestSuite::ReadSuite");
  const std::string suite = szSuiteName != nullptr ? szSuiteName : "";
  trace.Enter("%s, %s", path.c_str(), suite.c_str());
  if (type != nullptr)
    type->clear();
  std::lock_guard lock(m_csLock);
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(handlers::CreateDomDocument(&document)) ||
      !handlers::LoadDocument(document.Get(), path)) {
    gg_trace.Trace(1, trace.function(), "Internal", "suite file cannot be read: ", "%s",
                   path.c_str());
    return trace.LeaveBool(false);
  }
  const std::string suite_xpath =
      "//Suites//TestSuite[@Name=" + handlers::XPathLiteral(suite) + "]";
  const std::string tools_xpath = suite_xpath + "/Tool";
  if (tools_xpath.size() >= kQueryBuffer)
    return trace.LeaveBool(false);
  ComPtr<IXMLDOMNode> root = handlers::DocumentElement(document.Get());
  ComPtr<IXMLDOMNode> suite_node = handlers::SelectSingleNode(root.Get(), suite_xpath);
  if (suite_node && type != nullptr)
    *type = CutText(handlers::GetAttributeText(suite_node.Get(), "Type"), kMaxText);
  bool appended = false;
  for (const ComPtr<IXMLDOMNode>& tool : handlers::SelectNodes(root.Get(), tools_xpath)) {
    if (handlers::UpperAscii(handlers::GetAttributeText(tool.Get(), "Selected")) != "TRUE")
      continue;
    CCKwo_ToolRecord record;
    record.Toolname = CutText(handlers::GetAttributeText(tool.Get(), "Toolname"), kMaxText);
    record.Level = CutText(handlers::GetAttributeText(tool.Get(), "Level"), kMaxText);
    record.Cycles = CutText(handlers::GetAttributeText(tool.Get(), "Cycles"), kMaxText);
    m_listSelectedTools.push_back(std::move(record));
    appended = true;
  }
  return trace.LeaveBool(appended);
}

void CCKwo_SuiteRunner::WriteUnstartedRecord(std::size_t index, const std::string& command_line,
                                             const std::string& cause) {
  const CCKwo_ToolRecord& record = m_listSelectedTools[index];
  handlers::RunRecordValues run;
  run.id = static_cast<LONG>(kRunnerRecordIdBase + index + 1);
  run.test_name =
      m_ToolInfo.GetTool(record.Toolname.c_str()) ? m_ToolInfo.GetTestName() : std::string();
  if (run.test_name.empty()) {
    std::string exe;
    run.test_name = m_ToolInfo.GetExe(record.Toolname.c_str(), &exe) ? exe : record.Toolname;
  }
  run.command_line = command_line;
  run.action = std::string(handlers::kNotStartedText) + " " + cause;
  run.started = static_cast<long long>(std::time(nullptr));
  HRESULT hr = m_pClient->WriteRunRecord(run);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CCKwo_TestSuite::StartTool", "Internal", "no record of the start: ",
                   "%s 0x%x", record.Toolname.c_str(), static_cast<unsigned>(hr));
  }
}

DWORD CCKwo_SuiteRunner::StartTool(std::size_t index) {
  const CCKwo_ToolRecord& record = m_listSelectedTools[index];
  if (!m_ToolInfo.GetTool(record.Toolname.c_str())) {
    // Without its description there is no program or command line to start it with.
    WriteUnstartedRecord(index, std::string(),
                         "The tool \"" + record.Toolname + "\" is not described in ToolInfo.xml.");
    return 0;
  }
  std::string command_line, mode, exe;
  m_ToolInfo.GetCommandLine(record.Toolname.c_str(), record.Level.c_str(), &command_line, &mode);
  const std::string test_name =
      m_ToolInfo.GetExe(record.Toolname.c_str(), &exe) ? exe : record.Toolname;
  DWORD failed_id = 0;
  HRESULT started = S_OK;
  const DWORD id = StartSoloTest(test_name, command_line, mode, &failed_id, &started);
  if (id != 0)
    return id;
  // A start the service tried may have its record of the failure under the id it gave; any
  // other failed start has none but the one the runner writes: every tool of the run has its
  // row, and says what became of it.
  bool recorded = false;
  if (failed_id != 0 && SUCCEEDED(m_pClient->HasRecord(failed_id, &recorded)) && recorded)
    return 0;
  const bool answered = failed_id != 0 || started == WBEM_E_FAILED;
  WriteUnstartedRecord(
      index, command_line,
      answered ? handlers::kStartRefusedText : "The test handler service could not be reached.");
  return 0;
}

handlers::ListedTest CCKwo_SuiteRunner::StartOf(std::size_t index) {
  const CCKwo_ToolRecord& record = m_listSelectedTools[index];
  handlers::ListedTest start;
  std::string mode, exe;
  m_ToolInfo.GetCommandLine(record.Toolname.c_str(), record.Level.c_str(), &start.command_line,
                            &mode);
  start.test_name = m_ToolInfo.GetExe(record.Toolname.c_str(), &exe) ? exe : record.Toolname;
  start.mode = static_cast<LONG>(std::atol(mode.c_str()));
  return start;
}

CCKwo_SuiteRunner::Listing CCKwo_SuiteRunner::ListingOf(std::size_t index, DWORD dwTestId) {
  std::vector<handlers::ListedTest> listed;
  HRESULT hr = m_pClient->Listed(dwTestId, &listed);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CCKwo_TestSuite::ListingOf", "Exception", "Test manager query failed",
                   "Result: 0x%x", static_cast<unsigned>(hr));
    return Listing::kUnknown;
  }
  if (listed.empty())
    return Listing::kGone;
  // The listed mode is the low 16 bits of the service's. A run kept from before its tool's
  // position was stored knows only the id.
  bool same = listed.size() == 1;
  if (same && index < m_listSelectedTools.size()) {
    const handlers::ListedTest start = StartOf(index);
    same = listed[0].test_name == start.test_name &&
           listed[0].command_line == start.command_line &&
           static_cast<SHORT>(listed[0].mode) == static_cast<SHORT>(start.mode);
  }
  if (!same) {
    gg_trace.Trace(1, "CCKwo_TestSuite::ListingOf", "Internal",
                   "the test manager lists another test under the id, or the id twice: ",
                   "0x%x, %d", static_cast<unsigned>(dwTestId), static_cast<int>(listed.size()));
    return Listing::kNotTellable;
  }
  return Listing::kStarted;
}

CCKwo_SuiteRunner::Listing CCKwo_SuiteRunner::CurrentListing() {
  return ListingOf(m_bHasCurrentRecord ? m_currentRecord : m_listSelectedTools.size(),
                   m_dwCurrentTestId);
}

bool CCKwo_SuiteRunner::RunHasFinished(DWORD dwTestId) {
  bool finished = false;
  return SUCCEEDED(m_pClient->RunFinished(dwTestId, &finished)) && finished;
}

void CCKwo_SuiteRunner::RecordToolsNotRun(const char* cause) {
  for (std::size_t index = m_serialPosition; index < m_listSelectedTools.size(); ++index)
    WriteUnstartedRecord(index, std::string(), cause);
  m_serialPosition = m_listSelectedTools.size();
  m_bFinished = true;
}

void CCKwo_SuiteRunner::EndRunWithoutService() {
  gg_trace.Trace(1, "CCKwo_TestSuite::SerialTick", "Internal",
                 "the test handler service was stopped: the run ends", "");
  // The tools after the one it ran are not run, and say so; also after a stop of the run that
  // came just before (the program that ran the suite closes: it cancels, then stops the
  // service), since the run was still in progress.
  RecordToolsNotRun(handlers::kServiceStoppedText);
}

bool CCKwo_SuiteRunner::ServiceStoppedDuringTheRun() {
  return m_bServiceStopped ||
         (m_bStartedAny && handlers::StoppedOnRequest(m_pClient->Service()));
}

bool CCKwo_SuiteRunner::EndedByServiceStop(std::unique_ptr<CCMMTimer>* ended) {
  // A service that went away without a request is started again by the next query, and the
  // run goes on with it.
  const handlers::ServiceCondition service = m_pClient->Service();
  if (!m_bServiceStopped && !handlers::StoppedOnRequest(service))
    return false;
  const auto now = std::chrono::steady_clock::now();
  if (!m_bServiceStopped) {
    m_bServiceStopped = true;
    m_ServiceStopSeen = now;
    EndRunWithoutService();
    SaveRunState();
  }
  // The test it ran is ended by the service before the service reports stopped; until then its
  // program may still write its last records over the mark.
  if (service == handlers::ServiceCondition::kStopping &&
      now - m_ServiceStopSeen < std::chrono::milliseconds(kServiceStopBoundMs)) {
    return true;
  }
  if (m_dwCurrentTestId != 0) {
    if (service == handlers::ServiceCondition::kStopping) {
      gg_trace.Trace(1, "CCKwo_TestSuite::SerialTick", "Internal",
                     "the test handler service did not end in time; its test is not marked: ",
                     "0x%x", static_cast<unsigned>(m_dwCurrentTestId));
    } else {
      HRESULT hr = m_pClient->MarkStoppedRun(m_dwCurrentTestId, handlers::kServiceStoppedText);
      if (FAILED(hr)) {
        gg_trace.Trace(1, "CCKwo_TestSuite::SerialTick", "Internal",
                       "the stopped test was not marked: ", "0x%x 0x%x",
                       static_cast<unsigned>(m_dwCurrentTestId), static_cast<unsigned>(hr));
      }
    }
  }
  m_dwCurrentTestId = 0;
  *ended = std::move(m_pTimer);
  SaveRunState();
  m_cvToolStarted.notify_all();
  return true;
}

DWORD CCKwo_SuiteRunner::StartSoloTest(const std::string& test_name,
                                       const std::string& command_line, const std::string& mode,
                                       DWORD* failed_id, HRESULT* result) {
  CMethodTrace trace(3, "CCKwo_TestSuite::StartSoloTest");
  trace.Enter("%s, %s, %s", test_name.c_str(), command_line.c_str(), mode.c_str());
  DWORD id = 0;
  HRESULT hr = m_pClient->Start(m_SuiteName, test_name, command_line, mode, &id);
  if (failed_id != nullptr)
    *failed_id = FAILED(hr) ? id : 0;
  if (result != nullptr)
    *result = hr;
  if (FAILED(hr)) {
    gg_trace.Trace(1, trace.function(), "Exception", "Start test failed", "Result: 0x%x",
                   static_cast<unsigned>(hr));
    id = 0;
  }
  trace.Leave("0x%x", static_cast<unsigned>(id));
  return id;
}

bool CCKwo_SuiteRunner::CommandSoloTest(TestCommand command, const char* szTestName) {
  std::vector<DWORD> ids;
  HRESULT hr = m_pClient->FindTests(szTestName != nullptr ? szTestName : "", &ids);
  if (FAILED(hr) || ids.empty())
    return false;
  bool ok = false;
  for (DWORD id : ids)
    ok = CommandSoloTest(command, id);
  return ok;
}

bool CCKwo_SuiteRunner::CommandSoloTest(TestCommand command, DWORD dwTestId) {
  HRESULT hr = m_pClient->Command(command, dwTestId);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CCKwo_TestSuite::CommandSoloTest", "Exception", FailedCommandText(command),
                   "Result: 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

bool CCKwo_SuiteRunner::StopSoloTest(const char* szTestName) {
  CMethodTrace trace(3, "CCKwo_TestSuite::StopSoloTest");
  trace.Enter("%s", szTestName != nullptr ? szTestName : "");
  return trace.LeaveBool(CommandSoloTest(TestCommand::kStop, szTestName));
}

bool CCKwo_SuiteRunner::StopSoloTest(DWORD dwTestId) {
  CMethodTrace trace(3, "CCKwo_TestSuite::StopSoloTest");
  trace.Enter("%u", static_cast<unsigned>(dwTestId));
  return trace.LeaveBool(CommandSoloTest(TestCommand::kStop, dwTestId));
}

bool CCKwo_SuiteRunner::PauseSoloTest(const char* szTestName) {
  CMethodTrace trace(3, "CCKwo_TestSuite::PauseSoloTest");
  trace.Enter("%s", szTestName != nullptr ? szTestName : "");
  return trace.LeaveBool(CommandSoloTest(TestCommand::kPause, szTestName));
}

bool CCKwo_SuiteRunner::PauseSoloTest(DWORD dwTestId) {
  CMethodTrace trace(3, "CCKwo_TestSuite::PauseSoloTest");
  trace.Enter("%u", static_cast<unsigned>(dwTestId));
  return trace.LeaveBool(CommandSoloTest(TestCommand::kPause, dwTestId));
}

bool CCKwo_SuiteRunner::ResumeSoloTest(const char* szTestName) {
  CMethodTrace trace(3, "CCKwo_TestSuite::ResumeSoloTest");
  trace.Enter("%s", szTestName != nullptr ? szTestName : "");
  return trace.LeaveBool(CommandSoloTest(TestCommand::kResume, szTestName));
}

bool CCKwo_SuiteRunner::ResumeSoloTest(DWORD dwTestId) {
  CMethodTrace trace(3, "CCKwo_TestSuite::ResumeSoloTest");
  trace.Enter("%u", static_cast<unsigned>(dwTestId));
  return trace.LeaveBool(CommandSoloTest(TestCommand::kResume, dwTestId));
}

bool CCKwo_SuiteRunner::IsTestManaged(const char* szTestName) {
  CMethodTrace trace(3, "CCKwo_TestSuite::IsTestManaged");
  trace.Enter("%s", szTestName != nullptr ? szTestName : "");
  std::vector<DWORD> ids;
  HRESULT hr = m_pClient->FindTests(szTestName != nullptr ? szTestName : "", &ids);
  return trace.LeaveBool(SUCCEEDED(hr) && !ids.empty());
}

bool CCKwo_SuiteRunner::CleanupViaTestManager() {
  CMethodTrace trace(3, "CCKwo_TestSuite::CleanupViaTestManager");
  trace.Enter("");
  HRESULT hr = m_pClient->Cleanup();
  if (FAILED(hr)) {
    gg_trace.Trace(1, trace.function(), "Exception", "Cleanup Command failed", "Result: 0x%x",
                   static_cast<unsigned>(hr));
    return trace.LeaveBool(false);
  }
  return trace.LeaveBool(true);
}

bool CCKwo_SuiteRunner::CommandTests(TestCommand command) {
  std::lock_guard lock(m_csLock);
  // A service stopped on request runs none of the run's tests, and a command would start it
  // again. The stopped run's stop is done already.
  if (m_dwMode != RunMode::kNone && ServiceStoppedDuringTheRun()) {
    if (command == TestCommand::kStop && m_dwMode == RunMode::kSerial) {
      m_bFinished = true;
      SaveRunState();
      return true;
    }
    return false;
  }
  // A command goes only to a test the test manager still lists as the tool's: one that has
  // ended is left as it finished (a stop that reaches a service managing nothing would mark
  // every run stopped), and one the service cannot tell from another is not sent a command
  // that might reach the other.
  switch (m_dwMode) {
    case RunMode::kParallel: {
      // Each tool's test goes by the id its start got, not by its tool name: a tool started
      // under its program name (Exe) is listed under that name, where its tool name would not
      // find it.
      bool any = false;
      for (std::size_t i = 0; i < m_listSelectedTools.size(); ++i) {
        const DWORD id = m_listSelectedTools[i].dwTestId;
        const Listing listing = id != 0 ? ListingOf(i, id) : Listing::kGone;
        if (listing != Listing::kStarted && listing != Listing::kUnknown)
          continue;
        // A test whose records are all finished is ending: a stop would change what it did.
        if (command == TestCommand::kStop && RunHasFinished(id))
          continue;
        if (CommandSoloTest(command, id))
          any = true;
      }
      return any;
    }
    case RunMode::kSerial:
      if (command == TestCommand::kStop)
        return StopSerialRun();
      // A paused test stays managed, so the serial run waits for it.
      return m_dwCurrentTestId != 0 && CommandSoloTest(command, m_dwCurrentTestId);
    case RunMode::kNone:
      break;
  }
  return false;
}

bool CCKwo_SuiteRunner::StopSerialRun() {
  m_aStopRequested = false;
  // A run that is over stays as it ended.
  if (!m_pTimer)
    return true;
  if (!m_bFinished)
    m_uTicksSinceStop = 0;
  // No further tool starts.
  m_bFinished = true;
  // Between two tools, or once the current test has left the list before a tick saw it, there
  // is no test to stop; nor is there one whose records have all finished. The tools not yet run
  // say at once that the suite was stopped.
  bool nothing_to_stop = m_dwCurrentTestId == 0;
  if (!nothing_to_stop) {
    const Listing listing = CurrentListing();
    nothing_to_stop = listing == Listing::kGone || listing == Listing::kNotTellable ||
                      RunHasFinished(m_dwCurrentTestId);
  }
  if (nothing_to_stop)
    RecordToolsNotRun(handlers::kSuiteStoppedText);
  SaveRunState();
  if (nothing_to_stop)
    return true;
  // The stopped test may still write its last records: the tools not yet run get theirs as the
  // run ends, which say what ended it (this stop, or the service's stop that may follow).
  return CommandSoloTest(TestCommand::kStop, m_dwCurrentTestId) ||
         CurrentListing() == Listing::kGone;
}

void CCKwo_SuiteRunner::TakeStopRequest() {
  if (m_aStopRequested.load() && m_dwMode == RunMode::kSerial)
    StopSerialRun();
  m_aStopRequested = false;
}

bool CCKwo_SuiteRunner::StopTests() {
  CMethodTrace trace(3, "CCKwo_TestSuite::StopTests");
  trace.Enter("");
  std::unique_lock lock(m_csLock, std::chrono::milliseconds(kStopWaitMs));
  if (!lock.owns_lock()) {
    // A tick is at work that takes long (a start or a query the service does not answer): the
    // stop does not wait for it, the tick carries it out before it lets go of the run.
    if (m_aMode.load() == static_cast<DWORD>(RunMode::kSerial) && m_aSerialRunning.load()) {
      m_aStopRequested = true;
      return trace.LeaveBool(true);
    }
    lock.lock();
  }
  return trace.LeaveBool(CommandTests(TestCommand::kStop));
}

bool CCKwo_SuiteRunner::PauseTests() {
  CMethodTrace trace(3, "CCKwo_TestSuite::PauseTests");
  trace.Enter("");
  return trace.LeaveBool(CommandTests(TestCommand::kPause));
}

bool CCKwo_SuiteRunner::ResumeTests() {
  CMethodTrace trace(3, "CCKwo_TestSuite::ResumeTests");
  trace.Enter("");
  return trace.LeaveBool(CommandTests(TestCommand::kResume));
}

bool CCKwo_SuiteRunner::IsRunning() {
  CMethodTrace trace(3, "CCKwo_TestSuite::IsRunning");
  trace.Enter("");
  // A serial run runs while its timer does; that is answered without waiting for a tick that is
  // starting a tool.
  if (m_aMode.load() == static_cast<DWORD>(RunMode::kSerial))
    return trace.LeaveBool(m_aSerialRunning.load());
  std::lock_guard lock(m_csLock);
  const bool running = handlers::RunInProgress(static_cast<DWORD>(m_dwMode), m_pTimer != nullptr,
                                               m_listSelectedTools, *m_pClient);
  return trace.LeaveBool(running);
}

CCKwo_SuiteRunner::RunMode CCKwo_SuiteRunner::GetRunMode() {
  std::lock_guard lock(m_csLock);
  return m_dwMode;
}

std::vector<CCKwo_ToolRecord> CCKwo_SuiteRunner::GetSelectedTools() {
  std::lock_guard lock(m_csLock);
  return m_listSelectedTools;
}

void CCKwo_SuiteRunner::SerialTick(UINT timer_id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  reinterpret_cast<CCKwo_SuiteRunner*>(user)->Tick(timer_id);
}

void CCKwo_SuiteRunner::Tick(UINT timer_id) {
  // A timer that ends itself is released after the lock; from its own thread that does not wait.
  std::unique_ptr<CCMMTimer> ended;
  std::unique_lock lock(m_csLock);
  // A late tick of a timer that was already taken out does nothing.
  if (!m_pTimer || m_pTimer->GetTimerId() != timer_id)
    return;
  const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (joined != S_OK) {
    if (SUCCEEDED(joined))
      CoUninitialize();
    return;
  }
  // A stop that came while the tick before held the run.
  TakeStopRequest();
  // Once the run has reached the service, a service stopped on request (the program that ran
  // the suite closed, `sc stop`) ends the run: every query of the test manager would start it
  // again.
  if (m_bStartedAny && EndedByServiceStop(&ended)) {
    CoUninitialize();
    lock.unlock();
    return;
  }
  if (m_bFinished) {
    // A test that was stopped runs until its program has written its last records; the run is
    // over once it has left the test manager's list, or after a bound.
    if (m_dwCurrentTestId != 0 && CurrentListing() == Listing::kStarted) {
      if (++m_uTicksSinceStop <= kStoppedTestTicks) {
        CoUninitialize();
        return;
      }
      gg_trace.Trace(1, "CCKwo_TestSuite::SerialTick", "Internal",
                     "the stopped test did not leave in time; the run ends without it: ", "0x%x",
                     static_cast<unsigned>(m_dwCurrentTestId));
    }
    // The program that ran the suite stops the service right after its stop of the run (it
    // closes): seen while the query above was under way, that stop ended the run, and the tools
    // not run say so.
    if (m_bStartedAny && EndedByServiceStop(&ended)) {
      CoUninitialize();
      lock.unlock();
      return;
    }
    // Stopped before their turn (none are left when the last tool has run).
    RecordToolsNotRun(handlers::kSuiteStoppedText);
    ended = std::move(m_pTimer);
    SaveRunState();
    CoUninitialize();
    lock.unlock();
    return;
  }
  bool start_next = true;
  if (m_dwCurrentTestId != 0) {
    // Not knowing whether the test has ended is no reason to start the next tool beside it. A
    // test the service cannot tell from another one is none the run waits for: it would wait
    // for the other.
    const Listing listing = CurrentListing();
    start_next = listing == Listing::kGone || listing == Listing::kNotTellable;
  }
  if (start_next) {
    if (m_serialPosition < m_listSelectedTools.size()) {
      m_currentRecord = m_serialPosition++;
      m_bHasCurrentRecord = true;
      CCKwo_ToolRecord& record = m_listSelectedTools[m_currentRecord];
      record.dwTestId = StartTool(m_currentRecord);
      m_dwCurrentTestId = record.dwTestId;
      m_bStartedAny = m_bStartedAny || record.dwTestId != 0;
    } else {
      // The last test has left: the run is over now, not a tick later.
      m_dwCurrentTestId = 0;
      m_bFinished = true;
      ended = std::move(m_pTimer);
    }
    SaveRunState();
    m_cvToolStarted.notify_all();
  }
  // A stop that came while this tick worked (a start can take long).
  TakeStopRequest();
  CoUninitialize();
}
