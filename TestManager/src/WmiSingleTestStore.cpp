// The single-test instances in WMI, reached through the common class library's WMI client.
#include <ctime>
#include <string>
#include <vector>

#include "cclib/CCWMIAccess.h"
#include "platform/com/variant.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/wmi/status.h"
#include "runwarden/ServiceClock.h"
#include "runwarden/SingleTestStore.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {

std::string NotStartedAction(const std::string& cause) {
  return cause.empty() ? std::string(kNotStartedText) : std::string(kNotStartedText) + " " + cause;
}

namespace {

using platform::com::ComVariant;

constexpr const char* kNamespace = "root\\qevv1";
constexpr const char* kParamKey = "SOFTWARE\\Norvane\\Wendrel\\Param";
constexpr const char* kResultCounter = "CCKwo_SingleTestResultInstances";
constexpr const char* kErrorCounter = "CCKwo_SingleTestErrorInstances";
constexpr const char* kCounterMutex = "CThreadInfo::GetNextFreeId";
constexpr const char* kSettleName = "CRunwardenModule::markEndedSingleTests";
// The test programs hold the counter mutex only around one counter update.
constexpr DWORD kCounterMutexMs = 10000;
// The id of a record when the counters cannot be read, as the test programs give it.
constexpr DWORD kNoCounterId = 0xFFFF;
constexpr SHORT kWarningSeverity = 1;
constexpr SHORT kStateStopped = 5;
constexpr SHORT kTestResultWarning = 2;
constexpr SHORT kTestResultError = 3;
// A program's own start time is read back at whole seconds.
constexpr std::int64_t kStartSlackSeconds = 1;

// The end of an enumeration, or an enumerator that gives nothing more in time.
bool EndOfEnumeration(HRESULT hr) {
  return hr == WBEM_E_NOT_AVAILABLE || hr == WBEM_E_TIMED_OUT;
}

bool IsUnfinishedState(LONG state) {
  return state == 1 || state == 2 || state == 3;
}

LONG NumberOf(CCWMIAccess& wmi, const char* name) {
  ComVariant value, number;
  if (FAILED(wmi.GetProperty(name, &value)) || FAILED(VariantChangeType(&number, &value, 0, VT_I4)))
    return 0;
  return number.lVal;
}

std::string TextOf(CCWMIAccess& wmi, const char* name) {
  ComVariant value;
  if (FAILED(wmi.GetProperty(name, &value)) || value.vt != VT_BSTR)
    return {};
  return platform::com::Utf8FromBstr(value.bstrVal);
}

HRESULT SetText(CCWMIAccess& wmi, const char* name, const std::string& text) {
  ComVariant value;
  value.vt = VT_BSTR;
  value.bstrVal = platform::com::BstrFromUtf8(text);
  if (value.bstrVal == nullptr)
    return WBEM_E_OUT_OF_MEMORY;
  return wmi.SetProperty(name, &value);
}

HRESULT SetNumber(CCWMIAccess& wmi, const char* name, LONG number) {
  ComVariant value(number);
  return wmi.SetProperty(name, &value);
}

HRESULT SetShort(CCWMIAccess& wmi, const char* name, SHORT number) {
  ComVariant value;
  value.vt = VT_I2;
  value.iVal = number;
  return wmi.SetProperty(name, &value);
}

std::string CimText(std::int64_t utc) {
  return platform::WideToUtf8(CimDateTime(utc));
}

// The next id of a counter the test programs share.
DWORD NextId(const char* counter) {
  platform::registry::Key machine, param;
  if (platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine) !=
          ERROR_SUCCESS ||
      machine.Open(kParamKey, KEY_ALL_ACCESS, param) != ERROR_SUCCESS) {
    return kNoCounterId;
  }
  std::shared_ptr<platform::sync::Mutex> mutex =
      platform::sync::Mutex::Create(kCounterMutex, false).object;
  DWORD waited = mutex ? mutex->Wait(kCounterMutexMs) : WAIT_FAILED;
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    return kNoCounterId;
  DWORD id = 0;
  if (param.GetDword(counter, id) != ERROR_SUCCESS)
    id = 0;
  param.SetDword(counter, id + 1);
  mutex->Release();
  return id;
}

