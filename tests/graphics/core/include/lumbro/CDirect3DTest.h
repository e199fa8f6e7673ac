// One render run on one adapter: the rotating textured cube with the frame rate and the card's
// names drawn into it, for the owner's default duration. The render window is a message queue
// of its own: a close request and the once-a-second timer arrive there. On a display it is a
// window of the desktop, shown or hidden as the owner says, whose close button stops the run;
// elsewhere the run renders off-screen.
#pragma once

#include <atomic>
#include <memory>

#include "lumbro/D3DCompanions.h"
#include "lumbro/RenderOwner.h"
#include "platform/render_window.h"

namespace lumbro {

class CDirect3DTest {
 public:
  explicit CDirect3DTest(RenderOwner& owner) : m_Owner(owner) {}

  void SetAdapter(UINT adapter) { m_uAdapter = adapter; }
  // The whole run on the owner's thread; `row` is the adapter's list row.
  void Test3D(UINT row);
  // From any thread: the render window was closed.
  void PostClose() { m_bClosePosted = true; }

  // Frames rendered in the last run (every presented frame).
  DWORD FramesRendered() const { return m_dwFramesRendered; }
  // For tests: the device of the run in progress (valid until Test3D returns).
  IDirect3DDevice8* Device() const { return m_pDevice; }
  // The render window on the desktop (made by the first run); null off-screen.
  platform::d3d8::RenderWindow* Window() const { return m_pWindow.get(); }

 private:
  void Render(IDirect3DDevice8* device, int x, int y, CD3DMesh& mesh, CD3DStatistics& stats);
  void SetupMatrices(IDirect3DDevice8* device, float divisor, const D3DXVECTOR3& eye,
                     const D3DXVECTOR3& at, float up_x);
  void OnTimer(const CD3DStatistics& stats);

  // The render window's title and its size: 393 by 281 units of the dialog font.
  static constexpr const char* kWindowTitle = "Direct3D test";
  static constexpr UINT kWindowWidth = 590;
  static constexpr UINT kWindowHeight = 457;

  RenderOwner& m_Owner;
  // Lives as long as the test, across its runs; destroyed after the last run's device.
  std::unique_ptr<platform::d3d8::RenderWindow> m_pWindow;
  bool m_bWindowTried = false;
  UINT m_uAdapter = 0;
  std::atomic<bool> m_bClosePosted{false};
  bool m_bQuit = false;
  DWORD m_dwFramesRendered = 0;
  IDirect3DDevice8* m_pDevice = nullptr;
};

}  // namespace lumbro
