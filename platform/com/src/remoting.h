// Inside the remote layer: connections between processes (channels), the table of this
// process's objects that others hold (exports), the proxies of other processes' objects
// (imports) and the threads that serve incoming calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apartment.h"
#include "platform/com/ptr.h"
#include "platform/com/remote.h"
#include "platform/com/security.h"

namespace platform::com::internal {

enum class FrameKind : BYTE {
  kCall = 1,            // oid, iid, method, payload: the in parameters
  kReply = 2,           // call id, hr, payload: the out parameters
  kRelease = 3,         // oid, method = references given back; no reply
  kQueryInterface = 4,  // oid, iid
  kGetClassObject = 5,  // iid; payload: the CLSID; reply payload: the class object
};

// The fixed part of every frame, as it travels (after a 32-bit length of the rest).
struct FrameHeader {
  BYTE kind;
  BYTE impersonation_level;
  USHORT reserved;
  ULONG method;
  ULONGLONG call_id;
  ULONGLONG oid;
  GUID iid;
  LONG hr;
  ULONG reserved2;
};
static_assert(sizeof(FrameHeader) == 48);

inline constexpr size_t kMaxFrame = 64u << 20;

// A call made while the calling thread impersonates its client goes as that client: the
// client's uid, gid and groups follow the call's parameters and this bit of `reserved` says
// so. The server takes them only from root or its own user, processes that speak for their
// clients; from anyone else the caller stays the peer itself.
inline constexpr USHORT kFrameAsClient = 0x0001;
void AppendClient(std::vector<BYTE>& payload, uid_t uid, gid_t gid,
                  const std::vector<gid_t>& groups);
// Takes the client off the end of `payload`; false when it is malformed.
bool TakeClient(std::vector<BYTE>& payload, CallerIdentity* client);

// Object references inside frames.
enum class RefTag : BYTE { kNull = 0, kSenders = 1, kReceivers = 2 };

// Runs tasks on threads of the multithreaded apartment, starting threads as needed (calls
// re-enter, so no fixed number of threads is enough).
void RunOnWorker(std::function<void()> task);

// Runs a task in an object's apartment: its single-threaded apartment's queue, or a worker.
void RunInApartment(const std::shared_ptr<StaQueue>& apartment, std::function<void(bool run)> task);

// A reply being waited for.
struct PendingCall {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  HRESULT hr = S_OK;
  std::vector<BYTE> payload;
  std::shared_ptr<StaQueue> waiter;  // woken by a no-op task when the waiter is an apartment
};

// One connection with another process. Either side may call objects of the other.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Connects to a listening socket; null with *hr set when nothing listens there
  // (RPC_E_DISCONNECTED) or the listener is not trusted (E_ACCESSDENIED).
  static std::shared_ptr<Channel> Connect(const std::string& path, HRESULT* hr);
  // Takes over an accepted socket; null (the socket closed) when its caller holds as many
  // connections as it may.
  static std::shared_ptr<Channel> Adopt(int fd);

  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ULONGLONG id() const { return id_; }
  const CallerIdentity& peer() const { return peer_; }
  bool closed() const { return closed_.load(); }

  // Sends a request and waits for its reply: the transport's failure, or the remote result
  // with the reply payload.
  HRESULT Request(const FrameHeader& header, const std::vector<BYTE>& payload,
                  std::vector<BYTE>* reply);
  void SendRelease(ULONGLONG oid, ULONG count);
  void SendReply(ULONGLONG call_id, HRESULT hr, const std::vector<BYTE>& payload);
  void Close();

  // A channel we opened is closed once no proxy and no export uses it any more; the peer's
  // channels are closed by the peer.
  void ProxyAdded() { ++proxies_; }
  void ProxyRemoved();
  void CloseIfIdle();
  static std::shared_ptr<Channel> Find(ULONGLONG id);

 private:
  explicit Channel(int fd);
  void Start();
  void ReaderLoop();
  void ReadFrames();
  void FinishReading();  // fails what waits and gives back what the peer held
  bool ReadFrame(FrameHeader* header, std::vector<BYTE>* payload);
  // Waits for the first byte of the next frame of an accepted connection and gives, in *by, the
  // time by which the whole frame must have come. A connection that holds nothing for its peer
  // has the request time-out from the connect or the last whole frame, however its bytes trickle
  // in; one that does may be quiet for any time, and its frame then comes whole within the
  // time-out from its first byte. False when the peer sent nothing while the time ran out.
  bool AwaitFrame(std::chrono::steady_clock::time_point* by);
  bool HoldsNothing();
  bool Send(const FrameHeader& header, const std::vector<BYTE>& payload);
  void Dispatch(const FrameHeader& header, std::vector<BYTE> payload);
  void FailPending();

