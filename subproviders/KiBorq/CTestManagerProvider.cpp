// The bridge of CKWO_TestManager to the test handler service.
#include "CTestManagerProvider.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cclib/CCHandle.h"
#include "cclib/CCImpersonateClient.h"
#include "cclib/CCRegistryKey.h"
#include "cclib/CCWMIAccess.h"
#include "platform/com/security.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/trust.h"
#include "runwarden/RunwardenProgram.h"
#include "runwarden/StartPermission.h"
#include "trace/CCVeskTrace.h"

namespace kiborq {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;
using subproviders::CInstanceClass;
using subproviders::MethodCall;
using subproviders::MethodSpec;
using subproviders::MethodTarget;

namespace {

// Lists and controls tests by calling the test handler service over COM. RunMethod checks the
// caller, unpacks the parameters and passes them to Start, Stop, Pause, Resume or Cleanup, which
// reach the service through CallService and the connection in m_Service. GetData asks the service
// for its tests and fills the cache with a row for each. The records of runs lie in WMI, where
// CheckTestStates reads them and CleanUpWMI and DeleteAllInstances change them directly. Init
// registers the interfaces and opens the connection before any of this.
constexpr const char* kParamKey = "SOFTWARE\\Norvane\\Wendrel\\Param";
// A named mutex excludes only those who open it by the same name, so this must match the name used
// by the code that counts the ids up.
constexpr const char* kCounterMutex = "CThreadInfo::GetNextFreeId";
// The states of a single test that has ended.
constexpr LONG kStateStopped = 5;
constexpr LONG kStateFinished = 6;
// The counters' holders keep the mutex for one read and one write; a reset waits no longer
// than they do.
constexpr DWORD kCounterWaitMs = 30000;
// The classes whose instances Start deletes when a new suite begins.
constexpr const char* kSingleTestClasses[] = {
    "CKWO_SingleTest", "CKWO_ManagedSingleTestResult", "CKWO_SingleTestResult",
    "CKWO_ManagedSingleTestError", "CKWO_SingleTestError"};

constexpr MethodSpec kMethods[] = {
    {"Pause", MethodTarget::kInstance},    {"Resume", MethodTarget::kInstance},
    {"Start", MethodTarget::kClass, true}, {"Stop", MethodTarget::kInstance},
    {"Cleanup", MethodTarget::kClass},
};
// Positions in kMethods, which RunMethod switches on. The two must be reordered together: index 2
// is Start in both.
enum MethodIndex : std::size_t { kPause, kResume, kStart, kStop, kCleanup };

constexpr const char* kClass = "CTestManagerProvider";

std::string Fn(const char* method) {
  return std::string(kClass) + "::" + method;
}

void Enter(const char* method) {
  std::string fn = Fn(method);
  std::string text = std::string("Method ") + method + " has been entered.";
  gg_trace.Trace(3, fn.c_str(), "Enter", text.c_str(), "");
}

// Without further arguments the text is passed through "%s", so a percent sign in it is not taken
// for a conversion. With arguments it is a printf format, and their types must match it.
template <class... Args>
void Leave(const char* method, const char* format, Args... args) {
  std::string fn = Fn(method);
  std::string text = std::string("Method ") + method + " has been left.";
  if constexpr (sizeof...(Args) == 0) {
    gg_trace.Trace(3, fn.c_str(), "Leave", text.c_str(), "%s", format);
  } else {
    gg_trace.Trace(3, fn.c_str(), "Leave", text.c_str(), format, args...);
  }
}

unsigned Hex(HRESULT hr) {
  return static_cast<unsigned>(hr);
}

// Gives 0 for a null instance. The cast undoes the one in AddID, so an id above 0x7FFFFFFF comes
// back unchanged.
DWORD ClientIdOf(CInstanceClass* pInstance) {
  LONG id = 0;
  if (pInstance != nullptr)
    pInstance->GetLong("ID", &id);
  return static_cast<DWORD>(id);
}

}  // namespace

// Decides by the COM caller when there is one, and by this process's own user and groups
// otherwise. Root passes in both cases; others need membership of the admin group.
bool CallerIsTestAdministrator() {
  if (const platform::com::CallerIdentity* caller = platform::com::CurrentCaller())
    return caller->uid == 0 || platform::InAdminGroup(caller->gid, caller->groups);
  if (::geteuid() == 0)
    return true;
  // The first getgroups call returns the number of groups alone, the second fills the list. If
  // either fails the list is empty, and the effective group below decides by itself.
  int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0 && ::getgroups(count, groups.data()) < 0)
    groups.clear();
  // The effective group is passed separately because getgroups need not include it in its list.
  return platform::InAdminGroup(::getegid(), groups);
}

