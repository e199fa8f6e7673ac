// The revisions of the common class library that the deliverables carry. Each class that
// behaves differently between them takes the revision as a constructor option.
#pragma once

enum class CCLibRevision {
  // The modules, the services and the test programs.
  kStandard,
  // The diagnostics program, the updater and the WMI configuration utility: the free-threaded
  // document class in the component assembly, the elevation override, more failure traces.
  kNewer,
  // The result code encoder: the component assembly without trace lines, without component
  // creation and without module loading.
  kEncoder,
};
