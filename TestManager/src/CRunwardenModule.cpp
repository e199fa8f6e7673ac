// The service module of the test handler service.
#include "runwarden/CRunwardenModule.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include "handlers/SuiteFolders.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "runwarden/CKWO_TestManager.h"
#include "runwarden/Scheduler.h"
#include "runwarden/ServiceLoop.h"
#include "runwarden/ServiceSettings.h"
#include "runwarden/StartPermission.h"
#include "runwarden/ToolTestName.h"
#include "trace/CCVeskTrace.h"
#include "trace_scope.h"

using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::registry::Key;
using runwarden::detail::Narrow;
using runwarden::detail::TraceScope;

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kParamKey = "SOFTWARE\\Norvane\\Wendrel\\Param";
constexpr const char* kResultCounter = "CCKwo_SingleTestResultInstances";
constexpr const char* kErrorCounter = "CCKwo_SingleTestErrorInstances";
constexpr const char* kCounterMutex = "CThreadInfo::GetNextFreeId";

// Saved sub-keys are named "0" to "9999".
constexpr DWORD kMaxSavedTests = 10000;
// Texts read back from the registry keep at most this many characters.
constexpr size_t kMaxText = MAX_PATH - 1;

constexpr DWORD kToolsStart = 5;
constexpr DWORD kToolsStop = 3;
constexpr DWORD kToolsPause = 1;
constexpr DWORD kToolsResume = 2;

std::atomic<CRunwardenModule*> g_current{nullptr};

// The Win32 codes of a start that finds no client id free (ERROR_NO_SYSTEM_RESOURCES) and of a
// user's start past what one user may hold (ERROR_NOT_ENOUGH_QUOTA).
constexpr DWORD kNoFreeIdError = 1450;
constexpr DWORD kUserBoundError = 1816;

// Root, the service's own account and the machine root's owner hold tests without a bound.
bool IsUnbounded(uid_t user) {
  return runwarden::ActsForEveryone(user);
}

bool IsValidClientId(DWORD id) {
  return (id & 0xFF) == 0 && (id >> 8) >= 1 && (id >> 8) <= 255;
}

