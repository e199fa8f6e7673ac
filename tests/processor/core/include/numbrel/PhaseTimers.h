// What a processor stress worker waits on: its pause timer (timerfd, auto-reset: a wait consumes
// the expiry), the end of its load phase (a deadline on the coarse monotonic clock) and the
// program's quit event (eventfd, manual-reset, with a flag beside it). The idle phase blocks in
// poll(), so that it uses no processor time; the load phase looks at the deadline and the flag
// after every pass, which costs no system call, so that the phase stays in user time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace numbrel {

// A file descriptor owned from the line it is made.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : m_nFd(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return m_nFd; }
  bool valid() const { return m_nFd >= 0; }

 private:
  int m_nFd;
};

// The program's quit event: set once at the end, seen by every worker.
class QuitEvent {
 public:
  QuitEvent();
  bool Valid() const { return m_Fd.valid(); }
  void Set();
  // Reads the flag: no system call, for the load phase's test after every pass.
  bool IsSet() const { return m_bSet.load(std::memory_order_acquire); }
  // True when the event is set within `timeout` (negative: no limit).
  bool Wait(std::chrono::milliseconds timeout) const;
  int fd() const { return m_Fd.get(); }

 private:
  OwnedFd m_Fd;
  std::atomic<bool> m_bSet{false};
};

// The one-shot end of a load phase. The coarse monotonic clock is read from the vDSO whatever
// the clock source, so a test after every pass stays in user time; its resolution (a few
// milliseconds) is far below any load phase worth running.
class PhaseDeadline {
 public:
  // The coarse monotonic clock in nanoseconds.
  static std::int64_t Now();
  // Due `due_ms` from now; 0 is due at once, so the phase runs one pass.
  void Arm(std::uint64_t due_ms);
  bool Passed() const { return PassedAt(Now()); }
  // One clock read serves several deadlines.
  bool PassedAt(std::int64_t now) const { return now >= m_nDueNs; }

 private:
  std::int64_t m_nDueNs = 0;
};

class PhaseTimer {
 public:
  PhaseTimer();
  bool Valid() const { return m_Fd.valid(); }
  // Due `due_ms` from now and then every `period_ms` (0: once). Milliseconds are widened before
  // they become nanoseconds, and a due time of 0 becomes the smallest positive one, so that the
  // timer fires at once instead of being disarmed.
  bool Arm(std::uint64_t due_ms, std::uint64_t period_ms);
  // The time until the next expiry, in milliseconds (0 when disarmed).
  std::uint64_t DueInMs() const;
  // Polls without waiting; an expiry is consumed.
  bool Signalled();
  // Waits until the timer expires (true, the expiry consumed) or `quit` is set (false).
  bool WaitOrQuit(const QuitEvent& quit);
  int fd() const { return m_Fd.get(); }

 private:
  void Consume();
  OwnedFd m_Fd;
};

}  // namespace numbrel
