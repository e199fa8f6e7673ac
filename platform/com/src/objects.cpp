// Object references across processes. Exports: this process's objects held by others, each
// with a reference count per channel, so that a channel that goes gives back all it held.
// Imports: one proxy manager per object of the peer, holding the references it was handed and
// giving them back with its last release; the interface proxies hang off it.
#include <algorithm>

#include "platform/token.h"
#include "remoting.h"

namespace platform::com {
namespace internal {
namespace {

// {4F0E7A52-9B6D-4C1E-8A3F-2D5B7C9E1A01}: answered by proxy managers with themselves.
constexpr IID kIidProxyManager = {
    0x4F0E7A52, 0x9B6D, 0x4C1E, {0x8A, 0x3F, 0x2D, 0x5B, 0x7C, 0x9E, 0x1A, 0x01}};

// An object offered to other processes. `identity` keeps it alive, `interfaces` keeps pointers
// already queried for FindExport to hand out, and `refs` has no zero counts, so an empty `refs`
// means that no channel holds the object.
struct ExportEntry {
  ComPtr<IUnknown> identity;
  std::map<GUID, ComPtr<IUnknown>, GuidLess> interfaces;
  std::shared_ptr<StaQueue> apartment;
  std::map<ULONGLONG, ULONG> refs;  // by channel id
};

// `entries` and `by_identity` change together under `mutex`. The raw keys of `by_identity` stay
// valid because the entry with the same oid holds a reference to that identity.
class ExportTable {
 public:
  std::mutex mutex;
  std::map<ULONGLONG, std::shared_ptr<ExportEntry>> entries;
  std::map<IUnknown*, ULONGLONG> by_identity;
  // Ids are only counted up, so a late release for a retired export finds nothing instead of
  // hitting a newer object.
  ULONGLONG next_oid = 1;

  // Removes an entry whose last reference went; the caller destroys it outside the lock.
  std::shared_ptr<ExportEntry> EraseLocked(
      std::map<ULONGLONG, std::shared_ptr<ExportEntry>>::iterator it) {
    // Moved out first, so that erasing the map node does not drop the last reference and run the
    // object's own code under the lock.
    std::shared_ptr<ExportEntry> entry = std::move(it->second);
    by_identity.erase(entry->identity.Get());
    entries.erase(it);
    return entry;
  }
};

ExportTable& Exports() {
  static ExportTable* table = new ExportTable();  // reader threads use it until the end
  return *table;
}

// Gives up an export's references in its own apartment.
void Retire(std::shared_ptr<ExportEntry> entry) {
  if (!entry)
    return;
  // Copied beforehand: arguments are evaluated in no fixed order, so `entry` could already be
  // moved from when its apartment is read.
  std::shared_ptr<StaQueue> apartment = entry->apartment;
  RunInApartment(apartment, [entry = std::move(entry)](bool) mutable { entry.reset(); });
}

// The pointers own nothing. Release removes a manager under this same mutex when its count reaches
// zero, so one found here is alive while the lock is held.
class ImportTable {
 public:
  std::mutex mutex;
  std::map<std::pair<ULONGLONG, ULONGLONG>, ProxyManager*> managers;  // (channel, oid)
};

// Never destroyed, so a proxy released by a static destructor at exit still finds the table and
// its mutex.
ImportTable& Imports() {
  static ImportTable* table = new ImportTable();
  return *table;
}

class MarshallerRegistry {
 public:
  std::mutex mutex;
  std::map<GUID, InterfaceMarshaller, GuidLess> marshallers;
};

// Built on first use, because static initialisers in different source files run in no fixed order
// and the first to register needs the map.
MarshallerRegistry& Marshallers() {
  static MarshallerRegistry* registry = new MarshallerRegistry();  // filled by static init
  return *registry;
}

}  // namespace

// ---- Exports --------------------------------------------------------------------------------

HRESULT ExportObject(IUnknown* object, REFIID iid, Channel* channel, ULONGLONG* oid) {
  ComPtr<IUnknown> identity, pointer;
  // By COM's identity rule the IUnknown pointer is the same whichever interface `object` came in
  // as, so one object gets one oid.
  HRESULT hr = object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr))
    return hr;
  hr = object->QueryInterface(iid, reinterpret_cast<void**>(&pointer));
  if (FAILED(hr))
    return hr;
  // Taken only after both queries, which run the object's code. The two pointers are declared
  // before the guard and so are released after it unlocks.
  std::lock_guard<std::mutex> guard(Exports().mutex);
  auto& table = Exports();
  auto found = table.by_identity.find(identity.Get());
  std::shared_ptr<ExportEntry> entry;
  if (found != table.by_identity.end()) {
    *oid = found->second;
    entry = table.entries[*oid];
  } else {
    *oid = table.next_oid++;
    entry = std::make_shared<ExportEntry>();
    entry->identity = identity;
    // Set by the first export only; a later export from another thread finds the entry and leaves
    // its apartment as it is.
    entry->apartment = CurrentStaQueue();
    table.entries.emplace(*oid, entry);
    table.by_identity.emplace(identity.Get(), *oid);
  }
  entry->interfaces.emplace(iid, pointer);
  // Every export adds one, even of a known object: sent twice over a channel, it stays until that
  // channel has given back two.
  ++entry->refs[channel->id()];
  return S_OK;
}

