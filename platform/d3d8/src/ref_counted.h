// The reference count of the layer's objects: no other interfaces are handed out by
// QueryInterface, and the last Release deletes the object.
#pragma once

#include <atomic>

#include "platform/d3d8.h"

namespace platform::d3d8 {

template <class Interface>
class RefCounted : public Interface {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  HRESULT QueryInterface(REFIID, void** out) override {
    if (out != nullptr)
      *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    ULONG left = --count_;
    if (left == 0)
      delete this;
    return left;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> count_{1};
};

}  // namespace platform::d3d8
