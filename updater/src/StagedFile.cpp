#include "updater/StagedFile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/checked_dir.h"
#include "platform/environment.h"

namespace novrel {

namespace {

constexpr const char* kPartInfix = ".part-";

// Whether the entry `name` of the folder `base` is a download folder of this user's: a real
// folder (never a link), owned by the caller and closed to everyone else. Nobody else can make
// one such, so whatever lies in it was put there by the caller (or root).
bool OwnDownloadFolder(int base, const std::string& name, struct stat& info) {
  platform::OwnedFd fd(
      ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The temporary folder (%TEMP%, else /tmp), checked: the caller's or root's, others writing in
// it only under the sticky bit, reached through nothing that someone else could swap.
platform::CheckedDir TemporaryFolder(std::string& path) {
  path = platform::ExpandEnvironment("%TEMP%");
  if (path.empty() || path == "%TEMP%")
    path = "/tmp";
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return platform::CheckedDir::Open(path, platform::CallerOrRoot(),
                                    platform::OthersWrite::kWithSticky);
}

}  // namespace

bool PrivateDownloadFolder(std::string& folder, std::string& error) {
  std::string base_path;
  platform::CheckedDir base = TemporaryFolder(base_path);
  if (!base.valid()) {
    error = "the temporary folder " + base_path +
            " cannot be used: " + (base.refusal().empty() ? std::strerror(errno) : base.refusal());
    return false;
  }
  // "Novrel-<uid>", or "Novrel-<uid>-<random>" where someone else took that name first. The
  // folder of an earlier run is found again by its owner and mode (the server's copy that a
  // check left there is what a later run opens): the newest of the caller's own. A name that
  // someone else planted, whatever it is, is passed over and stops nothing.
  const std::string stem = "Novrel-" + std::to_string(::geteuid());
  std::string found;
  struct timespec newest {};
  if (DIR* listing = ::fdopendir(::openat(base.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    while (const dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name != stem && name.rfind(stem + "-", 0) != 0)
        continue;
      struct stat info {};
      if (!OwnDownloadFolder(base.fd(), name, info))
        continue;
      if (found.empty() || info.st_mtim.tv_sec > newest.tv_sec ||
          (info.st_mtim.tv_sec == newest.tv_sec && info.st_mtim.tv_nsec > newest.tv_nsec)) {
        found = name;
        newest = info.st_mtim;
      }
    }
    ::closedir(listing);
  }
  // None yet: made now, exclusively, so that nobody else's can be taken for it.
  for (int attempt = 0; found.empty() && attempt < 16; ++attempt) {
    std::string name = stem;
    if (attempt > 0) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, "-%08x%08x", randombytes_random(), randombytes_random());
      name += suffix;
    }
    if (::mkdirat(base.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST)
        continue;
      error = "the download folder " + base_path + "/" + name +
              " cannot be made: " + std::strerror(errno);
      return false;
    }
    struct stat info {};
    if (OwnDownloadFolder(base.fd(), name, info))
      found = name;
  }
  if (found.empty()) {
    error = "no download folder of this user's can be made in " + base_path;
    return false;
  }
  folder = base_path + "/" + found;
  return true;
}

void RemoveStaleParts(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr)
    return;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() > 1 && name[0] == '.' && name.find(kPartInfix) != std::string::npos)
      ::unlinkat(::dirfd(listing), name.c_str(), 0);
  }
  ::closedir(listing);
}