// True for root and for the user this process runs as. Without a COM caller the process's own id
// is compared with itself, so the answer is true.
bool CallerOwnsEveryRecord() {
  const platform::com::CallerIdentity* caller = platform::com::CurrentCaller();
  const uid_t uid = caller != nullptr ? caller->uid : ::geteuid();
  return uid == 0 || uid == ::geteuid();
}

namespace {

// A call under way when the service was stopped on request (sc stop, Ostrel's close) is not made
// again on a new activation, which would start the service that was just stopped; it fails as
// the disconnection it met, and whoever asked sees the stop. A call made to a service that had
// already stopped still starts it, as the first call after a stop does.
std::function<bool()> ServiceStopWatch() {
  // The state is taken now, and the returned function compares it with the state at the time it is
  // asked. It returns true when the call may be made again.
  platform::scm::ServiceStatus before;
  // A status that cannot be read counts as stopped, which allows a new activation later.
  const bool stopped_before =
      platform::scm::QueryStatus(runwarden::kServiceName, before) != ERROR_SUCCESS ||
      before.state == SERVICE_STOPPED;
  return [stopped_before] {
    if (stopped_before)
      return true;
    platform::scm::ServiceStatus status;
    if (platform::scm::QueryStatus(runwarden::kServiceName, status) != ERROR_SUCCESS)
      return true;
    // The stop is still under way; activating the service again now would work against it.
    if (status.state == SERVICE_STOP_PENDING)
      return false;
    // A requested stop is told from a crash by the exit code. Any code other than these two counts
    // as a failure of the service, and the call may then be repeated on a new activation.
    const bool stopped_on_request = status.state == SERVICE_STOPPED &&
                                    (status.win32_exit_code == ERROR_SUCCESS ||
                                     status.win32_exit_code == ERROR_SERVICE_REQUEST_TIMEOUT);
    return !stopped_on_request;
  };
}

}  // namespace

// m_Service gets two callbacks: one that makes the connection and one that makes a stop watch. The
// first holds `this`, so the provider must stay at its address for as long as m_Service may
// connect.
CTestManagerProvider::CTestManagerProvider()
    : CHandlerProvider(kNames),
      m_Service([this](ComPtr<ICKWO_Runwarden>* out) { return ConnectService(out); },
                ServiceStopWatch) {}

CTestManagerProvider::~CTestManagerProvider() {
  m_Service.Reset();
  m_pUnknown.Reset();
}

BOOL CTestManagerProvider::Init(CCAssembly* pAssembly) {
  Enter("Init");
  m_pAssembly = pAssembly;
  // The connection is opened while impersonating, so the service sees the client and not this
  // process as its caller.
  CCImpersonateClient impersonation;
  impersonation.ImpersonateClient();
  // The service's interfaces cross into its process through marshallers that live here.
  RegisterRunwardenInterfaces();
  // From here on DllCanUnloadNow answers S_FALSE, even after this provider is gone.
  PinModule();
  // The interfaces have to be registered before this, because connecting asks the service for one
  // of them across the process boundary. The result is not used: Init returns TRUE even when the
  // service cannot be reached, and the later calls report that themselves.
  m_Service.Open();
  impersonation.RevertToSelf();
  Leave("Init", "bReturn: %d", TRUE);
  return TRUE;
}

