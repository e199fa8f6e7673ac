// The provider object of the frame.
#include "providers/CProviderImpl.h"

#include <exception>
#include <new>

#include "cclib/CCAssembly.h"
#include "platform/com/bstr.h"
#include "platform/module.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace providers {

using platform::com::ComBstr;
using platform::com::ComObject;
using platform::com::ComPtr;

namespace {

constexpr DWORD kAnyContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Takes the status of a replayed initialisation.
class ReplaySink : public IWbemProviderInitSink {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemProviderInitSink>>;
  // The first status counts; later ones are acknowledged and dropped. The lock lets a subprovider
  // report from a thread of its own.
  HRESULT SetStatus(LONG lStatus, LONG) override {
    std::lock_guard lock(mutex_);
    if (!status_)
      status_ = lStatus;
    return WBEM_S_NO_ERROR;
  }
  std::optional<LONG> status() {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::optional<LONG> status_;
};

// Keeps null apart from an empty string, so that a replay passes null again where WMI passed null.
// A copy is needed because the caller's strings are only lent for the call.
std::optional<std::wstring> Copy(const wchar_t* text) {
  if (text == nullptr)
    return std::nullopt;
  return std::wstring(text);
}

// The pointer is into `text` itself and holds only while that lives unchanged; the parameter is
// not const because IWbemProviderInit::Initialize takes LPWSTR.
wchar_t* Pointer(std::optional<std::wstring>& text) {
  return text ? text->data() : nullptr;
}

void ModuleAnchor() {}

}  // namespace

CProviderImpl::CProviderImpl(const ProviderIdentity& identity) : identity_(identity) {
  std::string fn = std::string(identity_.implClass) + "::" + identity_.implClass;
  std::string cls(identity_.implClass);
  gg_trace.Trace(3, fn.c_str(), "Enter", ("A " + cls + " object is being constructed.").c_str(),
                 "");
  gg_trace.Trace(3, fn.c_str(), "Leave", ("A " + cls + " object was constructed.").c_str(), "");
}

CProviderImpl::~CProviderImpl() {
  std::string fn = std::string(identity_.implClass) + "::~" + identity_.implClass;
  std::string cls(identity_.implClass);
  gg_trace.Trace(3, fn.c_str(), "Enter", ("A " + cls + " object is being destructed.").c_str(), "");
  // Empty already after FinalRelease; otherwise the subproviders are let go here, before the Leave
  // line is written.
  subproviders_.clear();
  gg_trace.Trace(3, fn.c_str(), "Leave", ("A " + cls + " object was destructed.").c_str(), "");
}

// Empties the members under the lock but releases outside it: a last Release runs the
// subprovider's code, which must not find lock_ held.
void CProviderImpl::FinalRelease() {
  std::string fn = std::string(identity_.implClass) + "::FinalRelease";
  gg_trace.Trace(3, fn.c_str(), "Enter", "Method FinalRelease has been entered.", "");
  std::map<FeatureContext::Key, std::shared_ptr<Slot>> held;
  StoredInit stored;
  {
    std::lock_guard lock(lock_);
    held.swap(subproviders_);
    std::swap(stored, stored_);
  }
  for (auto& [key, slot] : held) {
    // Waits for a creation still running in this slot, as its maker holds this mutex until it is
    // done.
    std::lock_guard lock(slot->creating);
    slot->interfaces = SubproviderInterfaces();
  }
  held.clear();
  stored = StoredInit();
  gg_trace.Trace(3, fn.c_str(), "Leave", "Method FinalRelease has been left.", "");
}

HMODULE CProviderImpl::GetModuleHandleRaw() const {
  std::string fn = std::string(identity_.implClass) + "::GetModuleHandleRaw";
  gg_trace.Trace(5, fn.c_str(), "Enter", "Method GetModuleHandleRaw has been called", "");
  // The frame is compiled into each provider: the module that holds this code is the provider.
  HMODULE module = platform::ModuleOfAddress(reinterpret_cast<const void*>(&ModuleAnchor));
  gg_trace.Trace(5, fn.c_str(), "Leave", "Method GetModuleHandleRaw has been called",
                 "hReturn: 0x%08X",
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(module)));
  return module;
}

