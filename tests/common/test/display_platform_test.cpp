// The choice of the offscreen platform when there is no display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testprog/DisplayPlatform.h"

namespace {

// The three variables the platform choice looks at, put back after each case.
class SavedDisplay {
 public:
  // Runs the platform choice against a table of environments and checks both its return value and
  // the variable it leaves behind. The constructor records the process's real settings and the
  // destructor restores them, so the object must exist before the first change.
  SavedDisplay() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedDisplay() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again instead of being set to an empty text.
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

 private:
  // Values are copied because later environment changes may invalidate what getenv returned.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(TestProgramDisplayPlatform, OffscreenOnlyWithoutADisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* platform;
    bool changed;
    const char* result;
  };
  // A null entry means the variable is unset. The second row shows that empty display names count
  // as no display, the last that a platform already chosen is kept.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, "offscreen"},
      {"", "", nullptr, true, "offscreen"},
      {":0", nullptr, nullptr, false, nullptr},
      {nullptr, "wayland-0", nullptr, false, nullptr},
      {nullptr, nullptr, "linuxfb", false, "linuxfb"},
  };
  SavedDisplay saved;
  for (const Case& c : cases) {
    // Each row starts from a clean environment; otherwise the "offscreen" set by one row would
    // decide the next.
    for (const char* name : SavedDisplay::kNames)
      ::unsetenv(name);
    if (c.display != nullptr)
      ::setenv("DISPLAY", c.display, 1);
    if (c.wayland != nullptr)
      ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
    if (c.platform != nullptr)
      ::setenv("QT_QPA_PLATFORM", c.platform, 1);
    EXPECT_EQ(testprog::PrepareDisplayPlatform(), c.changed);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // EXPECT_STREQ also fails cleanly when the variable is missing.
    if (c.result == nullptr)
      EXPECT_EQ(platform, nullptr);
    else
      EXPECT_STREQ(platform, c.result);
  }
}

}  // namespace
