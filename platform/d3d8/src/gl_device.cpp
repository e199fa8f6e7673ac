/*
 * Runs the Direct3D 8 device interface on an OpenGL compatibility context without a window
 * surface, drawing into an offscreen frame buffer sized like the back buffer. Most setters only
 * check and store their values; a draw call then loads the matrices and lights, points OpenGL at
 * the bytes of the bound buffers and cleans up its array state. Present scales the finished frame
 * into a second frame buffer, reads it back, flips it and hands it to the window. Code that
 * touches OpenGL first goes through MakeCurrent, and between calls the offscreen frame buffer
 * stays bound, because drawing, clearing and ReadFrame rely on that.
 */
#include "gl_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/render_window.h"

namespace platform::d3d8 {

// Owns one OpenGL texture name and keeps the device alive through a counted reference, so the
// context that the name belongs to still exists when the texture is deleted.
class GlTexture final : public RefCounted<IDirect3DTexture8> {
 public:
  GlTexture(GlDevice* device, GLuint name, UINT width, UINT height)
      : device_(device), name_(name), width_(width), height_(height) {
    device_->AddRef();
  }
  // The caller gets its own counted reference and must release it.
  HRESULT GetDevice(IDirect3DDevice8** device) override {
    device_->AddRef();
    *device = device_;
    return D3D_OK;
  }
  UINT Width() const override { return width_; }
  UINT Height() const override { return height_; }
  GLuint name() const { return name_; }

 private:
  ~GlTexture() override {
    // The order matters: the device drops its bare pointer to this texture, then the name is
    // deleted in the device's context, and Release comes last because it may end the device
    // itself.
    device_->Forget(this);
    if (device_->MakeCurrent())
      glDeleteTextures(1, &name_);
    device_->Release();
  }
  GlDevice* device_;
  GLuint name_;
  UINT width_;
  UINT height_;
};

// Vertex and index data stay in client memory: the fixed-function draw calls read it there.
template <class Interface>
class MemoryBuffer : public RefCounted<Interface> {
 public:
  MemoryBuffer(GlDevice* device, UINT length) : device_(device), bytes_(length) {
    device_->AddRef();
  }
  HRESULT GetDevice(IDirect3DDevice8** device) override {
    device_->AddRef();
    *device = device_;
    return D3D_OK;
  }
  // The pointer leads straight into bytes_, which keeps its size for the buffer's whole life, so
  // it stays valid until the buffer is destroyed.
  HRESULT Lock(UINT offset, UINT size, BYTE** data, DWORD) override {
    // Comparing size with what remains after offset avoids a sum that could wrap. In a 100-byte
    // buffer, offset 90 with size 20 is refused because only 10 bytes remain.
    if (data == nullptr || offset > bytes_.size() || size > bytes_.size() - offset) {
      return D3DERR_INVALIDCALL;
    }
    *data = bytes_.data() + offset;
    return D3D_OK;
  }
  // Nothing needs copying back: writes through the locked pointer are already in the bytes the
  // next draw reads.
  HRESULT Unlock() override { return D3D_OK; }
  const std::vector<BYTE>& bytes() const { return bytes_; }

 protected:
  ~MemoryBuffer() override {
    device_->Forget(this);
    device_->Release();
  }

 private:
  GlDevice* device_;
  std::vector<BYTE> bytes_;
};

class VertexBuffer final : public MemoryBuffer<IDirect3DVertexBuffer8> {
 public:
  using MemoryBuffer::MemoryBuffer;
};

// Remembers whether its indices take 4 bytes or 2, which the draw needs both to find the first
// index and to name the index type to OpenGL.
class IndexBuffer final : public MemoryBuffer<IDirect3DIndexBuffer8> {
 public:
  IndexBuffer(GlDevice* device, UINT length, bool wide)
      : MemoryBuffer(device, length), wide_(wide) {}
  bool wide() const { return wide_; }

