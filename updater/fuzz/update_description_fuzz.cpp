// An update description as the updater reads its local copy: its variables and update files,
// and every path it composes from them through the variables (registry variables read from
// the target's own machine root). The description lies in that machine root.
#include <string>

#include "fuzz_target.h"
#include "updater/CCKwo_UpdateConfigFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = wendrel::fuzz::MachineRoot() / "Novrel.xml";
  wendrel::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  novrel::CCKwo_UpdateConfigFile description;
  if (description.Initialize(path.string()) != 1)
    return 0;
  (void)description.GetFileVersion();
  for (int n = 0; n < 64 && description.GetNextFile(); ++n) {
    std::string text;
    (void)description.GetName();
    (void)description.GetType();
    (void)description.GetVersion();
    (void)description.GetSize();
    (void)description.GetDigest();
    description.GetClientPath(text);
    description.GetServerPath(text);
    description.GetGlobalServerPath(text);
    description.GetTempPathW(text);
    description.GetClientFileName(text);
    description.GetServerFileName(text);
    description.GetTempFileNameW(text);
  }
  return 0;
}
