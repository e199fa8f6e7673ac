/*
 * Holds the state shared by the whole process, reports messages to the trace and to stderr, and
 * finds helper programs.
 */
#include "updater/Program.h"

#include <unistd.h>

#include <cstdio>

#include "trace/CCVeskTrace.h"

namespace novrel {

void MessagePresenter::Inform(const std::string& text, const std::string& caption) {
  gg_trace.Trace(TRACE_LEVEL_ERROR, "MessagePresenter::Inform", "Internal", caption.c_str(), "%s",
                 text.c_str());
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

// Nobody can answer on stderr, so the reply is a fixed no and the caller does not retry.
bool MessagePresenter::AskRetry(const std::string& text, const std::string& caption) {
  Inform(text, caption);
  return false;
}

ProgramState& Program() {
  static ProgramState state;
  return state;
}

// The first cause wins; later failures that follow from it do not overwrite it.
void NoteRefusal(const std::string& cause) {
  if (Program().refusal.empty())
    Program().refusal = cause;
}

// The sibling platform folder is tried before the program's own; an empty result means neither
// holds an executable of that name.
std::string PlatformProgram(const std::string& name) {
  const std::string& folder = Program().folder;
  for (const std::string& candidate : {folder + "/../platform/" + name, folder + "/" + name}) {
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace novrel