 private:
  bool wide_;
};

namespace {

void SetColor(GLenum light, GLenum what, const D3DCOLORVALUE& c) {
  GLfloat v[4] = {c.r, c.g, c.b, c.a};
  glLightfv(light, what, v);
}

// Unpacks 0xAARRGGBB into floats from 0 to 1 in r, g, b, a order. 0x80FF0000 becomes r = 1, g = 0,
// b = 0 and a = 128/255, about 0.502.
D3DCOLORVALUE ColorValue(D3DCOLOR c) {
  return {((c >> 16) & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, (c & 0xFF) / 255.0f,
          ((c >> 24) & 0xFF) / 255.0f};
}

// Direct3D clips depth to [0, w], OpenGL to [-w, w]: z' = 2z - w after the projection.
D3DMATRIX WithGlDepthRange(const D3DMATRIX& p) {
  // Direct3D multiplies row vectors, so column 2 of the matrix yields z and column 3 yields w;
  // changing column 2 in each row changes z alone. With w = 1, a depth of 0 becomes -1, 0.5
  // becomes 0 and 1 stays 1.
  D3DMATRIX out = p;
  for (int row = 0; row < 4; ++row)
    out.m[row][2] = 2.0f * p.m[row][2] - p.m[row][3];
  return out;
}

// Gives the number of vertices a draw consumes: 4 triangles take 12 as a list but 6 as a strip or
// fan, where each triangle after the first adds one. An unknown type gives 0, which the draw calls
// refuse.
UINT IndexCount(D3DPRIMITIVETYPE type, UINT primitives) {
  switch (type) {
    case D3DPT_POINTLIST:
      return primitives;
    case D3DPT_LINELIST:
      return primitives * 2;
    case D3DPT_LINESTRIP:
      return primitives + 1;
    case D3DPT_TRIANGLELIST:
      return primitives * 3;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN:
      return primitives + 2;
  }
  return 0;
}

GLenum GlPrimitive(D3DPRIMITIVETYPE type) {
  switch (type) {
    case D3DPT_POINTLIST:
      return GL_POINTS;
    case D3DPT_LINELIST:
      return GL_LINES;
    case D3DPT_LINESTRIP:
      return GL_LINE_STRIP;
    case D3DPT_TRIANGLELIST:
      return GL_TRIANGLES;
    case D3DPT_TRIANGLESTRIP:
      return GL_TRIANGLE_STRIP;
    case D3DPT_TRIANGLEFAN:
      return GL_TRIANGLE_FAN;
  }
  return GL_TRIANGLES;
}

// Adds up the bytes of one tightly packed vertex, for use when the caller gives a stride of 0.
// Position, normal and one texture coordinate pair make 12 + 12 + 8 = 32. The sizes must agree
// with the offsets that DrawIndexed steps through.
UINT FvfStride(DWORD fvf) {
  UINT stride = 0;
  if (fvf & D3DFVF_XYZ)
    stride += 12;
  if (fvf & D3DFVF_NORMAL)
    stride += 12;
  if (fvf & D3DFVF_DIFFUSE)
    stride += 4;
  if (fvf & D3DFVF_TEX1)
    stride += 8;
  return stride;
}

}  // namespace

// Failures before the device object exists report D3DERR_NOTAVAILABLE, set at the start; failures
// while making its context current or building its frame buffer report D3DERR_OUTOFVIDEOMEMORY.
GlDevice* GlDevice::Create(EGLDisplay display, D3DDEVTYPE type, UINT adapter,
                           const D3DPRESENT_PARAMETERS& parameters, HRESULT* result) {
  *result = D3DERR_NOTAVAILABLE;
  if (!eglBindAPI(EGL_OPENGL_API))
    return nullptr;
  // The compatibility profile is needed because the matrix stack, fixed-function lighting,
  // client-side arrays and glDrawPixels used here do not exist in a core profile.
  const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT)
    return nullptr;
  auto* device = new GlDevice(display, context, type, adapter, parameters);
  if (!device->MakeCurrent() || !device->CreateFrameBuffer()) {
    *result = D3DERR_OUTOFVIDEOMEMORY;
    // The device already owns the context, so releasing it destroys the context along with
    // whichever frame buffer objects were made before the failure.
    device->Release();
    return nullptr;
  }
  *result = D3D_OK;
  return device;
}

// Only fills in the remembered state and makes no OpenGL calls, since the context need not be
// current yet. CreateFrameBuffer passes the state on.
GlDevice::GlDevice(EGLDisplay display, EGLContext context, D3DDEVTYPE type, UINT adapter,
                   const D3DPRESENT_PARAMETERS& parameters)
    : display_(display),
      context_(context),
      type_(type),
      adapter_(adapter),
      parameters_(parameters) {
  // All three transforms start as the identity, so a draw before the first SetTransform passes
  // positions through unchanged.
  for (auto& t : transforms_) {
    t = D3DMATRIX{};
    for (int i = 0; i < 4; ++i)
      t.m[i][i] = 1.0f;
  }
  // Depth testing starts on only if a depth buffer will be made, because SetRenderState refuses to
  // enable it without one.
  render_states_[D3DRS_ZENABLE] = parameters.EnableAutoDepthStencil ? TRUE : FALSE;
  render_states_[D3DRS_ZWRITEENABLE] = TRUE;
  render_states_[D3DRS_CULLMODE] = D3DCULL_CCW;
  render_states_[D3DRS_FILLMODE] = D3DFILL_SOLID;
  render_states_[D3DRS_LIGHTING] = TRUE;
  render_states_[D3DRS_AMBIENT] = 0;
}

// Textures and buffers each hold a reference on the device, so none of them is left when this
// runs. The device owns the context but not the display, which it leaves open.
GlDevice::~GlDevice() {
  if (MakeCurrent()) {
    if (framebuffer_ != 0)
      glDeleteFramebuffers(1, &framebuffer_);
    if (color_ != 0)
      glDeleteRenderbuffers(1, &color_);
    if (depth_ != 0)
      glDeleteRenderbuffers(1, &depth_);
    if (window_framebuffer_ != 0)
      glDeleteFramebuffers(1, &window_framebuffer_);
    if (window_color_ != 0)
      glDeleteRenderbuffers(1, &window_color_);
  }
  // A context that is still current would only be marked for deletion, so it is released from the
  // thread before it is destroyed.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
}

// Skips the EGL call when the context is already current, which makes it cheap to call at the
// start of each operation. No surface is attached, so everything is drawn into frame buffer
// objects.
bool GlDevice::MakeCurrent() {
  if (eglGetCurrentContext() == context_)
    return true;
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

// Needs the context to be current and leaves framebuffer_ bound for the drawing that follows. On
// failure it returns with the names made so far still stored in the members, where the destructor
// finds and deletes them.
bool GlDevice::CreateFrameBuffer() {
  const auto width = static_cast<GLsizei>(parameters_.BackBufferWidth);
  const auto height = static_cast<GLsizei>(parameters_.BackBufferHeight);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glGenRenderbuffers(1, &color_);
  glBindRenderbuffer(GL_RENDERBUFFER, color_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
  if (parameters_.EnableAutoDepthStencil) {
    glGenRenderbuffers(1, &depth_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    // D24S8 gets a combined depth and stencil buffer; every other requested format falls back to
    // 16-bit depth without stencil.
    GLenum format = parameters_.AutoDepthStencilFormat == D3DFMT_D24S8 ? GL_DEPTH24_STENCIL8
                                                                       : GL_DEPTH_COMPONENT16;
    glRenderbufferStorage(GL_RENDERBUFFER, format, width, height);
    glFramebufferRenderbuffer(
        GL_FRAMEBUFFER,
        format == GL_DEPTH24_STENCIL8 ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT,
        GL_RENDERBUFFER, depth_);
  }
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    return false;
  glViewport(0, 0, width, height);
  glDepthFunc(GL_LEQUAL);
  glFrontFace(GL_CW);  // Direct3D's front faces wind clockwise on screen
  // A world matrix that scales would also scale the normals and so change the lighting; this
  // brings them back to unit length after the transform.
  glEnable(GL_NORMALIZE);
  glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, GL_TRUE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Sends the remembered defaults that differ, or may differ, from a new OpenGL context. Depth
  // writes and solid fill are missing from the list because OpenGL already starts with both.
  for (DWORD state : {D3DRS_ZENABLE, D3DRS_CULLMODE, D3DRS_LIGHTING, D3DRS_AMBIENT}) {
    SetRenderState(static_cast<D3DRENDERSTATETYPE>(state), render_states_[state]);
  }
  return glGetError() == GL_NO_ERROR;
}

HRESULT GlDevice::GetDeviceCaps(D3DCAPS8* caps) {
  if (caps == nullptr)
    return D3DERR_INVALIDCALL;
  *caps = D3DCAPS8{};
  caps->DeviceType = type_;
  caps->AdapterOrdinal = adapter_;
  caps->PrimitiveMiscCaps = D3DPMISCCAPS_CULLCW | D3DPMISCCAPS_CULLCCW;
  GLint size = 0;
  // Without a current context the size stays 0, and so do the texture limits reported.
  if (MakeCurrent())
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  caps->MaxTextureWidth = caps->MaxTextureHeight = static_cast<DWORD>(size);
  // Matches the eight entries in lights_. The single stream below likewise matches
  // SetStreamSource, which accepts stream 0 only.
  caps->MaxActiveLights = 8;
  caps->MaxStreams = 1;
  caps->MaxPrimitiveCount = 0xFFFFF;
  caps->MaxVertexIndex = 0xFFFFFF;
  return D3D_OK;
}

HRESULT GlDevice::Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                        DWORD stencil) {
  if (!MakeCurrent())
    return D3DERR_INVALIDCALL;
  GLbitfield mask = 0;
  if (flags & D3DCLEAR_TARGET) {
    D3DCOLORVALUE c = ColorValue(color);
    glClearColor(c.r, c.g, c.b, c.a);
    mask |= GL_COLOR_BUFFER_BIT;
  }
  // A request to clear depth or stencil is dropped without an error when the device has no depth
  // buffer; the colour part still goes ahead.
  if ((flags & D3DCLEAR_ZBUFFER) && depth_ != 0) {
    glClearDepth(z);
    mask |= GL_DEPTH_BUFFER_BIT;
  }
  if ((flags & D3DCLEAR_STENCIL) && depth_ != 0) {
    glClearStencil(static_cast<GLint>(stencil));
    mask |= GL_STENCIL_BUFFER_BIT;
  }
  // glClear obeys the depth write mask, so with depth writes switched off the depth buffer would
  // not be cleared. The mask is opened here and set back from the remembered render state at the
  // end.
  glDepthMask(GL_TRUE);
  if (count == 0 || rects == nullptr) {
    glClear(mask);
  } else {
    glEnable(GL_SCISSOR_TEST);
    const auto height = static_cast<LONG>(parameters_.BackBufferHeight);
    for (DWORD i = 0; i < count; ++i) {
      const D3DRECT& r = rects[i];
      // Direct3D rectangles count down from the top, while the scissor box starts at its lower
      // left corner and counts up. With a height of 480, y1 = 10 and y2 = 30 give a box at y = 450
      // that is 20 high.
      glScissor(r.x1, height - r.y2, r.x2 - r.x1, r.y2 - r.y1);
      glClear(mask);
    }
    glDisable(GL_SCISSOR_TEST);
  }
  glDepthMask(render_states_[D3DRS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
  return D3D_OK;
}

// Scenes cannot nest: a second BeginScene fails until EndScene is called. The flag is only checked
// by these two methods, so draws also work outside a scene.
HRESULT GlDevice::BeginScene() {
  if (in_scene_ || !MakeCurrent())
    return D3DERR_INVALIDCALL;
  in_scene_ = true;
  return D3D_OK;
}

HRESULT GlDevice::EndScene() {
  if (!in_scene_)
    return D3DERR_INVALIDCALL;
  in_scene_ = false;
  return D3D_OK;
}

namespace {
// Shared by all devices in the process. It is atomic, so it can be switched from a thread other
// than the one presenting.
std::atomic<bool> present_fault{false};
}  // namespace

// While this is on, each Present returns D3DERR_DEVICELOST before touching OpenGL or the window.
// It stays on until called again with false.
void InjectPresentFault(bool fail) {
  present_fault = fail;
}

HRESULT GlDevice::Present(const RECT*, const RECT*, HWND override_window, const void*) {
  if (present_fault)
    return D3DERR_DEVICELOST;
  if (!MakeCurrent())
    return D3DERR_INVALIDCALL;
  // An override window given by the caller takes precedence over the one named when the device was
  // created.
  RenderWindow* window = RenderWindow::FromHandle(
      override_window != nullptr ? override_window : parameters_.hDeviceWindow);
  if (window != nullptr && window->Shown()) {
    ShowInWindow(*window);
  } else {
    // Nothing shows the frame: it is complete once the renderer has finished it.
    glFinish();
  }
  return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

void GlDevice::ShowInWindow(RenderWindow& window) {
  const auto width = static_cast<GLsizei>(window.Width());
  const auto height = static_cast<GLsizei>(window.Height());
  if (window_framebuffer_ == 0) {
    glGenFramebuffers(1, &window_framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, window_framebuffer_);
    glGenRenderbuffers(1, &window_color_);
    glBindRenderbuffer(GL_RENDERBUFFER, window_color_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, window_color_);
  }
  // The blit reads from the back buffer and writes to the window's buffer, stretching with linear
  // filtering when the sizes differ. The read binding then moves to the window's buffer so that
  // glReadPixels fetches the scaled picture.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, window_framebuffer_);
  glBlitFramebuffer(0, 0, static_cast<GLint>(parameters_.BackBufferWidth),
                    static_cast<GLint>(parameters_.BackBufferHeight), 0, 0, width, height,
                    GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, window_framebuffer_);
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  window_rows_.resize(count);
  window_frame_.resize(count);
  // This format and type pack each pixel into one 32-bit word as 0xAARRGGBB, so no channels need
  // swapping afterwards.
  glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, window_rows_.data());
  // Binds the back buffer for both reading and drawing again. Without this the next frame would be
  // drawn into the window's buffer, and ReadFrame would read from it.
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  // OpenGL's rows start at the bottom, the window's at the top.
  for (GLsizei row = 0; row < height; ++row) {
    std::memcpy(window_frame_.data() + static_cast<std::size_t>(row) * width,
                window_rows_.data() + static_cast<std::size_t>(height - 1 - row) * width,
                static_cast<std::size_t>(width) * 4u);
  }
  window.Draw(window_frame_.data());
}

// Values are remembered for any state number below 256, so GetRenderState can return them. Only
// the states with a case here change OpenGL; the others have no effect on drawing.
HRESULT GlDevice::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
  if (state >= render_states_.size() || !MakeCurrent())
    return D3DERR_INVALIDCALL;
  render_states_[state] = value;
  switch (state) {
    case D3DRS_ZENABLE:
      if (value != FALSE && depth_ == 0)
        return D3DERR_INVALIDCALL;
      value != FALSE ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
      break;
    case D3DRS_ZWRITEENABLE:
      glDepthMask(value ? GL_TRUE : GL_FALSE);
      break;
    case D3DRS_CULLMODE:
      if (value == D3DCULL_NONE) {
        glDisable(GL_CULL_FACE);
      } else {
        // Front faces wind clockwise: culling counter-clockwise ones culls the back.
        glEnable(GL_CULL_FACE);
        glCullFace(value == D3DCULL_CCW ? GL_BACK : GL_FRONT);
      }
      break;
    case D3DRS_FILLMODE:
      glPolygonMode(GL_FRONT_AND_BACK, value == D3DFILL_POINT       ? GL_POINT
                                       : value == D3DFILL_WIREFRAME ? GL_LINE
                                                                    : GL_FILL);
      break;
    case D3DRS_LIGHTING:
      value ? glEnable(GL_LIGHTING) : glDisable(GL_LIGHTING);
      break;
    case D3DRS_AMBIENT: {
      D3DCOLORVALUE c = ColorValue(value);
      GLfloat v[4] = {c.r, c.g, c.b, c.a};
      glLightModelfv(GL_LIGHT_MODEL_AMBIENT, v);
      break;
    }
    case D3DRS_ALPHABLENDENABLE:
      value ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
      break;
    default:
      break;
  }
  return D3D_OK;
}

HRESULT GlDevice::GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) {
  if (state >= render_states_.size() || value == nullptr)
    return D3DERR_INVALIDCALL;
  *value = render_states_[state];
  return D3D_OK;
}

namespace {
// Maps a transform to its index in transforms_, where ApplyTransforms relies on the same order.
// Any other transform gives -1, which both SetTransform and GetTransform refuse.
int TransformSlot(D3DTRANSFORMSTATETYPE state) {
  switch (state) {
    case D3DTS_WORLD:
      return 0;
    case D3DTS_VIEW:
      return 1;
    case D3DTS_PROJECTION:
      return 2;
    default:
      return -1;
  }
}
}  // namespace

// Nothing reaches OpenGL here. The matrix is loaded at the next draw, so transforms may be set in
// any order and without a current context.
HRESULT GlDevice::SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) {
  int slot = TransformSlot(state);
  if (slot < 0 || matrix == nullptr)
    return D3DERR_INVALIDCALL;
  transforms_[static_cast<size_t>(slot)] = *matrix;
  return D3D_OK;
}

HRESULT GlDevice::GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* matrix) {
  int slot = TransformSlot(state);
  if (slot < 0 || matrix == nullptr)
    return D3DERR_INVALIDCALL;
  *matrix = transforms_[static_cast<size_t>(slot)];
  return D3D_OK;
}

HRESULT GlDevice::SetMaterial(const D3DMATERIAL8* material) {
  if (material == nullptr || !MakeCurrent())
    return D3DERR_INVALIDCALL;
  auto set = [](GLenum what, const D3DCOLORVALUE& c) {
    GLfloat v[4] = {c.r, c.g, c.b, c.a};
    glMaterialfv(GL_FRONT_AND_BACK, what, v);
  };
  set(GL_DIFFUSE, material->Diffuse);
  set(GL_AMBIENT, material->Ambient);
  set(GL_EMISSION, material->Emissive);
  // Specular highlights are off by default in Direct3D.
  set(GL_SPECULAR, D3DCOLORVALUE{0, 0, 0, 1});
  // OpenGL raises an error for a shininess outside 0 to 128, and that error would surface later as
  // the failure of some unrelated call that checks glGetError.
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, std::clamp(material->Power, 0.0f, 128.0f));
  return D3D_OK;
}