// The paths of the results associated with a single test, in the order WMI gives them.
HRESULT ResultsOf(LONG test_id, std::vector<std::string>* paths) {
  paths->clear();
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (FAILED(hr))
    return hr;
  const std::string query = "ASSOCIATORS OF {CKWO_SingleTest.ID=\"" + std::to_string(test_id) +
                            "\"} WHERE AssocClass = CKWO_ManagedSingleTestResult";
  for (hr = wmi.ExecuteQuery(query.c_str()); SUCCEEDED(hr);
       hr = wmi.GetNextWMIInstanceInEnumerator()) {
    paths->push_back(TextOf(wmi, "__RELPATH"));
  }
  return EndOfEnumeration(hr) ? S_OK : hr;
}

// One single test that has to be marked, with what its finding needs.
struct Marked {
  LONG id = 0;
  LONG round = 0;
  LONG subtest = 0;
};

// The warning that says what became of the run, linked to its result.
HRESULT WriteFinding(const Marked& test, const std::string& result_path, const std::string& text,
                     const std::string& now) {
  const DWORD id = NextId(kErrorCounter);
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (SUCCEEDED(hr))
    hr = wmi.NewInstance("CKwo_SingleTestError");
  if (SUCCEEDED(hr))
    hr = SetNumber(wmi, "ID", static_cast<LONG>(id));
  if (SUCCEEDED(hr))
    hr = SetNumber(wmi, "ErrorCode", 0);
  if (SUCCEEDED(hr))
    hr = SetText(wmi, "ErrorText", text);
  if (SUCCEEDED(hr))
    hr = SetNumber(wmi, "Round", test.round);
  if (SUCCEEDED(hr))
    hr = SetNumber(wmi, "SubTest", test.subtest);
  if (SUCCEEDED(hr))
    hr = SetText(wmi, "TimeStamp", now);
  if (SUCCEEDED(hr))
    hr = SetShort(wmi, "Severity", kWarningSeverity);
  if (SUCCEEDED(hr))
    hr = wmi.PutInstance(0);
  if (SUCCEEDED(hr))
    hr = wmi.GetObject(("CKwo_SingleTestError.ID=" + std::to_string(id)).c_str());
  if (FAILED(hr))
    return hr;
  const std::string error_path = TextOf(wmi, "__PATH");
  CCWMIAccess link;
  hr = link.ConnectToNamespace(kNamespace, 0);
  if (SUCCEEDED(hr))
    hr = link.NewInstance("CKwo_ManagedSingleTestError");
  if (SUCCEEDED(hr))
    hr = SetText(link, "Antecedent", result_path);
  if (SUCCEEDED(hr))
    hr = SetText(link, "Dependent", error_path);
  if (SUCCEEDED(hr))
    hr = link.PutInstance(0);
  return hr;
}

// The result of a single test that the service marks (the last one associated, as its clients
// read it).
HRESULT MarkResult(const Marked& test, RunEnd how) {
  std::vector<std::string> results;
  HRESULT hr = ResultsOf(test.id, &results);
  if (FAILED(hr))
    return hr;
  if (results.empty()) {
    gg_trace.Trace(2, kSettleName, "Internal", "no result to mark: ", "%d",
                   static_cast<int>(test.id));
    return S_OK;
  }
  const std::string now = CimText(static_cast<std::int64_t>(std::time(nullptr)));
  CCWMIAccess wmi;
  hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (SUCCEEDED(hr))
    hr = wmi.GetObject(results.back().c_str());
  if (FAILED(hr))
    return hr;
  if (how == RunEnd::kAfterStop) {
    if (!TextOf(wmi, "EndTime").empty())
      return S_OK;
    hr = SetText(wmi, "EndTime", now);
    return SUCCEEDED(hr) ? wmi.PutInstance(0) : hr;
  }
  const std::string full_result_path = TextOf(wmi, "__PATH");
  // A finding of the run's own stays its result; otherwise the run reads as not testable.
  if (NumberOf(wmi, "TestResult") != kTestResultError) {
    hr = SetShort(wmi, "TestResult", kTestResultWarning);
    if (SUCCEEDED(hr))
      hr = wmi.PutInstance(0);
    if (FAILED(hr))
      return hr;
  }
  return WriteFinding(test, full_result_path, kEndedUnexpectedlyText, now);
}

