// The property object of a managed test and the service's COM object.
#include "runwarden/CKWO_TestManager.h"

#include "handlers/SuiteFolders.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/StartPermission.h"
#include "trace/CCVeskTrace.h"
#include "trace_scope.h"

using platform::com::BstrFromWide;
using platform::com::BstrView;
using runwarden::detail::Narrow;
using runwarden::detail::TraceScope;

namespace {

// On success the caller owns the new BSTR and must free it. A failed allocation is reported as
// E_OUTOFMEMORY, so S_OK never comes with a null text.
HRESULT GetText(const char* function, const char* label, const std::wstring& value, BSTR* out) {
  TraceScope scope(4, function);
  if (out == nullptr)
    return E_POINTER;
  *out = BstrFromWide(value);
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  // A null label keeps the value out of the trace; the start time's getter passes one.
  if (label != nullptr)
    gg_trace.Trace(3, function, "Internal", label, "%s", Narrow(value.c_str()).c_str());
  return S_OK;
}

// Copies the characters into the field, so the caller keeps its BSTR and still frees it.
HRESULT PutText(const char* function, std::wstring& field, BSTR value) {
  TraceScope scope(4, function);
  field.assign(BstrView(value));
  return S_OK;
}

// T is deduced from both the field and the out pointer, so the two types must agree. The value is
// widened for the trace, so `format` must take an unsigned long whatever T is.
template <class T>
HRESULT GetNumber(const char* function, const char* label, const char* format, T value, T* out) {
  TraceScope scope(4, function);
  if (out == nullptr)
    return E_POINTER;
  *out = value;
  gg_trace.Trace(3, function, "Internal", label, format, static_cast<unsigned long>(value));
  return S_OK;
}

// Stores any number unchecked. Ranges are tested where a schedule enters the module, in its
// StartTest and when saved tests are loaded.
template <class T>
HRESULT PutNumber(const char* function, T& field, T value) {
  TraceScope scope(4, function);
  field = value;
  return S_OK;
}

// The tools' stop of HandleTools.
constexpr INT kStopTools = 3;

// Whether the caller may ask for what acts on every user's records or tools; a refusal is
// traced.
bool MayActForEveryone(const char* function) {
  if (runwarden::CallerActsForEveryone())
    return true;
  gg_trace.Trace(1, function, "Internal", "Refused to a caller who acts for itself only: ",
                 "uid %u", static_cast<unsigned>(handlers::CallingUser()));
  return false;
}

// The module's false is E_INVALIDARG for the caller, whatever its cause.
HRESULT FromBool(BOOL value) {
  // An error here need not mean that nothing changed: a stop that could not be queued returns
  // false, yet the module still takes the test off its list.
  return value ? S_OK : E_INVALIDARG;
}

// A stop, pause or resume of one test, for a caller who may ask for it of that test.
HRESULT HandleTest(DWORD client_id, BOOL (CRunwardenModule::*handle)(DWORD)) {
  // There is a current module only while a CRunwardenModule exists: its constructor registers it
  // and its destructor puts the previous one back.
  CRunwardenModule* module = CRunwardenModule::Current();
  if (module == nullptr)
    return E_UNEXPECTED;
  // This check also loads the saved tests and their owners, so it must come before the handler. An
  // id that has no owner and is neither a connected program nor a tool passes, and the handler
  // answers for it.
  if (!module->MayHandleTest(handlers::CallingUser(), client_id))
    return E_ACCESSDENIED;
  return FromBool((module->*handle)(client_id));
}

}  // namespace

// Late-bound clients reach the properties by these names and ids, so an existing id must keep its
// property.
std::span<const platform::com::DispatchEntry> CKWO_TestManager::DispatchTable() {
  using platform::com::DispProperty;
  using T = CKWO_TestManager;
  // Static because the returned span only points at the table and would otherwise dangle.
  static const platform::com::DispatchEntry table[] = {
      DispProperty<&T::get_bsTestName, &T::put_bsTestName>(L"bsTestName", 1),
      DispProperty<&T::get_bsCmdLine, &T::put_bsCmdLine>(L"bsCmdLine", 2),
      DispProperty<&T::get_ulMode, &T::put_ulMode>(L"ulMode", 3),
      DispProperty<&T::get_ulDay, &T::put_ulDay>(L"ulDay", 4),
      DispProperty<&T::get_ulTime, &T::put_ulTime>(L"ulTime", 5),
      DispProperty<&T::get_dwClientId, &T::put_dwClientId>(L"dwClientId", 6),
      DispProperty<&T::get_bsStarttime, &T::put_bsStarttime>(L"bsStarttime", 7),
  };
  return table;
}

