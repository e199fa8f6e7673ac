// Proxies and stubs of the service's interfaces, and the service start of an activation.
#include <mutex>

#include "platform/scm.h"
#include "runwarden/RunwardenInterfaces.h"

namespace {

using platform::com::InterfaceProxy;
using platform::com::Stub;
using platform::com::StubMethod;

// Method numbers are the interface's slots after IUnknown, from 0.
class TestManagerProxy : public InterfaceProxy<IKWO_TestManager> {
 public:
  using InterfaceProxy::InterfaceProxy;
  // Getters pass through Get and setters go straight to Remote, each with its method number. The
  // number picks the entry of kTestManagerStub on the other side: get_ulDay sends 6, and the
  // seventh entry there is its stub.
  HRESULT get_bsTestName(BSTR* pVal) override {
    return Get<&IKWO_TestManager::get_bsTestName>(0, pVal);
  }
  HRESULT put_bsTestName(BSTR newVal) override {
    return Remote<&IKWO_TestManager::put_bsTestName>(1, newVal);
  }
  HRESULT get_bsCmdLine(BSTR* pVal) override {
    return Get<&IKWO_TestManager::get_bsCmdLine>(2, pVal);
  }
  HRESULT put_bsCmdLine(BSTR newVal) override {
    return Remote<&IKWO_TestManager::put_bsCmdLine>(3, newVal);
  }
  HRESULT get_ulMode(ULONG* pVal) override { return Get<&IKWO_TestManager::get_ulMode>(4, pVal); }
  HRESULT put_ulMode(ULONG newVal) override {
    return Remote<&IKWO_TestManager::put_ulMode>(5, newVal);
  }
  HRESULT get_ulDay(ULONG* pVal) override { return Get<&IKWO_TestManager::get_ulDay>(6, pVal); }
  HRESULT put_ulDay(ULONG newVal) override {
    return Remote<&IKWO_TestManager::put_ulDay>(7, newVal);
  }
  HRESULT get_ulTime(ULONG* pVal) override { return Get<&IKWO_TestManager::get_ulTime>(8, pVal); }
  HRESULT put_ulTime(ULONG newVal) override {
    return Remote<&IKWO_TestManager::put_ulTime>(9, newVal);
  }
  HRESULT get_dwClientId(DWORD* pVal) override {
    return Get<&IKWO_TestManager::get_dwClientId>(10, pVal);
  }
  HRESULT put_dwClientId(DWORD newVal) override {
    return Remote<&IKWO_TestManager::put_dwClientId>(11, newVal);
  }
  HRESULT get_bsStarttime(BSTR* pVal) override {
    return Get<&IKWO_TestManager::get_bsStarttime>(12, pVal);
  }
  HRESULT put_bsStarttime(BSTR newVal) override {
    return Remote<&IKWO_TestManager::put_bsStarttime>(13, newVal);
  }

