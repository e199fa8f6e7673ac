// Version resources: the record the build embeds into every program, module and shared library
// (the ELF section ".wendrel_version"), read from the file without loading it and handed out
// in the shapes of GetFileVersionInfo and VerQueryValue.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace platform {

struct VersionRecord {
  WORD file_version[4] = {};     // a.b.c.d
  WORD product_version[4] = {};  // from ProductVersion when it has that form, else the file's
  std::string block;             // the string table's language and code page, "040704b0"
  std::vector<std::pair<std::string, std::string>> strings;  // CompanyName, FileVersion, ...
  bool program = false;  // an executable rather than a library or module

  // The value of a string, its name compared without case; null when there is none.
  const std::string* Find(std::string_view name) const;
};

// ERROR_SUCCESS, or why there is no record: the file's open error (ERROR_FILE_NOT_FOUND, ...),
// ERROR_BAD_FORMAT for a file that is no ELF object or a damaged one,
// ERROR_RESOURCE_TYPE_NOT_FOUND for an object without a record, ERROR_INVALID_DATA for a
// damaged record.
DWORD ReadVersionRecord(const std::filesystem::path& file, VersionRecord& record);

}  // namespace platform

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // VS_FFI_SIGNATURE
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // a.b as (a << 16) | b
  DWORD dwFileVersionLS;  // c.d
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000u;
inline constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003Fu;
inline constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004u;
inline constexpr DWORD VFT_APP = 1;
inline constexpr DWORD VFT_DLL = 2;

// The version block is ours and self-contained: the caller allocates the size asked for, and
// VerQueryValue hands out pointers into it. `handle` is always 0. GetFileVersionInfo fails with
// ERROR_INSUFFICIENT_BUFFER when `size` is too small, rather than storing part of the block.
DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle);
DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
BOOL GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data);
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);

// "\\" gives the VS_FIXEDFILEINFO, "\\VarFileInfo\\Translation" the language and code page
// (two WORDs), "\\StringFileInfo\\<block>\\<name>" a string with `length` counting its NUL.
// Names compare without case. FALSE with ERROR_RESOURCE_NAME_NOT_FOUND for anything else.
BOOL VerQueryValueA(LPCVOID block, LPCSTR sub_block, LPVOID* buffer, PUINT length);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length);

inline DWORD GetFileVersionInfoSize(LPCSTR file, LPDWORD handle) {
  return GetFileVersionInfoSizeA(file, handle);
}
inline DWORD GetFileVersionInfoSize(LPCWSTR file, LPDWORD handle) {
  return GetFileVersionInfoSizeW(file, handle);
}
inline BOOL GetFileVersionInfo(LPCSTR file, DWORD handle, DWORD size, LPVOID data) {
  return GetFileVersionInfoA(file, handle, size, data);
}
inline BOOL GetFileVersionInfo(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) {
  return GetFileVersionInfoW(file, handle, size, data);
}
inline BOOL VerQueryValue(LPCVOID block, LPCSTR sub_block, LPVOID* buffer, PUINT length) {
  return VerQueryValueA(block, sub_block, buffer, length);
}
inline BOOL VerQueryValue(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
  return VerQueryValueW(block, sub_block, buffer, length);
}
