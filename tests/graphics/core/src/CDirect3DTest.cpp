/*
 * Carries out one render run on a graphics card: it sets up a device, a font and a mesh, then
 * draws frames until the time is over or something ends the run early. The loop, the set-up
 * helpers and the caller share their state through the owner: errors, pauses and stops arrive
 * there, and the final result is written there. Each pass of the loop either handles the
 * once-a-second tick or a close, or draws one frame, or ends the run.
 */
#include "lumbro/CDirect3DTest.h"

#include "platform/mmtimer.h"
#include "trace/CCVeskTrace.h"

namespace lumbro {

namespace {

constexpr const char* kTest3D = "CDirect3DTest::Test3D";

// A threshold of 0 means no limit. The comparison is strict: with a threshold of 3 the third error
// is still allowed and the fourth passes it.
bool ThresholdPassed(const RenderOwner& owner) {
  return owner.error_threshold > 0 && owner.error_count > owner.error_threshold;
}

void TraceValue(const char* text, unsigned long value) {
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTest3D, "Internal", text, "%lu", value);
}

}  // namespace

void CDirect3DTest::Test3D(UINT row) {
  // The row's timer is the loop's own once-a-second tick, under the row's timer id.
  const UINT timer_id = row + 1;
  TraceValue("Test3D Timer ID:", timer_id);
  TraceValue("Test3D SetTimer ID:", timer_id);
  const int x = 20;
  const int y = TextLineY();
  // The same object can be run many times, so the per-run state is reset here. The window and the
  // mark that it was tried are kept, so repeated runs share one window.
  m_bQuit = false;
  m_dwFramesRendered = 0;
  bool ended_in_setup = false;
  if (!m_bWindowTried && m_Owner.on_screen) {
    m_bWindowTried = true;
    m_pWindow = platform::d3d8::RenderWindow::Create(kWindowTitle, kWindowWidth, kWindowHeight);
  }
  platform::d3d8::RenderWindow* window = m_pWindow.get();
  {
    // The order of these three matters: they are destroyed in reverse, so textures and fonts are
    // released before the device that made them.
    CD3DDevice device(m_Owner);
    CD3DStatistics stats(m_Owner);
    CD3DMesh mesh(m_Owner);
    bool ready = device.Create(window != nullptr ? window->Handle() : nullptr, m_uAdapter) == 0;
    if (ready) {
      m_pDevice = device.Device();
      D3DCAPS8 caps{};
      m_pDevice->GetDeviceCaps(&caps);
      // A null reference device draws nothing, so the loop must not start. The font and mesh are
      // still set up.
      if (caps.PrimitiveMiscCaps & D3DPMISCCAPS_NULLREFERENCE) {
        m_Owner.ReportD3DError(kErrorNullReference);
        m_bQuit = true;
      }
      stats.CreateFont(m_pDevice);
      ready = mesh.Load(m_pDevice, "zrkCube.x");
    }
    if (ready && window != nullptr)
      window->Show(m_Owner.visible);
    if (ready) {
      // The row's time starts now that a frame can be drawn: set-up on a busy machine must
      // never eat the time the card is given.
      m_Owner.FirstFrameCanBeDrawn();
      // A row whose time (or program) ended while this run was setting up has nothing to show.
      ended_in_setup = !m_Owner.running;
    }
    if (ready && !ended_in_setup) {
      // Both times are milliseconds of timeGetTime, so a duration of 2 puts the end 2000 ms ahead.
      DWORD next_tick = timeGetTime() + 1000;
      DWORD end_time = timeGetTime() + m_Owner.default_duration * 1000;
      while (!m_bQuit && !m_Owner.HandlerStopped()) {
        const DWORD now = timeGetTime();
        // The exchange consumes a posted close, so it ends one run only. A close posted before the
        // run began is still seen on the first pass.
        const bool close =
            m_bClosePosted.exchange(false) || (window != nullptr && window->CloseRequested());
        // The signed difference survives the wrap of the counter: with next_tick at 4294967290 and
        // now at 5 it is 11, so the tick is due.
        const bool timer = static_cast<LONG>(now - next_tick) >= 0;
        if (close || timer) {
          if (close) {
            m_bQuit = true;
            m_Owner.result = kResultStopped;
            m_Owner.abort = true;
          }
          if (timer) {
            next_tick = now + 1000;
            OnTimer(stats);
          }
          // A pause is looked for only on a tick or a close, so it can begin up to about a second
          // after it was asked for.
          if (m_Owner.HandlerPaused()) {
            TraceValue("EndTime of Direct3D test before pause is:", end_time);
            const DWORD before = timeGetTime();
            m_Owner.IsTestPaused();
            const DWORD pause = timeGetTime() - before;
            TraceValue("Direct3D test, pause Duration:", pause);
            // Paused time is given back: a 2 s run paused for 500 ms ends 2500 ms after it began.
            end_time += pause;
            TraceValue("EndTime of Direct3D test after pause is:", end_time);
          }
        } else if (static_cast<LONG>(now - end_time) < 0) {
          Render(m_pDevice, x, y, mesh, stats);
        } else {
          m_bQuit = true;
          m_Owner.result = kResultPassed;
          TraceValue("EndTime of Direct3D test is:", end_time);
        }
        if (!m_Owner.running || ThresholdPassed(m_Owner))
          break;
      }
      // Told before the block ends, so that releasing the mesh, font and device does not count as
      // rendering time.
      m_Owner.RenderingEnded();
    }
    if (stats.Seconds() > 0)
      m_Owner.average_fps = stats.FrameSum() / stats.Seconds();
    // A run that presented no frame has not tested the card, whatever else happened.
    if (ready && !ended_in_setup && m_dwFramesRendered == 0 && m_Owner.error_count == 0 &&
        !m_Owner.HandlerStopped() && !m_Owner.abort && m_Owner.result != kResultStopped) {
      // A duration of 0 also leads here, because the first pass already finds the end reached.
      m_Owner.ReportD3DError(kErrorNoFrames);
    }
    // The device is released with this block, so the borrowed pointer is dropped first.
    m_pDevice = nullptr;
  }
  // The order sets the precedence: stopped, then threshold, then errors, then passed. A stop wins
  // even when the error threshold was passed too.
  if (m_Owner.HandlerStopped() || m_Owner.result == kResultStopped || m_Owner.abort) {
    m_Owner.result = kResultStopped;
    gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTest3D, "Internal", "Direct3D test is stopped by Client",
                   "");
  } else if (ThresholdPassed(m_Owner)) {
    m_Owner.result = kResultThreshold;
  } else if (m_Owner.error_count > 0) {
    m_Owner.result = kResultErrors;
  } else {
    m_Owner.result = kResultPassed;
    if (!m_Owner.running && !m_Owner.abort) {
      gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTest3D, "Internal",
                     "Direct3D test is finished successfully", "");
    }
  }
}

