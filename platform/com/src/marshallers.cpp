// The proxies and stubs the layer brings along: IClassFactory (activation), IDispatch (dual
// interfaces and late-bound clients, by-reference arguments included) and the connection
// point interfaces (events).
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/connection.h"
#include "remoting.h"
#include "scalar_size.h"

namespace platform::com {
namespace {

// ---- IClassFactory --------------------------------------------------------------------------

class ClassFactoryProxy : public InterfaceProxy<IClassFactory> {
 public:
  using InterfaceProxy::InterfaceProxy;

  // Refuses a null result pointer and clears the output before anything can fail, so the caller
  // never sees a stale pointer on an error path.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    // Aggregation is refused locally and no call is sent, which is why FactoryCreateInstance can
    // always pass a null outer.
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    // The number given to BeginCall is the method's position in the stub table: 0 here matches
    // FactoryCreateInstance in kClassFactoryStub.
    ProxyCall call = BeginCall(0);
    call.in().Guid(riid);
    HRESULT hr = call.Invoke();
    if (FAILED(hr))
      return hr;
    HRESULT read = call.out().Interface(riid, out);
    // A reply that reads well but carries no object becomes a failure, so success always comes
    // with a non-null pointer. Otherwise hr is returned as received, which keeps success codes
    // other than S_OK.
    if (SUCCEEDED(read) && *out == nullptr)
      read = E_NOINTERFACE;
    return FAILED(read) ? read : hr;
  }
  HRESULT LockServer(BOOL lock) override { return Remote<&IClassFactory::LockServer>(1, lock); }
};

HRESULT FactoryCreateInstance(IUnknown* object, CallReader& in, CallWriter& out) {
  IID riid = in.Guid();
  if (!in.ok())
    return RPC_E_INVALID_DATA;
  // Holds the reference from CreateInstance until the function returns, so the object is still
  // alive while it is written to the reply.
  ComPtr<IUnknown> created;
  HRESULT hr = static_cast<IClassFactory*>(object)->CreateInstance(
      nullptr, riid, reinterpret_cast<void**>(&created));
  if (FAILED(hr))
    return hr;
  if (!created)
    return E_NOINTERFACE;
  HRESULT written = out.Interface(created.Get(), riid);
  return FAILED(written) ? written : hr;
}

// A server lock taken by another process holds the class object's export for that process's
// channel, so that it goes with the process if it never unlocks.
struct ServerLocks {
  std::mutex mutex;
  // An entry exists only while its count is above zero. Lock, lock, unlock from one channel on one
  // object gives 1, 2, 1, with one export reference behind each count.
  std::map<std::pair<ULONGLONG, ULONGLONG>, ULONG> count;  // by (channel, object)
};

ServerLocks& Locks() {
  static ServerLocks* locks = new ServerLocks();  // used by worker threads until the end
  return *locks;
}

// Does not call the object's own LockServer: a lock is purely an export reference plus a count. It
// works only while an incoming call is current, because the channel and object ids come from
// there.
HRESULT FactoryLockServer(IUnknown*, CallReader& in, CallWriter&) {
  BOOL lock = static_cast<BOOL>(in.U32());
  const internal::IncomingCall* call = internal::CurrentIncomingCall();
  if (!in.ok() || call == nullptr)
    return RPC_E_INVALID_DATA;
  auto key = std::make_pair(call->channel_id, call->oid);
  // Held across both the count and the export change, so another thread cannot unlock between the
  // two and release a reference that has not been added yet.
  std::lock_guard<std::mutex> guard(Locks().mutex);
  if (lock) {
    ++Locks().count[key];
    internal::AddExportReference(call->oid, call->channel_id);
    return S_OK;
  }
  auto it = Locks().count.find(key);
  if (it == Locks().count.end())
    return S_OK;  // not locked by this client
  if (--it->second == 0)
    Locks().count.erase(it);
  // Gives back the single reference that one lock added. Surplus unlocks returned earlier, so a
  // client cannot release references it holds for other reasons.
  internal::ReleaseExport(call->oid, call->channel_id, 1);
  return S_OK;
}

const StubMethod kClassFactoryStub[] = {&FactoryCreateInstance, &FactoryLockServer};

// ---- IDispatch ------------------------------------------------------------------------------

// A by-reference argument travels as its value and comes back the same way.
constexpr BYTE kByValue = 0;
// Also the highest valid marker: DispatchInvokeStub refuses anything above it, so adding another
// kind means changing that check too.
constexpr BYTE kByReference = 1;

using internal::ScalarSize;

// Replaces what a by-reference argument refers to with the value that came back, freeing the
// old value as the callee of an [in, out] parameter would have.
void StoreBack(VARIANT& arg, VARIANT& value) {
  // Strips only the reference bit, for example VT_BYREF | VT_I4 (0x4003) becomes VT_I4 (0x0003).
  // An array bit stays in base and is tested below.
  VARTYPE base = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
  if (arg.byref == nullptr) {
    VariantClear(&value);
    return;
  }
  if (base == VT_VARIANT) {
    VariantClear(arg.pvarVal);
    *arg.pvarVal = value;
    // The contents were moved bitwise and now belong to the caller's VARIANT. Emptying value
    // without freeing it keeps a later clear from releasing them twice.
    VariantInit(&value);
    return;
  }
  // The caller's storage has room for exactly the base type, so a value of another type is dropped
  // and the old one stays in place.
  if (value.vt != base) {
    VariantClear(&value);
    return;
  }
  if ((base & VT_ARRAY) != 0) {
    SafeArrayDestroy(*arg.pparray);
    *arg.pparray = value.parray;
  } else if (base == VT_BSTR) {
    SysFreeString(*arg.pbstrVal);
    *arg.pbstrVal = value.bstrVal;
  } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
    // Serves VT_DISPATCH as well, since Release belongs to IUnknown. The new pointer needs no
    // AddRef because the reference held by value moves over.
    if (*arg.ppunkVal != nullptr)
      (*arg.ppunkVal)->Release();
    *arg.ppunkVal = value.punkVal;
  } else {
    // A size of 0 means base is not a plain scalar, and then nothing is copied. For a VT_I4 only
    // its four bytes are written, so memory next to the caller's variable is untouched.
    size_t size = ScalarSize(base);
    if (size > 0)
      std::memcpy(arg.byref, &value.llVal, size);
  }
  VariantInit(&value);
}

