// The test manager class reached through WMI.
#include <algorithm>
#include <cstdio>

#include "cclib/CCWMIAccess.h"
#include "handlers/InstanceView.h"
#include "handlers/QueryText.h"
#include "handlers/TestManagerClient.h"
#include "platform/scm.h"
#include "platform/wmi/status.h"

namespace handlers {

// Starts, commands and looks up tests through the WMI test manager class, and passes work on the
// stored records to the run record functions. The client keeps no state: a method that needs WMI
// connects for itself and returns the error if that fails. Ids are DWORDs here but are written as
// signed numbers in paths and queries, and ReadId turns them back. Lookups report an empty result
// as success, so callers must look at the list or flag as well as the HRESULT. The state of the
// service comes from the service control manager instead.
const char* TestCommandName(TestCommand command) {
  switch (command) {
    case TestCommand::kStop:
      return "Stop";
    case TestCommand::kPause:
      return "Pause";
    case TestCommand::kResume:
      return "Resume";
  }
  return "Stop";
}

namespace {

using platform::com::ComVariant;

constexpr const char* kManagerNamespace = "root\\QEVV1";
// The service that serves the test manager class.
constexpr const char* kServiceName = "Runwarden";

ComVariant TextValue(const std::string& text) {
  ComVariant value;
  value.vt = VT_BSTR;
  value.bstrVal = platform::com::BstrFromUtf8(text);
  return value;
}

// The conversion takes numbers as well as numeric text. On failure id keeps its old value, so
// callers set it to 0 beforehand.
bool ReadId(const VARIANT& value, DWORD* id) {
  ComVariant number;
  if (FAILED(VariantChangeType(&number, &value, 0, VT_I4)))
    return false;
  *id = static_cast<DWORD>(number.lVal);
  return true;
}

// The id is printed signed, the way ReadId reads it as VT_I4: 0xFFFFFFFF becomes ID=-1.
std::string InstancePath(DWORD id) {
  return "CKWO_TestManager.ID=" + std::to_string(static_cast<LONG>(id));
}

// The IDs of the instances a query found; WBEM_E_NOT_AVAILABLE (nothing found) is an empty list.
HRESULT CollectIds(CCWMIAccess& access, const std::string& query, std::vector<DWORD>* ids) {
  ids->clear();
  HRESULT hr = access.ExecuteQuery(query.c_str());
  if (hr == WBEM_E_NOT_AVAILABLE)
    return S_OK;
  if (FAILED(hr))
    return hr;
  // ExecuteQuery has already made the first instance current, so the body runs before the first
  // step forward.
  do {
    ComVariant value;
    DWORD id = 0;
    // An instance whose ID cannot be read is skipped and does not end the list.
    if (SUCCEEDED(access.GetProperty("ID", &value)) && ReadId(value, &id))
      ids->push_back(id);
    hr = access.GetNextWMIInstanceInEnumerator();
  } while (SUCCEEDED(hr));
  // WBEM_E_NOT_AVAILABLE is the normal end. With another error, ids still holds what was gathered
  // before it.
  return hr == WBEM_E_NOT_AVAILABLE ? S_OK : hr;
}

class CWmiTestManagerClient : public ITestManagerClient {
 public:
  HRESULT Start(const std::string& suite_name, const std::string& test_name,
                const std::string& command_line, const std::string& mode, DWORD* id) override {
    *id = 0;
    CCWMIAccess access;
    // Marks the start as one of the suite's tools: the test manager then keeps the results of
    // the suite's earlier tools (the suite was cleaned up once, as it began).
    access.SetContext(ContextValueMap{{kSuiteRunContextValue, suite_name}});
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, -1, nullptr);
    if (FAILED(hr))
      return hr;
    OutParameterMap out;
    hr = access.ExecuteMethod("CKWO_TestManager", "Start", &out, 3,
                              MethodParameter("TestName", TextValue(test_name)),
                              MethodParameter("CommandLine", TextValue(command_line)),
                              MethodParameter("Mode", TextValue(mode)));
    if (FAILED(hr))
      return hr;
    // The id is read before the verdict below, so a start that returns WBEM_E_FAILED may still
    // have set it.
    if (auto found = out.find("ID"); found != out.end())
      ReadId(found->second, id);
    // The method succeeds when the start did not: its ReturnValue tells.
    if (auto found = out.find("ReturnValue"); found != out.end()) {
      // Conversion to VT_BOOL turns 0 into VARIANT_FALSE, so a ReturnValue of 0 means failure and
      // any other number success. If it is absent or cannot be converted, the result of the call
      // itself stands.
      ComVariant started;
      if (SUCCEEDED(VariantChangeType(&started, &found->second, 0, VT_BOOL)) &&
          started.boolVal == VARIANT_FALSE)
        return WBEM_E_FAILED;
    }
    return hr;
  }

  HRESULT Command(TestCommand command, DWORD id) override {
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, -1, nullptr);
    if (FAILED(hr))
      return hr;
    // The method runs on a single instance, so the path carries the key: id 1024 gives
    // CKWO_TestManager.ID=1024.
    return access.ExecuteMethod(InstancePath(id).c_str(), TestCommandName(command), nullptr, 0,
                                std::span<const MethodParameter>());
  }

