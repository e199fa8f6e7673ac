// The version record of an ELF file: found through the section headers, parsed, and laid out
// as a self-contained version block for VerQueryValue.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "elf_section.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/version.h"

namespace platform {
namespace {

// Reads a file's version record out of one ELF section and serves it through the Windows
// version-info calls. ReadVersionRecord fetches the section and ParseRecord splits it into a
// VersionRecord; BuildBlock lays that out as one flat block holding offsets and no pointers, so it
// can be copied into the caller's buffer. Query works on that buffer alone and hands out pointers
// into it. The size call and the data call each read the file again, as nothing is kept between
// them.
constexpr std::string_view kSectionName = ".wendrel_version";
constexpr std::string_view kRecordMagic{"WENDREL-VERSION-1\0", 18};
constexpr std::uint64_t kMaxSection = 64 * 1024;

// "a.b.c.d" with each part 0 to 65535.
bool ParseFourPartVersion(std::string_view text, WORD (&parts)[4]) {
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    std::size_t end = k == 3 ? text.size() : text.find('.', start);
    // At most five digits keep value at 99999 or less, and the test after the digits refuses 65536
    // and up. The last part takes all remaining text, so "1.2.3.4.5" fails on the dot in "4.5".
    if (end == std::string_view::npos || end == start || end - start > 5)
      return false;
    unsigned value = 0;
    for (char c : text.substr(start, end - start)) {
      if (c < '0' || c > '9')
        return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFF)
      return false;
    parts[k] = static_cast<WORD>(value);
    start = end + 1;
  }
  return true;
}

// Takes NUL-terminated texts one after the other out of the record.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  // Gives nullopt when no NUL is left, so an unterminated tail is not returned as text. An empty
  // text is a valid result. The views point into the constructor's bytes, which must outlive them.
  std::optional<std::string_view> Next() {
    std::size_t end = bytes_.find('\0', pos_);
    if (end == std::string_view::npos)
      return std::nullopt;
    std::string_view text = bytes_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return text;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

bool IsHexBlock(std::string_view block) {
  return block.size() == 8 &&
         block.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Expects, after the magic, the file version, the block name, then name and value pairs up to an
// empty name. On failure the record may be left partly filled, so use it only after ERROR_SUCCESS.
DWORD ParseRecord(std::string_view bytes, VersionRecord& record) {
  std::size_t start = bytes.find(kRecordMagic);
  if (start == std::string_view::npos)
    return ERROR_INVALID_DATA;
  RecordReader reader(bytes.substr(start + kRecordMagic.size()));
  std::optional<std::string_view> version = reader.Next();
  std::optional<std::string_view> block = reader.Next();
  if (!version || !block || !ParseFourPartVersion(*version, record.file_version) ||
      !IsHexBlock(*block)) {
    return ERROR_INVALID_DATA;
  }
  record.block = std::string(*block);
  record.strings.clear();
  for (;;) {
    std::optional<std::string_view> name = reader.Next();
    if (!name)
      return ERROR_INVALID_DATA;
    if (name->empty())
      break;
    std::optional<std::string_view> value = reader.Next();
    if (!value)
      return ERROR_INVALID_DATA;
    record.strings.emplace_back(*name, *value);
  }
  const std::string* product = record.Find("ProductVersion");
  // A missing or malformed ProductVersion is no error: the file version stands in. Copying all
  // four parts also overwrites those a failed parse had already stored.
  if (product == nullptr || !ParseFourPartVersion(*product, record.product_version)) {
    std::memcpy(record.product_version, record.file_version, sizeof record.file_version);
  }
  return ERROR_SUCCESS;
}

// The version block: this header, then the strings as narrow and as wide pairs, each list
// ending with an empty name.
struct BlockHeader {
  char magic[8];
  // Bytes in the whole block, header included; FindString takes it as its end. The offsets below
  // count bytes from the block's start.
  DWORD size;
  DWORD narrow_offset;
  DWORD wide_offset;
  DWORD reserved;
  VS_FIXEDFILEINFO fixed;
  WORD translation[2];
  char block[12];
};
constexpr char kBlockMagic[8] = "WVBLK01";

std::string BuildBlock(const VersionRecord& record) {
  BlockHeader header{};
  std::memcpy(header.magic, kBlockMagic, sizeof header.magic);
  VS_FIXEDFILEINFO& fixed = header.fixed;
  const WORD* f = record.file_version;
  const WORD* p = record.product_version;
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  // Widened to DWORD before the shift, as a WORD is promoted to int and a part above 32767 would
  // overflow it. Version 6.1.7601.2 gives 0x00060001 here and 0x1DB10002 below.
  fixed.dwFileVersionMS = (DWORD{f[0]} << 16) | f[1];
  fixed.dwFileVersionLS = (DWORD{f[2]} << 16) | f[3];
  fixed.dwProductVersionMS = (DWORD{p[0]} << 16) | p[1];
  fixed.dwProductVersionLS = (DWORD{p[2]} << 16) | p[3];
  fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  fixed.dwFileOS = VOS_NT_WINDOWS32;
  fixed.dwFileType = record.program ? VFT_APP : VFT_DLL;
  // The block name doubles as the translation: "040904b0" gives language 0x0409 and code page
  // 0x04B0, which is 1200.
  unsigned long language_and_page = std::strtoul(record.block.c_str(), nullptr, 16);
  header.translation[0] = static_cast<WORD>(language_and_page >> 16);
  header.translation[1] = static_cast<WORD>(language_and_page & 0xFFFF);
  std::memcpy(header.block, record.block.data(), std::min(record.block.size(), std::size_t{8}));

  std::string narrow;
  std::wstring wide;
  for (const auto& [name, value] : record.strings) {
    narrow.append(name).push_back('\0');
    narrow.append(value).push_back('\0');
    wide.append(Utf8ToWide(name)).push_back(L'\0');
    wide.append(Utf8ToWide(value)).push_back(L'\0');
  }
  // The empty name that ends each list. Without it a search of the narrow list would run on into
  // the wide one.
  narrow.push_back('\0');
  wide.push_back(L'\0');

  std::size_t narrow_offset = sizeof header;
  // Rounded up to the alignment of wchar_t, because FindString reads the wide list in place. With
  // an alignment of 4, a narrow list ending at byte 97 puts the wide one at 100.
  std::size_t wide_offset =
      (narrow_offset + narrow.size() + alignof(wchar_t) - 1) / alignof(wchar_t) * alignof(wchar_t);
  std::size_t size = wide_offset + wide.size() * sizeof(wchar_t);
  header.size = static_cast<DWORD>(size);
  header.narrow_offset = static_cast<DWORD>(narrow_offset);
  header.wide_offset = static_cast<DWORD>(wide_offset);

  std::string block(size, '\0');
  std::memcpy(block.data(), &header, sizeof header);
  std::memcpy(block.data() + narrow_offset, narrow.data(), narrow.size());
  std::memcpy(block.data() + wide_offset, wide.data(), wide.size() * sizeof(wchar_t));
  return block;
}

DWORD BuildBlockOf(const std::filesystem::path& file, std::string& block) {
  VersionRecord record;
  DWORD error = ReadVersionRecord(file, record);
  if (error == ERROR_SUCCESS)
    block = BuildBlock(record);
  return error;
}

// At least sizeof header bytes must be readable at block; they are copied out, so its alignment
// doesn't matter here. Blocks from BuildBlock pass the offset tests even without strings, as both
// lists hold their ending NUL.
bool ReadHeader(LPCVOID block, BlockHeader& header) {
  if (block == nullptr)
    return false;
  std::memcpy(&header, block, sizeof header);
  return std::memcmp(header.magic, kBlockMagic, sizeof header.magic) == 0 &&
         header.narrow_offset >= sizeof header && header.wide_offset > header.narrow_offset &&
         header.size > header.wide_offset;
}

// Empty parts are dropped, so a lone backslash gives no parts, which Query takes as the root, and
// "\StringFileInfo\040904b0\ProductName" gives three.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start)
      parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Finds a value in one of the block's string lists; `Char` selects which.
template <class Char>
bool FindString(const char* base, const BlockHeader& header, std::string_view name, LPVOID* buffer,
                PUINT length) {
  std::size_t offset = sizeof(Char) == 1 ? header.narrow_offset : header.wide_offset;
  const auto* entry = reinterpret_cast<const Char*>(base + offset);
  const auto* end = reinterpret_cast<const Char*>(base + header.size);
  auto text_end = [&](const Char* p) {
    while (p < end && *p != Char{})
      ++p;
    return p;
  };
  // A name or value with no terminator before the end of the block ends the search as not found.
  // Of duplicate names the first wins, as in VersionRecord::Find.
  while (entry < end && *entry != Char{}) {
    const Char* name_end = text_end(entry);
    if (name_end >= end)
      return false;
    const Char* value = name_end + 1;
    const Char* value_end = text_end(value);
    if (value_end >= end)
      return false;
    std::string entry_name;
    if constexpr (sizeof(Char) == 1) {
      entry_name.assign(entry, name_end);
    } else {
      entry_name = WideToUtf8(std::wstring_view(entry, static_cast<std::size_t>(name_end - entry)));
    }
    // The result points into the caller's block and lives only as long as that does. The length
    // counts characters with the terminator: "1.0" gives 4 in either width.
    if (EqualsNoCase(entry_name, name)) {
      *buffer = const_cast<Char*>(value);
      *length = static_cast<UINT>(value_end - value + 1);
      return true;
    }
    entry = value_end + 1;
  }
  return false;
}

template <class Char>
BOOL Query(LPCVOID block, std::string_view sub_block, LPVOID* buffer, PUINT length) {
  BlockHeader header{};
  if (buffer == nullptr || length == nullptr || !ReadHeader(block, header)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Results are built from base, not from header, which is a local copy that is gone after the
  // return.
  const char* base = static_cast<const char*>(block);
  std::vector<std::string> parts = SplitPath(sub_block);
  // The fixed info and the translation report their length in bytes, while strings report it in
  // characters.
  if (parts.empty()) {
    *buffer = const_cast<char*>(base + offsetof(BlockHeader, fixed));
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (parts.size() == 2 && EqualsNoCase(parts[0], "VarFileInfo") &&
      EqualsNoCase(parts[1], "Translation")) {
    *buffer = const_cast<char*>(base + offsetof(BlockHeader, translation));
    *length = sizeof header.translation;
    return TRUE;
  }
  if (parts.size() == 3 && EqualsNoCase(parts[0], "StringFileInfo") &&
      EqualsNoCase(parts[1], std::string_view(header.block, strnlen(header.block, 8))) &&
      FindString<Char>(base, header, parts[2], buffer, length)) {
    return TRUE;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return FALSE;
}

}  // namespace

// The pointer goes into strings, so it must not be used after that list changes.
const std::string* VersionRecord::Find(std::string_view name) const {
  for (const auto& [key, value] : strings) {
    if (EqualsNoCase(key, name))
      return &value;
  }
  return nullptr;
}

DWORD ReadVersionRecord(const std::filesystem::path& file, VersionRecord& record) {
  std::string bytes;
  bool program = false;
  DWORD error = ReadElfSection(file, kSectionName, kMaxSection, bytes, program);
  if (error != ERROR_SUCCESS)
    return error;
  record.program = program;
  return ParseRecord(bytes, record);
}

}  // namespace platform

DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle) {
  // The handle carries nothing: it is set to 0 here and GetFileVersionInfoA ignores it.
  if (handle != nullptr)
    *handle = 0;
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string block;
  DWORD error = platform::BuildBlockOf(file, block);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return static_cast<DWORD>(block.size());
}

DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  if (file == nullptr) {
    if (handle != nullptr)
      *handle = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return GetFileVersionInfoSizeA(platform::WideToUtf8(file).c_str(), handle);
}

BOOL GetFileVersionInfoA(LPCSTR file, DWORD /*handle*/, DWORD size, LPVOID data) {
  if (file == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string block;
  DWORD error = platform::BuildBlockOf(file, block);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // A short buffer is refused whole; nothing is written to it.
  if (size < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), block.size());
  return TRUE;
}

BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) {
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return GetFileVersionInfoA(platform::WideToUtf8(file).c_str(), handle, size, data);
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR sub_block, LPVOID* buffer, PUINT length) {
  if (sub_block == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return platform::Query<char>(block, sub_block, buffer, length);
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
  if (sub_block == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The path is matched as UTF-8, but the wchar_t form of Query searches the wide list, so string
  // values come back wide.
  return platform::Query<wchar_t>(block, platform::WideToUtf8(sub_block), buffer, length);
}
