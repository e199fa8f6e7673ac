// Named and unnamed shared blocks, their file names, and the process-wide table that gives every
// handle of one object in this process the same mapping.
#include "shared_block.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "futex.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/machine.h"

namespace platform::sync::detail {
namespace {

// How long an open waits for another process that is setting up or removing the same object;
// both hold the file's exclusive lock only for a few system calls.
constexpr DWORD kOpenPatienceMs = 10000;
constexpr std::size_t kMaxPlainFileName = 200;

enum class LockResult { kTaken, kBusy, kFailed };

LockResult TryLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
    return LockResult::kTaken;
  return errno == EAGAIN || errno == EACCES ? LockResult::kBusy : LockResult::kFailed;
}

// The descriptor still names the file at `path` (a last closer may have removed it meanwhile).
bool SameFile(int fd, const std::filesystem::path& path) {
  struct stat open_file {};
  struct stat named_file {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named_file) == 0 &&
         open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

std::size_t BlockSize(std::size_t name_length) {
  return kNameOffset + name_length;
}

BlockHeader* HeaderOf(const Mapping& mapping) {
  return static_cast<BlockHeader*>(mapping.get());
}

char* NameOf(const Mapping& mapping) {
  return static_cast<char*>(mapping.get()) + kNameOffset;
}

SharedBlock::Opened Failure(DWORD error) {
  return {nullptr, error, false};
}

SharedBlock::Opened FailureFromErrno() {
  DWORD error = Win32ErrorFromErrno(errno);
  return Failure(error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error);
}

std::uint64_t Fnv1a(std::string_view text, std::uint64_t basis) {
  std::uint64_t hash = basis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool SyncDir(std::filesystem::path* dir, DWORD* error) {
  *dir = MachineRunDir() / "sync";
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Starts the object afresh in a file this process holds alone (exclusive lock taken).
SharedBlock::Opened Initialise(OwnedFd fd, const std::filesystem::path& path, Kind kind,
                               std::string_view name, const SharedBlock::Initializer& init) {
  std::size_t size = BlockSize(name.size());
  if (::ftruncate(fd.get(), 0) != 0) {
    SharedBlock::Opened failed = FailureFromErrno();
    ::unlink(path.c_str());
    return failed;
  }
  // The file gets its space before it is mapped: a page the file system cannot back (a full
  // disk) would otherwise come as SIGBUS at the first write into the mapping, not as an error.
  if (int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size)); rc != 0) {
    errno = rc;
    SharedBlock::Opened failed = FailureFromErrno();
    ::unlink(path.c_str());
    return failed;
  }
  Mapping mapping = Mapping::Shared(fd.get(), size);
  if (!mapping.valid()) {
    SharedBlock::Opened failed = FailureFromErrno();
    ::unlink(path.c_str());
    return failed;
  }
  BlockHeader* header = HeaderOf(mapping);
  header->version = kBlockVersion;
  header->kind = kind;
  header->name_length = static_cast<std::uint32_t>(name.size());
  std::memcpy(NameOf(mapping), name.data(), name.size());
  if (!init(static_cast<char*>(mapping.get()) + kStateOffset)) {
    ::unlink(path.c_str());
    return Failure(ERROR_NOT_ENOUGH_MEMORY);
  }
  header->magic.store(kBlockMagic, std::memory_order_release);
  // Converting the exclusive lock to a shared one is atomic: no other process can slip in.
  TryLock(fd.get(), F_RDLCK);
  return {std::make_shared<SharedBlock>(std::move(mapping), std::move(fd), path), ERROR_SUCCESS,
          true};
}

enum class MapResult { kMapped, kRetry, kFailed };

// Maps a live object held by other processes too and checks that it is the one asked for.
MapResult MapExisting(OwnedFd& fd, const std::filesystem::path& path, Kind kind,
                      std::string_view name, SharedBlock::Opened* out) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *out = FailureFromErrno();
    return MapResult::kFailed;
  }
  // A creator that died while setting the file up leaves it short or without its magic.
  if (static_cast<std::size_t>(st.st_size) < kNameOffset)
    return MapResult::kRetry;
  Mapping mapping = Mapping::Shared(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!mapping.valid()) {
    *out = FailureFromErrno();
    return MapResult::kFailed;
  }
  const BlockHeader* header = HeaderOf(mapping);
  if (header->magic.load(std::memory_order_acquire) != kBlockMagic)
    return MapResult::kRetry;
  bool same_name = header->version == kBlockVersion && header->name_length == name.size() &&
                   static_cast<std::size_t>(st.st_size) >= BlockSize(name.size()) &&
                   std::memcmp(NameOf(mapping), name.data(), name.size()) == 0;
  if (!same_name || header->kind != kind) {
    *out = Failure(ERROR_INVALID_HANDLE);
    return MapResult::kFailed;
  }
  *out = {std::make_shared<SharedBlock>(std::move(mapping), std::move(fd), path), ERROR_SUCCESS,
          false};
  return MapResult::kMapped;
}

