// The subprovider object of the frame.
#include "subproviders/CSubproviderImpl.h"

#include <exception>
#include <new>

#include "cclib/CCGlobalMutex.h"
#include "cclib/CCImpersonateClient.h"
#include "frame_trace.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/wmi/wbempath.h"

namespace subproviders {

using platform::com::ComBstr;
using platform::com::ComPtr;

namespace {

// Answers WMI calls for one class by filling a cache through a handler bridge and sending the
// results to the caller's sink. The provider's Initialize must come first, since it keeps the
// namespace and the path parser factory that later calls copy with GetKept. Each request
// impersonates the client, checks that the class is the one served, and then works with m_pBridge
// and m_pCache. Enumeration and single lookups refill the cache under a mutex named after the
// area, while methods run under a mutex of their own.
std::string Text(const wchar_t* text) {
  return text != nullptr ? platform::WideToUtf8(text) : std::string("(null)");
}

// Impersonation of the client for the whole of one call; reverted when the call returns.
class ClientScope {
 public:
  ClientScope() { impersonation_.ImpersonateClient(); }
  ~ClientScope() { impersonation_.RevertToSelf(); }
  // A copy would revert the impersonation a second time when it was destroyed, so copying is ruled
  // out.
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  CCImpersonateClient impersonation_;
};

}  // namespace

CSubproviderImpl::CSubproviderImpl(const AreaNames& names, std::unique_ptr<CInstanceCache> cache,
                                   std::unique_ptr<CHandlerProvider> bridge)
    : names_(names), m_pCache(std::move(cache)), m_pBridge(std::move(bridge)) {
  std::string fn = Qualified(names_.objectClass, names_.objectClass);
  // Skips the first character of the class name for the trace text: "CSample" becomes "Sample".
  // The name must therefore not be empty.
  std::string short_name(names_.objectClass + 1);
  detail::Line(3, fn, "Enter", ("A " + short_name + " object is being constructed.").c_str(), "");
  // The bridge gets a plain pointer while m_pCache keeps ownership, so the cache has to outlive
  // the bridge.
  m_pBridge->SetAssociationToCache(m_pCache.get());
  detail::Line(3, fn, "Leave", ("A " + short_name + " object was constructed.").c_str(), "");
}

CSubproviderImpl::~CSubproviderImpl() {
  std::string fn = Qualified(names_.objectClass, (std::string("~") + names_.objectClass).c_str());
  std::string short_name(names_.objectClass + 1);
  detail::Line(3, fn, "Enter", ("A " + short_name + " object is being destructed.").c_str(), "");
  // The bridge goes first because it was given a plain pointer to the cache; the other order would
  // leave it with a dangling pointer during its own destruction.
  m_pBridge.reset();
  m_pCache.reset();
  kept_ = Kept();
  detail::Line(3, fn, "Leave", ("A " + short_name + " object was destructed.").c_str(), "");
}

// The component side of initialisation. Standard exceptions are turned into results here instead
// of passing through the COM call. Running out of memory returns E_OUTOFMEMORY, while other
// standard exceptions return S_OK with *pbSuccess set to 0, so a caller has to look at both.
HRESULT CSubproviderImpl::Initialize(BSTR FeatureName, BSTR FeatureVersion, BSTR ContextName,
                                     SHORT* pbSuccess) {
  if (pbSuccess == nullptr)
    return E_POINTER;
  try {
    return CCComponentT<CCAssembly>::Initialize(FeatureName, FeatureVersion, ContextName,
                                                pbSuccess);
  } catch (const std::bad_alloc&) {
    *pbSuccess = 0;
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    *pbSuccess = 0;
    return S_OK;
  }
}

// The provider side of initialisation, called by WMI. The real outcome goes to pInitSink; the
// return value only says whether there was a sink to tell.
HRESULT CSubproviderImpl::Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace,
                                     LPWSTR wszLocale, IWbemServices* pNamespace, IWbemContext*,
                                     IWbemProviderInitSink* pInitSink) {
  std::string fn = Qualified(names_.objectClass, "Initialize");
  detail::Line(3, fn, "Enter", "Method Initialize has been entered.",
               "User: %s, Flags: %d, Namespace: %s, Locale: %s", Text(wszUser).c_str(),
               static_cast<int>(lFlags), Text(wszNamespace).c_str(), Text(wszLocale).c_str());
  // Starts as a failure, so a branch that does not reach the end reports one without setting it.
  HRESULT status = WBEM_E_FAILED;
  if (pNamespace == nullptr || pInitSink == nullptr) {
    detail::Failure(names_, fn,
                    names_.plainFailureLines ? "Invalid Parameter" : "Invalid Parameter.", "");
  } else {
    // Held for the whole initialisation: calls that come meanwhile wait for its outcome.
    std::lock_guard lock(kept_mutex_);
    kept_.ns = pNamespace;
    ComPtr<IClassFactory> factory;
    // Asks for the class factory and not for a parser, so that GetClassName can create a separate
    // IWbemPath for each call and concurrent calls share no parser state.
    HRESULT hr = CoGetClassObject(CLSID_WbemDefPath, CLSCTX_INPROC_SERVER, nullptr,
                                  IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
      detail::Failure(names_, fn, "Could not get Path parser.", "hr: 0x%08X",
                      static_cast<unsigned>(hr));
    } else {
      kept_.paths = factory;
      // The handler is created once, with the context the object was created with; a second
      // Initialize (a provider's replay) keeps it.
      if (!bridge_initialized_) {
        // Set before Init runs, so Init is entered at most once for this object, even if it
        // throws.
        bridge_initialized_ = true;
        m_pBridge->Init(&GetAssembly());
      }
      status = WBEM_S_NO_ERROR;
    }
  }
  HRESULT result = WBEM_E_INVALID_PARAMETER;
  if (pInitSink != nullptr) {
    // The lock ended with the block above, so a sink that calls back into the provider does not
    // find kept_mutex_ held.
    pInitSink->SetStatus(status, 0);
    result = WBEM_S_NO_ERROR;
  }
  detail::Leave(fn, "Initialize", "hr = 0x%X", static_cast<unsigned>(result));
  return result;
}

