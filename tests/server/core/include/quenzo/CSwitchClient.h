// The client of the server management software's COM server: created out of process, its
// methods resolved by name and called late-bound, requests sent with the 48-byte header, and
// its events received through its connection point. One request is on the wire at a time.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "keelwatch/Wire.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace quenzo {

// The request header and four bytes of inline request data, as the wire carries them.
struct SwitchRecord {
  std::array<unsigned char, keelwatch::kHeaderLength + 4> bytes{};

  // A fresh header: zeros but the signature, the byte 2 at offset 4 and the length 48.
  static SwitchRecord Fresh();
  static SwitchRecord From(const keelwatch::SipHeader& header);
  keelwatch::SipHeader Header() const;
  std::uint16_t HeaderLength() const;
  std::uint32_t Field(std::size_t offset) const;
  void SetField(std::size_t offset, std::uint32_t value);
};

// Header offsets.
inline constexpr std::size_t kOffDataLength = 8;
inline constexpr std::size_t kOffOpcode = 12;
inline constexpr std::size_t kOffExtension = 16;
inline constexpr std::size_t kOffObject = 20;
inline constexpr std::size_t kOffCabinet = 24;
inline constexpr std::size_t kOffStatus = 28;
inline constexpr std::size_t kOffFlagsLow = 36;
inline constexpr std::size_t kOffFlagsHigh = 38;

using ByteString = std::optional<std::string>;

class CSwitchClient;

// The event sink handed to the server. It lives as long as the server holds it and forwards
// events to its client until the client detaches it, so that a late event never reaches a
// client that is gone.
class CRSwitchOut final : public IDispatch {
 public:
  explicit CRSwitchOut(CSwitchClient* client) : m_pClient(client) {}
  void Detach();

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override;

 private:
  std::atomic<ULONG> m_lRefs{1};
  std::mutex m_Mutex;
  CSwitchClient* m_pClient;
};

class CSwitchClient {
 public:
  // The eight names, in their slot order.
  enum Method {
    kSyncRequest,
    kDefaultTimeout,
    kVCRequest,
    kServerCabinetNumber,
    kKeelwatchVersion,
    kVCRequestEx,
    kClientName,
    kCmdRequest,
    kMethodCount
  };

  CSwitchClient();
  virtual ~CSwitchClient();
  CSwitchClient(const CSwitchClient&) = delete;
  CSwitchClient& operator=(const CSwitchClient&) = delete;

  bool Connect(const wchar_t* server_name = nullptr);
  bool Connect(const char* server_name);
  bool SetClientName(const char* name);
  // Sends the record's header (and `data`) and takes the reply into both.
  bool SyncRequest(SwitchRecord* record, ByteString* data, short timeout, int retries,
                   short increment);
  // A fresh request with the fields given; the reply status, or 6 when the call failed.
  DWORD Request(ByteString* data, DWORD* reply_length, DWORD opcode, DWORD extension,
                DWORD object_id, DWORD cabinet, short timeout = 0, int retries = 0,
                short increment = 0);
  bool EnableEvents(bool on);
  void Disconnect();
  HRESULT GetLastResult() const { return m_hrLast; }
  bool IsConnected() const;
  bool IsSubscribed() const;
  DISPID DispatchIdOf(Method method) const { return m_Ids[method]; }

  // The sink's Invoke: events with dispatch id 3 (six arguments) or 4 (header, data).
  HRESULT Invoke(DISPID id, DISPPARAMS* params);
  virtual void OnEvent(const SwitchRecord& header, const std::string& data);

 private:
  HRESULT CallServer(DISPID id, DISPPARAMS* params);
  void EnterApartment();

  mutable std::recursive_mutex m_Lock;
  std::map<std::thread::id, HRESULT> m_Apartments;
  int m_nServerIndex = 1;
  std::thread::id m_InsideCall;
  std::thread::id m_SubscribingThread;
  DWORD m_dwEventCookie = 0;
  platform::com::ComPtr<IConnectionPoint> m_pConnectionPoint;
  bool m_bKeepFlags = false;
  HRESULT m_hrLast = S_OK;
  std::string m_szClientName;
  std::wstring m_szServerName;
  std::array<DISPID, kMethodCount> m_Ids;
  platform::com::ComPtr<IGlobalInterfaceTable> m_pGit;
  DWORD m_dwGitCookie = 0;
  std::thread::id m_RegisteringThread;
  CRSwitchOut* m_pSink;
};

// The text of a system error code or HRESULT for messages ("%s" of the messages), in a buffer
// of the calling thread; -1 stands for the thread's last error.
const char* FormatErrorText(HRESULT code);

}  // namespace quenzo
