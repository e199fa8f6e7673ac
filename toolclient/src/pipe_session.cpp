// Connecting and message input and output of the pipe clients, each wait cut into slices.
#include "pipe_session.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace toolclient::detail {

namespace {

// The longest single wait before `cancelled` is asked again, so a client thread that is told to
// end notices it after about 100 ms at most in these loops.
constexpr DWORD kSliceMs = 100;
constexpr DWORD kWriteLimitMs = 5000;

using platform::pipe::ClientPipe;

// WaitNamedPipe for up to `limit_ms`, in slices: ERROR_SUCCESS when an instance is free.
DWORD WaitForFreeInstance(const std::string& name, DWORD limit_ms, const Cancelled& cancelled) {
  ULONGLONG start = GetTickCount64();
  for (;;) {
    if (cancelled && cancelled())
      return ERROR_CANCELLED;
    ULONGLONG spent = GetTickCount64() - start;
    // Elapsed time is measured from one start, not summed over the slices. A limit of 250 gives
    // slices of about 100, 100 and 50 ms; a limit of 0 gives ERROR_SEM_TIMEOUT without any wait.
    if (spent >= limit_ms)
      return ERROR_SEM_TIMEOUT;
    DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(kSliceMs, limit_ms - spent));
    DWORD error = platform::pipe::WaitForInstance(name, std::max<DWORD>(slice, 1));
    if (error != ERROR_SEM_TIMEOUT)
      return error;
  }
}

}  // namespace

std::shared_ptr<ClientPipe> ConnectToPipe(const std::string& pipe_path, DWORD busy_wait_ms,
                                          const Cancelled& cancelled, DWORD& error) {
  std::optional<std::string> name = platform::pipe::ParsePipePath(pipe_path);
  if (!name) {
    error = ERROR_INVALID_NAME;
    return nullptr;
  }
  for (;;) {
    if (cancelled && cancelled()) {
      error = ERROR_CANCELLED;
      return nullptr;
    }
    std::shared_ptr<ClientPipe> pipe = ClientPipe::Open(*name, true, true, error);
    if (pipe)
      return pipe;
    if (error != ERROR_PIPE_BUSY)
      return nullptr;
    // A free instance is not reserved: another client may take it before the next open. So a
    // successful wait only leads back to Open, and each further round gets the full `busy_wait_ms`
    // again.
    error = WaitForFreeInstance(*name, busy_wait_ms, cancelled);
    if (error != ERROR_SUCCESS)
      return nullptr;
  }
}

DWORD ReadOneMessage(platform::pipe::PipeEnd& pipe, void* buffer, DWORD size,
                     const Cancelled& cancelled) {
  std::memset(buffer, 0, size);
  DWORD done = 0;
  // Starting with the timeout code enters the loop, so `cancelled` is asked before the first read
  // too.
  DWORD error = ERROR_SEM_TIMEOUT;
  while (error == ERROR_SEM_TIMEOUT) {
    if (cancelled && cancelled())
      return ERROR_CANCELLED;
    error = pipe.ReadFor(buffer, size, done, kSliceMs);
  }
  if (error == ERROR_MORE_DATA) {
    // The rest of a message is there already; each read takes the next part of it.
    char rest[256];
    DWORD more = 0;
    // With a `size` of 20, a message of 600 bytes leaves 580, taken as 256, 256 and 68. Whatever
    // ends this loop, the bytes already kept are reported as a success.
    while (pipe.ReadFor(rest, sizeof rest, more, kSliceMs) == ERROR_MORE_DATA) {
    }
    error = ERROR_SUCCESS;
  }
  return error;
}

DWORD WriteOneMessage(platform::pipe::PipeEnd& pipe, const void* data, DWORD size) {
  DWORD done = 0;
  DWORD error = pipe.WriteFor(data, size, done, kWriteLimitMs);
  // A short write would leave the reader with part of a message, so it counts as a failure.
  if (error == ERROR_SUCCESS && done != size)
    error = ERROR_WRITE_FAULT;
  return error;
}

}  // namespace toolclient::detail
