/*
 * Decodes an image file with stb_image and creates a texture from its pixels on the given device.
 */
#include <stb/stb_image.h>

#include <memory>
#include <vector>

#include "gl_device.h"
#include "platform/d3dx8.h"

HRESULT D3DXCreateTextureFromFileA(IDirect3DDevice8* device, const char* file,
                                   IDirect3DTexture8** texture) {
  if (device == nullptr || file == nullptr || texture == nullptr)
    return D3DERR_INVALIDCALL;
  *texture = nullptr;
  int width = 0, height = 0, channels = 0;
  // The final 4 requests four channels whatever the file holds; the smart pointer frees the pixels
  // on every path.
  std::unique_ptr<stbi_uc, void (*)(void*)> rgba(stbi_load(file, &width, &height, &channels, 4),
                                                 stbi_image_free);
  if (rgba == nullptr || width <= 0 || height <= 0)
    return D3DXERR_INVALIDDATA;
  std::vector<std::uint32_t> argb(static_cast<size_t>(width) * static_cast<size_t>(height));
  const stbi_uc* p = rgba.get();
  for (auto& pixel : argb) {
    // Reorders the bytes R, G, B, A into 0xAARRGGBB: 10 20 30 FF becomes 0xFF102030.
    pixel = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) |
            p[2];
    p += 4;
  }
  return static_cast<platform::d3d8::GlDevice*>(device)->CreateTextureFromPixels(
      static_cast<UINT>(width), static_cast<UINT>(height), argb.data(), texture);
}
