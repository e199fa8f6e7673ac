// The bridge of CKWO_TestSuite to the test suite handler.
#include "CTestSuiteProvider.h"

#include "cclib/CCAssembly.h"
#include "trace/CCVeskTrace.h"

namespace kigant {

using platform::com::ComBstr;

// Turns the handler's answer into the single row of CKWO_TestSuite. Init activates the handler and
// keeps its pointer for later requests. GetData then drops the cached data, asks for the code,
// maps the reply to one of three results and caches a fresh row. A failed activation does not stop
// this: Init still returns TRUE, and GetData reports result 3.
const subproviders::AreaNames kNames = {"TestSuite",
                                        "CKWO_TestSuite",
                                        "CKiGantImpl",
                                        "CKiGantModule",
                                        "CTestSuiteClass",
                                        "CTestSuiteCache",
                                        "CTestSuiteProvider",
                                        false,
                                        false};

namespace {

// The names must match those the Add methods of CTestSuiteClass pass. Result is VT_I2 because
// AddResult casts its USHORT to SHORT.
constexpr subproviders::PropertyType kTypes[] = {
    {"ID", VT_I4},
    {"YorbCode", VT_BSTR},
    {"Result", VT_I2},
};

constexpr DWORD kAnyContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

}  // namespace

CTestSuiteClass::CTestSuiteClass() : CInstanceClass(kNames, kTypes) {}

CTestSuiteProvider::CTestSuiteProvider() : CHandlerProvider(kNames) {}

CTestSuiteProvider::~CTestSuiteProvider() {
  m_pHandler.Reset();
}

BOOL CTestSuiteProvider::Init(CCAssembly* pAssembly) {
  gg_trace.Trace(3, "CTestSuiteProvider::Init", "Enter", "Method Init has been entered.", "");
  m_pAssembly = pAssembly;
  ITestSuite* handler = nullptr;
  HRESULT hr = pAssembly != nullptr
                   ? pAssembly->CoCreateInstance(zogant::kViProgId, &handler, nullptr, kAnyContext)
                   : E_POINTER;
  // Attach takes over the reference the activation returned. With a null pAssembly the pointer
  // stays null, and HasHandler returns false.
  m_pHandler.Attach(handler);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CTestSuiteProvider::Init", "Internal",
                   "m_pAssembly->CoCreateInstance((ZoGant.TestSuite) failed!", "hr: 0x%08X",
                   static_cast<unsigned>(hr));
  }
  gg_trace.Trace(3, "CTestSuiteProvider::Init", "Leave", "Method Init has been left.",
                 "bReturn: %d", TRUE);
  return TRUE;
}

BOOL CTestSuiteProvider::GetData() {
  static constexpr const char* kFn = "CTestSuiteProvider::GetData";
  gg_trace.Trace(3, kFn, "Enter", "Method GetData has been entered.", "");
  m_pCache->Invalidate();
  auto row = std::make_shared<CTestSuiteClass>();
  ComBstr code;
  HRESULT hr = m_pHandler ? m_pHandler->GetYorbCode(&code) : E_POINTER;
  // The default stands for S_OK with any code but kNoErrorFound. A null code with S_OK also ends
  // here: Result is 2 and YorbCode stays unset.
  USHORT result = kResultErrors;
  // Any answer but S_OK, success codes too, means no result code could be made.
  if (hr != S_OK) {
    // Emptying the code makes the null check below skip YorbCode. S_FALSE with a string, for
    // example, gives Result 3 and no code.
    code.Attach(nullptr);
    result = kResultNoCode;
  } else if (code.Get() != nullptr && code.View() == zogant::kNoErrorFound) {
    code.Attach(nullptr);
    result = kResultNoError;
  }
  row->AddID(1);
  if (code.Get() != nullptr)
    row->AddYorbCode(code.Utf8().c_str());
  row->AddResult(result);
  m_pCache->FillCache(std::move(row));
  BOOL ok = m_pCache->GetInstanceCount() > 0 ? TRUE : FALSE;
  gg_trace.Trace(3, kFn, "Internal", "", "Instance Count: %d", m_pCache->GetInstanceCount());
  gg_trace.Trace(3, kFn, "Leave", "Method GetData has been left.", "RetVal: %d", ok);
  return ok;
}

}  // namespace kigant
