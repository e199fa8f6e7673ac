// CoInitializeEx and friends: each thread's apartment, the process's multithreaded apartment and
// the call queues of single-threaded apartments.
#include "apartment.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"

namespace platform::com::internal {
namespace {

// Threads now in the multithreaded apartment through their own CoInitializeEx. While it is above
// zero, CurrentApartment counts uninitialised threads as members too.
std::atomic<int> g_mta_threads{0};

struct ThreadApartment {
  int count = 0;
  Apartment kind = Apartment::kNone;
  std::shared_ptr<StaQueue> queue;

  // Closing the queue fails the tasks still in it and makes later posts return false. That matters
  // because other threads may still hold the queue through their own shared_ptr after this reset.
  void Leave() {
    if (kind == Apartment::kMultiThreaded)
      --g_mta_threads;
    if (queue)
      queue->Close();
    queue.reset();
    kind = Apartment::kNone;
    count = 0;
  }
  // Covers a thread that exits with CoInitializeEx calls still unbalanced.
  ~ThreadApartment() {
    if (count > 0)
      Leave();
  }
};

thread_local ThreadApartment t_apartment;

// Whole milliseconds left, rounded down. A passed deadline gives 0, since a negative count would
// turn into a huge DWORD.
DWORD Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

}  // namespace

StaQueue::StaQueue() {
  // On failure the descriptor is negative, which CoInitializeEx checks through fd(). Non-blocking
  // mode lets RunPending read an unset event without hanging.
  event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StaQueue::~StaQueue() {
  if (event_fd_ >= 0)
    ::close(event_fd_);
}

bool StaQueue::Post(Task task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_)
      return false;
    tasks_.push_back(std::move(task));
  }
  std::uint64_t one = 1;
  // Signalled after the push, so a woken thread finds the task. Several posts add up in one
  // counter, which a single read clears.
  [[maybe_unused]] ssize_t ignored = ::write(event_fd_, &one, sizeof one);
  return true;
}

int StaQueue::RunPending() {
  // Reset the event before taking the tasks, so that a task posted meanwhile leaves it set.
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t ignored = ::read(event_fd_, &value, sizeof value);
  // The tasks queued now, one at a time: a task that waits and runs the queue meanwhile (a
  // call waiting on the apartment's thread) runs those behind it, not only those that come
  // later.
  std::size_t left = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The count is fixed here so that tasks posting more tasks cannot keep the loop going. With
    // three queued and the first posting a fourth, three run and the fourth waits with the event
    // set.
    left = tasks_.size();
  }
  int ran = 0;
  for (; left > 0; --left) {
    Task task;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // A nested RunPending inside an earlier task may have emptied the queue.
      if (tasks_.empty())
        break;
      // Taken out under the lock but run after it is released, because the task may itself post or
      // run the queue.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(true);
    ++ran;
  }
  return ran;
}

void StaQueue::WaitForTask(DWORD milliseconds) {
  pollfd p{event_fd_, POLLIN, 0};
  ::poll(&p, 1, milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
}

int StaQueue::Pump(DWORD milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  int ran = RunPending();
  // Zero makes a single pass without waiting. INFINITE never reaches the deadline, so that call
  // does not return.
  while (milliseconds != 0) {
    DWORD left = milliseconds == INFINITE ? INFINITE : Remaining(deadline);
    if (left == 0)
      break;
    WaitForTask(left);
    ran += RunPending();
  }
  return ran;
}

void StaQueue::Close() {
  std::deque<Task> orphans;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    // Swapped under the same lock that sets closed_, so each task is either refused by Post or
    // failed here, once.
    orphans.swap(tasks_);
  }
  for (Task& task : orphans)
    task(false);
}

std::shared_ptr<StaQueue> CurrentStaQueue() {
  return t_apartment.queue;
}

}  // namespace platform::com::internal

using platform::com::Apartment;
using platform::com::internal::t_apartment;

HRESULT CoInitializeEx(LPVOID, DWORD coinit) {
  Apartment wanted = (coinit & COINIT_APARTMENTTHREADED) != 0 ? Apartment::kSingleThreaded
                                                              : Apartment::kMultiThreaded;
  auto& state = t_apartment;
  if (state.count > 0) {
    // A refused call adds no count, so it must not be matched by a CoUninitialize. An S_FALSE
    // result must be.
    if (state.kind != wanted)
      return RPC_E_CHANGED_MODE;
    ++state.count;
    return S_FALSE;
  }
  state.kind = wanted;
  state.count = 1;
  if (wanted == Apartment::kMultiThreaded) {
    ++platform::com::internal::g_mta_threads;
  } else {
    state.queue = std::make_shared<platform::com::internal::StaQueue>();
    if (state.queue->fd() < 0) {
      state.queue.reset();
      state.kind = Apartment::kNone;
      state.count = 0;
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
  auto& state = t_apartment;
  if (state.count == 0)
    return;
  // Only the call that balances the first CoInitializeEx ends the apartment.
  if (--state.count == 0)
    state.Leave();
}

namespace platform::com {

Apartment CurrentApartment() {
  if (t_apartment.count > 0)
    return t_apartment.kind;
  return internal::g_mta_threads.load() > 0 ? Apartment::kMultiThreaded : Apartment::kNone;
}

int PumpApartment(DWORD milliseconds) {
  // This reference keeps the queue alive even if a task ends the apartment while it is being
  // pumped.
  auto queue = internal::CurrentStaQueue();
  if (!queue) {
    if (milliseconds != 0 && milliseconds != INFINITE)
      Sleep(milliseconds);
    return 0;
  }
  return queue->Pump(milliseconds);
}

// The descriptor turns readable when tasks are queued, so an outside poll loop can watch it and
// then call PumpApartment.
int ApartmentEventFd() {
  auto queue = internal::CurrentStaQueue();
  return queue ? queue->fd() : -1;
}

}  // namespace platform::com

HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeout, ULONG count, LPHANDLE handles,
                                 LPDWORD index) {
  if (index == nullptr || (count > 0 && handles == nullptr) || count > MAXIMUM_WAIT_OBJECTS) {
    return E_INVALIDARG;
  }
  auto queue = platform::com::internal::CurrentStaQueue();
  const BOOL wait_all = (flags & COWAIT_WAITALL) != 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (queue)
      queue->RunPending();
    // The handle wait does not watch the queue's event, so it is cut into slices and queued calls
    // run between them. With a queue and a timeout of 25 ms, the slices are about 10, 10 and 5.
    DWORD slice = queue ? 10 : 50;
    DWORD left = timeout == INFINITE ? INFINITE : platform::com::internal::Remaining(deadline);
    if (left != INFINITE && left < slice)
      slice = left;
    DWORD result = count == 0 ? (Sleep(slice), WAIT_TIMEOUT)
                              : WaitForMultipleObjects(count, handles, wait_all, slice);
    if (result == WAIT_FAILED)
      return HRESULT_FROM_WIN32(GetLastError());
    // WAIT_TIMEOUT (258) lies above WAIT_ABANDONED_0 (128), so it must be ruled out before the
    // index is worked out.
    if (result != WAIT_TIMEOUT) {
      // An abandoned mutex is owned all the same: the wait has ended.
      *index = result >= WAIT_ABANDONED_0 ? result - WAIT_ABANDONED_0 : result - WAIT_OBJECT_0;
      return S_OK;
    }
    // The slice just waited used up the time left. A zero timeout thus still checks the handles
    // once.
    if (left != INFINITE && left <= slice)
      return RPC_S_CALLPENDING;
  }
}
