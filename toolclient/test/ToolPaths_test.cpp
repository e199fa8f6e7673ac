/*
 * Checks where a tool finds its folders and what its version texts say. The fixture sets the
 * program folder under a temporary root, and the path functions derive their answers from it, with
 * fallbacks that depend on which folders exist at the time of the call. Path functions and version
 * functions treat a short buffer differently: the first fail and copy nothing, the second cut the
 * text. The command line is checked in a child process, whose arguments the test can choose.
 */
#include "toolclient/ToolPaths.h"

#include <gtest/gtest.h>

#include <string>

#include "toolclient/ToolProgram.h"
#include "toolclient_test_support.h"

namespace {

using toolclient_test::ToolClientTest;

using ToolClientPaths = ToolClientTest;

// The buffer starts zeroed, so a function that fails without writing yields an empty string.
std::string Call(BOOL (*function)(LPSTR, DWORD), BOOL expected = TRUE) {
  char buffer[MAX_PATH] = {};
  EXPECT_EQ(function(buffer, sizeof buffer), expected);
  return buffer;
}

TEST_F(ToolClientPaths, Folders_FollowTheProgramFolder) {
  EXPECT_EQ(Call(GetModuleDir), program_folder().string());
  EXPECT_EQ(Call(GetIniFilePath), (program_folder() / "Crondel.ini").string());
  EXPECT_EQ(Call(GetLogfilesDir), logfiles().string());
  EXPECT_EQ(toolclient::LogfilesFolder(), logfiles());

  // Without the folder the two functions part: GetLogfilesDir still succeeds and gives the current
  // directory, while LogfilesFolder reports that there is none.
  std::filesystem::remove_all(logfiles());
  EXPECT_EQ(Call(GetLogfilesDir), std::filesystem::current_path().string());
  EXPECT_EQ(toolclient::LogfilesFolder(), std::nullopt);
}

TEST_F(ToolClientPaths, MediaDir_InTheProgramFolderElseBesideIt) {
  Call(GetMediaDir, FALSE);
  std::filesystem::create_directories(install_root() / "Media");
  EXPECT_EQ(Call(GetMediaDir), (install_root() / "Media").string() + "/");
  // Now both folders exist, and the one inside the program folder wins over the one beside it.
  std::filesystem::create_directories(program_folder() / "Media");
  EXPECT_EQ(Call(GetMediaDir), (program_folder() / "Media").string() + "/");
}

TEST_F(ToolClientPaths, SmallBuffer_CopiesNothing) {
  // The text fills the buffer to its terminator, so even a partial copy would show.
  char buffer[4] = "abc";
  EXPECT_FALSE(GetModuleDir(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(GetIniFilePath(nullptr, 0));
}

TEST_F(ToolClientPaths, VersionTexts_ComeFromTheProgramsRecord) {
  EXPECT_STREQ(GetFileVersionString(), WENDREL_PROJECT_VERSION);
  EXPECT_STREQ(GetFileDescriptionString(), "Tool client tests");
  EXPECT_STREQ(GetLegalCopyrightString(), WENDREL_COPYRIGHT);
  EXPECT_EQ(ReadVersionString("\\StringFileInfo\\040704b0\\ProductName"), "Wendrel");
  EXPECT_EQ(ReadVersionString("NoSuchString"), "???");
  char buffer[MAX_PATH] = {};
  EXPECT_EQ(GetFileVersion(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, WENDREL_PROJECT_VERSION);
  // Room for three characters and the terminator: "Tool client tests" becomes "Too", and the
  // result is still 0.
  char small[4] = {};
  EXPECT_EQ(GetFileDescription(small, sizeof small), 0);
  EXPECT_STREQ(small, "Too");
  EXPECT_EQ(GetLegalCopyright(buffer, sizeof buffer), 0);

  unsigned a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(std::sscanf(WENDREL_PROJECT_VERSION, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  ULONGLONG expected = (static_cast<ULONGLONG>(a) << 48) | (static_cast<ULONGLONG>(b) << 32) |
                       (static_cast<ULONGLONG>(c) << 16) | d;
  EXPECT_EQ(GetFileVersionNumber(), expected);
}

TEST_F(ToolClientPaths, ProcessCommandLine_JoinsTheArgumentsAsReceived) {
  std::filesystem::path out = machine_root() / "cmdline.txt";
  toolclient_test::Child child =
      toolclient_test::StartChild({"cmdline", "-ID=0X00000200", "two words", ""}, out);
  ASSERT_EQ(toolclient_test::WaitChild(child, 30000), 0);
  std::string line = toolclient_test::ReadFile(out);
  // An argument with a space and an empty one come back in quotes, the others bare. The final
  // newline is the child's own.
  EXPECT_EQ(line, std::string(WENDREL_HELPER_TOOLCLIENT_TEST_CHILD) +
                      " cmdline -ID=0X00000200 \"two words\" \"\"\n");
}

}  // namespace
