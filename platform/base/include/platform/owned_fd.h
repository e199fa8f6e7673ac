// A file descriptor with one owner: closed when the owner goes, moved but never copied. Every
// area that holds descriptors (pipe ends, sockets, process descriptors, lock files) uses it.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }
  // Closes now and says whether close succeeded: a write error on some file systems shows only
  // here.
  bool Close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec; invalid ends (and the last error set) on failure.
struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};
PipeEnds MakePipe();

}  // namespace platform
