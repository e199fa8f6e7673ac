// The usage text's sources: the version block of a real program file (copies of Qantel with
// their string table's language changed) and the resource copy, from the test's own file and
// through "/?" of Qantel copies that lack their resource or their version record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>

#include "platform/child_process.h"
#include "platform/error.h"
#include "platform/testing.h"
#include "platform/version.h"
#include "wmiconfig/MessageHelpers.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_all);
}

class MessageHelpers : public platform::testing::MachineRootTest {
 protected:
  // A copy of Qantel whose version record names `block` as its string table.
  fs::path QantelWithBlock(const std::string& block) {
    std::string bytes = ReadBytes(WENDREL_HELPER_QANTEL);
    const std::string magic("WENDREL-VERSION-1\0", 18);
    std::size_t record = bytes.find(magic);
    EXPECT_NE(record, std::string::npos);
    std::size_t at = bytes.find('\0', record + magic.size()) + 1;  // past the file version
    EXPECT_EQ(block.size(), 8u);
    bytes.replace(at, 8, block);
    fs::path copy = machine_root() / ("Qantel_" + block);
    WriteBytes(copy, bytes);
    return copy;
  }
  // A copy of Qantel in which every `magic` is spoilt, so that what it starts is not found.
  fs::path QantelWithout(const std::string& magic, const char* name) {
    std::string bytes = ReadBytes(WENDREL_HELPER_QANTEL);
    int spoilt = 0;
    for (std::size_t at = bytes.find(magic); at != std::string::npos;
         at = bytes.find(magic, at + 1), ++spoilt) {
      bytes[at] = 'X';
    }
    EXPECT_GT(spoilt, 0) << magic;
    fs::path copy = machine_root() / name;
    WriteBytes(copy, bytes);
    return copy;
  }
};

TEST_F(MessageHelpers, VersionBlock_TakesTheFirstStringTableOfTheLanguagesAsked) {
  using Blocks = std::vector<std::string>;
  const Blocks english_then_german = {"040904b0", "040704b0"};
  const Blocks japanese = {"041104b0"};
  struct Case {
    const char* block;         // the string table of the file
    const Blocks* languages;   // null: the prefix table
    bool found;
  } cases[] = {
      {"040704b0", nullptr, true},               // German, third of the table
      {"000004b0", nullptr, true},               // language neutral, first
      {"042104b0", nullptr, true},               // the table's last
      {"042204b0", nullptr, false},              // a language the table lacks
      {"040904e4", nullptr, false},              // another code page than B0
      {"040704b0", &english_then_german, true},  // the first missing, the next taken
      {"040704b0", &japanese, false},            // with a list, the table is not tried
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    qantel::CFileVersionInfo info;
    bool found = qantel::ReadFileVersionInfo(QantelWithBlock(c.block).c_str(), info, c.languages);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(info.FileDescription, c.found ? "Palomet Setup - WMI Configuration" : "");
    EXPECT_EQ(info.InternalName, c.found ? "Qantel" : "");
    EXPECT_EQ(info.fixed.dwSignature, VS_FFI_SIGNATURE);  // the fixed part is read first
  }

  platform::VersionRecord record;
  ASSERT_EQ(platform::ReadVersionRecord(WENDREL_HELPER_QANTEL, record), 0u);
  qantel::CFileVersionInfo info;
  ASSERT_TRUE(qantel::ReadFileVersionInfo(WENDREL_HELPER_QANTEL, info));
  EXPECT_EQ(info.fixed.dwFileVersionMS,
            (DWORD{record.file_version[0]} << 16) | record.file_version[1]);
  EXPECT_EQ(info.OriginalFilename, *record.Find("OriginalFilename"));
  EXPECT_EQ(info.LegalCopyright, *record.Find("LegalCopyright"));
  EXPECT_EQ(info.SpecialBuild, "");  // not in the block
  // The program's own block: English, file version 1.5 of product version 1.24.91.
  EXPECT_EQ(record.block, "040904b0");
  EXPECT_EQ(info.FileVersion, "1.05");
  EXPECT_EQ(info.fixed.dwFileVersionMS, 0x00010005u);
  EXPECT_EQ(info.ProductName, "QORV");
  EXPECT_EQ(info.fixed.dwProductVersionMS, 0x00010018u);
  EXPECT_EQ(info.fixed.dwProductVersionLS, 0x005B0000u);
}