// Stores the light without switching it on. Its position and direction depend on the view matrix,
// so ApplyLights sends them at each draw.
HRESULT GlDevice::SetLight(DWORD index, const D3DLIGHT8* light) {
  if (index >= lights_.size() || light == nullptr)
    return D3DERR_INVALIDCALL;
  lights_[index] = *light;
  light_set_[index] = true;
  return D3D_OK;
}

HRESULT GlDevice::LightEnable(DWORD index, BOOL enable) {
  if (index >= lights_.size() || !MakeCurrent())
    return D3DERR_INVALIDCALL;
  if (enable && !light_set_[index]) {
    // Enabling a light never set gives the default white directional light along +z.
    lights_[index] = D3DLIGHT8{};
    lights_[index].Type = D3DLIGHT_DIRECTIONAL;
    lights_[index].Diffuse = {1, 1, 1, 0};
    lights_[index].Direction = {0, 0, 1};
    light_set_[index] = true;
  }
  // Only the flag changes here; ApplyLights turns the OpenGL light on or off at the next draw.
  light_enabled_[index] = enable != FALSE;
  return D3D_OK;
}

// Takes no reference, and null unbinds. The cast requires a texture made by this device code,
// since DrawIndexed reads its OpenGL name.
HRESULT GlDevice::SetTexture(DWORD stage, IDirect3DBaseTexture8* texture) {
  if (stage != 0)
    return D3DERR_INVALIDCALL;
  texture_ = static_cast<GlTexture*>(texture);
  return D3D_OK;
}

