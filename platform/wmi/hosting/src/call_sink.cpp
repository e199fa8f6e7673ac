// Sinks of provider calls.
#include "call_sink.h"

#include <new>

#include "platform/com/unknown.h"

namespace platform::wmi::hosting {

// Collects what a provider reports back to an asynchronous call or an initialisation and turns it
// into one HRESULT. The provider enters through Indicate and SetStatus while the creator blocks in
// Wait; mutex_ guards the state they share and changed_ wakes the waiter. Wait ends on a final
// status, a failed return, the provider letting go of the sink, or the deadline. For a call the
// order is Create, the provider call, Wait, TakeObjects, Release, because Wait closes the sink
// against objects that come late.
HRESULT TransportResult(HRESULT hr) {
  if (hr == RPC_E_TIMEOUT)
    return WBEM_E_TIMED_OUT;
  if (IsDisconnection(hr) || hr == RPC_E_INVALID_DATA)
    return WBEM_E_PROVIDER_FAILURE;
  return hr;
}

namespace {

constexpr std::size_t kMaxObjects = 1u << 20;

// Waits until `ready` holds or the deadline passes; true when it holds.
template <class Ready>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Deadline deadline,
               Ready ready) {
  return cv.wait_until(lock, deadline, ready);
}

}  // namespace

CallSink* CallSink::Create() {
  return new (std::nothrow) CallSink();
}

HRESULT CallSink::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWbemObjectSink)) {
    *out = static_cast<IWbemObjectSink*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CallSink::AddRef() {
  return ++refs_;
}

ULONG CallSink::Release() {
  ULONG left = --refs_;
  if (left == 0) {
    delete this;
  } else if (left == 1) {
    // Only the creator holds it now: a provider that has not finished never will.
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
  }
  return left;
}

HRESULT CallSink::Indicate(LONG count, IWbemClassObject** objects) {
  if (count < 0 || (count > 0 && objects == nullptr))
    return WBEM_E_INVALID_PARAMETER;
  // The whole batch is unpacked before the lock is taken, so one bad object refuses the batch and
  // leaves objects_ as it was.
  std::vector<Received> received;
  for (LONG i = 0; i < count; ++i) {
    Received r;
    if (objects[i] == nullptr || !ObjectModelOf(objects[i], &r.cls, &r.inst, &r.is_instance))
      return WBEM_E_INVALID_OBJECT;
    received.push_back(std::move(r));
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (done_ || closed_)
    return WBEM_E_CALL_CANCELLED;
  // The limit applies to the batch as a whole: with 1,048,570 objects held, 6 more are accepted
  // and 7 end the call.
  if (objects_.size() + received.size() > kMaxObjects) {
    // More than a reply to the client can carry: the call ends here.
    done_ = true;
    status_ = WBEM_E_TOO_MUCH_DATA;
    changed_.notify_all();
    return WBEM_E_TOO_MUCH_DATA;
  }
  for (Received& r : received)
    objects_.push_back(std::move(r));
  return WBEM_S_NO_ERROR;
}

HRESULT CallSink::SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) {
  if (flags != WBEM_STATUS_COMPLETE)
    return WBEM_S_NO_ERROR;  // progress reports do not end the call
  std::lock_guard<std::mutex> guard(mutex_);
  if (done_ || closed_)
    return WBEM_S_NO_ERROR;
  done_ = true;
  status_ = result;
  changed_.notify_all();
  return WBEM_S_NO_ERROR;
}

HRESULT CallSink::Wait(HRESULT returned, Deadline deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  HRESULT outcome;
  // A final status beats the value the call returned, even a failed one, since the provider may
  // report before it returns.
  if (done_) {
    outcome = status_;
  } else if (FAILED(returned)) {
    outcome = TransportResult(returned);
  } else if (WaitUntil(changed_, lock, deadline, [&] { return done_ || refs_.load() == 1; })) {
    // done_ is read first, because a provider may set its status and then let go of the sink
    // before this thread wakes.
    outcome = done_ ? status_ : WBEM_E_PROVIDER_FAILURE;
  } else {
    outcome = WBEM_E_TIMED_OUT;
  }
  // Set on every path, the time-out included: a provider that still holds the sink then gets
  // WBEM_E_CALL_CANCELLED from Indicate.
  closed_ = true;
  return outcome;
}

std::vector<CallSink::Received> CallSink::TakeObjects() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::move(objects_);
}

InitSink* InitSink::Create() {
  return new (std::nothrow) InitSink();
}

HRESULT InitSink::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWbemProviderInitSink)) {
    *out = static_cast<IWbemProviderInitSink*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG InitSink::AddRef() {
  return ++refs_;
}

ULONG InitSink::Release() {
  ULONG left = --refs_;
  if (left == 0) {
    delete this;
  } else if (left == 1) {
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
  }
  return left;
}

HRESULT InitSink::SetStatus(LONG status, LONG) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!done_) {
    done_ = true;
    status_ = status;
    changed_.notify_all();
  }
  return WBEM_S_NO_ERROR;
}

// Nothing is closed here, unlike in CallSink::Wait: there are no objects to refuse, and a late
// status just stays in the sink unread.
HRESULT InitSink::Wait(HRESULT returned, Deadline deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (done_)
    return status_;
  if (FAILED(returned))
    return TransportResult(returned);
  if (!WaitUntil(changed_, lock, deadline, [&] { return done_ || refs_.load() == 1; }))
    return WBEM_E_TIMED_OUT;
  return done_ ? status_ : WBEM_E_PROVIDER_FAILURE;
}

}  // namespace platform::wmi::hosting