void CDirect3DTest::OnTimer(const CD3DStatistics& stats) {
  if (stats.Seconds() > 0)
    m_Owner.average_fps = stats.FrameSum() / stats.Seconds();
}

void CDirect3DTest::Render(IDirect3DDevice8* device, int x, int y, CD3DMesh& mesh,
                           CD3DStatistics& stats) {
  device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
  if (SUCCEEDED(device->BeginScene())) {
    SetupMatrices(device, 500.0f, D3DXVECTOR3(0, 10, -20), D3DXVECTOR3(0, 0, 0), 0.0f);
    mesh.Render(device);
    // Counted before the text is drawn, so the FPS line shows a second that this very frame
    // completed.
    stats.CountFrame(timeGetTime());
    stats.DrawFPS(x, y);
    stats.DrawCard(x + 210, y);
    device->EndScene();
  }
  // Only a successful Present counts as a rendered frame, whereas the statistics count drawn
  // scenes.
  if (SUCCEEDED(device->Present(nullptr, nullptr, nullptr, nullptr)))
    ++m_dwFramesRendered;
}

void CDirect3DTest::SetupMatrices(IDirect3DDevice8* device, float divisor, const D3DXVECTOR3& eye,
                                  const D3DXVECTOR3& at, float up_x) {
  D3DXMATRIX world, view, projection;
  // The angle is in radians: with a divisor of 500 a full turn takes 2 * pi * 500, about 3142 ms,
  // whatever the frame rate.
  D3DXMatrixRotationY(&world, static_cast<float>(timeGetTime()) / divisor);
  device->SetTransform(D3DTS_WORLD, &world);
  D3DXVECTOR3 up(up_x, 1.0f, 0.0f);
  D3DXMatrixLookAtLH(&view, &eye, &at, &up);
  device->SetTransform(D3DTS_VIEW, &view);
  D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 4, 1.0f, 1.0f, 100.0f);
  device->SetTransform(D3DTS_PROJECTION, &projection);
}

}  // namespace lumbro
