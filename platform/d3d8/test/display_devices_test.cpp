/*
 * Runs the display enumeration, settings and adapter calls against a made-up sysfs tree in the
 * test's machine root. The fixture points WENDREL_SYSFS_ROOT at the tree and reloads the displays;
 * each test then writes the connectors it needs before its first query. The tests therefore depend
 * on the tree being read at that query and not during the reload.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/d3d8.h"
#include "platform/display_devices.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

class DisplayDevices : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    sys_ = machine_root() / "sys";
    fs::create_directories(sys_ / "class/drm");
    setenv("WENDREL_SYSFS_ROOT", sys_.c_str(), 1);
    platform::d3d8::ReloadDisplays();
  }
  void TearDown() override {
    // Unset before the reload, so the displays of this tree do not carry over into later tests.
    unsetenv("WENDREL_SYSFS_ROOT");
    platform::d3d8::ReloadDisplays();
  }
  // Creates missing folders and ends the text with a newline. An existing file is overwritten.
  void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  // modes holds one mode per line; the tests expect the first line as the display's size.
  void Connector(const std::string& name, const char* status, const char* enabled,
                 const char* modes) {
    const fs::path dir = sys_ / "class/drm" / name;
    Write(dir / "status", status);
    Write(dir / "enabled", enabled);
    Write(dir / "modes", modes);
  }
  DISPLAY_DEVICEA Device(DWORD index) {
    DISPLAY_DEVICEA d{};
    // The Windows call expects the structure's size to be filled in by the caller.
    d.cb = sizeof d;
    EXPECT_TRUE(EnumDisplayDevicesA(nullptr, index, &d, 0)) << index;
    return d;
  }

  fs::path sys_;
};

TEST_F(DisplayDevices, ConnectedConnectorsBecomeDisplaysOfTheirCard) {
  const fs::path pci = sys_ / "class/drm/card0/device";
  Write(pci / "vendor", "0x10de");
  Write(pci / "device", "0x1c82");
  Write(pci / "subsystem_vendor", "0x1043");
  Write(pci / "subsystem_device", "0x8613");
  Write(pci / "revision", "0xa1");
  Connector("card0-HDMI-A-1", "connected", "enabled", "1920x1080\n1280x720");
  Connector("card0-DP-1", "connected", "disabled", "1280x1024");
  Connector("card0-VGA-1", "disconnected", "disabled", "");

  DISPLAY_DEVICEA first = Device(0), second = Device(1);
  DISPLAY_DEVICEA none{};
  // The disconnected VGA connector gets no index, so the list ends after two entries.
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 2, &none, 0));
  EXPECT_STREQ(first.DeviceName, "\\\\.\\DISPLAY1");
  EXPECT_STREQ(second.DeviceName, "\\\\.\\DISPLAY2");
  // Sorted by name: DP-1 comes before HDMI-A-1 and is the one not attached.
  EXPECT_EQ(first.StateFlags, 0u);
  EXPECT_EQ(second.StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
  // The SUBSYS part joins the subsystem device 8613 and the subsystem vendor 1043, in that order.
  EXPECT_STREQ(second.DeviceID, "PCI\\VEN_10DE&DEV_1C82&SUBSYS_86131043&REV_A1");
  // The system metrics follow the primary display, here the first HDMI mode.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);

  // Attach the detached display to the right of the primary one, as the test does.
  DEVMODEA mode{};
  // A detached display still reports a stored mode, taken from its modes file.
  ASSERT_TRUE(EnumDisplaySettingsA(first.DeviceName, ENUM_REGISTRY_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1280u);
  // Moves it right by the width of the primary, 1920 pixels. Only the position is flagged as set.
  mode.dmPosition.x += 1920;
  mode.dmFields = DM_POSITION;
  // CDS_NORESET stores the change without applying it; the later call with a null mode applies
  // what is pending.
  ASSERT_EQ(ChangeDisplaySettingsExA(first.DeviceName, &mode, nullptr,
                                     CDS_NORESET | CDS_UPDATEREGISTRY, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(Device(0).StateFlags, 0u) << "waits for the pending changes to be applied";
  ASSERT_EQ(ChangeDisplaySettingsA(nullptr, 0), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(Device(0).StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);

  // An all-zero mode detaches it again; the primary display is never detached.
  DEVMODEA zero{};
  zero.dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
  EXPECT_EQ(ChangeDisplaySettingsExA(first.DeviceName, &zero, nullptr, CDS_UPDATEREGISTRY, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  // For the primary display the call reports success and yet leaves it attached.
  EXPECT_EQ(
      ChangeDisplaySettingsExA(second.DeviceName, &zero, nullptr, CDS_UPDATEREGISTRY, nullptr),
      DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(Device(0).StateFlags, 0u);
  EXPECT_NE(Device(1).StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u);

  // Changes live in this process only: nothing reaches the system's files.
  ASSERT_EQ(ChangeDisplaySettingsExA(first.DeviceName, &mode, nullptr, 0, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(Device(0).StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  // A reload drops the changes made in the process and goes back to the files, where DP-1 is still
  // disabled.
  platform::d3d8::ReloadDisplays();
  EXPECT_EQ(Device(0).StateFlags, 0u);
  std::ifstream enabled(sys_ / "class/drm/card0-DP-1/enabled");
  std::string text;
  std::getline(enabled, text);
  EXPECT_EQ(text, "disabled");
}

// No connector is written, so the list falls back to one attached primary display, 1024 pixels
// wide. A name outside the list fails the settings query and gives DISP_CHANGE_BADMODE on a
// change.
TEST_F(DisplayDevices, AHeadlessMachineHasOneVirtualDisplay) {
  DISPLAY_DEVICEA only = Device(0);
  DISPLAY_DEVICEA none{};
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 1, &none, 0));
  EXPECT_STREQ(only.DeviceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(only.StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
  DEVMODEA mode{};
  EXPECT_FALSE(EnumDisplaySettingsA("\\\\.\\DISPLAY7", ENUM_REGISTRY_SETTINGS, &mode));
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY7", &mode, nullptr, 0, nullptr),
            DISP_CHANGE_BADMODE);
}

// Direct3D has an adapter per display of the desktop, as the graphics test's rows are: the
// second display of a card is an adapter of its own, rendered on that card's device.
TEST_F(DisplayDevices, EveryDesktopDisplayIsAnAdapterOfItsCard) {
  Write(sys_ / "class/drm/card0/device/vendor", "0x8086");
  Connector("card0-HDMI-A-1", "connected", "enabled", "1920x1080");
  Connector("card0-eDP-1", "connected", "enabled", "1280x800");
  // DP-1 sorts first, so this detached display is DISPLAY1, the one attached at the end of the
  // test.
  Connector("card0-DP-1", "connected", "disabled", "1280x1024");
  IDirect3D8* direct3d = Direct3DCreate8(D3D_SDK_VERSION);
  if (direct3d == nullptr)
    GTEST_SKIP() << "no EGL device to render on";
  EXPECT_EQ(direct3d->GetAdapterCount(), 2u) << "the two displays of the desktop";
  D3DADAPTER_IDENTIFIER8 id{};
  EXPECT_EQ(direct3d->GetAdapterIdentifier(1, 0, &id), D3D_OK);
  // Two adapters take the indices 0 and 1, so 2 is the first invalid one.
  EXPECT_EQ(direct3d->GetAdapterIdentifier(2, 0, &id), D3DERR_INVALIDCALL);
  D3DPRESENT_PARAMETERS p{};
  p.BackBufferWidth = 64;
  p.BackBufferHeight = 64;
  p.BackBufferFormat = D3DFMT_X8R8G8B8;
  p.BackBufferCount = 1;
  p.SwapEffect = D3DSWAPEFFECT_DISCARD;
  p.Windowed = TRUE;
  IDirect3DDevice8* device = nullptr;
  // Creates a device on the second display's adapter with no window, using a 64 by 64 back buffer.
  EXPECT_EQ(direct3d->CreateDevice(1, D3DDEVTYPE_REF, nullptr, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                   &p, &device),
            D3D_OK);
  // A failed EXPECT does not end the test, so the pointer may still be null here.
  if (device != nullptr)
    device->Release();

  // Attaching the third display gives it an adapter too.
  DEVMODEA mode{};
  ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY1", ENUM_REGISTRY_SETTINGS, &mode));
  mode.dmFields = DM_POSITION;
  ASSERT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &mode, nullptr, 0, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  // The same direct3d object reports the new count; it need not be created again after a change.
  EXPECT_EQ(direct3d->GetAdapterCount(), 3u);
  direct3d->Release();
}

}  // namespace
