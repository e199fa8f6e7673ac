// The open table: documents, addresses, the Windows targets without counterpart, the recorder.
#include <gtest/gtest.h>

#include <cstdint>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
      {"open", "helppane", "-embedding", true, 0, "yelp"},
      {"open", "Helpctr", "", true, 0, "yelp"},
      {"print", document.string(), "", false, SE_ERR_NOASSOC, ""},
      {"open", "", "", false, SE_ERR_FNF, ""},
  };
  for (const Case& c : cases) {
    int error = -1;
    auto launch = platform::shell::Resolve(c.verb, c.file, c.parameters, error);
    EXPECT_EQ(launch.has_value(), c.resolves) << c.file;
    if (launch) {
      EXPECT_EQ(launch->program, c.program);
      if (c.program == "xdg-open") {
        ASSERT_EQ(launch->arguments.size(), 1u);
        EXPECT_EQ(launch->arguments[0], c.file);
      } else {
        EXPECT_TRUE(launch->arguments.empty()) << "a Windows program's parameters";
      }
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

// An opener script that notes its run in `mark` and ends with `code`.
void WriteOpener(const std::filesystem::path& file, const std::filesystem::path& mark, int code) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\necho \"$@\" >> '" << mark.string() << "'\nexit " << code
                      << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The opener comes from PATH only: one planted in the current folder never runs, also when PATH
// has an empty or "." entry; its exit status tells whether the target could be opened.
TEST_F(ShellTest, OpenerComesFromPathNeverFromTheCurrentFolderAndItsStatusCounts) {
  const std::filesystem::path planted_mark = machine_root() / "planted.ran";
  const std::filesystem::path mark = machine_root() / "opener.ran";
  const std::filesystem::path here = machine_root() / "here";
  WriteOpener(here / "xdg-open", planted_mark, 0);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(here.c_str()), 0);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";

  struct Case {
    const char* name;
    int opener_exit;  // -1: no opener on PATH
    bool opened;
  };
  const Case cases[] = {{"opener succeeds", 0, true},
                        {"nothing can open it", 3, false},
                        {"no opener on PATH", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path bin = machine_root() / "bin" / std::to_string(c.opener_exit + 1);
    std::filesystem::create_directories(bin);
    if (c.opener_exit >= 0)
      WriteOpener(bin / "xdg-open", mark, c.opener_exit);
    ::setenv("PATH", (":.:" + bin.string()).c_str(), 1);
    std::filesystem::remove(mark);
    int result = platform::shell::Open("open", "https://support.example/");
    EXPECT_EQ(result > 32, c.opened) << result;
    if (!c.opened) {
      EXPECT_EQ(result, SE_ERR_NOASSOC);
    }
    EXPECT_EQ(std::filesystem::exists(mark), c.opener_exit >= 0);
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_FALSE(std::filesystem::exists(planted_mark));
}

// A start never waits for what it started: the opener still deciding is handed back running,
// and its end gives the answer (an opener that keeps running has opened the target itself).
TEST_F(ShellTest, StartHandsBackTheRunningOpenerWhoseEndAnswers) {
  const std::filesystem::path bin = machine_root() / "bin";
  const std::filesystem::path answer = machine_root() / "answer";
  std::filesystem::create_directories(bin);
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  // The opener decides only when the test tells it, with the exit status it is told.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nread code < '" << answer.string()
                                  << "'\nexit \"$code\"\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", bin.c_str(), 1);
  for (const int code : {0, 3}) {
    SCOPED_TRACE(code);
    platform::shell::Started started = platform::shell::Start("open", "https://support.example/");
    EXPECT_GT(started.result, 32);
    ASSERT_TRUE(started.opener.has_value());
    EXPECT_FALSE(started.opener->HasEnded());
    EXPECT_GT(platform::shell::OpenerAnswer(*started.opener), 32) << "still running: opened";
    std::ofstream(answer) << code << "\n";
    ASSERT_TRUE(started.opener->Wait(30000));
    EXPECT_EQ(platform::shell::OpenerAnswer(*started.opener) > 32, code == 0);
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

// The help centre's server: the Windows program is opened twice as its own server for one
// request (once to start it, once to reach it), and its counterpart opens one window for them;
// a later request starts the help browser again only when the one started before has ended.
TEST_F(ShellTest, ServerOpenedTwiceStartsOneHelpBrowserWhileItRuns) {
  const std::filesystem::path bin = machine_root() / "bin";
  const std::filesystem::path starts = machine_root() / "yelp.starts";
  const std::filesystem::path pid_file = machine_root() / "yelp.pid";
  std::filesystem::create_directories(bin);
  // A help browser that notes its start and stays until it is ended (PATH holds only it).
  const char* sleep = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  std::ofstream(bin / "yelp") << "#!/bin/sh\necho started >> '" << starts.string()
                              << "'\necho $$ >> '" << pid_file.string() << "'\nexec " << sleep
                              << " 120\n";
  std::filesystem::permissions(bin / "yelp", std::filesystem::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", bin.c_str(), 1);
  auto lines_of = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
      ++lines;
    return lines;
  };
  // The starts so far, once the browsers started have noted themselves (an open does not wait
  // for them): the count reached, or what it is after a while.
  auto count_starts = [&](int expected) {
    for (int i = 0; i < 200 && lines_of(pid_file) < expected; ++i)
      ::usleep(50000);
    return lines_of(starts);
  };
  // Ends every help browser started so far.
  auto end_browsers = [&] {
    std::ifstream in(pid_file);
    for (pid_t pid = 0; in >> pid;) {
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
        ::usleep(50000);
    }
    std::filesystem::remove(pid_file);
  };
  auto help_request = [] {
    const int first = platform::shell::Open("open", "helppane", "-embedding");
    const int second = platform::shell::Open("open", "helppane", "-embedding");
    return first > 32 && second > 32;
  };

  EXPECT_TRUE(help_request());
  EXPECT_EQ(count_starts(1), 1) << "one request, one help browser";
  EXPECT_TRUE(help_request());
  EXPECT_EQ(count_starts(1), 1) << "the running browser serves a second request";
  // The older help centre, opened by its name, is no server: each open starts the browser.
  EXPECT_GT(platform::shell::Open("open", "Helpctr", ""), 32);
  EXPECT_EQ(count_starts(2), 2);
  end_browsers();
  EXPECT_TRUE(help_request());
  EXPECT_EQ(count_starts(1), 3) << "the browser was closed: a new request opens it again";
  end_browsers();
  ::setenv("PATH", saved_path.c_str(), 1);

  // The recorder: a server counts as running once its start is recorded.
  const std::filesystem::path record = machine_root() / "shell.log";
  ::setenv("WENDREL_SHELL_RECORD", record.c_str(), 1);
  EXPECT_TRUE(help_request());
  std::filesystem::remove(record);
  EXPECT_TRUE(help_request());
  ::unsetenv("WENDREL_SHELL_RECORD");
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "open\tyelp\n");
}

}  // namespace
