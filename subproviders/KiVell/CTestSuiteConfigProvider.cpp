// The bridge of CKWO_TestSuiteConfig to the test suite configuration handler.
#include "CTestSuiteConfigProvider.h"

#include "cclib/CCAssembly.h"
#include "cclib/CCImpersonateClient.h"
#include "subproviders/SubproviderModule.h"
#include "trace/CCVeskTrace.h"

namespace kivell {

using platform::com::ComBstr;
using platform::com::ComPtr;
using subproviders::CInstanceClass;
using subproviders::HRF;
using subproviders::MethodCall;
using subproviders::MethodSpec;
using subproviders::MethodTarget;

namespace {

// Fills the cache with suite configuration rows and passes selection and run control on to the
// handler. Init stores the assembly and opens the connection, which creates the handler through
// CreateHandler. GetData decides for each calling user whether the cached rows still serve or
// ReadRows must walk files, tools and languages again. The ID that ReadRows gives a row, together
// with its ConfigFile, is what ChangeSelection later sends back to the handler. RunMethod picks
// the method by its position in the table below. Calls to the handler run inside an AsClient
// scope.
constexpr MethodSpec kMethods[] = {
    {"IsRunning", MethodTarget::kClass},
    {"Pause", MethodTarget::kClass},
    {"Resume", MethodTarget::kClass},
    {"Select", MethodTarget::kInstance, true},
    {"Start", MethodTarget::kClass, true},
    {"Stop", MethodTarget::kClass},
    {"Unselect", MethodTarget::kInstance, true},
};
// Must keep the order of kMethods, because RunMethod switches on an index into that table: Select
// is entry 3 and kSelect is 3. A method added to one has to be added at the same place in the
// other.
enum MethodIndex : std::size_t { kIsRunning, kPause, kResume, kSelect, kStart, kStop, kUnselect };

constexpr const char* kClass = "CTestSuiteConfigProvider";

std::string Fn(const char* method) {
  return std::string(kClass) + "::" + method;
}

void Enter(const char* method) {
  std::string text = std::string("Method ") + method + " has been entered.";
  gg_trace.Trace(3, Fn(method).c_str(), "Enter", text.c_str(), "");
}

void Leave(const char* method, BOOL result) {
  std::string text = std::string("Method ") + method + " has been left.";
  gg_trace.Trace(3, Fn(method).c_str(), "Leave", text.c_str(), "RetVal: %d", result);
}

// The handler's VARIANT_BOOL answers are 1 and 0; any other nonzero value counts as true too.
bool IsTrue(VARIANT_BOOL value) {
  return value != VARIANT_FALSE;
}

// Client impersonation around one handler call.
class AsClient {
 public:
  // Impersonation lasts as long as the object, so the early returns in ReadRows revert it too. The
  // extra braces around calls elsewhere end it before the result is traced.
  AsClient() { impersonation_.ImpersonateClient(); }
  ~AsClient() { impersonation_.RevertToSelf(); }
  AsClient(const AsClient&) = delete;
  AsClient& operator=(const AsClient&) = delete;

 private:
  CCImpersonateClient impersonation_;
};

}  // namespace

// The connection creates the handler through this lambda, which needs m_pAssembly. Until Init has
// set that, CreateHandler answers E_POINTER.
CTestSuiteConfigProvider::CTestSuiteConfigProvider()
    : CHandlerProvider(kNames), m_spTestSuiteConfigHandler([this](ComPtr<ITestSuiteConfig>* out) {
        return CreateHandler(out);
      }) {}

CTestSuiteConfigProvider::~CTestSuiteConfigProvider() {
  // Lets go of the handler while the other members still exist; their destruction starts only
  // after this body.
  m_spTestSuiteConfigHandler.Reset();
}

HRESULT CTestSuiteConfigProvider::CreateHandler(ComPtr<ITestSuiteConfig>* out) {
  ITestSuiteConfig* handler = nullptr;
  HRESULT hr = m_pAssembly != nullptr ? m_pAssembly->CoCreateInstance(zovell::kViProgId, &handler,
                                                                      nullptr, CLSCTX_LOCAL_SERVER)
                                      : E_POINTER;
  // The assembly hands out a usable handler also when it refused the context; it is kept.
  out->Attach(handler);
  // Nothing sets this back to false, so HasHandler() stays true even if a later attempt to make
  // the handler fails.
  if (handler != nullptr)
    m_bHandlerMade = true;
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn("Init").c_str(), "Internal",
                   "m_pAssembly->CoCreateInstance((ZoVell.TestSuiteConfig) failed!", "hr: 0x%08X",
                   static_cast<unsigned>(hr));
  }
  return hr;
}