// Levels, usage, format and pool are ignored: each texture is stored as RGBA8 with a full mipmap
// chain and starts opaque black. A zero size or null result pointer is refused by
// CreateTextureFromPixels.
HRESULT GlDevice::CreateTexture(UINT width, UINT height, UINT, DWORD, D3DFORMAT, D3DPOOL,
                                IDirect3DTexture8** texture) {
  std::vector<std::uint32_t> black(static_cast<size_t>(width) * height, 0xFF000000u);
  return CreateTextureFromPixels(width, height, black.data(), texture);
}

HRESULT GlDevice::CreateTextureFromPixels(UINT width, UINT height, const std::uint32_t* argb,
                                          IDirect3DTexture8** texture) {
  if (texture == nullptr || width == 0 || height == 0 || !MakeCurrent()) {
    return D3DERR_INVALIDCALL;
  }
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (width > static_cast<UINT>(max_size) || height > static_cast<UINT>(max_size)) {
    return D3DERR_INVALIDCALL;
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Row 0 is the picture's top, where Direct3D's v is 0.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
               static_cast<GLsizei>(height), 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, argb);
  // The minifying filter reads mipmaps, and a texture lacking its smaller levels counts as
  // incomplete and would not be sampled, so they are built from the full-size picture.
  glGenerateMipmap(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &name);
    return D3DERR_OUTOFVIDEOMEMORY;
  }
  *texture = new GlTexture(this, name, width, height);
  return D3D_OK;
}