HRESULT FindExport(ULONGLONG oid, REFIID iid, ComPtr<IUnknown>* interface_pointer,
                   std::shared_ptr<StaQueue>* apartment) {
  ComPtr<IUnknown> identity;
  {
    std::lock_guard<std::mutex> guard(Exports().mutex);
    auto it = Exports().entries.find(oid);
    if (it == Exports().entries.end())
      return RPC_E_DISCONNECTED;
    const std::shared_ptr<ExportEntry>& entry = it->second;
    if (apartment != nullptr)
      *apartment = entry->apartment;
    if (interface_pointer == nullptr)
      return S_OK;
    // Answered from `identity`, since `interfaces` holds IUnknown only if the object was exported
    // under that iid.
    if (IsEqualGUID(iid, IID_IUnknown)) {
      *interface_pointer = entry->identity;
      return S_OK;
    }
    auto known = entry->interfaces.find(iid);
    if (known != entry->interfaces.end()) {
      *interface_pointer = known->second;
      return S_OK;
    }
    // This copy keeps the object alive for the query below, even if its last channel lets go once
    // the lock is released.
    identity = entry->identity;
  }
  // The object's QueryInterface runs outside the table's lock.
  ComPtr<IUnknown> pointer;
  HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&pointer));
  if (FAILED(hr))
    return hr;
  {
    // The export may have gone during the query, so it is looked up again. If another thread
    // stored the iid first, emplace keeps that pointer.
    std::lock_guard<std::mutex> guard(Exports().mutex);
    auto it = Exports().entries.find(oid);
    if (it != Exports().entries.end())
      it->second->interfaces.emplace(iid, pointer);
  }
  *interface_pointer = pointer;
  return S_OK;
}

void ReleaseExport(ULONGLONG oid, ULONGLONG channel_id, ULONG count) {
  std::shared_ptr<ExportEntry> retired;
  {
    std::lock_guard<std::mutex> guard(Exports().mutex);
    auto it = Exports().entries.find(oid);
    if (it == Exports().entries.end())
      return;
    auto& refs = it->second->refs;
    auto held = refs.find(channel_id);
    if (held == refs.end())
      return;  // a channel gives back only what it holds
    // Clamped because the count is unsigned and comes from the peer: with 2 held and 5 given back
    // it ends at 0 instead of wrapping round.
    held->second -= std::min(held->second, count);
    if (held->second == 0)
      refs.erase(held);
    if (refs.empty())
      retired = Exports().EraseLocked(it);
  }
  retired.reset();  // runs in the object's apartment already (the caller saw to it)
  // Asked after the lock is released, since ChannelHasExports takes the same mutex, which is not
  // recursive.
  if (!ChannelHasExports(channel_id)) {
    if (std::shared_ptr<Channel> channel = Channel::Find(channel_id))
      channel->CloseIfIdle();
  }
}

bool ChannelHasExports(ULONGLONG channel_id) {
  std::lock_guard<std::mutex> guard(Exports().mutex);
  for (auto& [oid, entry] : Exports().entries) {
    if (entry->refs.count(channel_id) != 0)
      return true;
  }
  return false;
}

// Starts at 1 for a channel that held nothing yet; an unknown oid is ignored.
void AddExportReference(ULONGLONG oid, ULONGLONG channel_id) {
  std::lock_guard<std::mutex> guard(Exports().mutex);
  auto it = Exports().entries.find(oid);
  if (it != Exports().entries.end())
    ++it->second->refs[channel_id];
}

