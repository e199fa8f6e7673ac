// IMofCompiler: the COM-shaped MOF compiler over the machine's WMI service.
#include <mutex>

#include "platform/com/runtime.h"
#include "platform/com/server.h"
#include "platform/text.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/status.h"

namespace platform::wmi::lang {

namespace {

// Puts the library's MOF compiler behind the IMofCompiler COM interface and registers its class
// factory for the process. A compile call resets the caller's status block, has Prepare turn the
// arguments into options, runs the compile on a SessionMofTarget of its own and copies the
// resulting status back. The object holds no state between calls. CreateMofCompiler makes an
// object directly, while RegisterMofCompilerClass makes the class available through its CLSID.
bool IsEmpty(LPCWSTR text) {
  return text == nullptr || text[0] == L'\0';
}

// The status block is optional: with a null pointer the caller has just the return value to go by.
void Fill(WBEM_COMPILE_STATUS_INFO* info, const MofStatus& status) {
  if (info == nullptr) {
    return;
  }
  info->lPhaseError = status.phaseError;
  info->hRes = status.hRes;
  info->ObjectNum = status.objectNum;
  info->FirstLine = status.firstLine;
  info->LastLine = status.lastLine;
  info->dwOutFlags = 0;
}

// WBEM_S_FALSE is a success code, so FAILED() does not catch a bad argument. The actual error,
// WBEM_E_INVALID_PARAMETER, and the phase are found in the status block.
HRESULT ArgumentError(WBEM_COMPILE_STATUS_INFO* info) {
  MofStatus status;
  status.phaseError = kMofPhaseArguments;
  status.hRes = WBEM_E_INVALID_PARAMETER;
  Fill(info, status);
  return WBEM_S_FALSE;
}

class MofCompilerObject : public IMofCompiler {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IMofCompiler>>;

  HRESULT CompileFile(LPWSTR FileName, LPWSTR ServerAndNamespace, LPWSTR User, LPWSTR Authority,
                      LPWSTR Password, LONG lOptionFlags, LONG lClassFlags, LONG lInstanceFlags,
                      WBEM_COMPILE_STATUS_INFO* pInfo) override {
    Fill(pInfo, MofStatus{});
    MofCompileOptions options;
    // The name is tested first, so a null pointer does not reach the conversion below. If Prepare
    // refuses, whatever it had put into `options` is dropped.
    if (IsEmpty(FileName) || !Prepare(ServerAndNamespace, User, Authority, Password, lOptionFlags,
                                      lClassFlags, lInstanceFlags, options)) {
      return ArgumentError(pInfo);
    }
    MofCompileReport report;
    // Lives for this call. The sessions it opened are released on return, and the next compile
    // starts with new ones.
    SessionMofTarget target;
    const HRESULT hr = CompileMofFile(platform::WideToUtf8(FileName), options, &target, report);
    // Copied whether or not the compile succeeded, since a failure is when the caller needs the
    // phase and the line numbers.
    Fill(pInfo, report.status);
    return hr;
  }

  HRESULT CompileBuffer(LONG BuffSize, BYTE* pBuffer, LPWSTR ServerAndNamespace, LPWSTR User,
                        LPWSTR Authority, LPWSTR Password, LONG lOptionFlags, LONG lClassFlags,
                        LONG lInstanceFlags, WBEM_COMPILE_STATUS_INFO* pInfo) override {
    Fill(pInfo, MofStatus{});
    MofCompileOptions options;
    // The sign has to be checked before the cast to size_t, where -1 would turn into a huge
    // length. A size of 0 is accepted and compiles an empty text.
    if (pBuffer == nullptr || BuffSize < 0 ||
        !Prepare(ServerAndNamespace, User, Authority, Password, lOptionFlags, lClassFlags,
                 lInstanceFlags, options)) {
      return ArgumentError(pInfo);
    }
    MofCompileReport report;
    SessionMofTarget target;
    // A view, not a copy: the caller's buffer must stay unchanged until the compile returns. The
    // length comes from BuffSize, so no terminator is needed.
    const std::string_view bytes(reinterpret_cast<const char*>(pBuffer),
                                 static_cast<std::size_t>(BuffSize));
    const HRESULT hr = CompileMofBuffer(bytes, "buffer", options, &target, report);
    Fill(pInfo, report.status);
    return hr;
  }

  HRESULT CreateBMOF(LPWSTR, LPWSTR, LPWSTR, LONG, LONG, LONG,
                     WBEM_COMPILE_STATUS_INFO* pInfo) override {
    Fill(pInfo, MofStatus{});
    return WBEM_E_NOT_SUPPORTED;
  }

 private:
  // Only the caller's own identity is supported: credentials are refused, never used or shown.
  static bool Prepare(LPWSTR ns, LPWSTR user, LPWSTR authority, LPWSTR password, LONG option_flags,
                      LONG class_flags, LONG instance_flags, MofCompileOptions& options) {
    // An empty string counts as absent, just like nullptr, so callers may pass either for the
    // identity they do not state.
    if (!IsEmpty(user) || !IsEmpty(authority) || !IsEmpty(password)) {
      return false;
    }
    // Without a namespace the default already in MofCompileOptions stays in force.
    if (!IsEmpty(ns)) {
      options.defaultNamespace = platform::WideToUtf8(ns);
    }
    options.checkOnly = (option_flags & WBEM_FLAG_CHECK_ONLY) != 0;
    options.autorecover = (option_flags & WBEM_FLAG_AUTORECOVER) != 0;
    // This flag is inverted, as it opts out. With option_flags 0, checkOnly and autorecover are
    // false but registerAutorecover is true.
    options.registerAutorecover = (option_flags & WBEM_FLAG_DONT_ADD_TO_LIST) == 0;
    options.classFlags = class_flags;
    options.instanceFlags = instance_flags;
    return true;
  }
};

}  // namespace

HRESULT CreateMofCompiler(REFIID riid, void** out) {
  return platform::com::ComObject<MofCompilerObject>::Create(riid, out);
}

HRESULT RegisterMofCompilerClass() {
  static std::mutex mutex;
  static bool registered = false;
  // Held over both the test and the registration, so two threads cannot both find the class
  // unregistered. After a success later calls return S_FALSE; after a failure the flag stays false
  // and the next call tries again.
  std::lock_guard<std::mutex> lock(mutex);
  if (registered) {
    return S_FALSE;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = platform::com::ClassFactory<MofCompilerObject, false>::Create(
      IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) {
    return hr;
  }
  DWORD cookie = 0;
  // The class table keeps its own reference; the registration lasts as long as the process.
  hr = CoRegisterClassObject(CLSID_MofCompiler, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                             &cookie);
  // Needed on both outcomes: on success it gives up the local reference, on failure it frees the
  // factory.
  factory->Release();
  if (SUCCEEDED(hr)) {
    registered = true;
  }
  return hr;
}

}  // namespace platform::wmi::lang