HRESULT GlDevice::CreateVertexBuffer(UINT length, DWORD, DWORD, D3DPOOL,
                                     IDirect3DVertexBuffer8** buffer) {
  if (buffer == nullptr || length == 0)
    return D3DERR_INVALIDCALL;
  *buffer = new VertexBuffer(this, length);
  return D3D_OK;
}

HRESULT GlDevice::CreateIndexBuffer(UINT length, DWORD, D3DFORMAT format, D3DPOOL,
                                    IDirect3DIndexBuffer8** buffer) {
  if (buffer == nullptr || length == 0 || (format != D3DFMT_INDEX16 && format != D3DFMT_INDEX32)) {
    return D3DERR_INVALIDCALL;
  }
  *buffer = new IndexBuffer(this, length, format == D3DFMT_INDEX32);
  return D3D_OK;
}

// Keeps a bare pointer, which Forget clears when the buffer ends. A stride of 0 is accepted and
// means the draw works it out from the vertex format.
HRESULT GlDevice::SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer, UINT stride) {
  if (stream != 0)
    return D3DERR_INVALIDCALL;
  stream_ = static_cast<VertexBuffer*>(buffer);
  stride_ = stride;
  return D3D_OK;
}

// base_vertex is added to every index at draw time: with a base of 10, index 5 picks vertex 15.
HRESULT GlDevice::SetIndices(IDirect3DIndexBuffer8* buffer, UINT base_vertex) {
  indices_ = static_cast<IndexBuffer*>(buffer);
  base_vertex_ = base_vertex;
  return D3D_OK;
}