void DropChannelExports(ULONGLONG channel_id) {
  std::vector<std::shared_ptr<ExportEntry>> retired;
  {
    std::lock_guard<std::mutex> guard(Exports().mutex);
    auto& entries = Exports().entries;
    for (auto it = entries.begin(); it != entries.end();) {
      it->second->refs.erase(channel_id);
      if (it->second->refs.empty()) {
        // Fetched before EraseLocked, which invalidates `it`; iterators to other map elements stay
        // valid.
        auto next = std::next(it);
        retired.push_back(Exports().EraseLocked(it));
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Done after the lock is released, and through Retire, because these objects may belong to
  // different apartments, none of which need be the calling thread's.
  for (auto& entry : retired)
    Retire(std::move(entry));
}

// ---- Imports --------------------------------------------------------------------------------

ProxyManager::ProxyManager(std::shared_ptr<Channel> channel, ULONGLONG oid)
    : channel_(std::move(channel)), oid_(oid), impersonation_level_(ProcessImpersonationLevel()) {
  channel_->ProxyAdded();
}

ProxyManager::~ProxyManager() {
  // The interface proxies go before the channel is told, because ProxyRemoved may close a channel
  // that nothing uses any more.
  proxies_.clear();
  channel_->ProxyRemoved();
}

HRESULT ImportObject(const std::shared_ptr<Channel>& channel, ULONGLONG oid, REFIID known_iid,
                     REFIID iid, void** out) {
  *out = nullptr;
  ProxyManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> guard(Imports().mutex);
    auto key = std::make_pair(channel->id(), oid);
    auto it = Imports().managers.find(key);
    if (it != Imports().managers.end()) {
      manager = it->second;
    } else {
      manager = new (std::nothrow) ProxyManager(channel, oid);
      if (manager == nullptr) {
        // The peer has already counted the reference it sent; with no manager to remember it, it
        // is given back at once.
        channel->SendRelease(oid, 1);
        return E_OUTOFMEMORY;
      }
      Imports().managers.emplace(key, manager);
    }
    // `refs_` is a temporary local reference, dropped below; `remote_refs_` records the one the
    // peer just handed over. If the query fails on a new manager, the Release below gives that one
    // back too.
    ++manager->refs_;
    ++manager->remote_refs_;
  }
  manager->MarkSupported(known_iid);
  HRESULT hr = manager->QueryInterface(iid, out);
  manager->Release();
  return hr;
}

ProxyManager* ProxyManagerOf(IUnknown* object) {
  void* manager = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(kIidProxyManager, &manager))) {
    return nullptr;
  }
  // The cast matches QueryInterface, which stores `this` as a ProxyManager*; storing a base
  // pointer there would break it.
  auto* typed = static_cast<ProxyManager*>(manager);
  typed->Release();  // the caller holds the object, and so the manager
  return typed;
}

void ProxyManager::MarkSupported(REFIID iid) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (std::find(supported_.begin(), supported_.end(), iid) == supported_.end()) {
    supported_.push_back(iid);
  }
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown)) {
    *out = static_cast<IUnknown*>(this);
  } else if (IsEqualGUID(riid, IID_IClientSecurity)) {
    *out = static_cast<IClientSecurity*>(this);
  } else if (IsEqualGUID(riid, kIidProxyManager)) {
    *out = this;
  } else {
    // InterfaceFor adds the reference itself, so this path must not reach the AddRef below.
    return InterfaceFor(riid, false, out);
  }
  AddRef();
  return S_OK;
}

HRESULT ProxyManager::InterfaceFor(REFIID iid, bool known, void** out) {
  const InterfaceMarshaller* marshaller = FindMarshaller(iid);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = proxies_.find(iid);
    if (it != proxies_.end()) {
      *out = it->second->InterfacePointer();
      // AddRef takes the import table's lock while `mutex_` is held. That fixes the order: nothing
      // may take `mutex_` under the table's lock, which is why ImportObject calls MarkSupported
      // after its locked block.
      AddRef();
      return S_OK;
    }
    known = known || std::find(supported_.begin(), supported_.end(), iid) != supported_.end();
  }
  // Without a marshaller here the interface cannot cross, whatever the object answers.
  if (marshaller == nullptr)
    return E_NOINTERFACE;
  if (!known) {
    FrameHeader header{};
    header.kind = static_cast<BYTE>(FrameKind::kQueryInterface);
    header.impersonation_level = static_cast<BYTE>(impersonation_level());
    header.oid = oid_;
    header.iid = iid;
    // Sent without `mutex_`, so other threads can use the manager during the round trip. A refusal
    // is not remembered, and the next query asks again.
    HRESULT hr = channel_->Request(header, {}, nullptr);
    // Other failures, such as a time-out, are reported as E_NOINTERFACE.
    if (FAILED(hr))
      return hr == E_NOINTERFACE || hr == RPC_E_DISCONNECTED ? hr : E_NOINTERFACE;
    MarkSupported(iid);
  }
  std::unique_ptr<InterfaceProxyBase> proxy(marshaller->create_proxy(ProxyContext(this)));
  if (!proxy)
    return E_OUTOFMEMORY;
  std::lock_guard<std::mutex> guard(mutex_);
  // Two threads may both have built a proxy for this iid. The first one stored stays, the other is
  // destroyed, and both callers get the stored one's pointer.
  auto [it, inserted] = proxies_.emplace(iid, std::move(proxy));
  *out = it->second->InterfacePointer();
  AddRef();
  return S_OK;
}

ULONG ProxyManager::AddRef() {
  std::lock_guard<std::mutex> guard(Imports().mutex);
  return ++refs_;
}

