// The device window of a render run: a top-level window on the desktop's X display (also on a
// Wayland desktop, through its X server) that shows what a windowed device presents into it,
// scaled to the window. Everything of one window happens on the thread that made it: it has a
// connection of its own to the display, and its events are read there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/d3d8.h"

namespace platform::d3d8 {

class RenderWindow {
 public:
  // Null when there is no display to show it on (no DISPLAY, or it cannot be opened).
  static std::unique_ptr<RenderWindow> Create(const std::string& title, UINT width, UINT height);
  // The window behind a device's window handle; null for a handle that is no render window.
  static RenderWindow* FromHandle(HWND window);
  ~RenderWindow();
  RenderWindow(const RenderWindow&) = delete;
  RenderWindow& operator=(const RenderWindow&) = delete;

  HWND Handle() { return reinterpret_cast<HWND>(this); }
  UINT Width() const { return width_; }
  UINT Height() const { return height_; }

  // Shown (mapped) on the desktop, or hidden: a hidden window is drawn into by nobody.
  void Show(bool shown);
  bool Shown() const { return shown_; }
  // Reads the window's events; true once the desktop asked for the window to close (its close
  // button), and again at every later call.
  bool CloseRequested();
  // One frame of the window's size, 0xAARRGGBB pixels, top row first.
  void Draw(const std::uint32_t* argb);

 private:
  struct Connection;
  RenderWindow(std::unique_ptr<Connection> connection, UINT width, UINT height);
  void PutFrame();

  std::unique_ptr<Connection> connection_;
  UINT width_;
  UINT height_;
  bool shown_ = false;
  bool close_requested_ = false;
  // The last frame drawn, kept to paint the window again when the desktop uncovers it.
  std::vector<std::uint32_t> frame_;
};

}  // namespace platform::d3d8
