/*
 * Drives the Direct3D 8 interface and its D3DX helpers end to end on a 320x240 virtual display and
 * checks the pixels that were presented. The fixture builds a new interface and device for each of
 * its tests and skips the test when no interface can be made. The drawing tests run Clear,
 * BeginScene, the draws, EndScene and Present in that order and only then read the frame back,
 * since the read-back takes the presented frame. The other tests check that missing asset files
 * and a foreign SDK version are refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/d3dx8.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

// The build passes this folder in as a macro. It must hold zrkCube.x and the texture file the mesh
// names.
const fs::path kMedia = WENDREL_D3D8_TEST_MEDIA;

// A COM object is given up through Release, not delete, so each Ref owns exactly one reference.
// Wrap a raw out-pointer once only, or the reference is released twice.
template <class T>
struct Released {
  void operator()(T* p) const {
    if (p != nullptr)
      p->Release();
  }
};
template <class T>
using Ref = std::unique_ptr<T, Released<T>>;

class D3d8Render : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // Set before the interface exists. The back buffer below takes its size from the display mode,
    // and the tests index pixels on the basis of 320x240.
    platform::d3d8::SetVirtualDisplayMode(320, 240);
    direct3d_.reset(Direct3DCreate8(D3D_SDK_VERSION));
    // Skipping in SetUp keeps the test body from running, so the tests can use device_ without a
    // null check.
    if (direct3d_ == nullptr)
      GTEST_SKIP() << "no EGL device to render on";
    D3DDISPLAYMODE mode{};
    ASSERT_EQ(direct3d_->GetAdapterDisplayMode(0, &mode), D3D_OK);
    D3DPRESENT_PARAMETERS p{};
    p.BackBufferWidth = mode.Width;
    p.BackBufferHeight = mode.Height;
    p.BackBufferFormat = mode.Format;
    p.BackBufferCount = 1;
    p.SwapEffect = D3DSWAPEFFECT_DISCARD;
    p.Windowed = TRUE;
    p.EnableAutoDepthStencil = TRUE;
    p.AutoDepthStencilFormat = D3DFMT_D16;
    // Stays null when neither device type can be created, which the assertion after the loop turns
    // into a failure. Ownership passes to device_ only after that.
    IDirect3DDevice8* device = nullptr;
    // The order the render test tries: hardware first, the software reference device last.
    for (D3DDEVTYPE type : {D3DDEVTYPE_HAL, D3DDEVTYPE_REF}) {
      if (direct3d_->CreateDevice(0, type, nullptr, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                  &device) == D3D_OK) {
        break;
      }
    }
    ASSERT_NE(device, nullptr);
    device_.reset(device);
    ASSERT_EQ(device_->SetRenderState(D3DRS_ZENABLE, TRUE), D3D_OK);
    // No test sets up a light, so the full white ambient term is what makes lit geometry visible.
    ASSERT_EQ(device_->SetRenderState(D3DRS_AMBIENT, 0xFFFFFFFF), D3D_OK);
  }

  // The eye is about 22.4 units from the origin (the root of 10² + 20²), well inside the near and
  // far planes at 1 and 100. The aspect ratio is 1 on a 4:3 frame, so the picture comes out
  // stretched sideways.
  void SetupMatrices(float angle) {
    D3DXMATRIX world, view, projection;
    D3DXMatrixRotationY(&world, angle);
    D3DXVECTOR3 eye(0, 10, -20), at(0, 0, 0), up(0, 1, 0);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 4, 1.0f, 1.0f, 100.0f);
    device_->SetTransform(D3DTS_WORLD, &world);
    device_->SetTransform(D3DTS_VIEW, &view);
    device_->SetTransform(D3DTS_PROJECTION, &projection);
  }

  // Reads in two steps: the call without a buffer yields the size, the second fills a vector of
  // that many pixels, 320 * 240 = 76800 here. Pixels lie row by row from the top, so (x, y) is at
  // y * width + x.
  std::vector<DWORD> ReadFrame(UINT* width, UINT* height) {
    EXPECT_EQ(platform::d3d8::ReadPresentedFrame(device_.get(), width, height, nullptr, 0), D3D_OK);
    std::vector<DWORD> pixels(static_cast<size_t>(*width) * *height);
    EXPECT_EQ(platform::d3d8::ReadPresentedFrame(device_.get(), width, height, pixels.data(),
                                                 static_cast<UINT>(pixels.size())),
              D3D_OK);
    return pixels;
  }

  Ref<IDirect3D8> direct3d_;
  // Declared after direct3d_ so that it is destroyed first: the device goes before the interface
  // that made it.
  Ref<IDirect3DDevice8> device_;
};

TEST_F(D3d8Render, TexturedCubeRendersForTwoSecondsAndIsNotBlack) {
  ID3DXBuffer* material_buffer = nullptr;
  DWORD material_count = 0;
  ID3DXMesh* raw_mesh = nullptr;
  ASSERT_EQ(D3DXLoadMeshFromX((kMedia / "zrkCube.x").c_str(), D3DXMESH_SYSTEMMEM, device_.get(),
                              nullptr, &material_buffer, &material_count, &raw_mesh),
            D3D_OK);
  Ref<ID3DXMesh> mesh(raw_mesh);
  // The texture file name points into this buffer, so the buffer has to outlive the texture load
  // below.
  Ref<ID3DXBuffer> materials_owner(material_buffer);
  // With a single material the mesh has a single subset, which is why DrawSubset(0) is enough to
  // draw the cube. Its 12 faces are two triangles for each of six sides.
  ASSERT_EQ(material_count, 1u);
  EXPECT_EQ(mesh->GetNumFaces(), 12u);
  auto* materials = static_cast<D3DXMATERIAL*>(material_buffer->GetBufferPointer());
  ASSERT_NE(materials[0].pTextureFilename, nullptr);
  EXPECT_STREQ(materials[0].pTextureFilename, "zrkCube.bmp");
  D3DMATERIAL8 material = materials[0].MatD3D;
  // The scene has ambient light only, so the diffuse colour has to serve as the ambient one for
  // the cube to show its colours.
  material.Ambient = material.Diffuse;
  IDirect3DTexture8* raw_texture = nullptr;
  ASSERT_EQ(D3DXCreateTextureFromFileA(
                device_.get(), (kMedia / materials[0].pTextureFilename).c_str(), &raw_texture),
            D3D_OK);
  Ref<IDirect3DTexture8> texture(raw_texture);

  HFONT gdi_font =
      CreateFontA(21, 17, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FF_MODERN, "Arial");
  ID3DXFont* raw_font = nullptr;
  ASSERT_EQ(D3DXCreateFont(device_.get(), gdi_font, &raw_font), D3D_OK);
  Ref<ID3DXFont> font(raw_font);

  int frames = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0),
              D3D_OK);
    ASSERT_EQ(device_->BeginScene(), D3D_OK);
    // The angle grows by 0.05 radians a frame, so the last one depends on how fast the machine
    // renders. The pixel checks therefore use only spots that do not depend on the angle.
    SetupMatrices(static_cast<float>(frames) * 0.05f);
    device_->SetMaterial(&material);
    device_->SetTexture(0, texture.get());
    ASSERT_EQ(mesh->DrawSubset(0), D3D_OK);
    RECT rect{4, 4, 0, 0};
    // DT_CALCRECT draws nothing. It grows the empty rectangle to the size of the text, and the
    // next call draws into the result.
    font->DrawTextA("FPS: 1", -1, &rect, DT_CALCRECT, 0xFFFFFFFF);
    font->DrawTextA("FPS: 1", -1, &rect, DT_LEFT, 0xFFFFFFFF);
    ASSERT_EQ(device_->EndScene(), D3D_OK);
    ASSERT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    ++frames;
  }
  EXPECT_GT(frames, 0);

  UINT width = 0, height = 0;
  std::vector<DWORD> pixels = ReadFrame(&width, &height);
  // These two must stop the test on failure, because the fixed pixel positions below would
  // otherwise run outside the vector.
  ASSERT_EQ(width, 320u);
  ASSERT_EQ(height, 240u);
  // The cube covers the middle of the frame in the texture's colours; the corners stay black.
  const DWORD centre = pixels[(height / 2) * width + width / 2] & 0x00FFFFFF;
  EXPECT_NE(centre, 0u);
  EXPECT_EQ(pixels[(height - 1) * width + (width - 1)] & 0x00FFFFFF, 0u);
  // The text is white at the top left.
  bool white = false;
  // Starts at the rectangle's corner (4, 4). One fully white pixel is enough, so the check does
  // not depend on glyph shapes.
  for (UINT y = 4; y < 30; ++y) {
    for (UINT x = 4; x < 80; ++x)
      white = white || (pixels[y * width + x] & 0x00FFFFFF) == 0xFFFFFF;
  }
  EXPECT_TRUE(white);
  DeleteObject(gdi_font);
}

TEST_F(D3d8Render, FrontFacesOnlyUnderDefaultCulling) {
  // One triangle wound clockwise on screen, one counter-clockwise: only the first is drawn.
  struct Vertex {
    // The member order has to match D3DFVF_XYZ | D3DFVF_DIFFUSE: three floats, then the packed
    // colour, 16 bytes a vertex.
    float x, y, z;
    DWORD color;
  };
  // The red triangle runs top left, top middle, bottom left, which is clockwise. The green one is
  // its mirror image, so the same vertex order runs counter-clockwise.
  const Vertex vertices[] = {{-3, 1, 5, 0xFFFF0000}, {0, 1, 5, 0xFFFF0000}, {-3, -1, 5, 0xFFFF0000},
                             {3, 1, 5, 0xFF00FF00},  {0, 1, 5, 0xFF00FF00}, {3, -1, 5, 0xFF00FF00}};
  IDirect3DVertexBuffer8* raw_vb = nullptr;
  ASSERT_EQ(device_->CreateVertexBuffer(sizeof vertices, D3DUSAGE_WRITEONLY,
                                        D3DFVF_XYZ | D3DFVF_DIFFUSE, D3DPOOL_DEFAULT, &raw_vb),
            D3D_OK);
  Ref<IDirect3DVertexBuffer8> vb(raw_vb);
  BYTE* data = nullptr;
  ASSERT_EQ(vb->Lock(0, sizeof vertices, &data, 0), D3D_OK);
  std::memcpy(data, vertices, sizeof vertices);
  vb->Unlock();
  IDirect3DIndexBuffer8* raw_ib = nullptr;
  ASSERT_EQ(device_->CreateIndexBuffer(12, 0, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &raw_ib), D3D_OK);
  Ref<IDirect3DIndexBuffer8> ib(raw_ib);
  const WORD indices[] = {0, 1, 2, 3, 4, 5};
  ASSERT_EQ(ib->Lock(0, sizeof indices, &data, 0), D3D_OK);
  std::memcpy(data, indices, sizeof indices);

  D3DXMATRIX identity, projection;
  D3DXMatrixIdentity(&identity);
  // A 90 degree field of view makes the projection easy to trace. At z = 5, y = 1 lands 120 / 5 =
  // 24 pixels above the centre and x = 3 lands 72 pixels to the side, so the red corners are at
  // (88, 96), (160, 96) and (88, 144).
  D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 2, 320.0f / 240.0f, 1.0f, 10.0f);
  device_->SetTransform(D3DTS_WORLD, &identity);
  device_->SetTransform(D3DTS_VIEW, &identity);
  device_->SetTransform(D3DTS_PROJECTION, &projection);
  // Without lighting the vertex colours reach the frame unchanged, so the test can compare exact
  // values.
  device_->SetRenderState(D3DRS_LIGHTING, FALSE);
  device_->SetVertexShader(D3DFVF_XYZ | D3DFVF_DIFFUSE);
  device_->SetStreamSource(0, vb.get(), sizeof(Vertex));
  device_->SetIndices(ib.get(), 0);
  device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
  device_->BeginScene();
  ASSERT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 6, 0, 2), D3D_OK);
  // An index range past the end of the buffer is refused, not read.
  EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 6, 3, 2), D3DERR_INVALIDCALL);
  device_->EndScene();
  device_->Present(nullptr, nullptr, nullptr, nullptr);

  UINT width = 0, height = 0;
  std::vector<DWORD> pixels = ReadFrame(&width, &height);
  // Left triangle, near its right angle at the top left; right triangle likewise at the right.
  const DWORD left = pixels[(height / 2 - 20) * width + width / 2 - 30];
  // This is pixel (190, 100), which lies inside the green triangle's outline. Black here therefore
  // means the triangle was culled, not that the sample missed it.
  const DWORD right = pixels[(height / 2 - 20) * width + width / 2 + 30];
  EXPECT_EQ(left & 0x00FFFFFF, 0xFF0000u);
  EXPECT_EQ(right & 0x00FFFFFF, 0u);
}

TEST_F(D3d8Render, MissingMeshAndTextureFilesFail) {
  ID3DXMesh* mesh = nullptr;
  EXPECT_NE(D3DXLoadMeshFromX((machine_root() / "none.x").c_str(), D3DXMESH_SYSTEMMEM,
                              device_.get(), nullptr, nullptr, nullptr, &mesh),
            D3D_OK);
  // The pointer started as null, so this shows that a failed load hands out no object the caller
  // would have to release.
  EXPECT_EQ(mesh, nullptr);
  IDirect3DTexture8* texture = nullptr;
  EXPECT_NE(
      D3DXCreateTextureFromFileA(device_.get(), (machine_root() / "none.bmp").c_str(), &texture),
      D3D_OK);
  EXPECT_EQ(texture, nullptr);
}

// Stands outside the fixture, since it needs no device.
TEST(D3d8Create, OnlyTheImplementedSdkVersion) {
  EXPECT_EQ(Direct3DCreate8(120), nullptr);
}

}  // namespace
