// The stand-ins of the WMI client tests.
#include "CCWMIAccess_fakes.h"

#include <chrono>
#include <thread>

#include "platform/com/runtime.h"
#include "platform/com/server.h"

using platform::com::ComBstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::ComVariant;
using platform::com::Entry;
using platform::com::InterfaceMap;

namespace cclib_wmi_test {

ContextValues ReadContext(IWbemContext* context) {
  ContextValues values;
  // A null context is normal for a call without one and gives an empty list, just like a context
  // that cannot be enumerated.
  if (context == nullptr || FAILED(context->BeginEnumeration(0)))
    return values;
  for (;;) {
    ComBstr name;
    ComVariant value;
    // The end of the list is reported by a success code other than S_OK, so testing with FAILED
    // would loop forever.
    if (context->Next(0, &name, &value) != S_OK)
      break;
    // A value that is not a string keeps its name and shows as "?", so a test can still see that
    // it was passed.
    values.emplace_back(name.Utf8(), value.vt == VT_BSTR
                                         ? platform::com::Utf8FromBstr(value.bstrVal)
                                         : std::string("?"));
  }
  context->EndEnumeration();
  return values;
}

namespace {

// An enumerator that times out a number of times before it hands on the real one's objects.
class StallingEnumerator : public IEnumWbemClassObject {
 public:
  using Interfaces = InterfaceMap<Entry<IEnumWbemClassObject>>;

  void Init(ComPtr<IEnumWbemClassObject> real, std::shared_ptr<ServicesScript> script) {
    real_ = std::move(real);
    script_ = std::move(script);
  }

  HRESULT Reset() override { return real_->Reset(); }
  HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
               ULONG* puReturned) override {
    {
      // The lock covers just the counter and is released before the real Next, which may block for
      // the whole timeout.
      std::lock_guard<std::mutex> guard(script_->mutex);
      // The counter lives in the script and is shared by the enumerators made from it. With a
      // count of 2, the first two Next calls time out, whichever enumerator gets them, and the
      // third reaches the real one.
      if (script_->stalled_nexts > 0) {
        --script_->stalled_nexts;
        *puReturned = 0;
        // Returns at once, without waiting for lTimeout, so a test of many timeouts stays quick.
        return WBEM_S_TIMEDOUT;
      }
    }
    return real_->Next(lTimeout, uCount, apObjects, puReturned);
  }
  HRESULT NextAsync(ULONG uCount, IWbemObjectSink* pSink) override {
    return real_->NextAsync(uCount, pSink);
  }
  // The clone comes straight from the real enumerator and does not stall.
  HRESULT Clone(IEnumWbemClassObject** ppEnum) override { return real_->Clone(ppEnum); }
  HRESULT Skip(LONG lTimeout, ULONG nCount) override { return real_->Skip(lTimeout, nCount); }

 private:
  ComPtr<IEnumWbemClassObject> real_;
  std::shared_ptr<ServicesScript> script_;
};

// The call result of a method answered by the script.
class ScriptedCallResult : public IWbemCallResult {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemCallResult>>;

  // Takes the outcome in advance: the method has already run when this object is made, and never
  // stands for a call that does not finish.
  void Init(HRESULT status, ComPtr<IWbemClassObject> out, bool never) {
    status_ = status;
    out_ = std::move(out);
    never_ = never;
  }

  HRESULT GetResultObject(LONG lTimeout, IWbemClassObject** ppResultObject) override {
    *ppResultObject = nullptr;
    if (never_)
      return Wait(lTimeout);
    // The error of the method itself comes back from here, so a client that waits for the object
    // learns of the failure without asking for the status.
    if (FAILED(status_))
      return status_;
    // A method that succeeded without an out object has nothing to hand over, and the caller gets
    // WBEM_E_NOT_FOUND with a null pointer.
    return out_ ? out_.CopyTo(ppResultObject) : WBEM_E_NOT_FOUND;
  }
  HRESULT GetResultString(LONG, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT GetResultServices(LONG, IWbemServices**) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT GetCallStatus(LONG lTimeout, LONG* plStatus) override {
    if (never_)
      return Wait(lTimeout);
    *plStatus = status_;
    // The return value says that the status could be asked for; how the method ended is in
    // plStatus, so a failed method still gives success here.
    return WBEM_S_NO_ERROR;
  }

 private:
  // Sleeps for the time asked and reports a timeout, so a client that counts its waiting time sees
  // real time pass. A timeout of 250 sleeps 250 milliseconds; a negative one, which means waiting
  // without end in WMI, is cut to 0 so that the test cannot hang.
  static HRESULT Wait(LONG timeout) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 ? 0 : timeout));
    return WBEM_S_TIMEDOUT;
  }
  HRESULT status_ = S_OK;
  ComPtr<IWbemClassObject> out_;
  bool never_ = false;
};