// A named mutex held for one scope, waited for at most the module's bound.
class HeldMutex {
 public:
  HeldMutex(platform::sync::Mutex* mutex, DWORD timeout_ms) : mutex_(mutex) {
    if (mutex_ != nullptr) {
      DWORD waited = mutex_->Wait(timeout_ms);
      held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  ~HeldMutex() {
    if (held_)
      mutex_->Release();
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  bool held() const { return held_; }

 private:
  platform::sync::Mutex* mutex_;
  bool held_ = false;
};

std::wstring ReadText(const Key& key, const char* name) {
  std::string text;
  if (key.GetString(name, text) != ERROR_SUCCESS)
    return {};
  std::wstring wide = platform::Utf8ToWide(text);
  if (wide.size() > kMaxText)
    wide.resize(kMaxText);
  return wide;
}

DWORD ReadNumber(const Key& key, const char* name) {
  DWORD value = 0;
  return key.GetDword(name, value) == ERROR_SUCCESS ? value : 0;
}

bool OpenMachine(Key& machine) {
  return Key::OpenRoot(platform::registry::Root::LocalMachine, machine) == ERROR_SUCCESS;
}

}  // namespace

CRunwardenModule::CRunwardenModule() : CRunwardenModule(WithSettings(Environment{})) {}

CRunwardenModule::CRunwardenModule(Environment environment)
    : environment_(WithDefaults(std::move(environment))),
      server_(environment_.pipe),
      history_([clock = environment_.clock](DWORD ms) { clock->Sleep(ms); }) {
  m_hMutexForLastId = platform::sync::Mutex::Create("RunwardenModule_MutexForLastId", false).object;
  server_.SetStoppedHandler([this](const CRunwardenServer::DepartureInfo& departure) {
    // A test program has ended: what it left unfinished is marked, so that its clients do not
    // see a killed test as one that runs, or a run without a record as no run at all.
    if (!IsTool(departure.client_id))
      markEndedSingleTests(departure);
    // While the service stops, every program is stopped anyway: nothing follows a departure.
    if (!stopping_all_)
      stopped(departure.client_id);
  });
  last_check_ = environment_.clock->NowUtc();
  previous_ = g_current.exchange(this);
}

CRunwardenModule::Environment CRunwardenModule::WithSettings(Environment environment) {
  runwarden::ReadServiceSettings(kServicesKey + environment.service_name + "\\Parameters",
                                 &environment.pipe);
  return environment;
}

CRunwardenModule::Environment CRunwardenModule::WithDefaults(Environment environment) {
  if (!environment.clock)
    environment.clock = std::make_shared<runwarden::SystemClock>();
  if (!environment.single_tests)
    environment.single_tests = runwarden::MakeWmiSingleTestStore();
  return environment;
}

CRunwardenModule::~CRunwardenModule() {
  CRunwardenModule* self = this;
  g_current.compare_exchange_strong(self, previous_);
}

CRunwardenModule* CRunwardenModule::Current() {
  return g_current.load();
}

std::string CRunwardenModule::ServiceKey() const {
  return kServicesKey + environment_.service_name;
}

// ---- Client ids -------------------------------------------------------------------------------

bool CRunwardenModule::IdInUse(DWORD client_id) {
  for (List* list : {&m_TestManagerList, &m_ToolsList}) {
    if (GetClientIteratorByClientId(*list, client_id) != list->end())
      return true;
  }
  return m_RecordedIds.count(client_id) != 0 || server_.IsClient(client_id) ||
         server_.IsStarting(client_id);
}

DWORD CRunwardenModule::AllocateClientId() {
  HeldMutex lock(m_hMutexForLastId.get(), environment_.mutex_timeout_ms);
  // Ids wrap after 255; one still held by a test, a tool or a program is passed over, and is
  // never given twice: with all of them held there is none.
  for (int tries = 0; tries < 255; ++tries) {
    if (++m_dwLastId > 255)
      m_dwLastId = 1;
    const DWORD id = m_dwLastId << 8;
    if (!IdInUse(id))
      return id;
  }
  gg_trace.Trace(1, "CRunwardenModule::AllocateClientId", "Internal", "no client id is free", "");
  return 0;
}

HRESULT CRunwardenModule::CheckUserBound(uid_t user) {
  if (IsUnbounded(user))
    return S_OK;
  int own = 0;
  int users = 0;
  // Every managed test has its owner here, also one whose program is still being started.
  for (const auto& [id, holder] : m_Owners) {
    if (IsUnbounded(holder))
      continue;
    ++users;
    if (holder == user)
      ++own;
  }
  if (own < kTestsPerUser && users < kTestsOfUsers)
    return S_OK;
  gg_trace.Trace(1, "CRunwardenModule::StartTest", "Internal",
                 "user holds too many tests: ", "uid %u: %d of %d, all users %d of %d",
                 static_cast<unsigned>(user), own, kTestsPerUser, users, kTestsOfUsers);
  return HRESULT_FROM_WIN32(kUserBoundError);
}

void CRunwardenModule::EraseTest(List::iterator test) {
  DWORD id = 0;
  (*test)->get_dwClientId(&id);
  m_Owners.erase(id);
  m_TestManagerList.erase(test);
}

void CRunwardenModule::RaiseLastId(DWORD client_id) {
  HeldMutex lock(m_hMutexForLastId.get(), environment_.mutex_timeout_ms);
  DWORD last = client_id >> 8;
  if (m_dwLastId < last)
    m_dwLastId = last;
}

// ---- The lists --------------------------------------------------------------------------------

std::optional<CRunwardenModule::Test> CRunwardenModule::Read(IKWO_TestManager* object) {
  Test test;
  ComBstr name, cmd_line, start_time;
  ULONG mode = 0, day = 0, time = 0;
  DWORD id = 0;
  if (object == nullptr || FAILED(object->get_ulMode(&mode)) ||
      FAILED(object->get_dwClientId(&id)) || FAILED(object->get_ulDay(&day)) ||
      FAILED(object->get_ulTime(&time)) || FAILED(object->get_bsTestName(&name)) ||
      FAILED(object->get_bsCmdLine(&cmd_line)) || FAILED(object->get_bsStarttime(&start_time))) {
    return std::nullopt;
  }
  test.name.assign(BstrView(name));
  test.cmd_line.assign(BstrView(cmd_line));
  test.start_time.assign(BstrView(start_time));
  test.mode = mode;
  test.day = day;
  test.time = time;
  test.client_id = id;
  return test;
}

HRESULT CRunwardenModule::Make(const Test& test, IKWO_TestManager** out) {
  ComPtr<IKWO_TestManager> object;
  HRESULT hr = CKWO_TestManager::Create(&object);
  if (FAILED(hr))
    return hr;
  ComBstr name(test.name), cmd_line(test.cmd_line), start_time(test.start_time);
  object->put_bsTestName(name);
  object->put_bsCmdLine(cmd_line);
  object->put_bsStarttime(start_time);
  object->put_ulMode(test.mode);
  object->put_ulDay(test.day);
  object->put_ulTime(test.time);
  object->put_dwClientId(test.client_id);
  *out = object.Detach();
  return S_OK;
}

CRunwardenModule::List::iterator CRunwardenModule::GetClientIteratorByClientId(List& list,
                                                                               DWORD client_id) {
  return std::find_if(list.begin(), list.end(), [client_id](const ComPtr<IKWO_TestManager>& t) {
    DWORD id = 0;
    return SUCCEEDED(t->get_dwClientId(&id)) && id == client_id;
  });
}

bool CRunwardenModule::IsTool(DWORD client_id) {
  return GetClientIteratorByClientId(m_ToolsList, client_id) != m_ToolsList.end();
}

bool CRunwardenModule::TestProgramRunning() {
  for (const std::vector<DWORD>& ids : {server_.GetClientIds(), server_.GetStartingIds()}) {
    for (DWORD id : ids) {
      if (!IsTool(id))
        return true;
    }
  }
  return false;
}

void CRunwardenModule::TraceTestList() {
  constexpr const char* kName = "CRunwardenModule::StartTest";
  gg_trace.Trace(4, kName, "Internal", "added KWO_TestManager instance to list",
                 " -  new size is: %d", static_cast<int>(m_TestManagerList.size()));
  gg_trace.Trace(4, kName, "Internal", "content of TestManagerList", "");
  int index = 0;
  for (const ComPtr<IKWO_TestManager>& test : m_TestManagerList) {
    DWORD id = 0;
    test->get_dwClientId(&id);
    gg_trace.Trace(4, kName, "Internal", "Listelement:", "%d ClientId: 0x%08lX ", index++,
                   static_cast<unsigned long>(id));
  }
}

void CRunwardenModule::Init() {
  // The saved tests are read once: a test removed since must not come back.
  if (!tests_loaded_) {
    tests_loaded_ = true;
    loadTestManagerInstances();
  }
  if (m_ToolsList.empty())
    loadToolsInstances();
}

// ---- Persistence ------------------------------------------------------------------------------

void CRunwardenModule::loadTestManagerInstances() {
  TraceScope scope(4, "CRunwardenModule::loadTestManagerInstances");
  Key machine, tests;
  if (!OpenMachine(machine))
    return;
  const std::string path = ServiceKey() + "\\Data\\Tests";
  if (machine.Create(path, KEY_ALL_ACCESS, tests) != ERROR_SUCCESS &&
      machine.Open(path, KEY_READ, tests) != ERROR_SUCCESS) {
    return;
  }
  DWORD count = std::min(ReadNumber(tests, "Count"), kMaxSavedTests);
  std::set<DWORD> ids;
  // Whose each loaded test is, until it has its id.
  std::map<IKWO_TestManager*, uid_t> unowned;
  for (DWORD i = count; i-- > 0;) {
    Key saved;
    if (tests.Open(std::to_string(i), KEY_READ, saved) != ERROR_SUCCESS)
      continue;
    Test test;
    test.name = ReadText(saved, "Name");
    test.cmd_line = ReadText(saved, "CmdLine");
    test.start_time = ReadText(saved, "Starttime");
    test.day = ReadNumber(saved, "Day");
    test.mode = ReadNumber(saved, "Mode");
    test.time = ReadNumber(saved, "Time");
    test.client_id = ReadNumber(saved, "ClientId");
    const uid_t owner = static_cast<uid_t>(ReadNumber(saved, "Owner"));
    // Only a schedule that can run comes back.
    if (test.mode < runwarden::kOnce ||
        !runwarden::IsValidSchedule(test.mode, test.day, test.time) ||
        !CRunwardenServer::IsValidTestName(test.name)) {
      gg_trace.Trace(2, "CRunwardenModule::loadTestManagerInstances", "Internal",
                     "saved test skipped: ", "%u", i);
      continue;
    }
    if (IsValidClientId(test.client_id) && ids.count(test.client_id) == 0) {
      RaiseLastId(test.client_id);
    } else {
      test.client_id = 0;
    }
    ids.insert(test.client_id);
    ComPtr<IKWO_TestManager> object;
    if (FAILED(Make(test, &object)))
      continue;
    gg_trace.Trace(4, "CRunwardenModule::loadTestManagerInstances", "Internal",
                   "Created KWO_TestManager instance", "");
    m_TestManagerList.push_back(object);
    unowned[object.Get()] = owner;
  }
  // A saved test whose id was unusable gets a new one once all saved ids are known; one for
  // which no id is left is not loaded: it could never run.
  for (auto it = m_TestManagerList.begin(); it != m_TestManagerList.end();) {
    DWORD id = 0;
    (*it)->get_dwClientId(&id);
    if (id == 0) {
      id = AllocateClientId();
      (*it)->put_dwClientId(id);
    }
    if (id == 0) {
      gg_trace.Trace(1, "CRunwardenModule::loadTestManagerInstances", "Internal",
                     "saved test dropped: no client id is free", "");
      it = m_TestManagerList.erase(it);
      continue;
    }
    if (auto found = unowned.find(it->Get()); found != unowned.end())
      m_Owners[id] = found->second;
    ++it;
  }
}

void CRunwardenModule::saveTestManagerInstances() {
  TraceScope scope(4, "CRunwardenModule::saveTestManagerInstances");
  // Before the saved tests are read, an empty list would wipe them out.
  if (!tests_loaded_)
    return;
  Key machine, tests;
  // The key is made when missing: a local server has no service key, and its schedules must
  // survive it too.
  if (!OpenMachine(machine) ||
      machine.Create(ServiceKey() + "\\Data\\Tests", KEY_ALL_ACCESS, tests) != ERROR_SUCCESS) {
    gg_trace.Trace(1, "CRunwardenModule::saveTestManagerInstances", "Internal",
                   "Data\\Tests cannot be written", "");
    return;
  }
  std::vector<Test> now;
  for (const ComPtr<IKWO_TestManager>& object : m_TestManagerList) {
    std::optional<Test> test = Read(object.Get());
    if (!test || test->mode == runwarden::kImmediately)
      continue;
    // Who scheduled it (0: root), for what one user may hold also after a restart.
    auto owner = m_Owners.find(test->client_id);
    test->owner = owner == m_Owners.end() ? 0 : static_cast<DWORD>(owner->second);
    now.push_back(*test);
  }
  // Saved at every change, not only when the service shuts down in order: a service that is
  // killed or dies would otherwise lose the schedules made since its start and bring back those
  // removed. Only the sub-keys that differ from what was saved last are written, so that a
  // schedule more costs a few writes, not a write of every schedule.
  bool whole = true;
  for (std::size_t index = 0; index < now.size(); ++index) {
    if (saved_known_ && index < saved_.size() && saved_[index] == now[index])
      continue;
    const Test& test = now[index];
    Key saved;
    LONG written = tests.Create(std::to_string(index), KEY_ALL_ACCESS, saved);
    for (const auto& [name, text] :
         {std::pair{"Name", &test.name}, std::pair{"CmdLine", &test.cmd_line},
          std::pair{"Starttime", &test.start_time}}) {
      if (written == ERROR_SUCCESS)
        written = saved.SetString(name, platform::WideToUtf8(*text));
    }
    for (const auto& [name, number] :
         {std::pair{"Mode", test.mode}, std::pair{"Day", test.day}, std::pair{"Time", test.time},
          std::pair{"ClientId", test.client_id}, std::pair{"Owner", test.owner}}) {
      if (written == ERROR_SUCCESS)
        written = saved.SetDword(name, number);
    }
    whole = whole && written == ERROR_SUCCESS;
  }
  // The count last: sub-keys beyond it are ignored by the loader.
  if (!saved_known_ || saved_.size() != now.size())
    whole = tests.SetDword("Count", static_cast<DWORD>(now.size())) == ERROR_SUCCESS && whole;
  tests.Flush();
  // What could not be written is written whole at the next change.
  saved_ = std::move(now);
  saved_known_ = whole;
}

void CRunwardenModule::loadToolsInstances() {
  Key machine, tools;
  if (!OpenMachine(machine))
    return;
  // Read on every operation while no tool is known: opened for reading, made only when missing.
  const std::string path = ServiceKey() + "\\Data\\Tools";
  if (machine.Open(path, KEY_READ, tools) != ERROR_SUCCESS &&
      machine.Create(path, KEY_ALL_ACCESS, tools) != ERROR_SUCCESS) {
    return;
  }
  DWORD count = std::min(ReadNumber(tools, "Count"), kMaxSavedTests);
  for (DWORD i = count; i-- > 0;) {
    Key saved;
    if (tools.Open(std::to_string(i), KEY_READ, saved) != ERROR_SUCCESS)
      continue;
    Test tool;
    tool.name = ReadText(saved, "Name");
    tool.cmd_line = ReadText(saved, "CmdLine");
    if (!CRunwardenServer::IsValidTestName(tool.name))
      continue;
    tool.client_id = AllocateClientId();
    if (tool.client_id == 0)
      continue;
    ComPtr<IKWO_TestManager> object;
    if (SUCCEEDED(Make(tool, &object)))
      m_ToolsList.push_back(object);
  }
}

// ---- The operations of ICKWO_Runwarden --------------------------------------------------------

HRESULT CRunwardenModule::StartTest(const wchar_t* test_name, const wchar_t* cmd_line, DWORD mode,
                                    DWORD day, DWORD time, DWORD* client_id) {
  constexpr const char* kName = "CRunwardenModule::StartTest";
  TraceScope scope(4, kName);
  Init();
  if (client_id != nullptr)
    *client_id = 0;
  // What one user other than root may hold is bounded, so that root's starts always find ids.
  const uid_t owner = handlers::CallingUser();
  if (HRESULT bound = CheckUserBound(owner); FAILED(bound)) {
    scope.Hresult(bound);
    return bound;
  }
  DWORD id = AllocateClientId();
  if (client_id != nullptr)
    *client_id = id;
  gg_trace.Trace(4, kName, "Internal", "Created ID:", " 0x%08lX - Mode: %d",
                 static_cast<unsigned long>(id), static_cast<int>(mode));
  if (id == 0) {
    const HRESULT none = HRESULT_FROM_WIN32(kNoFreeIdError);
    scope.Hresult(none);
    return none;
  }
  const std::wstring name = test_name == nullptr ? L"" : test_name;
  const std::wstring arguments = cmd_line == nullptr ? L"" : cmd_line;
  if (mode > runwarden::kMonthly || !runwarden::IsValidSchedule(mode, day, time) ||
      !CRunwardenServer::IsValidTestName(name)) {
    scope.Hresult(E_INVALIDARG);
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  // Counted from now on: starts that come while this one waits for its program see it.
  m_Owners[id] = owner;
  if (mode == runwarden::kImmediately) {
    bool first = !TestProgramRunning();
    if (first)
      HideHistoryFile();
    hr = StartProgram(name, arguments, id);
    gg_trace.Trace(4, kName, "Internal", "AddClient returned: ", "0x%2.2x",
                   static_cast<unsigned>(hr));
    if (FAILED(hr) && first && !TestProgramRunning())
      RestoreHistoryFile();
  }
  bool managed = false;
  if (SUCCEEDED(hr)) {
    Test test{name, arguments, runwarden::CimDateTime(environment_.clock->NowUtc()), mode, day,
              time, id};
    ComPtr<IKWO_TestManager> object;
    HRESULT made = Make(test, &object);
    if (FAILED(made)) {
      gg_trace.Trace(1, kName, "Internal", "CoCreateInstance failed: ", "0x%08lX",
                     static_cast<unsigned long>(made));
    } else {
      m_TestManagerList.push_back(object);
      managed = true;
      TraceTestList();
      if (mode != runwarden::kImmediately)
        saveTestManagerInstances();
    }
  }
  if (!managed)
    m_Owners.erase(id);
  scope.Hresult(hr);
  return hr;
}

BOOL CRunwardenModule::StopTest(DWORD client_id) {
  constexpr const char* kName = "CRunwardenModule::StopTest";
  TraceScope scope(4, kName);
  Init();
  gg_trace.Trace(4, kName, "Internal", "StopClientId: ", "0x%08lX",
                 static_cast<unsigned long>(client_id));
  BOOL queued = server_.SetStopCmd(client_id);
  // A stop reaches the program now, not at the next poll: a run the user stopped must not go on
  // to its own end meanwhile.
  if (queued)
    server_.SendQueued(client_id);
  auto it = GetClientIteratorByClientId(m_TestManagerList, client_id);
  if (it != m_TestManagerList.end()) {
    ULONG mode = 0;
    (*it)->get_ulMode(&mode);
    bool recurring = mode >= runwarden::kDaily && mode <= runwarden::kMonthly;
    if (!queued || recurring) {
      gg_trace.Trace(4, kName, "Internal",
                     "Removing Daily, Weekly or Monthly from List: ", "0x%08lX",
                     static_cast<unsigned long>(client_id));
      EraseTest(it);
      if (mode != runwarden::kImmediately)
        saveTestManagerInstances();
    }
  }
  gg_trace.Trace(4, kName, "Internal", "SetStopCmd returned: ", "%i", queued);
  scope.Bool(queued);
  return queued;
}

bool CRunwardenModule::MayHandleTest(uid_t caller, DWORD client_id) {
  Init();
  if (runwarden::ActsForEveryone(caller))
    return true;
  auto owner = m_Owners.find(client_id);
  // A program without an owner of its own (a tool) is the service's.
  const bool others = owner != m_Owners.end()
                          ? owner->second != caller
                          : server_.IsClient(client_id) || IsTool(client_id);
  if (others) {
    gg_trace.Trace(1, "CRunwardenModule::MayHandleTest", "Internal",
                   "The test is another user's: ", "uid %u: 0x%08lX",
                   static_cast<unsigned>(caller), static_cast<unsigned long>(client_id));
  }
  return !others;
}

BOOL CRunwardenModule::PauseTest(DWORD client_id) {
  TraceScope scope(4, "CRunwardenModule::PauseTest");
  Init();
  BOOL queued = server_.SetPauseCmd(client_id);
  if (queued)
    server_.SendQueued(client_id);
  gg_trace.Trace(4, "CRunwardenModule::PauseTest", "Internal", "SetPauseCmd returned: ", "%i",
                 queued);
  scope.Bool(queued);
  return queued;
}

BOOL CRunwardenModule::ResumeTest(DWORD client_id) {
  TraceScope scope(4, "CRunwardenModule::ResumeTest");
  Init();
  BOOL queued = server_.SetResumeCmd(client_id);
  if (queued)
    server_.SendQueued(client_id);
  gg_trace.Trace(4, "CRunwardenModule::ResumeTest", "Internal", "SetResumeCmd returned: ", "%i",
                 queued);
  scope.Bool(queued);
  return queued;
}

BOOL CRunwardenModule::GetTestCount(int* count) {
  TraceScope scope(4, "CRunwardenModule::GetTestCount");
  Init();
  if (count == nullptr) {
    scope.Bool(FALSE);
    return FALSE;
  }
  *count = static_cast<int>(m_TestManagerList.size());
  scope.Bool(TRUE);
  return TRUE;
}

BOOL CRunwardenModule::GetTestInfo(int index, IKWO_TestManager** test) {
  constexpr const char* kName = "CRunwardenModule::GetTestInfo";
  TraceScope scope(4, kName);
  Init();
  if (test == nullptr) {
    scope.Bool(FALSE);
    return FALSE;
  }
  *test = nullptr;
  if (index < 0 || index >= static_cast<int>(m_TestManagerList.size())) {
    gg_trace.Trace(2, kName, "Internal", "Wrong Given Index: ", "%d", index);
    scope.Bool(FALSE);
    return FALSE;
  }
  // A copy: what the caller changes on it does not change the managed test behind the
  // registry's back.
  std::optional<Test> values = Read(m_TestManagerList[static_cast<size_t>(index)].Get());
  BOOL result = values && SUCCEEDED(Make(*values, test));
  scope.Bool(result);
  return result;
}

BOOL CRunwardenModule::HandleToolsInstances(int command) {
  constexpr const char* kName = "CRunwardenModule::HandleToolsInstances";
  TraceScope scope(4, kName);
  Init();
  // The comparison counts tests and tools alike.
  if (command == kToolsStart &&
      server_.GetClientCount() >= static_cast<int>(m_ToolsList.size())) {
    gg_trace.Trace(4, kName, "Internal", "Tools are already running -> return to caller !!", "");
    scope.Bool(TRUE);
    return TRUE;
  }
  // Whether the last tool handled succeeded; false when none was. A tool that has gone is passed
  // over by a stop, pause or resume, and a tool that runs by a start: a walk that ended at it
  // would leave the tools behind it running (or paused) after the tests, and a start would run
  // a second program under its id, which nothing stops.
  BOOL result = FALSE;
  switch (command) {
    case kToolsStop: {
      bool handled = false;
      for (auto it = m_ToolsList.rbegin(); it != m_ToolsList.rend(); ++it) {
        DWORD id = 0;
        if (FAILED((*it)->get_dwClientId(&id)) || !server_.IsClient(id))
          continue;
        // The tools stop apart by the pause; nothing follows the last one.
        if (handled)
          environment_.clock->Sleep(kToolStopPauseMs);
        handled = true;
        result = server_.SetStopCmd(id);
        gg_trace.Trace(4, kName, "Internal", "SetStopCmd: ", "0x%08lX %d",
                       static_cast<unsigned long>(id), result);
        if (!result)
          break;
      }
      break;
    }
    case kToolsStart:
    case kToolsPause:
    case kToolsResume: {
      // One after the other: a start returns only once the tool has connected. The walk stops
      // at the first failure.
      for (const ComPtr<IKWO_TestManager>& object : m_ToolsList) {
        std::optional<Test> tool = Read(object.Get());
        if (!tool) {
          result = FALSE;
          break;
        }
        const bool running =
            server_.IsClient(tool->client_id) || server_.IsStarting(tool->client_id);
        if (running == (command == kToolsStart))
          continue;
        if (command == kToolsStart) {
          HRESULT hr =
              server_.AddClient(tool->name.c_str(), tool->cmd_line.c_str(), tool->client_id);
          result = SUCCEEDED(hr);
          if (FAILED(hr)) {
            gg_trace.Trace(1, kName, "Internal", "tool not started: ", "%s 0x%08X",
                           Narrow(tool->name.c_str()).c_str(), static_cast<unsigned>(hr));
          }
        } else {
          result = command == kToolsPause ? server_.SetPauseCmd(tool->client_id)
                                          : server_.SetResumeCmd(tool->client_id);
        }
        if (!result)
          break;
      }
      break;
    }
    default:
      break;
  }
  scope.Bool(result);
  return result;
}

// ---- Programs leaving, the poll and the scheduler ---------------------------------------------

void CRunwardenModule::stopped(DWORD client_id) {
  constexpr const char* kName = "CRunwardenModule::stopped";
  TraceScope scope(4, kName);
  Init();
  gg_trace.Trace(4, kName, "Internal", "stopped: ", "0x%08lX",
                 static_cast<unsigned long>(client_id));
  gg_trace.Trace(4, kName, "Internal", "Removing only Immediately or Once Tests from List: ", "");
  auto it = GetClientIteratorByClientId(m_TestManagerList, client_id);
  if (it != m_TestManagerList.end()) {
    ULONG mode = 0;
    (*it)->get_ulMode(&mode);
    if (mode == runwarden::kImmediately || mode == runwarden::kOnce) {
      EraseTest(it);
      if (mode == runwarden::kOnce)
        saveTestManagerInstances();
    }
  } else {
    for (const ComPtr<IKWO_TestManager>& tool : m_ToolsList) {
      DWORD id = 0;
      tool->get_dwClientId(&id);
      gg_trace.Trace(4, kName, "Internal", "", "(Tools client ID: 0x%08lX =? 0x%08lX",
                     static_cast<unsigned long>(id), static_cast<unsigned long>(client_id));
    }
  }
  // The last test program has gone: the tools follow, and the history file comes back.
  if (!IsTool(client_id) && !TestProgramRunning()) {
    HandleToolsInstances(kToolsStop);
    RestoreHistoryFile();
  }
}

void CRunwardenModule::HandleClients() {
  TraceScope scope(4, "CRunwardenModule::HandleClients");
  Init();
  server_.HandleClients();
  if (!m_PendingRecords.empty())
    WritePendingRecords();
  if (stale_pending_)
    markStaleSingleTests();
}

void CRunwardenModule::SchedulerEvent() {
  constexpr const char* kName = "CRunwardenModule::SchedulerEvent";
  TraceScope scope(4, kName);
  Init();
  const std::int64_t now = environment_.clock->NowUtc();
  if (now <= last_check_) {
    // A clock set back by more than a short step starts the checks anew from now.
    if (last_check_ - now > 3600)
      last_check_ = now;
    return;
  }
  const std::int64_t after = last_check_;
  last_check_ = now;
  gg_trace.Trace(4, kName, "Internal", "CurrentTime (local)", " %lld",
                 static_cast<long long>(runwarden::UtcToLocalWall(now)));
  gg_trace.Trace(4, kName, "Internal", "calculated times:", " %lld - %lld",
                 static_cast<long long>(after), static_cast<long long>(now));
  bool changed = false;
  for (size_t i = 0; i < m_TestManagerList.size(); ++i) {
    ComPtr<IKWO_TestManager> object = m_TestManagerList[i];
    std::optional<Test> test = Read(object.Get());
    if (!test || test->mode == runwarden::kImmediately)
      continue;
    bool hit = runwarden::HasDueTime(test->mode, test->day, test->time, after, now);
    gg_trace.Trace(4, kName, "Internal", "", "Mode %u: ulTime: %u - ulDay: %u - hit: %d",
                   test->mode, test->time, test->day, hit ? 1 : 0);
    if (!hit)
      continue;
    // The same id must not run twice: a run still going is left to finish.
    if (server_.IsClient(test->client_id) || server_.IsStarting(test->client_id)) {
      gg_trace.Trace(2, kName, "Internal", "previous run still going: ", "0x%08lX",
                     static_cast<unsigned long>(test->client_id));
      continue;
    }
    bool first = !TestProgramRunning();
    if (first) {
      HandleToolsInstances(kToolsStart);
      HideHistoryFile();
    }
    gg_trace.Trace(4, kName, "Internal", "m_ToolsList.size():", "%d",
                   static_cast<int>(m_ToolsList.size()));
    gg_trace.Trace(4, kName, "Internal", "AddClient:", "(0x%08lX) %s %s ",
                   static_cast<unsigned long>(test->client_id), Narrow(test->name.c_str()).c_str(),
                   Narrow(test->cmd_line.c_str()).c_str());
    HRESULT hr = StartProgram(test->name, test->cmd_line, test->client_id);
    if (FAILED(hr)) {
      // Not retried: its next due time is the next chance. Nothing is left running for it.
      if (first && !TestProgramRunning()) {
        HandleToolsInstances(kToolsStop);
        RestoreHistoryFile();
      }
      continue;
    }
    ComBstr start_time(runwarden::CimDateTime(now));
    object->put_bsStarttime(start_time);
    object->put_dwClientId(test->client_id);
    changed = true;
  }
  if (changed)
    saveTestManagerInstances();
}

// ---- The history file -------------------------------------------------------------------------

void CRunwardenModule::HideHistoryFile() {
  if (!history_.Hide()) {
    gg_trace.Trace(3, "CRunwardenModule::HideHistoryFile", "Internal", "history file not hidden",
                   "");
  }
}

void CRunwardenModule::RestoreHistoryFile() {
  if (!history_.Restore()) {
    gg_trace.Trace(2, "CRunwardenModule::RestoreHistoryFile", "Internal",
                   "history file not restored", "");
  }
}

void CRunwardenModule::RestoreHistoryAfterCrash() {
  RestoreHistoryFile();
}

// ---- The single-test instances ----------------------------------------------------------------

void CRunwardenModule::markStaleSingleTests() {
  TraceScope scope(4, "CRunwardenModule::markStaleSingleTests");
  // The rows of the programs this service runs are theirs; the others an earlier service left.
  HRESULT hr = environment_.single_tests->MarkStale([this](DWORD client_id) {
    return m_Runs.count(client_id) == 0 && !server_.IsClient(client_id) &&
           !server_.IsStarting(client_id);
  });
  // Made again at the polls until it gets through (a full disk): rows it leaves running would
  // read as running for good.
  stale_pending_ = FAILED(hr);
  scope.Hresult(hr);
}

runwarden::RunRecord CRunwardenModule::MakeRunRecord(const std::wstring& name,
                                                    const std::wstring& cmd_line,
                                                    DWORD client_id) {
  runwarden::RunRecord run;
  run.client_id = client_id;
  const std::string program = platform::WideToUtf8(name);
  std::optional<std::filesystem::path> folder = server_.TestsFolder();
  run.test_name = folder ? runwarden::TestNameOfProgram(*folder, program)
                         : std::filesystem::path(program).filename().string();
  run.command_line = platform::WideToUtf8(cmd_line);
  run.started = environment_.clock->NowUtc();
  return run;
}

HRESULT CRunwardenModule::StartProgram(const std::wstring& name, const std::wstring& cmd_line,
                                       DWORD client_id) {
  TraceScope scope(4, "CRunwardenModule::StartProgram");
  runwarden::RunRecord run = MakeRunRecord(name, cmd_line, client_id);
  CRunwardenServer::StartFailure failure;
  HRESULT hr = server_.AddClient(name.c_str(), cmd_line.c_str(), client_id, &failure);
  if (SUCCEEDED(hr)) {
    m_Runs[client_id] = std::move(run);
  } else {
    // The test was to run: its clients learn that it did not, and why.
    gg_trace.Trace(2, "CRunwardenModule::StartProgram", "Internal", "test not started: ",
                   "%s (%s)", run.test_name.c_str(), failure.cause.c_str());
    WriteRecord({run, !failure.ran, runwarden::RunEnd::kUnexpected, failure.cause});
  }
  scope.Hresult(hr);
  return hr;
}

void CRunwardenModule::markEndedSingleTests(const CRunwardenServer::DepartureInfo& departure) {
  TraceScope scope(4, "CRunwardenModule::markEndedSingleTests");
  auto known = m_Runs.find(departure.client_id);
  runwarden::RunRecord run;
  if (known != m_Runs.end()) {
    run = std::move(known->second);
    m_Runs.erase(known);
  } else {
    run.client_id = departure.client_id;
  }
  // Only a stop that was asked for makes a stopped run; one the service ended on its own, or
  // one that left its run unfinished on its own, ended unexpectedly. A stopped one that the
  // service had to end says so.
  runwarden::RunEnd how =
      departure.stop_sent ? runwarden::RunEnd::kAfterStop : runwarden::RunEnd::kUnexpected;
  if (departure.stop_sent && departure.how == CRunwardenServer::Departure::kEndedByServer)
    how = runwarden::RunEnd::kEndedAfterStop;
  if (stopping_all_ && stop_unrequested_)
    how = runwarden::RunEnd::kStopUnrequested;
  scope.Bool(WriteRecord({run, false, how, std::string()}));
}

bool CRunwardenModule::WriteRecord(const PendingRecord& record) {
  HRESULT hr = record.unstarted
                   ? environment_.single_tests->WriteUnstartedRun(record.run, record.cause)
                   : environment_.single_tests->SettleEndedRun(record.run, record.how);
  if (SUCCEEDED(hr))
    return true;
  // A run whose records stay unwritten would read as running for good: it is written once the
  // repository takes it again.
  gg_trace.Trace(1, "CRunwardenModule::WriteRecord", "Internal", "record kept for later: ",
                 "0x%08X 0x%08X", static_cast<unsigned>(record.run.client_id),
                 static_cast<unsigned>(hr));
  m_PendingRecords.push_back(record);
  return false;
}

void CRunwardenModule::WritePendingRecords() {
  std::vector<PendingRecord> pending;
  pending.swap(m_PendingRecords);
  for (const PendingRecord& record : pending)
    WriteRecord(record);
}

HRESULT CRunwardenModule::DeleteAllInstances(const char* class_name) {
  constexpr const char* kName = "CRunwardenModule::DeleteAllInstances";
  TraceScope scope(3, kName);
  int deleted = 0;
  HRESULT hr = environment_.single_tests->DeleteAllInstances(class_name, &deleted);
  gg_trace.Trace(3, kName, "Internal", "Number of delete instances", "(%s) == %d", class_name,
                 deleted);
  scope.Hresult(hr);
  return hr;
}

BOOL CRunwardenModule::CleanupWMI() {
  TraceScope scope(3, "CRunwardenModule::CleanupWMI");
  BOOL any = FALSE;
  for (const char* class_name : runwarden::kSingleTestClasses) {
    if (SUCCEEDED(DeleteAllInstances(class_name)))
      any = TRUE;
  }
  scope.Bool(any);
  return any;
}

BOOL CRunwardenModule::resetInstanceCounters() {
  TraceScope scope(4, "CRunwardenModule::resetInstanceCounters");
  Key machine, param;
  if (!OpenMachine(machine) || machine.Open(kParamKey, KEY_ALL_ACCESS, param) != ERROR_SUCCESS) {
    scope.Bool(FALSE);
    return FALSE;
  }
  // The test programs hold this mutex only around one counter update.
  std::shared_ptr<platform::sync::Mutex> mutex =
      platform::sync::Mutex::Create(kCounterMutex, false).object;
  HeldMutex lock(mutex.get(), environment_.mutex_timeout_ms);
  if (!lock.held()) {
    gg_trace.Trace(1, "CRunwardenModule::resetInstanceCounters", "Internal",
                   "CThreadInfo::GetNextFreeId not taken", "");
    scope.Bool(FALSE);
    return FALSE;
  }
  BOOL result = param.SetDword(kResultCounter, 0) == ERROR_SUCCESS &&
                param.SetDword(kErrorCounter, 0) == ERROR_SUCCESS;
  scope.Bool(result);
  return result;
}

BOOL CRunwardenModule::Cleanup() {
  TraceScope scope(4, "CRunwardenModule::Cleanup");
  Init();
  BOOL wmi = CleanupWMI();
  BOOL counters = resetInstanceCounters();
  BOOL result = wmi && counters;
  if (wmi) {
    // The records of the earlier runs are gone, and with them what was still to be written.
    m_RecordedIds.clear();
    m_PendingRecords.clear();
    stale_pending_ = false;
  }
  scope.Bool(result);
  return result;
}

// ---- Life of the service ----------------------------------------------------------------------

void CRunwardenModule::GlobalInit(runwarden::ServiceLoop& loop) {
  TraceScope scope(4, "CRunwardenModule::GlobalInit");
  loop_ = &loop;
  // A program's connect is waited for while the service goes on serving its other clients and
  // programs.
  server_.SetWaitWork([this](DWORD ms) { return loop_ != nullptr && loop_->ServeFor(ms); });
  if (m_uiSchedulerTimer == 0)
    m_uiSchedulerTimer = loop.SetTimer(kSchedulerPeriodMs, [this] { SchedulerEvent(); });
  if (m_uiPollTimer == 0)
    m_uiPollTimer = loop.SetTimer(kPollPeriodMs, [this] { HandleClients(); });
  if (m_uiLeavingTimer == 0) {
    m_uiLeavingTimer = loop.SetTimer(kLeavingWatchMs, [this] {
      if (server_.GetLeavingCount() > 0)
        server_.WatchLeaving();
    });
  }
  last_check_ = environment_.clock->NowUtc();
  markStaleSingleTests();
  loadRecordedClientIds();
}

void CRunwardenModule::loadRecordedClientIds() {
  TraceScope scope(4, "CRunwardenModule::loadRecordedClientIds");
  HRESULT hr = environment_.single_tests->RecordedClientIds(&m_RecordedIds);
  // The next ids follow the newest record's, as they would have in the service before.
  if (!m_RecordedIds.empty())
    RaiseLastId(*m_RecordedIds.rbegin());
  scope.Hresult(hr);
}

void CRunwardenModule::Shutdown(bool asked) {
  TraceScope scope(4, "CRunwardenModule::Shutdown");
  if (!asked) {
    gg_trace.Trace(1, "CRunwardenModule::Shutdown", "Internal",
                   "stop asked by nobody: the runs end unexpectedly", "");
  }
  stop_unrequested_ = !asked;
  if (loop_ != nullptr) {
    loop_->KillTimer(m_uiSchedulerTimer);
    loop_->KillTimer(m_uiPollTimer);
    loop_->KillTimer(m_uiLeavingTimer);
  }
  m_uiSchedulerTimer = 0;
  m_uiPollTimer = 0;
  m_uiLeavingTimer = 0;
  loop_ = nullptr;
  server_.SetWaitWork({});
  // No program the service started runs on after it: each is stopped, and ended when it does
  // not stop in time.
  stopping_all_ = true;
  server_.StopAllClients(kShutdownBoundMs);
  stopping_all_ = false;
  stop_unrequested_ = false;
  // A last try for what could not be written.
  WritePendingRecords();
  m_PendingRecords.clear();
  RestoreHistoryFile();
  saveTestManagerInstances();
  m_Runs.clear();
  m_TestManagerList.clear();
  m_Owners.clear();
  m_ToolsList.clear();
}
