// A machine root that another user made, with state of their own in it (an HKLM value, a WMI
// class with an instance), and no daemon of theirs running: every component of root's refuses
// it with an error that names its owner, answers nothing from it, and writes nothing into it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/child_process.h"
#include "platform/test_user.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPlanted = "planted by a user";

// Every entry below `root` with its owner, size and change time: what root's components must
// leave as it is.
using Tree = std::map<std::string, std::tuple<uid_t, off_t, long long>>;
Tree Snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0)
      tree[it->path().string()] = {st.st_uid, S_ISDIR(st.st_mode) ? 0 : st.st_size,
                                   static_cast<long long>(st.st_ctim.tv_sec) * 1000000000ll +
                                       st.st_ctim.tv_nsec};
  }
  return tree;
}

// Ends the wmid whose pid file lies in the machine root, and waits (bounded) until it has gone.
void EndWmid(const fs::path& machine) {
  std::ifstream in(machine / "run/wmi/wmid.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0)
    return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 20000 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(pid, SIGKILL);
}

class PlantedMachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.valid())
      GTEST_SKIP() << "no second local user: " << user_.why();
    machine_ = fs::temp_directory_path() /
               ("wendrel-planted-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)));
    previous_ = std::getenv("WENDREL_MACHINE");
  }
  void TearDown() override {
    if (machine_.empty())
      return;
    EndWmid(machine_);
    std::error_code ec;
    fs::remove_all(machine_, ec);
    if (!previous_.empty())
      ::setenv("WENDREL_MACHINE", previous_.c_str(), 1);
  }

  // Runs `argv` as the user in the planted machine root.
  int RunAsUser(const std::vector<std::string>& argv) {
    return user_.RunAs([&] {
      ::setenv("WENDREL_MACHINE", machine_.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      return 127;
    }, 60000);
  }

  platform::testing::ScopedTestUser user_;
  fs::path machine_;
  std::string previous_;
};

