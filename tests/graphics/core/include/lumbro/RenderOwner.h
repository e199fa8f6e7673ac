// What the render test reads and writes in the card test worker that owns it: run flags, error
// counts, the result and frame rate, the card's names, and the worker's error path and pause.
#pragma once

#include <atomic>
#include <string>

#include "platform/types.h"

namespace lumbro {

// Results of a render run (the owner's result).
inline constexpr DWORD kResultPassed = 0x900;
inline constexpr DWORD kResultStopped = 0xD01;
inline constexpr DWORD kErrorInitialize = 0xD02;
inline constexpr DWORD kErrorCreateDevice = 0xD03;
inline constexpr DWORD kErrorZBuffer = 0xD04;
inline constexpr DWORD kErrorAmbient = 0xD05;
inline constexpr DWORD kErrorNullReference = 0xD06;
inline constexpr DWORD kErrorMediaFolder = 0xD07;
inline constexpr DWORD kErrorMeshFile = 0xD08;
inline constexpr DWORD kErrorTextureFile = 0xD09;
inline constexpr DWORD kResultErrors = 0xD0A;
inline constexpr DWORD kResultThreshold = 0xD0B;
// A run that ended without error but rendered no frame.
inline constexpr DWORD kErrorNoFrames = 0xD0C;

class RenderOwner {
 public:
  virtual ~RenderOwner() = default;

  // The worker's error path: counts, logs and, for the render test's codes, clears running.
  virtual void ReportD3DError(DWORD code) = 0;
  // Blocks while the test handler has paused the program.
  virtual void IsTestPaused() = 0;
  virtual bool HandlerPaused() = 0;
  virtual bool HandlerStopped() = 0;
  // The Media folder with its trailing slash; empty when it cannot be found.
  virtual std::string MediaDir() = 0;
  // The device and the mesh are ready: the run's first frame can be drawn now.
  virtual void FirstFrameCanBeDrawn() {}
  // The run has drawn its last frame; what follows is tear-down.
  virtual void RenderingEnded() {}

  std::atomic<bool> running{true};
  std::atomic<bool> abort{false};
  // The render window is shown (else hidden); it exists only where the program runs on a
  // display (on_screen), else the run renders off-screen.
  std::atomic<bool> visible{false};
  std::atomic<bool> on_screen{false};
  std::atomic<DWORD> default_duration{30};  // seconds
  std::atomic<DWORD> error_count{0};
  std::atomic<DWORD> error_threshold{10};
  std::atomic<DWORD> result{0};
  std::atomic<DWORD> average_fps{0};
  std::string card_name;
  std::string display_name;
};

}  // namespace lumbro