// Returns a copy so that callers can work without the lock. A call that arrives while Initialize
// is running waits here until it has finished with the kept values.
CSubproviderImpl::Kept CSubproviderImpl::GetKept() {
  std::lock_guard lock(kept_mutex_);
  return kept_;
}

// WMI class names do not depend on case, hence the comparison. The empty name that a failed
// GetClassName leaves behind does not match a non-empty class name, which lets callers test the
// name alone.
bool CSubproviderImpl::IsOurClass(const std::string& name) const {
  return platform::EqualsNoCase(name, names_.wmiClass);
}

// Takes the class name out of an object path with the WMI path parser. *pClassName is emptied
// before anything can fail, and the callers rely on that: they ignore the HRESULT and pass the
// name to IsOurClass.
HRESULT CSubproviderImpl::GetClassName(BSTR strObjectPath, std::string* pClassName) {
  std::string fn = Qualified(names_.objectClass, "GetClassName");
  detail::Enter(fn, "GetClassName");
  std::string path = platform::com::Utf8FromBstr(strObjectPath);
  detail::Line(3, fn, "Internal", "", "ObjectPath: %s", path.c_str());
  pClassName->clear();
  Kept kept = GetKept();
  ComPtr<IWbemPath> parser;
  if (!kept.paths ||
      FAILED(
          kept.paths->CreateInstance(nullptr, IID_IWbemPath, reinterpret_cast<void**>(&parser))) ||
      !parser) {
    detail::Failure(names_, fn, "Could not create IWbemPath object.", "");
    return WBEM_E_FAILED;
  }
  std::wstring wide(platform::com::BstrView(strObjectPath));
  // The flag accepts every form of path, so this step does not limit the caller to paths of the
  // served class; IsOurClass does that afterwards.
  HRESULT hr = parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, wide.c_str());
  if (FAILED(hr)) {
    detail::Failure(names_, fn, "Could not initialize IWbemPath object with the wbem path.", "");
    return hr;
  }
  wchar_t name[512] = {};
  // On input this is the buffer's length in characters, terminator included, so a name of up to
  // 511 characters fits. A longer one makes the call fail and *pClassName stays empty.
  ULONG size = 512;
  hr = parser->GetClassName(&size, name);
  if (SUCCEEDED(hr))
    *pClassName = platform::WideToUtf8(name);
  detail::Line(3, fn, "Leave", "", "Class Name: %s, hr = %X", pClassName->c_str(),
               static_cast<unsigned>(hr));
  return hr;
}

