// The result code of the last suite run.
#include "CTestSuite.h"

#include <memory>
#include <optional>

#include "CCKwo_SingleTestResultList.h"
#include "cclib/CCWMIAccess.h"
#include "glyphor/yorb.h"
#include "handlers/HandlerSupport.h"
#include "handlers/SuiteRunStore.h"
#include "handlers/TestManagerClient.h"
#include "platform/com/ptr.h"
#include "platform/wmi/status.h"

using handlers::CMethodTrace;
using platform::com::ComBstr;
using platform::com::ComPtr;

namespace {

constexpr BYTE kToolVersionFromFeature = 255;

// The encoder's code for the values; nothing when it cannot be made or refuses them.
std::optional<std::wstring> Encode(const CCAssembly& assembly, USHORT count, const EcsInfo& first,
                                   const EcsInfo& second, const std::string& serial) {
  ComPtr<IReturnStatementEncoding> encoder;
  HRESULT hr = assembly.CoCreateInstance(glyphor::kEncodingViProgId, &encoder, nullptr, CLSCTX_ALL);
  if (HRF(hr, "m_Assembly.CoCreateInstance(%s)", glyphor::kEncodingViProgId) || !encoder)
    return std::nullopt;
  ComBstr ecs1 = ComBstr::FromUtf8(first.ecs);
  ComBstr ecs2 = ComBstr::FromUtf8(second.ecs);
  ComBstr serial_no = ComBstr::FromUtf8(serial);
  ULONG result = 0xFFFFFFFFu;
  hr = encoder->Initialize(kToolVersionFromFeature, 0, 0, count, ecs1, first.location, first.detail,
                           ecs2, second.location, second.detail, serial_no, &result);
  if (HRF(hr, "spEncoding->Initialize") || result != 0)
    return std::nullopt;
  ComBstr code;
  hr = encoder->GetYorbCode(&code);
  if (HRF(hr, "spEncoding->GetYorbCode"))
    return std::nullopt;
  return std::wstring(code.View());
}

}  // namespace

std::span<const platform::com::DispatchEntry> CTestSuite::DispatchTable() {
  using platform::com::DispMethod;
  static const platform::com::DispatchEntry table[] = {
      DispMethod<&ITestSuite::GetYorbCode>(L"GetYorbCode", 1),
  };
  return table;
}

CTestSuite::CTestSuite() {
  gg_trace.Trace(3, "CTestSuite::CTestSuite", "Enter",
                 "An instance of CTestSuite is being created.", "");
  gg_trace.Trace(3, "CTestSuite::CTestSuite", "Leave",
                 "An instance of CTestSuite has been created.", "");
}

CTestSuite::~CTestSuite() {
  gg_trace.Trace(3, "CTestSuite::~CTestSuite", "Enter",
                 "An instance of CTestSuite is being destroyed.", "");
  gg_trace.Trace(3, "CTestSuite::~CTestSuite", "Leave",
                 "An instance of CTestSuite has been destroyed.", "");
}

HRESULT CTestSuite::GetYorbCode(BSTR* bstrYorbCode) {
  CMethodTrace trace(3, "CTestSuite::GetYorbCode");
  trace.Enter("");
  if (bstrYorbCode == nullptr)
    return trace.LeaveHr(E_POINTER);
  *bstrYorbCode = nullptr;
  // A suite whose start started nothing has no result, least of all "No error found".
  if (handlers::LastSuiteStartFailed()) {
    gg_trace.Trace(1, trace.function(), "Internal", "the last suite's start started nothing", "");
    return trace.LeaveHr(zogant::kRunNotStarted);
  }
  USHORT count = 0;
  EcsInfo first, second;
  {
    CCKwo_SingleTestResultList results;
    HRESULT hr = results.Load("TestResult", "3");
    // No failed result is an answer; results that cannot be read are not.
    if (hr != WBEM_E_NOT_AVAILABLE) {
      if (HRF(hr, "pSingleTestResultList->Load()"))
        return trace.LeaveHr(hr);
      hr = results.LoadErrors();
      if (HRF(hr, "pSingleTestResultList->LoadErrors()"))
        return trace.LeaveHr(hr);
      results.GetEcsInfos(&count, &first, &second);
    }
  }
  // Errors that were found are the answer, also of a run that is not whole. Without any, a run
  // that is still in progress (a tool of it may not have begun yet), or of which a test did not
  // finish (it runs, was stopped, ended unexpectedly or never started) or could not test what it
  // was to test, has no answer, and above all not "No error found".
  if (count == 0) {
    if (SuiteRunInProgress()) {
      gg_trace.Trace(1, trace.function(), "Internal", "the suite still runs", "");
      return trace.LeaveHr(zogant::kRunUnfinished);
    }
    bool incomplete = false;
    HRESULT checked = FindIncompleteRun(&incomplete);
    if (HRF(checked, "FindIncompleteRun()"))
      return trace.LeaveHr(checked);
    if (incomplete)
      return trace.LeaveHr(zogant::kRunUnfinished);
  }
  std::wstring text = zogant::kNoErrorFound;
  if (count != 0) {
    const std::string serial = GetSerialNumber();
    gg_trace.Trace(4, trace.function(), "Internal", "calling spEncoding->Initialize",
                   "(%d, %d, %d, %d, %s, %d, %d, %s, %d, %d, %s)", kToolVersionFromFeature, 0, 0,
                   count, first.ecs.c_str(), first.location, first.detail, second.ecs.c_str(),
                   second.location, second.detail, serial.c_str());
    std::optional<std::wstring> code = Encode(GetAssembly(), count, first, second, serial);
    text = code ? *code : std::wstring(zogant::kErrorOnEncoding);
  }
  *bstrYorbCode = platform::com::BstrFromWide(text);
  if (*bstrYorbCode == nullptr)
    return trace.LeaveHr(E_OUTOFMEMORY);
  return trace.LeaveHr(S_OK);
}

bool CTestSuite::SuiteRunInProgress() {
  std::optional<handlers::SuiteRunState> run = handlers::MakeRegistrySuiteRunStore()->Load();
  if (!run)
    return false;
  std::unique_ptr<handlers::ITestManagerClient> client = handlers::MakeWmiTestManagerClient();
  return handlers::RunInProgress(*run, *client);
}

std::string CTestSuite::GetSerialNumber() {
  CMethodTrace trace(3, "CTestSuite::GetSerialNumber");
  trace.Enter("");
  CCWMIAccess access;
  HRESULT hr = access.ConnectToNamespace("root\\cimv2", -1, nullptr);
  if (HRF(hr, "objAccess.ConnectToNamespace(root\\cimv2)"))
    return trace.LeaveText("");
  hr = access.ExecuteQuery("SELECT * FROM Win32_SystemEnclosure");
  if (HRF(hr, "objAccess.ExecuteQuery(SELECT * FROM Win32_SystemEnclosure)"))
    return trace.LeaveText("");
  platform::com::ComVariant value;
  hr = access.GetProperty("SerialNumber", &value);
  if (HRF(hr, "objAccess.GetProperty(SerialNumber)") || value.vt != VT_BSTR)
    return trace.LeaveText("");
  return trace.LeaveText(platform::com::Utf8FromBstr(value.bstrVal));
}