class DispatchProxy : public InterfaceProxy<IDispatch> {
 public:
  using InterfaceProxy::InterfaceProxy;

  HRESULT GetTypeInfoCount(UINT* count) override {
    return Remote<&IDispatch::GetTypeInfoCount>(0, count);
  }
  // Answered locally with a cleared output; the matching slot in kDispatchStub is null.
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr)
      *info = nullptr;
    return E_NOTIMPL;
  }
  // The interface id is not sent, and the stub supplies IID_NULL. All ids start as DISPID_UNKNOWN,
  // so a failed call leaves no uninitialised entries.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    if (names == nullptr || ids == nullptr || count == 0)
      return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i)
      ids[i] = DISPID_UNKNOWN;
    ProxyCall call = BeginCall(2);
    call.in().U32(count);
    for (UINT i = 0; i < count; ++i)
      call.in().WideText(names[i]);
    call.in().U32(lcid);
    HRESULT hr = call.Invoke();
    // DISP_E_UNKNOWNNAME still comes with a full list of ids: names that were found have theirs
    // and the others hold DISPID_UNKNOWN. Any other code than these two ends here.
    if (hr != S_OK && hr != DISP_E_UNKNOWNNAME)
      return hr;
    for (UINT i = 0; i < count; ++i)
      ids[i] = call.out().I32();
    // A truncated reply resets every id, so the caller never gets a half-filled list.
    if (!call.out().ok()) {
      for (UINT i = 0; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
      return RPC_E_INVALID_DATA;
    }
    return hr;
  }
  // Sends the arguments with a marker each, then reads back the result, the by-reference values,
  // the exception details and the bad argument index, in exactly the order DispatchInvokeStub
  // writes them. Changing one side requires the same change in the other.
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (params == nullptr)
      params = &none;
    if ((params->cArgs > 0 && params->rgvarg == nullptr) ||
        (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr)) {
      return E_INVALIDARG;
    }
    // Initialised rather than cleared, because result is an output whose previous contents may be
    // uninitialised memory.
    if (result != nullptr)
      VariantInit(result);
    ProxyCall call = BeginCall(3);
    CallWriter& in = call.in();
    in.I32(id);
    in.U32(lcid);
    in.U16(flags);
    in.U32(params->cArgs);
    // Arguments keep their rgvarg index on both sides, so the index that comes back in arg_error
    // needs no translation.
    for (UINT i = 0; i < params->cArgs; ++i) {
      const VARIANT& arg = params->rgvarg[i];
      bool by_ref = (arg.vt & VT_BYREF) != 0;
      in.U8(by_ref ? kByReference : kByValue);
      // The declared type goes separately from the value. For VT_BYREF | VT_VARIANT it is
      // VT_VARIANT, whatever type the variant referred to holds, and the stub needs it to rebuild
      // the same kind of reference.
      if (by_ref)
        in.U16(static_cast<USHORT>(arg.vt & ~VT_BYREF));
      HRESULT hr = in.Variant(arg);
      if (FAILED(hr))
        return hr;
    }
    in.U32(params->cNamedArgs);
    for (UINT i = 0; i < params->cNamedArgs; ++i)
      in.I32(params->rgdispidNamedArgs[i]);
    // These two flags tell the stub which outputs to ask the object for; a null pointer here
    // becomes a null pointer there.
    in.U8(result != nullptr ? 1 : 0);
    in.U8(exception != nullptr ? 1 : 0);

    HRESULT hr = call.Invoke();
    CallReader& out = call.out();
    if (out.AtEnd())
      return hr;  // no details came back (the call itself failed)
    ComVariant returned;
    HRESULT read = out.Variant(&returned);
    // By-reference values come back without an index, so this loop must skip the same arguments as
    // the stub's. They are stored even when hr is a failure, as long as details arrived.
    for (UINT i = 0; i < params->cArgs && SUCCEEDED(read); ++i) {
      VARIANT& arg = params->rgvarg[i];
      if ((arg.vt & VT_BYREF) == 0)
        continue;
      ComVariant value;
      read = out.Variant(&value);
      if (SUCCEEDED(read))
        StoreBack(arg, value);
    }
    BYTE has_exception = out.U8();
    if (has_exception != 0 && exception != nullptr) {
      *exception = EXCEPINFO{};
      exception->wCode = out.U16();
      exception->bstrSource = out.Bstr();
      exception->bstrDescription = out.Bstr();
      exception->bstrHelpFile = out.Bstr();
      exception->dwHelpContext = out.U32();
      exception->scode = out.I32();
    }
    UINT bad_arg = out.U32();
    // One check after the last read covers the whole reply. Strings already placed in the caller's
    // EXCEPINFO are freed and the structure zeroed, so a failed read hands over nothing to
    // release.
    if (FAILED(read) || !out.ok()) {
      if (has_exception != 0 && exception != nullptr) {
        SysFreeString(exception->bstrSource);
        SysFreeString(exception->bstrDescription);
        SysFreeString(exception->bstrHelpFile);
        *exception = EXCEPINFO{};
      }
      return RPC_E_INVALID_DATA;
    }
    // The index has a meaning only with these two codes, so otherwise the caller's variable is
    // left alone.
    if (arg_error != nullptr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND)) {
      *arg_error = bad_arg;
    }
    // Ownership passes to the caller only now, after every check; on the earlier returns the local
    // variant still owns the value.
    if (result != nullptr)
      returned.Detach(result);
    return hr;
  }
};

