// Pipe names, socket files and the small set-up records.
#include "socket_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/machine.h"
#include "platform/text.h"

namespace platform::pipe {

namespace {

// Maps pipe names to socket files and does the low-level work of connecting over Unix sockets. A
// path is stripped of its prefix, and the remaining name is folded and escaped into a file name
// inside the pipe folder. ConnectTo and BindAs put that file into a socket address; when a path
// would not fit, or always in BindAs, they go through the folder's descriptor under /proc/self/fd.
// The greeting functions pack the set-up record into twelve bytes and back, and a Deadline bounds
// the polling in WaitFor.
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::size_t kMaxNameLength = 256;
// Long enough for readable names, short enough that the folder's descriptor path plus the
// name always fits a socket address.
constexpr std::size_t kMaxFileNameLength = 72;

// Upper-case letters are not accepted because the caller folds case first. Refusing a leading dot
// keeps pipe names from becoming "." or ".." or matching the ".bind-" folders of BindAs.
bool SafeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
    return true;
  return c == '.' && !first;
}

// 64-bit FNV-1a, wrapping on overflow. The unsigned loop variable keeps bytes above 0x7F from
// being sign-extended. The value ends up in file names, so client and server must compute it
// alike.
std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

// The bare prefix passes here too; ParsePipePath then rejects its empty name.
bool IsPipePath(std::string_view path) {
  return path.size() >= kPipePrefix.size() &&
         EqualsNoCase(path.substr(0, kPipePrefix.size()), kPipePrefix);
}

std::optional<std::string> ParsePipePath(std::string_view path) {
  if (!IsPipePath(path))
    return std::nullopt;
  std::string_view name = path.substr(kPipePrefix.size());
  if (name.empty() || name.size() > kMaxNameLength)
    return std::nullopt;
  return std::string(name);
}

std::filesystem::path SocketPath(std::string_view name) {
  return detail::PipeFolder() / detail::SocketFileName(name);
}

namespace detail {

// Folding comes first, so names that differ only in case share one socket. A slash is escaped as
// %2f and cannot lead out of the folder.
std::string SocketFileName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string folded = FoldCase(name);
  std::string out;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    char c = folded[i];
    if (SafeChar(c, i == 0)) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  if (out.size() > kMaxFileNameLength) {
    // '#' is escaped in every other name, so a shortened name cannot equal a plain one.
    std::uint64_t hash = Fnv1a(folded);
    std::string tail = "#";
    // Sixteen digits, high ones first and zeros kept, so the tail is 17 characters for any hash.
    for (int shift = 60; shift >= 0; shift -= 4)
      tail += kHex[(hash >> shift) & 0x0F];
    // Keeps 72 - 17 = 55 characters. The hash covers the whole folded name, so long names with the
    // same start still get different files.
    out.resize(kMaxFileNameLength - tail.size());
    out += tail;
  }
  return out;
}

// '~' is escaped in socket file names, so these never collide with another pipe's socket.
std::string WaitSocketFileName(std::string_view name) {
  return SocketFileName(name) + "~wait";
}
std::string LockFileName(std::string_view name) {
  return SocketFileName(name) + "~lock";
}

std::filesystem::path PipeFolder() {
  std::filesystem::path folder = MachineRunDir() / "pipe";
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    // Reported by the socket call that follows.
  }
  return folder;
}

// Layout: kind, version, flags, a zero byte, then process id and time-out with the low byte first.
// A process id of 0x1234 is stored as 34 12 00 00.
void EncodeGreeting(const GreetingRecord& record, unsigned char (&out)[kGreetingSize]) {
  std::memset(out, 0, sizeof out);
  out[0] = static_cast<unsigned char>(record.kind);
  out[1] = 1;  // version
  out[2] =
      static_cast<unsigned char>((record.message_type ? 1 : 0) | (record.server_reads ? 2 : 0) |
                                 (record.server_writes ? 4 : 0));
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<unsigned char>(record.server_pid >> (8 * i));
    out[8 + i] = static_cast<unsigned char>(record.default_timeout_ms >> (8 * i));
  }
}