TEST_F(PlantedMachineRootTest, RootsComponentsRefuseIt_NameItsOwner_AndWriteNothingThere) {
  ASSERT_EQ(user_.RunAs([&] { return ::mkdir(machine_.c_str(), 0755) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(RunAsUser({WENDREL_HELPER_REG, "add", "HKLM\\SOFTWARE\\Planted", "/v", "Note", "/d",
                       kPlanted, "/f"}),
            0);
  fs::path mof = machine_ / "planted.mof";
  ASSERT_EQ(user_.RunAs([&] {
    std::ofstream out(mof);
    out << "#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
           "class PlantedThing { [key] string Name; string Note; };\n"
           "instance of PlantedThing { Name = \"x\"; Note = \""
        << kPlanted << "\"; };\n";
    return out.good() ? 0 : 1;
  }),
            0);
  ASSERT_EQ(RunAsUser({WENDREL_HELPER_MOFCOMP, mof.string()}), 0);
  // The user's own wmid ends, and the folder of its socket goes with it.
  ASSERT_EQ(user_.RunAs([&] {
    EndWmid(machine_);
    std::error_code ec;
    fs::remove_all(machine_ / "run", ec);
    return ec ? 1 : 0;
  }),
            0);
  const Tree before = Snapshot(machine_);
  ASSERT_FALSE(before.empty());

  struct Case {
    const char* component;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"the registry", {WENDREL_HELPER_REG, "query", "HKLM\\SOFTWARE\\Planted", "/v", "Note"}},
      {"WMI", {WENDREL_HELPER_WMIC, "/namespace:root", "path", "PlantedThing", "get", "Note"}},
      {"a service's supervisor", {WENDREL_HELPER_WSVC, "--foreground", "Runwarden"}},
  };
  const std::string owner = "belongs to uid " + std::to_string(user_.uid());
  ::setenv("WENDREL_MACHINE", machine_.c_str(), 1);
  for (const Case& c : cases) {
    platform::testing::Child child(c.argv);
    platform::testing::ChildResult result = child.Wait(std::chrono::seconds(60));
    EXPECT_NE(result.exit_code, 0) << c.component << ": " << result.out;
    EXPECT_EQ(result.out.find(kPlanted), std::string::npos) << c.component << ": " << result.out;
    EXPECT_NE(result.err.find(owner), std::string::npos) << c.component << ": " << result.err;
    EXPECT_EQ(Snapshot(machine_), before) << c.component << " changed the planted machine root";
    EndWmid(machine_);  // one that root's call may have started
  }
}

// Runs `argv` as root in the machine root `machine`: the result, with the tool's name for messages.
platform::testing::ChildResult RunAsRoot(const fs::path& machine, const std::vector<std::string>& argv) {
  ::setenv("WENDREL_MACHINE", machine.c_str(), 1);
  platform::testing::Child child(argv);
  platform::testing::ChildResult result = child.Wait(std::chrono::seconds(60));
  EndWmid(machine);  // one that the call may have started
  return result;
}

// The tools through which a user meets root's components.
std::vector<std::vector<std::string>> RootTools() {
  return {{WENDREL_HELPER_REG, "query", "HKLM\\SOFTWARE"},
          {WENDREL_HELPER_WMIC, "/namespace:root\\cimv2", "path", "Win32_OperatingSystem", "get",
           "Caption"},
          {WENDREL_HELPER_WSVC, "--foreground", "Runwarden"}};
}

// A machine root of root's in which one folder that root writes belongs to the user, with a file
// the user planted in it: the component that works there refuses it, names its owner, and
// neither reads nor makes anything in the user's folder.
TEST_F(PlantedMachineRootTest, UsersFolderInRootsMachineRoot_IsRefusedWithItsOwnerNamed) {
  struct Case {
    const char* folder;  // the user's
    const char* planted;  // a file of the user's in it
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"registry", "registry.db", RootTools()[0]},
      {"wmi", "repository.db", RootTools()[1]},
      {"run", "wmi", RootTools()[1]},
      {"run/wmi", "wmid.pid", RootTools()[1]},
      {"run/scm", "runwarden.status", RootTools()[2]},
      {"Windows", "GlobalMutex.ini", RootTools()[2]},
  };
  const std::string owner = "belongs to uid " + std::to_string(user_.uid());
  int round = 0;
  for (const Case& c : cases) {
    const fs::path machine = machine_.string() + "-" + std::to_string(round++);
    const fs::path folder = machine / c.folder;
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(machine.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(user_.RunAs([&] {
      std::ofstream out(folder / c.planted);
      out << kPlanted;
      return out.good() ? 0 : 1;
    }),
              0);
    const Tree before = Snapshot(folder);
    platform::testing::ChildResult result = RunAsRoot(machine, c.argv);
    EXPECT_NE(result.exit_code, 0) << c.folder << ": " << result.out;
    EXPECT_NE(result.err.find(owner), std::string::npos) << c.folder << ": " << result.err;
    // Every component says it in the same words, and once for the call.
    const std::string said = "wendrel: refused: " + folder.string() + " " + owner;
    EXPECT_EQ(result.err.rfind(said, 0), 0u) << c.folder << ": " << result.err;
    EXPECT_EQ(result.err.find("refused", said.size()), std::string::npos)
        << c.folder << ": " << result.err;
    EXPECT_EQ(Snapshot(folder), before) << "root wrote into the user's " << c.folder;
    std::error_code ec;
    fs::remove_all(machine, ec);
  }
}

// A registry folder of the user's refuses the autorecover list, which mofcomp writes after it has
// stored the file's objects: the refusal is said once, and what mofcomp says of the objects is
// what became of them (they are stored; the list is not changed).
TEST_F(PlantedMachineRootTest, MofcompRefusedTheAutorecoverList_SaysWhatBecameOfTheObjects) {
  const fs::path registry = machine_ / "registry";
  fs::create_directories(registry);
  ASSERT_EQ(::chmod(machine_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(registry.c_str(), user_.uid(), user_.gid()), 0);
  const fs::path mof = machine_ / "kept.mof";
  std::ofstream(mof) << "class KeptThing { [key] string Name; };\n";
  platform::testing::ChildResult compiled =
      RunAsRoot(machine_, {WENDREL_HELPER_MOFCOMP, "-autorecover", mof.string()});
  EXPECT_EQ(compiled.exit_code, 1) << compiled.err;
  const std::string said =
      "wendrel: refused: " + registry.string() + " belongs to uid " + std::to_string(user_.uid());
  EXPECT_EQ(compiled.err.rfind(said, 0), 0u) << compiled.err;
  EXPECT_EQ(compiled.err.find("refused", said.size()), std::string::npos) << compiled.err;
  EXPECT_NE(compiled.err.find("mofcomp: 1 object(s) stay stored; the file was not added to the "
                              "autorecover list\n"),
            std::string::npos)
      << compiled.err;
  platform::testing::ChildResult listed = RunAsRoot(
      machine_,
      {WENDREL_HELPER_WMIC, "/namespace:root\\default", "path", "KeptThing", "get", "Name"});
  EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_TRUE(fs::is_empty(registry));
}

// Each check of root's machine root alone: a machine root of root's that others may write, with
// and without the group, and one of root's below a folder of the user's. Every tool refuses it,
// says why, and makes nothing in it.
TEST_F(PlantedMachineRootTest, MachineRootOthersMayChange_IsRefusedByEveryTool) {
  struct Case {
    const char* what;
    mode_t mode;        // of the machine root, root's
    bool below_user;    // inside a 0755 folder of the user's
    std::string why;    // what the refusal says
  };
  const Case cases[] = {
      {"a machine root of mode 0777", 0777, false, "may be written by others (mode 0777)"},
      {"a machine root of mode 0775", 0775, false, "may be written by others (mode 0775)"},
      {"a machine root below a user's folder", 0755, true,
       "above the machine root " + machine_.string() + "-above belongs to uid " +
           std::to_string(user_.uid())},
  };
  for (const Case& c : cases) {
    const fs::path above = machine_.string() + "-above";
    const fs::path machine = c.below_user ? above / "root" : machine_;
    fs::create_directories(machine);
    ASSERT_EQ(::chmod(machine.c_str(), c.mode), 0);
    if (c.below_user) {
      ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
      ASSERT_EQ(::chown(above.c_str(), user_.uid(), user_.gid()), 0);
    }
    for (const std::vector<std::string>& argv : RootTools()) {
      const Tree before = Snapshot(machine);
      platform::testing::ChildResult result = RunAsRoot(machine, argv);
      EXPECT_NE(result.exit_code, 0) << c.what << ", " << argv[0] << ": " << result.out;
      EXPECT_NE(result.err.find(c.why), std::string::npos)
          << c.what << ", " << argv[0] << ": " << result.err;
      EXPECT_EQ(Snapshot(machine), before) << c.what << ", " << argv[0];
    }
    std::error_code ec;
    fs::remove_all(c.below_user ? above : machine, ec);
  }
}

}  // namespace
