// The COM runtime: apartments, activation of in-process and local servers, the class table of
// the process, task memory, ProgIDs, process security and client impersonation.
#pragma once

#include <optional>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/types.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER =
    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD EOAC_NONE = 0x0;
inline constexpr DWORD EOAC_ACCESS_CONTROL = 0x4;
inline constexpr DWORD EOAC_APPID = 0x8;
inline constexpr DWORD COLE_DEFAULT_PRINCIPAL_NAME = 0;

inline constexpr DWORD COWAIT_WAITALL = 0x1;
inline constexpr DWORD COWAIT_ALERTABLE = 0x2;
inline constexpr HRESULT RPC_S_CALLPENDING = static_cast<HRESULT>(0x80010115u);

// {00000146-0000-0000-C000-000000000046}
inline constexpr IID IID_IGlobalInterfaceTable = {
    0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000323-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0000013D-0000-0000-C000-000000000046}
inline constexpr IID IID_IClientSecurity = {
    0x0000013D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName;  // null, empty, "." or "localhost": this machine; no other machine is reached
  void* pAuthInfo;
  DWORD dwReserved2;
};

struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

// One process-wide table of interface pointers by cookie, for handing pointers between threads.
struct IGlobalInterfaceTable : IUnknown {
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
  virtual HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
  virtual HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};
WENDREL_COM_IID(IGlobalInterfaceTable, IID_IGlobalInterfaceTable)

// The security settings of a proxy (CoSetProxyBlanket reaches them through this interface).
struct IClientSecurity : IUnknown {
  virtual HRESULT QueryBlanket(IUnknown* pProxy, DWORD* pAuthnSvc, DWORD* pAuthzSvc,
                               OLECHAR** pServerPrincName, DWORD* pAuthnLevel, DWORD* pImpLevel,
                               void** pAuthInfo, DWORD* pCapabilites) = 0;
  virtual HRESULT SetBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                             OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                             void* pAuthInfo, DWORD dwCapabilities) = 0;
  virtual HRESULT CopyProxy(IUnknown* pProxy, IUnknown** ppCopy) = 0;
};
WENDREL_COM_IID(IClientSecurity, IID_IClientSecurity)

// S_OK for the first call of a thread, S_FALSE for a repeated one with the same model (each
// needs its CoUninitialize), RPC_E_CHANGED_MODE for another model.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
void CoUninitialize();

// Activation. In-process: the class table of the process, then the module named by
// HKCR\CLSID\{clsid}\InprocServer32 through its exported DllGetClassObject. Local server: the
// class table, then a running server's class object, then the program of LocalServer32
// started with "-Embedding". On every failure *ppv is null.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid,
                         LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results);

// The class table. A class registered for CLSCTX_LOCAL_SERVER is also offered to other
// processes (once resumed when registered with REGCLS_SUSPENDED).
HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN object, DWORD context, DWORD flags,
                              LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

// Unloads the in-process modules whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD unload_delay, DWORD reserved);

LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size);
void CoTaskMemFree(LPVOID memory);

// HKCR\<ProgID>\CLSID, or through CurVer for a version-independent ProgID without one;
// CO_E_CLASSSTRING when the ProgID is not registered.
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, LPCLSID clsid);
// HKCR\CLSID\{clsid}\ProgID, in memory from CoTaskMemAlloc; REGDB_E_CLASSNOTREG when missing.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id);

// Process security, once per process (RPC_E_TOO_LATE afterwards). `security_descriptor` is null
// (every caller admitted) or a platform::com::AccessPolicy (see platform/com/security.h);
// `impersonation_level` is what this process's calls grant the servers it calls.
HRESULT CoInitializeSecurity(void* security_descriptor, LONG auth_services_count,
                             void* auth_services, void* reserved1, DWORD authentication_level,
                             DWORD impersonation_level, void* auth_list, DWORD capabilities,
                             void* reserved3);
// Within a call from another process: the thread's token becomes the caller's identity (uid,
// groups) at the impersonation level the caller granted. Below RPC_C_IMP_LEVEL_IMPERSONATE it
// is an identification token: the caller can be told, not acted as. Outside a call
// RPC_E_CALL_COMPLETE. The token is reverted when the call ends in any case.
HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service,
                          OLECHAR* server_principal, DWORD authn_level, DWORD imp_level,
                          void* auth_info, DWORD capabilities);

// Waits for handles while running the calls queued for the calling single-threaded apartment.
// RPC_S_CALLPENDING on time-out; *index is the signalled handle.
HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeout, ULONG count, LPHANDLE handles,
                                 LPDWORD index);

namespace platform::com {

enum class Apartment { kNone, kSingleThreaded, kMultiThreaded };

// The calling thread's apartment (kMultiThreaded also when only another thread entered the
// multithreaded apartment, as COM's implicit multithreaded apartment).
Apartment CurrentApartment();

// Runs the calls queued for the calling single-threaded apartment until `milliseconds` have
// passed (0: only those already queued). Returns how many ran.
int PumpApartment(DWORD milliseconds);

// Readable while calls wait for the calling single-threaded apartment (-1 in any other), for a
// message loop that waits on file descriptors.
int ApartmentEventFd();

// The registration of a class as HKCR holds it.
struct ClassInfo {
  CLSID clsid{};
  std::string description;
  std::string prog_id;
  std::string version_independent_prog_id;
  std::string inproc_server;  // module path, environment variables expanded
  std::string threading_model;
  std::string local_server;  // command line
  std::optional<GUID> app_id;
  std::string local_service;  // AppID's LocalService
};
std::optional<ClassInfo> LookupClass(const CLSID& clsid);
std::optional<CLSID> ClsidFromProgId(std::string_view prog_id);

// How long an activation waits for a started server's class object (30 s unless changed).
void SetActivationTimeout(DWORD milliseconds);
DWORD ActivationTimeout();

}  // namespace platform::com
