// The tests' fixture: a module folder inside the test's own machine root, the data-file
// fixtures copied into it on demand, and captured messages.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "glyphor/messages.h"
#include "platform/testing.h"

namespace glyphor::testing {

namespace fs = std::filesystem;

class GlyphorTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    module_folder_ = machine_root() / "Bin";
    fs::create_directories(module_folder_);
  }

  const fs::path& module_folder() const { return module_folder_; }

  // A folder below the machine root, created when missing.
  fs::path Folder(std::string_view name) const {
    fs::path folder = machine_root() / name;
    fs::create_directories(folder);
    return folder;
  }

  static void CopyFixture(std::string_view name, const fs::path& folder) {
    fs::copy_file(fs::path(GLYPHOR_TEST_DATA) / name, folder / name,
                  fs::copy_options::overwrite_existing);
  }

  static void WriteFile(const fs::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }

  Messages messages() { return Messages{&out_, &err_}; }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  void ClearMessages() {
    out_.str({});
    err_.str({});
  }

 private:
  fs::path module_folder_;
  std::ostringstream out_;
  std::ostringstream err_;
};

}  // namespace glyphor::testing
