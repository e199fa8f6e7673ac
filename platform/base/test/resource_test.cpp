// Resources of a real module: a copy of the test module in a temporary folder, loaded, its
// resource read back byte for byte; a damaged entry and a file without resources fail cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Resource : public platform::testing::MachineRootTest {
 protected:
  // A copy of the test module with `edit` applied to its bytes, loaded from the machine root.
  HMODULE LoadCopy(const char* name, void (*edit)(std::string&)) {
    std::string bytes = ReadBytes(WENDREL_BASE_TEST_MODULE);
    if (edit != nullptr)
      edit(bytes);
    fs::path copy = machine_root() / name;
    std::ofstream(copy, std::ios::binary) << bytes;
    HMODULE module = LoadLibraryA(copy.c_str());
    EXPECT_NE(module, nullptr) << copy;
    return module;
  }
};

TEST_F(Resource, ModuleCopy_GivesItsResourceByteForByte) {
  HMODULE module = LoadCopy("ResourceModule.so", nullptr);
  ASSERT_NE(module, nullptr);
  const std::string expected = ReadBytes(WENDREL_BASE_TEST_RESOURCE);
  ASSERT_EQ(expected.size(), 35u);  // NUL and bytes above 0x7F included
  HRSRC found = FindResourceA(module, "sample", "rcdata");
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(SizeofResource(module, found), expected.size());
  const void* data = LockResource(LoadResource(module, found));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(data), expected.size()), expected);
  EXPECT_EQ(FindResourceA(module, "sample", "rcdata"), found);  // read once, the same handle

  // The test program carries no resources; a handle FindResource did not give is refused.
  EXPECT_EQ(FindResourceA(nullptr, "sample", "rcdata"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  int other = 0;
  EXPECT_EQ(LoadResource(module, reinterpret_cast<HRSRC>(&other)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SizeofResource(module, reinterpret_cast<HRSRC>(&other)), 0u);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Resource, DamagedEntry_IsNotFound) {
  // The entry's size made larger than the section.
  HMODULE module = LoadCopy("Damaged.so", [](std::string& bytes) {
    const std::string head("WENDREL-RESOURCE-1\0RCDATA\0Sample\0", 33);
    std::size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + head.size(), 2, "99");
  });
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(FindResourceA(module, "Sample", "RCDATA"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
