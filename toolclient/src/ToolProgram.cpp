// The program-wide settings and status of the framework.
#include "toolclient/ToolProgram.h"

#include <cstdio>

#include "platform/module.h"
#include "platform/sync.h"

namespace toolclient {

namespace {

void PresentOnStderr(const char* caption, const char* text) {
  // Null pointers are printed as empty text, since passing null for %s is undefined.
  std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
}

HANDLE NewQuitEvent() {
  // Manual reset, initially unset: once set it stays set, so every poll sees the quit. With
  // automatic reset the first successful wait would use it up.
  return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

}  // namespace

ToolProgram& ToolProgram::Instance() {
  static ToolProgram program;
  return program;
}

ToolProgram::ToolProgram() : quit_event_(NewQuitEvent()) {}

void ToolProgram::SetProfile(const ToolProfile& profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  profile_ = profile;
}

ToolProfile ToolProgram::Profile() const {
  // The copy is made under the lock, so the caller can use it without holding anything.
  std::lock_guard<std::mutex> lock(mutex_);
  return profile_;
}

void ToolProgram::SetTestName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  test_name_ = name;
}

std::string ToolProgram::TestName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return test_name_;
}

void ToolProgram::SetProgramFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  program_folder_ = folder;
}

std::filesystem::path ToolProgram::ProgramFolder() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A folder set by SetProgramFolder wins; otherwise it is worked out from the program file at
    // each call, outside the lock.
    if (!program_folder_.empty())
      return program_folder_;
  }
  std::string file = platform::ModuleFilePath(nullptr);
  return std::filesystem::path(file).parent_path();
}

void ToolProgram::SetMainWindow(CloseRequest close) {
  bool deliver = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_ = std::move(close);
    // A close requested before there was a window is delivered once, to the first non-empty
    // handler set.
    deliver = close_ && close_pending_;
    if (deliver)
      close_pending_ = false;
    close = close_;
  }
  // Called after the lock is released, because the handler may call back into this object and
  // std::mutex cannot be locked twice by one thread.
  if (deliver)
    close();
}

// Returns true when a handler was called, and false when the request was only remembered for
// SetMainWindow.
bool ToolProgram::PostCloseToMainWindow() {
  CloseRequest close;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close = close_;
    if (!close) {
      close_pending_ = true;
      return false;
    }
  }
  close();
  return true;
}

void ToolProgram::ForgetPendingClose() {
  std::lock_guard<std::mutex> lock(mutex_);
  close_pending_ = false;
}

void ToolProgram::SetMessagePresenter(MessagePresenter presenter) {
  std::lock_guard<std::mutex> lock(mutex_);
  presenter_ = presenter;
}

void ToolProgram::ShowMessage(const char* caption, const char* text) {
  MessagePresenter presenter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    presenter = presenter_ != nullptr ? presenter_ : PresentOnStderr;
  }
  // The presenter runs without the lock, so a message box that stays open does not block the other
  // users of this object.
  presenter(caption, text);
}

void ToolProgram::Quit() {
  if (quit_event_)
    SetEvent(quit_event_.Get());
}

bool ToolProgram::IsQuitting() const {
  // A wait of 0 ms only polls, and the quit stays visible afterwards. Without an event the answer
  // is false.
  return quit_event_ && WaitForSingleObject(quit_event_.Get(), 0) == WAIT_OBJECT_0;
}

void ToolProgram::Reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    profile_ = ToolProfile{};
    test_name_.clear();
    program_folder_.clear();
    close_ = nullptr;
    close_pending_ = false;
    presenter_ = nullptr;
  }
  error_seen_.store(false);
  finished_.store(false);
  end_reason_.store(0);
  tool_id_.store(0);
  // The fresh, unset event ends the quit state. mutex_ does not cover this handle, so Reset
  // belongs to a time when no client thread is polling IsQuitting.
  quit_event_.Reset(NewQuitEvent());
}

}  // namespace toolclient
