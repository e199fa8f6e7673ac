// A program that switches tracing on from its own command line, writes one line at level 5 and
// reports its settings into the file named by TRACE_CHILD_STATE. It works in the machine root.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "trace/CCVeskTrace.h"

int main() {
  const char* root = std::getenv("WENDREL_MACHINE");
  const char* state = std::getenv("TRACE_CHILD_STATE");
  if (root == nullptr || state == nullptr || chdir(root) != 0)
    return 2;
  CCVeskTrace::SetInfoPresenter([](const char*, const char*) {});
  gg_trace.Enable_By_CmdLine();
  gg_trace.Trace(5, "Child::Main", "Internal", "child line", "%d", 5);
  FILE* out = std::fopen(state, "w");
  if (out == nullptr)
    return 3;
  std::fprintf(
      out, "%d %u %d %d %d %d %u %u %u %s\n", gg_trace.IsEnabled() ? 1 : 0,
      gg_trace.GetTraceLevel(), gg_trace.IsTraceClear() ? 1 : 0, gg_trace.IsGlobal() ? 1 : 0,
      gg_trace.IsKeepHistory() ? 1 : 0, gg_trace.IsTraceInfo() ? 1 : 0, gg_trace.GetLimitSize(),
      gg_trace.GetLimitTimeMinutes(), gg_trace.GetDelaySecs(), gg_trace.GetTraceFile().c_str());
  std::fclose(out);
  return 0;
}
