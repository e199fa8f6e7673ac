// The owner of one kernel object handle of the platform layer (mutexes, tokens): closes it when
// it goes. Null and INVALID_HANDLE_VALUE both mean "no handle".
#pragma once

#include <utility>

#include "platform/handle.h"
#include "platform/types.h"

class CCHandle {
 public:
  CCHandle() = default;
  explicit CCHandle(HANDLE handle) : m_hHandle(handle) {}
  ~CCHandle() { Reset(); }
  CCHandle(CCHandle&& other) noexcept : m_hHandle(other.Release()) {}
  CCHandle& operator=(CCHandle&& other) noexcept {
    if (this != &other)
      Reset(other.Release());
    return *this;
  }
  CCHandle(const CCHandle&) = delete;
  CCHandle& operator=(const CCHandle&) = delete;

  HANDLE Get() const { return m_hHandle; }
  bool IsValid() const { return m_hHandle != nullptr && m_hHandle != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return IsValid(); }

  // Closes the handle held and takes `handle` in its place.
  void Reset(HANDLE handle = nullptr) {
    if (IsValid())
      CloseHandle(m_hHandle);
    m_hHandle = handle;
  }
  // Gives the handle up without closing it.
  HANDLE Release() { return std::exchange(m_hHandle, nullptr); }

 private:
  HANDLE m_hHandle = nullptr;
};
