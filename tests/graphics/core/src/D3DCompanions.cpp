/*
 * Holds what a render run needs from Direct3D: the device, the frame statistics with their
 * on-screen text, and the textured mesh. The device must be created first, as the font and the
 * mesh are made from it, and it must outlive both. Each class releases what it acquired in its
 * destructor, so a failed step just reports to the owner and returns. The text position and size
 * follow the size of the primary screen.
 */
#include "lumbro/D3DCompanions.h"

#include <cstdio>

#include "platform/display_devices.h"

namespace lumbro {

namespace {

// Both sides must be large enough. A 1280 by 800 screen fails the 1280 by 1024 step for its height
// and falls to the 1024 by 768 one.
bool ScreenAtLeast(int width, int height) {
  return GetSystemMetrics(SM_CXSCREEN) >= width && GetSystemMetrics(SM_CYSCREEN) >= height;
}

}  // namespace

int TextLineY() {
  if (ScreenAtLeast(1280, 1024))
    return 900;
  if (ScreenAtLeast(1024, 768))
    return 650;
  return 500;
}

int FontHeight() {
  if (ScreenAtLeast(1280, 1024))
    return 29;
  if (ScreenAtLeast(1024, 768))
    return 25;
  return 21;
}

CD3DDevice::~CD3DDevice() {
  if (m_pDevice != nullptr)
    m_pDevice->Release();
  if (m_pD3D != nullptr)
    m_pD3D->Release();
}

// Returns 0 or the code it has already reported, so the caller must not report it again. Whatever
// was created before a failure is left to the destructor.
DWORD CD3DDevice::Create(HWND window, UINT adapter) {
  m_pD3D = Direct3DCreate8(D3D_SDK_VERSION);
  if (m_pD3D == nullptr) {
    m_Owner.ReportD3DError(kErrorInitialize);
    return kErrorInitialize;
  }
  D3DDISPLAYMODE mode{};
  m_pD3D->GetAdapterDisplayMode(adapter, &mode);
  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = mode.Width;
  parameters.BackBufferHeight = mode.Height;
  // A windowed Direct3D 8 device needs a back buffer in the format of the current display mode.
  parameters.BackBufferFormat = mode.Format;
  parameters.BackBufferCount = 1;
  parameters.MultiSampleType = D3DMULTISAMPLE_NONE;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.hDeviceWindow = window;
  parameters.Windowed = TRUE;
  // The depth buffer comes with the device; clearing and testing depth rely on it.
  parameters.EnableAutoDepthStencil = TRUE;
  parameters.AutoDepthStencilFormat = D3DFMT_D16;
  // Tried from the most to the least hardware support, and the first that works is kept. The
  // reference device comes last because it renders in software.
  const struct {
    D3DDEVTYPE type;
    DWORD flags;
  } attempts[] = {{D3DDEVTYPE_HAL, D3DCREATE_HARDWARE_VERTEXPROCESSING},
                  {D3DDEVTYPE_HAL, D3DCREATE_SOFTWARE_VERTEXPROCESSING},
                  {D3DDEVTYPE_REF, D3DCREATE_HARDWARE_VERTEXPROCESSING},
                  {D3DDEVTYPE_REF, D3DCREATE_SOFTWARE_VERTEXPROCESSING}};
  for (const auto& attempt : attempts) {
    if (SUCCEEDED(m_pD3D->CreateDevice(adapter, attempt.type, window, attempt.flags, &parameters,
                                       &m_pDevice))) {
      break;
    }
    m_pDevice = nullptr;
  }
  if (m_pDevice == nullptr) {
    m_Owner.ReportD3DError(kErrorCreateDevice);
    return kErrorCreateDevice;
  }
  if (FAILED(m_pDevice->SetRenderState(D3DRS_ZENABLE, TRUE))) {
    m_Owner.ReportD3DError(kErrorZBuffer);
    return kErrorZBuffer;
  }
  // Full white ambient light shows the mesh without any light being set up, as its materials
  // reflect ambient light in their diffuse colour.
  if (FAILED(m_pDevice->SetRenderState(D3DRS_AMBIENT, 0xFFFFFFFF))) {
    m_Owner.ReportD3DError(kErrorAmbient);
    return kErrorAmbient;
  }
  return 0;
}

CD3DStatistics::~CD3DStatistics() {
  // The Direct3D font goes before the GDI font it was made from.
  if (m_pFont != nullptr)
    m_pFont->Release();
  if (m_hFont != nullptr)
    DeleteObject(m_hFont);
}

void CD3DStatistics::CreateFont(IDirect3DDevice8* device) {
  const int height = FontHeight();
  m_hFont = CreateFontA(height, height - 4, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FF_MODERN, "Arial");
  // A missing font is not an error: the text is left out and the frames are drawn without it.
  if (FAILED(D3DXCreateFont(device, m_hFont, &m_pFont)))
    m_pFont = nullptr;
}

// Closes a second at the first frame more than 1000 ms after its start. Frames at 0, 400, 800 and
// 1200 ms give a count of 4 at the last one, and the next second starts at 1200. Frames of an
// unfinished second are not in the sum.
void CD3DStatistics::CountFrame(DWORD now) {
  if (!m_bStarted) {
    m_bStarted = true;
    m_dwSecondStart = now;
  }
  ++m_dwCounter;
  ++m_dwTotal;
  if (now - m_dwSecondStart > 1000) {
    m_dwSecondStart = now;
    m_dwFrames = m_dwCounter;
    m_dwSum += m_dwCounter;
    ++m_dwSeconds;
    m_dwCounter = 0;
  }
}

void CD3DStatistics::DrawLine(const char* text, int x, int y) {
  if (m_pFont == nullptr)
    return;
  RECT rect{x, y, 0, 0};
  // The first call only measures and widens the rectangle, which starts out empty; the second
  // draws into it.
  m_pFont->DrawTextA(text, -1, &rect, DT_CALCRECT, 0);
  m_pFont->DrawTextA(text, -1, &rect, DT_LEFT, 0xFFFFFFFF);
}

void CD3DStatistics::DrawFPS(int x, int y) {
  char text[32];
  std::snprintf(text, sizeof text, "FPS: %i", static_cast<int>(m_dwFrames));
  DrawLine(text, x, y);
}

void CD3DStatistics::DrawCard(int x, int y) {
  char text[300];
  std::snprintf(text, sizeof text, "%s\n", m_Owner.display_name.c_str());
  DrawLine(text, x, y);
  std::snprintf(text, sizeof text, "Graphics card: %s\n", m_Owner.card_name.c_str());
  // Steps back to the column of the FPS text, since the caller passes an x that is 210 to its
  // right, and goes 50 lower.
  DrawLine(text, x - 210, y + 50);
}

CD3DMesh::~CD3DMesh() {
  for (IDirect3DTexture8* texture : m_Textures) {
    if (texture != nullptr)
      texture->Release();
  }
  if (m_pMesh != nullptr)
    m_pMesh->Release();
}

// The folder and file names are simply joined, so the media folder must end with a separator. The
// first file that fails to load is reported and ends the loading.
bool CD3DMesh::Load(IDirect3DDevice8* device, const std::string& file) {
  const std::string media = m_Owner.MediaDir();
  ID3DXBuffer* buffer = nullptr;
  DWORD count = 0;
  if (FAILED(D3DXLoadMeshFromX((media + file).c_str(), D3DXMESH_SYSTEMMEM, device, nullptr, &buffer,
                               &count, &m_pMesh))) {
    m_pMesh = nullptr;
    m_Owner.ReportD3DError(kErrorMeshFile);
    return false;
  }
  const auto* materials = static_cast<const D3DXMATERIAL*>(buffer->GetBufferPointer());
  bool loaded = true;
  for (DWORD i = 0; i < count && loaded; ++i) {
    D3DMATERIAL8 material = materials[i].MatD3D;
    // The .x format carries no ambient colour, so the diffuse one stands in for it.
    material.Ambient = material.Diffuse;
    m_Materials.push_back(material);
    IDirect3DTexture8* texture = nullptr;
    const char* name = materials[i].pTextureFilename;
    if (name != nullptr && *name != '\0' &&
        FAILED(D3DXCreateTextureFromFileA(device, (media + name).c_str(), &texture))) {
      m_Owner.ReportD3DError(kErrorTextureFile);
      loaded = false;
    }
    // Stored even when null, so that a material and its texture keep the same index.
    m_Textures.push_back(texture);
  }
  // Released only after the loop, because the texture names point into this buffer.
  buffer->Release();
  return loaded;
}

void CD3DMesh::Render(IDirect3DDevice8* device) {
  for (size_t i = 0; i < m_Materials.size(); ++i) {
    device->SetMaterial(&m_Materials[i]);
    // A null texture is set too; otherwise the texture of the previous subset would stay in use.
    device->SetTexture(0, m_Textures[i]);
    m_pMesh->DrawSubset(static_cast<DWORD>(i));
  }
}

}  // namespace lumbro
