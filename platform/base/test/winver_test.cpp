/*
 * Checks which Windows version the platform claims to be and how the version calls write it. The
 * variable is asked first, then the file Windows/version below the machine root, then a built-in
 * 6.0.6002 with Service Pack 2. An unusable value counts as absent and passes the choice on to the
 * next source.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/error.h"
#include "platform/testing.h"
#include "platform/winver.h"
#include "scoped_env.h"

namespace {

using platform::testing::ScopedEnv;

class WindowsVersion : public platform::testing::MachineRootTest {
 protected:
  // Removes the variable before each test body, so a value from the caller's shell can't decide
  // the result.
  ScopedEnv env_{"WENDREL_WINDOWS_VERSION", nullptr};
};

TEST_F(WindowsVersion, EnvironmentThenFileThenDefault) {
  const struct {
    const char* env;
    const char* file;
    DWORD major, minor, build;
    WORD service_pack;
  } cases[] = {
      {nullptr, nullptr, 6, 0, 6002, 2}, {"6.1.7601", nullptr, 6, 1, 7601, 0},
      {"5.1", nullptr, 5, 1, 0, 0},      {nullptr, "6.1\n", 6, 1, 0, 0},
      {"6.1", "5.1", 6, 1, 0, 0},        {"garbage", " 5.2.3790 \n", 5, 2, 3790, 0},
      {"6", nullptr, 6, 0, 6002, 2},     {"6.1.2.3", nullptr, 6, 0, 6002, 2},
      {"256.0", "x.y", 6, 0, 6002, 2},
  };
  std::filesystem::path file = machine_root() / "Windows" / "version";
  std::filesystem::create_directories(file.parent_path());
  for (const auto& c : cases) {
    env_.Set(c.env);
    // Without this a row that names no file would read the one left by the row before.
    std::filesystem::remove(file);
    if (c.file != nullptr)
      std::ofstream(file) << c.file;

    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    std::string what = std::string(c.env ? c.env : "-") + " / " + (c.file ? c.file : "-");
    EXPECT_EQ(info.dwMajorVersion, c.major) << what;
    EXPECT_EQ(info.dwMinorVersion, c.minor) << what;
    EXPECT_EQ(info.dwBuildNumber, c.build) << what;
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.wServicePackMajor, c.service_pack) << what;
    // Major takes the lowest byte, minor the next and build the upper half: 6.0.6002 gives
    // 0x17720006.
    EXPECT_EQ(GetVersion(), c.major | (c.minor << 8) | (c.build << 16)) << what;
  }
}

TEST_F(WindowsVersion, SizeFieldSelectsTheShapeWritten) {
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  // A marker behind the basic structure: it must survive, since the caller promised only the
  // smaller size.
  info.wServicePackMajor = 0xBEEF;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info)));
  EXPECT_STREQ(info.szCSDVersion, "Service Pack 2");
  EXPECT_EQ(info.wServicePackMajor, 0xBEEF);  // beyond the basic structure

  // Neither a zero size, nor one byte less than the basic structure, nor a larger size that fits
  // no known shape is accepted.
  for (DWORD size : {0u, static_cast<DWORD>(sizeof(OSVERSIONINFOA) - 1), 1000u}) {
    info.dwOSVersionInfoSize = size;
    EXPECT_FALSE(GetVersionExA(&info)) << size;
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  }

  OSVERSIONINFOEXW wide{};
  wide.dwOSVersionInfoSize = sizeof wide;
  ASSERT_TRUE(GetVersionExW(&wide));
  EXPECT_EQ(wide.dwBuildNumber, 6002u);
  EXPECT_STREQ(wide.szCSDVersion, L"Service Pack 2");
}

}  // namespace
