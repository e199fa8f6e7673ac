// The users' hives: HKEY_USERS\<uid> in a database of that user's own, and the move of keys
// that an older layout kept in the machine's database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "database.h"
#include "platform/checked_dir.h"
#include "platform/private_files.h"

namespace platform::registry {
namespace {

constexpr const char* kHiveFile = "hive.db";

void Refuse(const CheckedDir& folder, std::string_view name, const char* why) {
  TellRefusal((folder.path() / std::string(name)).string() + ": " + why);
}

// SQLite keeps these beside a database and opens them whenever it needs them; one that the
// folder's user planted (a link to someone else's file) is moved aside first. Root works in the
// folder with the user's file rights in any case, so nothing planted later gains anything.
void MoveAsidePlantedSideFiles(const CheckedDir& folder, uid_t uid) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string name = std::string(kHiveFile) + suffix;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == uid)
      continue;
    if (folder.MoveAside(name))
      Refuse(folder, name, "not the hive's own file; moved aside");
  }
}

// Opens (and, when `create` allows it, makes) the folder and file of the hive of `uid`
// relative to the users' folder's descriptor: the folder 0700 and the file 0600, a regular file
// with one link, both owned by that user. Root does all of it with the user's file rights, so
// what it makes is the user's from the start and it reaches nothing the user could not.
LONG PrepareHiveFolder(const std::filesystem::path& users_path, uid_t uid, bool create,
                       CheckedDir& out) {
  const uid_t me = ::geteuid();
  // The folder that holds every user's hive folder: made by root or the machine root's owner,
  // writable by others only with the sticky bit, so no user can move another's folder away.
  CheckedDir users = CheckedDir::Open(users_path, OwnerRule{}, OthersWrite::kWithSticky);
  if (!users.valid())
    return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  const std::string name = std::to_string(uid);
  struct stat st {};
  if (create && uid == me && TrustedOwner(me) &&
      ::fstatat(users.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != me)) {
    // Root's (and the machine root's owner's) own hive never depends on a folder that someone
    // else made first in its name: such a folder is moved aside, under a name that is no uid.
    if (!users.MoveAside(name))
      return ERROR_ACCESS_DENIED;
  }
  ScopedFileRights rights(uid, me == 0 && uid != 0 ? PrimaryGroupOf(uid) : ::getegid());
  const OwnerRule theirs{uid, false};
  CheckedDir folder = CheckedDir::OpenAt(users, name, theirs, OthersWrite::kAnyMode);
  if (!folder.valid() && errno == ENOENT) {
    if (!create)
      return ERROR_FILE_NOT_FOUND;
    if (::mkdirat(users.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return ERROR_ACCESS_DENIED;
    folder = CheckedDir::OpenAt(users, name, theirs, OthersWrite::kAnyMode);
  }
  // A folder someone else made in the user's name, or a link, is not the user's hive.
  if (!folder.valid()) {
    if (errno == ENOENT)
      return ERROR_FILE_NOT_FOUND;
    Refuse(users, name, errno == EPERM    ? "the folder is not the user's"
                        : errno == ELOOP  ? "a link, not the user's folder"
                                          : std::strerror(errno));
    return ERROR_ACCESS_DENIED;
  }
  if ((folder.status().st_mode & 07777) != 0700 && ::fchmod(folder.fd(), 0700) != 0)
    return ERROR_ACCESS_DENIED;

  OwnedFd file = folder.OpenFile(kHiveFile, O_RDWR | (create ? O_CREAT : 0), 0600, theirs);
  if (!file.valid()) {
    if (errno == ENOENT)
      return ERROR_FILE_NOT_FOUND;
    Refuse(folder, kHiveFile,
           errno == EMLINK  ? "a file with more than one name (a link to another file)"
           : errno == EPERM ? "not the user's file"
           : errno == EINVAL ? "not a regular file"
                             : std::strerror(errno));
    return ERROR_ACCESS_DENIED;
  }
  struct stat file_status {};
  if (::fstat(file.get(), &file_status) != 0 ||
      ((file_status.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0))
    return ERROR_ACCESS_DENIED;
  MoveAsidePlantedSideFiles(folder, uid);
  out = std::move(folder);
  return ERROR_SUCCESS;
}

int FullPathAsGiven(sqlite3_vfs*, const char* name, int size, char* out) {
  std::size_t length = std::strlen(name);
  if (name[0] != '/' || length + 1 > static_cast<std::size_t>(size))
    return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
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

const char* HiveVfsName() {
  static const char* name = [] {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = "wendrel-hive";
    vfs.pNext = nullptr;
    vfs.xFullPathname = FullPathAsGiven;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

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
  CheckedDir folder;
  LONG rc = PrepareHiveFolder(hive_dir_, uid, create && (me == uid || me == 0), folder);
  if (rc != ERROR_SUCCESS)
    return rc;
  // What another user keeps in a hive is bounded, by the settings of this machine.
  std::optional<UserStoreBounds> bounds;
  if (StoreBounded(uid)) {
    Key local_machine;
    bounds = OpenRoot(Root::LocalMachine, local_machine) == ERROR_SUCCESS
                 ? ReadUserStoreBounds(local_machine)
                 : UserStoreBounds{};
  }
  std::shared_ptr<Database> db(new Database);
  if ((rc = db->InitialiseHive(std::move(folder), uid, bounds ? &*bounds : nullptr)) !=
      ERROR_SUCCESS)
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
