// The client of the server management software's COM server.
#include "quenzo/CSwitchClient.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/codepage.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/error.h"
#include "platform/message.h"
#include "platform/module.h"

namespace quenzo {
namespace {

using keelwatch::kHeaderLength;
using keelwatch::SipHeader;

// The order has to match the CSwitchClient::Method values, because Connect stores the DISPID of
// entry i in m_Ids[i] and the callers index that array by enumerator.
const wchar_t* const kMethodNames[CSwitchClient::kMethodCount] = {
    L"SyncRequest",      L"DefaultTimeout", L"VCRequest",  L"ServerCabinetNumber",
    L"KeelwatchVersion", L"VCRequestEx",    L"ClientName", L"CmdRequest"};

// A BSTR serves here as a counted byte buffer, not as text. The byte length goes in as it is, so
// zero bytes and odd lengths survive the call.
BSTR ToBstr(const std::string& bytes) {
  return SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
}

// A null BSTR and an empty one both become an empty string. A caller that must tell them apart
// tests the pointer first, as SyncRequest does for reply_present.
std::string FromBstr(BSTR text) {
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text), SysStringByteLen(text));
}

// Holds the arguments of one call and frees what they own.
class CallArguments {
 public:
  // Both arrays get their full size here and are not resized later, since String and Params hand
  // out pointers into them.
  explicit CallArguments(UINT count) : m_Args(count), m_Strings(count, nullptr) {
    for (VARIANT& arg : m_Args)
      VariantInit(&arg);
  }
  ~CallArguments() {
    // The server may replace a by-reference string during the call. The slot then holds the new
    // pointer, so this frees whatever is current; SysFreeString accepts null.
    for (BSTR text : m_Strings)
      SysFreeString(text);
  }
  // A copy would free the same strings twice, and its variants would still point into the source's
  // m_Strings.
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  // Parameter `index` (0 first); the array is filled from its end.
  VARIANT& Param(UINT index) { return m_Args[m_Args.size() - 1 - index]; }
  // Takes ownership of `text`. The variant refers to the slot and not to the string, which lets
  // the server put its reply there for Returned to read.
  void String(UINT index, BSTR text) {
    m_Strings[index] = text;
    Param(index).vt = VT_BYREF | VT_BSTR;
    Param(index).pbstrVal = &m_Strings[index];
  }
  BSTR Returned(UINT index) const { return m_Strings[index]; }
  void Short(UINT index, short value) {
    Param(index).vt = VT_I2;
    Param(index).iVal = value;
  }
  // The caller's byte is written by the server, so it has to outlive the call.
  void ByteRef(UINT index, BYTE* value) {
    Param(index).vt = VT_BYREF | VT_UI1;
    Param(index).pbVal = value;
  }
  // The result borrows m_Args, so this object must stay alive until the call has returned. There
  // are no named arguments.
  DISPPARAMS Params() {
    return DISPPARAMS{m_Args.data(), nullptr, static_cast<UINT>(m_Args.size()), 0};
  }

 private:
  std::vector<VARIANT> m_Args;
  std::vector<BSTR> m_Strings;
};

}  // namespace

SwitchRecord SwitchRecord::Fresh() {
  SwitchRecord record;
  std::memcpy(record.bytes.data(), "$SIP", 4);
  record.bytes[4] = 2;
  record.bytes[6] = static_cast<unsigned char>(kHeaderLength);
  return record;
}

// Copies exactly kHeaderLength bytes, so header.Bytes() has to yield at least that many.
SwitchRecord SwitchRecord::From(const SipHeader& header) {
  SwitchRecord record;
  std::string bytes = header.Bytes();
  std::memcpy(record.bytes.data(), bytes.data(), kHeaderLength);
  return record;
}

SipHeader SwitchRecord::Header() const {
  SipHeader header;
  SipHeader::FromBytes(std::string(reinterpret_cast<const char*>(bytes.data()), kHeaderLength),
                       header);
  return header;
}

// Bytes 6 and 7 hold the length, low byte first: 0x2F and 0x00 give 47.
std::uint16_t SwitchRecord::HeaderLength() const {
  return static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
}