HRESULT DispatchGetIDsOfNamesStub(IUnknown* object, CallReader& in, CallWriter& out) {
  UINT count = in.U32();
  // The count comes from the other side, so it is bounded before it sizes the vectors.
  if (!in.ok() || count == 0 || count > 4096)
    return RPC_E_INVALID_DATA;
  std::vector<std::wstring> texts(count);
  std::vector<LPOLESTR> names(count);
  for (UINT i = 0; i < count; ++i) {
    texts[i] = in.WideText();
    // Points into texts, which got its full size up front; growing it later could move the strings
    // and leave these pointers dangling.
    names[i] = texts[i].data();
  }
  LCID lcid = in.U32();
  if (!in.ok())
    return RPC_E_INVALID_DATA;
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  HRESULT hr = static_cast<IDispatch*>(object)->GetIDsOfNames(IID_NULL, names.data(), count, lcid,
                                                              ids.data());
  // Written whatever hr says, because the proxy reads the ids for DISP_E_UNKNOWNNAME too.
  for (DISPID id : ids)
    out.I32(id);
  return hr;
}

// Rebuilds the argument array, calls the object and writes the reply. Every return after the cells
// are filled must go through clear(), since plain VARIANTs in a vector free nothing themselves.
HRESULT DispatchInvokeStub(IUnknown* object, CallReader& in, CallWriter& out) {
  DISPID id = in.I32();
  LCID lcid = in.U32();
  WORD flags = in.U16();
  UINT count = in.U32();
  if (!in.ok() || count > 4096)
    return RPC_E_INVALID_DATA;
  // Values of by-reference arguments live in cells the call's arguments point at.
  std::vector<VARIANT> cells(count), args(count);
  std::vector<bool> by_ref(count, false);
  // All entries are initialised before the first is read, because a bad argument stops the loop
  // early and clear() still visits every cell.
  for (UINT i = 0; i < count; ++i) {
    VariantInit(&cells[i]);
    VariantInit(&args[i]);
  }
  // Only cells own their contents. An entry in args is either a bitwise copy of its cell or a
  // pointer to it, so clearing args as well would free the same string or interface twice.
  auto clear = [&] {
    for (VARIANT& cell : cells)
      VariantClear(&cell);
  };
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count && SUCCEEDED(hr); ++i) {
    const BYTE how = in.U8();
    by_ref[i] = how == kByReference;
    VARTYPE base = by_ref[i] ? in.U16() : VT_EMPTY;
    if (!in.ok() || how > kByReference) {
      hr = RPC_E_INVALID_DATA;
      break;
    }
    // A reference is to a VARIANT or to a value of a type that travels, never to nothing or to
    // another reference: the argument points at the cell, which must hold what it says.
    if (by_ref[i] && base != VT_VARIANT &&
        (base == VT_EMPTY || base == VT_NULL || !internal::IsTravellingType(base))) {
      hr = DISP_E_BADVARTYPE;
      break;
    }
    hr = in.Variant(&cells[i]);
    if (FAILED(hr) || !in.ok())
      break;
    if (!by_ref[i]) {
      args[i] = cells[i];
      continue;
    }
    args[i].vt = static_cast<VARTYPE>(VT_BYREF | base);
    if (base == VT_VARIANT) {
      args[i].pvarVal = &cells[i];
    } else if (cells[i].vt != base && cells[i].vt != VT_EMPTY) {
      hr = RPC_E_INVALID_DATA;
    } else {
      // An empty value takes the declared type, so the cell's tag matches what the object may
      // write through the reference. That tag later decides how the cell is sent back and freed.
      cells[i].vt = base;
      args[i].byref = &cells[i].llVal;
    }
  }
  UINT named = in.U32();
  std::vector<DISPID> named_ids;
  // Named arguments are a subset of all arguments, so more names than arguments means a malformed
  // request. The check also bounds the loop by the limit on count.
  if (SUCCEEDED(hr) && in.ok() && named <= count) {
    for (UINT i = 0; i < named; ++i)
      named_ids.push_back(in.I32());
  } else if (SUCCEEDED(hr)) {
    hr = RPC_E_INVALID_DATA;
  }
  bool wants_result = in.U8() != 0;
  bool wants_exception = in.U8() != 0;
  if (FAILED(hr) || !in.ok()) {
    clear();
    // Only the unsupported type code is passed on; every other unpacking failure is reported as
    // invalid data.
    return hr == DISP_E_BADVARTYPE ? hr : RPC_E_INVALID_DATA;
  }
  DISPPARAMS params{args.data(), named_ids.data(), count, named};
  ComVariant result;
  EXCEPINFO exception{};
  UINT arg_error = 0;
  hr = static_cast<IDispatch*>(object)->Invoke(id, IID_NULL, lcid, flags, &params,
                                               wants_result ? &result : nullptr,
                                               wants_exception ? &exception : nullptr, &arg_error);
  // The callback is an address in this process, so the details have to be filled in here, before
  // they are copied into the reply.
  if (hr == DISP_E_EXCEPTION && exception.pfnDeferredFillIn != nullptr) {
    exception.pfnDeferredFillIn(&exception);
  }
  // Always written, as an empty variant when no result was wanted, because the proxy always reads
  // one before the by-reference values.
  HRESULT written = out.Variant(result);
  for (UINT i = 0; i < count && SUCCEEDED(written); ++i) {
    if (by_ref[i])
      written = out.Variant(cells[i]);
  }
  const bool has_exception = wants_exception && hr == DISP_E_EXCEPTION;
  out.U8(has_exception ? 1 : 0);
  if (has_exception) {
    out.U16(exception.wCode);
    out.Bstr(exception.bstrSource);
    out.Bstr(exception.bstrDescription);
    out.Bstr(exception.bstrHelpFile);
    out.U32(exception.dwHelpContext);
    out.I32(exception.scode);
  }
  // Freed whether or not they were sent; SysFreeString accepts null, so untouched fields need no
  // test.
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  out.U32(arg_error);
  // Must follow the loop that writes the by-reference values, which are read from these cells.
  clear();
  return FAILED(written) ? written : hr;
}