// Offers IClientSecurity beside the services because CoSetProxyBlanket asks the proxy for that
// interface. That brings the client's security settings to SetBlanket below, where they can be
// noted and answered from the script.
class FakeServices : public IWbemServices, public IClientSecurity {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemServices>, Entry<IClientSecurity>>;

  void Init(ComPtr<IWbemServices> real, std::shared_ptr<ServicesScript> script) {
    real_ = std::move(real);
    script_ = std::move(script);
  }

  // IClientSecurity
  HRESULT QueryBlanket(IUnknown*, DWORD*, DWORD*, OLECHAR**, DWORD*, DWORD*, void**,
                       DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT SetBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD dwImpLevel, void*,
                     DWORD dwCapabilities) override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->blanket_imp_level = dwImpLevel;
    script_->blanket_capabilities = dwCapabilities;
    // The scripted result is returned as it is, so a test can make the blanket fail while the
    // connection itself works.
    return script_->blanket;
  }
  HRESULT CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }

  // IWbemServices
  HRESULT OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                        IWbemServices** ppWorkingNamespace, IWbemCallResult** ppResult) override {
    Record("OpenNamespace", pCtx);
    // The namespace opened here is the real one, without a wrapper, so calls made through it are
    // not recorded.
    return real_->OpenNamespace(strNamespace, lFlags, pCtx, ppWorkingNamespace, ppResult);
  }
  HRESULT CancelAsyncCall(IWbemObjectSink* pSink) override { return real_->CancelAsyncCall(pSink); }
  HRESULT QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) override {
    return real_->QueryObjectSink(lFlags, ppResponseHandler);
  }
  HRESULT GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                    IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) override {
    Record("GetObject", pCtx);
    return real_->GetObject(strObjectPath, lFlags, pCtx, ppObject, ppCallResult);
  }
  HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                         IWbemObjectSink* pResponseHandler) override {
    Record("GetObjectAsync", pCtx);
    return real_->GetObjectAsync(strObjectPath, lFlags, pCtx, pResponseHandler);
  }
  HRESULT PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                   IWbemCallResult** ppCallResult) override {
    Record("PutClass", pCtx);
    return real_->PutClass(pObject, lFlags, pCtx, ppCallResult);
  }
  HRESULT PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                        IWbemObjectSink* pResponseHandler) override {
    Record("PutClassAsync", pCtx);
    return real_->PutClassAsync(pObject, lFlags, pCtx, pResponseHandler);
  }
  HRESULT DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                      IWbemCallResult** ppCallResult) override {
    Record("DeleteClass", pCtx);
    return real_->DeleteClass(strClass, lFlags, pCtx, ppCallResult);
  }
  HRESULT DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                           IWbemObjectSink* pResponseHandler) override {
    Record("DeleteClassAsync", pCtx);
    return real_->DeleteClassAsync(strClass, lFlags, pCtx, pResponseHandler);
  }
  HRESULT CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                          IEnumWbemClassObject** ppEnum) override {
    Record("CreateClassEnum", pCtx);
    // The real call has filled ppEnum by the time Stalled runs, which then swaps the enumerator
    // for the stalling one.
    return Stalled(real_->CreateClassEnum(strSuperclass, lFlags, pCtx, ppEnum), ppEnum);
  }
  HRESULT CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                               IWbemObjectSink* pResponseHandler) override {
    Record("CreateClassEnumAsync", pCtx);
    return real_->CreateClassEnumAsync(strSuperclass, lFlags, pCtx, pResponseHandler);
  }
  HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                      IWbemCallResult** ppCallResult) override {
    Record("PutInstance", pCtx);
    {
      // Record takes the same mutex and has released it by now. Calling it inside this block would
      // deadlock, as the mutex is not recursive.
      std::lock_guard<std::mutex> lock(script_->mutex);
      script_->put_flags.push_back(lFlags);
    }
    return real_->PutInstance(pInst, lFlags, pCtx, ppCallResult);
  }
  HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                           IWbemObjectSink* pResponseHandler) override {
    Record("PutInstanceAsync", pCtx);
    return real_->PutInstanceAsync(pInst, lFlags, pCtx, pResponseHandler);
  }
  HRESULT DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                         IWbemCallResult** ppCallResult) override {
    Record("DeleteInstance", pCtx);
    return real_->DeleteInstance(strObjectPath, lFlags, pCtx, ppCallResult);
  }
  HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemObjectSink* pResponseHandler) override {
    Record("DeleteInstanceAsync", pCtx);
    return real_->DeleteInstanceAsync(strObjectPath, lFlags, pCtx, pResponseHandler);
  }
  HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                             IEnumWbemClassObject** ppEnum) override {
    Record("CreateInstanceEnum", pCtx);
    return Stalled(real_->CreateInstanceEnum(strFilter, lFlags, pCtx, ppEnum), ppEnum);
  }
  HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                  IWbemObjectSink* pResponseHandler) override {
    Record("CreateInstanceEnumAsync", pCtx);
    return real_->CreateInstanceEnumAsync(strFilter, lFlags, pCtx, pResponseHandler);
  }
  HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                    IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override {
    Record("ExecQuery", pCtx);
    return Stalled(real_->ExecQuery(strQueryLanguage, strQuery, lFlags, pCtx, ppEnum), ppEnum);
  }
  HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                         IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) override {
    Record("ExecQueryAsync", pCtx);
    return real_->ExecQueryAsync(strQueryLanguage, strQuery, lFlags, pCtx, pResponseHandler);
  }
  HRESULT ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override {
    // Notification queries go straight through: they are not recorded, and their enumerators do
    // not stall.
    return real_->ExecNotificationQuery(strQueryLanguage, strQuery, lFlags, pCtx, ppEnum);
  }
  HRESULT ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                     IWbemContext* pCtx,
                                     IWbemObjectSink* pResponseHandler) override {
    return real_->ExecNotificationQueryAsync(strQueryLanguage, strQuery, lFlags, pCtx,
                                             pResponseHandler);
  }
  HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                     IWbemContext* pCtx, IWbemClassObject* pInParams,
                     IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) override {
    Record("ExecMethod", pCtx);
    MethodHandler handler;
    bool never = false;
    {
      // The handler is copied under the lock and called after it is released, so it may take its
      // time or use the script itself.
      std::lock_guard<std::mutex> guard(script_->mutex);
      handler = script_->method;
      never = script_->never_complete;
    }
    // With neither a handler nor never_complete set, the method runs in the real services.
    if (!handler && !never) {
      return real_->ExecMethod(strObjectPath, strMethodName, lFlags, pCtx, pInParams, ppOutParams,
                               ppCallResult);
    }
    if (ppOutParams)
      *ppOutParams = nullptr;
    if (ppCallResult)
      *ppCallResult = nullptr;
    ComPtr<IWbemClassObject> out;
    HRESULT hr = WBEM_S_NO_ERROR;
    // For a call that never completes the handler is not run, so it leaves no side effects and out
    // stays null.
    if (!never) {
      hr = handler(platform::com::Utf8FromBstr(strObjectPath),
                   platform::com::Utf8FromBstr(strMethodName), pInParams, &out);
    }
    // A caller that asks to return at once and passes a place for the call result gets success
    // here, even if the handler failed. The handler's status and object travel in the call result,
    // where the client has to fetch them.
    if ((lFlags & WBEM_FLAG_RETURN_IMMEDIATELY) && ppCallResult != nullptr) {
      ComObject<ScriptedCallResult>* call = nullptr;
      HRESULT made = ComObject<ScriptedCallResult>::CreateObject(&call);
      if (FAILED(made))
        return made;
      // The reference that came with CreateObject passes to the caller, so there is no Release
      // here.
      call->Init(hr, out, never);
      *ppCallResult = call;
      return WBEM_S_NO_ERROR;
    }
    // The direct path: Detach gives the object's reference to the caller, and after a failure the
    // out pointer stays null.
    if (SUCCEEDED(hr) && ppOutParams != nullptr)
      *ppOutParams = out.Detach();
    return hr;
  }
  HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                          IWbemContext* pCtx, IWbemClassObject* pInParams,
                          IWbemObjectSink* pResponseHandler) override {
    Record("ExecMethodAsync", pCtx);
    return real_->ExecMethodAsync(strObjectPath, strMethodName, lFlags, pCtx, pInParams,
                                  pResponseHandler);
  }

 private:
  void Record(const char* operation, IWbemContext* context) {
    // The context is read before the lock is taken, so no COM calls on a foreign object are made
    // while the mutex is held.
    ContextValues values = ReadContext(context);
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->calls.emplace_back(operation, std::move(values));
  }

  // Wraps a new enumerator so that it can stall.
  HRESULT Stalled(HRESULT hr, IEnumWbemClassObject** ppEnum) {
    // A failed call, or one that gave no enumerator, goes back to the caller unchanged.
    if (FAILED(hr) || ppEnum == nullptr || *ppEnum == nullptr)
      return hr;
    ComPtr<IEnumWbemClassObject> real;
    // Attach takes over the caller's reference without adding one. If the wrapper cannot be made,
    // the real enumerator is released on the way out and the caller is left with null.
    real.Attach(*ppEnum);
    *ppEnum = nullptr;
    ComObject<StallingEnumerator>* wrapped = nullptr;
    HRESULT made = ComObject<StallingEnumerator>::CreateObject(&wrapped);
    if (FAILED(made))
      return made;
    wrapped->Init(std::move(real), script_);
    *ppEnum = wrapped;
    // Passes on the code of the real call and not S_OK, so other success codes are kept.
    return hr;
  }

  ComPtr<IWbemServices> real_;
  std::shared_ptr<ServicesScript> script_;
};

}  // namespace