BOOL CTestSuiteConfigProvider::Init(CCAssembly* pAssembly) {
  Enter("Init");
  m_pAssembly = pAssembly;
  // Covers the rest of Init, so the registration and the opening of the connection both run as the
  // client.
  AsClient client;
  // The handler's interfaces cross into its process through the marshallers of zovell_ps.
  zovell::RegisterTestSuiteConfigMarshallers();
  BOOL ok = SUCCEEDED(m_spTestSuiteConfigHandler.Open()) ? TRUE : FALSE;
  Leave("Init", ok);
  return ok;
}

BOOL CTestSuiteConfigProvider::GetData() {
  Enter("GetData");
  // Each caller's rows are read once for the life of the object, unless a suite file could not
  // be read then: it may have been repaired since. The cache holds the caller's own rows.
  const uid_t caller = subproviders::CallingUser();
  bool complete = false;
  {
    std::lock_guard lock(m_IncompleteMutex);
    // A user who has never filled the cache is not in the set and counts as complete here; the
    // instance count tested below is what makes the first read happen.
    complete = m_Incomplete.count(caller) == 0;
  }
  // Both conditions are needed. An earlier fill that gave no rows leaves the count at 0, so the
  // handler is asked again.
  if (m_pCache->GetInstanceCount() > 0 && complete) {
    gg_trace.Trace(3, Fn("GetData").c_str(), "Internal", "", "Instance Count: %d",
                   m_pCache->GetInstanceCount());
    Leave("GetData", TRUE);
    return TRUE;
  }
  m_pCache->Invalidate();
  bool read_all = true;
  BOOL ok = ReadRows(&read_all);
  {
    std::lock_guard lock(m_IncompleteMutex);
    // The mark follows read_all alone, even when ReadRows failed. A failed fill needs no mark: its
    // rows are dropped below, and the count of 0 forces the next read.
    if (read_all)
      m_Incomplete.erase(caller);
    else
      m_Incomplete.insert(caller);
  }
  // A fill that failed part way is not kept: the next request asks the handler again.
  if (!ok)
    m_pCache->Invalidate();
  gg_trace.Trace(3, Fn("GetData").c_str(), "Internal", "", "Instance Count: %d",
                 m_pCache->GetInstanceCount());
  Leave("GetData", ok);
  return ok;
}

