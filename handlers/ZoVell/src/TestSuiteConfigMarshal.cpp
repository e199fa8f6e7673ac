// Proxies and stubs of ITestSuiteConfig and IComponentInit, and the dispatch table of
// ITestSuiteConfig. The library is never unloaded once loaded, because the process's marshaller
// registry keeps pointers into it.
#include "cclib/IComponentInit.h"
#include "platform/com/remote.h"
#include "zovell/ITestSuiteConfig.h"

namespace zovell {

// Connects calls on ITestSuiteConfig and IComponentInit made in one process to the object in
// another. A proxy method sends its method number and arguments, and on the other side the stub at
// that position in the interface's stub array calls the real method. Calls by name go through the
// dispatch table first and then take the same path. Proxy numbers and stub positions must
// therefore agree, while dispatch ids run one higher: IsRunning has id 15 but method number 14.
// Registration ties each interface id to its proxy maker and stub array.
std::span<const platform::com::DispatchEntry> TestSuiteConfigDispatchTable() {
  using platform::com::DispMethod;
  // Static because the returned span only points into the array, which has to outlive the call.
  // VT_BOOL marks the methods whose last parameter is the VARIANT_BOOL ReturnValue; entries
  // without it have no result to hand back.
  static const platform::com::DispatchEntry table[] = {
      DispMethod<&ITestSuiteConfig::ResetConfigFileList>(L"ResetConfigFileList", 1),
      DispMethod<&ITestSuiteConfig::GetNextConfigFile>(L"GetNextConfigFile", 2, VT_BOOL),
      DispMethod<&ITestSuiteConfig::ResetToolList>(L"ResetToolList", 3),
      DispMethod<&ITestSuiteConfig::GetNextTool>(L"GetNextTool", 4, VT_BOOL),
      DispMethod<&ITestSuiteConfig::ResetLangData>(L"ResetLangData", 5),
      DispMethod<&ITestSuiteConfig::GetNextLangData>(L"GetNextLangData", 6, VT_BOOL),
      DispMethod<&ITestSuiteConfig::SetID>(L"SetID", 7, VT_BOOL),
      DispMethod<&ITestSuiteConfig::Select>(L"Select", 8),
      DispMethod<&ITestSuiteConfig::Unselect>(L"Unselect", 9),
      DispMethod<&ITestSuiteConfig::SaveConfigFile>(L"SaveConfigFile", 10),
      DispMethod<&ITestSuiteConfig::Start>(L"Start", 11),
      DispMethod<&ITestSuiteConfig::Stop>(L"Stop", 12),
      DispMethod<&ITestSuiteConfig::Pause>(L"Pause", 13),
      DispMethod<&ITestSuiteConfig::Resume>(L"Resume", 14),
      DispMethod<&ITestSuiteConfig::IsRunning>(L"IsRunning", 15, VT_BOOL),
  };
  return table;
}

namespace {

using platform::com::CallReader;
using platform::com::CallWriter;
using platform::com::InterfaceProxy;
using platform::com::Stub;
using platform::com::StubMethod;

// Methods without parameters carry an empty frame each way; they are written by hand, since the
// type-driven marshalling has nothing to do for them.
template <HRESULT (ITestSuiteConfig::*Method)()>
HRESULT NoParameterStub(IUnknown* object, CallReader& in, CallWriter&) {
  // Rejects a request that failed to read or still holds data, before the method runs, so a caller
  // that sent arguments to a parameterless method causes no side effect.
  if (!in.ok() || !in.AtEnd())
    return RPC_E_INVALID_DATA;
  // The cast is unchecked: object has to be the ITestSuiteConfig pointer of the interface under
  // which this stub is registered.
  return (static_cast<ITestSuiteConfig*>(object)->*Method)();
}

// Method numbers are the slots after IDispatch, from 0. Late-bound calls on the proxy run
// through the same table as on the server and end in the proxy's own methods.
class TestSuiteConfigProxy : public InterfaceProxy<ITestSuiteConfig> {
 public:
  using InterfaceProxy::InterfaceProxy;

