// Multimedia timers: one thread per running timer, so that the ticks of one timer run in order
// and a slow tick of one timer never holds up another.
#include "platform/mmtimer.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/sync.h"

namespace platform::sync {
namespace {

// Runs a function after a delay, once or repeatedly, and builds the multimedia timer calls on
// that. timeSetEvent turns its arguments into one tick function, StartTimer wraps it in a task,
// and the registry gives the task an id and a thread that sleeps until the tick is due. The
// registry's lock guards the id table, while each task's own lock guards its stop flag. That lets
// Stop be called from another thread or from inside the tick.
constexpr UINT kLongestDelayMs = 1000000;

struct TimerTask {
  UINT id = 0;
  std::chrono::milliseconds delay{};
  bool periodic = false;
  std::function<void(UINT)> tick;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;  // set under the registry's lock
};

class TimerRegistry {
 public:
  UINT Start(std::shared_ptr<TimerTask> task) {
    std::lock_guard lock(mutex_);
    // Zero means failure to callers, so it is skipped when the counter wraps past 4294967295, as
    // are ids still in the table.
    do {
      task->id = next_id_++;
    } while (task->id == 0 || tasks_.count(task->id) != 0);
    try {
      task->thread = std::thread(&TimerRegistry::Run, this, task);
    } catch (const std::system_error&) {
      return 0;
    }
    // The registry lock is held from before the thread starts until here, so even a one-shot that
    // fires at once finds its entry when it reaches Finished.
    tasks_.emplace(task->id, task);
    return task->id;
  }

  bool Stop(UINT id) {
    std::shared_ptr<TimerTask> task;
    {
      std::lock_guard lock(mutex_);
      auto it = tasks_.find(id);
      if (it == tasks_.end())
        return false;
      task = std::move(it->second);
      tasks_.erase(it);
    }
    {
      std::lock_guard lock(task->mutex);
      task->stopping = true;
    }
    task->wake.notify_all();
    // From inside its own tick the thread cannot be joined; it ends when the tick returns.
    if (task->thread.get_id() == std::this_thread::get_id()) {
      task->thread.detach();
    } else {
      // Joining means no tick runs after Stop returns, so the caller must not hold a lock the tick
      // needs.
      task->thread.join();
    }
    return true;
  }

 private:
  void Run(std::shared_ptr<TimerTask> task) {
    auto due = std::chrono::steady_clock::now() + task->delay;
    for (;;) {
      {
        std::unique_lock lock(task->mutex);
        // The result is the stop flag, even on a timeout, so a stop set before the due time is
        // checked wins over the tick.
        if (task->wake.wait_until(lock, due, [&] { return task->stopping; }))
          return;
      }
      task->tick(task->id);
      if (!task->periodic) {
        Finished(task);
        return;
      }
      // Counting from the due time keeps the tick's own duration from adding drift. With a delay
      // of 10 ms, a tick running from 10 to 35 moves due to 20, which is past, so the next tick
      // comes at 35 and the missed ones are dropped.
      due += task->delay;
      auto now = std::chrono::steady_clock::now();
      if (due < now)
        due = now;
    }
  }

  // A one-shot timer leaves the table by itself, unless a Stop has already taken it out and is
  // joining this thread.
  void Finished(const std::shared_ptr<TimerTask>& task) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task->id);
    // Comparing the task as well as the id protects a newer timer that was given the same id after
    // the counter wrapped.
    if (it == tasks_.end() || it->second != task)
      return;
    tasks_.erase(it);
    task->thread.detach();
  }

  std::mutex mutex_;
  std::unordered_map<UINT, std::shared_ptr<TimerTask>> tasks_;
  UINT next_id_ = 1;
};

TimerRegistry& Registry() {
  static TimerRegistry* registry = new TimerRegistry;  // timer threads may outlive static exit
  return *registry;
}

std::mutex g_period_mutex;
// Open timeBeginPeriod calls per period; they only check that each timeEndPeriod has a partner and
// do not affect how timers tick.
std::map<UINT, unsigned> g_periods;

}  // namespace

UINT StartTimer(std::chrono::milliseconds delay, bool periodic, std::function<void(UINT)> tick) {
  if (delay.count() <= 0 || !tick)
    return 0;
  auto task = std::make_shared<TimerTask>();
  task->delay = delay;
  task->periodic = periodic;
  task->tick = std::move(tick);
  return Registry().Start(std::move(task));
}

bool StopTimer(UINT id) {
  return Registry().Stop(id);
}

}  // namespace platform::sync

MMRESULT timeBeginPeriod(UINT period) {
  if (period < 1 || period > platform::sync::kLongestDelayMs)
    return TIMERR_NOCANDO;
  std::lock_guard lock(platform::sync::g_period_mutex);
  ++platform::sync::g_periods[period];
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period) {
  std::lock_guard lock(platform::sync::g_period_mutex);
  auto it = platform::sync::g_periods.find(period);
  if (it == platform::sync::g_periods.end())
    return TIMERR_NOCANDO;
  if (--it->second == 0)
    platform::sync::g_periods.erase(it);
  return TIMERR_NOERROR;
}

MMRESULT timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT eventType) {
  if (delay < 1 || delay > platform::sync::kLongestDelayMs || callback == nullptr)
    return 0;
  std::function<void(UINT)> tick;
  if ((eventType & TIME_CALLBACK_EVENT_SET) != 0) {
    // With either event flag the callback argument carries an event handle, which must stay open
    // while the timer can still tick.
    HANDLE event = reinterpret_cast<HANDLE>(callback);
    tick = [event](UINT) { SetEvent(event); };
  } else if ((eventType & TIME_CALLBACK_EVENT_PULSE) != 0) {
    HANDLE event = reinterpret_cast<HANDLE>(callback);
    tick = [event](UINT) { PulseEvent(event); };
  } else {
    tick = [callback, user](UINT id) { callback(id, 0, user, 0, 0); };
  }
  return platform::sync::StartTimer(std::chrono::milliseconds(delay),
                                    (eventType & TIME_PERIODIC) != 0, std::move(tick));
}

MMRESULT timeKillEvent(UINT timerId) {
  return platform::sync::StopTimer(timerId) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

DWORD timeGetTime() {
  return GetTickCount();
}