BOOL CTestSuiteConfigProvider::ReadRows(bool* pbReadAll) {
  // This reference of its own keeps the handler object alive for the whole walk, whatever the
  // connection does meanwhile.
  ComPtr<ITestSuiteConfig> held = m_spTestSuiteConfigHandler.Get();
  ITestSuiteConfig* handler = held.Get();
  if (handler == nullptr)
    return FALSE;
  AsClient client;
  // Runs on through all files, tools and languages. If the first file has two tools in two
  // languages each, its rows get 1 to 4 and the next file starts at 5. A WORD has 16 bits, so the
  // numbers are unique up to 65535 rows.
  WORD row_number = 1;
  if (HRF(handler->ResetConfigFileList(), "m_spTestSuiteConfigHandler->ResetConfigFileList()"))
    return FALSE;
  for (;;) {
    VARIANT_BOOL more_files = VARIANT_FALSE;
    const HRESULT next = handler->GetNextConfigFile(&more_files);
    if (HRF(next, "m_spTestSuiteConfigHandler->GetNextConfigFile()"))
      return FALSE;
    // S_FALSE is a success code, so HRF lets it through. The walk goes on as more_files says, and
    // only the caller's completeness flag changes.
    if (next == S_FALSE) {
      gg_trace.Trace(2, "CTestSuiteConfigProvider::GetData", "Internal",
                     "a suite file could not be read: its rows are read again next time", "");
      *pbReadAll = false;
    }
    if (!IsTrue(more_files))
      break;
    if (HRF(handler->ResetToolList(), "m_spTestSuiteConfigHandler->ResetToolList()"))
      return FALSE;
    for (;;) {
      VARIANT_BOOL more_tools = VARIANT_FALSE;
      if (HRF(handler->GetNextTool(&more_tools), "m_spTestSuiteConfigHandler->GetNextTool()"))
        return FALSE;
      if (!IsTrue(more_tools))
        break;
      if (HRF(handler->ResetLangData(), "m_spTestSuiteConfigHandler->ResetLangData()"))
        return FALSE;
      // Unlike the two outer levels, this call delivers the values together with the flag, so
      // more_rows must be tested before the values are used. The call that reports the end adds no
      // row.
      for (;;) {
        ComBstr config_file, suite, type, tool, level, area, description, lang;
        ULONG cycles = 0;
        VARIANT_BOOL selected = VARIANT_FALSE;
        VARIANT_BOOL more_rows = VARIANT_FALSE;
        if (HRF(handler->GetNextLangData(&config_file, &suite, &type, &tool, &level, &cycles,
                                         &selected, &area, &description, &lang, &more_rows),
                "m_spTestSuiteConfigHandler->GetNextLangData()")) {
          return FALSE;
        }
        if (!IsTrue(more_rows))
          break;
        auto row = std::make_shared<CTestSuiteConfigClass>();
        row->AddID(row_number);
        row->AddConfigFile(config_file.Utf8().c_str());
        row->AddTestSuite(suite.Utf8().c_str());
        row->AddRunType(type.Utf8().c_str());
        row->AddToolName(tool.Utf8().c_str());
        // These copies own the text and end in a null character, as the const wchar_t* parameters
        // need.
        std::wstring area_text(area.View()), description_text(description.View());
        row->AddTestArea(area_text.c_str());
        row->AddDescription(description_text.c_str());
        row->AddLang(lang.Utf8().c_str());
        row->AddLevel(level.Utf8().c_str());
        row->AddCycles(static_cast<LONG>(cycles));
        row->AddSelected(IsTrue(selected) ? TRUE : FALSE);
        // The row has been moved from after this, so the SetID call below works with row_number
        // instead.
        m_pCache->FillCache(std::move(row));
        // The handler records the number with the tool in its working copy of the file.
        VARIANT_BOOL numbered = VARIANT_FALSE;
        if (HRF(handler->SetID(row_number, &numbered), "m_spTestSuiteConfigHandler->SetID(%d)",
                static_cast<int>(row_number))) {
          return FALSE;
        }
        ++row_number;
      }
    }
    // Runs once for each file, after its last tool and before the walk moves on, so that the
    // numbers set above are saved with the file they belong to.
    if (HRF(handler->SaveConfigFile(), "m_spTestSuiteConfigHandler->SaveConfigFile()"))
      return FALSE;
  }
  return TRUE;
}

BOOL CTestSuiteConfigProvider::IsRunning(LONG* plRunning, CInstanceClass*) {
  Enter("IsRunning");
  // A handler that fails without answering counts as running.
  *plRunning = 1;
  // Starts as true, so a handler that succeeds without writing its answer also counts as running.
  VARIANT_BOOL running = VARIANT_TRUE;
  HRESULT hr;
  {
    AsClient client;
    hr = m_spTestSuiteConfigHandler.Invoke(
        "CTestSuiteConfigProvider::IsRunning",
        [&](ITestSuiteConfig* handler) { return handler->IsRunning(&running); });
  }
  // Accepts every success code, while the return value asks for exactly S_OK. With S_FALSE and an
  // answer of 0, *plRunning becomes 0 and the method still returns FALSE.
  if (SUCCEEDED(hr))
    *plRunning = static_cast<LONG>(running);
  BOOL ok = hr == S_OK ? TRUE : FALSE;
  Leave("IsRunning", ok);
  return ok;
}

BOOL CTestSuiteConfigProvider::Simple(const char* method, HRESULT (ITestSuiteConfig::*call)()) {
  Enter(method);
  HRESULT hr;
  {
    AsClient client;
    // The pointer to member lets Pause, Resume and Stop share this path; a handler method that
    // takes parameters needs a call of its own, as in Start.
    hr = m_spTestSuiteConfigHandler.Invoke(
        Fn(method).c_str(), [call](ITestSuiteConfig* handler) { return (handler->*call)(); });
  }
  BOOL ok = hr == S_OK ? TRUE : FALSE;
  Leave(method, ok);
  return ok;
}

BOOL CTestSuiteConfigProvider::Pause(CInstanceClass*) {
  return Simple("Pause", &ITestSuiteConfig::Pause);
}

BOOL CTestSuiteConfigProvider::Resume(CInstanceClass*) {
  return Simple("Resume", &ITestSuiteConfig::Resume);
}

BOOL CTestSuiteConfigProvider::Stop(CInstanceClass*) {
  return Simple("Stop", &ITestSuiteConfig::Stop);
}