// Brackets the handler's work between BeginRefill and EndRefill, and ends the refill also when the
// handler returns FALSE. Each caller holds the area mutex around this call, and a new caller must
// do the same.
BOOL CSubproviderImpl::GetData() {
  m_pCache->BeginRefill();
  BOOL ok = m_pBridge->GetData();
  m_pCache->EndRefill();
  return ok;
}

// Refills the cache under the area mutex for a caller that does not hold it already. fn is the
// caller's trace name, so a lock failure is logged under the method that needed the data.
HRESULT CSubproviderImpl::Refill(const std::string& fn) {
  CCGlobalMutex mutex(names_.area);
  if (!mutex.Lock()) {
    detail::Failure(names_, fn, "Could not lock the mutex.", "Name: %s", names_.area);
    return WBEM_E_FAILED;
  }
  BOOL ok = GetData();
  mutex.Unlock();
  return ok ? WBEM_S_NO_ERROR : WBEM_E_FAILED;
}

// Sends all instances of the class to the sink. Failures after the parameter check reach the
// client through SetStatus and not through the return value.
HRESULT CSubproviderImpl::CreateInstanceEnumAsync(const BSTR strClass, LONG, IWbemContext* pCtx,
                                                  IWbemObjectSink* pResponseHandler) {
  std::string fn = Qualified(names_.objectClass, "CreateInstanceEnumAsync");
  detail::Enter(fn, "CreateInstanceEnumAsync");
  // This value stands unless something below replaces it: another class name, a missing handler, a
  // failed lock and a failed refill all end as WBEM_E_FAILED.
  HRESULT status = WBEM_E_FAILED;
  ClientScope client;
  Kept kept = GetKept();
  if (pResponseHandler == nullptr || !kept.ns) {
    detail::Failure(names_, fn, "Invalid Parameter.", "");
    status = WBEM_E_INVALID_PARAMETER;
  } else {
    std::string name = platform::com::Utf8FromBstr(strClass);
    detail::Line(3, fn, "Internal", "WMI Class Name", "%s", name.c_str());
    if (IsOurClass(name)) {
      detail::Line(3, fn, "Internal", "", "Processing: %s", name.c_str());
      if (!m_pBridge->HasHandler()) {
        detail::Failure(names_, fn, "The handler could not be created.", "");
      } else {
        // The refill and the walk of the cache that follows are one piece of work.
        CCGlobalMutex mutex(names_.area);
        if (!mutex.Lock()) {
          detail::Failure(names_, fn, "Could not lock the mutex.", "Name: %s", names_.area);
        } else {
          // The cache is walked only after a successful refill, so a failed one sends no instances
          // from it.
          if (GetData())
            status = m_pCache->WbemEnumerateInstances(pCtx, pResponseHandler, kept.ns, strClass);
          mutex.Unlock();
        }
      }
      detail::Line(3, fn, "Internal", "", "End Processing: %s", name.c_str());
    }
  }
  HRESULT result = WBEM_E_INVALID_PARAMETER;
  if (pResponseHandler != nullptr) {
    // Completion is signalled once, after the instances and after the mutex has been released.
    // With a sink but no namespace, for example, the sink gets WBEM_E_INVALID_PARAMETER while the
    // method returns WBEM_S_NO_ERROR.
    pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr, nullptr);
    result = WBEM_S_NO_ERROR;
  }
  detail::Leave(fn, "CreateInstanceEnumAsync", "hr = 0x%X", static_cast<unsigned>(result));
  return result;
}

