/*
 * Reads version records from built ELF files through the Windows version calls and compares them
 * with the values the build was given. ReadBlock fetches a file's record as one block, and the
 * VerQueryValue calls then look up paths inside that block without going back to the file. The
 * remaining tests cover paths that lead nowhere, a buffer too small, and files that have no
 * readable record, each with its own error code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/testing.h"
#include "platform/version.h"

namespace {

class Version : public platform::testing::MachineRootTest {
 protected:
  // Finds the library through the address of a function it exports, so the test needs no path to
  // it.
  static std::string BaseLibrary() {
    return platform::ModuleFilePath(
        platform::ModuleOfAddress(reinterpret_cast<const void*>(&GetLastError)));
  }

  // Returns an empty block when the file has no record or reading fails; callers must check for
  // that before they query it. The 99 shows that the size call really stores 0 in the handle.
  static std::vector<char> ReadBlock(const std::string& file) {
    DWORD handle = 99;
    DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<char> block(size);
    if (size == 0 || !GetFileVersionInfoA(file.c_str(), 0, size, block.data()))
      block.clear();
    return block;
  }

  // The reported length includes the NUL: "Wendrel" has 7 characters and must report 8.
  static std::string QueryString(const std::vector<char>& block, const char* path) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), path, &value, &length))
      return "<none>";
    std::string text(static_cast<const char*>(value));
    EXPECT_EQ(length, text.size() + 1) << path;
    return text;
  }
};

TEST_F(Version, BuiltLibraryAndProgramCarryTheirRecords) {
  const struct {
    std::string file;
    std::string description;
    std::string original_name;
    DWORD type;
  } cases[] = {
      {BaseLibrary(), "Wendrel platform base", "libplatform_base.so", VFT_DLL},
      {WENDREL_HELPER_PLATFORM_BASE_VERSION_PROBE, "platform_base_version_probe",
       "platform_base_version_probe", VFT_APP},
  };
  for (const auto& c : cases) {
    std::vector<char> block = ReadBlock(c.file);
    ASSERT_FALSE(block.empty()) << c.file;
    // The block name is the language and code page in hexadecimal, 0407 and 04b0, the same pair
    // that the Translation entry holds as numbers further down.
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040704b0\\FileVersion"),
              WENDREL_PROJECT_VERSION);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040704b0\\FileDescription"), c.description);
    // Spelled in other upper and lower case on purpose: block and value names match regardless of
    // it.
    EXPECT_EQ(QueryString(block, "\\stringfileinfo\\040704B0\\originalfilename"), c.original_name);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040704b0\\ProductName"), "Wendrel");

    LPVOID value = nullptr;
    UINT length = 0;
    // The path of a single backslash selects the fixed binary part, not a string.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileType, c.type);
    char from_fixed[32];
    // Each DWORD packs two 16-bit parts, the higher one first: 0x00010002 reads as 1.2. The
    // project version must therefore have four parts to match this text.
    std::snprintf(from_fixed, sizeof from_fixed, "%u.%u.%u.%u", fixed->dwFileVersionMS >> 16,
                  fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
                  fixed->dwFileVersionLS & 0xFFFF);
    EXPECT_STREQ(from_fixed, WENDREL_PROJECT_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);

    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0407);
    EXPECT_EQ(static_cast<const WORD*>(value)[1], 0x04b0);

    // The same block answers the wide query as well. Widening the expected text char by char is
    // enough because the descriptions are plain ASCII.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040704b0\\FileDescription", &value,
                               &length));
    EXPECT_EQ(static_cast<const wchar_t*>(value),
              std::wstring(c.description.begin(), c.description.end()));
  }
}

TEST_F(Version, UnknownValuesAreNotFound) {
  std::vector<char> block = ReadBlock(BaseLibrary());
  ASSERT_FALSE(block.empty());
  // Four ways to miss: an unknown name, a language the record lacks, a path that stops at a
  // container without naming a value, and an unknown top-level block.
  for (const char* path : {"\\StringFileInfo\\040704b0\\NoSuchName",
                           "\\StringFileInfo\\040904b0\\FileVersion", "\\VarFileInfo", "\\Other"}) {
    LPVOID value = nullptr;
    UINT length = 0;
    EXPECT_FALSE(VerQueryValueA(block.data(), path, &value, &length)) << path;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND) << path;
  }
  std::vector<char> small(16);
  // A buffer of 16 bytes is smaller than the record; the call fails instead of handing back a cut
  // one.
  EXPECT_FALSE(GetFileVersionInfoA(BaseLibrary().c_str(), 0, 16, small.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Version, FilesWithoutARecordFailCleanly) {
  std::filesystem::path text = machine_root() / "notes.txt";
  std::ofstream(text) << "plain text, no ELF header";
  std::filesystem::path cut = machine_root() / "cut.so";
  {
    // The first 200 bytes keep the start of a genuine library, so the file passes for ELF at first
    // sight but ends long before its contents do.
    std::ifstream in(BaseLibrary(), std::ios::binary);
    std::string head(200, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(cut, std::ios::binary) << head;
  }
  // The errors tell the cases apart: an intact module without a record lacks the resource type,
  // anything that can't be read as ELF, a folder included, has a bad format, and a missing path is
  // not found.
  const struct {
    std::string file;
    DWORD error;
  } cases[] = {
      {WENDREL_BASE_TEST_MODULE, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {text.string(), ERROR_BAD_FORMAT},
      {cut.string(), ERROR_BAD_FORMAT},
      {machine_root().string(), ERROR_BAD_FORMAT},
      {(machine_root() / "missing.so").string(), ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeA(c.file.c_str(), &handle), 0u) << c.file;
    EXPECT_EQ(GetLastError(), c.error) << c.file;
    platform::VersionRecord record;
    // ReadVersionRecord returns the code directly, and it must agree with what the Windows-style
    // call left in GetLastError().
    EXPECT_EQ(platform::ReadVersionRecord(c.file, record), c.error) << c.file;
  }
}

}  // namespace
