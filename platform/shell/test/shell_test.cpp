// The open table: documents, addresses, the Windows targets without counterpart, the recorder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/shell.h"
#include "platform/testing.h"

namespace {

class ShellTest : public platform::testing::MachineRootTest {};

int Result(HINSTANCE value) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(value));
}

TEST_F(ShellTest, ResolveTable) {
  std::filesystem::path document = machine_root() / "Manual.pdf";
  std::ofstream(document) << "pdf";
  struct Case {
    std::string verb, file, parameters;
    bool resolves;
    int error;
    std::string program;
  };
  const Case cases[] = {
      {"open", document.string(), "", true, 0, "xdg-open"},
      {"", "https://support.example/", "", true, 0, "xdg-open"},
      {"open", (machine_root() / "missing.pdf").string(), "", false, SE_ERR_FNF, ""},
      {"open", "devmgmt.msc", "", false, SE_ERR_NOASSOC, ""},
      {"open", "RUNDLL32.EXE", "shell32.dll,Control_RunDLL desk.cpl,,3", false, SE_ERR_NOASSOC, ""},
      {"open", "helppane", "-embedding", false, SE_ERR_NOASSOC, ""},
      {"print", document.string(), "", false, SE_ERR_NOASSOC, ""},
      {"open", "", "", false, SE_ERR_FNF, ""},
  };
  for (const Case& c : cases) {
    int error = -1;
    auto launch = platform::shell::Resolve(c.verb, c.file, c.parameters, error);
    EXPECT_EQ(launch.has_value(), c.resolves) << c.file;
    if (launch) {
      EXPECT_EQ(launch->program, c.program);
      ASSERT_EQ(launch->arguments.size(), 1u);
      EXPECT_EQ(launch->arguments[0], c.file);
    } else {
      EXPECT_EQ(error, c.error) << c.file;
    }
  }
}

TEST_F(ShellTest, RecorderTakesTheLaunchInsteadOfRunningIt) {
  std::filesystem::path record = machine_root() / "shell.log";
  ::setenv("WENDREL_SHELL_RECORD", record.c_str(), 1);
  EXPECT_GT(Result(ShellExecute(nullptr, "open", "https://a.example/x?y=1", nullptr, nullptr,
                                SW_SHOWDEFAULT)),
            32);
  EXPECT_EQ(Result(ShellExecute(nullptr, "open", "devmgmt.msc", nullptr, nullptr, SW_SHOWDEFAULT)),
            SE_ERR_NOASSOC);
  ::unsetenv("WENDREL_SHELL_RECORD");
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "open\txdg-open\thttps://a.example/x?y=1\n");
}

}  // namespace