SharedBlock::Opened OpenFile(Kind kind, std::string_view name, const std::filesystem::path& path,
                             const SharedBlock::Initializer* init) {
  Deadline patience = Deadline::After(kOpenPatienceMs);
  for (unsigned round = 0;; ++round) {
    if (round > 0) {
      if (patience.Passed())
        return Failure(ERROR_TIMEOUT);
      PollPause(round);
    }
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (init != nullptr ? O_CREAT : 0);
    OwnedFd fd(::open(path.c_str(), flags, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT && init == nullptr)
        return Failure(ERROR_FILE_NOT_FOUND);
      if (errno == ELOOP)
        return Failure(ERROR_ACCESS_DENIED);  // a symbolic link put there
      return FailureFromErrno();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return FailureFromErrno();
    // Objects are per user: a file someone else put under the name is not used.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return Failure(ERROR_ACCESS_DENIED);

    LockResult alone = TryLock(fd.get(), F_WRLCK);
    if (alone == LockResult::kFailed)
      return FailureFromErrno();
    if (alone == LockResult::kBusy) {
      LockResult shared = TryLock(fd.get(), F_RDLCK);
      if (shared == LockResult::kFailed)
        return FailureFromErrno();
      if (shared == LockResult::kBusy)
        continue;  // being set up or removed right now
      if (!SameFile(fd.get(), path))
        continue;
      // Holders may all have died since the first try; the upgrade tells.
      alone = TryLock(fd.get(), F_WRLCK);
      if (alone == LockResult::kFailed)
        return FailureFromErrno();
      if (alone == LockResult::kBusy) {
        SharedBlock::Opened opened;
        MapResult mapped = MapExisting(fd, path, kind, name, &opened);
        if (mapped == MapResult::kRetry)
          continue;
        return opened;
      }
    } else if (!SameFile(fd.get(), path)) {
      continue;
    }
    // The only holder: whatever the file holds was left by processes that are gone.
    if (init == nullptr) {
      ::unlink(path.c_str());
      return Failure(ERROR_FILE_NOT_FOUND);
    }
    return Initialise(std::move(fd), path, kind, name, *init);
  }
}

// Removes the files of objects whose holders all ended without closing them (a killed process
// cannot remove its objects). A file that someone is just creating may go too: its creator finds
// the name no longer leads to its file and starts over.
void SweepAbandoned(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    OwnedFd fd(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid())
      continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (TryLock(fd.get(), F_WRLCK) == LockResult::kTaken && SameFile(fd.get(), entry.path())) {
      ::unlink(entry.path().c_str());
    }
  }
}