// Goes from the program id to the class id, from there to an IUnknown and then to the service's
// interface. `out` is filled by the last step alone, and each failure is traced and returned as it
// came.
HRESULT CTestManagerProvider::ConnectService(ComPtr<ICKWO_Runwarden>* out) {
  m_pUnknown.Reset();
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(L"Runwarden.CKWO_Runwarden", &clsid);
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn("Init").c_str(), "Internal",
                   "CLSIDFromProgID failed: ", "0x%08x, hReturn: 0x%08x",
                   static_cast<unsigned>(GetLastError()), Hex(hr));
    return hr;
  }
  // Set as soon as the program id resolves and kept when the activation fails below, so it tells a
  // service that is not installed from one that cannot be started.
  m_bServiceRegistered = true;
  hr = CoCreateInstance(
      clsid, nullptr,
      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
      IID_IUnknown, reinterpret_cast<void**>(&m_pUnknown));
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn("Init").c_str(), "Internal",
                   "CoCreateInstance failed: ", "0x%08x, hReturn: 0x%08x",
                   static_cast<unsigned>(GetLastError()), Hex(hr));
    return hr;
  }
  hr = m_pUnknown->QueryInterface(IID_ICKWO_Runwarden,
                                  reinterpret_cast<void**>(out->GetAddressOf()));
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn("Init").c_str(), "Internal",
                   "m_pUnknown->QueryInterface failed: ", "0x%08x, hReturn: 0x%08x",
                   static_cast<unsigned>(GetLastError()), Hex(hr));
    // A connection without the wanted interface is of no use, so the object is let go along with
    // the failure.
    m_pUnknown.Reset();
  }
  return hr;
}

// All calls to the service go through here. After a lost connection m_Service may make the call
// again on a new activation, so a lambda passed in has to stand being run twice and should write
// its results afresh each time.
template <class Call>
HRESULT CTestManagerProvider::CallService(Call call) {
  return m_Service.Invoke("CTestManagerProvider::CallService", call);
}

// Returns -1 when the service does not answer, which callers must keep apart from 0. GetData and
// CheckTestStates treat it as a failure; Start and Stop compare with 0 exactly, so an unreachable
// service does not set off their clean-up of records.
int CTestManagerProvider::TestCount(const char* fn) {
  INT count = -1;
  HRESULT hr = CallService([&](ICKWO_Runwarden* service) { return service->GetTestCount(&count); });
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn(fn).c_str(), "Internal", "m_pRunwarden->GetTestCount",
                   "failed: 0x%08x, hReturn: 0x%08x", static_cast<unsigned>(GetLastError()),
                   Hex(hr));
    return -1;
  }
  return count;
}

BOOL CTestManagerProvider::GetData() {
  Enter("GetData");
  // Done before the service is asked, so that a failure below does not leave the rows of an
  // earlier listing to be taken for the present ones.
  m_pCache->Invalidate();
  CCImpersonateClient impersonation;
  impersonation.ImpersonateClient();
  int count = TestCount("GetData");
  gg_trace.Trace(3, Fn("GetData").c_str(), "Internal", "", "m_pRunwarden->GetTestCount: %d", count);
  // A service that cannot tell its tests is a failure, not a service without tests.
  if (count < 0) {
    impersonation.RevertToSelf();
    Leave("GetData", "bReturn: %d", FALSE);
    return FALSE;
  }
  // The tests are fetched by position, and one may end between the count and this call. A position
  // that fails is traced and skipped, so the remaining tests are still listed.
  for (int index = 0; index < count; ++index) {
    ComPtr<IKWO_TestManager> test;
    HRESULT hr =
        CallService([&](ICKWO_Runwarden* service) { return service->GetTestInfo(index, &test); });
    if (FAILED(hr) || !test) {
      gg_trace.Trace(1, Fn("GetData").c_str(), "Internal", "m_pRunwarden->GetTestInfo",
                     "%d) failed: 0x%08x, hReturn: 0x%08x", index,
                     static_cast<unsigned>(GetLastError()), Hex(hr));
      continue;
    }
    gg_trace.Trace(3, Fn("GetData").c_str(), "Internal", "m_pRunwarden->GetTestInfo",
                   "(%d) successfull ", index);
    DWORD client_id = 0;
    ULONG mode = 0, day = 0, time = 0;
    ComBstr name, command, start_time;
    test->get_dwClientId(&client_id);
    test->get_bsTestName(&name);
    test->get_bsCmdLine(&command);
    test->get_bsStarttime(&start_time);
    test->get_ulMode(&mode);
    test->get_ulDay(&day);
    test->get_ulTime(&time);
    // The getters' results are not looked at one by one; a string that is still null stands for a
    // failed one. Such a test is left out rather than shown with missing text.
    if (name.Get() == nullptr || command.Get() == nullptr || start_time.Get() == nullptr) {
      gg_trace.Trace(1, Fn("GetData").c_str(), "Internal", "tm->get... one of the strings",
                     "failed: GetLastError: 0x%08x", static_cast<unsigned>(GetLastError()));
      continue;
    }
    std::string name8 = name.Utf8(), command8 = command.Utf8(), start8 = start_time.Utf8();
    gg_trace.Trace(3, Fn("GetData").c_str(), "Internal",
                   "m_pRunwarden->GetTestInfo. Data:", "%s, %s, %s, %d, %d, %d", name8.c_str(),
                   command8.c_str(), start8.c_str(), static_cast<int>(mode), static_cast<int>(day),
                   static_cast<int>(time));
    // EndTime is not set here: the service is not asked for one.
    auto row = std::make_shared<CTestManagerClass>();
    row->AddID(client_id);
    row->AddTestName(name8.c_str());
    row->AddCommandLine(command8.c_str());
    // Mode and Day have 16 bits in the class but 32 in the service's interface, so the low half is
    // kept: 65537 would become 1.
    row->AddMode(static_cast<USHORT>(mode & 0xFFFF));
    row->AddDay(static_cast<USHORT>(day & 0xFFFF));
    row->AddTime(time);
    row->AddStartTime(start8.c_str());
    m_pCache->FillCache(std::move(row));
    gg_trace.Trace(3, Fn("GetData").c_str(), "Internal", "vor relese", "");
    // Detach empties the smart pointer, so this is the one release of the reference, made by hand
    // because Release returns the count for the trace. The `continue` paths above leave the
    // release to the pointer's destructor.
    const ULONG left = test.Detach()->Release();
    gg_trace.Trace(3, Fn("GetData").c_str(), "Internal", "nach release:", "refcount is %d",
                   static_cast<int>(left));
  }
  gg_trace.Trace(3, Fn("GetData").c_str(), "Internal", "", "Instance Count: %d",
                 m_pCache->GetInstanceCount());
  impersonation.RevertToSelf();
  Leave("GetData", "bReturn: %d", TRUE);
  return TRUE;
}

