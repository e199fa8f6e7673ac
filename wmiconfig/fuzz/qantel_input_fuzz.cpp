// The files the configuration utility reads: the first byte picks its INI file of qualifier
// settings (read as the "/SQ" job reads it, with a backup written for every line) or a MOF
// file it scans for namespaces, classes, instances and versions. The file lies in the
// target's own machine root.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "wmiconfig/IniFile.h"
#include "wmiconfig/MofParse.h"

namespace {

std::filesystem::path WriteInput(const char* name, const std::string& bytes) {
  const std::filesystem::path path = wendrel::fuzz::MachineRoot() / name;
  wendrel::fuzz::WriteFile(path, bytes);
  return path;
}

void ReadQualifiers(const std::filesystem::path& path) {
  qantel::CIniFile input;
  if (!input.OpenIni(path.c_str(), true))
    return;
  const std::filesystem::path backup_path = wendrel::fuzz::MachineRoot() / "backup.ini";
  std::filesystem::remove(backup_path);
  qantel::CIniFile backup;
  if (!backup.OpenIni(backup_path.c_str(), false))
    std::abort();
  std::vector<std::pair<std::string, std::string>> written;
  for (int n = 1; n <= 256; ++n) {
    const std::string key = std::to_string(n);
    const std::string line = input.GetValue("Qualifier", key.c_str());
    if (line.empty())
      break;
    if (qantel::CIniFile::ReadsBack(key, line)) {
      if (!backup.WriteQualifier(key.c_str(), line.c_str()))
        std::abort();
      written.emplace_back(key, line);
    }
  }
  for (const std::string& section : {std::string("Qualifier"), std::string("Classes")}) {
    for (std::string key = input.GetFirstKey(section.c_str()); !key.empty();
         key = input.GetNextKey()) {
      (void)input.GetValue(section.c_str(), key.c_str());
    }
  }
  // Every line the backup took reads back as it was written.
  if (!written.empty()) {
    qantel::CIniFile check;
    if (!check.OpenIni(backup_path.c_str(), true))
      std::abort();
    for (const auto& [key, value] : written) {
      if (check.GetValue("Qualifier", key.c_str()) != value)
        std::abort();
    }
  }
}

void ScanMof(const std::filesystem::path& path) {
  qantel::CMofParse scan;
  if (!scan.Parse(path.c_str()))
    return;
  std::string ns;
  for (const auto& item : scan.Classes())
    scan.NamespaceAt(item.position, ns);
  for (const auto& item : scan.Instances())
    scan.NamespaceAt(item.position, ns);
  std::string cls;
  std::string version;
  scan.ClassVersionFind(ns, cls, version);
  (void)scan.VersionedClasses();
}

}  // namespace

// The utility has the MOF compiler's library twice, as the program has: its own copy and the
// one inside the WMI client library. AddressSanitizer would end every run on the duplicate
// type names before the first input.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wendrel::fuzz::Input input(data, size);
  const bool mof = (input.Byte() & 1) != 0;
  const std::string bytes = input.RestText();
  if (mof) {
    ScanMof(WriteInput("input.mof", bytes));
  } else {
    ReadQualifiers(WriteInput("input.ini", bytes));
  }
  return 0;
}
