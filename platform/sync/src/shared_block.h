// The shared memory block behind one sync object. A named object is a small file under the
// machine's run folder, mapped by every process that has it open; each such process holds a
// shared OFD lock on it, so the process that finds itself the only holder knows the object is
// otherwise gone: a creator then starts it afresh, a last closer removes the file. An unnamed
// object is an anonymous shared mapping with the same layout.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/types.h"
#include "posix_resources.h"
#include "shared_state.h"

namespace platform::sync::detail {

class SharedBlock : public std::enable_shared_from_this<SharedBlock> {
 public:
  // Fills the state of a fresh object; false when that failed (the object is then not made).
  using Initializer = std::function<bool(void* state)>;

  struct Opened {
    std::shared_ptr<SharedBlock> block;
    DWORD error = ERROR_SUCCESS;  // failure code when block is null
    bool created = false;         // false: an existing object was opened
  };

  // Opens the object of that name, or makes it with `init` when there is none. An object of
  // the name but of another kind fails with ERROR_INVALID_HANDLE.
  static Opened Create(Kind kind, std::string_view name, const Initializer& init);
  // Opens an existing object only (ERROR_FILE_NOT_FOUND when there is none).
  static Opened Open(Kind kind, std::string_view name);
  static Opened CreateUnnamed(Kind kind, const Initializer& init);

  SharedBlock(Mapping mapping, OwnedFd fd, std::filesystem::path path);
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  template <class T>
  T* state() const {
    return reinterpret_cast<T*>(static_cast<char*>(mapping_.get()) + kStateOffset);
  }
  Kind kind() const;

  // Keeps the block mapped while a thread of this process owns the mutex in it: the thread's
  // robust-mutex list points into the mapping until the mutex is released or the thread ends.
  void Pin() { pin_ = shared_from_this(); }
  std::shared_ptr<SharedBlock> TakePin() { return std::move(pin_); }

 private:
  Mapping mapping_;
  OwnedFd fd_;                  // invalid for an unnamed block
  std::filesystem::path path_;  // empty for an unnamed block
  std::shared_ptr<SharedBlock> pin_;
};

// The part of a name that identifies the object: a leading "Global\" or "Local\" is dropped,
// since every machine root has one namespace.
std::string_view ObjectName(std::string_view name);

// The file name of an object name inside the sync folder: letters, digits, '-', '_' and '.'
// stay, every other byte is escaped as %XX, behind a prefix that keeps "." and ".." out; a name
// too long for a file name is replaced by a hash of it (the full name is kept in the file).
std::string ObjectFileName(std::string_view object_name);

}  // namespace platform::sync::detail
