// The single-test records a program could not write for want of room on the machine's disk:
// the program keeps them and writes them once there is room, at the latest before it ends, so
// that a run whose end fell into a full disk reads as the run it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/types.h"

namespace toolclient {

// Whether a write failed for want of room, and is worth making again once there is room.
bool IsOutOfRoom(HRESULT hr);

class RecordBacklog {
 public:
  // A write kept for later: S_OK once it is made. A failure for want of room keeps it for the
  // next try; any other failure gives it up (the record it was to write cannot be written).
  using Write = std::function<HRESULT()>;

  // How long the end of a program waits for room: longer than the test handler service waits
  // for a program that said it ended (but on machines of several hundred GiB), so that under
  // the service a program whose disk stays full is ended by the service and never ends on its
  // own with its records unwritten.
  static constexpr DWORD kEndWaitMs = 600000;
  // The pause between two tries at the end.
  static constexpr DWORD kRetryMs = 250;

  static RecordBacklog& Instance();

  RecordBacklog() = default;
  RecordBacklog(const RecordBacklog&) = delete;
  RecordBacklog& operator=(const RecordBacklog&) = delete;

  void Keep(Write write);
  std::size_t Size() const;

  // One try of every kept write, in the order they were kept; the number still kept. A write
  // that keeps another (a finding that now has its id) has the new one tried in the next pass.
  std::size_t WriteKept();
  // WriteKept while the program goes on, at most once per kRetryMs: the records written in
  // the meantime do not wait for the end.
  void WriteKeptNow();
  // Tries every kRetryMs until nothing is kept or `bound_ms` has passed; true when nothing is
  // left.
  bool WriteKeptWithin(DWORD bound_ms);

  // Forgets every kept write (for tests, which run many programs' worth of cases).
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<Write> kept_;
  std::chrono::steady_clock::time_point last_try_{};
};

// The end of the program: what it could not write is written, waiting for room up to
// RecordBacklog::kEndWaitMs. Called by the program after its last records, before it leaves
// COM. True when every record was written.
bool WriteKeptRecords();

}  // namespace toolclient
