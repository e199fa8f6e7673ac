// Work that waits on another process (a WMI call the service or a handler answers, a report
// read from root\cimv2) runs beside the window thread: while it waits, the window thread goes
// on painting, moving the activity signs and serving its timers and posted calls, so that the
// windows draw at once and answer the window system. The user's input waits until the work has
// returned (it is served then), so that no click starts anything in between.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrel {

// True while the window thread waits for work of RunBesideWindow.
bool WindowThreadWaiting();

// Runs `action` on the window thread once no work of RunBesideWindow is waited for any more
// (at once, from the event loop, when none is).
void WhenWindowThreadFree(std::function<void()> action);

// Runs `work` on a thread of its own and serves the window thread until it has returned. Off
// the window thread, or without an application, the work runs at once on the calling thread.
void RunBesideWindowThread(const std::function<void()>& work);

// The same for work with a result.
template <typename Work>
auto RunBesideWindow(Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  if constexpr (std::is_void_v<Result>) {
    RunBesideWindowThread(std::forward<Work>(work));
  } else {
    std::optional<Result> result;
    RunBesideWindowThread([&] { result.emplace(work()); });
    return std::move(*result);
  }
}

}  // namespace ostrel
