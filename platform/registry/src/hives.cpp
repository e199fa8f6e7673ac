// The users' hives: HKEY_USERS\<uid> in a database of that user's own, and the move of keys
// that an older layout kept in the machine's database.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "database.h"
#include "platform/private_files.h"

namespace platform::registry {
namespace {

// The folder that holds every user's hive folder: made by root or the machine root's owner,
// writable by others only with the sticky bit, so no user can move another's folder away.
bool UsersFolderSound(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) &&
         ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Moves a folder planted in the users' folder out of the way, under a name drawn at random
// now, so that nobody can have made it first; a name taken (by a folder someone else made on a
// guess) is not replaced, another is drawn.
bool MoveAside(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
      return false;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(nonce));
    std::filesystem::path aside =
        dir.parent_path() / ("planted-" + dir.filename().string() + "-" + suffix);
    int rc = ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: a plain rename replaces at most an empty folder.
    if (rc != 0 && errno == EINVAL)
      rc = ::rename(dir.c_str(), aside.c_str());
    if (rc == 0)
      return true;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR)
      return false;
  }
  return false;
}

// Checks (and, when `create` allows it, makes) the folder and file of the hive of `uid`: the
// folder 0700 and the file 0600, both owned by that user. Root makes them for another user and
// hands them over.
LONG PrepareHiveFile(const std::filesystem::path& dir, const std::filesystem::path& file, uid_t uid,
                     bool create) {
  const uid_t me = ::geteuid();
  if (!UsersFolderSound(dir.parent_path()))
    return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  struct stat st {};
  if (create && uid == me && TrustedOwner(me) && ::lstat(dir.c_str(), &st) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != me)) {
    // Root's (and the machine root's owner's) own hive never depends on a folder that someone
    // else made first in its name: such a folder is moved aside, under a name that is no uid.
    if (!MoveAside(dir))
      return ERROR_ACCESS_DENIED;
  }
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return ERROR_ACCESS_DENIED;
    if (!create)
      return ERROR_FILE_NOT_FOUND;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return ERROR_ACCESS_DENIED;
    if (me != uid && ::lchown(dir.c_str(), uid, static_cast<gid_t>(-1)) != 0)
      return ERROR_ACCESS_DENIED;
    if (::lstat(dir.c_str(), &st) != 0)
      return ERROR_ACCESS_DENIED;
  }
  // A folder someone else made in the user's name is not the user's hive.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
    return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return ERROR_ACCESS_DENIED;

  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  OwnedFd fd(::open(file.c_str(), flags, 0600));
  if (!fd.valid())
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return ERROR_ACCESS_DENIED;
  if (st.st_uid != uid) {
    // Only root can have put a file into the user's private folder: it was made just now.
    if (me != 0 || ::fchown(fd.get(), uid, static_cast<gid_t>(-1)) != 0)
      return ERROR_ACCESS_DENIED;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Copies the values and sub-keys of `from` into `to`, which may hold some of them already.
LONG CopyTree(const Key& from, const Key& to) {
  std::vector<Value> values;
  LONG rc = from.Values(values);
  if (rc != ERROR_SUCCESS)
    return rc;
  for (const Value& value : values) {
    if ((rc = to.SetValue(value.name, value.type, value.data)) != ERROR_SUCCESS)
      return rc;
  }
  std::vector<std::string> names;
  if ((rc = from.SubKeyNames(names)) != ERROR_SUCCESS)
    return rc;
  for (const std::string& name : names) {
    Key child, target;
    KeyInfo info;
    if ((rc = from.Open(name, KEY_READ, child)) != ERROR_SUCCESS ||
        (rc = child.QueryInfo(info)) != ERROR_SUCCESS ||
        (rc = to.Create(name, KEY_ALL_ACCESS, target, nullptr, info.class_name)) != ERROR_SUCCESS ||
        (rc = CopyTree(child, target)) != ERROR_SUCCESS)
      return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool Database::ParseUid(std::string_view text, uid_t& uid) {
  // Only the canonical spelling names a hive: "0", "1000", never "01000".
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
    return false;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value >= 0xFFFFFFFFull)
    return false;
  uid = static_cast<uid_t>(value);
  return true;
}

LONG Database::Hive(uid_t uid, bool create, std::shared_ptr<Database>& out) {
  const uid_t me = ::geteuid();
  std::lock_guard lock(hives_mutex_);
  if (uid == me && own_hive_) {
    out = own_hive_;
    return ERROR_SUCCESS;
  }
  if (auto it = hives_.find(uid); it != hives_.end()) {
    if ((out = it->second.lock()))
      return ERROR_SUCCESS;
  }
  std::filesystem::path dir = hive_dir_ / std::to_string(uid);
  std::filesystem::path file = dir / "hive.db";
  LONG rc = PrepareHiveFile(dir, file, uid, create && (me == uid || me == 0));
  if (rc != ERROR_SUCCESS)
    return rc;
  std::shared_ptr<Database> db(new Database);
  if ((rc = db->InitialiseHive(file, uid)) != ERROR_SUCCESS)
    return rc;
  if (uid == me) {
    own_hive_ = db;
  } else {
    hives_[uid] = db;
  }
  out = std::move(db);
  return ERROR_SUCCESS;
}

bool Database::RoutesToHive(const Key& parent, const std::vector<std::string>& parts, bool create,
                            std::shared_ptr<Database>& hive, LONG& rc) {
  uid_t uid = 0;
  if (is_hive_ || !parent.users_root_ || parts.empty() || !ParseUid(parts[0], uid))
    return false;
  rc = Hive(uid, create, hive);
  return true;
}

LONG Database::UsersKeyNames(std::vector<std::string>& out) {
  std::vector<uid_t> uids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(hive_dir_, ec)) {
    uid_t uid = 0;
    if (ParseUid(entry.path().filename().string(), uid))
      uids.push_back(uid);
  }
  std::sort(uids.begin(), uids.end());
  for (uid_t uid : uids) {
    std::string name = std::to_string(uid);
    if (std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(std::move(name));
  }
  return ERROR_SUCCESS;
}

LONG Database::MoveUserKeysToHives() {
  if (is_hive_ || read_only_ || !machine_writable_)
    return ERROR_SUCCESS;
  std::vector<std::pair<std::string, std::int64_t>> legacy;
  {
    std::lock_guard lock(mutex_);
    StatementUse use(list_keys_);
    use.Bind(1, hku_id_);
    int step;
    while ((step = use.Step()) == SQLITE_ROW) {
      uid_t uid = 0;
      std::string name(use.Text(0));
      if (ParseUid(name, uid))
        legacy.emplace_back(std::move(name), 0);
    }
    if (step != SQLITE_DONE)
      return ReadError(step);
    for (auto& [name, id] : legacy) {
      std::size_t found = 0;
      if (LONG rc = Walk(hku_id_, {name}, id, found); rc != ERROR_SUCCESS)
        return rc;
    }
  }
  LONG result = ERROR_SUCCESS;
  for (const auto& [name, id] : legacy) {
    uid_t uid = 0;
    ParseUid(name, uid);
    std::shared_ptr<Database> hive;
    Key users, target;
    Key source = MakeKey(id, KEY_ALL_ACCESS, true, false, false, "HKEY_USERS\\" + name);
    LONG rc = Hive(uid, true, hive);
    if (rc == ERROR_SUCCESS)
      rc = hive->OpenRoot(Root::Users, users);
    if (rc == ERROR_SUCCESS)
      rc = hive->Create(users, name, KEY_ALL_ACCESS, target, nullptr, {});
    if (rc == ERROR_SUCCESS)
      rc = CopyTree(source, target);
    // Removed here only once all of it is in the hive; a second move copies over the first.
    if (rc == ERROR_SUCCESS)
      rc = DeleteSubtree(id);
    if (rc != ERROR_SUCCESS)
      result = rc;
  }
  return result;
}

}  // namespace platform::registry