ULONG ProxyManager::Release() {
  ULONG left = 0, give_back = 0;
  {
    std::lock_guard<std::mutex> guard(Imports().mutex);
    left = --refs_;
    if (left == 0) {
      Imports().managers.erase(std::make_pair(channel_->id(), oid_));
      // Copied under the lock. An import arriving after the erase builds a new manager with its
      // own count, so neither gives back the other's references. An object received three times is
      // given back with a single release of 3.
      give_back = remote_refs_;
    }
  }
  if (left == 0) {
    // On a closed channel there is nobody to tell; the exporter drops all that a lost channel
    // held.
    if (!channel_->closed())
      channel_->SendRelease(oid_, give_back);
    delete this;
  }
  return left;
}

HRESULT ProxyManager::QueryBlanket(IUnknown*, DWORD* authn_service, DWORD* authz_service,
                                   OLECHAR** principal, DWORD* authn_level, DWORD* imp_level,
                                   void** auth_info, DWORD* capabilities) {
  if (authn_service != nullptr)
    *authn_service = RPC_C_AUTHN_WINNT;
  if (authz_service != nullptr)
    *authz_service = RPC_C_AUTHZ_NONE;
  if (principal != nullptr)
    *principal = nullptr;
  if (authn_level != nullptr)
    *authn_level = RPC_C_AUTHN_LEVEL_CONNECT;
  if (imp_level != nullptr)
    *imp_level = impersonation_level();
  if (auth_info != nullptr)
    *auth_info = nullptr;
  if (capabilities != nullptr)
    *capabilities = EOAC_NONE;
  return S_OK;
}

// The level is kept per manager, so it applies to all interface proxies of the object, whichever
// was passed in. RPC_C_IMP_LEVEL_DEFAULT keeps the current level, and values above DELEGATE are
// refused.
HRESULT ProxyManager::SetBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD imp_level, void*,
                                 DWORD) {
  if (imp_level > RPC_C_IMP_LEVEL_DELEGATE)
    return E_INVALIDARG;
  if (imp_level != RPC_C_IMP_LEVEL_DEFAULT)
    impersonation_level_.store(imp_level);
  return S_OK;
}

HRESULT ProxyManager::CopyProxy(IUnknown*, IUnknown** copy) {
  if (copy != nullptr)
    *copy = nullptr;
  return E_NOTIMPL;
}

}  // namespace internal

// ---- The public side of proxies -------------------------------------------------------------

IUnknown* ProxyContext::Identity() const {
  return static_cast<IUnknown*>(manager_);
}

// `out_` starts as a reader over no bytes, so it is never null, even before Invoke.
ProxyCall::ProxyCall(internal::ProxyManager* manager, const IID& iid, ULONG method)
    : manager_(manager),
      iid_(iid),
      method_(method),
      in_(manager->channel().get()),
      out_(std::make_unique<CallReader>(manager->channel().get(), std::span<const BYTE>())) {}

ProxyCall::~ProxyCall() = default;

HRESULT ProxyCall::Invoke() {
  internal::FrameHeader header{};
  header.kind = static_cast<BYTE>(internal::FrameKind::kCall);
  header.impersonation_level = static_cast<BYTE>(manager_->impersonation_level());
  header.oid = manager_->oid();
  header.iid = iid_;
  header.method = method_;
  if (std::optional<platform::Identity> client = platform::ThreadIdentity()) {
    // The client goes last because the receiver takes it off the end of the payload, so all in
    // parameters must be written before Invoke.
    internal::AppendClient(in_.data(), client->uid, client->gid, client->groups);
    header.reserved |= internal::kFrameAsClient;
  }
  HRESULT hr = manager_->channel()->Request(header, in_.data(), &reply_);
  // The reader looks into `reply_`, which therefore has to stay unchanged while out parameters are
  // read.
  out_ = std::make_unique<CallReader>(manager_->channel().get(), reply_);
  return hr;
}

void RegisterMarshaller(const InterfaceMarshaller& marshaller) {
  std::lock_guard<std::mutex> guard(internal::Marshallers().mutex);
  internal::Marshallers().marshallers[*marshaller.iid] = marshaller;
}

const InterfaceMarshaller* FindMarshaller(REFIID iid) {
  std::lock_guard<std::mutex> guard(internal::Marshallers().mutex);
  auto it = internal::Marshallers().marshallers.find(iid);
  // The address stays good after unlocking, because std::map does not move its elements when
  // others are added.
  return it == internal::Marshallers().marshallers.end() ? nullptr : &it->second;
}

// Counts objects, not references: one held by three channels counts once.
size_t ExportedObjectCount() {
  std::lock_guard<std::mutex> guard(internal::Exports().mutex);
  return internal::Exports().entries.size();
}

}  // namespace platform::com
