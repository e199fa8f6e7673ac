// The main of every test program. The program, and each of its tests, run in a temporary
// machine root of their own, so that a test that makes none still cannot reach the machine's
// real state; and a test program never falls back to the system's default root.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/testing.h"

namespace {

class MachineRootPerTest : public ::testing::EmptyTestEventListener {
 public:
  // Before the fixture is made: a fixture's own root nests inside this one.
  void OnTestStart(const ::testing::TestInfo&) override {
    root_ = std::make_unique<platform::testing::ScopedMachineRoot>();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { root_.reset(); }

 private:
  std::unique_ptr<platform::testing::ScopedMachineRoot> root_;
};

}  // namespace

int main(int argc, char** argv) {
  // Inherited by every process a test starts.
  ::setenv(platform::testing::kTestingVariable, "1", 1);
  // A daemon a test starts (wmid) ends when this process has ended, also when a time-out
  // killed it.
  ::setenv("WENDREL_TEST_PID", std::to_string(::getpid()).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  // For what runs outside a test: suite set-ups, environments, the listing of the tests.
  platform::testing::ScopedMachineRoot program_root;
  ::testing::UnitTest::GetInstance()->listeners().Append(new MachineRootPerTest);
  return RUN_ALL_TESTS();
}