// One mapping per object and process, whichever handle opened it.
class BlockTable {
 public:
  SharedBlock::Opened Open(Kind kind, std::string_view name, const SharedBlock::Initializer* init) {
    std::filesystem::path dir;
    DWORD error = ERROR_SUCCESS;
    if (!SyncDir(&dir, &error))
      return Failure(error);
    std::filesystem::path path = dir / ObjectFileName(name);

    std::lock_guard lock(mutex_);
    if (swept_.insert(dir.native()).second)
      SweepAbandoned(dir);
    auto it = blocks_.find(path.native());
    if (it != blocks_.end()) {
      if (std::shared_ptr<SharedBlock> block = it->second.lock()) {
        if (block->kind() != kind)
          return Failure(ERROR_INVALID_HANDLE);
        return {std::move(block), ERROR_SUCCESS, false};
      }
    }
    SharedBlock::Opened opened = OpenFile(kind, name, path, init);
    if (opened.block) {
      blocks_[path.native()] = opened.block;
      if (blocks_.size() > 2 * live_after_prune_ + 16)
        Prune();
    }
    return opened;
  }

 private:
  void Prune() {
    std::erase_if(blocks_, [](const auto& entry) { return entry.second.expired(); });
    live_after_prune_ = blocks_.size();
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<SharedBlock>> blocks_;
  std::size_t live_after_prune_ = 0;
  std::unordered_set<std::string> swept_;  // sync folders already swept by this process
};

BlockTable& Table() {
  static BlockTable* table = new BlockTable;  // outlives handles closed by static destructors
  return *table;
}

}  // namespace

std::string_view ObjectName(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.starts_with(prefix))
      return name.substr(prefix.size());
  }
  return name;
}

std::string ObjectFileName(std::string_view object_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped = "n-";
  for (unsigned char c : object_name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    if (plain) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xF];
    }
    if (escaped.size() > kMaxPlainFileName)
      break;
  }
  if (escaped.size() <= kMaxPlainFileName)
    return escaped;
  std::string hashed = "h-";
  for (std::uint64_t part :
       {Fnv1a(object_name, 0xcbf29ce484222325ull), Fnv1a(object_name, 0x84222325cbf29ce4ull)}) {
    for (int shift = 60; shift >= 0; shift -= 4)
      hashed += kHex[(part >> shift) & 0xF];
  }
  return hashed;
}

SharedBlock::SharedBlock(Mapping mapping, OwnedFd fd, std::filesystem::path path)
    : mapping_(std::move(mapping)), fd_(std::move(fd)), path_(std::move(path)) {}

SharedBlock::~SharedBlock() {
  mapping_.Reset();
  // The last holder in the machine removes the file; the shared lock held since the open
  // guarantees that `path_` still names this file.
  if (fd_.valid() && TryLock(fd_.get(), F_WRLCK) == LockResult::kTaken)
    ::unlink(path_.c_str());
}

Kind SharedBlock::kind() const {
  return HeaderOf(mapping_)->kind;
}

SharedBlock::Opened SharedBlock::Create(Kind kind, std::string_view name, const Initializer& init) {
  return Table().Open(kind, ObjectName(name), &init);
}

SharedBlock::Opened SharedBlock::Open(Kind kind, std::string_view name) {
  return Table().Open(kind, ObjectName(name), nullptr);
}

SharedBlock::Opened SharedBlock::CreateUnnamed(Kind kind, const Initializer& init) {
  Mapping mapping = Mapping::Shared(-1, kNameOffset);
  if (!mapping.valid())
    return FailureFromErrno();
  BlockHeader* header = HeaderOf(mapping);
  header->version = kBlockVersion;
  header->kind = kind;
  if (!init(static_cast<char*>(mapping.get()) + kStateOffset)) {
    return Failure(ERROR_NOT_ENOUGH_MEMORY);
  }
  header->magic.store(kBlockMagic, std::memory_order_release);
  return {std::make_shared<SharedBlock>(std::move(mapping), OwnedFd(), std::filesystem::path()),
          ERROR_SUCCESS, true};
}

bool InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0)
    return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

RobustLock::RobustLock(pthread_mutex_t* mutex) : mutex_(mutex) {
  int rc = pthread_mutex_lock(mutex_);
  if (rc == EOWNERDEAD)
    rc = pthread_mutex_consistent(mutex_);
  locked_ = rc == 0;
}

RobustLock::~RobustLock() {
  if (locked_)
    pthread_mutex_unlock(mutex_);
}

}  // namespace platform::sync::detail
