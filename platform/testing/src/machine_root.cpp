// Temporary machine roots for tests.
#include <stdlib.h>

#include <system_error>

#include "platform/testing.h"

namespace platform::testing {

// The old value is copied because setenv may invalidate the pointer that getenv returned.
ScopedMachineRoot::ScopedMachineRoot() {
  if (const char* old = std::getenv("WENDREL_MACHINE")) {
    previous_ = old;
    had_previous_ = true;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "wendrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
  setenv("WENDREL_MACHINE", path_.c_str(), 1);
}

// Roots must end in reverse order of creation: each puts back the value it found, so ending an
// outer one first would leave the variable naming a removed directory.
ScopedMachineRoot::~ScopedMachineRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (had_previous_) {
    setenv("WENDREL_MACHINE", previous_.c_str(), 1);
  } else {
    unsetenv("WENDREL_MACHINE");
  }
}

}  // namespace platform::testing