// The position is the method number passed by the proxy, so the null entry has to stay: without it
// GetIDsOfNames and Invoke would move from 2 and 3 to 1 and 2.
const StubMethod kDispatchStub[] = {
    &Stub<&IDispatch::GetTypeInfoCount>,
    nullptr,  // GetTypeInfo: no type information crosses
    &DispatchGetIDsOfNamesStub,
    &DispatchInvokeStub,
};

// ---- Connection points ----------------------------------------------------------------------

class ConnectionPointProxy : public InterfaceProxy<IConnectionPoint> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT GetConnectionInterface(IID* iid) override {
    return Remote<&IConnectionPoint::GetConnectionInterface>(0, iid);
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
    return Remote<&IConnectionPoint::GetConnectionPointContainer>(1, container);
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    return Remote<&IConnectionPoint::Advise>(2, sink, cookie);
  }
  HRESULT Unadvise(DWORD cookie) override { return Remote<&IConnectionPoint::Unadvise>(3, cookie); }
  // Fails locally without a call, so kConnectionPointStub simply ends after number 3.
  HRESULT EnumConnections(IEnumConnections** enumerator) override {
    if (enumerator != nullptr)
      *enumerator = nullptr;
    return E_NOTIMPL;
  }
};

const StubMethod kConnectionPointStub[] = {
    &Stub<&IConnectionPoint::GetConnectionInterface>,
    &Stub<&IConnectionPoint::GetConnectionPointContainer>,
    &Stub<&IConnectionPoint::Advise>,
    &Stub<&IConnectionPoint::Unadvise>,
};