// Wraps real services for the recorder. The ComPtr made here holds a reference of its own, so the
// caller may release its pointer afterwards; on failure out is not written.
HRESULT MakeFakeServices(IWbemServices* real, std::shared_ptr<ServicesScript> script,
                         IWbemServices** out) {
  ComObject<FakeServices>* services = nullptr;
  HRESULT hr = ComObject<FakeServices>::CreateObject(&services);
  if (FAILED(hr))
    return hr;
  services->Init(ComPtr<IWbemServices>(real), std::move(script));
  *out = services;
  return S_OK;
}

// Builds the object a scripted method hands back, by making a class and a matching instance from
// the name and value pairs. The type of each property follows from its value: Signed(7) gives a
// CIM_SINT32 property holding 7, and kinds without a case of their own are declared as strings.
HRESULT MakeOutParameters(const std::vector<std::pair<std::string, platform::wmi::Value>>& values,
                          IWbemClassObject** out) {
  using platform::wmi::Value;
  auto cls = std::make_shared<platform::wmi::ClassDef>();
  cls->name = "__PARAMETERS";
  auto inst = std::make_shared<platform::wmi::Instance>();
  // The instance has to carry the name of the class it is paired with.
  inst->className = cls->name;
  for (const auto& [name, value] : values) {
    platform::wmi::PropertyDef p;
    p.name = name;
    switch (value.kind()) {
      case Value::Kind::kBoolean:
        p.type = platform::wmi::CIM_BOOLEAN;
        break;
      // Signed and unsigned numbers are both declared as CIM_SINT32, so a handler's numbers have
      // to fit into 32 bits.
      case Value::Kind::kSigned:
      case Value::Kind::kUnsigned:
        p.type = platform::wmi::CIM_SINT32;
        break;
      default:
        p.type = platform::wmi::CIM_STRING;
        break;
    }
    cls->properties.push_back(p);
    inst->Set(name, value);
  }
  return platform::wmi::MakeClassObject(cls, inst, "root\\QEVV1", out);
}

