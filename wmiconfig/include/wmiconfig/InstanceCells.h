// The machine-wide instance limits of the utility: one normal and one LocalSystem instance at
// a time. Each instance holds an exclusive lock on its own file in the machine's run folder;
// the kernel drops the lock when the process ends, so a crashed instance never blocks the
// next one.
#pragma once

#include "platform/owned_fd.h"

namespace qantel {

enum class InstanceKind { kNormal, kLocalSystem };

class InstanceSlot {
 public:
  // True when this process now holds the slot of its kind.
  bool Acquire(InstanceKind kind);
  bool held() const { return lock_.valid(); }

  // Whether some process holds the slot of `kind` (this one included).
  static bool IsHeld(InstanceKind kind);

 private:
  platform::OwnedFd lock_;
};

}  // namespace qantel