// Reads four bytes, low byte first, by starting at the highest: 01 03 00 00 gives 0x0301. The
// offset is not checked, so offset + 3 must lie inside the record.
std::uint32_t SwitchRecord::Field(std::size_t offset) const {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

void SwitchRecord::SetField(std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// ---- The sink --------------------------------------------------------------------------------

void CRSwitchOut::Detach() {
  // Invoke holds the same mutex while it is in the client, so this waits for a running event to
  // finish. Later events find a null client and are dropped.
  std::lock_guard lock(m_Mutex);
  m_pClient = nullptr;
}

HRESULT CRSwitchOut::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  // One object answers for all three interfaces, and the pointer handed out is the IDispatch one
  // in each case. The caller owns the added reference.
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
      IsEqualGUID(riid, keelwatch::IID_KeelwatchEvents)) {
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CRSwitchOut::AddRef() {
  return ++m_lRefs;
}

ULONG CRSwitchOut::Release() {
  // The count is kept in a local because m_lRefs is gone once the object has deleted itself.
  ULONG left = --m_lRefs;
  if (left == 0)
    delete this;
  return left;
}

HRESULT CRSwitchOut::GetTypeInfoCount(UINT*) {
  return E_NOTIMPL;
}
HRESULT CRSwitchOut::GetTypeInfo(UINT, LCID, ITypeInfo**) {
  return E_NOTIMPL;
}
HRESULT CRSwitchOut::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}

HRESULT CRSwitchOut::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                            UINT*) {
  // The lock is held through the whole handler, which keeps the client attached meanwhile and lets
  // one event through at a time.
  std::lock_guard lock(m_Mutex);
  if (m_pClient == nullptr)
    return S_OK;  // the client is gone: the event is dropped
  return m_pClient->Invoke(id, params);
}

// ---- The client ------------------------------------------------------------------------------

CSwitchClient::CSwitchClient() : m_pSink(new CRSwitchOut(this)) {
  // DISPID_UNKNOWN marks a method as unavailable until Connect has looked it up.
  m_Ids.fill(DISPID_UNKNOWN);
}

CSwitchClient::~CSwitchClient() {
  // EnableEvents(false) acts only on the thread that subscribed, so other threads skip it. The
  // sink is detached before its reference is released, because a connection point may still hold
  // the sink after the client is gone.
  if (IsSubscribed() && m_SubscribingThread == std::this_thread::get_id())
    EnableEvents(false);
  Disconnect();
  m_pSink->Detach();
  m_pSink->Release();
}

// Enters COM once per thread and keeps the result, which Disconnect needs to decide whether a
// CoUninitialize is due. Connect calls it with m_Lock held, which guards the map.
void CSwitchClient::EnterApartment() {
  auto self = std::this_thread::get_id();
  if (m_Apartments.count(self) == 0)
    m_Apartments[self] = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

// Converts the UTF-8 name and passes on at most 259 characters. Null goes through as null, which
// keeps the server name already stored.
bool CSwitchClient::Connect(const char* server_name) {
  if (server_name == nullptr)
    return Connect(static_cast<const wchar_t*>(nullptr));
  platform::com::ComBstr converted = platform::com::ComBstr::FromUtf8(server_name);
  std::wstring wide(platform::com::BstrView(converted.Get()).substr(0, 259));
  return Connect(wide.c_str());
}

bool CSwitchClient::Connect(const wchar_t* server_name) {
  // The lock has to be recursive: Connect calls SetClientName, and EnableEvents calls Connect,
  // each with it already held.
  std::lock_guard lock(m_Lock);
  // Without a name set earlier, the program's file name without its extension is used.
  if (m_szClientName.empty()) {
    std::filesystem::path program(platform::ModuleFilePath(nullptr));
    m_szClientName = program.stem().string();
  }
  // This comes before the early return so that a further thread using an existing connection also
  // enters COM.
  EnterApartment();
  if (m_dwGitCookie != 0)
    return true;
  // Security is set once per process, so a later call fails. That does not stop the connection,
  // and m_hrLast is overwritten below.
  m_hrLast = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                  RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
  if (server_name != nullptr)
    m_szServerName = std::wstring(server_name).substr(0, 259);
  COSERVERINFO info{0, nullptr, nullptr, 0};
  // With no server name this stays null, and COM picks the machine itself.
  COSERVERINFO* server = nullptr;
  if (!m_szServerName.empty()) {
    info.pwszName = m_szServerName.data();
    server = &info;
  }
  MULTI_QI query{&IID_IDispatch, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(keelwatch::CLSID_KeelwatchSwitch, nullptr,
                                  CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, server, 1, &query);
  // The call as a whole and the single interface query each have their own result, and both must
  // succeed.
  if (SUCCEEDED(hr))
    hr = query.hr;
  if (FAILED(hr) || query.pItf == nullptr) {
    if (query.pItf != nullptr)
      query.pItf->Release();
    m_nServerIndex = 0;
    m_hrLast = FAILED(hr) ? hr : E_NOINTERFACE;
    return false;
  }
  // Attach takes over the reference from the query without adding one.
  platform::com::ComPtr<IUnknown> object;
  object.Attach(query.pItf);
  // The global interface table lets other threads fetch a pointer valid in their own apartment. It
  // keeps its own reference, so `object` may go at the end of this method.
  hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                        IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&m_pGit));
  if (SUCCEEDED(hr))
    hr = m_pGit->RegisterInterfaceInGlobal(object.Get(), IID_IDispatch, &m_dwGitCookie);
  if (FAILED(hr)) {
    m_pGit.Reset();
    m_dwGitCookie = 0;
    m_hrLast = hr;
    return false;
  }
  m_nServerIndex = 1;
  m_RegisteringThread = std::this_thread::get_id();
  auto* dispatch = static_cast<IDispatch*>(object.Get());
  // A name the server does not know is no error: its entry stays DISPID_UNKNOWN, and SyncRequest
  // chooses among the methods that were found.
  for (int i = 0; i < kMethodCount; ++i) {
    LPOLESTR name = const_cast<LPOLESTR>(kMethodNames[i]);
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id)))
      id = DISPID_UNKNOWN;
    m_Ids[static_cast<std::size_t>(i)] = id;
  }
  m_hrLast = S_OK;
  // Null sends the stored name. The return value is ignored, so a server without ClientName still
  // counts as connected.
  if (!m_szClientName.empty())
    SetClientName(nullptr);
  return true;
}

