/*
 * Brings detached displays onto the desktop so that Direct3D gets an adapter for them, and takes
 * them off again afterwards. The number to attach is the difference between the displays listed at
 * construction and the current adapters. The names noted while attaching are what the restore step
 * goes by, so displays that were on the desktop before are left there.
 */
#include "lumbro/CDisplayManager.h"

#include <cctype>
#include <cstdio>

namespace lumbro {

namespace {

// The structure is cleared and its size set anew for every call, as the system requires. False
// past the last index is what ends the loops over devices.
bool ReadDevice(DWORD index, DISPLAY_DEVICEA& device) {
  device = DISPLAY_DEVICEA{};
  device.cb = sizeof device;
  return EnumDisplayDevicesA(nullptr, index, &device, 0) != FALSE;
}

}  // namespace

CDisplayManager::CDisplayManager() {
  EnumerateDisplays();
}

CDisplayManager::~CDisplayManager() {
  if (m_pD3D != nullptr)
    m_pD3D->Release();
}

void CDisplayManager::EnumerateDisplays() {
  m_dwDisplayCount = 0;
  DISPLAY_DEVICEA device;
  for (DWORD i = 0; m_dwDisplayCount < kMaxDisplays && ReadDevice(i, device); ++i) {
    // \\.\DISPLAY<digit>: a device without the digit (a mirror driver) ends the list.
    if (!std::isdigit(static_cast<unsigned char>(device.DeviceName[11])))
      break;
    m_Displays[m_dwDisplayCount++] = device;
  }
}

DWORD CDisplayManager::CountAdapters() {
  if (m_pD3D != nullptr)
    m_pD3D->Release();
  // A new object is created on each call, so the count can follow displays attached since the last
  // one. The full count is returned even when it exceeds the identifiers stored.
  m_pD3D = Direct3DCreate8(D3D_SDK_VERSION);
  if (m_pD3D == nullptr)
    return 0;
  const UINT count = m_pD3D->GetAdapterCount();
  for (UINT i = 0; i < count && i < kMaxDisplays; ++i) {
    m_Adapters[i].ordinal = i;
    m_pD3D->GetAdapterIdentifier(i, 0, &m_Adapters[i].identifier);
  }
  return count;
}

bool CDisplayManager::AttachDisplays() {
  const int primary_width = GetSystemMetrics(SM_CXSCREEN);
  m_dwAttachedCount = 0;
  const DWORD adapters = CountAdapters();
  // Three displays and one adapter leave two to attach. The comparison keeps the unsigned
  // subtraction from wrapping when there are more adapters than displays.
  DWORD to_attach = m_dwDisplayCount > adapters ? m_dwDisplayCount - adapters : 0;
  DISPLAY_DEVICEA device;
  for (DWORD i = 0; to_attach > 0 && ReadDevice(i, device); ++i) {
    DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsA(device.DeviceName, ENUM_REGISTRY_SETTINGS, &mode))
      return false;
    if (device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)
      continue;
    // Moves the display right of the primary one: a stored x of 0 beside a primary 1280 wide
    // becomes 1280.
    mode.dmPosition.x += primary_width;
    mode.dmFields = DM_POSITION;
    if (m_dwAttachedCount < kMaxDisplays)
      m_AttachedNames[m_dwAttachedCount] = device.DeviceName;
    // This call only stores the setting; the call with a null mode below applies it.
    ChangeDisplaySettingsExA(device.DeviceName, &mode, nullptr, CDS_NORESET | CDS_UPDATEREGISTRY,
                             nullptr);
    ChangeDisplaySettingsA(nullptr, 0);
    ++m_dwAttachedCount;
    --to_attach;
  }
  RefreshDisplays();
  return true;
}

void CDisplayManager::RefreshDisplays() {
  for (DWORD i = 0; i < m_dwDisplayCount; ++i)
    ReadDevice(i, m_Displays[i]);
}

void CDisplayManager::RestoreDisplays() {
  DISPLAY_DEVICEA device;
  for (DWORD i = 0; ReadDevice(i, device); ++i) {
    DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsA(device.DeviceName, ENUM_REGISTRY_SETTINGS, &mode)) {
      std::fputs("Store default failed\n", stderr);
      continue;
    }
    bool attached_by_us = false;
    for (DWORD a = 0; a < m_dwAttachedCount && a < kMaxDisplays; ++a) {
      attached_by_us = attached_by_us || m_AttachedNames[a] == device.DeviceName;
    }
    if (attached_by_us && (device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) &&
        !(device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)) {
      // A mode of zero width and height is how Windows is told to detach a display.
      DEVMODEA zero{};
      zero.dmSize = sizeof zero;
      zero.dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS |
                      DM_DISPLAYFREQUENCY;
      ChangeDisplaySettingsExA(device.DeviceName, &zero, nullptr, CDS_UPDATEREGISTRY, nullptr);
    }
  }
  // Forgetting the names makes a second restore detach nothing.
  m_dwAttachedCount = 0;
}

}  // namespace lumbro