std::string CProviderImpl::ConfigFilePath() const {
  HMODULE module = GetModuleHandleRaw();
  if (module == nullptr)
    return {};
  std::string path = platform::ModuleFilePath(module);
  // The limit applies to the module's path alone: 259 characters pass, and with the 11 of
  // ".config.xml" the result is then 270 long.
  if (path.empty() || path.size() >= MAX_PATH)
    return {};
  return path + ".config.xml";
}

std::optional<FeatureContext> CProviderImpl::GetFeatureContextKey(IWbemContext* pCtx) {
  std::string fn = std::string(identity_.implClass) + "::GetFeatureContextKey";
  gg_trace.Trace(3, fn.c_str(), "Enter", "Method GetFeatureContextKey has been entered.", "");
  std::optional<FeatureContext> context;
  try {
    // The file is read anew for every call whose context object lacks the feature context.
    context = FeatureContextOf(pCtx, ConfigFilePath());
  } catch (const std::exception&) {
    // Running out of memory or another standard exception counts as no context, so the caller
    // refuses the call instead of letting the exception out.
    context.reset();
  }
  gg_trace.Trace(3, fn.c_str(), "Leave", "Method GetFeatureContextKey has been left.",
                 "bReturn: %d", context ? 1 : 0);
  return context;
}

bool CProviderImpl::InitializeInterfacePointers(const FeatureContext& context,
                                                SubproviderInterfaces* pOut) {
  std::string fn = std::string(identity_.implClass) + "::InitializeInterfacePointers";
  gg_trace.Trace(3, fn.c_str(), "Enter", "Method InitializeInterfacePointers has been entered.",
                 "");
  bool ok = false;
  // An assembly for this one creation: the new object gets the call's context through it.
  CCAssembly assembly;
  if (assembly.Initialize(context.key.featureName.c_str(), context.key.featureVersion.c_str(),
                          context.key.contextName.c_str())) {
    IWbemProviderInit* init = nullptr;
    HRESULT hr =
        assembly.CoCreateInstance(identity_.subproviderProgId, &init, nullptr, kAnyContext);
    SubproviderInterfaces made;
    // Takes over the reference without adding one. From here `made` releases the object on every
    // path that does not hand it on.
    made.init.Attach(init);
    gg_trace.Trace(4, fn.c_str(), "Internal", "CoCreateInstance has been called", "hReturn: 0x%08X",
                   static_cast<unsigned>(hr));
    if (SUCCEEDED(hr) && made.init) {
      // All three interfaces or none: `*pOut` is written only after both queries succeed, and a
      // refusal by either drops the new object.
      hr = made.init.As(made.services.GetAddressOf());
      gg_trace.Trace(4, fn.c_str(), "Internal",
                     "QueryInterface for IID_IWbemServices has been called", "hReturn: 0x%08X",
                     static_cast<unsigned>(hr));
      if (SUCCEEDED(hr)) {
        hr = made.init.As(made.component.GetAddressOf());
        gg_trace.Trace(4, fn.c_str(), "Internal",
                       "QueryInterface for IID_IComponentInit has been called", "hReturn: 0x%08X",
                       static_cast<unsigned>(hr));
      }
      if (SUCCEEDED(hr)) {
        *pOut = std::move(made);
        ok = true;
      }
    }
  }
  gg_trace.Trace(3, fn.c_str(), "Leave", "Method InitializeInterfacePointers has been left.",
                 "bReturn: %d", ok ? 1 : 0);
  return ok;
}

