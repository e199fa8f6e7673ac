// The client side of a message pipe as both pipe clients of the framework use it: connecting
// while the pipe is busy, and reading one message at a time in short slices, so that a client
// thread can always be ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/pipe.h"

namespace toolclient::detail {

// Asked between the slices of every wait; true ends the wait.
using Cancelled = std::function<bool()>;

// Opens the client end of `pipe_path` ("\\.\pipe\NAME") for reading and writing. While every
// instance is busy it waits up to `busy_wait_ms` for a free one and tries again, as often as
// such a wait succeeds. Null with `error`: the open's failure, the failed wait's, or
// ERROR_CANCELLED.
std::shared_ptr<platform::pipe::ClientPipe> ConnectToPipe(const std::string& pipe_path,
                                                          DWORD busy_wait_ms,
                                                          const Cancelled& cancelled, DWORD& error);

// Reads one message into `buffer` (zeroed first). A longer message counts as read: its first
// `size` bytes are kept and the rest is dropped, so that it is not taken for the next message.
// ERROR_SUCCESS, ERROR_CANCELLED, or the read's failure (ERROR_BROKEN_PIPE when the server has
// gone).
DWORD ReadOneMessage(platform::pipe::PipeEnd& pipe, void* buffer, DWORD size,
                     const Cancelled& cancelled);

// Writes one message, waiting at most a few seconds for room.
DWORD WriteOneMessage(platform::pipe::PipeEnd& pipe, const void* data, DWORD size);

}  // namespace toolclient::detail
