// The records of a run written for its program, and the deletion of a class's instances.
#include "handlers/RunRecords.h"

#include <ctime>
#include <memory>

#include "cclib/CCWMIAccess.h"
#include "handlers/InstanceView.h"
#include "platform/com/variant.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/wmi/status.h"

namespace handlers {
namespace {

using platform::com::ComVariant;

constexpr const char* kRecordsNamespace = "root\\qevv1";
constexpr const char* kParamKey = "SOFTWARE\\Norvane\\Wendrel\\Param";
constexpr const char* kCounterMutex = "CThreadInfo::GetNextFreeId";
// The test programs hold the counter mutex only around one counter update.
constexpr DWORD kCounterMutexMs = 10000;
constexpr DWORD kNoCounterId = 0xFFFF;
constexpr SHORT kWarningSeverity = 1;
constexpr SHORT kStateStopped = 5;
constexpr SHORT kTestResultWarning = 2;

// The end of an enumeration, or an enumerator that gives nothing more in time.
bool EndOfEnumeration(HRESULT hr) {
  return hr == WBEM_E_NOT_AVAILABLE || hr == WBEM_E_TIMED_OUT;
}

std::string Now() {
  return CimDateTimeText(static_cast<long long>(std::time(nullptr)));
}

// Writes a new instance that `fill` sets and reads it back by `path`; its __PATH.
template <class Fill>
HRESULT PutNew(const char* class_name, const std::string& path, Fill fill, std::string* written) {
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kRecordsNamespace, 0);
  if (SUCCEEDED(hr))
    hr = wmi.NewInstance(class_name);
  if (SUCCEEDED(hr))
    hr = fill(wmi);
  if (SUCCEEDED(hr))
    hr = wmi.PutInstance(0);
  if (SUCCEEDED(hr) && !path.empty())
    hr = wmi.GetObject(path.c_str());
  if (SUCCEEDED(hr) && written != nullptr)
    *written = InstanceText(wmi, "__PATH");
  return hr;
}

HRESULT Link(const char* class_name, const std::string& from, const std::string& to) {
  return PutNew(
      class_name, "",
      [&](CCWMIAccess& wmi) {
        HRESULT hr = PutInstanceText(wmi, "Antecedent", from);
        return SUCCEEDED(hr) ? PutInstanceText(wmi, "Dependent", to) : hr;
      },
      nullptr);
}

// The id the next instance of a counter's class gets (0xFFFF without the counters, as the
// programs give it), or why none can be had now: without the mutex, or a counter that cannot
// be read or moved on (a full disk), the id could be handed out twice, and the second record
// under it would replace the first.
HRESULT TakeId(const char* counter, DWORD* id) {
  *id = kNoCounterId;
  platform::registry::Key machine, param;
  if (platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine) !=
          ERROR_SUCCESS ||
      machine.Open(kParamKey, KEY_ALL_ACCESS, param) != ERROR_SUCCESS) {
    return S_OK;
  }
  platform::sync::Opened<platform::sync::Mutex> opened =
      platform::sync::Mutex::Create(kCounterMutex, false);
  if (!opened.object)
    return HRESULT_FROM_WIN32(opened.error);
  DWORD waited = opened.object->Wait(kCounterMutexMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  DWORD value = 0;
  LONG rc = param.GetDword(counter, value);
  if (rc == ERROR_FILE_NOT_FOUND) {
    value = 0;
    rc = ERROR_SUCCESS;
  }
  if (rc == ERROR_SUCCESS)
    rc = param.SetDword(counter, value + 1);
  opened.object->Release();
  if (rc != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  *id = value;
  return S_OK;
}

}  // namespace

DWORD TakeInstanceId(const char* counter) {
  DWORD id = kNoCounterId;
  return SUCCEEDED(TakeId(counter, &id)) ? id : kNoCounterId;
}

LONG InstanceNumber(CCWMIAccess& wmi, const char* name) {
  ComVariant value, number;
  if (FAILED(wmi.GetProperty(name, &value)) || FAILED(VariantChangeType(&number, &value, 0, VT_I4)))
    return 0;
  return number.lVal;
}

std::string InstanceText(CCWMIAccess& wmi, const char* name) {
  ComVariant value;
  if (FAILED(wmi.GetProperty(name, &value)) || value.vt != VT_BSTR)
    return {};
  return platform::com::Utf8FromBstr(value.bstrVal);
}

HRESULT PutInstanceText(CCWMIAccess& wmi, const char* name, const std::string& text) {
  ComVariant value;
  value.vt = VT_BSTR;
  value.bstrVal = platform::com::BstrFromUtf8(text);
  if (value.bstrVal == nullptr)
    return WBEM_E_OUT_OF_MEMORY;
  return wmi.SetProperty(name, &value);
}

HRESULT PutInstanceNumber(CCWMIAccess& wmi, const char* name, LONG number) {
  ComVariant value(number);
  return wmi.SetProperty(name, &value);
}

HRESULT PutInstanceShort(CCWMIAccess& wmi, const char* name, SHORT number) {
  ComVariant value;
  value.vt = VT_I2;
  value.iVal = number;
  return wmi.SetProperty(name, &value);
}

HRESULT WriteRunFinding(const std::string& result_path, const std::string& text, LONG round,
                        LONG subtest) {
  DWORD id = kNoCounterId;
  if (HRESULT taken = TakeId(kErrorCounter, &id); FAILED(taken))
    return taken;
  const std::string now = Now();
  std::string error_path;
  HRESULT hr = PutNew(
      "CKwo_SingleTestError", "CKwo_SingleTestError.ID=" + std::to_string(id),
      [&](CCWMIAccess& wmi) {
        HRESULT put = PutInstanceNumber(wmi, "ID", static_cast<LONG>(id));
        if (SUCCEEDED(put))
          put = PutInstanceNumber(wmi, "ErrorCode", 0);
        if (SUCCEEDED(put))
          put = PutInstanceText(wmi, "ErrorText", text);
        if (SUCCEEDED(put))
          put = PutInstanceNumber(wmi, "Round", round);
        if (SUCCEEDED(put))
          put = PutInstanceNumber(wmi, "SubTest", subtest);
        if (SUCCEEDED(put))
          put = PutInstanceText(wmi, "TimeStamp", now);
        if (SUCCEEDED(put))
          put = PutInstanceShort(wmi, "Severity", kWarningSeverity);
        return put;
      },
      &error_path);
  return SUCCEEDED(hr) ? Link("CKwo_ManagedSingleTestError", result_path, error_path) : hr;
}

HRESULT WriteRunRecord(const RunRecordValues& run) {
  const std::string test_key = "CKwo_SingleTest.ID=" + std::to_string(run.id);
  std::string test_path;
  {
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kRecordsNamespace, 0);
    if (FAILED(hr))
      return hr;
    // A single test another user stored under the run's id is replaced whole.
    if (FAILED(wmi.GetObject(test_key.c_str())) || !CurrentStoredByTheSystem(wmi)) {
      hr = wmi.NewInstance("CKwo_SingleTest");
      if (SUCCEEDED(hr))
        hr = PutInstanceNumber(wmi, "ID", run.id);
      for (const char* name : {"MaxProgress", "MaxSubTests", "MaxRounds", "CurrentProgress",
                               "CurrentRound", "CurrentSubTest"}) {
        if (SUCCEEDED(hr))
          hr = PutInstanceNumber(wmi, name, 0);
      }
    }
    if (SUCCEEDED(hr))
      hr = PutInstanceText(wmi, "TestName", run.test_name);
    if (SUCCEEDED(hr))
      hr = PutInstanceShort(wmi, "State", kStateStopped);
    if (SUCCEEDED(hr))
      hr = PutInstanceText(wmi, "CurrentAction", run.action);
    if (SUCCEEDED(hr))
      hr = wmi.PutInstance(0);
    if (SUCCEEDED(hr))
      hr = wmi.GetObject(test_key.c_str());
    if (FAILED(hr))
      return hr;
    test_path = InstanceText(wmi, "__PATH");
  }
  DWORD result_id = kNoCounterId;
  if (HRESULT taken = TakeId(kResultCounter, &result_id); FAILED(taken))
    return taken;
  std::string result_path;
  HRESULT hr = PutNew(
      "CKwo_SingleTestResult", "CKwo_SingleTestResult.ID=" + std::to_string(result_id),
      [&](CCWMIAccess& wmi) {
        HRESULT put = PutInstanceNumber(wmi, "ID", static_cast<LONG>(result_id));
        if (SUCCEEDED(put))
          put = PutInstanceText(wmi, "TestName", run.test_name);
        if (SUCCEEDED(put))
          put = PutInstanceText(wmi, "CommandLine", run.command_line);
        if (SUCCEEDED(put))
          put = PutInstanceText(wmi, "StartTime", CimDateTimeText(run.started));
        if (SUCCEEDED(put))
          put = PutInstanceShort(wmi, "TestResult", kTestResultWarning);
        return put;
      },
      &result_path);
  if (SUCCEEDED(hr))
    hr = Link("CKWO_ManagedSingleTestResult", test_path, result_path);
  if (FAILED(hr))
    return hr;
  return WriteRunFinding(result_path, run.action, 0, 0);
}

