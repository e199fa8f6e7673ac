// The utility's resource copy and version block reader, on the platform's resources and
// version blocks.
#include "wmiconfig/MessageHelpers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qantel {

// The order matters, as ReadFileVersionInfo takes the first table that has a description. It
// appends "B0" to each prefix, so "040904" leads to \StringFileInfo\040904B0\. The bound must
// equal the number of strings: a larger one would leave null pointers that are then appended to a
// std::string.
const char* const kVersionLanguagePrefixes[47] = {
    "000004", "040904", "040704", "080904", "040C04", "080704", "100C04", "041004",
    "081604", "080A04", "040A04", "041604", "0C0C04", "041104", "0C0A04", "040104",
    "040304", "040504", "040804", "040B04", "040D04", "040F04", "041304", "081004",
    "081404", "041704", "041804", "041A04", "041C04", "041E04", "042004", "080404",
    "080C04", "081A04", "040204", "040404", "040604", "040E04", "041204", "041404",
    "081304", "041504", "041904", "041B04", "041D04", "041F04", "042104"};

namespace {

// The VS_FIXEDFILEINFO up to its first 52 bytes.
constexpr std::size_t kFixedInfoBytes = 52;
// The copy into info.fixed can be as long as kFixedInfoBytes, so the structure must hold at least
// that much.
static_assert(sizeof(VS_FIXEDFILEINFO) >= kFixedInfoBytes);

// The text of `name` in the string table below `table` ("\StringFileInfo\<block>\"); false when
// the table has none.
bool QueryText(const std::vector<char>& block, const std::string& table, const char* name,
               std::string& text) {
  LPVOID value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), (table + name).c_str(), &value, &length) || value == nullptr)
    return false;
  // The value points into the block, so it is copied. strnlen stops at the terminator or at the
  // reported length, whichever comes first.
  text.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
  return true;
}

}  // namespace

// A result of 0 is ambiguous alone: an empty resource leaves `copy` set, whereas a failure leaves
// it null.
DWORD LoadResourceCopy(HMODULE module, HRSRC resource, std::unique_ptr<BYTE[]>& copy) {
  copy.reset();
  if (resource == nullptr)
    return 0;
  HGLOBAL loaded = LoadResource(module, resource);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  DWORD size = data != nullptr ? SizeofResource(module, resource) : 0;
  if (data != nullptr) {
    // The nothrow form turns a lack of memory into a null copy and a result of 0 instead of an
    // exception.
    copy.reset(new (std::nothrow) BYTE[size > 0 ? size : 1]);
    if (copy != nullptr)
      std::memcpy(copy.get(), data, size);
  }
  if (loaded != nullptr)
    FreeResource(loaded);
  return copy != nullptr ? size : 0;
}

// Succeeds only if one of the tables has a FileDescription. The fixed part is filled in before
// that is known, so it may have changed even when the result is false.
bool ReadFileVersionInfo(const char* file, CFileVersionInfo& info,
                         const std::vector<std::string>* languages) {
  if (file == nullptr)
    return false;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (size == 0)
    return false;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(file, handle, size, block.data()))
    return false;

  LPVOID fixed = nullptr;
  UINT fixed_length = 0;
  if (VerQueryValueA(block.data(), "\\", &fixed, &fixed_length) && fixed != nullptr) {
    // A shorter fixed part overwrites only as many bytes as it has; the rest of info.fixed keeps
    // its former content.
    std::memcpy(&info.fixed, fixed, std::min<std::size_t>(fixed_length, kFixedInfoBytes));
  }

  std::vector<std::string> tables;
  // The caller's languages are used as they stand and must name the whole block, such as
  // "040904B0", while the built-in prefixes still need their ending.
  if (languages != nullptr) {
    for (const std::string& language : *languages)
      tables.push_back("\\StringFileInfo\\" + language + "\\");
  } else {
    for (const char* prefix : kVersionLanguagePrefixes)
      tables.push_back(std::string("\\StringFileInfo\\") + prefix + "B0\\");
  }
  std::string description;
  // The search stops at the first hit, so `description` belongs to the table that `table` points
  // to.
  auto table = std::find_if(tables.begin(), tables.end(), [&](const std::string& t) {
    return QueryText(block, t, "FileDescription", description);
  });
  if (table == tables.end())
    return false;
  info.FileDescription = description;
  struct Field {
    const char* name;
    std::string CFileVersionInfo::*text;
  };
  static constexpr Field kFields[] = {
      {"LegalCopyright", &CFileVersionInfo::LegalCopyright},
      {"ProductName", &CFileVersionInfo::ProductName},
      {"FileVersion", &CFileVersionInfo::FileVersion},
      {"CompanyName", &CFileVersionInfo::CompanyName},
      {"InternalName", &CFileVersionInfo::InternalName},
      {"LegalTrademarks", &CFileVersionInfo::LegalTrademarks},
      {"OriginalFilename", &CFileVersionInfo::OriginalFilename},
      {"PrivateBuild", &CFileVersionInfo::PrivateBuild},
      {"ProductVersion", &CFileVersionInfo::ProductVersion},
      {"SpecialBuild", &CFileVersionInfo::SpecialBuild},
  };
  // All fields come from the one table found, so languages are not mixed. A text that is missing
  // or empty leaves the caller's value in place.
  for (const Field& field : kFields) {
    std::string text;
    if (QueryText(block, *table, field.name, text) && !text.empty())
      info.*field.text = text;
  }
  return true;
}

}  // namespace qantel
