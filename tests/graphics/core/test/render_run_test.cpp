#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "lumbro/CDirect3DTest.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

// Records the worker's error path the way the card test worker answers it.
class RecordingOwner : public lumbro::RenderOwner {
 public:
  void ReportD3DError(DWORD code) override {
    codes.push_back(code);
    ++error_count;
    if (code >= lumbro::kErrorInitialize && code <= lumbro::kErrorTextureFile)
      running = false;
  }
  void IsTestPaused() override {
    pauses_taken = true;
    if (test != nullptr) {
      UINT width = 0, height = 0;
      platform::d3d8::ReadPresentedFrame(test->Device(), &width, &height, nullptr, 0);
      frame.resize(static_cast<size_t>(width) * height);
      platform::d3d8::ReadPresentedFrame(test->Device(), &width, &height, frame.data(),
                                         static_cast<UINT>(frame.size()));
      frame_width = width;
    }
    std::this_thread::sleep_for(pause_length);
  }
  bool HandlerPaused() override { return pause && !pauses_taken; }
  bool HandlerStopped() override { return false; }
  std::string MediaDir() override { return media; }
  void FirstFrameCanBeDrawn() override {
    ++ready_calls;
    if (on_ready)
      on_ready();
  }

  std::vector<DWORD> codes;
  int ready_calls = 0;
  std::function<void()> on_ready;
  std::string media = LUMBRO_TEST_MEDIA;
  bool pause = false;
  bool pauses_taken = false;
  std::chrono::milliseconds pause_length{0};
  lumbro::CDirect3DTest* test = nullptr;
  std::vector<DWORD> frame;
  UINT frame_width = 0;
};

class RenderRun : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
    if (d3d == nullptr)
      GTEST_SKIP() << "no EGL device to render on";
    d3d->Release();
  }
};

TEST_F(RenderRun, TwoSecondsOfTheCubeWithAPauseThatMovesTheEnd) {
  RecordingOwner owner;
  owner.default_duration = 2;
  owner.pause = true;
  owner.pause_length = std::chrono::milliseconds(500);
  lumbro::CDirect3DTest test(owner);
  owner.test = &test;
  const auto start = std::chrono::steady_clock::now();
  test.Test3D(0);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(owner.codes.empty());
  EXPECT_EQ(owner.result, lumbro::kResultPassed);
  EXPECT_GT(test.FramesRendered(), 0u);
  // A whole second is counted between two frames more than a second apart; on a busy machine
  // a few slow frames may not span one.
  EXPECT_TRUE(owner.average_fps > 0 || test.FramesRendered() < 4) << test.FramesRendered();
  // The pause came after the first second and did not count toward the two seconds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  ASSERT_FALSE(owner.frame.empty());
  const size_t height = owner.frame.size() / owner.frame_width;
  EXPECT_NE(owner.frame[(height / 2) * owner.frame_width + owner.frame_width / 2] & 0xFFFFFF, 0u)
      << "the cube is in the middle of the frame";
}

TEST_F(RenderRun, MissingMediaFilesAreReported) {
  struct Case {
    const char* name;
    bool with_mesh;
    DWORD code;
  };
  for (const Case& c : {Case{"no mesh", false, lumbro::kErrorMeshFile},
                        Case{"no texture", true, lumbro::kErrorTextureFile}}) {
    const fs::path media = machine_root() / c.name;
    fs::create_directories(media);
    if (c.with_mesh)
      fs::copy_file(fs::path(LUMBRO_TEST_MEDIA) / "zrkCube.x", media / "zrkCube.x");
    RecordingOwner owner;
    owner.media = media.string() + "/";
    owner.default_duration = 1;
    lumbro::CDirect3DTest test(owner);
    test.Test3D(0);
    EXPECT_EQ(owner.codes, std::vector<DWORD>{c.code}) << c.name;
    EXPECT_EQ(owner.result, lumbro::kResultErrors) << c.name;
    EXPECT_EQ(test.FramesRendered(), 0u) << c.name;
    EXPECT_FALSE(owner.running) << c.name;
  }
}

TEST_F(RenderRun, ClosingTheWindowStopsTheRun) {
  RecordingOwner owner;
  owner.default_duration = 30;
  lumbro::CDirect3DTest test(owner);
  test.PostClose();
  test.Test3D(0);
  EXPECT_EQ(owner.result, lumbro::kResultStopped);
  EXPECT_TRUE(owner.abort);
  EXPECT_TRUE(owner.codes.empty());
}

TEST_F(RenderRun, ARunWithoutFramesIsAnError) {
  RecordingOwner owner;
  owner.default_duration = 0;
  lumbro::CDirect3DTest test(owner);
  test.Test3D(0);
  EXPECT_EQ(test.FramesRendered(), 0u);
  EXPECT_EQ(owner.codes, std::vector<DWORD>{lumbro::kErrorNoFrames});
  EXPECT_EQ(owner.result, lumbro::kResultErrors);
}

// The run says when its first frame can be drawn; a row whose time (or program) ended while
// the run was still setting up has rendered nothing and that is no fault of the card.
TEST_F(RenderRun, ARowEndedDuringTheSetUpIsNoFinding) {
  RecordingOwner owner;
  owner.default_duration = 1;
  owner.on_ready = [&] { owner.running = false; };
  lumbro::CDirect3DTest test(owner);
  test.Test3D(0);
  EXPECT_EQ(owner.ready_calls, 1);
  EXPECT_TRUE(owner.codes.empty());
  EXPECT_EQ(owner.result, lumbro::kResultPassed);
}

// A device whose every Present fails renders no frame: the run fails with 0xD0C.
TEST_F(RenderRun, AFaultyDeviceFails) {
  struct Fault {
    Fault() { platform::d3d8::InjectPresentFault(true); }
    ~Fault() { platform::d3d8::InjectPresentFault(false); }
  } fault;
  RecordingOwner owner;
  owner.default_duration = 1;
  lumbro::CDirect3DTest test(owner);
  test.Test3D(0);
  EXPECT_EQ(test.FramesRendered(), 0u);
  EXPECT_EQ(owner.codes, std::vector<DWORD>{lumbro::kErrorNoFrames});
  EXPECT_EQ(owner.result, lumbro::kResultErrors);
}

}  // namespace