// The caller receives a reference it must release. The object starts without a test's values; the
// module's Make fills them in through the setters.
HRESULT CKWO_TestManager::Create(IKWO_TestManager** out) {
  return platform::com::ComObject<CKWO_TestManager>::Create(IID_PPV_ARGS(out));
}

HRESULT CKWO_TestManager::get_bsTestName(BSTR* pVal) {
  return GetText("CKWO_TestManager::get_bsTestName", "get_bsTestName returned: ", m_bsTestName,
                 pVal);
}
HRESULT CKWO_TestManager::put_bsTestName(BSTR newVal) {
  return PutText("CKWO_TestManager::put_bsTestName", m_bsTestName, newVal);
}
HRESULT CKWO_TestManager::get_bsCmdLine(BSTR* pVal) {
  return GetText("CKWO_TestManager::get_bsCmdLine", "get_bsCmdLine returned: ", m_bsCmdLine, pVal);
}
HRESULT CKWO_TestManager::put_bsCmdLine(BSTR newVal) {
  return PutText("CKWO_TestManager::put_bsCmdLine", m_bsCmdLine, newVal);
}
HRESULT CKWO_TestManager::get_ulMode(ULONG* pVal) {
  return GetNumber("CKWO_TestManager::get_ulMode", "get_ulMode returned: ", "%lu", m_ulMode, pVal);
}
HRESULT CKWO_TestManager::put_ulMode(ULONG newVal) {
  return PutNumber("CKWO_TestManager::put_ulMode", m_ulMode, newVal);
}
HRESULT CKWO_TestManager::get_ulDay(ULONG* pVal) {
  return GetNumber("CKWO_TestManager::get_ulDay", "get_ulDay returned: ", "%lu", m_ulDay, pVal);
}
// The meaning depends on the mode: 0 to 6 for a weekly test, 1 to 31 for a monthly one.
HRESULT CKWO_TestManager::put_ulDay(ULONG newVal) {
  return PutNumber("CKWO_TestManager::put_ulDay", m_ulDay, newVal);
}
// For a daily, weekly or monthly test this is the second of the local day, below 86400: 02:30 is
// 9000.
HRESULT CKWO_TestManager::get_ulTime(ULONG* pVal) {
  return GetNumber("CKWO_TestManager::get_ulTime", "get_ulTime returned: ", "%lu", m_ulTime, pVal);
}
HRESULT CKWO_TestManager::put_ulTime(ULONG newVal) {
  return PutNumber("CKWO_TestManager::put_ulTime", m_ulTime, newVal);
}
// Traced in hex because the module's number for the test sits above the low byte: number 3 is 3 <<
// 8 = 768, shown as 0x00000300.
HRESULT CKWO_TestManager::get_dwClientId(DWORD* pVal) {
  return GetNumber("CKWO_TestManager::get_dwClientId", "get_dwClientId returned: ", "0x%08lX",
                   m_dwClientId, pVal);
}
HRESULT CKWO_TestManager::put_dwClientId(DWORD newVal) {
  return PutNumber("CKWO_TestManager::put_dwClientId", m_dwClientId, newVal);
}
HRESULT CKWO_TestManager::get_bsStarttime(BSTR* pVal) {
  return GetText("CKWO_TestManager::get_bsStarttime", nullptr, m_bsStarttime, pVal);
}
// The module writes this at the start and again at each scheduled run, as CIM datetime text.
HRESULT CKWO_TestManager::put_bsStarttime(BSTR newVal) {
  return PutText("CKWO_TestManager::put_bsStarttime", m_bsStarttime, newVal);
}