  const ULONGLONG id_;
  int fd_;
  CallerIdentity peer_;
  std::atomic<bool> closed_{false};
  std::mutex write_mutex_;
  std::mutex pending_mutex_;
  std::map<ULONGLONG, std::shared_ptr<PendingCall>> pending_;
  std::atomic<ULONGLONG> next_call_id_{1};
  bool initiated_ = false;
  bool counted_ = false;  // among the accepted connections
  std::chrono::steady_clock::time_point whole_frame_at_;  // the connect, then the last frame
  std::atomic<int> proxies_{0};
  std::atomic<int> serving_{0};  // the peer's calls being served
};

// ---- Exports: this process's objects held by other processes --------------------------------

// Offers `object` (as `iid`, which it must answer) to the peer of `channel`, adding one
// reference for that channel; the object is served in the calling thread's apartment.
HRESULT ExportObject(IUnknown* object, REFIID iid, Channel* channel, ULONGLONG* oid);
// An exported object's interface for `iid` (queried and kept on first use; not asked for when
// `interface_pointer` is null) and its apartment. RPC_E_DISCONNECTED for an unknown object.
HRESULT FindExport(ULONGLONG oid, REFIID iid, ComPtr<IUnknown>* interface_pointer,
                   std::shared_ptr<StaQueue>* apartment);
void ReleaseExport(ULONGLONG oid, ULONGLONG channel_id, ULONG count);
// Pins an export for a channel, as IClassFactory::LockServer does across processes.
void AddExportReference(ULONGLONG oid, ULONGLONG channel_id);
// The channel is gone: every reference it held is given back.
void DropChannelExports(ULONGLONG channel_id);
bool ChannelHasExports(ULONGLONG channel_id);

// ---- Imports: proxies of other processes' objects --------------------------------------------

// The proxy of the peer's object `oid` over `channel` (one per object and channel), with one
// more reference to give back; `known_iid` is an interface the object is known to answer.
HRESULT ImportObject(const std::shared_ptr<Channel>& channel, ULONGLONG oid, REFIID known_iid,
                     REFIID iid, void** out);

// The proxy manager behind an interface pointer of ours, or null when it is not a proxy.
ProxyManager* ProxyManagerOf(IUnknown* object);

class ProxyManager final : public IClientSecurity {
 public:
  ProxyManager(std::shared_ptr<Channel> channel, ULONGLONG oid);
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT QueryBlanket(IUnknown*, DWORD*, DWORD*, OLECHAR**, DWORD*, DWORD*, void**,
                       DWORD*) override;
  HRESULT SetBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) override;
  HRESULT CopyProxy(IUnknown*, IUnknown**) override;

  const std::shared_ptr<Channel>& channel() const { return channel_; }
  ULONGLONG oid() const { return oid_; }
  DWORD impersonation_level() const { return impersonation_level_.load(); }
  void MarkSupported(REFIID iid);

 private:
  friend HRESULT ImportObject(const std::shared_ptr<Channel>&, ULONGLONG, REFIID, REFIID, void**);
  HRESULT InterfaceFor(REFIID iid, bool known, void** out);

  std::shared_ptr<Channel> channel_;
  const ULONGLONG oid_;
  ULONG refs_ = 0;         // guarded by the import table's lock
  ULONG remote_refs_ = 0;  // references the exporter counts for us; guarded likewise
  std::atomic<DWORD> impersonation_level_;
  std::mutex mutex_;
  std::map<GUID, std::unique_ptr<InterfaceProxyBase>, GuidLess> proxies_;
  std::vector<GUID> supported_;
};

// The incoming call a stub is serving on this thread: its channel and target object.
struct IncomingCall {
  IncomingCall(ULONGLONG channel, ULONGLONG object);
  ~IncomingCall();
  IncomingCall(const IncomingCall&) = delete;
  IncomingCall& operator=(const IncomingCall&) = delete;
  ULONGLONG channel_id;
  ULONGLONG oid;
  const IncomingCall* previous;
};
const IncomingCall* CurrentIncomingCall();

// Calls from other processes being served, for the idle check of local servers.
extern std::atomic<size_t> g_incoming_calls;

DWORD CallTimeout();
// How long an accepted connection that holds nothing for its peer may go without a whole
// frame: 30 s, or WENDREL_COM_REQUEST_TIMEOUT (1 to 86400000 ms).
DWORD RequestTimeout();

}  // namespace platform::com::internal
