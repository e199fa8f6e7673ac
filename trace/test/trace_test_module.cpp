// A loadable module with its own copy of the trace library: it switches tracing on as every
// deliverable does and so attaches to the program's trace object when the program traces
// globally.
#include "trace/CCVeskTrace.h"

extern "C" {

__attribute__((visibility("default"))) int TraceTestModule_EnableWith(const char* sub_key) {
  gg_trace.Enable_By_RegKey(sub_key, TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY);
  return gg_trace.IsEnabled() ? 1 : 0;
}

__attribute__((visibility("default"))) int TraceTestModule_Enable() {
  return TraceTestModule_EnableWith("TraceTestModule.so");
}

__attribute__((visibility("default"))) void TraceTestModule_Trace(int level, int count) {
  for (int i = 0; i < count; ++i) {
    gg_trace.Trace(static_cast<DWORD>(level), "ModuleClass::Method", "Internal", "module",
                   "line %d of %d", i, count);
  }
}

__attribute__((visibility("default"))) const CCVeskTrace* TraceTestModule_Object() {
  return &gg_trace;
}

__attribute__((visibility("default"))) CCVeskTrace* const* TraceTestModule_Export() {
  return &gg_ptrc;
}

}  // extern "C"
