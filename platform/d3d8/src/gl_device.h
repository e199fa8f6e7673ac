// The device object behind IDirect3DDevice8, shared with the D3DX parts that create textures
// and draw text on it.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/d3d8.h"
#include "ref_counted.h"

namespace platform::d3d8 {

class GlTexture;
class RenderWindow;
class VertexBuffer;
class IndexBuffer;

class GlDevice final : public RefCounted<IDirect3DDevice8> {
 public:
  // Null with a result when the context or its frame buffer cannot be made.
  static GlDevice* Create(EGLDisplay display, D3DDEVTYPE type, UINT adapter,
                          const D3DPRESENT_PARAMETERS& parameters, HRESULT* result);

  HRESULT GetDeviceCaps(D3DCAPS8* caps) override;
  HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                DWORD stencil) override;
  HRESULT BeginScene() override;
  HRESULT EndScene() override;
  HRESULT Present(const RECT*, const RECT*, HWND, const void*) override;
  HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override;
  HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override;
  HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) override;
  HRESULT GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* matrix) override;
  HRESULT SetMaterial(const D3DMATERIAL8* material) override;
  HRESULT SetLight(DWORD index, const D3DLIGHT8* light) override;
  HRESULT LightEnable(DWORD index, BOOL enable) override;
  HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture8* texture) override;
  HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                        D3DPOOL pool, IDirect3DTexture8** texture) override;
  HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                             IDirect3DVertexBuffer8** buffer) override;
  HRESULT CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                            IDirect3DIndexBuffer8** buffer) override;
  HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer, UINT stride) override;
  HRESULT SetIndices(IDirect3DIndexBuffer8* buffer, UINT base_vertex) override;
  HRESULT SetVertexShader(DWORD fvf) override;
  HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index, UINT vertices,
                               UINT start_index, UINT primitives) override;
  HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT start_vertex, UINT primitives) override;

  // Makes the device's context current on the calling thread.
  bool MakeCurrent();
  // A texture from 0xAARRGGBB pixels, top row first.
  HRESULT CreateTextureFromPixels(UINT width, UINT height, const std::uint32_t* argb,
                                  IDirect3DTexture8** texture);
  // Draws 0xAARRGGBB pixels (top row first) with alpha blending, top left corner at (x, y).
  void BlendPixels(int x, int y, int width, int height, const std::uint32_t* argb);
  // Draws client-memory vertices of the format with 16- or 32-bit indices.
  HRESULT DrawIndexed(DWORD fvf, const BYTE* vertices, UINT stride, const void* indices,
                      bool indices32, UINT index_count, D3DPRIMITIVETYPE type = D3DPT_TRIANGLELIST);
  // A resource that ends unbinds itself. Resources hold a reference on the device; the device
  // holds none on what is bound to it, so neither keeps the other alive in a cycle.
  void Forget(const void* resource);
  HRESULT ReadFrame(UINT* width, UINT* height, DWORD* pixels, UINT capacity);

 private:
  GlDevice(EGLDisplay display, EGLContext context, D3DDEVTYPE type, UINT adapter,
           const D3DPRESENT_PARAMETERS& parameters);
  ~GlDevice() override;
  bool CreateFrameBuffer();
  // Shows the back buffer in the device's window, scaled to the window's size.
  void ShowInWindow(RenderWindow& window);
  void ApplyTransforms();
  void ApplyLights();

  EGLDisplay display_;
  EGLContext context_;
  D3DDEVTYPE type_;
  UINT adapter_;
  D3DPRESENT_PARAMETERS parameters_;
  GLuint framebuffer_ = 0;
  GLuint color_ = 0;
  GLuint depth_ = 0;
  // The frame buffer of the window's size that a frame is scaled into on its way to the window.
  GLuint window_framebuffer_ = 0;
  GLuint window_color_ = 0;
  std::vector<std::uint32_t> window_rows_;
  std::vector<std::uint32_t> window_frame_;
  bool in_scene_ = false;
  std::array<D3DMATRIX, 3> transforms_{};  // world, view, projection
  std::array<D3DLIGHT8, 8> lights_{};
  std::array<bool, 8> light_set_{};
  std::array<bool, 8> light_enabled_{};
  DWORD fvf_ = 0;
  VertexBuffer* stream_ = nullptr;
  UINT stride_ = 0;
  IndexBuffer* indices_ = nullptr;
  UINT base_vertex_ = 0;
  GlTexture* texture_ = nullptr;
  std::array<DWORD, 256> render_states_{};
};

}  // namespace platform::d3d8