std::optional<GreetingRecord> DecodeGreeting(const unsigned char* data, std::size_t size) {
  // The size is tested first, so a short message is not read past its end.
  if (size != kGreetingSize || data[1] != 1)
    return std::nullopt;
  GreetingRecord record;
  switch (data[0]) {
    case 'A':
    case 'B':
    case 'D':
    case 'F':
      record.kind = static_cast<Greeting>(data[0]);
      break;
    default:
      return std::nullopt;
  }
  record.message_type = (data[2] & 1) != 0;
  record.server_reads = (data[2] & 2) != 0;
  record.server_writes = (data[2] & 4) != 0;
  for (int i = 0; i < 4; ++i) {
    // The fields start at zero, which the OR relies on. Widening before the shift keeps a byte of
    // 0x80 or more out of an int's sign bit.
    record.server_pid |= static_cast<DWORD>(data[4 + i]) << (8 * i);
    record.default_timeout_ms |= static_cast<DWORD>(data[8 + i]) << (8 * i);
  }
  return record;
}

OwnedFd MakeSocket() {
  return OwnedFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // One byte must remain for the terminator: with Linux's 108-byte sun_path, 107 characters fit.
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Valid only while folder_fd is open. At worst 14 + 10 + 1 + 77 = 102 characters for a
// 72-character name with "~wait".
std::string ViaDescriptor(int folder_fd, const std::string& file) {
  return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + file;
}

}  // namespace

int ConnectTo(int fd, const std::filesystem::path& folder, const std::string& file) {
  sockaddr_un address{};
  // Declared out here so that the descriptor stays open until connect has resolved the path.
  OwnedFd folder_fd;
  std::string full = (folder / file).string();
  if (!FillAddress(full, address)) {
    folder_fd.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid())
      return errno;
    if (!FillAddress(ViaDescriptor(folder_fd.get(), file), address))
      return ENAMETOOLONG;
  }
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

// mkdtemp makes the folder with mode 0700, so other users cannot reach the socket before its mode
// is set. The rename replaces an existing file of that name in one step.
int BindAs(int fd, int folder_fd, const std::string& file, mode_t mode) {
  char private_name[] = ".bind-XXXXXX";
  // mkdtemp works on paths; the folder is reached through its descriptor.
  std::string pattern = ViaDescriptor(folder_fd, private_name);
  if (::mkdtemp(pattern.data()) == nullptr)
    return errno;
  std::string private_folder = pattern.substr(pattern.rfind('/') + 1);
  OwnedFd private_fd(::openat(folder_fd, private_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int result = 0;
  sockaddr_un address{};
  if (!private_fd.valid()) {
    result = errno;
  } else if (!FillAddress(ViaDescriptor(private_fd.get(), "s"), address)) {
    result = ENAMETOOLONG;
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    result = errno;
  } else if (::fchmodat(private_fd.get(), "s", mode, 0) != 0 ||
             ::renameat(private_fd.get(), "s", folder_fd, file.c_str()) != 0) {
    // Saved before the clean-up calls, which can change errno. The socket must go before its
    // folder, since only an empty folder can be removed.
    result = errno;
    ::unlinkat(private_fd.get(), "s", 0);
  }
  ::unlinkat(folder_fd, private_folder.c_str(), AT_REMOVEDIR);
  return result;
}

std::optional<PeerCredentials> CredentialsOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return std::nullopt;
  return PeerCredentials{static_cast<DWORD>(credentials.pid), credentials.uid, credentials.gid};
}

Deadline::Deadline(DWORD timeout_ms)
    : infinite_(timeout_ms == INFINITE),
      at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}

// Rounds up: with 0.4 ms left poll gets 1, not 0, which would end the wait early.
int Deadline::PollTimeout() const {
  if (infinite_)
    return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

bool Deadline::Passed() const {
  return !infinite_ && std::chrono::steady_clock::now() >= at_;
}

// Success can also mean a hang-up or socket error, which poll reports unasked; the next call on fd
// shows which. After a signal the time left is computed anew, so interruptions do not stretch the
// wait.
DWORD WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, deadline.PollTimeout());
    if (ready > 0)
      return ERROR_SUCCESS;
    if (ready == 0)
      return ERROR_SEM_TIMEOUT;
    if (errno != EINTR)
      return Win32ErrorFromErrno(errno);
  }
}

}  // namespace detail
}  // namespace platform::pipe