// Gives a subprovider made after Initialize the arguments WMI passed there. It fails when the call
// itself fails or when the reported status is a failure: a return of 0 with
// SetStatus(WBEM_E_FAILED) gives WBEM_E_FAILED.
HRESULT CProviderImpl::Replay(IWbemProviderInit* subprovider, IWbemContext* pCtx) {
  StoredInit stored;
  {
    // The copy holds its own references, so a FinalRelease on another thread can empty stored_
    // while the subprovider is being called.
    std::lock_guard lock(lock_);
    stored = stored_;
  }
  // A sink of the provider's own: the one WMI gave to Initialize has had its status already.
  ComObject<ReplaySink>* sink = nullptr;
  if (FAILED(ComObject<ReplaySink>::CreateObject(&sink)))
    return WBEM_E_OUT_OF_MEMORY;
  ComPtr<ComObject<ReplaySink>> held;
  held.Attach(sink);
  HRESULT hr =
      subprovider->Initialize(Pointer(stored.user), stored.flags, Pointer(stored.nameSpace),
                              Pointer(stored.locale), stored.services.Get(), pCtx, sink);
  if (FAILED(hr))
    return hr;
  // Read as soon as Initialize has returned: a subprovider must report before that, since no
  // status yet counts as WBEM_E_FAILED.
  std::optional<LONG> status = sink->status();
  return status ? static_cast<HRESULT>(*status) : WBEM_E_FAILED;
}

// Erases the entry only if it is still this slot. With two callers on slot S, the first may fail
// and drop it, and a third caller may enter a new slot under the same key; when the second then
// fails as well, the new slot has to stay.
void CProviderImpl::Drop(const FeatureContext::Key& key, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(lock_);
  auto it = subproviders_.find(key);
  if (it != subproviders_.end() && it->second == slot)
    subproviders_.erase(it);
}

// Works in two steps: the map entry under lock_, then the object under the slot's own mutex. Drop
// and Replay take lock_ while that mutex is held, so waiting for a slot with lock_ held could
// deadlock.
bool CProviderImpl::GetInterfacePointers(IWbemContext* pCtx, SubproviderInterfaces* pOut,
                                         bool bReplay) {
  std::string fn = std::string(identity_.implClass) + "::GetInterfacePointers";
  gg_trace.Trace(3, fn.c_str(), "Enter", "Method GetInterfacePointers has been entered.", "");
  auto leave = [&](bool result) {
    gg_trace.Trace(3, fn.c_str(), "Leave", "Method GetInterfacePointers has been left.", "");
    return result;
  };
  // No context object, no subprovider: the configuration file stands in only for a context
  // object without "FeatureName".
  if (pCtx == nullptr || pOut == nullptr)
    return leave(false);
  std::optional<FeatureContext> context = GetFeatureContextKey(pCtx);
  if (!context)
    return leave(false);

  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(lock_);
    // operator[] enters a null pointer for a new key; it is filled before lock_ is let go, so
    // other callers find a slot there.
    std::shared_ptr<Slot>& entry = subproviders_[context->key];
    if (!entry)
      entry = std::make_shared<Slot>();
    // This share keeps the slot and its mutex alive if Drop or FinalRelease takes it out of the
    // map meanwhile.
    slot = entry;
  }
  // Only the callers of this one context wait while its subprovider is made.
  std::lock_guard creating(slot->creating);
  if (slot->created) {
    *pOut = slot->interfaces;
    return leave(true);
  }
  SubproviderInterfaces made;
  if (!InitializeInterfacePointers(*context, &made)) {
    Drop(context->key, slot);
    return leave(false);
  }
  // Initialize passes false, since it forwards WMI's own arguments right afterwards and a replay
  // would initialise the subprovider twice.
  if (bReplay) {
    HRESULT status = Replay(made.init.Get(), pCtx);
    if (FAILED(status)) {
      // A subprovider that could not be initialised would fail every call; the next call of
      // this context tries afresh.
      gg_trace.Trace(1, fn.c_str(), "Internal", "Initialize of subprovider failed",
                     "hReturn: 0x%08X", static_cast<unsigned>(status));
      Drop(context->key, slot);
      return leave(false);
    }
  }
  // Filled only after the replay: if that fails, a waiting caller finds `created` false and makes
  // a subprovider itself.
  slot->interfaces = made;
  slot->created = true;
  *pOut = made;
  ComBstr name(context->featureName), version(context->featureVersion),
      context_name(context->contextName);
  SHORT initialized = 0;
  HRESULT hr = made.component->Initialize(name, version, context_name, &initialized);
  return leave(SUCCEEDED(hr) && initialized != 0);
}

