#include "novrel/CCommandLine.h"

#include <strings.h>

#include "trace/CCVeskTrace.h"

namespace novrel {

namespace {

// The first `count` characters compared without case; past the option's end the argument's
// own characters must end too, which makes a count beyond the option a whole-argument match.
bool Matches(const std::string& argument, const char* option, std::size_t count) {
  return ::strncasecmp(argument.c_str(), option, count) == 0;
}

}  // namespace

void CCommandLine::Take(const std::string& argument) {
  if (Matches(argument, "/SILENT", 7))
    silent = true;
  if (Matches(argument, "/CHECK", 7))
    check = true;
  if (Matches(argument, "/UPDATE", 7))
    update = true;
  if (Matches(argument, "/ENTIREDOWNLOAD", 17))
    entire_download = true;
}

int CCommandLine::Parse(const std::vector<std::string>& arguments) {
  static constexpr const char* kFn = "CCommandLine::Parse";
  gg_trace.Trace(4, kFn, "Internal", "argc:", "%d", static_cast<int>(arguments.size() + 1));
  int index = 1;
  for (const std::string& argument : arguments) {
    gg_trace.Trace(4, kFn, "Internal", "argv", "[%d] = %s", index++, argument.c_str());
    Take(argument);
  }
  gg_trace.Trace(3, kFn, "Leave", "", "0x%x", 0);
  return 0;
}

bool CCommandLine::NamesAnAction(const std::vector<std::string>& arguments) {
  CCommandLine probe;
  for (const std::string& argument : arguments)
    probe.Take(argument);
  return probe.check || probe.update || probe.entire_download;
}

}  // namespace novrel