 private:
  // The object answers a null out pointer with E_POINTER; so does its proxy, without a call.
  template <auto Method, class T>
  HRESULT Get(ULONG method, T* out) {
    if (out == nullptr)
      return E_POINTER;
    return Remote<Method>(method, out);
  }
};

// The position in this table is the method number that TestManagerProxy sends. Two entries swapped
// by mistake may go unnoticed, since get_bsTestName and get_bsCmdLine, for example, have the same
// parameter types. A new method needs its number in the proxy and its entry here at the same
// place.
const StubMethod kTestManagerStub[] = {
    &Stub<&IKWO_TestManager::get_bsTestName>,  &Stub<&IKWO_TestManager::put_bsTestName>,
    &Stub<&IKWO_TestManager::get_bsCmdLine>,   &Stub<&IKWO_TestManager::put_bsCmdLine>,
    &Stub<&IKWO_TestManager::get_ulMode>,      &Stub<&IKWO_TestManager::put_ulMode>,
    &Stub<&IKWO_TestManager::get_ulDay>,       &Stub<&IKWO_TestManager::put_ulDay>,
    &Stub<&IKWO_TestManager::get_ulTime>,      &Stub<&IKWO_TestManager::put_ulTime>,
    &Stub<&IKWO_TestManager::get_dwClientId>,  &Stub<&IKWO_TestManager::put_dwClientId>,
    &Stub<&IKWO_TestManager::get_bsStarttime>, &Stub<&IKWO_TestManager::put_bsStarttime>,
};

// Caller's side of ICKWO_Runwarden. Methods 1 to 6 are marshalled by Remote from their parameter
// types; StartTest and Cleanup have hand-written partners in StartTestStub and CleanupStub, and
// the two halves of such a pair must change together.
class RunwardenProxy : public InterfaceProxy<ICKWO_Runwarden> {
 public:
  using InterfaceProxy::InterfaceProxy;
  // Written by hand: the service gives the client id also with a start that failed (its record
  // of that start goes by it), and the id comes back with the failure.
  HRESULT StartTest(BSTR par_lpszTestname, BSTR par_lpszCmdLine, UINT par_uiMode, UINT par_uiDay,
                    UINT par_uiTime, DWORD* par_dwClientID) override {
    // Cleared before the call, so the caller reads 0 when no id comes back.
    if (par_dwClientID != nullptr)
      *par_dwClientID = 0;
    platform::com::ProxyCall call = BeginCall(0);
    // StartTestStub reads in exactly this order: two strings, then mode, day and time as 32-bit
    // numbers.
    call.in().Bstr(par_lpszTestname);
    call.in().Bstr(par_lpszCmdLine);
    call.in().U32(par_uiMode);
    call.in().U32(par_uiDay);
    call.in().U32(par_uiTime);
    HRESULT hr = call.Invoke();
    // Read whatever `hr` says, because the stub writes the id for a failed start too.
    const DWORD id = call.out().U32();
    // If the reply held no id, the 0 set at the start stays.
    if (call.out().ok() && par_dwClientID != nullptr)
      *par_dwClientID = id;
    return hr;
  }
  HRESULT StopTest(DWORD par_dwClientID) override {
    return Remote<&ICKWO_Runwarden::StopTest>(1, par_dwClientID);
  }
  HRESULT PauseTest(DWORD par_dwClientID) override {
    return Remote<&ICKWO_Runwarden::PauseTest>(2, par_dwClientID);
  }
  HRESULT ResumeTest(DWORD par_dwClientID) override {
    return Remote<&ICKWO_Runwarden::ResumeTest>(3, par_dwClientID);
  }
  HRESULT GetTestCount(INT* par_piTestCount) override {
    // The stub always hands the object a place to write to; a null pointer is refused here as
    // the object refuses it.
    if (par_piTestCount == nullptr)
      return E_INVALIDARG;
    return Remote<&ICKWO_Runwarden::GetTestCount>(4, par_piTestCount);
  }
  HRESULT GetTestInfo(INT par_iIndex, IKWO_TestManager** par_pUnknown) override {
    // Refused before a call is made, as in GetTestCount.
    if (par_pUnknown == nullptr)
      return E_INVALIDARG;
    return Remote<&ICKWO_Runwarden::GetTestInfo>(5, par_iIndex, par_pUnknown);
  }
  HRESULT HandleTools(INT iCmd) override { return Remote<&ICKWO_Runwarden::HandleTools>(6, iCmd); }
  // Written by hand: the marshalling by parameter types needs at least one parameter.
  HRESULT Cleanup() override {
    // Method 7 is the last entry of kRunwardenStub. Nothing is written to the call, and
    // CleanupStub insists on that.
    platform::com::ProxyCall call = BeginCall(7);
    return call.Invoke();
  }
};

// Object's side of StartTest: unpacks the arguments, calls the object and sends back the id beside
// the HRESULT.
HRESULT StartTestStub(IUnknown* object, platform::com::CallReader& in,
                      platform::com::CallWriter& out) {
  platform::com::ComBstr name, command;
  // The holders own the strings read from the call, so they are released on each way out, the
  // refusal below included.
  name.Attach(in.Bstr());
  command.Attach(in.Bstr());
  const UINT mode = in.U32();
  const UINT day = in.U32();
  const UINT time = in.U32();
  // Arguments that are cut short or followed by further data are refused before the object is
  // called.
  if (!in.ok() || !in.AtEnd())
    return RPC_E_INVALID_DATA;
  DWORD id = 0;
  HRESULT hr =
      static_cast<ICKWO_Runwarden*>(object)->StartTest(name, command, mode, day, time, &id);
  // Written on success and failure alike, since the proxy reads an id in both cases; it is 0 if
  // the object set none.
  out.U32(id);
  return hr;
}

HRESULT CleanupStub(IUnknown* object, platform::com::CallReader& in, platform::com::CallWriter&) {
  // The method has no parameters, so any data in the call means that the two sides disagree.
  if (!in.ok() || !in.AtEnd())
    return RPC_E_INVALID_DATA;
  return static_cast<ICKWO_Runwarden*>(object)->Cleanup();
}

// Ordered by the method numbers of RunwardenProxy: StartTest is 0 and Cleanup is 7. The
// hand-written stubs stand at the same places as their proxy methods.
const StubMethod kRunwardenStub[] = {
    &StartTestStub,                        &Stub<&ICKWO_Runwarden::StopTest>,
    &Stub<&ICKWO_Runwarden::PauseTest>,    &Stub<&ICKWO_Runwarden::ResumeTest>,
    &Stub<&ICKWO_Runwarden::GetTestCount>, &Stub<&ICKWO_Runwarden::GetTestInfo>,
    &Stub<&ICKWO_Runwarden::HandleTools>,  &CleanupStub,
};

// A service that runs already is what the activation wanted.
HRESULT StartServiceForActivation(const std::string& service_name) {
  DWORD rc = platform::scm::Start(service_name);
  if (rc == ERROR_SUCCESS || rc == ERROR_SERVICE_ALREADY_RUNNING)
    return S_OK;
  return HRESULT_FROM_WIN32(rc);
}

}  // namespace

// The once flag makes repeated calls harmless, and a second thread waits until the first has
// finished. Run calls this before it registers the class objects, so the marshallers are in place
// when the first client arrives.
void RegisterRunwardenInterfaces() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Ties together the interface id, the maker of the caller's proxy and the stub table; proxy
    // and table must belong to the same interface.
    platform::com::RegisterMarshaller({&platform::com::IidOf<IKWO_TestManager>(),
                                       &platform::com::MakeProxy<TestManagerProxy>,
                                       kTestManagerStub});
    platform::com::RegisterMarshaller({&platform::com::IidOf<ICKWO_Runwarden>(),
                                       &platform::com::MakeProxy<RunwardenProxy>, kRunwardenStub});
    platform::com::SetServiceStarter(&StartServiceForActivation);
  });
}
