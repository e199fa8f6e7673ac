// The stand-in's COM object.
#include "CKeelwatchSwitch.h"

#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace keelwatch {
namespace {

using platform::com::ComPtr;

// Only the name and id of each entry are filled in. GetIDsOfNames looks names up here and Invoke
// switches on the id itself, so a new member needs an entry here and a case there.
const platform::com::DispatchEntry kNames[] = {
    {L"SyncRequest", CKeelwatchSwitch::kSyncRequest, nullptr, nullptr, nullptr, VT_EMPTY},
    {L"DefaultTimeout", CKeelwatchSwitch::kDefaultTimeout, nullptr, nullptr, nullptr, VT_EMPTY},
    {L"VCRequest", CKeelwatchSwitch::kVCRequest, nullptr, nullptr, nullptr, VT_EMPTY},
    {L"ServerCabinetNumber", CKeelwatchSwitch::kServerCabinetNumber, nullptr, nullptr, nullptr,
     VT_EMPTY},
    {L"KeelwatchVersion", CKeelwatchSwitch::kKeelwatchVersion, nullptr, nullptr, nullptr, VT_EMPTY},
    {L"VCRequestEx", CKeelwatchSwitch::kVCRequestEx, nullptr, nullptr, nullptr, VT_EMPTY},
    {L"ClientName", CKeelwatchSwitch::kClientName, nullptr, nullptr, nullptr, VT_EMPTY},
    {L"CmdRequest", CKeelwatchSwitch::kCmdRequest, nullptr, nullptr, nullptr, VT_EMPTY},
};

// The BSTR carries raw bytes, not UTF-16 text, so its length is taken in bytes; embedded zeros and
// odd lengths survive. Null reads as empty.
std::string Bytes(BSTR text) {
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text), SysStringByteLen(text));
}

// An empty string becomes a null BSTR, which COM treats as the empty string. The caller owns what
// is returned.
BSTR ByteString(const std::string& bytes) {
  return bytes.empty() ? nullptr
                       : SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
}

// Argument `index` in parameter order of a call with `count` parameters.
VARIANT& Arg(DISPPARAMS* params, UINT index) {
  // COM passes arguments last first: with seven of them, parameter 0 is rgvarg[6] and parameter 6
  // is rgvarg[0]. The index must be below cArgs or the unsigned subtraction wraps, so callers
  // check the count first.
  return params->rgvarg[params->cArgs - 1 - index];
}

// The type must match exactly, with no conversion, because the callers write through the pointer.
// Refusing a null pointer here lets them dereference it unchecked.
bool IsByRef(const VARIANT& arg, VARTYPE type) {
  return arg.vt == (VT_BYREF | type) && arg.byref != nullptr;
}

// A 16-bit integer argument, by value or by reference.
bool Short(VARIANT& arg, SHORT& out) {
  VARIANT converted;
  VariantInit(&converted);
  // Converting into a separate variant leaves the caller's argument as it was. A value outside the
  // 16-bit range, such as 70000, fails instead of being cut, and `out` is then untouched.
  if (FAILED(VariantChangeType(&converted, &arg, 0, VT_I2)))
    return false;
  out = converted.iVal;
  return true;
}

void ReplaceBstr(BSTR* target, const std::string& bytes) {
  // A by-reference string belongs to the caller, who frees the new one; the old one has to be
  // freed here or it would leak.
  SysFreeString(*target);
  *target = ByteString(bytes);
}

}  // namespace

ServerState& ServerState::Instance() {
  static ServerState state;
  return state;
}

Reply ServerState::Handle(const SipHeader& request, const std::string& data) {
  // The lock is held for the whole call, so requests from all clients reach the backend one at a
  // time. A backend must not raise an event from inside Handle on the same thread, since Raise
  // takes this mutex too.
  std::lock_guard lock(m_Mutex);
  if (!m_pBackend)
    m_pBackend = CreateConfiguredBackend();
  return m_pBackend->Handle(request, data);
}

