// Reading the failed results and their errors.
#include "CCKwo_SingleTestResultList.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cclib/CCWMIAccess.h"
#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"
#include "platform/wmi/status.h"

using handlers::CMethodTrace;

namespace {

// The State of a single test that has finished its run.
constexpr LONG kStateFinished = 6;
// The severity of the warning with which a tool says that it could not test (all or part of)
// what it was to test; the other warnings (severity 0, or 2 for a device with a problem) are
// findings of a test that ran.
constexpr LONG kSeverityNotTested = 1;

constexpr const char* kNamespace = "root\\QEVV1";

HRESULT Connect(CCWMIAccess& access) {
  HRESULT hr = access.ConnectToNamespace(kNamespace, -1, nullptr);
  HRF(hr, "objAccess->ConnectToNamespace(%s)", kNamespace);
  return hr;
}

// Runs the query and walks what it found, handing each instance that the system stored to
// `take`: what another user stored is none of a run's records. WBEM_E_NOT_AVAILABLE when it
// found nothing; the failing step's result when the instances could not be read.
template <class Take>
HRESULT WalkQuery(const char* function, const std::string& query, Take take) {
  CCWMIAccess access;
  HRESULT hr = Connect(access);
  if (FAILED(hr))
    return hr;
  hr = access.ExecuteQuery(query.c_str());
  if (hr == WBEM_E_NOT_AVAILABLE)
    return hr;
  if (HRF(hr, "objAccess->ExecuteQuery(sQuery)"))
    return hr;
  for (;;) {
    std::optional<LONG> id = CurrentInstanceId(access);
    if (!id) {
      hr = WBEM_E_FAILED;
      HRF(hr, "objAccess->GetProperty(%s)", "ID");
      return hr;
    }
    CCKwo_InstanceView view;
    if (view.OpenCurrent(access) && view.StoredByTheSystem())
      take(*id, std::move(view));
    hr = access.GetNextWMIInstanceInEnumerator();
    if (hr == WBEM_E_NOT_AVAILABLE)
      return S_OK;
    if (HRF(hr, "objAccess->GetNextWMIInstanceInEnumerator()"))
      return hr;
  }
  (void)function;
}

std::string WhereClause(const char* property, const char* value) {
  if (property == nullptr || value == nullptr || *property == '\0')
    return {};
  return std::string(" WHERE ") + property + " = \"" + handlers::WqlEscape(value) + "\"";
}

}  // namespace

// ---- Errors -------------------------------------------------------------------------------------

CCKwo_SingleTestErrorList::CCKwo_SingleTestErrorList() {
  gg_trace.Trace(3, "CCKwo_SingleTestErrorList::CCKwo_SingleTestErrorList", "Enter",
                 "An instance of CCKwo_SingleTestErrorList is being created.", "");
}

CCKwo_SingleTestErrorList::~CCKwo_SingleTestErrorList() {
  gg_trace.Trace(3, "CCKwo_SingleTestErrorList::~CCKwo_SingleTestErrorList", "Enter",
                 "An instance of CCKwo_SingleTestErrorList is being destroyed.", "");
}

HRESULT CCKwo_SingleTestErrorList::Load(const char* szProperty, const char* szValue,
                                        bool association) {
  CMethodTrace trace(3, "CCKwo_SingleTestErrorList::Load");
  trace.Enter("%s, %s, %d", szProperty != nullptr ? szProperty : "",
              szValue != nullptr ? szValue : "", association ? 1 : 0);
  m_Errors.clear();
  if (association) {
    // The errors the system linked to the result: a link that another user stored, to what
    // ever it names, ties nothing to the run's result.
    CCWMIAccess access;
    HRESULT hr = Connect(access);
    if (SUCCEEDED(hr)) {
      hr = OpenLinked(access,
                      std::string("CKWO_SingleTestResult.ID=\"") +
                          handlers::WqlEscape(szValue != nullptr ? szValue : "") + "\"",
                      "CKwo_ManagedSingleTestError", "Antecedent", &m_Errors);
    }
    for (const CCKwo_InstanceView& error : m_Errors) {
      gg_trace.Trace(4, trace.function(), "Internal", "iTestErrorID: ", "%d",
                     static_cast<int>(error.GetInt("ID")));
    }
    if (hr != WBEM_E_NOT_AVAILABLE)
      HRF(hr, "objAccess->ExecuteQuery(sQuery)");
    return trace.LeaveHr(hr);
  }
  const std::string query = "SELECT * FROM CKWO_SingleTestError" + WhereClause(szProperty, szValue);
  HRESULT hr = WalkQuery(trace.function(), query, [&](LONG id, CCKwo_InstanceView view) {
    gg_trace.Trace(4, trace.function(), "Internal", "iTestErrorID: ", "%d", static_cast<int>(id));
    m_Errors.push_back(std::move(view));
  });
  return trace.LeaveHr(hr);
}

