// CCWMIAccess: construction, the pointers it takes over and hands out, the connection to a
// namespace and the call context.
#include "cclib/CCWMIAccess.h"

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <utility>

#include "CCWMIAccessSupport.h"
#include "platform/com/runtime.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/winver.h"

using cclib_wmi::Address;
using cclib_wmi::MethodTrace;
using cclib_wmi::Text;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

namespace {

constexpr const char* kCreated = "An instance of CCWMIAccess has been created.";
constexpr const char* kDestroyed = "An instance of CCWMIAccess has been destroyed.";

// Lets calls made on the caller's behalf carry its identity further.
constexpr DWORD kEoacDynamicCloaking = 0x40;

// The programs that are WMI itself: the service and its provider host. Compared without case
// with the file name of the running program.
constexpr const char* kWmiProgramNames[] = {"wmid", "wmiprvhost"};

// Compares the whole file name without its directory, so a program at /opt/x/wmid matches and one
// called wmid2 does not. A path that can't be read counts as outside WMI, which leads to the
// ordinary locator.
bool RunsInsideWmi() {
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // Zero means the call failed; a length that reaches MAX_PATH means that the path was cut, and
  // its last part could then be a false name.
  if (length == 0 || length >= MAX_PATH)
    return false;
  std::string name = std::filesystem::path(path).filename().string();
  return std::any_of(std::begin(kWmiProgramNames), std::end(kWmiProgramNames),
                     [&](const char* wmi) { return platform::EqualsNoCase(name, wmi); });
}

// Windows XP and Server 2003 and the later versions with a minor number, as the newer library
// has always asked.
bool ConnectsWithMaxWait(CCLibRevision revision) {
  if (revision != CCLibRevision::kNewer)
    return false;
  // GetVersionExA reads the size field to learn which structure it was given and fails without it.
  // A failed call gives false, so the flag is left out.
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  // Major and minor number are tested separately: 5.1, 5.2 and 6.1 pass, while 5.0 and 6.0 do not.
  return GetVersionExA(&version) != FALSE && version.dwPlatformId == VER_PLATFORM_WIN32_NT &&
         version.dwMajorVersion >= 5 && version.dwMinorVersion >= 1;
}

// Puts one named string into the context. A null value is stored as an empty string, so the name
// is present in the context either way.
HRESULT SetStringValue(IWbemContext* context, const char* name, const char* value) {
  cclib_wmi::WideName wide(name);
  ComBstr text;
  HRESULT hr = cclib_wmi::MakeBstr(value != nullptr ? value : "", text);
  if (FAILED(hr))
    return hr;
  if (!wide.ok())
    return WBEM_E_INVALID_PARAMETER;
  ComVariant variant;
  variant.vt = VT_BSTR;
  // Detach gives the string to the variant, so that text no longer frees it as well.
  variant.bstrVal = text.Detach();
  return context->SetValue(wide.get(), 0, &variant);
}

// Makes a context without values. Both SetContext methods fill it as a local and move it to
// m_pContext only once it is complete.
HRESULT NewContext(ComPtr<IWbemContext>& out) {
  return CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_ALL, IID_IWbemContext,
                          reinterpret_cast<void**>(&out));
}

// A copy of the password that is wiped before it is freed.
class SecretBstr {
 public:
  // A null text stays a null BSTR, so ConnectServer gets no password at all rather than an empty
  // one.
  explicit SecretBstr(const char* text)
      : bstr_(text != nullptr ? platform::com::BstrFromUtf8(text) : nullptr) {}
  ~SecretBstr() {
    if (bstr_ != nullptr) {
      // Writes through a volatile pointer can't be dropped as useless, which could happen to plain
      // writes into memory that is freed right after.
      volatile wchar_t* p = bstr_;
      // SysStringLen counts characters, not bytes, and so matches the index over wchar_t.
      for (UINT i = 0, n = SysStringLen(bstr_); i < n; ++i)
        p[i] = 0;
      SysFreeString(bstr_);
    }
  }
  // A copied object would free the same BSTR a second time.
  SecretBstr(const SecretBstr&) = delete;
  SecretBstr& operator=(const SecretBstr&) = delete;
  BSTR get() const { return bstr_; }

 private:
  BSTR bstr_;
};

}  // namespace