HRESULT ServerState::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr)
    return E_POINTER;
  *cookie = 0;
  // Events are delivered through IDispatch, so a sink without it is turned away. The query runs
  // before m_Mutex is taken, which keeps a call into the client out of the lock.
  ComPtr<IDispatch> dispatch;
  if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
    return CONNECT_E_CANNOTCONNECT;
  // The plain pointer stays good after the lock is released, because the backend is created once
  // and not replaced.
  IBackend* backend = nullptr;
  {
    std::lock_guard lock(m_Mutex);
    if (!m_pBackend)
      m_pBackend = CreateConfiguredBackend();
    backend = m_pBackend.get();
    *cookie = m_dwNextCookie++;
    // The sink is stored before the events start, so it is there for the first one. Cookies count
    // from 1, which sets them apart from the 0 a failed call leaves.
    m_Sinks[*cookie] = dispatch;
  }
  // Each subscription starts the backend's events afresh (a scenario replays its events). The
  // event thread takes m_Mutex, so it is not held while the old thread is joined.
  std::lock_guard events(m_EventsMutex);
  backend->StartEvents(
      [this](const SipHeader& header, const std::string& bytes) { Raise(header, bytes); });
  return S_OK;
}

HRESULT ServerState::Unadvise(DWORD cookie) {
  IBackend* backend = nullptr;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Sinks.erase(cookie) == 0)
      return CONNECT_E_NOCONNECTION;
    // Only the departure of the last sink stops the events; the others share the same backend.
    if (m_Sinks.empty())
      backend = m_pBackend.get();
  }
  if (backend != nullptr) {
    // Stopping may join the event thread, which may itself be waiting for m_Mutex in Raise, so
    // this runs after that lock is released.
    std::lock_guard events(m_EventsMutex);
    backend->StopEvents();
  }
  return S_OK;
}

void ServerState::Raise(const SipHeader& header, const std::string& data) {
  // Held until every sink has been called, so that all sinks see the events in the same order.
  std::lock_guard raising(m_RaiseMutex);
  std::vector<std::pair<DWORD, ComPtr<IDispatch>>> sinks;
  {
    std::lock_guard lock(m_Mutex);
    // Delivery works on a copy, so m_Mutex is free during Invoke and a sink may send a request
    // from its handler. The copied pointers keep a sink alive if it unsubscribes meanwhile, though
    // it may still get this event.
    sinks.assign(m_Sinks.begin(), m_Sinks.end());
  }
  for (auto& [cookie, sink] : sinks) {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // Arguments go last first, so the header sits in args[1] and the data in args[0].
    args[1].vt = VT_BSTR;  // the header (first parameter)
    args[1].bstrVal = ByteString(header.Bytes());
    args[0].vt = VT_BSTR;
    args[0].bstrVal = ByteString(data);
    DISPPARAMS params{args, nullptr, 2, 0};
    HRESULT hr = sink->Invoke(kEventDispidHeader, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                              nullptr, nullptr);
    // The sink only borrows the strings; they are freed here whether or not the call succeeded.
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    // A sink whose process has gone (an RPC failure) is dropped.
    if (FAILED(hr) && (static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80010000u) {
      // RPC_E_DISCONNECTED, 0x80010108, masks to 0x80010000 and drops the sink;
      // DISP_E_MEMBERNOTFOUND, 0x80020003, does not, so a sink that merely rejects the event
      // stays. Erasing does not disturb the loop, which walks the copy.
      std::lock_guard lock(m_Mutex);
      m_Sinks.erase(cookie);
    }
  }
}

HRESULT CKeelwatchSwitch::GetTypeInfoCount(UINT* count) {
  if (count == nullptr)
    return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CKeelwatchSwitch::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr)
    *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CKeelwatchSwitch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return platform::com::DispatchGetIDsOfNames(kNames, names, count, ids);
}

