/*
 * Finds the EGL devices that can render and presents them as Direct3D 8 adapters. The probe runs
 * once per process and yields at most one software renderer plus a list of hardware render nodes.
 * Each attached display is then matched to one of these, afresh on every query, so adapter numbers
 * follow display changes made in this process. CreateDevice checks the request, picks the EGL
 * display for the adapter and device type, and leaves the rest to GlDevice.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "display_cards.h"
#include "gl_device.h"

#ifndef EGL_DRM_RENDER_NODE_FILE_EXT
#define EGL_DRM_RENDER_NODE_FILE_EXT 0x3377
#endif

namespace platform::d3d8 {

namespace {

// The size GetAdapterDisplayMode reports for whichever adapter is asked about; atomic because
// SetVirtualDisplayMode may run on another thread and no lock is taken.
std::atomic<UINT> virtual_width{1024};
std::atomic<UINT> virtual_height{768};

// One EGL device: the software rasteriser, or a render node with a hardware driver.
struct EglAdapter {
  EGLDeviceEXT device = EGL_NO_DEVICE_EXT;
  EGLDisplay display = EGL_NO_DISPLAY;
  bool software = false;
  std::string render_node;
  std::string driver;
};

// Matches whole words only: a hit must start the list or follow a space, and end at a space or the
// terminator. Searching for "EGL_EXT_device_drm" therefore does not hit
// "EGL_EXT_device_drm_render_node". A null list counts as having no extensions.
bool HasExtension(const char* list, const char* name) {
  if (list == nullptr)
    return false;
  const size_t length = std::strlen(name);
  for (const char* p = std::strstr(list, name); p != nullptr; p = std::strstr(p + 1, name)) {
    if ((p == list || p[-1] == ' ') && (p[length] == ' ' || p[length] == '\0'))
      return true;
  }
  return false;
}

// EGL displays live for the process: terminating one would end every context on it, and
// several devices (and threads) share them.
struct EglDevices {
  std::vector<EglAdapter> hardware;
  EglAdapter software;
};

// The function-local static makes the probe run once even when several threads arrive together. On
// an early return the result is empty, and software.display stays EGL_NO_DISPLAY, which the
// callers read as "no software renderer".
const EglDevices& Devices() {
  static EglDevices devices = [] {
    EglDevices found;
    auto query_devices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (query_devices == nullptr || query_string == nullptr)
      return found;
    EGLDeviceEXT list[16];
    EGLint count = 0;
    if (!query_devices(16, list, &count))
      return found;
    for (EGLint i = 0; i < count; ++i) {
      EglAdapter adapter;
      adapter.device = list[i];
      const char* extensions = query_string(list[i], EGL_EXTENSIONS);
      adapter.software = HasExtension(extensions, "EGL_MESA_device_software");
      if (!adapter.software && HasExtension(extensions, "EGL_EXT_device_drm_render_node")) {
        const char* node = query_string(list[i], EGL_DRM_RENDER_NODE_FILE_EXT);
        if (node != nullptr)
          adapter.render_node = node;
      }
      // A hardware device without a render node cannot be matched to a display's card, so it is
      // dropped before its display is opened.
      if (!adapter.software && adapter.render_node.empty())
        continue;
      adapter.display = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, list[i], nullptr);
      EGLint major = 0, minor = 0;
      if (adapter.display == EGL_NO_DISPLAY || !eglInitialize(adapter.display, &major, &minor)) {
        continue;
      }
      const char* display_extensions = eglQueryString(adapter.display, EGL_EXTENSIONS);
      if (!HasExtension(display_extensions, "EGL_KHR_surfaceless_context") ||
          !HasExtension(display_extensions, "EGL_KHR_no_config_context")) {
        continue;
      }
      if (adapter.software) {
        adapter.driver = "llvmpipe";
        // A later software device replaces an earlier one, while hardware devices keep EGL's
        // order; that order matters because the first becomes the fallback in DisplayAdapters.
        found.software = adapter;
      } else {
        adapter.driver = adapter.render_node;
        found.hardware.push_back(adapter);
      }
    }
    return found;
  }();
  return devices;
}

// Direct3D offers one adapter per display of the desktop, in display order, as the display
// devices list them: each renders on the EGL device of the display's card (its render node),
// a card without one on the first hardware device, a machine without any in software.
std::vector<const EglAdapter*> DisplayAdapters() {
  // The returned pointers lead into the static of Devices() and so outlive the vector. Two
  // displays on one card give two entries with the same pointer. The list is empty when EGL
  // offered nothing usable or no display is attached.
  const auto& devices = Devices();
  std::vector<const EglAdapter*> adapters;
  const EglAdapter* fallback = !devices.hardware.empty() ? &devices.hardware.front()
                               : devices.software.display != EGL_NO_DISPLAY ? &devices.software
                                                                            : nullptr;
  if (fallback == nullptr)
    return adapters;
  for (const std::string& card : DesktopDisplayCards()) {
    const EglAdapter* chosen = fallback;
    for (const EglAdapter& a : devices.hardware) {
      // An empty card is the virtual display; without this test it would equal the empty result
      // for a render node that sysfs does not know.
      if (!card.empty() && RenderNodeDevice(a.render_node) == card) {
        chosen = &a;
        break;
      }
    }
    adapters.push_back(chosen);
  }
  return adapters;
}

class Direct3D final : public RefCounted<IDirect3D8> {
 public:
  UINT GetAdapterCount() override { return static_cast<UINT>(DisplayAdapters().size()); }

  HRESULT GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER8* id) override {
    const EglAdapter* a = Adapter(adapter);
    if (a == nullptr || id == nullptr)
      return D3DERR_INVALIDCALL;
    *id = D3DADAPTER_IDENTIFIER8{};
    std::snprintf(id->Driver, sizeof id->Driver, "%s", a->driver.c_str());
    std::snprintf(id->Description, sizeof id->Description, "%s",
                  a->software ? "Software rasterizer" : a->render_node.c_str());
    return D3D_OK;
  }

  HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override {
    if (Adapter(adapter) == nullptr || mode == nullptr)
      return D3DERR_INVALIDCALL;
    *mode = D3DDISPLAYMODE{virtual_width.load(), virtual_height.load(), 60, D3DFMT_X8R8G8B8};
    return D3D_OK;
  }

  HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS8* caps) override {
    if (DeviceAdapter(adapter, type) == nullptr || caps == nullptr)
      return D3DERR_NOTAVAILABLE;
    *caps = D3DCAPS8{};
    caps->DeviceType = type;
    caps->AdapterOrdinal = adapter;
    caps->PrimitiveMiscCaps = D3DPMISCCAPS_CULLCW | D3DPMISCCAPS_CULLCCW;
    return D3D_OK;
  }

  HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window, DWORD flags,
                       D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice8** device) override {
    if (parameters == nullptr || device == nullptr)
      return D3DERR_INVALIDCALL;
    *device = nullptr;
    // A windowed device without a window of its own presents into its focus window.
    if (parameters->hDeviceWindow == nullptr)
      parameters->hDeviceWindow = focus_window;
    // By here the caller's structure may already hold the focus window, even if a check below
    // refuses the call.
    const DWORD processing =
        flags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING |
                 D3DCREATE_MIXED_VERTEXPROCESSING);
    // Exactly one processing flag must be set. The expression n & (n - 1) clears the lowest set
    // bit: binary 0100 gives 0 and passes, 0110 gives 0100 and is refused.
    if (processing == 0 || (processing & (processing - 1)) != 0)
      return D3DERR_INVALIDCALL;
    if (parameters->BackBufferWidth == 0 || parameters->BackBufferHeight == 0 ||
        parameters->BackBufferWidth > 16384 || parameters->BackBufferHeight > 16384) {
      return D3DERR_INVALIDCALL;
    }
    const EglAdapter* a = DeviceAdapter(adapter, type);
    if (a == nullptr)
      return D3DERR_NOTAVAILABLE;
    // Starts as a failure, so the call does not report success unless Create writes another
    // result.
    HRESULT result = D3DERR_NOTAVAILABLE;
    *device = GlDevice::Create(a->display, type, adapter, *parameters, &result);
    return result;
  }

 private:
  // Rebuilds the list on each call, so an index is checked against the displays attached now; an
  // index past the end gives null.
  static const EglAdapter* Adapter(UINT adapter) {
    const std::vector<const EglAdapter*> adapters = DisplayAdapters();
    return adapter < adapters.size() ? adapters[adapter] : nullptr;
  }

  // HAL needs the adapter's hardware; REF renders in software whatever the adapter.
  static const EglAdapter* DeviceAdapter(UINT adapter, D3DDEVTYPE type) {
    // The adapter is looked up before the type is considered, so REF also needs a valid index. HAL
    // on an adapter that fell back to software gives null, which CreateDevice and GetDeviceCaps
    // report as not available.
    const EglAdapter* a = Adapter(adapter);
    if (a == nullptr)
      return nullptr;
    const auto& software = Devices().software;
    if (type == D3DDEVTYPE_HAL)
      return a->software ? nullptr : a;
    if (type == D3DDEVTYPE_REF)
      return software.display != EGL_NO_DISPLAY ? &software : nullptr;
    return nullptr;
  }
};

}  // namespace

void SetVirtualDisplayMode(UINT width, UINT height) {
  virtual_width = width;
  virtual_height = height;
}

HRESULT ReadPresentedFrame(IDirect3DDevice8* device, UINT* width, UINT* height,
                           DWORD* pixels_or_null, UINT capacity) {
  if (device == nullptr)
    return D3DERR_INVALIDCALL;
  // The cast is unchecked: the device must be one that CreateDevice made.
  return static_cast<GlDevice*>(device)->ReadFrame(width, height, pixels_or_null, capacity);
}

}  // namespace platform::d3d8

IDirect3D8* Direct3DCreate8(UINT sdk_version) {
  if (sdk_version != D3D_SDK_VERSION)
    return nullptr;
  auto* direct3d = new platform::d3d8::Direct3D();
  // With no adapter the new object is given back through its reference count, so a caller that
  // receives an object had at least one adapter at that moment.
  if (direct3d->GetAdapterCount() == 0) {
    direct3d->Release();
    return nullptr;
  }
  return direct3d;
}