// Gives the CKWO_SingleTest instances in State 1, 2 or 3 whose ID `chosen` takes the State 5,
// and the marks of `how` on them and their results.
template <class Chosen>
HRESULT MarkUnfinishedAsStopped(const char* trace_name, Chosen chosen, RunEnd how) {
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (FAILED(hr)) {
    gg_trace.Trace(1, trace_name, "Internal", "ConnectToNamespace failed: ", "0x%08X",
                   static_cast<unsigned>(hr));
    return hr;
  }
  // The enumeration starts on its first instance.
  HRESULT result = S_OK;
  std::vector<Marked> marked;
  for (hr = wmi.GetClassInstances("CKWO_SingleTest"); SUCCEEDED(hr);
       hr = wmi.GetNextWMIInstanceInEnumerator()) {
    ComVariant id, state;
    if (FAILED(wmi.GetProperty("ID", &id)) || FAILED(wmi.GetProperty("State", &state)))
      continue;
    ComVariant id_number, state_number;
    if (FAILED(VariantChangeType(&id_number, &id, 0, VT_I4)) || !chosen(id_number.lVal) ||
        FAILED(VariantChangeType(&state_number, &state, 0, VT_I4)) ||
        !IsUnfinishedState(state_number.lVal)) {
      continue;
    }
    ComVariant stopped(LONG{kStateStopped});
    HRESULT written = wmi.SetProperty("State", &stopped);
    if (SUCCEEDED(written) && how == RunEnd::kUnexpected)
      written = SetText(wmi, "CurrentAction", kEndedUnexpectedlyText);
    if (SUCCEEDED(written))
      written = wmi.PutInstance(0);
    if (FAILED(written)) {
      gg_trace.Trace(1, trace_name, "Internal", "State not written: ", "0x%08X",
                     static_cast<unsigned>(written));
      result = written;
      continue;
    }
    marked.push_back(
        {id_number.lVal, NumberOf(wmi, "CurrentRound"), NumberOf(wmi, "CurrentSubTest")});
  }
  if (!EndOfEnumeration(hr))
    return hr;
  for (const Marked& test : marked) {
    HRESULT written = MarkResult(test, how);
    if (FAILED(written))
      result = written;
  }
  return result;
}

bool OfClient(LONG id, DWORD client_id) {
  return (static_cast<DWORD>(id) & ~DWORD{0xFF}) == client_id;
}

// Whether a single test holds a result of the run that began at `started`: one whose start is
// not known to lie before it.
bool HoldsResultSince(LONG test_id, std::int64_t started) {
  std::vector<std::string> results;
  if (FAILED(ResultsOf(test_id, &results)))
    return true;  // what cannot be read is not taken for a missing run
  for (const std::string& path : results) {
    CCWMIAccess wmi;
    if (FAILED(wmi.ConnectToNamespace(kNamespace, 0)) || FAILED(wmi.GetObject(path.c_str())))
      return true;
    std::optional<std::int64_t> start = CimDateTimeToUtc(TextOf(wmi, "StartTime"));
    if (!start || *start + kStartSlackSeconds >= started)
      return true;
  }
  return false;
}

// Whether the run wrote a single test of its own; S_FALSE when it did not.
HRESULT FindOwnSingleTest(const RunRecord& run) {
  std::vector<LONG> ids;
  {
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (FAILED(hr))
      return hr;
    for (hr = wmi.GetClassInstances("CKWO_SingleTest"); SUCCEEDED(hr);
         hr = wmi.GetNextWMIInstanceInEnumerator()) {
      const LONG id = NumberOf(wmi, "ID");
      if (OfClient(id, run.client_id))
        ids.push_back(id);
    }
    if (!EndOfEnumeration(hr))
      return hr;
  }
  for (LONG id : ids) {
    if (HoldsResultSince(id, run.started))
      return S_OK;
  }
  return S_FALSE;
}