HRESULT CKeelwatchSwitch::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO*, UINT* arg_error) {
  // Stands in for missing parameters, so the cases below can read cArgs without a null check.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (params == nullptr)
    params = &none;
  if (result != nullptr)
    VariantInit(result);
  switch (id) {
    case kCmdRequest:
    case kSyncRequest:
      return CmdRequest(params, arg_error);
    case kVCRequest:
      return VCRequest(params, false, arg_error);
    case kVCRequestEx:
      return VCRequest(params, true, arg_error);
    case kClientName: {
      std::lock_guard lock(m_Mutex);
      // Any call without the property-put flag is treated as a read.
      if ((flags & DISPATCH_PROPERTYPUT) != 0) {
        if (params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR)
          return DISP_E_TYPEMISMATCH;
        m_szClientName = platform::com::Utf8FromBstr(params->rgvarg[0].bstrVal);
        return S_OK;
      }
      if (result == nullptr)
        return E_POINTER;
      result->vt = VT_BSTR;
      result->bstrVal = platform::com::BstrFromUtf8(m_szClientName);
      return S_OK;
    }
    case kDefaultTimeout: {
      std::lock_guard lock(m_Mutex);
      if ((flags & DISPATCH_PROPERTYPUT) != 0) {
        SHORT value = 0;
        if (params->cArgs != 1 || !Short(params->rgvarg[0], value))
          return DISP_E_TYPEMISMATCH;
        m_nDefaultTimeout = value;
        return S_OK;
      }
      if (result != nullptr) {
        result->vt = VT_I2;
        result->iVal = m_nDefaultTimeout;
      }
      return S_OK;
    }
    case kServerCabinetNumber: {
      // The number comes from the backend; a reply shorter than two bytes reads as 0.
      SipHeader request;
      request.opcode = kOpCabinetNumber;
      Reply reply = ServerState::Instance().Handle(request, {});
      if (result != nullptr) {
        result->vt = VT_I2;
        result->iVal = reply.data.size() >= 2 ? static_cast<SHORT>(SipHeader::Get16(reply.data, 0))
                                              : static_cast<SHORT>(0);
      }
      return S_OK;
    }
    case kKeelwatchVersion:
      if (result != nullptr) {
        result->vt = VT_BSTR;
        result->bstrVal = platform::com::BstrFromUtf8(kStandInVersion);
      }
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// CmdRequest(header: byte string by reference, data: byte string by reference, timeout).
HRESULT CKeelwatchSwitch::CmdRequest(DISPPARAMS* params, UINT* arg_error) {
  if (params->cArgs != 3)
    return DISP_E_BADPARAMCOUNT;
  VARIANT& header_arg = Arg(params, 0);
  VARIANT& data_arg = Arg(params, 1);
  if (!IsByRef(header_arg, VT_BSTR) || !IsByRef(data_arg, VT_BSTR)) {
    // The error index counts in rgvarg order: of three arguments the header is 2 and the data 1.
    // The header is reported first if both are wrong.
    if (arg_error != nullptr)
      *arg_error = IsByRef(header_arg, VT_BSTR) ? 1 : 2;
    return DISP_E_TYPEMISMATCH;
  }
  SipHeader request;
  if (!SipHeader::FromBytes(Bytes(*header_arg.pbstrVal), request))
    return E_INVALIDARG;
  std::string data = Bytes(*data_arg.pbstrVal);
  // Bytes beyond the length the header states are cut off; data shorter than that is passed on as
  // it is.
  if (data.size() > request.data_length)
    data.resize(request.data_length);
  Reply reply = ServerState::Instance().Handle(request, data);
  // The answer keeps the request's other fields, so the client gets its own header back with the
  // status and length of the reply.
  SipHeader answer = request;
  answer.status = reply.status;
  answer.data_length = static_cast<std::uint32_t>(reply.data.size());
  ReplaceBstr(header_arg.pbstrVal, answer.Bytes());
  ReplaceBstr(data_arg.pbstrVal, reply.data);
  return S_OK;
}

// VCRequest(opcode, extension, object, cabinet, data by reference, status byte by reference,
// timeout) and VCRequestEx with a flags byte by reference after them.
HRESULT CKeelwatchSwitch::VCRequest(DISPPARAMS* params, bool extended, UINT* arg_error) {
  if (params->cArgs != (extended ? 8u : 7u))
    return DISP_E_BADPARAMCOUNT;
  SHORT fields[4] = {};
  for (UINT i = 0; i < 4; ++i) {
    if (!Short(Arg(params, i), fields[i])) {
      // Again the reversed index: in a seven-argument call, a bad object (i = 2) is reported as 4.
      if (arg_error != nullptr)
        *arg_error = params->cArgs - 1 - i;
      return DISP_E_TYPEMISMATCH;
    }
  }
  VARIANT& data_arg = Arg(params, 4);
  VARIANT& status_arg = Arg(params, 5);
  if (!IsByRef(data_arg, VT_BSTR) || !IsByRef(status_arg, VT_UI1) ||
      (extended && !IsByRef(Arg(params, 7), VT_UI1))) {
    return DISP_E_TYPEMISMATCH;
  }
  SipHeader request;
  // The casts keep the 16-bit pattern: 0xA006 arrives as -24570 and becomes 0xA006 again, where
  // widening the signed value would fill the upper bits.
  request.opcode = static_cast<USHORT>(fields[0]);
  request.extension = static_cast<USHORT>(fields[1]);
  request.object_id = static_cast<USHORT>(fields[2]);
  request.cabinet = static_cast<USHORT>(fields[3]);
  std::string data = Bytes(*data_arg.pbstrVal);
  request.data_length = static_cast<std::uint32_t>(data.size());
  Reply reply = ServerState::Instance().Handle(request, data);
  // The outputs are written only after every argument has been checked, so a refused call changes
  // nothing. The status is narrowed to its low byte.
  ReplaceBstr(data_arg.pbstrVal, reply.data);
  *status_arg.pbVal = static_cast<BYTE>(reply.status);
  if (extended)
    *Arg(params, 7).pbVal = 0;
  return S_OK;
}

HRESULT CKeelwatchSwitch::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (out != nullptr)
    *out = nullptr;
  return E_NOTIMPL;
}

HRESULT CKeelwatchSwitch::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  if (!IsEqualGUID(riid, IID_KeelwatchEvents))
    return CONNECT_E_NOCONNECTION;
  // QueryInterface hands the caller its own reference. The cast picks one of the three bases, each
  // of which brings its own IUnknown.
  return static_cast<IDispatch*>(this)->QueryInterface(IID_IConnectionPoint,
                                                       reinterpret_cast<void**>(out));
}