bool CSwitchClient::SetClientName(const char* name) {
  std::lock_guard lock(m_Lock);
  // The name is stored even without a connection, and the next Connect sends it. Null leaves the
  // stored name alone; longer ones are cut to 255 bytes.
  if (name != nullptr)
    m_szClientName = std::string(name).substr(0, 255);
  if (m_szClientName.empty() || m_dwGitCookie == 0 || m_Ids[kClientName] == DISPID_UNKNOWN)
    return false;
  platform::com::ComBstr text = platform::com::ComBstr::FromUtf8(m_szClientName);
  if (text.Get() == nullptr)
    return false;
  // The variant only borrows the string that `text` owns, so it must not be cleared.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = text.Get();
  // Automation expects the new value of a property put to be a named argument with this DISPID.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&value, &named, 1, 1};
  platform::com::ComPtr<IDispatch> server;
  HRESULT hr = m_pGit->GetInterfaceFromGlobal(m_dwGitCookie, IID_IDispatch,
                                              reinterpret_cast<void**>(&server));
  if (SUCCEEDED(hr)) {
    hr = server->Invoke(m_Ids[kClientName], IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                        nullptr, nullptr);
  }
  m_hrLast = hr;
  return SUCCEEDED(hr);
}

bool CSwitchClient::IsConnected() const {
  std::lock_guard lock(m_Lock);
  return m_dwGitCookie != 0;
}

bool CSwitchClient::IsSubscribed() const {
  std::lock_guard lock(m_Lock);
  return m_dwEventCookie != 0;
}

// Fetches a pointer for the calling thread on each call and returns the HRESULT without storing
// it. The caller must hold m_Lock and be connected, as m_pGit is used unchecked.
HRESULT CSwitchClient::CallServer(DISPID id, DISPPARAMS* params) {
  platform::com::ComPtr<IDispatch> server;
  HRESULT hr = m_pGit->GetInterfaceFromGlobal(m_dwGitCookie, IID_IDispatch,
                                              reinterpret_cast<void**>(&server));
  if (FAILED(hr))
    return hr;
  m_InsideCall = std::this_thread::get_id();
  hr = server->Invoke(id, IID_NULL, 0x0400 /* LOCALE_USER_DEFAULT */, DISPATCH_METHOD, params,
                      nullptr, nullptr, nullptr);
  m_InsideCall = std::thread::id();
  return hr;
}