// ---- Recording locators.

struct LocatorRecorder::State {
  // Guards the records alone; the factory and the script pointer are set before the first
  // registration and only read after that.
  std::mutex mutex;
  std::vector<ConnectRecord> records;
  ComPtr<IClassFactory> real_factory;
  std::shared_ptr<ServicesScript> script;
};

namespace {

class RecordingLocator : public IWbemLocator {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemLocator>>;

  void Init(std::shared_ptr<LocatorRecorder::State> state, bool administrative) {
    state_ = std::move(state);
    administrative_ = administrative;
  }

  HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser, const BSTR strPassword,
                        const BSTR strLocale, LONG lSecurityFlags, const BSTR strAuthority,
                        IWbemContext* pCtx, IWbemServices** ppNamespace) override {
    ConnectRecord record;
    record.administrative = administrative_;
    record.nameSpace = platform::com::Utf8FromBstr(strNetworkResource);
    record.user = platform::com::Utf8FromBstr(strUser);
    // Keeps whether a password came and not its text. A null string and an empty one both count as
    // none.
    record.password_given = strPassword != nullptr && SysStringLen(strPassword) > 0;
    record.locale = platform::com::Utf8FromBstr(strLocale);
    record.flags = lSecurityFlags;
    record.context = ReadContext(pCtx);
    {
      // The record is added before the real connect is tried, so failed attempts are listed too,
      // in the order they were made.
      std::lock_guard<std::mutex> guard(state_->mutex);
      state_->records.push_back(record);
    }
    ComPtr<IWbemLocator> real;
    // Goes through the saved factory, because creating the locator by its class ID would end up in
    // RecordingFactory again and never reach WMI. Administrative connects use this ordinary
    // locator as well; just the record tells them apart.
    HRESULT hr = state_->real_factory->CreateInstance(nullptr, IID_IWbemLocator,
                                                      reinterpret_cast<void**>(&real));
    if (FAILED(hr))
      return hr;
    ComPtr<IWbemServices> services;
    hr = real->ConnectServer(strNetworkResource, strUser, strPassword, strLocale, lSecurityFlags,
                             strAuthority, pCtx, &services);
    if (FAILED(hr))
      return hr;
    return MakeFakeServices(services.Get(), state_->script, ppNamespace);
  }