// Works in a fixed order: count the running tests, clean up after earlier runs if this start opens
// a new suite, start the auxiliary tools, then start the test. Neither a skipped clean-up nor a
// failure of the tools keeps the test from being started; the return value reflects StartTest
// alone.
BOOL CTestManagerProvider::Start(const char* szTestName, const char* szCommandLine, USHORT usMode,
                                 USHORT usDay, DWORD dwTime, DWORD* pdwClientId, bool bSuiteTool) {
  Enter("Start");
  *pdwClientId = 0;
  ComBstr name = ComBstr::FromUtf8(szTestName);
  ComBstr command = ComBstr::FromUtf8(szCommandLine);
  // Taken before anything is changed, since it decides whether a new suite begins. If the service
  // does not answer it is -1, and no records are deleted.
  int count = TestCount("Start");
  gg_trace.Trace(3, Fn("Start").c_str(), "Internal",
                 "m_pRunwarden->GetTestCount() returned: ", "(%d)", count);
  // Stays 0 when the key cannot be opened, so without the setting the earlier records are kept.
  DWORD cleanup = 0;
  {
    CCRegistryKey param(HKEY_LOCAL_MACHINE, kParamKey, KEY_READ);
    if (param.IsOpen())
      param.QueryDword("CleanUpWMIOnNewTestsuite", &cleanup);
  }
  // A new suite begins: the results and errors of the earlier runs go, and their ids are
  // counted afresh. The tools of a running suite come one after the other with nothing managed
  // between them: their runner cleaned up once when the suite began, and the results of its
  // earlier tools belong to it. The clean-up runs as this process, which may delete every
  // record: a caller who owns only its own records (a member of the admin group) has none of
  // root's deleted, and the counters go on, so that its run's ids meet none of those records.
  if (count == 0 && cleanup != 0 && !bSuiteTool) {
    if (CallerOwnsEveryRecord()) {
      for (const char* cls : kSingleTestClasses)
        DeleteAllInstances(cls);
      // Comes after the deletions: ids that begin again from the reset counters would otherwise
      // meet records that are still there.
      ResetInstanceCounters();
    } else {
      gg_trace.Trace(2, Fn("Start").c_str(), "Internal",
                     "The caller's start leaves the records of earlier runs: they are not its own.",
                     "");
    }
  }
  // The tools are started ahead of a test that runs at once, so they are up when it begins. For
  // the other modes they are not started here.
  if (usMode == kModeImmediately) {
    HRESULT tools =
        CallService([](ICKWO_Runwarden* service) { return service->HandleTools(kToolsStart); });
    if (FAILED(tools)) {
      gg_trace.Trace(1, Fn("Start").c_str(), "Internal", "m_pRunwarden->HandleTools",
                     "(%d) failed: 0x%08x, hReturn: 0x%08x", kToolsStart,
                     static_cast<unsigned>(GetLastError()), Hex(tools));
    }
  }
  DWORD client_id = 0;
  HRESULT hr = CallService([&](ICKWO_Runwarden* service) {
    return service->StartTest(name, command, usMode, usDay, dwTime, &client_id);
  });
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn("Start").c_str(), "Internal", "m_pRunwarden->StartTest",
                   "(%s, %s, %d, %d, %d) failed: 0x%08x, hReturn: 0x%08x", szTestName,
                   szCommandLine, usMode, usDay, static_cast<int>(dwTime),
                   static_cast<unsigned>(GetLastError()), Hex(hr));
  } else {
    gg_trace.Trace(3, Fn("Start").c_str(), "Internal", "m_pRunwarden->StartTest",
                   "(%s, %s, %d, %d, %d) successfull", szTestName, szCommandLine, usMode, usDay,
                   static_cast<int>(dwTime));
  }
  // The service gives its id also to a test it could not start: the record it wrote of that
  // start goes by it.
  *pdwClientId = client_id;
  BOOL ok = SUCCEEDED(hr) ? TRUE : FALSE;
  Leave("Start", "bReturn: %d", ok);
  return ok;
}

