// The events a backend raises, kept for a test to wait for and look at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keelwatch/Backend.h"

namespace keelwatch::testing {

class EventRecorder {
 public:
  using Event = std::pair<SipHeader, std::string>;

  // Subscribes to `backend`'s events; the backend's StopEvents ends it.
  void Start(IBackend& backend) {
    backend.StartEvents([this](const SipHeader& header, const std::string& data) {
      std::lock_guard lock(m_Mutex);
      m_Events.emplace_back(header, data);
      m_Added.notify_all();
    });
  }

  // True when `count` events have come within thirty seconds.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(m_Mutex);
    return m_Added.wait_for(lock, std::chrono::seconds(30),
                            [&] { return m_Events.size() >= count; });
  }

  std::vector<Event> Events() {
    std::lock_guard lock(m_Mutex);
    return m_Events;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Added;
  std::vector<Event> m_Events;
};

}  // namespace keelwatch::testing
