// The records kept for want of room, and their writes once there is room.
#include "toolclient/RecordBacklog.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "framework_trace.h"
#include "platform/error.h"
#include "platform/wmi/status.h"

namespace toolclient {

namespace {

constexpr const char* kFn = "CThreadInfo::WriteKeptRecords";

}  // namespace

bool IsOutOfRoom(HRESULT hr) {
  return hr == WBEM_E_OUT_OF_DISK_SPACE || hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

RecordBacklog& RecordBacklog::Instance() {
  // Never destroyed: a program that ends without writing what it kept must not release the
  // connections of its kept records after it left COM.
  static RecordBacklog* const backlog = new RecordBacklog;
  return *backlog;
}

void RecordBacklog::Keep(Write write) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.push_back(std::move(write));
}

std::size_t RecordBacklog::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

std::size_t RecordBacklog::WriteKept() {
  // The writes run without the lock: a write may keep another, and other threads keep theirs
  // meanwhile.
  std::deque<Write> pass;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pass.swap(kept_);
    last_try_ = std::chrono::steady_clock::now();
  }
  std::deque<Write> still;
  bool room = true;
  for (Write& write : pass) {
    // Past the first that finds no room the others wait too: they are written in the order
    // they were kept.
    const HRESULT hr = room ? write() : WBEM_E_OUT_OF_DISK_SPACE;
    if (IsOutOfRoom(hr)) {
      room = false;
      still.push_back(std::move(write));
    } else if (FAILED(hr)) {
      detail::Trace(1, kFn, "Internal", "A kept record could not be written: ", "0x%08X",
                    static_cast<unsigned>(hr));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // What was kept meanwhile comes after what waited before it.
  for (Write& write : kept_)
    still.push_back(std::move(write));
  kept_.swap(still);
  return kept_.size();
}

void RecordBacklog::WriteKeptNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.empty() ||
        std::chrono::steady_clock::now() - last_try_ < std::chrono::milliseconds(kRetryMs))
      return;
  }
  WriteKept();
}

bool RecordBacklog::WriteKeptWithin(DWORD bound_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    const std::size_t left = WriteKept();
    if (left == 0)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      detail::Trace(1, kFn, "Internal", "Records not written for want of room: ", "%zu", left);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

void RecordBacklog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
}

bool WriteKeptRecords() {
  RecordBacklog& backlog = RecordBacklog::Instance();
  if (backlog.WriteKept() == 0)
    return true;
  detail::Trace(2, kFn, "Internal", "Waiting for room to write the kept records: ", "%zu",
                backlog.Size());
  std::fprintf(stderr, "waiting for room on the disk to write %zu test records\n", backlog.Size());
  return backlog.WriteKeptWithin(RecordBacklog::kEndWaitMs);
}

}  // namespace toolclient
