// The names one subprovider deliverable gives the frame: its area (which also names its
// machine-wide mutexes), its WMI class and the class names its trace lines carry.
#pragma once

#include <string>

namespace subproviders {

struct AreaNames {
  const char* area;           // "TestSuiteConfig"
  const char* wmiClass;       // "CKWO_TestSuiteConfig"
  const char* objectClass;    // "CKiVellImpl"
  const char* moduleClass;    // "CKiVellModule"
  const char* instanceClass;  // "CTestSuiteConfigClass"
  const char* cacheClass;     // "CTestSuiteConfigCache"
  const char* bridgeClass;    // "CTestSuiteConfigProvider"
  // A second value for a property replaces the first (KiVell); otherwise it is refused.
  bool replacesValues;
  // Failures of the cache and the method handlers are written as level-3 Leave lines without
  // "FAIL: " (KiBorq) instead of level-1 lines.
  bool plainFailureLines;
};

// "Class::Method" for a trace line.
inline std::string Qualified(const char* cls, const char* method) {
  return std::string(cls) + "::" + method;
}

}  // namespace subproviders
