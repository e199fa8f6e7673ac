// Command lines as a caller passes them to a program: split by the Windows rules, joined
// again, and split once more, which must give the same arguments; and the wide entry point.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "platform/cmdline.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = platform::SplitCommandLine(line);
  if (!args.empty() && platform::SplitCommandLine(platform::JoinCommandLine(args)) != args)
    std::abort();
  for (const std::string& arg : args) {
    if (platform::SplitCommandLine("x " + platform::QuoteArgument(arg)) !=
        std::vector<std::string>{"x", arg}) {
      std::abort();
    }
  }

  const std::wstring wide = platform::Utf8ToWide(line);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(wide.c_str(), &count);
  if (argv != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (argv[i] == nullptr)
        std::abort();
    }
    LocalFree(argv);
  }
  return 0;
}
