/*
 * Checks the display manager against a made-up sysfs tree in which each connector is a directory
 * of small text files. The display layer must be reloaded after the tree is written and before a
 * manager is created, since the manager lists the displays in its constructor.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lumbro/CDisplayManager.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

class DisplayManager : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    sys_ = machine_root() / "sys";
    fs::create_directories(sys_ / "class/drm");
    setenv("WENDREL_SYSFS_ROOT", sys_.c_str(), 1);
  }
  // The variable is removed before the reload, so the made-up displays don't carry over into later
  // tests.
  void TearDown() override {
    unsetenv("WENDREL_SYSFS_ROOT");
    platform::d3d8::ReloadDisplays();
  }
  // Every connector is connected with a single 1280x1024 mode; only the enabled file decides
  // whether it starts on the desktop.
  void Connector(const std::string& name, const char* enabled) {
    const fs::path dir = sys_ / "class/drm" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "status") << "connected\n";
    std::ofstream(dir / "enabled") << enabled << "\n";
    std::ofstream(dir / "modes") << "1280x1024\n";
  }
  fs::path sys_;
};

TEST_F(DisplayManager, AttachesTheDetachedDisplaysForTheTestAndDetachesThemAfter) {
  Connector("card0-DP-1", "enabled");
  Connector("card0-DP-2", "disabled");
  Connector("card0-DP-3", "disabled");
  platform::d3d8::ReloadDisplays();
  lumbro::CDisplayManager manager;
  ASSERT_EQ(manager.DisplayCount(), 3u);
  EXPECT_EQ(manager.Display(1).StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u);

  // Direct3D has an adapter per desktop display: one before, so both detached displays are
  // attached, and then every display is an adapter (none without an EGL device).
  ASSERT_TRUE(manager.AttachDisplays());
  // Asked again because the adapters counted inside the attach step date from before the displays
  // were attached.
  const DWORD adapters = manager.CountAdapters();
  EXPECT_EQ(manager.AttachedCount(), 2u);
  EXPECT_TRUE(adapters == 3u || adapters == 0u) << adapters;
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_NE(manager.Display(i).StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u) << i;
  }
  DEVMODEA mode{};
  ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPosition.x, 1280) << "right of the primary display";

  manager.RestoreDisplays();
  // Restoring doesn't reread the stored states, so without this the checks below would see the
  // displays as still attached.
  manager.RefreshDisplays();
  EXPECT_NE(manager.Display(0).StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u)
      << "the primary display stays";
  EXPECT_EQ(manager.Display(1).StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u);
  EXPECT_EQ(manager.Display(2).StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u);
}

TEST_F(DisplayManager, AtMostSixDisplaysAreTaken) {
  // Eight connectors are two more than the manager takes.
  for (int i = 1; i <= 8; ++i)
    Connector("card0-DP-" + std::to_string(i), "enabled");
  platform::d3d8::ReloadDisplays();
  lumbro::CDisplayManager manager;
  EXPECT_EQ(manager.DisplayCount(), 6u);
}

}  // namespace
