// Test fixtures: every test runs in a temporary machine root of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace platform::testing {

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
