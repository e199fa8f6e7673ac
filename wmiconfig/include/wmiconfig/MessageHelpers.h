// The texts of the utility's own file: a copy of one of its resources (the usage text) and the
// strings of its version block, for the header of the usage text. None of these trace or throw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/resource.h"
#include "platform/version.h"

namespace qantel {

// The fixed file information and the strings of a version block; all empty until read.
struct CFileVersionInfo {
  VS_FIXEDFILEINFO fixed{};
  std::string CompanyName;
  std::string FileDescription;
  std::string FileVersion;
  std::string InternalName;
  std::string LegalCopyright;
  std::string LegalTrademarks;
  std::string OriginalFilename;
  std::string PrivateBuild;
  std::string ProductName;
  std::string ProductVersion;
  std::string SpecialBuild;
};

// The language and code page prefixes tried, with the code page "B0", when no list is given:
// the language neutral block first, then English and German before the other languages.
extern const char* const kVersionLanguagePrefixes[47];

// A copy of the resource's bytes in `copy`; its size, or 0 (and no copy) when it cannot be
// loaded.
DWORD LoadResourceCopy(HMODULE module, HRSRC resource, std::unique_ptr<BYTE[]>& copy);

// Reads the version block of `file` into `info`. The string table is the first of `languages`
// (texts such as "040904b0") that has a FileDescription, or without a list the first of the
// prefix table's; true when the block and such a table were found.
bool ReadFileVersionInfo(const char* file, CFileVersionInfo& info,
                         const std::vector<std::string>* languages = nullptr);

}  // namespace qantel