BOOL CTestManagerProvider::Stop(CInstanceClass* pInstance) {
  Enter("Stop");
  // A test the service no longer knows has ended for its clients too. The records are changed
  // as this process: only for a caller who may change every one.
  if (TestCount("Stop") == 0 && CallerOwnsEveryRecord())
    CleanUpWMI("CKWO_SingleTest", "State", 5);
  // StopTest is called even when the count above was 0, and its result alone decides what Stop
  // returns. An instance without an id is passed on as id 0.
  DWORD id = ClientIdOf(pInstance);
  HRESULT hr = CallService([id](ICKWO_Runwarden* service) { return service->StopTest(id); });
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn("Stop").c_str(), "Internal", "m_pRunwarden->StopTest",
                   "%d) failed: 0x%08x, hReturn: 0x%08x", static_cast<int>(id),
                   static_cast<unsigned>(GetLastError()), Hex(hr));
  } else {
    gg_trace.Trace(3, Fn("Stop").c_str(), "Internal", "m_pRunwarden->StopTest", "(%d) successfull ",
                   static_cast<int>(id));
  }
  BOOL ok = SUCCEEDED(hr) ? TRUE : FALSE;
  Leave("Stop", "bReturn: %d", ok);
  return ok;
}

// One body for both directions, because the condition for the tools is the same: all other tests
// are paused. With tests 1, 2 and 3, pausing 3 while 1 and 2 are paused leaves nothing running, so
// the tools pause as well; resuming 3 from there makes it the first to run, so they resume. The
// tools are handled before the test itself, and their failure is traced without stopping the call.
BOOL CTestManagerProvider::PauseOrResume(CInstanceClass* pInstance, bool bPause) {
  const char* method = bPause ? "Pause" : "Resume";
  Enter(method);
  DWORD id = ClientIdOf(pInstance);
  // The auxiliary tools pause with the last running test and resume with the first.
  if (CheckTestStates(id, kStatePaused)) {
    HRESULT tools = CallService([bPause](ICKWO_Runwarden* service) {
      return service->HandleTools(bPause ? kToolsPause : kToolsResume);
    });
    if (FAILED(tools)) {
      gg_trace.Trace(1, Fn(method).c_str(), "Internal", "m_pRunwarden->HandleTools",
                     "failed: 0x%08x, hReturn: 0x%08x", static_cast<unsigned>(GetLastError()),
                     Hex(tools));
    }
  }
  HRESULT hr = CallService([id, bPause](ICKWO_Runwarden* service) {
    return bPause ? service->PauseTest(id) : service->ResumeTest(id);
  });
  const char* call = bPause ? "m_pRunwarden->PauseTest" : "m_pRunwarden->ResumeTest";
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn(method).c_str(), "Internal", call, "%d) failed: 0x%08x, hReturn: 0x%08x",
                   static_cast<int>(id), static_cast<unsigned>(GetLastError()), Hex(hr));
  } else {
    gg_trace.Trace(3, Fn(method).c_str(), "Internal", call, "(%d) successfull ",
                   static_cast<int>(id));
  }
  BOOL ok = SUCCEEDED(hr) ? TRUE : FALSE;
  Leave(method, "bReturn: %d", ok);
  return ok;
}