// ---- CCKWO_Runwarden ----------------------------------------------------------------------

HRESULT CCKWO_Runwarden::StartTest(BSTR par_lpszTestname, BSTR par_lpszCmdLine, UINT par_uiMode,
                                   UINT par_uiDay, UINT par_uiTime, DWORD* par_dwClientID) {
  CRunwardenModule* module = CRunwardenModule::Current();
  if (module == nullptr)
    return E_UNEXPECTED;
  // The permission check and the start both read these copies up to the first null character, so
  // the text that was checked is the text that is started.
  std::wstring name(BstrView(par_lpszTestname));
  std::wstring cmd_line(BstrView(par_lpszCmdLine));
  // Decided before anything is started or written: a refused start leaves no record and uses
  // no client id.
  if (!runwarden::CallerMayStart(Narrow(name.c_str()), Narrow(cmd_line.c_str()))) {
    // 0 is no valid client id, so a refused caller cannot take a leftover value for a test.
    if (par_dwClientID != nullptr)
      *par_dwClientID = 0;
    return E_ACCESSDENIED;
  }
  // The module's HRESULT goes back unchanged, so the caller can tell a full id range from a bad
  // argument. The id may be set even when the start fails, so success must be judged by the
  // HRESULT.
  return module->StartTest(name.c_str(), cmd_line.c_str(), par_uiMode, par_uiDay, par_uiTime,
                           par_dwClientID);
}

HRESULT CCKWO_Runwarden::StopTest(DWORD par_dwClientID) {
  return HandleTest(par_dwClientID, &CRunwardenModule::StopTest);
}

HRESULT CCKWO_Runwarden::PauseTest(DWORD par_dwClientID) {
  return HandleTest(par_dwClientID, &CRunwardenModule::PauseTest);
}

HRESULT CCKWO_Runwarden::ResumeTest(DWORD par_dwClientID) {
  return HandleTest(par_dwClientID, &CRunwardenModule::ResumeTest);
}

// Counts scheduled and immediate tests, but not the tools.
HRESULT CCKWO_Runwarden::GetTestCount(INT* par_piTestCount) {
  CRunwardenModule* module = CRunwardenModule::Current();
  return module == nullptr ? E_UNEXPECTED : FromBool(module->GetTestCount(par_piTestCount));
}

// The index is a position in the current list: with three tests, 0 to 2 are valid and 3 gives
// E_INVALIDARG. Positions shift when a test leaves. The object returned is a copy, so setting its
// properties does not reschedule the test.
HRESULT CCKWO_Runwarden::GetTestInfo(INT par_iIndex, IKWO_TestManager** par_pUnknown) {
  CRunwardenModule* module = CRunwardenModule::Current();
  if (module == nullptr)
    return E_UNEXPECTED;
  if (par_pUnknown == nullptr)
    return E_INVALIDARG;
  *par_pUnknown = nullptr;
  return FromBool(module->GetTestInfo(par_iIndex, par_pUnknown));
}

HRESULT CCKWO_Runwarden::HandleTools(INT iCmd) {
  CRunwardenModule* module = CRunwardenModule::Current();
  if (module == nullptr)
    return E_UNEXPECTED;
  // The tools serve every user's runs: a start, pause or resume goes with a caller's own tests,
  // their stop ends what others' runs rely on.
  if (iCmd == kStopTools && !MayActForEveryone("CCKWO_Runwarden::HandleTools"))
    return E_ACCESSDENIED;
  // False also when no tool needed handling, such as a stop while none is connected, so the caller
  // then gets E_INVALIDARG.
  return FromBool(module->HandleToolsInstances(iCmd));
}

HRESULT CCKWO_Runwarden::Cleanup() {
  CRunwardenModule* module = CRunwardenModule::Current();
  if (module == nullptr)
    return E_UNEXPECTED;
  // Deletes every user's records.
  if (!MayActForEveryone("CCKWO_Runwarden::Cleanup"))
    return E_ACCESSDENIED;
  // True needs at least one class deleted without error and both instance counters reset. A
  // failure can therefore follow a deletion that went through.
  return FromBool(module->Cleanup());
}
