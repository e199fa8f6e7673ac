// Starting programs with posix_spawn: an argv and never a shell, only the standard streams
// passed on unless asked, signal state reset; finding a program file by the Windows rules.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "pidfd.h"
#include "platform/text.h"
#include "process_state.h"

extern char** environ;

namespace platform {
namespace {

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_)
      ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

bool IsExecutableFile(const std::filesystem::path& path, bool* exists_not_executable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (::access(path.c_str(), X_OK) == 0)
    return true;
  *exists_not_executable = true;
  return false;
}

bool EndsWithExe(std::string_view name) {
  return name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".exe");
}

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// The file for `name` in `folder` (empty: as given), trying the text as written, with '\' as
// '/', and both without ".exe".
std::optional<std::filesystem::path> FindIn(const std::filesystem::path& folder,
                                            std::string_view name, bool* not_executable) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\')
      c = '/';
  }
  std::vector<std::string> texts{std::string(name)};
  if (slashed != name)
    texts.push_back(slashed);
  if (EndsWithExe(name)) {
    texts.push_back(std::string(name.substr(0, name.size() - 4)));
    if (slashed != name)
      texts.push_back(slashed.substr(0, slashed.size() - 4));
  }
  for (const std::string& text : texts) {
    std::filesystem::path candidate = folder.empty() ? std::filesystem::path(text) : folder / text;
    if (IsExecutableFile(candidate, not_executable)) {
      std::error_code ec;
      std::filesystem::path absolute = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : absolute.lexically_normal();
    }
  }
  return std::nullopt;
}

DWORD SpawnError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return Win32ErrorFromErrno(err);
  }
}

}  // namespace

std::optional<std::filesystem::path> ResolveProgram(std::string_view name, bool search) {
  bool not_executable = false;
  auto fail = [&]() -> std::optional<std::filesystem::path> {
    SetLastError(not_executable ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  };
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return fail();

  if (name.find_first_of("/\\") != std::string_view::npos) {
    if (auto found = FindIn({}, name, &not_executable))
      return found;
    return fail();
  }

  // A bare name without searching is a file of the current folder, as an application name is
  // read. With searching, the name is a program the system starts: it comes from beside our own
  // executable or from PATH, never from the current folder (nor from a relative or empty PATH
  // entry, which means the current folder), so that a file planted in a folder we were started
  // from cannot run in our place.
  std::vector<std::filesystem::path> folders;
  if (search) {
    std::filesystem::path beside = ExecutableFolder();
    if (!beside.empty())
      folders.push_back(beside);
    if (const char* path = std::getenv("PATH")) {
      std::string_view rest(path);
      while (true) {
        std::size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/')
          folders.emplace_back(std::string(entry));
        if (colon == std::string_view::npos)
          break;
        rest.remove_prefix(colon + 1);
      }
    }
  } else {
    std::error_code ec;
    std::filesystem::path current = std::filesystem::current_path(ec);
    if (!ec)
      folders.push_back(current);
  }
  for (const std::filesystem::path& folder : folders) {
    if (auto found = FindIn(folder, name, &not_executable))
      return found;
  }
  return fail();
}

std::optional<Process> Spawn(const SpawnOptions& options) {
  if (options.program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  std::error_code ec;
  // The child changes its folder before it loads the program: a relative program path would be
  // taken from the new folder.
  std::filesystem::path program = std::filesystem::absolute(options.program, ec);
  if (ec)
    program = options.program;
  if (options.working_directory && !std::filesystem::is_directory(*options.working_directory, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return std::nullopt;
  }

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return std::nullopt;
  }

  // Descriptors to become 0, 1 and 2 are first copied above 2, so that no dup2 overwrites the
  // source of a later one.
  std::vector<OwnedFd> copies;
  const ChildStream* streams[3] = {&options.std_input, &options.std_output, &options.std_error};
  for (int target = 0; target < 3; ++target) {
    const ChildStream& stream = *streams[target];
    int rc = 0;
    if (stream.kind == ChildStream::Kind::kNull) {
      rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_RDWR, 0);
    } else if (stream.kind == ChildStream::Kind::kFd) {
      if (stream.fd < 0 || ::fcntl(stream.fd, F_GETFD) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
      }
      int source = stream.fd;
      if (source < 3 && source != target) {
        OwnedFd copy(::fcntl(source, F_DUPFD_CLOEXEC, 3));
        if (!copy.valid()) {
          SetLastErrorFromErrno();
          return std::nullopt;
        }
        source = copy.get();
        copies.push_back(std::move(copy));
      }
      // dup2 onto itself clears close-on-exec, as a stream passed on must.
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), source, target);
    }
    if (rc != 0) {
      SetLastErrorFromErrno(rc);
      return std::nullopt;
    }
  }
  if (!options.inherit_handles) {
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
      SetLastErrorFromErrno(rc);
      return std::nullopt;
    }
  }
  if (options.working_directory) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(),
                                                        options.working_directory->c_str());
        rc != 0) {
      SetLastErrorFromErrno(rc);
      return std::nullopt;
    }
  }

  // The child starts with no blocked signal and every handler at its default: a disposition
  // we ignore (SIGPIPE in a server) would otherwise carry over into the program.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setflags(attributes.get(), flags);

  std::vector<std::string> argv_text =
      options.argv.empty() ? std::vector<std::string>{program.string()} : options.argv;
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    env_text = *options.environment;
    envp.reserve(env_text.size() + 1);
    for (std::string& entry : env_text)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env);
  if (rc != 0) {
    SetLastError(SpawnError(rc));
    return std::nullopt;
  }

  // The child cannot be reaped before this (nobody waits for it yet), so its id is still its
  // own; only a process that ignores SIGCHLD loses it here.
  int pidfd = detail::PidfdOpen(pid);
  if (pidfd < 0) {
    int err = errno;
    if (err != ESRCH) {
      ::kill(pid, SIGKILL);
      for (unsigned round = 0; round < 400 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++round) {
        PollPause(round);
      }
    }
    SetLastErrorFromErrno(err);
    return std::nullopt;
  }
  auto state = std::make_shared<detail::ProcessState>(pid, OwnedFd(pidfd), true);
  detail::AdoptChild(state);
  return Process(std::move(state));
}

}  // namespace platform