  HRESULT FindTests(const std::string& test_name, std::vector<DWORD>* ids) override {
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, -1, nullptr);
    if (FAILED(hr))
      return hr;
    // The name stands between single quotes in the query, so a quote in it must be escaped or it
    // would end the literal early.
    return CollectIds(
        access, "SELECT ID FROM CKWO_TestManager WHERE TestName='" + WqlEscape(test_name) + "'",
        ids);
  }

  HRESULT IsManaged(DWORD id, bool* managed) override {
    *managed = false;
    // The timer thread is an ordinary client of WMI.
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, 0, nullptr);
    if (FAILED(hr))
      return hr;
    char query[128];
    // The fixed text has 43 characters and an int prints in at most 11, so the buffer holds the
    // query with its terminator.
    std::snprintf(query, sizeof query, "SELECT ID FROM CKWO_TestManager WHERE ID='%d'",
                  static_cast<int>(id));
    std::vector<DWORD> ids;
    hr = CollectIds(access, query, &ids);
    *managed = SUCCEEDED(hr) && !ids.empty();
    // When the query fails, managed is false too; only the returned code tells this from a test
    // that is not managed.
    return hr;
  }

  HRESULT Listed(DWORD id, std::vector<ListedTest>* tests) override {
    tests->clear();
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, 0, nullptr);
    if (FAILED(hr))
      return hr;
    char query[160];
    std::snprintf(query, sizeof query,
                  "SELECT ID, TestName, CommandLine, Mode FROM CKWO_TestManager WHERE ID='%d'",
                  static_cast<int>(id));
    // A failed step ends the loop and its code decides the result. Tests collected before an error
    // stay in the list, and a property that cannot be read gives empty text or 0.
    for (hr = access.ExecuteQuery(query); SUCCEEDED(hr);
         hr = access.GetNextWMIInstanceInEnumerator()) {
      ListedTest test;
      test.test_name = InstanceText(access, "TestName");
      test.command_line = InstanceText(access, "CommandLine");
      test.mode = InstanceNumber(access, "Mode");
      tests->push_back(std::move(test));
    }
    return hr == WBEM_E_NOT_AVAILABLE ? S_OK : hr;
  }

  // A missing record is no error: it gives S_OK with recorded false, and so does a record that the
  // system did not store. An error comes only from the connection.
  HRESULT HasRecord(DWORD id, bool* recorded) override {
    *recorded = false;
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, 0, nullptr);
    if (FAILED(hr))
      return hr;
    CCKwo_InstanceView test;
    *recorded =
        test.Open(access, "CKwo_SingleTest", static_cast<LONG>(id)) && test.StoredByTheSystem();
    return S_OK;
  }

  // The states cover the run's own test and its workers, and each must be 6: states 6 and 6 are
  // finished, 6 and 5 are not. RunStates refuses an id of 0 or one with any of its low 8 bits set,
  // so 0x400 is accepted and 0x401 gives E_INVALIDARG.
  HRESULT RunFinished(DWORD id, bool* finished) override {
    constexpr LONG kStateFinished = 6;
    std::vector<LONG> states;
    HRESULT hr = RunStates(id, &states);
    *finished = SUCCEEDED(hr) && !states.empty() &&
                std::all_of(states.begin(), states.end(),
                            [](LONG state) { return state == kStateFinished; });
    return hr;
  }

  HRESULT Cleanup() override {
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, -1, nullptr);
    if (FAILED(hr))
      return hr;
    return access.ExecuteMethod("CKWO_TestManager", "Cleanup", nullptr, 0,
                                std::span<const MethodParameter>());
  }

  HRESULT ClearSingleTests() override {
    HRESULT result = S_OK;
    for (const char* class_name : kSingleTestClasses) {
      int deleted = 0;
      HRESULT hr = DeleteInstancesOf(class_name, &deleted);
      // A class without instances is nothing to report. After a real error the remaining classes
      // are still cleared, and the last such error is returned.
      if (FAILED(hr) && hr != WBEM_E_NOT_AVAILABLE)
        result = hr;
    }
    return result;
  }

  HRESULT WriteRunRecord(const RunRecordValues& run) override {
    // The qualification is needed: the plain name would find this member and call it again without
    // end.
    return handlers::WriteRunRecord(run);
  }

  ServiceCondition Service() override {
    platform::scm::ServiceStatus status;
    if (platform::scm::QueryStatus(kServiceName, status) != ERROR_SUCCESS)
      return ServiceCondition::kUnknown;
    switch (status.state) {
      case SERVICE_STOP_PENDING:
        return ServiceCondition::kStopping;
      case SERVICE_STOPPED:
        // Killed after it took too long to stop, it was still stopped on request.
        return status.win32_exit_code == ERROR_SUCCESS ||
                       status.win32_exit_code == ERROR_SERVICE_REQUEST_TIMEOUT
                   ? ServiceCondition::kStoppedOnRequest
                   : ServiceCondition::kGone;
      // The other states, such as starting or paused, count as running, because the service has
      // not been stopped.
      default:
        return ServiceCondition::kRunning;
    }
  }

  HRESULT MarkStoppedRun(DWORD id, const std::string& action) override {
    // Qualified for the same reason as in WriteRunRecord. The id must be the run's client id, with
    // its low 8 bits zero.
    return handlers::MarkStoppedRun(id, action);
  }

  HRESULT ManagedTests(std::vector<DWORD>* ids) override {
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(kManagerNamespace, -1, nullptr);
    if (FAILED(hr))
      return hr;
    return CollectIds(access, "SELECT ID FROM CKWO_TestManager", ids);
  }
};

}  // namespace

std::unique_ptr<ITestManagerClient> MakeWmiTestManagerClient() {
  return std::make_unique<CWmiTestManagerClient>();
}

}  // namespace handlers