namespace {

// Opens `folder` below `root` component by component, never through a link. With `make`,
// missing components are made (mode 0755); without it the walk stops at the first missing one,
// which sets `missing` and gives no descriptor.
platform::OwnedFd WalkBelow(const std::string& root, const std::string& folder, bool make,
                            bool& missing, std::string& error) {
  namespace fs = std::filesystem;
  missing = false;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) {
    error = "the installation folder " + root + " cannot be found";
    return {};
  }
  // The root may be named through a link of its own; what the entry adds below it may not.
  fs::path target = fs::path(folder).lexically_normal();
  fs::path relative;
  for (const fs::path& candidate : {base, fs::absolute(root, ec).lexically_normal()}) {
    fs::path rest = target.lexically_relative(candidate);
    if (!rest.empty() && *rest.begin() != "..") {
      relative = rest;
      break;
    }
  }
  if (relative.empty() || !target.is_absolute()) {
    error = folder + " lies outside the installation " + base.string();
    return {};
  }
  platform::OwnedFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& part : relative) {
    if (!current.valid())
      break;
    if (part == "." || part.empty())
      continue;
    int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && !make) {
      missing = true;
      return {};
    }
    if (next < 0 && errno == ENOENT && ::mkdirat(current.get(), part.c_str(), 0755) == 0)
      next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      error = "the folder " + part.string() + " of " + folder + " is a link or cannot be opened: " +
              std::strerror(errno);
      return {};
    }
    current.Reset(next);
  }
  if (!current.valid())
    error = "the installation folder " + base.string() + " cannot be opened";
  return current;
}

}  // namespace

platform::OwnedFd OpenFolderBelow(const std::string& root, const std::string& folder,
                                  std::string& error) {
  bool missing = false;
  return WalkBelow(root, folder, true, missing, error);
}

bool IsFolderBelow(const std::string& root, const std::string& folder, platform::OwnedFd& opened,
                   std::string& error) {
  bool missing = false;
  opened = WalkBelow(root, folder, false, missing, error);
  return opened.valid() || missing;
}

Sha256::Sha256() : m_state(new crypto_hash_sha256_state) {
  crypto_hash_sha256_init(m_state.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const char* data, std::size_t size) {
  crypto_hash_sha256_update(m_state.get(), reinterpret_cast<const unsigned char*>(data), size);
}

std::string Sha256::FinishHex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(m_state.get(), digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

StagedFile::~StagedFile() {
  Discard();
}

bool StagedFile::Create(const std::string& final_path, mode_t mode, std::string& error) {
  std::size_t slash = final_path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : final_path.substr(0, slash);
  std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  // Looked up once, not through a link, and checked (the caller's or root's, sticky where
  // others may write): the file is made, and later put in place, relative to it alone.
  platform::CheckedDir opened = platform::CheckedDir::Open(
      folder.empty() ? "/" : folder, platform::CallerOrRoot(), platform::OthersWrite::kWithSticky);
  if (!opened.valid()) {
    error = "cannot open the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  return Create(opened.Take(), name, mode, error);
}

bool StagedFile::Create(platform::OwnedFd folder, const std::string& name, mode_t mode,
                        std::string& error) {
  Discard();
  m_folder = std::move(folder);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string staged = "." + name + kPartInfix + std::to_string(randombytes_uniform(1000000000u));
    int fd = ::openat(m_folder.get(), staged.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      m_fd.Reset(fd);
      // The mode is the one asked for, whatever the umask took away.
      ::fchmod(fd, mode);
      m_staged = staged;
      m_final = name;
      m_written = 0;
      m_hash = Sha256();
      return true;
    }
    if (errno != EEXIST) {
      error = "cannot create " + name + ": " + std::strerror(errno);
      return false;
    }
  }
  error = "cannot create a fresh file for " + name;
  return false;
}

bool StagedFile::Write(const char* data, std::size_t size) {
  if (!m_fd.valid())
    return false;
  m_hash.Update(data, size);
  while (size > 0) {
    ssize_t n = ::write(m_fd.get(), data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    m_written += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool StagedFile::Commit(std::string& error) {
  if (!m_fd.valid()) {
    error = "nothing to put into place";
    return false;
  }
  bool ok = ::fsync(m_fd.get()) == 0;
  ok = m_fd.Close() && ok;
  if (!ok || ::renameat(m_folder.get(), m_staged.c_str(), m_folder.get(), m_final.c_str()) != 0) {
    error = "cannot put " + m_final + " into place: " + std::strerror(errno);
    Discard();
    return false;
  }
  m_staged.clear();
  return true;
}

void StagedFile::Discard() {
  m_fd.Reset();
  if (!m_staged.empty() && m_folder.valid())
    ::unlinkat(m_folder.get(), m_staged.c_str(), 0);
  m_staged.clear();
}

}  // namespace novrel