namespace cclib_wmi {

// Builds the three texts once per call of the traced method: "SetContext" gives
// "CCWMIAccess::SetContext" and the two sentences for entry and exit. The level applies to Enter
// and Leave only; the other methods bring their own.
MethodTrace::MethodTrace(const char* method, DWORD level)
    : function_(std::string("CCWMIAccess::") + method),
      entered_(std::string("Method ") + method + " has been entered."),
      left_(std::string("Method ") + method + " has been left."),
      level_(level) {}

// Passes the arguments on as a va_list, so they must fit the printf-style format in number and
// type. Pointers go through Address to match PRIXPTR, and strings that may be null through Text.
void MethodTrace::Enter(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(level_, function_.c_str(), "Enter", entered_.c_str(), format, args);
  va_end(args);
}

// Returns hr unchanged, so that a method can trace and return in one statement. A return that
// doesn't go through here is traced by hand, as in AlreadyConnectedToNamespace.
HRESULT MethodTrace::Leave(HRESULT hr) {
  gg_trace.Trace(level_, function_.c_str(), "Leave", left_.c_str(), "hRet 0x%X",
                 static_cast<unsigned>(hr));
  return hr;
}

// "Exception" is only the category of the trace line. Nothing is thrown, even where the text says
// so; the caller still has to return hr.
void MethodTrace::Failure(const char* text, HRESULT hr, DWORD level) {
  gg_trace.Trace(level, function_.c_str(), "Exception", text, "hr 0x%X", static_cast<unsigned>(hr));
}

// For failures found by the class itself, where no HRESULT of a called function is there to be
// shown.
void MethodTrace::Internal(const char* text) {
  gg_trace.Trace(TRACE_LEVEL_ERROR, function_.c_str(), "Internal", text, "");
}

void MethodTrace::Note(const char* text) {
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, function_.c_str(), "Internal", text, "");
}

// Null text is refused here, so callers may pass their arguments on unchecked. The new string is
// built aside and moved to out only on success, which leaves out as it was after a failure.
HRESULT MakeBstr(const char* text, ComBstr& out) {
  if (text == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  WideName wide(text);
  if (!wide.ok())
    return WBEM_E_INVALID_PARAMETER;
  ComBstr made(wide.get());
  if (made.Get() == nullptr)
    return WBEM_E_OUT_OF_MEMORY;
  out = std::move(made);
  return S_OK;
}

std::string Narrow(BSTR text) {
  return platform::com::Utf8FromBstr(text);
}

}  // namespace cclib_wmi

// ---- Construction and assignment.

CCWMIAccess::CCWMIAccess(CCLibRevision revision) : m_revision(revision) {
  gg_trace.Trace(5, "CCWMIAccess::CCWMIAccess", "Enter", kCreated, "");
  gg_trace.Trace(5, "CCWMIAccess::CCWMIAccess", "Leave", kCreated, "");
}

// A constructor can't return the HRESULT of SetContext. If it fails, m_pContext stays empty, the
// object remains usable, and its calls go out without a context.
CCWMIAccess::CCWMIAccess(const char* szFeatureName, const char* szFeatureVersion,
                         const char* szContextName, CCLibRevision revision)
    : m_revision(revision) {
  gg_trace.Trace(5, "CCWMIAccess::CCWMIAccess", "Enter", kCreated,
                 "szFeatureName: %s, szFeatureVersion: %s, szContextName: %s", Text(szFeatureName),
                 Text(szFeatureVersion), Text(szContextName));
  SetContext(szFeatureName, szFeatureVersion, szContextName);
  gg_trace.Trace(5, "CCWMIAccess::CCWMIAccess", "Leave", kCreated, "");
}

// The revision is set in the initializer because operator= doesn't copy it; the rest is left to
// that operator.
CCWMIAccess::CCWMIAccess(const CCWMIAccess& other) : m_revision(other.m_revision) {
  gg_trace.Trace(5, "CCWMIAccess::CCWMIAccess", "Enter", kCreated, "");
  *this = other;
  gg_trace.Trace(5, "CCWMIAccess::CCWMIAccess", "Leave", kCreated, "");
}

CCWMIAccess::~CCWMIAccess() {
  gg_trace.Trace(5, "CCWMIAccess::~CCWMIAccess", "Enter", kDestroyed, "");
  // Releases before the Leave line, so that the release of the interfaces falls between the two
  // trace lines.
  ReleaseAll();
  gg_trace.Trace(5, "CCWMIAccess::~CCWMIAccess", "Leave", kDestroyed, "");
}