// Takes a vertex format, which must include a position. Until one has been set, fvf_ is 0 and
// DrawIndexed refuses the draws that use it.
HRESULT GlDevice::SetVertexShader(DWORD fvf) {
  if ((fvf & D3DFVF_XYZ) == 0)
    return D3DERR_INVALIDCALL;
  fvf_ = fvf;
  return D3D_OK;
}

// Runs at each draw, so it picks up every change to matrices and lights made since the last one.
void GlDevice::ApplyTransforms() {
  glMatrixMode(GL_PROJECTION);
  D3DMATRIX projection = WithGlDepthRange(transforms_[2]);
  // A row-major Direct3D matrix read column-major is its transpose: the same transform for
  // column vectors.
  glLoadMatrixf(&projection.m[0][0]);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixf(&transforms_[1].m[0][0]);
  ApplyLights();  // lights are given in world space: placed under the view alone
  // Multiplying onto the view means a vertex goes through the world matrix first and then the
  // view. It has to follow ApplyLights, because OpenGL transforms light positions by the modelview
  // matrix current when they are set, and the world matrix would move them.
  glMultMatrixf(&transforms_[0].m[0][0]);
}

void GlDevice::ApplyLights() {
  for (size_t i = 0; i < lights_.size(); ++i) {
    const auto light = static_cast<GLenum>(GL_LIGHT0 + i);
    if (!light_enabled_[i]) {
      glDisable(light);
      continue;
    }
    const D3DLIGHT8& l = lights_[i];
    glEnable(light);
    SetColor(light, GL_DIFFUSE, l.Diffuse);
    SetColor(light, GL_AMBIENT, l.Ambient);
    // Black specular light matches the black specular material, so no highlights appear.
    SetColor(light, GL_SPECULAR, D3DCOLORVALUE{0, 0, 0, 1});
    if (l.Type == D3DLIGHT_DIRECTIONAL) {
      // OpenGL's directional position points toward the light.
      GLfloat v[4] = {-l.Direction.x, -l.Direction.y, -l.Direction.z, 0.0f};
      glLightfv(light, GL_POSITION, v);
      // 180 means no cone. It must be set each time, because this light may have been a spot light
      // in an earlier draw and would keep its old cutoff.
      glLightf(light, GL_SPOT_CUTOFF, 180.0f);
    } else {
      GLfloat v[4] = {l.Position.x, l.Position.y, l.Position.z, 1.0f};
      glLightfv(light, GL_POSITION, v);
      glLightf(light, GL_CONSTANT_ATTENUATION, l.Attenuation0);
      glLightf(light, GL_LINEAR_ATTENUATION, l.Attenuation1);
      glLightf(light, GL_QUADRATIC_ATTENUATION, l.Attenuation2);
      if (l.Type == D3DLIGHT_SPOT) {
        GLfloat d[3] = {l.Direction.x, l.Direction.y, l.Direction.z};
        glLightfv(light, GL_SPOT_DIRECTION, d);
        // Phi is the full cone angle in radians, while OpenGL wants half of it in degrees, hence
        // 90/pi rather than 180/pi. A Phi of pi/3 gives 30 degrees. Besides the special 180,
        // OpenGL accepts nothing above 90.
        glLightf(light, GL_SPOT_CUTOFF, std::min(90.0f, l.Phi * 90.0f / 3.14159265f));
      } else {
        glLightf(light, GL_SPOT_CUTOFF, 180.0f);
      }
    }
  }
}