// Finds one instance by its path: check the class, refill the cache, look the path up, build the
// WMI object, then send it. The cache is refilled on each such request, even if it already holds
// the instance.
HRESULT CSubproviderImpl::GetObjectAsync(const BSTR strObjectPath, LONG, IWbemContext* pCtx,
                                         IWbemObjectSink* pResponseHandler) {
  std::string fn = Qualified(names_.objectClass, "GetObjectAsync");
  detail::Enter(fn, "GetObjectAsync");
  std::string path = platform::com::Utf8FromBstr(strObjectPath);
  detail::Line(3, fn, "Internal", "", "ObjectPath: %s", path.c_str());
  HRESULT status = WBEM_E_FAILED;
  ClientScope client;
  Kept kept = GetKept();
  ComPtr<IWbemClassObject> object;
  if (pResponseHandler == nullptr || strObjectPath == nullptr || !kept.ns) {
    detail::Failure(names_, fn, "Invalid Parameter.", "");
    status = WBEM_E_INVALID_PARAMETER;
  } else {
    std::string name;
    // The result can be ignored because a failure leaves name empty; the request then ends as
    // WBEM_E_NOT_FOUND, like a path to another class.
    GetClassName(strObjectPath, &name);
    if (!IsOurClass(name)) {
      status = WBEM_E_NOT_FOUND;
    } else {
      std::string processing = std::string("Processing ") + names_.wmiClass;
      detail::Line(3, fn, "Internal", processing.c_str(), "");
      if (!m_pBridge->HasHandler()) {
        detail::Failure(names_, fn, "The handler could not be created.", "");
      } else {
        CCGlobalMutex mutex(names_.area);
        if (!mutex.Lock()) {
          detail::Failure(names_, fn, "Could not lock the mutex.", "Name: %s", names_.area);
        } else {
          if (GetData()) {
            // The shared pointer keeps the instance alive for as long as it is used here, whatever
            // the cache does with its own reference.
            std::shared_ptr<CInstanceClass> instance = m_pCache->FindInstance(strObjectPath);
            if (!instance) {
              status = WBEM_E_NOT_FOUND;
            } else {
              ComBstr cls = ComBstr::FromUtf8(names_.wmiClass);
              status = m_pCache->CreateSingleWbemInstance(pCtx, kept.ns, *instance, &object, cls);
            }
          }
          mutex.Unlock();
        }
      }
      std::string end = std::string("End Processing ") + names_.wmiClass;
      detail::Line(3, fn, "Internal", end.c_str(), "");
      // Whatever kept the instance from being had (no handler, no data, no such instance, an
      // object that could not be built), the caller is told it was not found.
      if (FAILED(status))
        status = WBEM_E_NOT_FOUND;
    }
    if (SUCCEEDED(status) && object) {
      detail::Line(3, fn, "Internal", "We have data - call indicate", "");
      // Indicate takes an array of pointers, so the address of this local serves as an array of
      // one. The reference stays with object, and a sink that wants to keep the instance must add
      // its own.
      IWbemClassObject* one = object.Get();
      pResponseHandler->Indicate(1, &one);
    }
  }
  HRESULT result = WBEM_E_INVALID_PARAMETER;
  if (pResponseHandler != nullptr) {
    // Must follow Indicate, because WBEM_STATUS_COMPLETE tells the sink that no more objects will
    // come.
    pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr, nullptr);
    result = WBEM_S_NO_ERROR;
  }
  // Traces the status given to the sink, not the value returned. For an instance that does not
  // exist the trace shows WBEM_E_NOT_FOUND and the return value is WBEM_S_NO_ERROR.
  detail::Leave(fn, "GetObjectAsync", "sc: 0x%X", static_cast<unsigned>(status));
  return result;
}