bool CSwitchClient::SyncRequest(SwitchRecord* record, ByteString* data, short timeout, int retries,
                                short increment) {
  // Set in advance, so the early returns for a bad header or a missing connection report this
  // code.
  m_hrLast = RPC_E_CLIENT_DIED;
  if (record == nullptr || record->HeaderLength() < kHeaderLength ||
      std::memcmp(record->bytes.data(), "$SIP", 4) != 0) {
    return false;
  }
  std::lock_guard lock(m_Lock);
  // m_bKeepFlags works for one request: it lets bytes 36 to 39 through once and is then cleared.
  // Otherwise they are zeroed before sending.
  if (m_bKeepFlags) {
    m_bKeepFlags = false;
  } else {
    record->bytes[36] = record->bytes[37] = record->bytes[38] = record->bytes[39] = 0;
  }
  if (m_dwGitCookie == 0)
    return false;
  m_hrLast = S_OK;
  const DISPID cmd = m_Ids[kCmdRequest];
  const DISPID ex = m_Ids[kVCRequestEx];
  const DISPID vc = m_Ids[kVCRequest];
  if (cmd == DISPID_UNKNOWN && ex == DISPID_UNKNOWN && vc == DISPID_UNKNOWN) {
    m_hrLast = RPC_E_INVALIDMETHOD;
    return false;
  }
  // The length field limits what is sent: with length 2, "abcd" goes out as "ab". A length of 0
  // sends a null string even if data is given.
  const std::uint32_t length = record->Field(kOffDataLength);
  std::string request_data;
  const bool with_data = data != nullptr && data->has_value() && length > 0;
  if (with_data)
    request_data = data->value().substr(0, length);

  std::string reply_data;
  bool reply_present = false;
  // The first try is not counted as a retry, so retries = 2 allows three calls. With timeout 10
  // and increment 5 they use 10, 15 and 20.
  for (int attempt = 0;; ++attempt) {
    DWORD status = 0;
    // CmdRequest is preferred because it carries the whole header. The other two take single
    // fields, and VCRequestEx adds the flags to what VCRequest takes.
    if (cmd != DISPID_UNKNOWN) {
      CallArguments args(3);
      const std::size_t header_bytes =
          std::min<std::size_t>(record->HeaderLength(), record->bytes.size());
      args.String(0, ToBstr(std::string(reinterpret_cast<const char*>(record->bytes.data()),
                                        header_bytes)));
      args.String(1, with_data ? ToBstr(request_data) : nullptr);
      args.Short(2, timeout);
      DISPPARAMS params = args.Params();
      m_hrLast = CallServer(cmd, &params);
      if (SUCCEEDED(m_hrLast)) {
        std::string header = FromBstr(args.Returned(0));
        // The reply may be shorter or longer than the header sent. The copy is held to the
        // smallest of the three sizes, so it stays inside both buffers.
        std::size_t copy = std::min<std::size_t>(header.size(), record->HeaderLength());
        copy = std::min(copy, record->bytes.size());
        std::memcpy(record->bytes.data(), header.data(), copy);
        reply_present = args.Returned(1) != nullptr;
        reply_data = FromBstr(args.Returned(1));
        status = record->Field(kOffStatus);
      }
    } else {
      const bool extended = ex != DISPID_UNKNOWN;
      CallArguments args(extended ? 8 : 7);
      // The separate arguments are 16 bits wide, so the upper half of each field is not sent this
      // way.
      args.Short(0, static_cast<short>(record->Field(kOffOpcode)));
      args.Short(1, static_cast<short>(record->Field(kOffExtension)));
      args.Short(2, static_cast<short>(record->Field(kOffObject)));
      args.Short(3, static_cast<short>(record->Field(kOffCabinet)));
      args.String(4, with_data ? ToBstr(request_data) : nullptr);
      BYTE status_byte = static_cast<BYTE>(record->Field(kOffStatus));
      // Packs two flag bytes into one: the low six bits of byte 36 and the top two of byte 38. For
      // example, 0x05 and 0x80 become 0x85, which is split up again after the call.
      BYTE flags = static_cast<BYTE>((record->bytes[36] & 0x3F) | (record->bytes[38] & 0xC0));
      args.ByteRef(5, &status_byte);
      args.Short(6, timeout);
      if (extended)
        args.ByteRef(7, &flags);
      DISPPARAMS params = args.Params();
      m_hrLast = CallServer(extended ? ex : vc, &params);
      if (SUCCEEDED(m_hrLast)) {
        // The status comes back as a signed byte and is sign-extended: 0x13 becomes 19, 0xFF
        // becomes 0xFFFFFFFF.
        record->SetField(kOffStatus, static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                         static_cast<std::int8_t>(status_byte))));
        record->bytes[36] = flags & 0x3F;
        record->bytes[37] = 0;
        record->bytes[38] = flags & 0xC0;
        record->bytes[39] = 0;
        reply_present = args.Returned(4) != nullptr;
        reply_data = FromBstr(args.Returned(4));
        status = record->Field(kOffStatus);
      }
    }
    timeout = static_cast<short>(timeout + increment);
    // Only a call that went through and returned kStatusRetry is repeated; a COM failure ends the
    // loop at once.
    if (FAILED(m_hrLast) || status != keelwatch::kStatusRetry || attempt >= retries)
      break;
  }
  // `data` is both input and output. An empty reply resets it, just like a missing one.
  if (data != nullptr) {
    if (reply_present && !reply_data.empty())
      *data = reply_data;
    else
      data->reset();
  }
  // The field now holds the reply's length, so a caller reusing the record must set it again
  // before the next request.
  record->SetField(kOffDataLength,
                   static_cast<std::uint32_t>(reply_present ? reply_data.size() : 0));
  // Stricter than SUCCEEDED: another success code such as S_FALSE also counts as failure.
  return m_hrLast == S_OK;
}