BOOL CTestManagerProvider::Pause(CInstanceClass* pInstance) {
  return PauseOrResume(pInstance, true);
}

BOOL CTestManagerProvider::Resume(CInstanceClass* pInstance) {
  return PauseOrResume(pInstance, false);
}

// The method belongs to the class and not to one test, so the instance passed in is not used.
BOOL CTestManagerProvider::Cleanup(CInstanceClass*) {
  Enter("Cleanup");
  HRESULT hr = CallService([](ICKWO_Runwarden* service) { return service->Cleanup(); });
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn("Cleanup").c_str(), "Internal", "m_pRunwarden->Cleanup",
                   "() failed: 0x%08x, hReturn: 0x%08x", static_cast<unsigned>(GetLastError()),
                   Hex(hr));
  } else {
    gg_trace.Trace(3, Fn("Cleanup").c_str(), "Internal", "m_pRunwarden->Cleanup",
                   "() successfull ");
  }
  BOOL ok = SUCCEEDED(hr) ? TRUE : FALSE;
  Leave("Cleanup", "bReturn: %d", ok);
  return ok;
}

// Tells whether every test except dwClientId is in sState. With no other test the answer is TRUE,
// so pausing a single test pauses the tools too. Whatever cannot be found out, such as the count,
// a test or its state, makes it FALSE, and the tools are then left as they are.
BOOL CTestManagerProvider::CheckTestStates(DWORD dwClientId, SHORT sState) {
  Enter("CheckTestStates");
  BOOL result = TRUE;
  CCWMIAccess wmi;
  HRESULT connected = wmi.ConnectToNamespace("root\\qevv1");
  int count = TestCount("CheckTestStates");
  gg_trace.Trace(3, Fn("CheckTestStates").c_str(), "Internal", "", "m_pRunwarden->GetTestCount: %d",
                 count);
  if (count < 0 || FAILED(connected))
    result = FALSE;
  for (int index = 0; result && index < count; ++index) {
    ComPtr<IKWO_TestManager> test;
    HRESULT hr =
        CallService([&](ICKWO_Runwarden* service) { return service->GetTestInfo(index, &test); });
    if (FAILED(hr) || !test) {
      result = FALSE;
      break;
    }
    gg_trace.Trace(3, Fn("CheckTestStates").c_str(), "Internal", "", "(%d) successfull ", index);
    DWORD id = 0;
    ULONG mode = 0;
    test->get_dwClientId(&id);
    test->get_ulMode(&mode);
    gg_trace.Trace(3, Fn("CheckTestStates").c_str(), "Internal", "dwClientID: ", "0x%08lX",
                   static_cast<unsigned long>(id));
    gg_trace.Trace(3, Fn("CheckTestStates").c_str(), "Internal", "ulMode: ", "%d",
                   static_cast<int>(mode));
    // The test being paused or resumed is left out, as its own state is about to change.
    if (id == dwClientId)
      continue;
    char path[64];
    // The path names the record by its key, for example CKWO_SingleTest.ID=42. The fixed part is
    // 19 characters and the number at most 11, so 64 bytes are enough.
    std::snprintf(path, sizeof path, "CKWO_SingleTest.ID=%d", static_cast<int>(id));
    // A test that has no record yet and was not started at once does not count against the answer:
    // it is still waiting for its time, so it is not running.
    if (SUCCEEDED(wmi.GetObject(path))) {
      ComVariant state;
      // The property may arrive in another integer type, so it is brought to VT_I4 first and its
      // low 16 bits are then compared.
      if (FAILED(wmi.GetProperty("State", &state)) || FAILED(state.ChangeType(VT_I4))) {
        result = FALSE;
      } else {
        SHORT value = static_cast<SHORT>(state.lVal & 0xFFFF);
        gg_trace.Trace(3, Fn("CheckTestStates").c_str(), "Internal", "check state: ", "%d =? %d",
                       value, sState);
        if (value != sState)
          result = FALSE;
      }
    } else if (mode == kModeImmediately) {
      // Started at once, so its program should have written its instance.
      result = FALSE;
    }
  }
  Leave("CheckTestStates", "bReturn: %d", result);
  return result;
}