TEST_F(MessageHelpers, VersionBlock_OfWhatIsNoProgramFileIsNotFound) {
  fs::path folder = machine_root() / "folder";
  fs::create_directory(folder);
  fs::path fifo = machine_root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path text = machine_root() / "text.txt";
  WriteBytes(text, "not a program\n");
  for (const fs::path& path : {machine_root() / "missing", folder, fifo, text,
                               QantelWithout(std::string("WENDREL-VERSION-1\0", 18), "norecord")}) {
    qantel::CFileVersionInfo info;
    EXPECT_FALSE(qantel::ReadFileVersionInfo(path.c_str(), info)) << path;
    EXPECT_EQ(info.FileDescription, "") << path;
  }
  qantel::CFileVersionInfo info;
  EXPECT_FALSE(qantel::ReadFileVersionInfo(nullptr, info));
}

TEST_F(MessageHelpers, ResourceCopy_GivesTheBytesOrNothing) {
  const std::string usage = ReadBytes(QANTEL_USAGE_TEXT);
  ASSERT_FALSE(usage.empty());
  std::unique_ptr<BYTE[]> copy;
  DWORD size = qantel::LoadResourceCopy(
      nullptr, FindResourceA(nullptr, "cmdopt.TXT", "bigtext"), copy);  // names without case
  ASSERT_EQ(size, usage.size());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.get()), size), usage);

  struct Case {
    const char* name;
    const char* type;
    DWORD error;
  } missing[] = {{"Other.txt", "BIGTEXT", ERROR_RESOURCE_NAME_NOT_FOUND},
                 {"CmdOpt.txt", "TEXT", ERROR_RESOURCE_TYPE_NOT_FOUND}};
  for (const Case& c : missing) {
    SetLastError(0);
    HRSRC found = FindResourceA(nullptr, c.name, c.type);
    EXPECT_EQ(found, nullptr) << c.name << " " << c.type;
    EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.type;
    EXPECT_EQ(qantel::LoadResourceCopy(nullptr, found, copy), 0u);
    EXPECT_EQ(copy, nullptr);
  }
  // A value that FindResource did not give, and a module that is none.
  int not_a_resource = 0;
  EXPECT_EQ(qantel::LoadResourceCopy(nullptr, reinterpret_cast<HRSRC>(&not_a_resource), copy), 0u);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(FindResourceA(reinterpret_cast<HMODULE>(&not_a_resource), "CmdOpt.txt", "BIGTEXT"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(MessageHelpers, Usage_IsTheVersionHeaderAndTheResourceOfTheProgramFile) {
  const std::string body = ReadBytes(QANTEL_USAGE_TEXT);
  platform::VersionRecord record;
  ASSERT_EQ(platform::ReadVersionRecord(WENDREL_HELPER_QANTEL, record), 0u);
  std::string name = *record.Find("OriginalFilename");
  char title[300];
  std::snprintf(title, sizeof title, "%s Version %1.1d.%2.2d",
                name.substr(0, name.rfind('.')).c_str(), record.file_version[0],
                record.file_version[1]);
  ASSERT_STREQ(title, "Qantel Version 1.05");
  const std::string header = std::string("\n") + title + "\n" + *record.Find("LegalCopyright") +
                             "\n\nPalomet Setup - WMI Configuration\n\n";
  struct Case {
    fs::path program;
    std::string out;
  } cases[] = {
      {WENDREL_HELPER_QANTEL, header + body},
      {QantelWithout(std::string("WENDREL-VERSION-1\0", 18), "norecord"), body},
      {QantelWithout(std::string("WENDREL-RESOURCE-1\0", 19), "noresource"), ""},
  };
  for (const Case& c : cases) {
    platform::testing::ChildResult run = platform::testing::Run({c.program.string(), "/?"});
    EXPECT_EQ(run.exit_code, 0) << c.program;
    EXPECT_EQ(run.out, c.out) << c.program;
  }
}

}  // namespace