// Called from the destructors of textures and buffers. Without it, a draw after a bound resource
// had ended would follow a dangling pointer.
void GlDevice::Forget(const void* resource) {
  if (texture_ == resource)
    texture_ = nullptr;
  if (static_cast<const void*>(stream_) == resource)
    stream_ = nullptr;
  if (static_cast<const void*>(indices_) == resource)
    indices_ = nullptr;
}

// All drawing of geometry ends up here. It reads the vertices and indices straight from the given
// pointers and checks no ranges, so callers must make sure that each index stays inside the vertex
// data.
HRESULT GlDevice::DrawIndexed(DWORD fvf, const BYTE* vertices, UINT stride, const void* indices,
                              bool indices32, UINT index_count, D3DPRIMITIVETYPE type) {
  if (!MakeCurrent() || (fvf & D3DFVF_XYZ) == 0 || vertices == nullptr) {
    return D3DERR_INVALIDCALL;
  }
  if (stride == 0)
    stride = FvfStride(fvf);
  ApplyTransforms();
  const auto s = static_cast<GLsizei>(stride);
  // Walks through one vertex in the fixed order position, normal, diffuse, texture coordinates.
  // Each part moves the offset only if the format contains it: with position, normal and diffuse,
  // the texture coordinates start at 12 + 12 + 4 = 28.
  size_t offset = 0;
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, s, vertices + offset);
  offset += 12;
  if (fvf & D3DFVF_NORMAL) {
    glEnableClientState(GL_NORMAL_ARRAY);
    glNormalPointer(GL_FLOAT, s, vertices + offset);
    offset += 12;
  }
  if (fvf & D3DFVF_DIFFUSE) {
    glEnableClientState(GL_COLOR_ARRAY);
    // A 0xAARRGGBB colour lies in little-endian memory as blue, green, red, alpha, which is the
    // byte order GL_BGRA reads.
    glColorPointer(GL_BGRA, GL_UNSIGNED_BYTE, s, vertices + offset);
    // Lets the vertex colour stand in for the material's diffuse colour when lighting is on. The
    // mode is chosen before enabling, because enabling copies the current colour into whichever
    // material value is selected.
    glColorMaterial(GL_FRONT_AND_BACK, GL_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);
    offset += 4;
  }
  if ((fvf & D3DFVF_TEX1) && texture_ != nullptr) {
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(2, GL_FLOAT, s, vertices + offset);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture_->name());
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  }
  glDrawElements(GlPrimitive(type), static_cast<GLsizei>(index_count),
                 indices32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT, indices);
  // Switches off everything a vertex format may have turned on. An array left enabled would make
  // the next draw read through a pointer from this one, whose memory may be gone by then.
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  glDisable(GL_COLOR_MATERIAL);
  glDisable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, 0);
  return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

