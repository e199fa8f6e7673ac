// Subtest selection.
#include "dravik/MemTestTypes.h"

namespace dravik {

// Turns a mask into subtest flags, bit s for subtest s, and counts what is on. The extended
// butterfly counts as the butterfly, so both together make one.
SubtestFlags SubtestFlagsFromMask(DWORD mask) {
  SubtestFlags flags{};
  for (int s = 0; s < kSubtestCount; ++s)
    flags[s] = (mask >> s) & 1;
  return flags;
}

bool SubtestIsOn(const SubtestFlags& flags, int s) {
  return s == kButterfly ? flags[kButterfly] || flags[kExtButterfly] : flags[s];
}

int SubtestsOn(const SubtestFlags& flags) {
  int count = 0;
  for (int s = 0; s < kSubtestCount; ++s)
    count += SubtestIsOn(flags, s) ? 1 : 0;
  return count;
}

}  // namespace dravik