// A whole record of a run that the service writes for its program: the single test under the
// client id (an earlier run's instance of that id is taken over, as a program takes it over),
// a result that reads as not testable, and the finding with the action's text.
HRESULT WriteServiceRecord(const RunRecord& run, const std::string& action) {
  const LONG id = static_cast<LONG>(run.client_id);
  const std::string now = CimText(static_cast<std::int64_t>(std::time(nullptr)));
  std::string test_path;
  {
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (FAILED(hr))
      return hr;
    const std::string path = "CKwo_SingleTest.ID=" + std::to_string(id);
    const bool found = SUCCEEDED(wmi.GetObject(path.c_str()));
    if (!found) {
      hr = wmi.NewInstance("CKwo_SingleTest");
      if (SUCCEEDED(hr))
        hr = SetNumber(wmi, "ID", id);
      for (const char* name : {"MaxProgress", "MaxSubTests", "MaxRounds", "CurrentProgress",
                               "CurrentRound", "CurrentSubTest"}) {
        if (SUCCEEDED(hr))
          hr = SetNumber(wmi, name, 0);
      }
    }
    if (SUCCEEDED(hr))
      hr = SetText(wmi, "TestName", run.test_name);
    if (SUCCEEDED(hr))
      hr = SetShort(wmi, "State", kStateStopped);
    if (SUCCEEDED(hr))
      hr = SetText(wmi, "CurrentAction", action);
    if (SUCCEEDED(hr))
      hr = wmi.PutInstance(0);
    if (SUCCEEDED(hr))
      hr = wmi.GetObject(path.c_str());
    if (FAILED(hr))
      return hr;
    test_path = TextOf(wmi, "__PATH");
  }
  const DWORD result_id = NextId(kResultCounter);
  std::string result_path;
  {
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (SUCCEEDED(hr))
      hr = wmi.NewInstance("CKwo_SingleTestResult");
    if (SUCCEEDED(hr))
      hr = SetNumber(wmi, "ID", static_cast<LONG>(result_id));
    if (SUCCEEDED(hr))
      hr = SetText(wmi, "TestName", run.test_name);
    if (SUCCEEDED(hr))
      hr = SetText(wmi, "CommandLine", run.command_line);
    if (SUCCEEDED(hr))
      hr = SetText(wmi, "StartTime", CimText(run.started));
    if (SUCCEEDED(hr))
      hr = SetShort(wmi, "TestResult", kTestResultWarning);
    if (SUCCEEDED(hr))
      hr = wmi.PutInstance(0);
    if (SUCCEEDED(hr))
      hr = wmi.GetObject(("CKwo_SingleTestResult.ID=" + std::to_string(result_id)).c_str());
    if (FAILED(hr))
      return hr;
    result_path = TextOf(wmi, "__PATH");
  }
  {
    CCWMIAccess link;
    HRESULT hr = link.ConnectToNamespace(kNamespace, 0);
    if (SUCCEEDED(hr))
      hr = link.NewInstance("CKWO_ManagedSingleTestResult");
    if (SUCCEEDED(hr))
      hr = SetText(link, "Antecedent", test_path);
    if (SUCCEEDED(hr))
      hr = SetText(link, "Dependent", result_path);
    if (SUCCEEDED(hr))
      hr = link.PutInstance(0);
    if (FAILED(hr))
      return hr;
  }
  return WriteFinding({id, 0, 0}, result_path, action, now);
}

class WmiStore final : public SingleTestStore {
 public:
  HRESULT MarkStale() override {
    return MarkUnfinishedAsStopped(
        "CRunwardenModule::markStaleSingleTests", [](LONG) { return true; }, RunEnd::kUnexpected);
  }

  HRESULT SettleEndedRun(const RunRecord& run, RunEnd how) override {
    HRESULT own = FindOwnSingleTest(run);
    if (FAILED(own)) {
      gg_trace.Trace(1, kSettleName, "Internal", "single tests not read: ", "0x%08X",
                     static_cast<unsigned>(own));
    }
    HRESULT hr = MarkUnfinishedAsStopped(
        kSettleName, [&run](LONG id) { return OfClient(id, run.client_id); }, how);
    // A run the service knows no name of gets no record: its clients could not tell whose it is.
    if (own == S_FALSE && !run.test_name.empty()) {
      gg_trace.Trace(2, kSettleName, "Internal", "program left before its first record: ",
                     "0x%08X", static_cast<unsigned>(run.client_id));
      HRESULT written = WriteServiceRecord(run, kEndedUnexpectedlyText);
      if (FAILED(written))
        hr = written;
    }
    return hr;
  }

  HRESULT WriteUnstartedRun(const RunRecord& run, const std::string& cause) override {
    return WriteServiceRecord(run, NotStartedAction(cause));
  }

  HRESULT DeleteAllInstances(std::string_view class_name, int* deleted) override {
    *deleted = 0;
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (FAILED(hr))
      return hr;
    const std::string name(class_name);
    // The result of the last deletion; with no instance, that of the enumeration.
    HRESULT result = S_OK;
    bool attempted = false;
    for (hr = wmi.GetClassInstances(name.c_str()); SUCCEEDED(hr);
         hr = wmi.GetNextWMIInstanceInEnumerator()) {
      platform::com::ComVariant path;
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
};

}  // namespace

std::unique_ptr<SingleTestStore> MakeWmiSingleTestStore() {
  return std::make_unique<WmiStore>();
}

}  // namespace runwarden