class ConnectionPointContainerProxy : public InterfaceProxy<IConnectionPointContainer> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** enumerator) override {
    if (enumerator != nullptr)
      *enumerator = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    return Remote<&IConnectionPointContainer::FindConnectionPoint>(1, iid, point);
  }
};

// The null entry stands for EnumConnectionPoints, which the proxy refuses itself, and keeps
// FindConnectionPoint at number 1.
const StubMethod kConnectionPointContainerStub[] = {
    nullptr,
    &Stub<&IConnectionPointContainer::FindConnectionPoint>,
};

}  // namespace
}  // namespace platform::com

using platform::com::ClassFactoryProxy;
using platform::com::ConnectionPointContainerProxy;
using platform::com::ConnectionPointProxy;
using platform::com::DispatchProxy;
// Each line ties an interface to its proxy class and stub table; the numbers used in the one must
// match the order of the other.
WENDREL_COM_MARSHALLER(IClassFactory, ClassFactoryProxy, platform::com::kClassFactoryStub)
WENDREL_COM_MARSHALLER(IDispatch, DispatchProxy, platform::com::kDispatchStub)
WENDREL_COM_MARSHALLER(IConnectionPoint, ConnectionPointProxy, platform::com::kConnectionPointStub)
WENDREL_COM_MARSHALLER(IConnectionPointContainer, ConnectionPointContainerProxy,
                       platform::com::kConnectionPointContainerStub)