// Runs one method of the class. Unlike enumeration and lookup, failures found here are handed back
// as the return value without a SetStatus; the sink is used only at the end of RunMethod, once the
// output object is complete.
HRESULT CSubproviderImpl::ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG,
                                          IWbemContext* pCtx, IWbemClassObject* pInParams,
                                          IWbemObjectSink* pResponseHandler) {
  // A class without methods is turned away before any tracing or impersonation takes place.
  std::span<const MethodSpec> methods = m_pBridge->Methods();
  if (methods.empty())
    return WBEM_E_NOT_SUPPORTED;
  std::string fn = Qualified(names_.objectClass, "ExecMethodAsync");
  detail::Enter(fn, "ExecMethodAsync");
  ClientScope client;
  std::string path = platform::com::Utf8FromBstr(strObjectPath);
  std::string method = platform::com::Utf8FromBstr(strMethodName);
  detail::Line(3, fn, "Internal", "WMI Object Path", "%s", path.c_str());
  detail::Line(3, fn, "Internal", "Method Name", "%s", method.c_str());
  Kept kept = GetKept();
  if (pResponseHandler == nullptr || !kept.ns) {
    detail::Failure(names_, fn, "Invalid Parameter.", "");
    detail::Leave(fn, "ExecMethodAsync", "hr = 0x%X",
                  static_cast<unsigned>(WBEM_E_INVALID_PARAMETER));
    return WBEM_E_INVALID_PARAMETER;
  }
  std::string name;
  GetClassName(strObjectPath, &name);
  if (!IsOurClass(name)) {
    detail::Line(3, fn, "Leave", "Method not supported.", "hr = 0x%X",
                 static_cast<unsigned>(WBEM_E_NOT_SUPPORTED));
    return WBEM_E_NOT_SUPPORTED;
  }
  std::string processing = std::string("Processing ") + names_.wmiClass;
  detail::Line(3, fn, "Internal", processing.c_str(), "");
  std::size_t index = 0;
  // Finds the method by name without regard to case; index equal to the size means no match. With
  // methods "Start" and "Stop", "stop" gives 1 and "Pause" gives 2, which is refused. RunMethod
  // uses the index again on Methods(), so the order there must not change between calls.
  while (index < methods.size() && !platform::EqualsNoCase(method, methods[index].name))
    ++index;
  if (index == methods.size()) {
    std::string end = std::string("End Processing ") + names_.wmiClass;
    detail::Line(3, fn, "Internal", end.c_str(), "");
    detail::Line(3, fn, "Leave", "Method not supported.", "hr = 0x%X",
                 static_cast<unsigned>(WBEM_E_NOT_SUPPORTED));
    return WBEM_E_NOT_SUPPORTED;
  }
  const MethodSpec& spec = methods[index];
  if (!m_pBridge->HasHandler()) {
    detail::Failure(names_, fn, "The handler could not be created.", "");
    detail::Leave(fn, "ExecMethodAsync", "hr = 0x%X", static_cast<unsigned>(WBEM_E_FAILED));
    return WBEM_E_FAILED;
  }

  // The instance the path names, as the cache holds it now. An instance method needs one: a
  // path without keys names none, and a key the cache does not hold (yet) refills it once.
  bool has_keys = false;
  // The lookup is made for every kind of method, but only an instance method insists on a result.
  // For the others the pointer may be null and is passed on like that.
  std::shared_ptr<CInstanceClass> instance = m_pCache->FindInstance(strObjectPath, &has_keys);
  if (spec.target == MethodTarget::kInstance) {
    HRESULT hr = WBEM_S_NO_ERROR;
    // Without keys no refill could help, so the path is rejected before the handler is asked for
    // data.
    if (!has_keys) {
      hr = WBEM_E_INVALID_OBJECT_PATH;
    } else if (!instance) {
      // Only a miss costs a refill, and there is no second attempt: if the instance is still
      // absent the answer is WBEM_E_NOT_FOUND. A refill that fails returns its own code instead.
      hr = Refill(fn);
      if (SUCCEEDED(hr)) {
        instance = m_pCache->FindInstance(strObjectPath);
        if (!instance)
          hr = WBEM_E_NOT_FOUND;
      }
    }
    if (FAILED(hr)) {
      detail::Failure(names_, fn, "The object path names no instance of the class.", "");
      detail::Leave(fn, "ExecMethodAsync", "hr = 0x%X", static_cast<unsigned>(hr));
      return hr;
    }
  }

  // The name joins area and method, so "Area" and "Start" give "Area_Start". Calls of the same
  // method wait for each other, while a different method or a refill, which uses the plain area
  // name, can go on meanwhile.
  std::string mutex_name = std::string(names_.area) + "_" + spec.name;
  CCGlobalMutex mutex(mutex_name.c_str());
  // Checked before Lock: a method marked needsRoom is refused when its mutex would hold only
  // within this process, and other methods go on with such a mutex.
  if (spec.needsRoom && mutex.IsProcessLocal()) {
    detail::Failure(names_, fn, "No room on the disk for the method's mutex.", "Name: %s",
                    mutex_name.c_str());
    detail::Leave(fn, "ExecMethodAsync", "hr = 0x%X",
                  static_cast<unsigned>(WBEM_E_OUT_OF_DISK_SPACE));
    return WBEM_E_OUT_OF_DISK_SPACE;
  }
  if (!mutex.Lock()) {
    detail::Failure(names_, fn, "Could not lock the mutex.", "Name: %s", mutex_name.c_str());
    detail::Leave(fn, "ExecMethodAsync", "hr = 0x%X", static_cast<unsigned>(WBEM_E_FAILED));
    return WBEM_E_FAILED;
  }
  // The method's mutex stays held until RunMethod returns, which includes the calls to the sink.
  HRESULT hr = RunMethod(index, kept.ns, pCtx, pInParams, pResponseHandler, instance);
  mutex.Unlock();
  detail::Leave(fn, "ExecMethodAsync", "hr = 0x%X", static_cast<unsigned>(hr));
  return hr;
}