// Deletes the instances of one class through their relative paths, on the WMI connection of this
// process. The traced count is of the instances gone through, whether or not the deletion
// succeeded, and the return value is TRUE even when the namespace cannot be reached.
BOOL CTestManagerProvider::DeleteAllInstances(const char* szClassName) {
  CCWMIAccess wmi;
  int count = 0;
  if (SUCCEEDED(wmi.ConnectToNamespace("root\\qevv1"))) {
    // The first call stands on the first instance and the later ones move on; the loop ends at the
    // first failure code, which is also how the end of the enumeration shows.
    for (HRESULT hr = wmi.GetClassInstances(szClassName); SUCCEEDED(hr);
         hr = wmi.GetNextWMIInstanceInEnumerator()) {
      ComVariant path;
      // __RELPATH is the system property that holds class and key, the form DeleteInstance takes.
      // An instance without it is passed over.
      if (SUCCEEDED(wmi.GetProperty("__RELPATH", &path)) && path.vt == VT_BSTR) {
        // The wrapper converts to its raw interface pointer here, because the deletion goes
        // straight to IWbemServices; the pointer is borrowed and not released.
        IWbemServices* services = wmi;
        if (services != nullptr)
          services->DeleteInstance(path.bstrVal, 0, nullptr, nullptr);
      }
      ++count;
    }
  }
  gg_trace.Trace(3, Fn("DeleteAllInstances").c_str(), "Enter", "Number of delete instances",
                 "(%s) == %d", szClassName, count);
  return TRUE;
}

// Writes sValue into one property of each instance of the class whose run has not ended. Stop uses
// it to put records that still show a run into state 5, so a record in state 6 stays finished and
// is not turned into a stopped one.
BOOL CTestManagerProvider::CleanUpWMI(const char* szClassName, const char* szPropertyName,
                                      SHORT sValue) {
  CCWMIAccess wmi;
  int count = 0;
  if (SUCCEEDED(wmi.ConnectToNamespace("root\\qevv1"))) {
    for (HRESULT hr = wmi.GetClassInstances(szClassName); SUCCEEDED(hr);
         hr = wmi.GetNextWMIInstanceInEnumerator()) {
      // A run that has ended (stopped or finished) keeps how it ended.
      ComVariant state;
      // State is looked at whatever szPropertyName is. If it cannot be read or converted, the run
      // counts as not ended and the instance is changed.
      if (SUCCEEDED(wmi.GetProperty("State", &state)) && SUCCEEDED(state.ChangeType(VT_I4)) &&
          (state.lVal == kStateStopped || state.lVal == kStateFinished)) {
        // Skipped instances are counted too, so the traced number is of all instances seen.
        ++count;
        continue;
      }
      ComVariant value;
      if (SUCCEEDED(wmi.GetProperty(szPropertyName, &value))) {
        // The value keeps the type it was read with.
        switch (value.vt) {
          case VT_I4:
            value.lVal = sValue;
            break;
          case VT_UI1:
            value.bVal = static_cast<BYTE>(sValue);
            break;
          default:
            // Types other than the two above, an empty value included, are replaced by a 16-bit
            // integer. Clear has to come before the type is overwritten, as it frees what the
            // variant holds according to its old type.
            value.Clear();
            value.vt = VT_I2;
            value.iVal = sValue;
            break;
        }
        // SetProperty changes the local copy of the instance; PutInstance is what writes it back
        // to WMI, so it is skipped when there is nothing new to write.
        if (SUCCEEDED(wmi.SetProperty(szPropertyName, &value)))
          wmi.PutInstance(0);
      }
      ++count;
    }
  }
  gg_trace.Trace(3, Fn("CleanUpWMI").c_str(), "Enter", "Number of cleaned instances", "(%s) == %d",
                 szClassName, count);
  return TRUE;
}

