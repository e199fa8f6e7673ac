// The Windows-shaped named pipe functions over ServerPipe and ClientPipe.
#include <unistd.h>

#include "platform/pipe.h"
#include "platform/text.h"

using platform::pipe::ClientPipe;
using platform::pipe::PipeEnd;
using platform::pipe::ReadMode;
using platform::pipe::ServerPipe;

namespace {

// Adapts the Windows named pipe calls to the pipe classes. Creation turns the path and flags into
// ServerOptions and stores the resulting ServerPipe behind a handle; later calls look the object
// up by that handle and forward to it. Errors come back from below as codes and become the
// thread's last error plus FALSE, or INVALID_HANDLE_VALUE from creation. Overlapped and
// PIPE_NOWAIT operation are refused, so ConnectNamedPipe blocks its caller until a client arrives.
// The wide variants convert the name to UTF-8 and call the narrow ones.
constexpr DWORD kKnownOpenFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE |
                                  FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED;
// Access-control bits of the open mode (WRITE_DAC, ACCESS_SYSTEM_SECURITY) have nothing to
// act on: the socket file's mode stands for them. WRITE_OWNER has the bit of
// FILE_FLAG_FIRST_PIPE_INSTANCE and is read as that.
constexpr DWORD kSecurityOpenFlags = 0x00040000 | 0x01000000;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The pipe end of a handle, with ERROR_INVALID_HANDLE for any other handle.
std::shared_ptr<PipeEnd> PipeOf(HANDLE handle) {
  // The shared pointer keeps the pipe alive for the length of the call, even if another thread
  // closes the handle meanwhile.
  std::shared_ptr<PipeEnd> pipe = platform::LookupHandleAs<PipeEnd>(handle);
  if (!pipe)
    SetLastError(ERROR_INVALID_HANDLE);
  return pipe;
}

// Leaves two different errors: ERROR_INVALID_HANDLE, set by PipeOf, when the handle is no pipe,
// and ERROR_INVALID_FUNCTION when it is a pipe but not the server end.
std::shared_ptr<ServerPipe> ServerOf(HANDLE handle) {
  std::shared_ptr<PipeEnd> pipe = PipeOf(handle);
  if (!pipe)
    return nullptr;
  auto server = std::dynamic_pointer_cast<ServerPipe>(pipe);
  if (!server)
    SetLastError(ERROR_INVALID_FUNCTION);  // a client end
  return server;
}

}  // namespace

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD /*out_buffer_size*/, DWORD /*in_buffer_size*/,
                        DWORD default_timeout_ms, LPSECURITY_ATTRIBUTES /*attributes*/) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::optional<std::string> pipe_name = platform::pipe::ParsePipePath(name);
  if (!pipe_name) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Comes before the check for unknown flags, because PIPE_NOWAIT is not in kKnownModes and would
  // otherwise be reported as ERROR_INVALID_PARAMETER.
  if ((open_mode & FILE_FLAG_OVERLAPPED) != 0 || (pipe_mode & PIPE_NOWAIT) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  constexpr DWORD kKnownModes =
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;
  // Some flags pass this test without being used further down, among them FILE_FLAG_WRITE_THROUGH
  // and PIPE_REJECT_REMOTE_CLIENTS; Unix sockets accept only local clients in any case.
  if ((open_mode & ~(kKnownOpenFlags | kSecurityOpenFlags)) != 0 ||
      (pipe_mode & ~kKnownModes) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  platform::pipe::ServerOptions options;
  // Keeps just the two direction bits. If neither is set the result is 0, which ServerPipe::Create
  // turns down.
  options.direction = open_mode & PIPE_ACCESS_DUPLEX;
  options.first_instance = (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
  options.message_type = (pipe_mode & PIPE_TYPE_MESSAGE) != 0;
  // The read mode is separate from the pipe type: a pipe_mode of 6 sets both to message, while 2
  // asks for message reads on a byte pipe and fails in ServerPipe::Create.
  options.read_mode = (pipe_mode & PIPE_READMODE_MESSAGE) != 0 ? ReadMode::Message : ReadMode::Byte;
  options.max_instances = max_instances;
  options.default_timeout_ms = default_timeout_ms == 0 ? 50 : default_timeout_ms;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<ServerPipe> pipe = ServerPipe::Create(*pipe_name, options, error);
  if (!pipe) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = platform::InsertHandle(std::move(pipe));
  // The handle table signals failure with null, but callers of this function test for
  // INVALID_HANDLE_VALUE.
  if (handle == nullptr)
    return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                        LPSECURITY_ATTRIBUTES attributes) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string narrow = platform::WideToUtf8(name);
  return CreateNamedPipeA(narrow.c_str(), open_mode, pipe_mode, max_instances, out_buffer_size,
                          in_buffer_size, default_timeout_ms, attributes);
}

// A client may connect between creation and this call. The result is then FALSE with
// ERROR_PIPE_CONNECTED, although the pipe is ready for use, so callers must treat that code as
// success.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  if (overlapped != nullptr)
    return Fail(ERROR_NOT_SUPPORTED);
  std::shared_ptr<ServerPipe> server = ServerOf(pipe);
  if (!server)
    return FALSE;
  DWORD error = server->Connect(INFINITE);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

// The handle stays valid, and the instance takes another client only after a new ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE pipe) {
  std::shared_ptr<ServerPipe> server = ServerOf(pipe);
  if (!server)
    return FALSE;
  DWORD error = server->Disconnect();
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout_ms) {
  if (name == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  std::optional<std::string> pipe_name = platform::pipe::ParsePipePath(name);
  if (!pipe_name)
    return Fail(ERROR_INVALID_NAME);
  DWORD error = platform::pipe::WaitForInstance(*pipe_name, timeout_ms);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout_ms) {
  if (name == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  std::string narrow = platform::WideToUtf8(name);
  return WaitNamedPipeA(narrow.c_str(), timeout_ms);
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD /*max_collection_count*/,
                             LPDWORD /*collect_data_timeout*/) {
  std::shared_ptr<PipeEnd> end = PipeOf(pipe);
  if (!end)
    return FALSE;
  // Without a mode there is nothing to change; the two ignored parameters do not cause an error
  // either.
  if (mode == nullptr)
    return TRUE;
  if ((*mode & PIPE_NOWAIT) != 0)
    return Fail(ERROR_NOT_SUPPORTED);
  if ((*mode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  // PIPE_READMODE_BYTE is 0, so a mode of 0 selects byte reads rather than leaving the setting
  // alone.
  DWORD error =
      end->SetReadMode((*mode & PIPE_READMODE_MESSAGE) != 0 ? ReadMode::Message : ReadMode::Byte);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD bytes_read,
                   LPDWORD total_available, LPDWORD message_left) {
  std::shared_ptr<PipeEnd> end = PipeOf(pipe);
  if (!end)
    return FALSE;
  DWORD error = end->Peek(buffer, size, bytes_read, total_available, message_left);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

namespace {

// Serves both process id functions; client_wanted says which end the caller asks about.
BOOL PeerPid(HANDLE pipe, ULONG* process_id, bool client_wanted) {
  if (process_id == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<PipeEnd> end = PipeOf(pipe);
  if (!end)
    return FALSE;
  bool is_server = std::dynamic_pointer_cast<ServerPipe>(end) != nullptr;
  // A server handle asked for the server, or a client handle asked for the client, is this process
  // itself, so the answer needs no connection. A server handle asked for its client has both flags
  // true and goes on to Peer.
  if (is_server != client_wanted) {  // the end asked about is this one
    *process_id = static_cast<ULONG>(::getpid());
    return TRUE;
  }
  std::optional<platform::pipe::PeerCredentials> peer = end->Peer();
  // Reached by a server end that has no client at the moment.
  if (!peer)
    return Fail(ERROR_PIPE_NOT_CONNECTED);
  *process_id = peer->pid;
  return TRUE;
}

}  // namespace

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* process_id) {
  return PeerPid(pipe, process_id, true);
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* process_id) {
  return PeerPid(pipe, process_id, false);
}