std::size_t CProviderImpl::SubproviderCount() {
  std::lock_guard lock(lock_);
  std::size_t count = 0;
  for (auto& [key, slot] : subproviders_) {
    (void)key;
    // A slot is in the map before its subprovider exists, so the map's size would count those
    // still being made.
    if (slot->created)
      ++count;
  }
  return count;
}

HRESULT CProviderImpl::Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace,
                                  LPWSTR wszLocale, IWbemServices* pNamespace, IWbemContext* pCtx,
                                  IWbemProviderInitSink* pInitSink) {
  std::string fn = std::string(identity_.implClass) + "::Initialize";
  gg_trace.Trace(3, fn.c_str(), "Enter", "Method Initialize has been entered.", "");
  HRESULT hr = WBEM_E_FAILED;
  bool found = false;
  try {
    SubproviderInterfaces subprovider;
    found = GetInterfacePointers(pCtx, &subprovider, false);
    if (found) {
      {
        // Stored before the subprovider is called, so kept even if it fails. A later Initialize
        // overwrites the values, and contexts first met after that are replayed with the new ones.
        std::lock_guard lock(lock_);
        stored_.user = Copy(wszUser);
        stored_.flags = lFlags;
        stored_.nameSpace = Copy(wszNamespace);
        stored_.locale = Copy(wszLocale);
        stored_.services = pNamespace;
        stored_.sink = pInitSink;
      }
      hr = subprovider.init->Initialize(wszUser, lFlags, wszNamespace, wszLocale, pNamespace, pCtx,
                                        pInitSink);
      gg_trace.Trace(4, fn.c_str(), "Internal", "Initialize of subprovider has been called",
                     "hReturn: 0x%08X", static_cast<unsigned>(hr));
    }
  } catch (const std::bad_alloc&) {
    found = false;
  }
  // A failure goes to the sink as WBEM_E_FAILED, whatever the subprovider returned; its own code
  // is only in the trace. The method then returns success, because the sink has had the answer.
  // With no sink the caller gets WBEM_E_INVALID_PARAMETER.
  if (!found || FAILED(hr)) {
    if (pInitSink != nullptr) {
      pInitSink->SetStatus(WBEM_E_FAILED, 0);
      hr = WBEM_S_NO_ERROR;
    } else {
      hr = WBEM_E_INVALID_PARAMETER;
    }
  }
  gg_trace.Trace(3, fn.c_str(), "Leave", "Method Initialize has been left.", "");
  return hr;
}

