// The bridge's connection to a handler in another process (a local server or the service): the
// proxy is made on first use, and a call that finds the handler's process gone (stopped,
// crashed, killed) is made once more on a new activation, which reaches the process that runs
// now or starts one. Without this a bridge would keep a dead proxy for the life of its
// subprovider, and every call would fail until the provider host let the subprovider go.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/com/ptr.h"
#include "platform/com/unknown.h"
#include "trace/CCVeskTrace.h"

namespace subproviders {

template <class Interface>
class CHandlerConnection {
 public:
  // Makes a new handler object into `out`; its result is traced by it. It runs under the
  // connection's lock.
  using Connect = std::function<HRESULT(platform::com::ComPtr<Interface>* out)>;

  // Asked before each call; what it gives is asked when that call found the handler's process
  // gone: whether the handler may be made again for it. A call refused that fails as the
  // disconnection it met, and the next call makes a new handler.
  using MayRenew = std::function<std::function<bool()>()>;

  explicit CHandlerConnection(Connect connect, MayRenew may_renew = {})
      : connect_(std::move(connect)), may_renew_(std::move(may_renew)) {}
  CHandlerConnection(const CHandlerConnection&) = delete;
  CHandlerConnection& operator=(const CHandlerConnection&) = delete;

  // Makes the handler now (a new one in place of any held); the result of the activation.
  HRESULT Open() {
    std::lock_guard lock(mutex_);
    return ConnectLocked();
  }

  // The handler to call, made first when there is none.
  platform::com::ComPtr<Interface> Get() { return Renew(nullptr); }

  void Reset() {
    std::lock_guard lock(mutex_);
    handler_.Reset();
  }

  // One call on the handler, `call(Interface*)` giving its HRESULT; a call that failed because
  // the handler's process has gone is made once more on a renewed handler. RPC_E_DISCONNECTED
  // when no handler can be had at all.
  template <class Call>
  HRESULT Invoke(const char* function, Call call) {
    platform::com::ComPtr<Interface> handler = Renew(nullptr);
    if (!handler)
      return RPC_E_DISCONNECTED;
    const std::function<bool()> may_renew = may_renew_ ? may_renew_() : std::function<bool()>();
    HRESULT hr = call(handler.Get());
    if (!platform::com::IsDisconnection(hr))
      return hr;
    if (may_renew && !may_renew()) {
      gg_trace.Trace(2, function, "Internal",
                     "The handler's process has gone; it is not made again now.",
                     "hReturn: 0x%08x", static_cast<unsigned>(hr));
      Drop(handler.Get());
      return hr;
    }
    gg_trace.Trace(2, function, "Internal", "The handler's process has gone; it is made again.",
                   "hReturn: 0x%08x", static_cast<unsigned>(hr));
    platform::com::ComPtr<Interface> renewed = Renew(handler.Get());
    if (!renewed)
      return hr;
    return call(renewed.Get());
  }

 private:
  HRESULT ConnectLocked() {
    handler_.Reset();
    return connect_(std::addressof(handler_));
  }

  // A caller that found `gone` dead renews the handler only when no other caller has done so
  // meanwhile; with `gone` null, only a missing handler is made.
  platform::com::ComPtr<Interface> Renew(Interface* gone) {
    std::lock_guard lock(mutex_);
    if (!handler_ || handler_.Get() == gone)
      ConnectLocked();
    return handler_;
  }

  // Lets the handler `gone` go, unless another caller has renewed it meanwhile.
  void Drop(Interface* gone) {
    std::lock_guard lock(mutex_);
    if (handler_.Get() == gone)
      handler_.Reset();
  }

  Connect connect_;
  MayRenew may_renew_;
  std::mutex mutex_;
  platform::com::ComPtr<Interface> handler_;
};

}  // namespace subproviders