 private:
  std::shared_ptr<LocatorRecorder::State> state_;
  bool administrative_ = false;
};

class RecordingFactory : public IClassFactory {
 public:
  using Interfaces = InterfaceMap<Entry<IClassFactory>>;

  void Init(std::shared_ptr<LocatorRecorder::State> state, bool administrative) {
    state_ = std::move(state);
    administrative_ = administrative;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    // Aggregation is refused, as the locator is not built to be part of an outer object.
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    ComObject<RecordingLocator>* locator = nullptr;
    HRESULT hr = ComObject<RecordingLocator>::CreateObject(&locator);
    if (FAILED(hr))
      return hr;
    locator->Init(state_, administrative_);
    // QueryInterface adds the caller's reference and Release drops the one from creation. If the
    // interface is not supported, that Release destroys the locator, so nothing leaks.
    hr = locator->QueryInterface(riid, out);
    locator->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  std::shared_ptr<LocatorRecorder::State> state_;
  bool administrative_ = false;
};

}  // namespace

LocatorRecorder::LocatorRecorder(std::shared_ptr<ServicesScript> script)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  // Must run before the registrations below, while the class ID still leads to the real factory.
  // If it fails, nothing is registered and the status is kept.
  status_ = CoGetClassObject(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&state_->real_factory));
  if (FAILED(status_))
    return;
  // The order matters: index 1 is the administrative class, and the loop passes i == 1 to the
  // factory as its flag.
  const CLSID* classes[] = {&CLSID_WbemLocator, &CLSID_WbemAdministrativeLocator};
  for (int i = 0; i < 2; ++i) {
    ComObject<RecordingFactory>* factory = nullptr;
    status_ = ComObject<RecordingFactory>::CreateObject(&factory);
    if (FAILED(status_))
      return;
    factory->Init(state_, i == 1);
    // Multiple use lets one registration serve every locator the client creates. COM keeps its own
    // reference to the factory, so the Release that follows does not destroy it.
    status_ = CoRegisterClassObject(*classes[i], static_cast<IClassFactory*>(factory),
                                    CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies_[i]);
    factory->Release();
    if (FAILED(status_))
      return;
  }
}

LocatorRecorder::~LocatorRecorder() {
  // A cookie of 0 marks a class without a registration, as after an early return, and is skipped.
  // Once revoked, the class IDs lead to the real locators again; a recording locator still in use
  // keeps the shared state alive.
  for (DWORD cookie : cookies_) {
    if (cookie != 0)
      CoRevokeClassObject(cookie);
  }
}

std::vector<ConnectRecord> LocatorRecorder::records() const {
  // Returns a copy made under the lock, so the caller can read it while further connects add
  // records.
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->records;
}

}  // namespace cclib_wmi_test