BOOL CTestSuiteConfigProvider::Start(const char* szConfigFile, const char* szTestSuite) {
  Enter("Start");
  // Both texts are taken as UTF-8 and converted before the impersonation starts.
  ComBstr config_file = ComBstr::FromUtf8(szConfigFile);
  ComBstr suite = ComBstr::FromUtf8(szTestSuite);
  HRESULT hr;
  {
    AsClient client;
    hr = m_spTestSuiteConfigHandler.Invoke(
        "CTestSuiteConfigProvider::Start",
        [&](ITestSuiteConfig* handler) { return handler->Start(config_file, suite); });
  }
  BOOL ok = hr == S_OK ? TRUE : FALSE;
  Leave("Start", ok);
  return ok;
}

BOOL CTestSuiteConfigProvider::ChangeSelection(CInstanceClass* pInstance, bool bSelect) {
  const char* method = bSelect ? "Select" : "Unselect";
  Enter(method);
  LONG id = 0;
  std::string config_file;
  // The order matters: Selected is changed only after ID and ConfigFile have been read, so a row
  // lacking either stays as it was and the handler is not called. The cast relies on the instance
  // being a CTestSuiteConfigClass.
  if (pInstance == nullptr || !pInstance->GetLong("ID", &id) ||
      !pInstance->GetText("ConfigFile", &config_file) ||
      !static_cast<CTestSuiteConfigClass*>(pInstance)->AddSelected(bSelect ? TRUE : FALSE)) {
    Leave(method, FALSE);
    return FALSE;
  }
  ComBstr file = ComBstr::FromUtf8(config_file);
  HRESULT hr;
  {
    AsClient client;
    hr = m_spTestSuiteConfigHandler.Invoke(Fn(method).c_str(), [&](ITestSuiteConfig* handler) {
      // The ID is the number that ReadRows gave the row and recorded through SetID, so the handler
      // can find the tool by it within that file.
      return bSelect ? handler->Select(static_cast<ULONG>(id), file)
                     : handler->Unselect(static_cast<ULONG>(id), file);
    });
  }
  std::string call = std::string("m_spTestSuiteConfigHandler->") + method;
  if (FAILED(hr)) {
    gg_trace.Trace(1, Fn(method).c_str(), "Internal", call.c_str(),
                   "(%d, %s) failed: 0x%08x, hReturn: 0x%08x", static_cast<int>(id),
                   config_file.c_str(), static_cast<unsigned>(GetLastError()),
                   static_cast<unsigned>(hr));
  } else {
    gg_trace.Trace(3, Fn(method).c_str(), "Internal", call.c_str(), "() successfull ");
  }
  BOOL ok = hr == S_OK ? TRUE : FALSE;
  Leave(method, ok);
  return ok;
}

BOOL CTestSuiteConfigProvider::Select(CInstanceClass* pInstance) {
  return ChangeSelection(pInstance, true);
}

BOOL CTestSuiteConfigProvider::Unselect(CInstanceClass* pInstance) {
  return ChangeSelection(pInstance, false);
}

std::span<const MethodSpec> CTestSuiteConfigProvider::Methods() const {
  return kMethods;
}

HRESULT CTestSuiteConfigProvider::RunMethod(std::size_t index, MethodCall& call) {
  BOOL ok = FALSE;
  switch (index) {
    case kIsRunning: {
      LONG running = 1;
      ok = IsRunning(&running, call.instance());
      // Set even when the call failed, with running still 1 if the handler gave no answer. It
      // comes before ReturnValue because outputs are kept in the order of the method's signature.
      call.OutBool("IsRunning", running != 0);
      break;
    }
    case kStart: {
      std::string config_file, suite;
      HRESULT hr = call.InText("ConfigFile", &config_file);
      if (SUCCEEDED(hr))
        hr = call.InText("TestSuite", &suite);
      // A bad parameter ends the call with its own failure code, before the handler is asked and
      // without a ReturnValue.
      if (FAILED(hr))
        return hr;
      ok = Start(config_file.c_str(), suite.c_str());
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
    case kSelect:
      ok = Select(call.instance());
      break;
    case kUnselect:
      ok = Unselect(call.instance());
      break;
    default:
      return WBEM_E_NOT_SUPPORTED;
  }
  // A handler that did not answer S_OK does not fail the method call: the caller gets S_OK with
  // ReturnValue false.
  call.OutBool("ReturnValue", ok != FALSE);
  return S_OK;
}

}  // namespace kivell
