// The sinks wmid hands a provider: one per asynchronous call (objects and the final status) and
// one per initialisation. A call ends with the first final status; a provider that fails the
// call itself without a status gives that failure; a provider that lets go of the sink without
// a status (or whose process ends) gives WBEM_E_PROVIDER_FAILURE; one that does neither within
// the deadline gives WBEM_E_TIMED_OUT.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/wmi/model.h"
#include "platform/wmi/wbemcli.h"

namespace platform::wmi::hosting {

using Deadline = std::chrono::steady_clock::time_point;

// Failures of the COM transport as the client is told them.
HRESULT TransportResult(HRESULT hr);
using platform::com::IsDisconnection;

// Reference counting of its own: the creator's one reference stays until the creator is done,
// so a count of one after the call means that the provider holds the sink no more.
class CallSink final : public IWbemObjectSink {
 public:
  struct Received {
    ClassDef cls;
    Instance inst;
    bool is_instance = false;
  };

  // With one reference, the creator's.
  static CallSink* Create();

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Indicate(LONG count, IWbemClassObject** objects) override;
  HRESULT SetStatus(LONG flags, HRESULT result, BSTR param, IWbemClassObject* object) override;

  // The outcome of a call that returned `returned`. Objects indicated after this are refused.
  HRESULT Wait(HRESULT returned, Deadline deadline);
  std::vector<Received> TakeObjects();

 private:
  CallSink() = default;
  ~CallSink() = default;

  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> objects_;
  bool done_ = false;
  bool closed_ = false;
  HRESULT status_ = WBEM_S_NO_ERROR;
};

class InitSink final : public IWbemProviderInitSink {
 public:
  static InitSink* Create();

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetStatus(LONG status, LONG flags) override;

  HRESULT Wait(HRESULT returned, Deadline deadline);

 private:
  InitSink() = default;
  ~InitSink() = default;

  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  HRESULT status_ = WBEM_S_NO_ERROR;
};

}  // namespace platform::wmi::hosting