DWORD CSwitchClient::Request(ByteString* data, DWORD* reply_length, DWORD opcode, DWORD extension,
                             DWORD object_id, DWORD cabinet, short timeout, int retries,
                             short increment) {
  SwitchRecord record = SwitchRecord::Fresh();
  record.SetField(kOffOpcode, opcode);
  record.SetField(kOffExtension, extension);
  record.SetField(kOffObject, object_id);
  record.SetField(kOffCabinet, cabinet);
  record.SetField(kOffDataLength, data != nullptr && data->has_value()
                                      ? static_cast<std::uint32_t>(data->value().size())
                                      : 0);
  bool ok = SyncRequest(&record, data, timeout, retries, increment);
  if (reply_length != nullptr)
    *reply_length = record.Field(kOffDataLength);
  // The server's own status is returned only if the call succeeded; otherwise kStatusCallFailed
  // stands in, and m_hrLast has the reason.
  return ok ? record.Field(kOffStatus) : keelwatch::kStatusCallFailed;
}

bool CSwitchClient::EnableEvents(bool on) {
  std::lock_guard lock(m_Lock);
  if (on) {
    if (m_dwEventCookie != 0)
      return true;
    // Null keeps the stored server name. With a connection in place this just makes sure the
    // thread has entered COM.
    if (!Connect(static_cast<const wchar_t*>(nullptr)))
      return false;
    platform::com::ComPtr<IDispatch> server;
    m_hrLast = m_pGit->GetInterfaceFromGlobal(m_dwGitCookie, IID_IDispatch,
                                              reinterpret_cast<void**>(&server));
    // Each step runs only if the one before succeeded, so m_hrLast ends up with the first failure.
    platform::com::ComPtr<IConnectionPointContainer> container;
    if (SUCCEEDED(m_hrLast))
      m_hrLast = server.As(&container);
    platform::com::ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(m_hrLast))
      m_hrLast = container->FindConnectionPoint(keelwatch::IID_KeelwatchEvents, &point);
    DWORD cookie = 0;
    if (SUCCEEDED(m_hrLast))
      m_hrLast = point->Advise(static_cast<IDispatch*>(m_pSink), &cookie);
    if (SUCCEEDED(m_hrLast)) {
      m_dwEventCookie = cookie;
      // Remembered because unsubscribing is accepted from this thread alone.
      m_SubscribingThread = std::this_thread::get_id();
      m_pConnectionPoint = point;
    }
    return SUCCEEDED(m_hrLast);
  }
  // With no subscription, or on another thread, nothing changes and the return value merely
  // reflects the last result.
  if (m_dwEventCookie == 0 || m_SubscribingThread != std::this_thread::get_id())
    return SUCCEEDED(m_hrLast);
  if (m_pConnectionPoint)
    m_hrLast = m_pConnectionPoint->Unadvise(m_dwEventCookie);
  // The subscription is forgotten even if Unadvise failed. Disconnect then drops the connection
  // too, provided this thread made it.
  m_pConnectionPoint.Reset();
  m_dwEventCookie = 0;
  m_SubscribingThread = std::thread::id();
  Disconnect();
  return SUCCEEDED(m_hrLast);
}

