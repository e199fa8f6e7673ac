// The machine-wide instance limits of the utility: one normal and one LocalSystem instance at
// a time. Each instance holds an exclusive lock on its own file; the kernel drops the lock when
// the process ends, so a crashed instance never blocks the next one. The machine's slots are
// owner-only lock files in a folder only root (or the machine root's owner) writes, so no other
// local user can hold them; such a user's instances count in a folder of its own.
#pragma once

#include <filesystem>

#include "platform/owned_fd.h"

namespace qantel {

enum class InstanceKind { kNormal, kLocalSystem };

class InstanceSlot {
 public:
  // True when this process now holds the slot of its kind. A user whose own folder cannot be
  // made (the machine's run folder was never set up) runs without one: it is refused every
  // job that changes anything.
  bool Acquire(InstanceKind kind);
  bool held() const { return lock_.valid(); }

  // Whether some process of the machine's owners holds the slot of `kind` (this one included).
  static bool IsHeld(InstanceKind kind);
  // How many processes hold the slot of `kind` now (0 or 1), seen without touching it.
  static int Holders(InstanceKind kind);
  // The slot's lock file for the calling user; empty when its folder cannot be made.
  static std::filesystem::path FileOf(InstanceKind kind);

 private:
  platform::OwnedFd lock_;
};

}  // namespace qantel
