// The work of the exports DllInitialize and DllUninitialize that CCASSEMBLY_MODULE_EXPORTS
// compiles into each module.
#include "cclib/CCAssemblyExports.h"

#include "trace/CCVeskTrace.h"

// Runs a module's initialization and its teardown on the CCAssembly passed in, with trace lines
// before and after each. For revision kEncoder the trace lines are left out and the work is the
// same.
bool CCModuleDllInitialize(CCAssembly& assembly, const char* szFeatureName,
                           const char* szFeatureVersion, const char* szContextName) {
  bool traces = assembly.GetRevision() != CCLibRevision::kEncoder;
  if (traces) {
    gg_trace.Trace(5, "DllInitialize", "Enter", "Method DllInitialize has been called",
                   "szFeatureName: %s szFeatureVersion: %s szContextName: %s",
                   szFeatureName != nullptr ? szFeatureName : "",
                   szFeatureVersion != nullptr ? szFeatureVersion : "",
                   szContextName != nullptr ? szContextName : "");
  }
  // A false result, passed on by the export, makes CCAssembly::LoadModule free the DLL again.
  bool result = assembly.DllInitialize(szFeatureName, szFeatureVersion, szContextName);
  if (traces) {
    gg_trace.Trace(5, "DllInitialize", "Leave", "Method DllInitialize has been called",
                   "bReturn: %d", result ? 1 : 0);
  }
  return result;
}

// Answers true whatever the teardown did, so UnloadModule sees no failure by this path; the 1 in
// the trace is fixed to match.
bool CCModuleDllUninitialize(CCAssembly& assembly) {
  bool traces = assembly.GetRevision() != CCLibRevision::kEncoder;
  if (traces) {
    gg_trace.Trace(5, "DllUninitialize", "Enter", "Method DllUninitialize has been called", "");
  }
  assembly.DllUninitialize();
  if (traces) {
    gg_trace.Trace(5, "DllUninitialize", "Leave", "Method DllUninitialize has been called",
                   "bReturn: %d", 1);
  }
  return true;
}
