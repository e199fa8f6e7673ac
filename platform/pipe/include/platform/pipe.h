// Named pipes: "\\.\pipe\NAME" as AF_UNIX SOCK_SEQPACKET sockets in the machine root's run
// folder, so that message boundaries are kept and each end knows the other's credentials.
// ServerPipe and ClientPipe are the C++ interface; the Windows-shaped entry points follow.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stream.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;   // the server reads
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;  // the server writes
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;

inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

namespace platform::pipe {

namespace detail {
class Connection;
class Listener;
struct Instance;
}  // namespace detail

struct PeerCredentials {
  DWORD pid = 0;
  DWORD uid = 0;
  DWORD gid = 0;
};

enum class ReadMode { Byte, Message };

// Who may open the pipe's socket file.
enum class FileAccess {
  Owner,          // 0600
  OwnerAndGroup,  // 0660
  Everyone,       // 0666: every local user
};

struct ServerOptions {
  DWORD direction = PIPE_ACCESS_DUPLEX;  // PIPE_ACCESS_INBOUND, _OUTBOUND or _DUPLEX
  bool message_type = true;              // false: a byte pipe (no message read mode)
  ReadMode read_mode = ReadMode::Message;
  DWORD max_instances = PIPE_UNLIMITED_INSTANCES;  // 1 to 254, or 255 for no limit
  DWORD default_timeout_ms = 50;                   // what WaitNamedPipe's default wait means
  bool first_instance = false;  // fail with ERROR_ACCESS_DENIED when the pipe exists already
  FileAccess access = FileAccess::OwnerAndGroup;
  // Refuse clients of another user (root is always let in); they get ERROR_ACCESS_DENIED.
  bool same_user_only = false;
};

// The NAME of "\\.\pipe\NAME" (prefix in any case); nothing for any other text, an empty name
// or one of more than 256 characters.
std::optional<std::string> ParsePipePath(std::string_view path);

// True when `path` starts with "\\.\pipe\" in any case.
bool IsPipePath(std::string_view path);

// The socket of a pipe name in the current machine root. Names compare without case; any
// character outside [a-z0-9_.-] is escaped, so that no name leads out of the pipe folder.
std::filesystem::path SocketPath(std::string_view name);

// The operations of both ends. Time-outs are in milliseconds (INFINITE for none); a wait that
// ends by its time-out gives ERROR_SEM_TIMEOUT. Reads give ERROR_BROKEN_PIPE once the peer has
// gone and every message it sent has been read; writes then give ERROR_NO_DATA. One message
// holds at most about 200 KiB (the socket's send buffer): a longer one gives
// ERROR_INVALID_PARAMETER on a message pipe and is sent in chunks on a byte pipe.
class PipeEnd : public StreamObject {
 public:
  DWORD Read(void* buffer, DWORD size, DWORD& done) override;
  DWORD Write(const void* data, DWORD size, DWORD& done) override;
  DWORD Flush() override;

  DWORD ReadFor(void* buffer, DWORD size, DWORD& done, DWORD timeout_ms);
  DWORD WriteFor(const void* data, DWORD size, DWORD& done, DWORD timeout_ms);
  // Waits until the peer has read everything written so far.
  DWORD FlushFor(DWORD timeout_ms);
  // Copies what the next read would give without taking it; never blocks.
  DWORD Peek(void* buffer, DWORD size, DWORD* copied, DWORD* available, DWORD* message_left);

  // Message read mode needs a message pipe (else ERROR_INVALID_PARAMETER).
  DWORD SetReadMode(ReadMode mode);
  ReadMode read_mode() const;
  bool message_type() const { return message_type_; }

  // The process at the other end while connected.
  std::optional<PeerCredentials> Peer() const;

 protected:
  PipeEnd(bool message_type, ReadMode mode, bool can_read, bool can_write);
  // The connection, or null with the Win32 code that explains why there is none.
  virtual std::shared_ptr<detail::Connection> CurrentConnection(DWORD& error) const = 0;

 private:
  bool message_type_;
  std::atomic<int> read_mode_;
  bool can_read_;
  bool can_write_;
};

// One server instance of a pipe. The first instance of a name in this process makes the
// socket; later instances share it. Instances of one name live in one process: another
// process that creates the same name gets ERROR_ACCESS_DENIED while the first serves it.
class ServerPipe final : public PipeEnd {
 public:
  // ERROR_PIPE_BUSY when max_instances are in use; ERROR_INVALID_PARAMETER for bad options;
  // ERROR_INVALID_NAME for an empty name or one of more than 256 characters.
  static std::shared_ptr<ServerPipe> Create(std::string_view name, const ServerOptions& options,
                                            DWORD& error);
  ~ServerPipe() override;

