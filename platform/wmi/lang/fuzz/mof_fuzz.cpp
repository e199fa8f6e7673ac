// MOF text as mofcomp and the installation compile it, into a target in memory: nothing
// reaches a repository or the autorecover list. The first byte picks the check-only mode and
// the update flags; the rest is the file's bytes.
#include <string_view>

#include "fuzz_target.h"
#include "platform/wmi/lang/mof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace lang = platform::wmi::lang;
  wendrel::fuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  const std::string text = input.RestText();

  lang::MofCompileOptions options;
  options.registerAutorecover = false;
  options.checkOnly = (mode & 1) != 0;
  options.classFlags = (mode >> 1) & 3;
  options.instanceFlags = (mode >> 3) & 3;
  lang::MemoryMofTarget target;
  lang::MofCompileReport report;
  lang::CompileMofBuffer(text, "fuzz.mof", options, &target, report);
  return 0;
}
