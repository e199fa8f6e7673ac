// Test fixtures: every test runs in a temporary machine root of its own. The test programs' main
// gives each test one before its fixture is made; a fixture may nest another inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace platform::testing {

// Set by the test programs' main (and inherited by what they start): without WENDREL_MACHINE
// such a process gets no machine root at all, never the system's default one.
inline constexpr const char* kTestingVariable = "WENDREL_TESTING";

// Creates a fresh machine root, points WENDREL_MACHINE at it, and removes it again.
class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool had_previous_ = false;
};

// A GoogleTest fixture with its own machine root.
class MachineRootTest : public ::testing::Test {
 protected:
  const std::filesystem::path& machine_root() const { return root_.path(); }

 private:
  ScopedMachineRoot root_;
};

}  // namespace platform::testing
