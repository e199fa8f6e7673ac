// The module-global assembly and the exports DllInitialize / DllUninitialize of every
// deliverable that holds the component assembly. Modules are built with hidden visibility, so
// each one compiles the exports in itself: one source file of the deliverable says
//
//   CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)
//
// at namespace scope. The module's code reaches its assembly through CCModuleAssembly().
#pragma once

#include "cclib/CCAssembly.h"
#include "cclib/CCLibRevision.h"

// The module's one CCAssembly; defined by CCASSEMBLY_MODULE_EXPORTS.
CCAssembly& CCModuleAssembly();

// What the exports run, with their trace lines.
bool CCModuleDllInitialize(CCAssembly& assembly, const char* szFeatureName,
                           const char* szFeatureVersion, const char* szContextName);
bool CCModuleDllUninitialize(CCAssembly& assembly);

#define CCASSEMBLY_MODULE_EXPORTS(revision)                                                 \
  CCAssembly& CCModuleAssembly() {                                                          \
    static CCAssembly assembly(revision);                                                   \
    return assembly;                                                                        \
  }                                                                                         \
  extern "C" __attribute__((visibility("default"))) bool DllInitialize(                     \
      const char* szFeatureName, const char* szFeatureVersion, const char* szContextName) { \
    return CCModuleDllInitialize(CCModuleAssembly(), szFeatureName, szFeatureVersion,       \
                                 szContextName);                                            \
  }                                                                                         \
  extern "C" __attribute__((visibility("default"))) bool DllUninitialize() {                \
    return CCModuleDllUninitialize(CCModuleAssembly());                                     \
  }