std::vector<CCKwo_InstanceView> CCKwo_SingleTestErrorList::TakeAll() {
  std::vector<CCKwo_InstanceView> errors = std::move(m_Errors);
  m_Errors.clear();
  return errors;
}

// ---- One failed result --------------------------------------------------------------------------

bool CCKwo_FailedResult::IsError(const CCKwo_InstanceView& record) {
  // An error carries its extended code ("GXX" when its tool has none); a warning, which a
  // failed result may hold beside its errors, carries none and would make the code unreadable.
  return !record.GetText("ECS").empty();
}

HRESULT CCKwo_FailedResult::LoadErrors() {
  CMethodTrace trace(3, "CCKwo_SingleTestResult::LoadErrors");
  trace.Enter("");
  CCKwo_SingleTestErrorList errors;
  HRESULT hr = errors.Load("ID", std::to_string(GetID()).c_str(), true);
  if (hr == WBEM_E_NOT_AVAILABLE) {
    // A result that ended with an error without recording it adds no extended code.
    gg_trace.Trace(4, trace.function(), "Internal", "no errorinstances found", "");
    return trace.LeaveHr(S_OK);
  }
  if (FAILED(hr))
    return trace.LeaveHr(hr);
  for (CCKwo_InstanceView& error : errors.TakeAll()) {
    if (IsError(error))
      m_Errors.push_back(std::move(error));
  }
  return trace.LeaveHr(S_OK);
}

EcsInfo CCKwo_FailedResult::GetErrorEcs(std::size_t n) const {
  EcsInfo info;
  if (m_Errors.empty() || n == 0)
    return info;
  const CCKwo_InstanceView& error = m_Errors[std::min(n, m_Errors.size()) - 1];
  info.ecs = error.GetText("ECS");
  const LONG extension = error.GetInt("ECSExt");
  info.location = static_cast<BYTE>((extension >> 4) & 0x0F);
  info.detail = static_cast<BYTE>(extension & 0x0F);
  return info;
}

// ---- The failed results -------------------------------------------------------------------------

CCKwo_SingleTestResultList::CCKwo_SingleTestResultList() {
  gg_trace.Trace(3, "CCKwo_SingleTestResultList::CCKwo_SingleTestResultList", "Enter",
                 "An instance of CCKwo_SingleTestResultList is being created.", "");
}

CCKwo_SingleTestResultList::~CCKwo_SingleTestResultList() {
  gg_trace.Trace(3, "CCKwo_SingleTestResultList::~CCKwo_SingleTestResultList", "Enter",
                 "An instance of CCKwo_SingleTestResultList is being destroyed.", "");
  Destroy();
}

HRESULT CCKwo_SingleTestResultList::Load(const char* szProperty, const char* szValue) {
  CMethodTrace trace(3, "CCKwo_SingleTestResultList::Load");
  trace.Enter("%s, %s", szProperty != nullptr ? szProperty : "", szValue != nullptr ? szValue : "");
  Destroy();
  const std::string query =
      "SELECT * FROM CKWO_SingleTestResult" + WhereClause(szProperty, szValue);
  HRESULT hr = WalkQuery(trace.function(), query, [&](LONG id, CCKwo_InstanceView view) {
    gg_trace.Trace(4, trace.function(), "Internal", "iTestResultID: ", "%d", static_cast<int>(id));
    m_Results.push_back(std::make_unique<CCKwo_FailedResult>(std::move(view)));
  });
  return trace.LeaveHr(hr);
}

HRESULT CCKwo_SingleTestResultList::LoadErrors() {
  CMethodTrace trace(3, "CCKwo_SingleTestResultList::LoadErrors");
  trace.Enter("");
  for (auto& result : m_Results) {
    HRESULT hr = result->LoadErrors();
    if (FAILED(hr))
      return trace.LeaveHr(hr);
  }
  // A failed result without an error of its own (only warnings, or errors that could not be
  // written) takes no place in the code: the first result with errors gives the first one.
  std::erase_if(m_Results, [](const auto& result) { return result->GetErrorCount() == 0; });
  return trace.LeaveHr(S_OK);
}

std::size_t CCKwo_SingleTestResultList::ErrorSize() const {
  CMethodTrace trace(3, "CCKwo_SingleTestResultList::ErrorSize");
  trace.Enter("");
  std::size_t count = 0;
  for (const auto& result : m_Results)
    count += result->GetErrorCount();
  trace.Leave("%d", static_cast<int>(count));
  return count;
}