void CSwitchClient::Disconnect() {
  std::lock_guard lock(m_Lock);
  if (m_dwGitCookie == 0 || m_RegisteringThread != std::this_thread::get_id())
    return;
  // The table is needed for the revocation, so it is released afterwards.
  m_pGit->RevokeInterfaceFromGlobal(m_dwGitCookie);
  m_pGit.Reset();
  m_dwGitCookie = 0;
  m_RegisteringThread = std::thread::id();
  auto found = m_Apartments.find(std::this_thread::get_id());
  if (found != m_Apartments.end()) {
    // Only a successful CoInitializeEx, S_FALSE included, must be balanced. The entry is erased so
    // that a later Connect on this thread enters COM again.
    if (found->second == S_OK || found->second == S_FALSE)
      CoUninitialize();
    m_Apartments.erase(found);
  }
}

HRESULT CSwitchClient::Invoke(DISPID id, DISPPARAMS* params) {
  if (params == nullptr)
    return DISP_E_PARAMNOTFOUND;
  if (id == 1 || id == 2)
    return E_NOTIMPL;
  if (id != keelwatch::kEventDispidFields && id != keelwatch::kEventDispidHeader)
    return DISP_E_MEMBERNOTFOUND;
  // Arguments arrive last first: with six of them, param(0) is rgvarg[5]. cArgs must be checked
  // before use, or the index would wrap around.
  auto param = [params](UINT index) -> VARIANT& {
    return params->rgvarg[params->cArgs - 1 - index];
  };
  SwitchRecord record = SwitchRecord::Fresh();
  std::string data;
  if (id == keelwatch::kEventDispidFields) {
    if (params->cArgs != 6 || params->rgvarg == nullptr)
      return DISP_E_BADPARAMCOUNT;
    for (UINT i = 0; i < 4; ++i) {
      if (param(i).vt != VT_I2)
        return DISP_E_TYPEMISMATCH;
    }
    if (param(4).vt != VT_UI1 || param(5).vt != VT_BSTR)
      return DISP_E_TYPEMISMATCH;
    // The cast to USHORT prevents sign extension: 0x8001 is stored as 0x00008001, not 0xFFFF8001.
    record.SetField(kOffOpcode, static_cast<USHORT>(param(0).iVal));
    record.SetField(kOffExtension, static_cast<USHORT>(param(1).iVal));
    record.SetField(kOffObject, static_cast<USHORT>(param(2).iVal));
    record.SetField(kOffCabinet, static_cast<USHORT>(param(3).iVal));
    record.SetField(kOffStatus, param(4).bVal);
    data = FromBstr(param(5).bstrVal);
  } else {
    if (params->cArgs != 2 || params->rgvarg == nullptr)
      return DISP_E_BADPARAMCOUNT;
    if (param(0).vt != VT_BSTR || param(1).vt != VT_BSTR)
      return DISP_E_TYPEMISMATCH;
    std::string header = FromBstr(param(0).bstrVal);
    // A short header overwrites just the front of the record; the rest keeps the values from
    // Fresh.
    std::memcpy(record.bytes.data(), header.data(), std::min(header.size(), record.bytes.size()));
    data = FromBstr(param(1).bstrVal);
  }
  // The length is taken from the data received, replacing whatever the header said.
  record.SetField(kOffDataLength, static_cast<std::uint32_t>(data.size()));
  OnEvent(record, data);
  return S_OK;
}

// Does nothing by default; a derived class overrides it. Through the sink it runs under the sink's
// mutex, so a slow handler delays further events and Detach.
void CSwitchClient::OnEvent(const SwitchRecord&, const std::string&) {}

// The text lives in a buffer per thread and is valid until the next call on that thread. A code of
// -1 means the thread's last error, read before any other call can change it.
const char* FormatErrorText(HRESULT code) {
  thread_local char text[260];
  DWORD value = code == -1 ? GetLastError() : static_cast<DWORD>(code);
  char message[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                value, 0, message, sizeof message, nullptr);
  if (length == 0) {
    std::snprintf(text, sizeof text, "The text of error %ld could not be looked up (error %lu).",
                  static_cast<long>(static_cast<LONG>(value)),
                  static_cast<unsigned long>(GetLastError()));
    return text;
  }
  std::string cut(message, length);
  // System messages usually end in a period and a line break. Both are stripped and one period is
  // added, so "Access is denied.\r\n" becomes "Access is denied."
  while (!cut.empty() && static_cast<unsigned char>(cut.back()) < 0x20)
    cut.pop_back();
  while (!cut.empty() && cut.back() == '.')
    cut.pop_back();
  cut += '.';
  std::snprintf(text, sizeof text, "%s", cut.c_str());
  return text;
}

}  // namespace quenzo