namespace {

// Runs `visit` on each single test of the run of client id `client_id` (its own and its
// workers', whose IDs carry the client id in all but their low 8 bits) that the system
// recorded, as the current instance of `wmi`. The result of the last failed visit, or S_OK.
template <class Visit>
HRESULT ForEachOfTheRun(DWORD client_id, Visit visit) {
  // Client ids leave their low 8 bits to the workers: no run has the id 0.
  if (client_id == 0 || (client_id & 0xFF) != 0)
    return E_INVALIDARG;
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kRecordsNamespace, 0);
  if (FAILED(hr))
    return hr;
  HRESULT result = S_OK;
  for (hr = wmi.GetClassInstances("CKWO_SingleTest"); SUCCEEDED(hr);
       hr = wmi.GetNextWMIInstanceInEnumerator()) {
    const DWORD id = static_cast<DWORD>(InstanceNumber(wmi, "ID"));
    if ((id & ~DWORD{0xFF}) != client_id || !CurrentStoredByTheSystem(wmi))
      continue;
    if (HRESULT visited = visit(wmi); FAILED(visited))
      result = visited;
  }
  return EndOfEnumeration(hr) ? result : hr;
}

}  // namespace

HRESULT MarkStoppedRun(DWORD client_id, const std::string& action) {
  return ForEachOfTheRun(client_id, [&](CCWMIAccess& wmi) {
    if (InstanceNumber(wmi, "State") != kStateStopped)
      return S_OK;
    HRESULT written = PutInstanceText(wmi, "CurrentAction", action);
    return SUCCEEDED(written) ? wmi.PutInstance(0) : written;
  });
}