HRESULT CKeelwatchSwitch::GetConnectionInterface(IID* iid) {
  if (iid == nullptr)
    return E_POINTER;
  *iid = IID_KeelwatchEvents;
  return S_OK;
}

HRESULT CKeelwatchSwitch::GetConnectionPointContainer(IConnectionPointContainer** out) {
  return static_cast<IDispatch*>(this)->QueryInterface(IID_IConnectionPointContainer,
                                                       reinterpret_cast<void**>(out));
}

HRESULT CKeelwatchSwitch::Advise(IUnknown* sink, DWORD* cookie) {
  HRESULT hr = ServerState::Instance().Advise(sink, cookie);
  if (SUCCEEDED(hr)) {
    std::lock_guard lock(m_Mutex);
    // Remembered per object so that FinalRelease can end it; success implies that `cookie` is not
    // null.
    m_Cookies[*cookie] = true;
  }
  return hr;
}

HRESULT CKeelwatchSwitch::Unadvise(DWORD cookie) {
  {
    std::lock_guard lock(m_Mutex);
    // An object can end only its own subscriptions, even though cookies are numbered across the
    // process.
    if (m_Cookies.erase(cookie) == 0)
      return CONNECT_E_NOCONNECTION;
  }
  return ServerState::Instance().Unadvise(cookie);
}

HRESULT CKeelwatchSwitch::EnumConnections(IEnumConnections** out) {
  if (out != nullptr)
    *out = nullptr;
  return E_NOTIMPL;
}

// A client that goes away without unsubscribing leaves no sink behind.
void CKeelwatchSwitch::FinalRelease() {
  std::map<DWORD, bool> cookies;
  {
    std::lock_guard lock(m_Mutex);
    // The cookies are taken out under the lock and ended without it, since Unadvise may wait for
    // the event thread. One whose sink Raise has already dropped just returns
    // CONNECT_E_NOCONNECTION, which is ignored.
    cookies.swap(m_Cookies);
  }
  for (const auto& [cookie, unused] : cookies)
    ServerState::Instance().Unadvise(cookie);
}

}  // namespace keelwatch
