// Host paths and owned descriptors, the two file helpers every area shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/host_path.h"
#include "platform/owned_fd.h"
#include "platform/testing.h"

namespace {

class HostPathTest : public platform::testing::MachineRootTest {};

TEST_F(HostPathTest, KeepsExistingNamesAndSlashesTheRest) {
  std::string root = machine_root().string();
  std::filesystem::create_directories(machine_root() / "dir");
  // On the host a backslash is an ordinary character in a file name, so this creates one file
  // directly under the root.
  std::ofstream(machine_root() / "back\\slash").put('x');
  // The link's target does not exist, yet the link's own name does. Its backslash must survive, so
  // the existence check may not follow links.
  std::filesystem::create_symlink(machine_root() / "missing", machine_root() / "dangling\\link");
  struct Case {
    std::string written;
    std::string expected;
  } cases[] = {
      {root + "/plain", root + "/plain"},
      {root + "\\dir\\file", root + "/dir/file"},
      {root + "/back\\slash", root + "/back\\slash"},
      {root + "/dangling\\link", root + "/dangling\\link"},
      {"relative\\name", "relative/name"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::HostPath(c.written).string(), c.expected) << c.written;
  }
}

TEST(OwnedFd, ClosesOnceAndHandsOverOnMove) {
  platform::PipeEnds ends = platform::MakePipe();
  ASSERT_TRUE(ends.read.valid());
  ASSERT_TRUE(ends.write.valid());
  int raw = ends.write.get();
  // The descriptor must not leak into programs started by exec.
  EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);

  platform::OwnedFd moved(std::move(ends.write));
  EXPECT_FALSE(ends.write.valid());
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(moved.Close());
  EXPECT_FALSE(moved.valid());
  // Asking the system about the raw number proves that it was really closed, not just forgotten by
  // its owner.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  // Closing an owner that holds nothing counts as success.
  EXPECT_TRUE(moved.Close());

  // Release gives up ownership without closing, so the test has to close the number itself.
  int released = ends.read.Release();
  EXPECT_FALSE(ends.read.valid());
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

}  // namespace