// Shared by the destructor and the copy assignment. It leaves m_szNamespace and mbAmended alone,
// so code that goes on using the object must set them itself, as the assignment does.
void CCWMIAccess::ReleaseAll() {
  m_pInstance.Reset();
  m_pContext.Reset();
  m_pAssocSourceEnum.Reset();
  m_pEnum.Reset();
  m_pInParams.Reset();
  m_pOutParams.Reset();
  m_pWbemServices.Reset();
  m_pszResultClass.reset();
}

// Attach takes over the caller's reference, so the caller must not release the pointer after
// success. With a null pointer the call fails and the present connection stays.
HRESULT CCWMIAccess::AttachNamespace(IWbemServices* pWbemServices) {
  MethodTrace trace("AttachNamespace");
  trace.Enter("pWbemServices: 0x%08" PRIXPTR, Address(pWbemServices));
  if (pWbemServices == nullptr) {
    trace.Internal("Invalid namespace pointer specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  // The namespace behind a foreign pointer is unknown. With the old name kept,
  // AlreadyConnectedToNamespace could match it and skip a connection that is needed.
  m_szNamespace.clear();
  m_pWbemServices.Attach(pWbemServices);
  return trace.Leave(S_OK);
}

// Takes over the caller's reference like AttachNamespace. The object then serves as the current
// instance, for example for PutInstance.
HRESULT CCWMIAccess::AttachInstanceObject(IWbemClassObject* pInstance) {
  MethodTrace trace("AttachInstanceObject");
  trace.Enter("pInstance: 0x%08" PRIXPTR, Address(pInstance));
  if (pInstance == nullptr) {
    trace.Internal("Invalid instance pointer specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  m_pInstance.Attach(pInstance);
  return trace.Leave(S_OK);
}

// Copies pointers, not the objects behind them. Both sides then share one enumerator, so a step
// taken through one also moves the other on, and a change to the shared instance shows in both.
CCWMIAccess& CCWMIAccess::operator=(const CCWMIAccess& other) {
  gg_trace.Trace(5, "CCWMIAccess::operator =", "Enter", "Operator = has been entered.", "");
  // Without this test, assigning an object to itself would release the very pointers that are to
  // be copied.
  if (this != &other) {
    ReleaseAll();
    m_pAssocSourceEnum = other.m_pAssocSourceEnum;
    m_pEnum = other.m_pEnum;
    m_pInstance = other.m_pInstance;
    m_pInParams = other.m_pInParams;
    m_pOutParams = other.m_pOutParams;
    m_pWbemServices = other.m_pWbemServices;
    m_pContext = other.m_pContext;
    m_pszResultClass = other.m_pszResultClass;
    m_szNamespace = other.m_szNamespace;
    mbAmended = other.mbAmended;
  }
  gg_trace.Trace(5, "CCWMIAccess::operator =", "Leave", "Operator = has been left.",
                 "pRet 0x%08" PRIXPTR, Address(this));
  return *this;
}

// Null is accepted here, unlike in AttachNamespace, and drops the connection. The name then stays,
// but it can't match, because AlreadyConnectedToNamespace also asks for a services pointer.
CCWMIAccess& CCWMIAccess::operator=(IWbemServices* pWbemServices) {
  gg_trace.Trace(5, "CCWMIAccess::operator =", "Enter", "Operator = has been entered.",
                 "pWbemServices: 0x%08" PRIXPTR, Address(pWbemServices));
  m_pWbemServices = pWbemServices;
  if (pWbemServices != nullptr)
    m_szNamespace.clear();
  gg_trace.Trace(5, "CCWMIAccess::operator =", "Leave", "Operator = has been left.",
                 "pRet 0x%08" PRIXPTR, Address(this));
  return *this;
}

// Null is accepted and leaves the object without a current instance, where AttachInstanceObject
// would refuse it.
CCWMIAccess& CCWMIAccess::operator=(IWbemClassObject* pInstance) {
  gg_trace.Trace(5, "CCWMIAccess::operator =", "Enter", "Operator = has been entered.",
                 "pInstance: 0x%08" PRIXPTR, Address(pInstance));
  m_pInstance = pInstance;
  gg_trace.Trace(5, "CCWMIAccess::operator =", "Leave", "Operator = has been left.",
                 "pRet 0x%08" PRIXPTR, Address(this));
  return *this;
}

// Hands out the pointer without a reference of its own. It is good only while this object keeps
// the connection; a new ConnectToNamespace or an assignment can end it. Null means not connected.
CCWMIAccess::operator IWbemServices*() {
  gg_trace.Trace(5, "CCWMIAccess::operator IWbemServices *", "Enter",
                 "Operator IWbemServices * has been entered.", "");
  gg_trace.Trace(5, "CCWMIAccess::operator IWbemServices *", "Leave",
                 "Operator IWbemServices * has been left.", "pRet 0x%08" PRIXPTR,
                 Address(m_pWbemServices.Get()));
  return m_pWbemServices.Get();
}

// A borrowed pointer as well, and a short-lived one: the next enumeration step, GetObject or
// NewInstance releases the instance. Use ReturnInstanceObject to keep it longer.
CCWMIAccess::operator IWbemClassObject*() {
  gg_trace.Trace(5, "CCWMIAccess::operator IWbemClassObject *", "Enter",
                 "Operator IWbemClassObject * has been entered.", "");
  gg_trace.Trace(5, "CCWMIAccess::operator IWbemClassObject *", "Leave",
                 "Operator IWbemClassObject * has been left.", "pRet 0x%08" PRIXPTR,
                 Address(m_pInstance.Get()));
  return m_pInstance.Get();
}

// The way to get an instance that outlives the next step: CopyTo gives the caller a reference of
// its own, which the caller must release.
HRESULT CCWMIAccess::ReturnInstanceObject(IWbemClassObject** ppInstance) {
  MethodTrace trace("ReturnInstanceObject");
  trace.Enter("ppInstance: 0x%08" PRIXPTR, Address(ppInstance));
  if (ppInstance == nullptr) {
    trace.Internal("Invalid parameter.");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  // The output is set to null before the failure is returned, so the caller doesn't go on with an
  // old pointer.
  if (!m_pInstance) {
    *ppInstance = nullptr;
    trace.Internal("class instance pointer member invalid.");
    return trace.Leave(WBEM_E_NOT_AVAILABLE);
  }
  m_pInstance.CopyTo(ppInstance);
  return trace.Leave(S_OK);
}

// ---- Connection.

bool CCWMIAccess::AlreadyConnectedToNamespace(const char* szNamespace) {
  MethodTrace trace("AlreadyConnectedToNamespace");
  trace.Enter("szNamespace: %s", Text(szNamespace));
  // An attached connection has no name and matches no name.
  bool connected = szNamespace != nullptr && !m_szNamespace.empty() && m_pWbemServices &&
                   platform::EqualsNoCase(m_szNamespace, szNamespace);
  // Traced by hand because MethodTrace::Leave takes an HRESULT and this method returns a bool.
  gg_trace.Trace(5, trace.function(), "Leave", "Method AlreadyConnectedToNamespace has been left.",
                 "bRet %d", connected ? 1 : 0);
  return connected;
}

// lInProvider chooses the locator: 1 takes the administrative one, -1 takes it only when the
// program is WMI itself, and other values take the ordinary one.
HRESULT CCWMIAccess::ConnectToNamespace(const char* szNamespace, LONG lInProvider,
                                        const char* szLocale) {
  MethodTrace trace("ConnectToNamespace");
  trace.Enter("szNamespace: %s, lInProvider: %d, szLocale: %s", Text(szNamespace),
              static_cast<int>(lInProvider), Text(szLocale));
  if (szNamespace == nullptr) {
    trace.Internal("Invalid namespace specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  // The names are compared without case, so "ROOT\CIMV2" counts as the same namespace as
  // "root\cimv2". The code returned is a success code; callers that test with FAILED simply go on.
  if (AlreadyConnectedToNamespace(szNamespace))
    return trace.Leave(WBEM_S_ALREADY_EXISTS);
  // The old connection is dropped before the new one is tried. A failed attempt therefore leaves
  // the object unconnected, not silently in the former namespace.
  m_szNamespace.clear();
  m_pWbemServices.Reset();
  // A locale asks for localized texts, and these come only with the amended flag that AmendedFlag
  // adds to later calls. This method never clears the member again.
  if (szLocale != nullptr)
    mbAmended = true;
  const CLSID* locator = &CLSID_WbemLocator;
  if (lInProvider == 1) {
    locator = &CLSID_WbemAdministrativeLocator;
  } else if (lInProvider == -1 && RunsInsideWmi()) {
    trace.Note("Running inside WMI, taking the administrative locator.");
    locator = &CLSID_WbemAdministrativeLocator;
    // Makes the last argument of Connect true, so a program detected as WMI gets the same
    // tolerance for a failed proxy blanket as a caller that passed 1.
    lInProvider = 1;
  }
  return trace.Leave(Connect(trace.function(), szNamespace, *locator, nullptr, nullptr, szLocale,
                             lInProvider == 1));
}

// Connects under another account. It uses the ordinary locator and no locale, leaves mbAmended as
// it is, and treats a failed proxy blanket as an error. The trace names the user but not the
// password.
HRESULT CCWMIAccess::ConnectToNamespace(const char* szNamespace, const char* szUser,
                                        const char* szPassword) {
  MethodTrace trace("ConnectToNamespace");
  trace.Enter("szNamespace: %s, szUser: %s", Text(szNamespace), Text(szUser));
  if (szNamespace == nullptr) {
    trace.Internal("Invalid namespace specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  if (AlreadyConnectedToNamespace(szNamespace))
    return trace.Leave(WBEM_S_ALREADY_EXISTS);
  m_szNamespace.clear();
  m_pWbemServices.Reset();
  return trace.Leave(Connect(trace.function(), szNamespace, CLSID_WbemLocator, szUser, szPassword,
                             nullptr, false));
}

// The common part of both ConnectToNamespace methods, which have already checked the name and
// released the old services. szFn is the caller's name, so the trace lines appear under the public
// method.
HRESULT CCWMIAccess::Connect(const char* szFn, const char* szNamespace, const CLSID& locatorClass,
                             const char* szUser, const char* szPassword, const char* szLocale,
                             bool bInProvider) {
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(locatorClass, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator));
  if (FAILED(hr)) {
    gg_trace.Trace(1, szFn, "Exception",
                   "Throwing exception because CoCreateInstance (native) failed", "hr 0x%X",
                   static_cast<unsigned>(hr));
    return hr;
  }
  // user and locale stay null when the caller gave none; ConnectServer then takes the current user
  // and locale.
  ComBstr nameSpace, user, locale;
  hr = cclib_wmi::MakeBstr(szNamespace, nameSpace);
  if (SUCCEEDED(hr) && szUser != nullptr)
    hr = cclib_wmi::MakeBstr(szUser, user);
  if (SUCCEEDED(hr) && szLocale != nullptr)
    hr = cclib_wmi::MakeBstr(szLocale, locale);
  if (FAILED(hr)) {
    gg_trace.Trace(1, szFn, "Internal", "Invalid namespace, user or locale specified", "");
    return hr;
  }
  // Lives until the method returns, so the copy is wiped on each way out from here.
  SecretBstr password(szPassword);
  // The flag puts a limit on the wait for a server that doesn't answer.
  LONG flags = ConnectsWithMaxWait(m_revision) ? WBEM_FLAG_CONNECT_USE_MAX_WAIT : 0;
  // The context set so far goes along, so SetContext has to come before the connection if it is to
  // apply here.
  HRESULT connected = locator->ConnectServer(nameSpace, user, password.get(), locale, flags,
                                             nullptr, m_pContext.Get(), &m_pWbemServices);
  if (FAILED(connected)) {
    gg_trace.Trace(1, szFn, "Exception", "Throwing exception because ConnectServer (native) failed",
                   "hr 0x%X", static_cast<unsigned>(connected));
    m_pWbemServices.Reset();
    return connected;
  }
  // Needs the services pointer in place, because the blanket is set on that very proxy.
  hr = SetProxyBlanket();
  if (FAILED(hr)) {
    // Outside a provider, a connection without its blanket is given up. Inside, it is kept and the
    // failure is only traced.
    if (!bInProvider) {
      gg_trace.Trace(1, szFn, "Exception", "Throwing exception because SetProxyBlanket failed",
                     "hr 0x%X", static_cast<unsigned>(hr));
      m_pWbemServices.Reset();
      return hr;
    }
    gg_trace.Trace(6, szFn, "Internal", "SetProxyBlanket failed inside WMI, ignored.", "hr 0x%X",
                   static_cast<unsigned>(hr));
  }
  // Set last, so that a failed attempt records no name and a repeated call tries again.
  m_szNamespace = szNamespace;
  // Returns the result of ConnectServer because hr may still hold the blanket failure that was
  // ignored above.
  return connected;
}

HRESULT CCWMIAccess::SetProxyBlanket() {
  MethodTrace trace("SetProxyBlanket");
  trace.Enter("");
  if (!m_pWbemServices) {
    trace.Internal("Namespace pointer invalid, but shouldnt be.");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  // Authenticates at each call and lets the server impersonate the caller. With dynamic cloaking
  // and no explicit identity, the thread's identity at the time of each call counts, not the one
  // at this point.
  HRESULT hr = CoSetProxyBlanket(m_pWbemServices.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE,
                                 nullptr, RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, kEoacDynamicCloaking);
  if (hr == E_NOINTERFACE) {
    // Services of the in-process client are no proxy: their calls reach wmid with the
    // process's own credentials, and there is no blanket to set.
    trace.Note("The services are no proxy; no blanket to set.");
    hr = S_OK;
  }
  return trace.Leave(hr);
}

// ---- Call context.

HRESULT CCWMIAccess::SetContext(const char* szFeatureName, const char* szFeatureVersion,
                                const char* szContextName) {
  MethodTrace trace("SetContext");
  trace.Enter("szFeatureName: %s, szFeatureVersion: %s, szContextName: %s", Text(szFeatureName),
              Text(szFeatureVersion), Text(szContextName));
  // The old context goes first. If anything below fails, later calls run without a context, not
  // with the former one.
  m_pContext.Reset();
  ComPtr<IWbemContext> context;
  HRESULT hr = NewContext(context);
  if (FAILED(hr)) {
    trace.Failure("Error creating IWbemContext instance,", hr);
    return trace.Leave(hr);
  }
  struct Entry {
    const char* name;
    const char* value;
    const char* failure;
  };
  // Keeps name, value and failure text together, so a further context value needs just one more
  // row.
  const Entry entries[] = {
      {"FeatureName", szFeatureName,
       "Error calling SetValue (native) with 'FeatureName' on IWbemContext"},
      {"FeatureVersion", szFeatureVersion,
       "Error calling SetValue (native) with 'FeatureVersion' on IWbemContext"},
      {"ContextName", szContextName,
       "Error calling SetValue (native) with 'ContextName' on IWbemContext"},
  };
  HRESULT result = S_OK;
  // Goes on after a failure, so that each bad value gets its trace line. The last failure is the
  // one returned: if FeatureName and ContextName both fail, the caller sees the code for
  // ContextName.
  for (const Entry& entry : entries) {
    hr = SetStringValue(context.Get(), entry.name, entry.value);
    if (FAILED(hr)) {
      trace.Failure(entry.failure, hr);
      result = hr;
    }
  }
  // All or nothing: a context with some of its values missing is dropped.
  if (SUCCEEDED(result))
    m_pContext = std::move(context);
  return trace.Leave(result);
}

// The same steps with names chosen by the caller. An empty map is no error and gives a context
// without values, not a null one.
HRESULT CCWMIAccess::SetContext(const ContextValueMap& mContextValues) {
  MethodTrace trace("SetContext");
  trace.Enter("mContextValues: %u values", static_cast<unsigned>(mContextValues.size()));
  m_pContext.Reset();
  ComPtr<IWbemContext> context;
  HRESULT hr = NewContext(context);
  if (FAILED(hr)) {
    trace.Failure("Error creating IWbemContext instance,", hr);
    return trace.Leave(hr);
  }
  HRESULT result = S_OK;
  // As above, one failing entry doesn't stop the others from being tried, but it keeps the whole
  // context from being stored.
  for (const auto& [name, value] : mContextValues) {
    hr = SetStringValue(context.Get(), name.c_str(), value.c_str());
    if (FAILED(hr)) {
      trace.Failure("Error calling SetValue (native) on IWbemContext", hr);
      result = hr;
    }
  }
  if (SUCCEEDED(result))
    m_pContext = std::move(context);
  return trace.Leave(result);
}

// Joined into the flags of the queries, enumerations, reads and writes of this class, so that they
// agree on whether localized qualifiers are used.
LONG CCWMIAccess::AmendedFlag() const {
  return mbAmended ? WBEM_FLAG_USE_AMENDED_QUALIFIERS : 0;
}
