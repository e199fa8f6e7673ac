/*
 * Checks how loaded modules are found, named, loaded and released, using three of them: the test
 * program, the base library and a small test module. Addresses, handles and file paths must lead
 * to one another consistently. Loads are counted, so each test that loads the module also frees it
 * as often. The remaining tests cover exports, which must belong to the module asked, and the
 * errors of failed loads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/testing.h"

// Exported by the test program (it is linked with its symbols exported).
extern "C" int WendrelBaseTestProgramExport() {
  return 7;
}

namespace {

using Answer = int (*)();
using Address = const void* (*)();

// The path is supplied as a macro by the build; the loading tests use this one module file.
const std::filesystem::path kTestModule = WENDREL_BASE_TEST_MODULE;

class Module : public platform::testing::MachineRootTest {};

// Exists to supply an address that lies inside the executable.
int FunctionOfTheTestProgram() {
  return 1;
}

TEST_F(Module, ExecutableAndBaseLibraryAreFoundByAddressAndName) {
  // A null name means the executable itself.
  HMODULE exe = GetModuleHandleA(nullptr);
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(platform::ModuleOfAddress(reinterpret_cast<const void*>(&FunctionOfTheTestProgram)),
            exe);
  EXPECT_EQ(platform::ModuleFilePath(nullptr), std::filesystem::read_symlink("/proc/self/exe"));

  // GetLastError is defined in the base library, so its address identifies that module.
  HMODULE base = platform::ModuleOfAddress(reinterpret_cast<const void*>(&GetLastError));
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base, exe);
  EXPECT_EQ(std::filesystem::path(platform::ModuleFilePath(base)).filename(),
            "libplatform_base.so");
  EXPECT_EQ(GetModuleHandleA("libplatform_base.so"), base);
  // Module names are compared without regard to case.
  EXPECT_EQ(GetModuleHandleA("LIBPLATFORM_BASE.SO"), base);
  EXPECT_EQ(GetModuleHandleA("platform_base_absent.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The size includes the NUL. A buffer of exactly the path's length is thus one too small: it
// receives length - 1 characters and a NUL, the result equals the buffer size, and the error is
// set. With size 5, four characters are stored and 5 is returned.
TEST_F(Module, FileNameIsCutByTheWindowsRule) {
  HMODULE base = platform::ModuleOfAddress(reinterpret_cast<const void*>(&GetLastError));
  std::string path = platform::ModuleFilePath(base);
  auto length = static_cast<DWORD>(path.size());
  const struct {
    DWORD size;
    DWORD result;
    DWORD error;  // ERROR_SUCCESS: the last error is left alone
    std::string stored;
  } cases[] = {
      {length + 1, length, ERROR_SUCCESS, path},
      {length + 50, length, ERROR_SUCCESS, path},
      {length, length, ERROR_INSUFFICIENT_BUFFER, path.substr(0, length - 1)},
      {5, 5, ERROR_INSUFFICIENT_BUFFER, path.substr(0, 4)},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, ""},
  };
  for (const auto& c : cases) {
    // Eight spare characters follow the stated size, so a missing terminator shows up as trailing
    // x's instead of reading past the string.
    std::string buffer(c.size + 8, 'x');
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameA(base, buffer.data(), c.size), c.result) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.size;
    EXPECT_STREQ(buffer.c_str(), c.stored.c_str()) << c.size;
  }
  wchar_t wide[4];
  // A cut result again equals the buffer size: three characters and the NUL at index 3.
  EXPECT_EQ(GetModuleFileNameW(base, wide, 4), 4u);
  EXPECT_EQ(wide[3], L'\0');
}

TEST_F(Module, LoadLibraryCountsLoadsAndSharesTheBase) {
  HMODULE module = LoadLibraryA(kTestModule.c_str());
  ASSERT_NE(module, nullptr);
  // The ".dll" name of the module finds the same file.
  std::string dll_name = (kTestModule.parent_path() / "BaseTestModule.dll").string();
  // A second load returns the same handle and raises the count to two, which is why two
  // FreeLibrary calls succeed below and the third fails.
  EXPECT_EQ(LoadLibraryA(dll_name.c_str()), module);
  EXPECT_EQ(GetModuleHandleA("BaseTestModule.dll"), module);
  EXPECT_EQ(GetModuleHandleA("basetestmodule.so"), module);

  auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "BaseTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  auto address = reinterpret_cast<Address>(GetProcAddress(module, "BaseTestModuleAddress"));
  ASSERT_NE(address, nullptr);
  // The module returns an address of its own, which must lead back to its handle.
  EXPECT_EQ(platform::ModuleOfAddress(address()), module);
  EXPECT_EQ(std::filesystem::path(platform::ModuleFilePath(module)), kTestModule);

  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA("BaseTestModule.so"), module);  // one load is left
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Module, GetProcAddressFindsOnlyTheModulesOwnExports) {
  HMODULE exe = GetModuleHandleA(nullptr);
  auto own = reinterpret_cast<Answer>(GetProcAddress(exe, "WendrelBaseTestProgramExport"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own(), 7);

  HMODULE module = LoadLibraryA(kTestModule.c_str());
  ASSERT_NE(module, nullptr);
  // The C library is a dependency of both, not part of either.
  for (HMODULE m : {exe, module}) {
    // Reset for each module, so that the error of the first round cannot satisfy the second.
    SetLastError(ERROR_SUCCESS);
    // A plain dlsym also searches the dependencies of a handle and would find malloc there; the
    // lookup must reject such a result.
    EXPECT_EQ(GetProcAddress(m, "malloc"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  // The export exists in the process, but it belongs to the program and not to this module.
  EXPECT_EQ(GetProcAddress(module, "WendrelBaseTestProgramExport"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Module, LoadFailuresSayWhatWasWrong) {
  // Only Junk.so is created. Asking for Junk.dll still reports a bad format and not a missing
  // file, because the .dll name is mapped to the .so file before loading.
  std::filesystem::path junk = machine_root() / "Junk.so";
  std::ofstream(junk) << "not a module";
  const struct {
    std::string name;
    DWORD error;
  } cases[] = {
      {(machine_root() / "Missing.so").string(), ERROR_MOD_NOT_FOUND},
      {(machine_root() / "Missing.dll").string(), ERROR_MOD_NOT_FOUND},
      {"NoSuchLibraryAnywhere.dll", ERROR_MOD_NOT_FOUND},
      {junk.string(), ERROR_BAD_EXE_FORMAT},
      {(machine_root() / "Junk.dll").string(), ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadLibraryA(c.name.c_str()), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

}  // namespace