  // Waits for a client. ERROR_SUCCESS when one connected during the wait, ERROR_PIPE_CONNECTED
  // when one had connected before, ERROR_NO_DATA when that client has already closed its end,
  // ERROR_SEM_TIMEOUT. A disconnected instance starts listening again.
  DWORD Connect(DWORD timeout_ms);
  // Ends the connection (unread data is dropped; the client then reads ERROR_BROKEN_PIPE). The
  // instance takes no new client until Connect is called again.
  DWORD Disconnect();

  const std::string& name() const;

  ServerPipe(std::shared_ptr<detail::Listener> listener, std::shared_ptr<detail::Instance> instance,
             const ServerOptions& options);

 protected:
  std::shared_ptr<detail::Connection> CurrentConnection(DWORD& error) const override;

 private:
  std::shared_ptr<detail::Listener> listener_;
  std::shared_ptr<detail::Instance> instance_;
};

// The client end of a connection.
class ClientPipe final : public PipeEnd {
 public:
  // Connects to a free instance. ERROR_FILE_NOT_FOUND when no server has the pipe,
  // ERROR_PIPE_BUSY when every instance is taken, ERROR_ACCESS_DENIED when the socket file or
  // the server refuses this user, or the server is neither root nor this user nor the owner of
  // the pipe folder, or the pipe's direction does not allow what is asked.
  static std::shared_ptr<ClientPipe> Open(std::string_view name, bool read, bool write,
                                          DWORD& error);

  ClientPipe(std::shared_ptr<detail::Connection> connection, bool message_type, bool read,
             bool write);
  ~ClientPipe() override;

 protected:
  std::shared_ptr<detail::Connection> CurrentConnection(DWORD& error) const override;

 private:
  std::shared_ptr<detail::Connection> connection_;
};

// Waits until the pipe has an instance free for a client: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// at once when no server has the pipe (also when its last instance goes during the wait),
// ERROR_SEM_TIMEOUT. NMPWAIT_USE_DEFAULT_WAIT waits the server's default time-out.
DWORD WaitForInstance(std::string_view name, DWORD timeout_ms);

}  // namespace platform::pipe

// ---- Windows-shaped entry points ----

// Each call makes one server instance; `open_mode` is the direction, optionally with
// FILE_FLAG_FIRST_PIPE_INSTANCE (FILE_FLAG_OVERLAPPED and PIPE_NOWAIT: ERROR_NOT_SUPPORTED).
// The buffer sizes are hints. The security attributes are not read: the socket file is open to
// its owner and the owner's group (the C++ interface offers the other choices).
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                        LPSECURITY_ATTRIBUTES attributes);
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                        LPSECURITY_ATTRIBUTES attributes);

// Blocks until a client connects. FALSE with ERROR_PIPE_CONNECTED when a client connected
// before the call (the caller counts that as connected), ERROR_NO_DATA when that client has
// already gone.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);

// FALSE with ERROR_FILE_NOT_FOUND (no such pipe) or ERROR_SEM_TIMEOUT.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout_ms);
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout_ms);

// `mode`: PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE with PIPE_WAIT (PIPE_NOWAIT:
// ERROR_NOT_SUPPORTED); the collection arguments are accepted and not used.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection_count,
                             LPDWORD collect_data_timeout);

// Never blocks. `total_available` counts the rest of a partly read message and the next
// message; `message_left` is what of the next message does not fit into `size`.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD bytes_read,
                   LPDWORD total_available, LPDWORD message_left);

// The pid of the peer of a connected server (or client) end; FALSE with
// ERROR_PIPE_NOT_CONNECTED when there is none.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* process_id);
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* process_id);

inline HANDLE CreateNamedPipe(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                              DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                              LPSECURITY_ATTRIBUTES attributes) {
  return CreateNamedPipeA(name, open_mode, pipe_mode, max_instances, out_buffer_size,
                          in_buffer_size, default_timeout_ms, attributes);
}
inline HANDLE CreateNamedPipe(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                              DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                              LPSECURITY_ATTRIBUTES attributes) {
  return CreateNamedPipeW(name, open_mode, pipe_mode, max_instances, out_buffer_size,
                          in_buffer_size, default_timeout_ms, attributes);
}
inline BOOL WaitNamedPipe(LPCSTR name, DWORD timeout_ms) {
  return WaitNamedPipeA(name, timeout_ms);
}
inline BOOL WaitNamedPipe(LPCWSTR name, DWORD timeout_ms) {
  return WaitNamedPipeW(name, timeout_ms);
}
