// Display devices and their settings: the connectors of the DRM cards in sysfs
// (WENDREL_SYSFS_ROOT, else /sys) as \\.\DISPLAYn, or one virtual display of the software
// renderer on a machine without any. Setting changes are kept in this process only: a display
// "attached" here is attached for this process's renderers and nothing is written to the system.
#pragma once

#include <filesystem>

#include "platform/types.h"

struct HWND__;

inline constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
inline constexpr DWORD DISPLAY_DEVICE_MIRRORING_DRIVER = 0x00000008;

struct DISPLAY_DEVICEA {
  DWORD cb;
  CHAR DeviceName[32];
  CHAR DeviceString[128];
  DWORD StateFlags;
  CHAR DeviceID[128];
  CHAR DeviceKey[128];
};

struct POINTL {
  LONG x;
  LONG y;
};

inline constexpr DWORD DM_POSITION = 0x00000020;
inline constexpr DWORD DM_BITSPERPEL = 0x00040000;
inline constexpr DWORD DM_PELSWIDTH = 0x00080000;
inline constexpr DWORD DM_PELSHEIGHT = 0x00100000;
inline constexpr DWORD DM_DISPLAYFLAGS = 0x00200000;
inline constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;

struct DEVMODEA {
  CHAR dmDeviceName[32];
  WORD dmSize;
  DWORD dmFields;
  POINTL dmPosition;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFlags;
  DWORD dmDisplayFrequency;
};

inline constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;
inline constexpr DWORD ENUM_REGISTRY_SETTINGS = 0xFFFFFFFEu;
inline constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
inline constexpr DWORD CDS_NORESET = 0x10000000;
inline constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr LONG DISP_CHANGE_FAILED = -1;
inline constexpr LONG DISP_CHANGE_BADMODE = -2;
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

// Device `index` of the machine (the adapter name is ignored: displays are listed flat).
BOOL EnumDisplayDevicesA(const char* adapter, DWORD index, DISPLAY_DEVICEA* device, DWORD flags);
BOOL EnumDisplaySettingsA(const char* device_name, DWORD mode, DEVMODEA* settings);
// With CDS_UPDATEREGISTRY | CDS_NORESET the settings wait for ChangeDisplaySettingsA (null, 0);
// an all-zero size detaches the display, a position alone attaches it.
LONG ChangeDisplaySettingsExA(const char* device_name, DEVMODEA* settings, HWND__* window,
                              DWORD flags, void* parameter);
LONG ChangeDisplaySettingsA(DEVMODEA* settings, DWORD flags);
// The primary display's size.
int GetSystemMetrics(int index);

namespace platform::d3d8 {

// Reads the displays again from sysfs and forgets every change made in this process.
void ReloadDisplays();

}  // namespace platform::d3d8
