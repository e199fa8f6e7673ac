// IUnknown and IClassFactory, the result codes of the COM layer, and the way an interface type
// names its IID (IidOf<I>, declared with WENDREL_COM_IID).
#pragma once

#include <type_traits>

#include "platform/com/guid.h"
#include "platform/error.h"
#include "platform/types.h"

using SCODE = LONG;
using OLECHAR = wchar_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LCID = DWORD;

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define PURE = 0

// The entry points a module exports by name (DllGetClassObject and the like).
#define WENDREL_COM_EXPORT extern "C" __attribute__((visibility("default")))

// Result codes of activation, registration, apartments and calls.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
inline constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151u);
inline constexpr HRESULT REGDB_E_KEYMISSING = static_cast<HRESULT>(0x80040152u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT REGDB_E_IIDNOTREG = static_cast<HRESULT>(0x80040155u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT CO_E_ALREADYINITIALIZED = static_cast<HRESULT>(0x800401F1u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT CO_E_IIDSTRING = static_cast<HRESULT>(0x800401F4u);
inline constexpr HRESULT CO_E_APPNOTFOUND = static_cast<HRESULT>(0x800401F5u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FCu);
inline constexpr HRESULT CO_S_NOTALLINTERFACES = static_cast<HRESULT>(0x00080012u);
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FBu);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = static_cast<HRESULT>(0x800401FDu);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
inline constexpr HRESULT CO_E_SERVER_STOPPING = static_cast<HRESULT>(0x80080008u);
inline constexpr HRESULT CO_E_WRONG_SERVER_IDENTITY = static_cast<HRESULT>(0x80004015u);
inline constexpr HRESULT RPC_E_CALL_REJECTED = static_cast<HRESULT>(0x80010001u);
inline constexpr HRESULT RPC_E_CALL_CANCELED = static_cast<HRESULT>(0x80010002u);
inline constexpr HRESULT RPC_E_SERVER_DIED = static_cast<HRESULT>(0x80010007u);
inline constexpr HRESULT RPC_E_CLIENT_DIED = static_cast<HRESULT>(0x80010008u);
inline constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001000Fu);
inline constexpr HRESULT RPC_E_SERVER_DIED_DNE = static_cast<HRESULT>(0x80010012u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_INVALIDMETHOD = static_cast<HRESULT>(0x80010107u);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
inline constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010Eu);
inline constexpr HRESULT RPC_E_CALL_COMPLETE = static_cast<HRESULT>(0x80010117u);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
inline constexpr HRESULT RPC_E_NO_CONTEXT = static_cast<HRESULT>(0x8001011Eu);
inline constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// COM interfaces are abstract classes with the three IUnknown slots first. They have no
// virtual destructor: an object ends through its own Release.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};
using LPCLASSFACTORY = IClassFactory*;

namespace platform::com {

// The IID of an interface type; each interface declares it once with WENDREL_COM_IID.
template <class Interface>
struct InterfaceId;

template <class Interface>
constexpr const IID& IidOf() {
  return InterfaceId<std::remove_cv_t<Interface>>::value;
}

// Whether a call failed because the object's process has gone or is going: the proxy will not
// work again, a new activation may.
inline bool IsDisconnection(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == RPC_E_SERVER_DIED || hr == RPC_E_SERVER_DIED_DNE ||
         hr == CO_E_OBJNOTCONNECTED || hr == CO_E_SERVER_STOPPING;
}

}  // namespace platform::com

// Binds an interface type (a name visible at global scope, qualified if need be) to its IID
// constant, so that ComPtr<I> and IID_PPV_ARGS know which IID to ask for.
#define WENDREL_COM_IID(Interface, iid_constant)      \
  namespace platform::com {                           \
  template <>                                         \
  struct InterfaceId<Interface> {                     \
    static constexpr const IID& value = iid_constant; \
  };                                                  \
  }

WENDREL_COM_IID(IUnknown, IID_IUnknown)
WENDREL_COM_IID(IClassFactory, IID_IClassFactory)

// The IID of the pointee and the pointer as void**, for QueryInterface and CoCreateInstance.
#define IID_PPV_ARGS(pp)                                                                     \
  ::platform::com::IidOf<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), \
      reinterpret_cast<void**>(pp)