HRESULT RunStates(DWORD client_id, std::vector<LONG>* states) {
  states->clear();
  return ForEachOfTheRun(client_id, [&](CCWMIAccess& wmi) {
    states->push_back(InstanceNumber(wmi, "State"));
    return S_OK;
  });
}

HRESULT DeleteInstancesOf(std::string_view class_name, int* deleted) {
  *deleted = 0;
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kRecordsNamespace, 0);
  if (FAILED(hr))
    return hr;
  const std::string name(class_name);
  // The result of the last deletion; with no instance, that of the enumeration.
  HRESULT result = S_OK;
  bool attempted = false;
  for (hr = wmi.GetClassInstances(name.c_str()); SUCCEEDED(hr);
       hr = wmi.GetNextWMIInstanceInEnumerator()) {
    ComVariant path;
    if (FAILED(wmi.GetProperty("__RELPATH", &path)) || path.vt != VT_BSTR)
      continue;
    IWbemServices* services = wmi;
    result = services->DeleteInstance(path.bstrVal, 0, wmi.GetContext(), nullptr);
    attempted = true;
    if (SUCCEEDED(result))
      ++*deleted;
  }
  if (!EndOfEnumeration(hr))
    return hr;
  return attempted ? result : hr;
}

}  // namespace handlers