// Sets the result and error counters back to 0 under the mutex that guards them. Without it, a
// holder that had read 7 before the reset could write 8 after it and undo the reset.
void CTestManagerProvider::ResetInstanceCounters() {
  Enter("ResetInstanceCounters");
  CCHandle mutex(CreateMutexA(nullptr, FALSE, kCounterMutex));
  CCRegistryKey param(HKEY_LOCAL_MACHINE, kParamKey, KEY_READ | KEY_SET_VALUE);
  // A mutex that could not be created gives WAIT_FAILED, which leads to the trace below and leaves
  // the counters alone.
  DWORD wait = mutex ? WaitForSingleObject(mutex.Get(), kCounterWaitMs) : WAIT_FAILED;
  // WAIT_ABANDONED also hands over the mutex, after a holder ended without releasing it. Its
  // unfinished work does not matter, since both values are overwritten, but the mutex must be
  // released as in the normal case.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    if (param.IsOpen()) {
      RegKeySetDword(param.GetHandle(), "CCKwo_SingleTestResultInstances", 0);
      RegKeySetDword(param.GetHandle(), "CCKwo_SingleTestErrorInstances", 0);
    }
    // Released even when the key could not be opened, or the next holder would have to wait.
    ReleaseMutex(mutex.Get());
  } else {
    gg_trace.Trace(1, Fn("ResetInstanceCounters").c_str(), "Internal",
                   "The counters' mutex could not be had; nothing was reset.", "Wait: %u",
                   static_cast<unsigned>(wait));
  }
  Leave("ResetInstanceCounters", "");
}

// The position of a method in this table is the index that RunMethod receives.
std::span<const MethodSpec> CTestManagerProvider::Methods() const {
  return kMethods;
}

// Keeps two kinds of failure apart. A refused caller, a bad parameter or an unknown index comes
// back as an error code with no ReturnValue set. A method that ran and failed returns S_OK with
// ReturnValue false.
HRESULT CTestManagerProvider::RunMethod(std::size_t index, MethodCall& call) {
  // The service acts as whoever calls it, and it sees only this provider: who may control the
  // tests is decided here, for the WMI client the call comes from.
  if (!CallerIsTestAdministrator()) {
    gg_trace.Trace(1, Fn("RunMethod").c_str(), "Internal", "The caller may not control the tests.",
                   "Method: %s", kMethods[index].name);
    return WBEM_E_ACCESS_DENIED;
  }
  BOOL ok = FALSE;
  switch (index) {
    case kStart: {
      std::string name, command;
      // Day and Time are optional below and keep these zeros when the client leaves them out.
      SHORT mode = 0, day = 0;
      LONG time = 0;
      // Each step runs only if the ones before it succeeded, so `hr` ends up holding the first
      // failure.
      HRESULT hr = call.InText("TestName", &name);
      if (SUCCEEDED(hr))
        hr = call.InText("CommandLine", &command);
      if (SUCCEEDED(hr))
        hr = call.InShort("Mode", &mode);
      // The suite runner leaves the schedule out for an immediate start.
      if (SUCCEEDED(hr))
        hr = call.InShort("Day", &day, true);
      if (SUCCEEDED(hr))
        hr = call.InLong("Time", &time, true);
      if (FAILED(hr))
        return hr;
      // Refused before the cleanup of earlier runs and the tools' start: a start the service
      // would refuse changes nothing.
      if (!runwarden::CallerMayStart(name, command))
        return WBEM_E_ACCESS_DENIED;
      DWORD client_id = 0;
      std::string suite;
      // Whether the context value is there is all that counts; its text is not used. It marks a
      // tool started by a suite runner, for which Start leaves the earlier results in place.
      const bool suite_tool = call.ContextText(kSuiteRunContextValue, &suite);
      ok = Start(name.c_str(), command.c_str(), static_cast<USHORT>(mode), static_cast<USHORT>(day),
                 static_cast<DWORD>(time), &client_id, suite_tool);
      // Set after a failed start too, so that the client can find the record the service wrote of
      // it.
      call.OutLong("ID", static_cast<LONG>(client_id));
      break;
    }
    case kPause:
      ok = Pause(call.instance());
      break;
    case kResume:
      ok = Resume(call.instance());
      break;
    case kStop:
      ok = Stop(call.instance());
      break;
    case kCleanup:
      // The service deletes every record of every run: not for a caller who owns only its own.
      if (!CallerOwnsEveryRecord()) {
        gg_trace.Trace(1, Fn("RunMethod").c_str(), "Internal",
                       "The caller may not delete the records of others.", "Method: %s",
                       kMethods[index].name);
        return WBEM_E_ACCESS_DENIED;
      }
      ok = Cleanup(call.instance());
      break;
    default:
      return WBEM_E_NOT_SUPPORTED;
  }
  // Reached by the five methods once they have run; the refusals above return before it.
  call.OutBool("ReturnValue", ok != FALSE);
  return S_OK;
}

}  // namespace kiborq
