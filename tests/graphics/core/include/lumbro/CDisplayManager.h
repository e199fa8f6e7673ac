// The display devices of the graphics test, the Direct3D adapters, and the attaching of
// displays that are not part of the desktop (Direct3D offers adapters for desktop displays
// only) for the time of the test.
#pragma once

#include <array>
#include <string>

#include "platform/d3d8.h"
#include "platform/display_devices.h"

namespace lumbro {

// At most this many displays, adapters and cards take part.
inline constexpr DWORD kMaxDisplays = 6;

struct AdapterRecord {
  UINT ordinal;
  D3DADAPTER_IDENTIFIER8 identifier;
};

class CDisplayManager {
 public:
  CDisplayManager();
  ~CDisplayManager();
  CDisplayManager(const CDisplayManager&) = delete;
  CDisplayManager& operator=(const CDisplayManager&) = delete;

  void EnumerateDisplays();
  DWORD CountAdapters();
  bool AttachDisplays();
  void RefreshDisplays();
  void RestoreDisplays();

  DWORD DisplayCount() const { return m_dwDisplayCount; }
  DWORD AttachedCount() const { return m_dwAttachedCount; }
  const DISPLAY_DEVICEA& Display(DWORD i) const { return m_Displays[i]; }
  const AdapterRecord& Adapter(DWORD i) const { return m_Adapters[i]; }

 private:
  DWORD m_dwDisplayCount = 0;
  DWORD m_dwAttachedCount = 0;
  std::array<std::string, kMaxDisplays> m_AttachedNames;
  std::array<AdapterRecord, kMaxDisplays> m_Adapters{};
  IDirect3D8* m_pD3D = nullptr;
  std::array<DISPLAY_DEVICEA, kMaxDisplays> m_Displays{};
};

}  // namespace lumbro
