// The test programs' main: a machine root for every test, even one without a fixture, and none
// of the system's.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Plain tests, without any fixture. Run by the test below in a child of this program, they log
// the root each had.
void CheckOwnRoot() {
  const char* root = std::getenv("WENDREL_MACHINE");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(platform::MachineRoot(), fs::path(root));
  if (const char* log = std::getenv("HARNESS_TEST_LOG"))
    std::ofstream(log, std::ios::app) << root << "\n";
}

TEST(TestHarnessPlain, First) {
  CheckOwnRoot();
}

TEST(TestHarnessPlain, Second) {
  CheckOwnRoot();
}

TEST(TestHarness, EveryTestGetsAFreshRootRemovedAtItsEnd) {
  const fs::path log = fs::path(std::getenv("WENDREL_MACHINE")) / "roots.log";
  std::string filter = "--gtest_filter=TestHarnessPlain.*";
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  ::setenv("HARNESS_TEST_LOG", log.c_str(), 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  ::unsetenv("HARNESS_TEST_LOG");
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(log);
  std::vector<std::string> roots;
  for (std::string line; std::getline(in, line);)
    roots.push_back(line);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_NE(roots[0], roots[1]);
  for (const std::string& root : roots) {
    EXPECT_NE(fs::path(root), fs::path(std::getenv("WENDREL_MACHINE"))) << "the parent's root";
    EXPECT_FALSE(fs::exists(root)) << root;
  }
}

TEST(TestHarness, WithoutARootTheSystemsIsNotTaken) {
  const std::string own = std::getenv("WENDREL_MACHINE");
  ::unsetenv("WENDREL_MACHINE");
  const fs::path fallback = platform::MachineRoot();
  // Only a root that is not the system's may be used here, even when this check fails.
  fs::path state;
  if (fallback != fs::path("/var/lib/wendrel"))
    state = platform::MachinePath("registry/registry.db");
  ::setenv("WENDREL_MACHINE", own.c_str(), 1);
  ASSERT_NE(fallback, fs::path("/var/lib/wendrel"));
  EXPECT_FALSE(fs::exists(state.parent_path())) << "a root was made at " << state;
}

class NestedRoot : public platform::testing::MachineRootTest {};

TEST_F(NestedRoot, AFixturesRootNestsInTheTestsOwn) {
  const fs::path outer = platform::MachineRoot();
  EXPECT_EQ(outer, machine_root());
  {
    platform::testing::ScopedMachineRoot inner;
    EXPECT_EQ(platform::MachineRoot(), inner.path());
  }
  EXPECT_EQ(platform::MachineRoot(), outer) << "the fixture's root comes back";
}

}  // namespace