HRESULT GlDevice::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index, UINT vertices,
                                       UINT start_index, UINT primitives) {
  if (stream_ == nullptr || indices_ == nullptr || IndexCount(type, primitives) == 0) {
    return D3DERR_INVALIDCALL;
  }
  const UINT width = indices_->wide() ? 4 : 2;
  const UINT count = IndexCount(type, primitives);
  const auto& index_bytes = indices_->bytes();
  // The range of indices must lie inside the index buffer. Two listed triangles from start_index 6
  // with 2-byte indices need (6 + 6) * 2 = 24 bytes.
  if (static_cast<size_t>(start_index + count) * width > index_bytes.size()) {
    return D3DERR_INVALIDCALL;
  }
  // Every index must name a vertex inside the stream: the draw reads client memory.
  const UINT stride = stride_ != 0 ? stride_ : FvfStride(fvf_);
  // Counts whole vertices only. A stride of 0 gives no vertices at all, so the loop below refuses
  // the first index instead of dividing by zero.
  const size_t vertex_count = stride == 0 ? 0 : stream_->bytes().size() / stride;
  const BYTE* first = index_bytes.data() + static_cast<size_t>(start_index) * width;
  for (UINT i = 0; i < count; ++i) {
    size_t index = width == 4 ? reinterpret_cast<const std::uint32_t*>(first)[i]
                              : reinterpret_cast<const std::uint16_t*>(first)[i];
    if (base_vertex_ + index >= vertex_count)
      return D3DERR_INVALIDCALL;
  }
  (void)min_index;
  (void)vertices;
  // Moving the start of the vertices applies base_vertex_, so the indices can be passed on
  // unchanged.
  const BYTE* base = stream_->bytes().data() + static_cast<size_t>(base_vertex_) * stride;
  return DrawIndexed(fvf_, base, stride, first, width == 4, count, type);
}

HRESULT GlDevice::DrawPrimitive(D3DPRIMITIVETYPE type, UINT start_vertex, UINT primitives) {
  if (stream_ == nullptr || IndexCount(type, primitives) == 0)
    return D3DERR_INVALIDCALL;
  const UINT stride = stride_ != 0 ? stride_ : FvfStride(fvf_);
  const UINT count = IndexCount(type, primitives);
  if (stride == 0 || static_cast<size_t>(start_vertex + count) * stride > stream_->bytes().size()) {
    return D3DERR_INVALIDCALL;
  }
  // Plain draws reuse DrawIndexed with the indices 0, 1, 2 and so on, counted from start_vertex.
  // The list can be local because glDrawElements has finished reading client memory when it
  // returns.
  std::vector<std::uint32_t> sequence(count);
  for (UINT i = 0; i < count; ++i)
    sequence[i] = i;
  const BYTE* base = stream_->bytes().data() + static_cast<size_t>(start_vertex) * stride;
  return DrawIndexed(fvf_, base, stride, sequence.data(), true, count, type);
}

void GlDevice::BlendPixels(int x, int y, int width, int height, const std::uint32_t* argb) {
  if (!MakeCurrent() || width <= 0 || height <= 0)
    return;
  // Saves the enable switches and the blend function so that glPopAttrib restores the scene's
  // state. The pixel zoom is not among them and is set back by hand.
  glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT);
  glDisable(GL_LIGHTING);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  // Window y grows upward: start at the top row and draw downward.
  const auto back_height = static_cast<int>(parameters_.BackBufferHeight);
  // With a back buffer 480 high, y = 10 starts at window row 470, and the zoom of -1 then draws
  // each row below the last. glWindowPos also ignores the current matrices.
  glWindowPos2i(x, back_height - y);
  glPixelZoom(1.0f, -1.0f);
  glDrawPixels(width, height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, argb);
  glPixelZoom(1.0f, 1.0f);
  glPopAttrib();
}

// Can be called twice: first with null pixels to learn the size, then with a buffer. The size is
// filled in even when the buffer proves too small, and capacity counts pixels, not bytes.
HRESULT GlDevice::ReadFrame(UINT* width, UINT* height, DWORD* pixels, UINT capacity) {
  if (width == nullptr || height == nullptr || !MakeCurrent())
    return D3DERR_INVALIDCALL;
  *width = parameters_.BackBufferWidth;
  *height = parameters_.BackBufferHeight;
  if (pixels == nullptr)
    return D3D_OK;
  const size_t count = static_cast<size_t>(*width) * *height;
  if (capacity < count)
    return D3DERR_INVALIDCALL;
  std::vector<std::uint32_t> rows(count);
  glFinish();
  glReadPixels(0, 0, static_cast<GLsizei>(*width), static_cast<GLsizei>(*height), GL_BGRA,
               GL_UNSIGNED_INT_8_8_8_8_REV, rows.data());
  // OpenGL returns the bottom row first, so rows are copied in reverse: in a 480-row frame, output
  // row 0 comes from row 479.
  for (UINT row = 0; row < *height; ++row) {
    std::memcpy(pixels + static_cast<size_t>(row) * *width,
                rows.data() + static_cast<size_t>(*height - 1 - row) * *width, *width * 4u);
  }
  return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

}  // namespace platform::d3d8