// Lets the bridge do the work, then packs the outputs into an object of the method's declared
// output class and sends it. The class definition is fetched only after the method has run, so an
// error from the later steps does not mean that the method did nothing.
HRESULT CSubproviderImpl::RunMethod(std::size_t index, IWbemServices* ns, IWbemContext* pCtx,
                                    IWbemClassObject* pInParams, IWbemObjectSink* pSink,
                                    std::shared_ptr<CInstanceClass> instance) {
  const MethodSpec& spec = m_pBridge->Methods()[index];
  std::string fn = Qualified(names_.objectClass, spec.name);
  detail::Line(3, fn, "Enter", "", "");
  MethodCall call(names_, spec.name, pInParams, std::move(instance), pCtx);
  // The handler leaves its results in call, where outputs() is read below. A failure is returned
  // as it is, with no output object and no call to the sink.
  HRESULT hr = m_pBridge->RunMethod(index, call);
  if (FAILED(hr))
    return hr;

  // Logs the reason, writes the leaving trace and passes the code through, so each failing step
  // below can return in one statement.
  auto fail = [&](const char* text, HRESULT code) {
    detail::Failure(names_, fn, text, "");
    detail::Line(3, fn, "Leave", "Method has been left.", "hr = 0x%X", static_cast<unsigned>(code));
    return code;
  };
  ComBstr class_name = ComBstr::FromUtf8(names_.wmiClass);
  if (class_name.Get() == nullptr)
    return fail("Out of memory.", WBEM_E_OUT_OF_MEMORY);
  ComPtr<IWbemClassObject> cls;
  // With flags 0 and no call result object this waits for the definition, so cls is ready on
  // return.
  hr = ns->GetObject(class_name, 0, pCtx, &cls, nullptr);
  // A success code without an object becomes WBEM_E_FAILED; passing hr on would tell the caller
  // that the method had succeeded. The two steps that follow use the same rule.
  if (FAILED(hr) || !cls)
    return fail("Failed to get class object.", FAILED(hr) ? hr : WBEM_E_FAILED);
  ComPtr<IWbemClassObject> out_signature;
  std::wstring method_name = platform::Utf8ToWide(spec.name);
  // Only the output signature is requested, the input one being passed as null. A method declared
  // without output parameters has no such signature and ends in the failure below.
  hr = cls->GetMethod(method_name.c_str(), 0, nullptr, &out_signature);
  if (FAILED(hr) || !out_signature)
    return fail("Failed to get method description.", FAILED(hr) ? hr : WBEM_E_FAILED);
  ComPtr<IWbemClassObject> out;
  hr = out_signature->SpawnInstance(0, &out);
  if (FAILED(hr) || !out)
    return fail("Failed to spawn the output parameters.", FAILED(hr) ? hr : WBEM_E_FAILED);
  for (const auto& [name, value] : call.outputs()) {
    std::wstring wide = platform::Utf8ToWide(name);
    // Put takes a pointer to a non-const VARIANT while outputs are read through a const reference,
    // so each value is copied first.
    platform::com::ComVariant copy(value);
    // Type 0 leaves the property with the type its class declares. One output that cannot be put
    // ends the call, and the sink then receives nothing.
    hr = out->Put(wide.c_str(), 0, &copy, 0);
    if (FAILED(hr))
      return fail("Failed to put output parameters.", hr);
  }
  IWbemClassObject* one = out.Get();
  HRESULT indicated = pSink->Indicate(1, &one);
  // The result of Indicate becomes the final status, so a sink that refused the object sees its
  // own code again. The value returned to the caller is the one from SetStatus.
  hr = pSink->SetStatus(WBEM_STATUS_COMPLETE, indicated, nullptr, nullptr);
  detail::Line(3, fn, "Leave", "", "hr = 0x%X", static_cast<unsigned>(hr));
  return hr;
}

}  // namespace subproviders
