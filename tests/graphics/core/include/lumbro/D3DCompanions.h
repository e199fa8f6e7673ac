// The Direct3D work of the render test: the device, the frame counting with its on-screen text,
// and the textured mesh. Each releases what it made in its destructor.
#pragma once

#include <string>
#include <vector>

#include "lumbro/RenderOwner.h"
#include "platform/d3dx8.h"

namespace lumbro {

class CD3DDevice {
 public:
  explicit CD3DDevice(RenderOwner& owner) : m_Owner(owner) {}
  ~CD3DDevice();
  CD3DDevice(const CD3DDevice&) = delete;
  CD3DDevice& operator=(const CD3DDevice&) = delete;

  // 0, or the failure reported to the owner (0xD02 to 0xD05).
  DWORD Create(HWND window, UINT adapter);
  IDirect3DDevice8* Device() const { return m_pDevice; }

 private:
  RenderOwner& m_Owner;
  IDirect3D8* m_pD3D = nullptr;
  IDirect3DDevice8* m_pDevice = nullptr;
};

class CD3DStatistics {
 public:
  explicit CD3DStatistics(RenderOwner& owner) : m_Owner(owner) {}
  ~CD3DStatistics();
  CD3DStatistics(const CD3DStatistics&) = delete;
  CD3DStatistics& operator=(const CD3DStatistics&) = delete;

  void CreateFont(IDirect3DDevice8* device);
  void CountFrame(DWORD now);
  void DrawFPS(int x, int y);
  void DrawCard(int x, int y);
  void DrawLine(const char* text, int x, int y);

  DWORD FramesLastSecond() const { return m_dwFrames; }
  DWORD FrameSum() const { return m_dwSum; }
  DWORD Seconds() const { return m_dwSeconds; }
  DWORD TotalFrames() const { return m_dwTotal; }

 private:
  RenderOwner& m_Owner;
  ID3DXFont* m_pFont = nullptr;
  HFONT m_hFont = nullptr;
  DWORD m_dwFrames = 0;
  DWORD m_dwSum = 0;
  DWORD m_dwSeconds = 0;
  DWORD m_dwSecondStart = 0;
  DWORD m_dwCounter = 0;
  DWORD m_dwTotal = 0;
  bool m_bStarted = false;
};

class CD3DMesh {
 public:
  explicit CD3DMesh(RenderOwner& owner) : m_Owner(owner) {}
  ~CD3DMesh();
  CD3DMesh(const CD3DMesh&) = delete;
  CD3DMesh& operator=(const CD3DMesh&) = delete;

  // False after reporting 0xD08 (mesh) or 0xD09 (texture).
  bool Load(IDirect3DDevice8* device, const std::string& file);
  void Render(IDirect3DDevice8* device);

 private:
  RenderOwner& m_Owner;
  ID3DXMesh* m_pMesh = nullptr;
  std::vector<D3DMATERIAL8> m_Materials;
  std::vector<IDirect3DTexture8*> m_Textures;
};

// Screen-dependent sizes: the text's line and the font's height.
int TextLineY();
int FontHeight();

}  // namespace lumbro
