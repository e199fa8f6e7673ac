// Whether the running code has administrative rights on systems with user account control: the
// token of the calling thread, or else of the process, reports elevation. The newer revision
// also honours the machine-wide override `IgnoreElevationCheck`.
#pragma once

#include "cclib/CCLibRevision.h"

class CCElevation {
 public:
  explicit CCElevation(CCLibRevision revision = CCLibRevision::kStandard);

  // Before Windows Vista always true. From Vista on the token's elevation; a token that cannot
  // be read counts as not elevated. The newer revision then answers IsIgnoreRegkeySet.
  bool IsElevated() const;
  // True when HKLM "SOFTWARE\Norvane\Common" holds a non-zero `IgnoreElevationCheck`.
  bool IsIgnoreRegkeySet() const;

 private:
  CCLibRevision m_revision;
};