  HRESULT GetTypeInfoCount(UINT* count) override {
    // Zero matches GetTypeInfo, which has no type information to give.
    if (count == nullptr)
      return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    // Clears the output even though the call fails, so the caller is not left with an
    // indeterminate pointer.
    if (info != nullptr)
      *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Names are looked up in this process's own table; iid and locale are ignored.
    return platform::com::DispatchGetIDsOfNames(TestSuiteConfigDispatchTable(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT* arg_error) override {
    // The table's member pointers are virtual, so they land in the overrides below: id 15 calls
    // IsRunning here, which then sends method 14. The EXCEPINFO is left untouched, so failures
    // show only in the HRESULT and arg_error.
    return platform::com::DispatchInvoke(TestSuiteConfigDispatchTable(),
                                         static_cast<IDispatch*>(this), id, flags, params, result,
                                         arg_error);
  }

  HRESULT ResetConfigFileList() override { return Call(0); }
  HRESULT GetNextConfigFile(VARIANT_BOOL* ReturnValue) override {
    return Remote<&ITestSuiteConfig::GetNextConfigFile>(1, ReturnValue);
  }
  HRESULT ResetToolList() override { return Call(2); }
  HRESULT GetNextTool(VARIANT_BOOL* ReturnValue) override {
    return Remote<&ITestSuiteConfig::GetNextTool>(3, ReturnValue);
  }
  HRESULT ResetLangData() override { return Call(4); }
  HRESULT GetNextLangData(BSTR* bstrConfigFile, BSTR* bstrTestSuite, BSTR* bstrType,
                          BSTR* bstrToolName, BSTR* bstrLevel, ULONG* ulCycles,
                          VARIANT_BOOL* fSelected, BSTR* bstrToolArea, BSTR* bstrDescription,
                          BSTR* bstrLang, VARIANT_BOOL* ReturnValue) override {
    // The arguments follow the interface's declared order; the marshalling is derived from the
    // method's type.
    return Remote<&ITestSuiteConfig::GetNextLangData>(
        5, bstrConfigFile, bstrTestSuite, bstrType, bstrToolName, bstrLevel, ulCycles, fSelected,
        bstrToolArea, bstrDescription, bstrLang, ReturnValue);
  }
  HRESULT SetID(ULONG ulID, VARIANT_BOOL* ReturnValue) override {
    return Remote<&ITestSuiteConfig::SetID>(6, ulID, ReturnValue);
  }
  HRESULT Select(ULONG ulID, BSTR bstrConfigFile) override {
    return Remote<&ITestSuiteConfig::Select>(7, ulID, bstrConfigFile);
  }
  HRESULT Unselect(ULONG ulID, BSTR bstrConfigFile) override {
    return Remote<&ITestSuiteConfig::Unselect>(8, ulID, bstrConfigFile);
  }
  HRESULT SaveConfigFile() override { return Call(9); }
  HRESULT Start(BSTR ConfigFile, BSTR TestSuite) override {
    return Remote<&ITestSuiteConfig::Start>(10, ConfigFile, TestSuite);
  }
  HRESULT Stop() override { return Call(11); }
  HRESULT Pause() override { return Call(12); }
  HRESULT Resume() override { return Call(13); }
  HRESULT IsRunning(VARIANT_BOOL* ReturnValue) override {
    return Remote<&ITestSuiteConfig::IsRunning>(14, ReturnValue);
  }

 private:
  // Sends a call with no arguments, the empty frame that NoParameterStub insists on. Use it only
  // for methods whose stub entry is a NoParameterStub.
  HRESULT Call(ULONG method) const {
    platform::com::ProxyCall call = BeginCall(method);
    return call.Invoke();
  }
};

// Position is the method number, from 0 to 14: SaveConfigFile sits at 9 and is sent as Call(9).
// Inserting or reordering an entry without renumbering the proxy would run the wrong method.
const StubMethod kTestSuiteConfigStub[] = {
    &NoParameterStub<&ITestSuiteConfig::ResetConfigFileList>,
    &Stub<&ITestSuiteConfig::GetNextConfigFile>,
    &NoParameterStub<&ITestSuiteConfig::ResetToolList>,
    &Stub<&ITestSuiteConfig::GetNextTool>,
    &NoParameterStub<&ITestSuiteConfig::ResetLangData>,
    &Stub<&ITestSuiteConfig::GetNextLangData>,
    &Stub<&ITestSuiteConfig::SetID>,
    &Stub<&ITestSuiteConfig::Select>,
    &Stub<&ITestSuiteConfig::Unselect>,
    &NoParameterStub<&ITestSuiteConfig::SaveConfigFile>,
    &Stub<&ITestSuiteConfig::Start>,
    &NoParameterStub<&ITestSuiteConfig::Stop>,
    &NoParameterStub<&ITestSuiteConfig::Pause>,
    &NoParameterStub<&ITestSuiteConfig::Resume>,
    &Stub<&ITestSuiteConfig::IsRunning>,
};

// The component assembly hands its feature context to a handler it creates through this
// interface; across processes it needs a marshaller of its own.
class ComponentInitProxy : public InterfaceProxy<IComponentInit> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT Initialize(BSTR FeatureName, BSTR FeatureVersion, BSTR ContextName,
                     SHORT* pbSuccess) override {
    // A null result pointer is refused here, before anything is sent.
    if (pbSuccess == nullptr)
      return E_POINTER;
    return Remote<&IComponentInit::Initialize>(0, FeatureName, FeatureVersion, ContextName,
                                               pbSuccess);
  }
};

// Initialize is the interface's only remote method, hence number 0 in the proxy.
const StubMethod kComponentInitStub[] = {&Stub<&IComponentInit::Initialize>};

const platform::com::InterfaceMarshaller kMarshallers[] = {
    {&IID_ITestSuiteConfig, &platform::com::MakeProxy<TestSuiteConfigProxy>, kTestSuiteConfigStub},
    {&IID_IComponentInit, &platform::com::MakeProxy<ComponentInitProxy>, kComponentInitStub},
};

// Its initializer performs the registration during static initialization. It stands below
// kMarshallers because variables of one source file that need dynamic initialization are set up in
// order of definition.
[[maybe_unused]] const bool registered_at_load = RegisterTestSuiteConfigMarshallers();

}  // namespace

bool RegisterTestSuiteConfigMarshallers() {
  // May run more than once in a process: at load, and again when main calls it explicitly. Each
  // run passes the same entries to RegisterMarshaller.
  for (const platform::com::InterfaceMarshaller& marshaller : kMarshallers)
    platform::com::RegisterMarshaller(marshaller);
  return true;
}

}  // namespace zovell
