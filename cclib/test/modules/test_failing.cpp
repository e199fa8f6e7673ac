// A module whose DllInitialize refuses every context. It writes what it was given to
// "failing_module.txt" in the machine root, so that a test sees it was called.
#include <fstream>

#include "platform/machine.h"

extern "C" __attribute__((visibility("default"))) bool DllInitialize(const char* szFeatureName,
                                                                     const char* szFeatureVersion,
                                                                     const char* szContextName) {
  std::ofstream out(platform::MachineRoot() / "failing_module.txt", std::ios::trunc);
  out << szFeatureName << '|' << szFeatureVersion << '|' << szContextName;
  return false;
}

extern "C" __attribute__((visibility("default"))) bool DllUninitialize() {
  return true;
}
