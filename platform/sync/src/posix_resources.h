// The owner of a memory mapping behind the sync objects; descriptors are platform::OwnedFd.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "platform/owned_fd.h"

namespace platform::sync::detail {

class Mapping {
 public:
  Mapping() = default;
  Mapping(void* address, std::size_t length) : address_(address), length_(length) {}
  ~Mapping() { Reset(); }
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)),
        length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      Reset();
      address_ = std::exchange(other.address_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps `length` bytes of `fd` (or anonymous shared memory for fd -1); invalid on failure.
  static Mapping Shared(int fd, std::size_t length) {
    int flags = fd < 0 ? MAP_SHARED | MAP_ANONYMOUS : MAP_SHARED;
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (address == MAP_FAILED)
      return Mapping();
    return Mapping(address, length);
  }

  void* get() const { return address_; }
  std::size_t length() const { return length_; }
  bool valid() const { return address_ != nullptr; }
  void Reset() {
    if (address_ != nullptr)
      ::munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
  }

 private:
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace platform::sync::detail