// The common path of the six calls. `call` holds references to the caller's arguments, which stay
// valid because it runs before this returns. The Leave text comes in whole, since some of them end
// in a full stop and others do not.
template <class Call>
HRESULT CProviderImpl::Forward(const char* method, const char* leave, IWbemContext* pCtx,
                               IWbemObjectSink* pResponseHandler, Call call) {
  std::string fn = std::string(identity_.implClass) + "::" + method;
  std::string enter = std::string("Method ") + method + " has been entered.";
  gg_trace.Trace(3, fn.c_str(), "Enter", enter.c_str(), "");
  HRESULT hr = WBEM_E_FAILED;
  try {
    // These references keep the subprovider alive through the call, even if FinalRelease empties
    // the map meanwhile.
    SubproviderInterfaces subprovider;
    if (GetInterfacePointers(pCtx, &subprovider, true)) {
      hr = call(subprovider.services.Get());
      std::string called = std::string(method) + " of subprovider has been called.";
      gg_trace.Trace(4, fn.c_str(), "Internal", called.c_str(), "hReturn: 0x%08X",
                     static_cast<unsigned>(hr));
    }
  } catch (const std::bad_alloc&) {
    hr = WBEM_E_OUT_OF_MEMORY;
  }
  // WMI learns every failure through the sink when it gave one.
  if (FAILED(hr)) {
    // Example: a subprovider returns WBEM_E_NOT_FOUND; the sink gets WBEM_STATUS_COMPLETE with
    // that code and WMI gets WBEM_S_NO_ERROR. After a success the final status is left to the
    // subprovider, and one that returns a failure must not have sent it already, or the sink would
    // be completed twice.
    if (pResponseHandler != nullptr) {
      pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
      hr = WBEM_S_NO_ERROR;
    } else {
      hr = WBEM_E_INVALID_PARAMETER;
    }
  }
  gg_trace.Trace(3, fn.c_str(), "Leave", leave, "");
  return hr;
}

// The context is used twice: Forward picks the subprovider by it, and the subprovider gets it
// unchanged. The sink goes along too, so results reach WMI without passing through this object.
HRESULT CProviderImpl::GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                      IWbemObjectSink* pResponseHandler) {
  return Forward("GetObjectAsync", "Method GetObjectAsync has been left", pCtx, pResponseHandler,
                 [&](IWbemServices* s) {
                   return s->GetObjectAsync(strObjectPath, lFlags, pCtx, pResponseHandler);
                 });
}

HRESULT CProviderImpl::PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                        IWbemObjectSink* pResponseHandler) {
  return Forward(
      "PutInstanceAsync", "Method PutInstanceAsync has been left.", pCtx, pResponseHandler,
      [&](IWbemServices* s) { return s->PutInstanceAsync(pInst, lFlags, pCtx, pResponseHandler); });
}

HRESULT CProviderImpl::DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags,
                                           IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) {
  return Forward("DeleteInstanceAsync", "Method DeleteInstanceAsync has been left", pCtx,
                 pResponseHandler, [&](IWbemServices* s) {
                   return s->DeleteInstanceAsync(strObjectPath, lFlags, pCtx, pResponseHandler);
                 });
}

HRESULT CProviderImpl::CreateInstanceEnumAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                               IWbemObjectSink* pResponseHandler) {
  return Forward("CreateInstanceEnumAsync", "Method CreateInstanceEnumAsync has been left", pCtx,
                 pResponseHandler, [&](IWbemServices* s) {
                   return s->CreateInstanceEnumAsync(strClass, lFlags, pCtx, pResponseHandler);
                 });
}

HRESULT CProviderImpl::ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                      IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) {
  return Forward("ExecQueryAsync", "Method ExecQueryAsync has been left.", pCtx, pResponseHandler,
                 [&](IWbemServices* s) {
                   return s->ExecQueryAsync(strQueryLanguage, strQuery, lFlags, pCtx,
                                            pResponseHandler);
                 });
}

HRESULT CProviderImpl::ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName,
                                       LONG lFlags, IWbemContext* pCtx, IWbemClassObject* pInParams,
                                       IWbemObjectSink* pResponseHandler) {
  // The in-parameters pass as they are, null included; checking the method's name and arguments is
  // left to the subprovider.
  return Forward("ExecMethodAsync", "Method ExecMethodAsync has been left", pCtx, pResponseHandler,
                 [&](IWbemServices* s) {
                   return s->ExecMethodAsync(strObjectPath, strMethodName, lFlags, pCtx, pInParams,
                                             pResponseHandler);
                 });
}

}  // namespace providers
