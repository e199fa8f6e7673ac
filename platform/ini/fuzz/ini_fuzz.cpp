// INI file bytes as a program finds them on disk: decoded, every section and key read, each
// key set and removed again, and the bytes written back, which must read as the same file.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "platform/ini.h"

namespace {

// What a reader sees of a file: every section's entries, in order.
std::vector<std::string> View(const platform::IniFile& file) {
  std::vector<std::string> view;
  for (const std::string& section : file.Sections()) {
    view.push_back("[" + section + "]");
    for (const std::string& entry : file.Entries(section))
      view.push_back(entry);
  }
  return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::IniFile file = platform::IniFile::FromBytes(bytes);
  const std::string written = file.ToBytes();
  const platform::IniFile again = platform::IniFile::FromBytes(written);
  if (again.ToBytes() != written || View(again) != View(file))
    std::abort();

  for (const std::string& section : file.Sections()) {
    for (const std::string& key : file.Keys(section))
      (void)file.Value(section, key);
  }
  // Changes through what the profile functions let through.
  for (const std::string& section : again.Sections()) {
    if (!platform::IniFile::CheckSectionName(section))
      continue;
    for (const std::string& key : again.Keys(section)) {
      if (!platform::IniFile::CheckKeyName(key))
        continue;
      file.Set(section, key, "changed");
      if (file.Value(section, key) != "changed")
        std::abort();
      file.RemoveKey(section, key);
      if (file.Value(section, key).has_value())
        std::abort();
    }
    file.ReplaceSection(section, {"a=1", "bare"});
    file.RemoveSection(section);
    if (file.HasSection(section))
      std::abort();
  }
  (void)platform::IniFile::FromBytes(file.ToBytes());
  return 0;
}
