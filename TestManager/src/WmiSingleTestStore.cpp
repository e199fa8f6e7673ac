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
namespace {

using platform::com::ComVariant;

constexpr const char* kNamespace = "root\\qevv1";
constexpr const char* kParamKey = "SOFTWARE\\Norvane\\Wendrel\\Param";
constexpr const char* kErrorCounter = "CCKwo_SingleTestErrorInstances";
constexpr const char* kCounterMutex = "CThreadInfo::GetNextFreeId";
// The test programs hold the counter mutex only around one counter update.
constexpr DWORD kCounterMutexMs = 10000;
// The id of a record when the counters cannot be read, as the test programs give it.
constexpr DWORD kNoCounterId = 0xFFFF;
constexpr SHORT kWarningSeverity = 1;
constexpr SHORT kTestResultWarning = 2;
constexpr SHORT kTestResultError = 3;

// The end of an enumeration, or an enumerator that gives nothing more in time.
bool EndOfEnumeration(HRESULT hr) {
  return hr == WBEM_E_NOT_AVAILABLE || hr == WBEM_E_TIMED_OUT;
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

// The next id of the error records, from the counter the test programs share.
DWORD NextErrorId() {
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
  if (param.GetDword(kErrorCounter, id) != ERROR_SUCCESS)
    id = 0;
  param.SetDword(kErrorCounter, id + 1);
  mutex->Release();
  return id;
}

// One single test that has to be marked, with what its finding needs.
struct Marked {
  LONG id = 0;
  LONG round = 0;
  LONG subtest = 0;
};

class WmiStore final : public SingleTestStore {
 public:
  HRESULT MarkStale() override {
    return MarkRunningAsStopped("CRunwardenModule::markStaleSingleTests",
                                [](LONG) { return true; }, RunEnd::kUnexpected);
  }

  HRESULT MarkEnded(DWORD client_id, RunEnd how) override {
    return MarkRunningAsStopped(
        "CRunwardenModule::markEndedSingleTests",
        [client_id](LONG id) { return (static_cast<DWORD>(id) & ~DWORD{0xFF}) == client_id; },
        how);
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

 private:
  // Gives the CKWO_SingleTest instances in State 2 or 3 whose ID `chosen` takes the State 5,
  // and the marks of `how` on them and their results.
  template <class Chosen>
  static HRESULT MarkRunningAsStopped(const char* trace_name, Chosen chosen, RunEnd how) {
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
      platform::com::ComVariant id, state;
      if (FAILED(wmi.GetProperty("ID", &id)) || FAILED(wmi.GetProperty("State", &state)))
        continue;
      platform::com::ComVariant id_number, state_number;
      if (FAILED(VariantChangeType(&id_number, &id, 0, VT_I4)) || !chosen(id_number.lVal) ||
          FAILED(VariantChangeType(&state_number, &state, 0, VT_I4)) ||
          (state_number.lVal != 2 && state_number.lVal != 3)) {
        continue;
      }
      platform::com::ComVariant stopped(LONG{5});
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
      HRESULT written = MarkResult(trace_name, test, how);
      if (FAILED(written))
        result = written;
    }
    return result;
  }

  // The result of the single test (the last one associated, as its clients read it).
  static HRESULT MarkResult(const char* trace_name, const Marked& test, RunEnd how) {
    std::string result_path;
    {
      CCWMIAccess wmi;
      HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
      if (FAILED(hr))
        return hr;
      const std::string query = "ASSOCIATORS OF {CKWO_SingleTest.ID=\"" + std::to_string(test.id) +
                                "\"} WHERE AssocClass = CKWO_ManagedSingleTestResult";
      for (hr = wmi.ExecuteQuery(query.c_str()); SUCCEEDED(hr);
           hr = wmi.GetNextWMIInstanceInEnumerator()) {
        result_path = TextOf(wmi, "__RELPATH");
      }
      if (!EndOfEnumeration(hr))
        return hr;
    }
    if (result_path.empty()) {
      gg_trace.Trace(2, trace_name, "Internal", "no result to mark: ", "%d",
                     static_cast<int>(test.id));
      return S_OK;
    }
    const std::string now = platform::WideToUtf8(CimDateTime(std::time(nullptr)));
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (SUCCEEDED(hr))
      hr = wmi.GetObject(result_path.c_str());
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
    return WriteFinding(test, full_result_path, now);
  }

  // The warning that says why the run ended, linked to its result.
  static HRESULT WriteFinding(const Marked& test, const std::string& result_path,
                              const std::string& now) {
    const DWORD id = NextErrorId();
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (SUCCEEDED(hr))
      hr = wmi.NewInstance("CKwo_SingleTestError");
    if (SUCCEEDED(hr))
      hr = SetNumber(wmi, "ID", static_cast<LONG>(id));
    if (SUCCEEDED(hr))
      hr = SetNumber(wmi, "ErrorCode", 0);
    if (SUCCEEDED(hr))
      hr = SetText(wmi, "ErrorText", kEndedUnexpectedlyText);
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
};

}  // namespace

std::unique_ptr<SingleTestStore> MakeWmiSingleTestStore() {
  return std::make_unique<WmiStore>();
}

}  // namespace runwarden