EcsInfo CCKwo_SingleTestResultList::GetEcsInfo(std::size_t n) const {
  CMethodTrace trace(3, "CCKwo_SingleTestResultList::GetEcsInfo");
  trace.Enter("%d", static_cast<int>(n));
  EcsInfo info;
  for (std::size_t i = 0; i < n && i < m_Results.size(); ++i) {
    if (m_Results[i]->GetErrorCount() > 0)
      info = m_Results[i]->GetErrorEcs(n);
  }
  trace.Leave("0x%x", 0u);
  return info;
}

int CCKwo_SingleTestResultList::GetEcsInfos(USHORT* count, EcsInfo* first, EcsInfo* second) const {
  CMethodTrace trace(3, "CCKwo_SingleTestResultList::GetEcsInfos");
  trace.Enter("");
  const std::size_t errors = ErrorSize();
  *count = static_cast<USHORT>(std::min<std::size_t>(errors, 0xFFFF));
  *first = errors >= 1 ? GetEcsInfo(1) : EcsInfo{};
  *second = errors > 1 ? GetEcsInfo(2) : EcsInfo{};
  trace.Leave("0x%x", 0u);
  return 0;
}

void CCKwo_SingleTestResultList::Destroy() {
  for (auto& result : m_Results)
    result->DestroyErrors();
  m_Results.clear();
}

HRESULT FindIncompleteRun(bool* incomplete) {
  CMethodTrace trace(3, "CCKwo_SingleTestResultList::FindIncompleteRun");
  trace.Enter("");
  *incomplete = false;
  // A single test that has not finished: it runs, is paused, was stopped, ended unexpectedly or
  // was never started.
  HRESULT hr = WalkQuery(trace.function(), "SELECT * FROM CKWO_SingleTest",
                         [&](LONG id, CCKwo_InstanceView view) {
                           if (!*incomplete && view.GetInt("State") != kStateFinished) {
                             gg_trace.Trace(1, trace.function(), "Internal",
                                            "single test not finished: ", "%d, State %d",
                                            static_cast<int>(id),
                                            static_cast<int>(view.GetInt("State")));
                             *incomplete = true;
                           }
                         });
  if (FAILED(hr) && hr != WBEM_E_NOT_AVAILABLE)
    return trace.LeaveHr(hr);
  if (*incomplete)
    return trace.LeaveHr(S_OK);
  // A result without its end: the run never reached it.
  hr = WalkQuery(trace.function(), "SELECT * FROM CKWO_SingleTestResult",
                 [&](LONG id, CCKwo_InstanceView view) {
                   if (!*incomplete && view.GetText("EndTime").empty()) {
                     gg_trace.Trace(1, trace.function(), "Internal",
                                    "run ended without its end: ", "iTestResultID: %d",
                                    static_cast<int>(id));
                     *incomplete = true;
                   }
                 });
  if (FAILED(hr) && hr != WBEM_E_NOT_AVAILABLE)
    return trace.LeaveHr(hr);
  if (*incomplete)
    return trace.LeaveHr(S_OK);
  // A tool that says it could not test (no memory tested, no drive, card or medium to test):
  // its warning of severity 1, in a result of the run. It finished, but what it was to test was
  // not tested.
  std::vector<LONG> warnings;
  hr = WalkQuery(trace.function(),
                 "SELECT * FROM CKWO_SingleTestError" +
                     WhereClause("Severity", std::to_string(kSeverityNotTested).c_str()),
                 [&](LONG id, CCKwo_InstanceView view) {
                   if (!CCKwo_FailedResult::IsError(view) &&
                       view.GetInt("Severity") == kSeverityNotTested)
                     warnings.push_back(id);
                 });
  if (FAILED(hr) && hr != WBEM_E_NOT_AVAILABLE)
    return trace.LeaveHr(hr);
  for (LONG id : warnings) {
    CCWMIAccess access;
    std::vector<CCKwo_InstanceView> results;
    hr = Connect(access);
    if (SUCCEEDED(hr)) {
      hr = OpenLinked(access, "CKWO_SingleTestError.ID=\"" + std::to_string(id) + "\"",
                      "CKwo_ManagedSingleTestError", "Dependent", &results);
    }
    if (FAILED(hr) && hr != WBEM_E_NOT_AVAILABLE)
      return trace.LeaveHr(hr);
    if (!results.empty()) {
      gg_trace.Trace(1, trace.function(), "Internal", "tool could not test: ", "iTestErrorID: %d",
                     static_cast<int>(id));
      *incomplete = true;
      break;
    }
  }
  return trace.LeaveHr(S_OK);
}
