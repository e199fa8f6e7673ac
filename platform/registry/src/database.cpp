// The registry database: schema, statements and the key and value operations.
//
// Schema: `keys` holds one row per key (hive roots have no parent); `vals` one row per value.
// Names keep the case first written and are looked up by their ASCII-folded form. Ids never
// repeat (AUTOINCREMENT), so a handle to a deleted key can never reach a newer key. Trees are
// deleted by recursive queries rather than cascading foreign keys, whose nesting the database
// limits to a depth that key trees may exceed.
#include "database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"
#include "platform/text.h"

namespace platform::registry {

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;

constexpr std::string_view kHklm = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kHku = "HKEY_USERS";
constexpr std::string_view kHkcc = "HKEY_CURRENT_CONFIG";

// What a key or value row adds to a database beside its name and data, about: for the room a
// bounded hive's write must find.
constexpr std::size_t kKeyRowBytes = 128;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id),
  name TEXT NOT NULL,
  fname TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  written INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fname);
CREATE UNIQUE INDEX IF NOT EXISTS keys_roots ON keys(fname) WHERE parent IS NULL;
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL REFERENCES keys(id),
  name TEXT NOT NULL,
  fname TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fname));
)sql";

// Waits for another connection's lock in short steps, up to the busy time-out: a waiter that
// slept long between tries would lose the lock to the others every time it comes free.
int WaitWhileBusy(void*, int tries) {
  thread_local std::chrono::steady_clock::time_point since;
  auto now = std::chrono::steady_clock::now();
  if (tries == 0)
    since = now;
  if (now - since >= std::chrono::milliseconds(kBusyTimeoutMs))
    return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(tries < 100 ? 50 : 500));
  return 1;
}

// Runs one statement that needs no parameters, retrying while another process holds a lock
// the busy handler does not wait for (a journal mode change), within the busy time-out.
int ExecRetrying(sqlite3* db, const char* sql) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED)
      return rc;
    if (std::chrono::steady_clock::now() >= deadline)
      return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string JoinPath(std::string_view base, const std::vector<std::string>& parts) {
  std::string path(base);
  for (const std::string& part : parts) {
    path += '\\';
    path += part;
  }
  return path;
}

REGSAM NormaliseAccess(REGSAM access, bool writable) {
  constexpr REGSAM kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                   kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u,
                   kMaximumAllowed = 0x02000000u;
  REGSAM out = access & 0x001F003Fu;  // standard and key-specific rights; WOW64 views are one
  if (access & kGenericRead)
    out |= KEY_READ;
  if (access & kGenericWrite)
    out |= KEY_WRITE;
  if (access & kGenericExecute)
    out |= KEY_EXECUTE;
  if (access & kGenericAll)
    out |= KEY_ALL_ACCESS;
  if (access & kMaximumAllowed)
    out |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return out;
}

struct CurrentCache {
  std::mutex mutex;
  std::string root;
  std::shared_ptr<Database> current;
  std::unordered_map<std::string, std::weak_ptr<Database>> others;
};

CurrentCache& Cache() {
  static CurrentCache* cache = new CurrentCache;  // used by handles closed during exit
  return *cache;
}

// The counts of a key's sub-keys or values, one row of `statement`: how many, the longest name
// and the longest class or data.
LONG ReadCounts(Statement& statement, std::int64_t key_id, DWORD& count, DWORD& longest_name,
                DWORD& longest_other) {
  StatementUse use(statement);
  use.Bind(1, key_id);
  int rc = use.Step();
  if (rc != SQLITE_ROW)
    return ReadError(rc);
  count = static_cast<DWORD>(use.Int(0));
  longest_name = static_cast<DWORD>(use.Int(1));
  longest_other = static_cast<DWORD>(use.Int(2));
  return ERROR_SUCCESS;
}

}  // namespace

// A BEGIN IMMEDIATE transaction: takes the write lock up front (waiting up to the busy
// time-out), so that the checks made inside it still hold when it commits.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) : db_(db) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (open_) {
      StatementUse use(db_.rollback_);
      use.Step();
      db_.changes_.Clear();
    }
  }

  // `growth`: about what the transaction adds, when it adds; a bounded hive then must have the
  // room for it.
  LONG Begin(std::size_t growth = 0) {
    if (db_.read_only_)
      return ERROR_ACCESS_DENIED;
    if (growth > 0) {
      if (LONG room = db_.CheckRoom(growth); room != ERROR_SUCCESS)
        return room;
    }
    // The view's writers queue for their turn before the database's lock, and hold it until
    // their changes are in the view: one queue, in which no writer waits for long.
    // A commit that could not be in the view by its return is not made.
    errno = 0;
    if (db_.PublishesView() && !(turn_ = db_.publisher_->TakeTurn()).valid())
      return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_CANTWRITE;
    StatementUse use(db_.begin_);
    int rc = use.Step();
    if (rc != SQLITE_DONE)
      return WriteError(rc);
    open_ = true;
    db_.changes_.Clear();
    return ERROR_SUCCESS;
  }

  // What the commit changed is in the view before it returns.
  LONG Commit() {
    const bool publishes = db_.PublishesView();
    if (publishes)
      db_.BeginViewCommit(turn_);
    {
      StatementUse use(db_.commit_);
      int rc = use.Step();
      if (rc != SQLITE_DONE) {
        if (turn_.valid())
          db_.publisher_->EndCommit();  // nothing changed: the view is still current
        return WriteError(rc);          // the destructor rolls back
      }
    }
    open_ = false;
    if (publishes)
      db_.ViewDone(db_.PublishCommit(turn_));
    db_.changes_.Clear();
    return ERROR_SUCCESS;
  }

 private:
  Database& db_;
  bool open_ = false;
  ViewPublisher::Turn turn_;  // released last, after a rollback too
};

LONG Database::CheckRoom(std::size_t growth) const {
  if (leave_free_ == 0)
    return ERROR_SUCCESS;
  struct statvfs disk {};
  if (::fstatvfs(hive_folder_.fd(), &disk) != 0)
    return ERROR_SUCCESS;  // the write itself finds out
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  return free >= leave_free_ + growth ? ERROR_SUCCESS : ERROR_DISK_FULL;
}

LONG ReadError(int rc) {
  // The shared-memory index of a database that nobody holds open is made anew at its next
  // open; on a full disk that fails, for a read as for a write.
  if (rc == SQLITE_IOERR_SHMSIZE)
    return ERROR_DISK_FULL;
  switch (rc & 0xFF) {
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_CANTREAD;
  }
}

LONG WriteError(int rc) {
  if (rc == SQLITE_IOERR_SHMSIZE)
    return ReadError(rc);
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CONSTRAINT:
      // A row inserted below a key deleted meanwhile.
      return rc == SQLITE_CONSTRAINT_FOREIGNKEY ? ERROR_KEY_DELETED : ERROR_CANTWRITE;
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_TOOBIG:
      return ReadError(rc);
    default:
      return ERROR_CANTWRITE;
  }
}

LONG SplitPath(std::string_view path, std::vector<std::string>& parts) {
  parts.clear();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      if (part.size() > REG_MAX_KEY_NAME || part.find('\0') != std::string_view::npos)
        return ERROR_INVALID_PARAMETER;
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

LONG CheckValueName(std::string_view name) {
  if (name.size() > REG_MAX_VALUE_NAME || name.find('\0') != std::string_view::npos)
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

ULONGLONG NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr ULONGLONG kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns units
  return kEpochDelta + static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
         static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

LONG Database::Current(std::shared_ptr<Database>& out) {
  CurrentCache& cache = Cache();
  // Before the process leaves: the views and the write-ahead logs (SettleAtExit).
  static const bool flush_at_exit = std::atexit([] {
                                      CurrentCache& c = Cache();
                                      std::lock_guard cache_lock(c.mutex);
                                      std::vector<std::shared_ptr<Database>> open;
                                      if (c.current)
                                        open.push_back(c.current);
                                      for (auto& [root, weak] : c.others) {
                                        if (std::shared_ptr<Database> db = weak.lock())
                                          open.push_back(std::move(db));
                                      }
                                      for (const std::shared_ptr<Database>& db : open)
                                        db->SettleAtExit();
                                    }) == 0;
  (void)flush_at_exit;
  std::lock_guard lock(cache.mutex);
  std::string root = MachineRoot().string();
  if (cache.current && cache.root == root) {
    out = cache.current;
    return ERROR_SUCCESS;
  }
  std::shared_ptr<Database> db;
  auto it = cache.others.find(root);
  if (it != cache.others.end())
    db = it->second.lock();
  if (!db) {
    // Root's refusal of the machine root itself has been told already (platform::MachineRoot).
    if (!MachineRootRefusal().empty())
      return ERROR_ACCESS_DENIED;
    // A machine root, or a registry folder, that someone else made steers whoever reads it.
    if (std::string why = MachineFolderRefusal(MachineRoot() / "registry"); !why.empty()) {
      TellRefusal(why);
      return ERROR_ACCESS_DENIED;
    }
    std::filesystem::path file = MachinePath("registry/registry.db");
    LONG rc = OpenFile(file, db);
    if (rc != ERROR_SUCCESS)
      return rc;
    // Users' keys that an older layout kept here leave for their hives on the first open by
    // the machine's owner; a failure leaves them where they are, to be moved next time.
    db->MoveUserKeysToHives();
  }
  if (cache.current)
    cache.others[cache.root] = cache.current;
  for (auto i = cache.others.begin(); i != cache.others.end();) {
    i = i->second.expired() ? cache.others.erase(i) : std::next(i);
  }
  cache.others.erase(root);
  cache.root = root;
  cache.current = db;
  out = std::move(db);
  return ERROR_SUCCESS;
}

void KeepViewPublished() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(Database::kViewRetry);
          std::shared_ptr<Database> db;
          if (Database::Current(db) == ERROR_SUCCESS)
            db->RepublishIfStale();
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the writers' own retries and root's next open remain.
    }
  });
}

LONG Database::OpenFile(const std::filesystem::path& file, std::shared_ptr<Database>& out) {
  std::shared_ptr<Database> db(new Database);
  LONG rc = db->Initialise(file);
  if (rc != ERROR_SUCCESS)
    return rc;
  out = std::move(db);
  return ERROR_SUCCESS;
}

LONG Database::Initialise(const std::filesystem::path& file) {
  uid_ = std::to_string(geteuid());
  machine_writable_ = CallerOwnsMachine();
  hive_dir_ = file.parent_path() / "users";
  const std::string stem = file.stem().string();
  view_file_ = file.parent_path() / (stem + ".view");
  LONG rc = ERROR_SUCCESS;
  if (machine_writable_) {
    // Every user makes the folder of their own hive here; the sticky bit keeps them apart.
    EnsurePrivateDir(hive_dir_, 01777);
    rc = OpenConnection(file, false);
  } else {
    rc = OpenView();
  }
  if (rc != ERROR_SUCCESS)
    return rc;
  if (!read_only_) {
    // The view is written in the registry folder through its descriptor, by its owner alone.
    CheckedDir folder = CheckedDir::Open(file.parent_path());
    if (!folder.valid()) {
      TellRefusal(!folder.refusal().empty()
                      ? folder.refusal()
                      : file.parent_path().string() + ": " + std::strerror(errno));
      return ERROR_ACCESS_DENIED;
    }
    publisher_ = std::make_unique<ViewPublisher>(std::move(folder), view_file_.filename());
    publisher_->RemoveOldLayout(stem + ".view.db");
  }
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  if ((rc = EnsureRootIds()) != ERROR_SUCCESS)
    return rc;
  if (PublishesView())
    PublishView();
  return ERROR_SUCCESS;
}

LONG Database::OpenView() {
  read_only_ = true;
  if (!reader_)
    reader_ = std::make_unique<ViewReader>(view_file_);
  Connection fresh;
  LONG rc = reader_->Refresh(fresh);
  if (fresh) {
    // The statements of the older copy are finalized (by preparing them again) before it closes.
    Connection old = std::move(connection_);
    connection_ = std::move(fresh);
    if (LONG prepared = PrepareStatements(); prepared != ERROR_SUCCESS)
      return prepared;
  }
  return rc;
}

Database::Guard Database::Lock() {
  Guard guard{std::unique_lock(mutex_), ERROR_SUCCESS, HiveRights()};
  if (reader_)
    guard.error = RefreshView();
  return guard;
}

namespace {

void LogView(const char* what, const std::filesystem::path& view, int err) {
  std::fprintf(stderr, "registry: %s %s: %s\n", what, view.c_str(),
               err != 0 ? std::strerror(err) : "done");
}

}  // namespace

LONG Database::RefreshView() {
  // Behind for longer than readers wait, or replaced by a view that cannot be read: the values
  // held so far are not current any more.
  return OpenView() == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_CANTREAD;
}

void Database::BeginViewCommit(const ViewPublisher::Turn& turn) {
  if (turn.valid()) {
    // Judged before this commit is marked: a mark found now was left by a writer that went.
    needs_image_ = publisher_->NeedsImage();
    publisher_->BeginCommit();
  }
}

bool Database::PublishCommit(const ViewPublisher::Turn& turn) {
  if (!turn.valid())
    return false;
  bool published = false;
  if (needs_image_ || view_pending_) {
    published = WriteImage();
  } else {
    published = publisher_->Append(changes_.bytes());
    // Records that outgrew their image: the view starts again from a new one.
    if (published && publisher_->Outgrown())
      WriteImage();
  }
  publisher_->EndCommit();
  needs_image_ = false;
  return published;
}

void Database::ViewDone(bool published) {
  if (published) {
    if (view_pending_)
      LogView("published the view", view_file_, 0);
    view_pending_ = false;
    return;
  }
  if (!view_pending_)
    LogView("cannot publish the view (readers get ERROR_CANTREAD until it is written)", view_file_,
            errno != 0 ? errno : EIO);
  view_pending_ = true;
  ScheduleViewRetry();
}

void Database::ScheduleViewRetry() {
  if (retry_scheduled_)
    return;
  std::weak_ptr<Database> weak = weak_from_this();
  try {
    std::thread([weak] {
      for (;;) {
        std::this_thread::sleep_for(kViewRetry);
        std::shared_ptr<Database> db = weak.lock();
        if (!db)
          return;
        std::lock_guard lock(db->mutex_);
        if (db->view_pending_)
          db->PublishView();
        if (!db->view_pending_) {
          db->retry_scheduled_ = false;
          return;
        }
      }
    }).detach();
    retry_scheduled_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the next commit, or the process's end, tries again.
  }
}

void Database::PublishView() {
  if (!PublishesView())
    return;
  ViewPublisher::Turn turn = publisher_->TakeTurn();
  if (!turn.valid()) {
    ViewDone(false);
    return;
  }
  if (!publisher_->NeedsImage() && !view_pending_)
    return;
  ViewDone(WriteImage());
}

void Database::SettleAtExit() {
  {
    std::lock_guard lock(mutex_);
    if (view_pending_)
      PublishView();
    if (!read_only_ && connection_) {
      std::unique_ptr<ScopedFileRights> rights = HiveRights();
      sqlite3* db = connection_.get();
      // Nobody is waited for: a connection that reads or writes now keeps the log, and
      // whoever leaves last empties it.
      sqlite3_busy_handler(db, nullptr, nullptr);
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      sqlite3_busy_handler(db, WaitWhileBusy, nullptr);
    }
  }
  std::vector<std::shared_ptr<Database>> hives;
  {
    std::lock_guard lock(hives_mutex_);
    if (own_hive_)
      hives.push_back(own_hive_);
    for (auto& [uid, weak] : hives_) {
      if (std::shared_ptr<Database> hive = weak.lock())
        hives.push_back(std::move(hive));
    }
  }
  for (const std::shared_ptr<Database>& hive : hives)
    hive->SettleAtExit();
}

void Database::RepublishIfStale() {
  std::lock_guard lock(mutex_);
  if (PublishesView() && (view_pending_ || publisher_->LooksStale()))
    PublishView();
}

bool Database::HoldsUserKeys(bool& holds) {
  holds = false;
  StatementUse use(list_keys_);
  use.Bind(1, hku_id_);
  int step;
  while ((step = use.Step()) == SQLITE_ROW) {
    uid_t uid = 0;
    holds = holds || ParseUid(use.Text(0), uid);
  }
  return step == SQLITE_DONE;
}

bool Database::DropUserKeys(sqlite3* copy) {
  if (sqlite3_exec(copy, "PRAGMA secure_delete=ON; PRAGMA temp_store=MEMORY", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return false;
  std::vector<std::int64_t> private_keys;
  {
    Statement list;
    if (list.Prepare(copy,
                     "SELECT id, name FROM keys WHERE parent = "
                     "(SELECT id FROM keys WHERE parent IS NULL AND fname = 'hkey_users')") !=
        SQLITE_OK)
      return false;
    StatementUse use(list);
    int step;
    while ((step = use.Step()) == SQLITE_ROW) {
      uid_t uid = 0;
      if (ParseUid(use.Text(1), uid))
        private_keys.push_back(use.Int(0));
    }
    if (step != SQLITE_DONE)
      return false;
  }
  if (private_keys.empty())
    return true;
  Statement values, keys;
  if (values.Prepare(copy, SUBTREE_CTE "DELETE FROM vals WHERE key IN tree") != SQLITE_OK ||
      keys.Prepare(copy, SUBTREE_CTE "DELETE FROM keys WHERE id IN tree") != SQLITE_OK)
    return false;
  for (std::int64_t id : private_keys) {
    for (Statement* statement : {&values, &keys}) {
      StatementUse use(*statement);
      use.Bind(1, id);
      if (use.Step() != SQLITE_DONE)
        return false;
    }
  }
  // Not even their deleted bytes go out: secure_delete has overwritten them. (No VACUUM: it may
  // renumber the values' rows, which the view's records name.)
  return true;
}

bool Database::WriteImage() {
  errno = 0;
  // A consistent image of the committed pages: copied into memory, then written out at once.
  sqlite3* raw = nullptr;
  int opened =
      sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection copy(raw);
  // An empty image of its own makes the copy's pages one block that can be written out as is.
  if (opened != SQLITE_OK || sqlite3_deserialize(raw, "main", nullptr, 0, 0,
                                                 SQLITE_DESERIALIZE_FREEONCLOSE |
                                                     SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK)
    return false;
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", connection_.get(), "main");
  if (backup == nullptr)
    return false;
  sqlite3_backup_step(backup, -1);
  if (sqlite3_backup_finish(backup) != SQLITE_OK)
    return false;
  bool has_user_keys = false;
  if (!HoldsUserKeys(has_user_keys) || (has_user_keys && !DropUserKeys(copy.get())))
    return false;
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(copy.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (image == nullptr || size < 100)
    return false;
  // Read as a database of the rollback journal: its header says so (the file-format versions).
  image[18] = 1;
  image[19] = 1;
  return publisher_->WriteImage({image, static_cast<std::size_t>(size)});
}

LONG Database::InitialiseHive(CheckedDir folder, uid_t uid, const UserStoreBounds* bounds) {
  uid_ = std::to_string(geteuid());
  is_hive_ = true;
  if (bounds != nullptr) {
    hive_limit_ = bounds->hiveBytes;
    leave_free_ = bounds->rootReserveBytes;
  }
  // Whoever can open the file (its user, root) may write all of it.
  machine_writable_ = true;
  hive_uid_ = uid;
  hive_gid_ = ::geteuid() == 0 && uid != 0 ? PrimaryGroupOf(uid) : ::getegid();
  hive_folder_ = std::move(folder);
  LONG rc = ERROR_SUCCESS;
  {
    std::unique_ptr<ScopedFileRights> rights = HiveRights();
    rc = OpenConnection(hive_folder_.PathOf("hive.db"), true);
  }
  if (rc != ERROR_SUCCESS)
    return rc;
  // The hive grows no further than its bound: a write beyond it fails as on a full disk.
  if (hive_limit_ > 0) {
    std::int64_t page = 0;
    {
      Statement pragma;
      if (pragma.Prepare(connection_.get(), "PRAGMA page_size") != SQLITE_OK)
        return ERROR_REGISTRY_CORRUPT;
      StatementUse use(pragma);
      if (use.Step() == SQLITE_ROW)
        page = use.Int(0);
    }
    if (page <= 0)
      return ERROR_REGISTRY_CORRUPT;
    const std::uint64_t pages = std::max<std::uint64_t>(hive_limit_ / page, 1);
    const std::string bound = "PRAGMA max_page_count=" + std::to_string(pages);
    if ((rc = ExecRetrying(connection_.get(), bound.c_str())) != SQLITE_OK)
      return ReadError(rc);
  }
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  if ((rc = EnsureRootIds()) != ERROR_SUCCESS)
    return rc;
  std::int64_t id = 0;
  return EnsurePath(hku_id_, {std::to_string(uid)}, id);
}

std::unique_ptr<ScopedFileRights> Database::HiveRights() const {
  if (!is_hive_ || ::geteuid() != 0 || hive_uid_ == 0)
    return nullptr;
  return std::make_unique<ScopedFileRights>(hive_uid_, hive_gid_);
}

Database::~Database() {
  // Closing may still checkpoint and remove a hive's side files: as its user, like every use.
  std::unique_ptr<ScopedFileRights> rights = HiveRights();
  for (Statement* statement :
       {&begin_, &commit_, &rollback_, &checkpoint_, &find_child_, &key_row_, &insert_key_,
        &touch_key_, &get_value_, &get_value_size_, &set_value_, &delete_value_, &has_children_,
        &delete_values_, &subtree_values_, &subtree_keys_, &below_values_, &below_keys_,
        &enum_key_, &enum_value_, &list_keys_, &list_values_, &info_keys_, &info_values_,
        &root_id_})
    statement->Finalize();
  reader_.reset();
  connection_.reset();
}

LONG Database::OpenConnection(const std::filesystem::path& file, bool hive) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // The database and its side files open to their owner alone (a hive's file is made so); one
  // that someone else put there is not the machine's.
  struct stat st {};
  if (!hive && ::lstat(file.c_str(), &st) == 0 &&
      (!S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid))) {
    TellRefusal(file.string() + " belongs to uid " + std::to_string(st.st_uid));
    return ERROR_ACCESS_DENIED;
  }
  if (!hive && !MakeOwnerOnlyDatabase(file))
    return ERROR_ACCESS_DENIED;
  // A hive is reached through its checked folder's descriptor (HiveVfs keeps that path as it is).
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, hive ? HiveVfsName() : nullptr);
  if (rc != SQLITE_OK && !hive) {
    sqlite3_close_v2(raw);
    // A machine database of another owner: read through its view like any other user.
    return OpenView();
  }
  connection_.reset(raw);
  if (rc != SQLITE_OK)
    return rc == SQLITE_CANTOPEN ? ERROR_ACCESS_DENIED : ReadError(rc);
  sqlite3* db = connection_.get();
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, WaitWhileBusy, nullptr);

  if (!read_only_) {
    if ((rc = ExecRetrying(db, "PRAGMA journal_mode=WAL")) != SQLITE_OK)
      return WriteError(rc);
  }
  // NORMAL keeps every commit across a crash of the process; RegFlushKey adds the sync.
  if ((rc = ExecRetrying(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK)
    return ReadError(rc);
  if ((rc = ExecRetrying(db, "PRAGMA foreign_keys=ON")) != SQLITE_OK)
    return ReadError(rc);
  if (!read_only_) {
    LONG result = CreateSchema();
    if (result != ERROR_SUCCESS)
      return result;
  }
  return PrepareStatements();
}

LONG Database::CreateSchema() {
  sqlite3* db = connection_.get();
  int version = 0;
  {
    Statement pragma;
    if (pragma.Prepare(db, "PRAGMA user_version") != SQLITE_OK)
      return ERROR_REGISTRY_CORRUPT;
    StatementUse use(pragma);
    int rc = use.Step();
    if (rc != SQLITE_ROW)
      return ReadError(rc);
    version = static_cast<int>(use.Int(0));
  }
  if (version == kSchemaVersion)
    return ERROR_SUCCESS;
  if (version > kSchemaVersion)
    return ERROR_REGISTRY_CORRUPT;  // written by a newer layer
  int rc = ExecRetrying(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK)
    return WriteError(rc);
  std::string sql = kSchema;
  sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return WriteError(rc);
  }
  rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return WriteError(rc);
  }
  return ERROR_SUCCESS;
}

LONG Database::PrepareStatements() {
  sqlite3* db = connection_.get();
  struct Entry {
    Statement* statement;
    const char* sql;
  };
  const Entry entries[] = {
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
      {&checkpoint_, "PRAGMA wal_checkpoint(PASSIVE)"},
      {&find_child_, "SELECT id FROM keys WHERE parent=?1 AND fname=?2"},
      {&key_row_, "SELECT class, written FROM keys WHERE id=?1"},
      {&insert_key_,
       "INSERT INTO keys(parent, name, fname, class, written) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&touch_key_, "UPDATE keys SET written=?2 WHERE id=?1"},
      {&get_value_, "SELECT type, data FROM vals WHERE key=?1 AND fname=?2"},
      {&get_value_size_, "SELECT type, length(data) FROM vals WHERE key=?1 AND fname=?2"},
      {&set_value_,
       "INSERT INTO vals(key, name, fname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
       "ON CONFLICT(key, fname) DO UPDATE SET type=excluded.type, data=excluded.data "
       "RETURNING rowid"},
      {&delete_value_, "DELETE FROM vals WHERE key=?1 AND fname=?2"},
      {&has_children_, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1"},
      {&delete_values_, "DELETE FROM vals WHERE key=?1"},
      {&subtree_values_, SUBTREE_CTE "DELETE FROM vals WHERE key IN tree"},
      {&subtree_keys_, SUBTREE_CTE "DELETE FROM keys WHERE id IN tree"},
      {&below_values_, BELOW_CTE "DELETE FROM vals WHERE key IN tree"},
      {&below_keys_, BELOW_CTE "DELETE FROM keys WHERE id IN tree"},
      {&enum_key_,
       "SELECT name, class, written FROM keys WHERE parent=?1 ORDER BY id LIMIT 1 OFFSET ?2"},
      {&enum_value_,
       "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2"},
      {&list_keys_, "SELECT name FROM keys WHERE parent=?1 ORDER BY id"},
      {&list_values_, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid"},
      {&info_keys_,
       "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
       "coalesce(max(length(CAST(class AS BLOB))), 0) FROM keys WHERE parent=?1"},
      {&info_values_,
       "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
       "coalesce(max(length(data)), 0) FROM vals WHERE key=?1"},
      {&root_id_, "SELECT id FROM keys WHERE parent IS NULL AND fname=?1"},
  };
  for (const Entry& entry : entries) {
    int rc = entry.statement->Prepare(db, entry.sql);
    // A read-only database that was never created has no tables to prepare against.
    if (rc != SQLITE_OK)
      return read_only_ ? ERROR_FILE_NOT_FOUND : ReadError(rc);
  }
  return ERROR_SUCCESS;
}

LONG Database::EnsureRootIds() {
  std::int64_t* ids[] = {&hklm_id_, &hku_id_, &hkcc_id_};
  std::string_view names[] = {kHklm, kHku, kHkcc};
  bool missing = false;
  for (int i = 0; i < 3; ++i) {
    StatementUse use(root_id_);
    std::string folded = FoldCase(names[i]);
    use.Bind(1, folded);
    int rc = use.Step();
    if (rc == SQLITE_ROW) {
      *ids[i] = use.Int(0);
    } else if (rc == SQLITE_DONE) {
      missing = true;
    } else {
      return ReadError(rc);
    }
  }
  if (!missing)
    return ERROR_SUCCESS;
  WriteTransaction tx(*this);
  LONG result = tx.Begin();
  if (result != ERROR_SUCCESS)
    return result;
  for (int i = 0; i < 3; ++i) {
    std::string folded = FoldCase(names[i]);
    {
      StatementUse use(root_id_);
      use.Bind(1, folded);
      int rc = use.Step();
      if (rc == SQLITE_ROW) {
        *ids[i] = use.Int(0);
        continue;
      }
      if (rc != SQLITE_DONE)
        return ReadError(rc);
    }
    StatementUse use(insert_key_);
    const auto written = static_cast<std::int64_t>(NowFileTime());
    use.BindNull(1).Bind(2, names[i]).Bind(3, folded).Bind(4, std::string_view());
    use.Bind(5, written);
    int rc = use.Step();
    if (rc != SQLITE_DONE)
      return WriteError(rc);
    *ids[i] = sqlite3_last_insert_rowid(connection_.get());
    if (ChangeRecord* changes = Changes())
      changes->InsertKey(*ids[i], 0, names[i], folded, {}, written);
  }
  return tx.Commit();
}

LONG Database::KeyExists(std::int64_t id) {
  StatementUse use(key_row_);
  use.Bind(1, id);
  int rc = use.Step();
  if (rc == SQLITE_ROW)
    return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : ReadError(rc);
}

LONG Database::Walk(std::int64_t id, const std::vector<std::string>& parts, std::int64_t& out,
                    std::size_t& found) {
  found = 0;
  for (const std::string& part : parts) {
    StatementUse use(find_child_);
    std::string folded = FoldCase(part);
    use.Bind(1, id).Bind(2, folded);
    int rc = use.Step();
    if (rc == SQLITE_DONE) {
      out = id;
      return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW)
      return ReadError(rc);
    id = use.Int(0);
    ++found;
  }
  out = id;
  return ERROR_SUCCESS;
}

LONG Database::InsertKey(std::int64_t parent, std::string_view name, std::string_view class_name,
                         std::int64_t& out) {
  StatementUse use(insert_key_);
  std::string folded = FoldCase(name);
  const auto written = static_cast<std::int64_t>(NowFileTime());
  use.Bind(1, parent).Bind(2, name).Bind(3, folded).Bind(4, class_name);
  use.Bind(5, written);
  int rc = use.Step();
  if (rc != SQLITE_DONE)
    return WriteError(rc);
  out = sqlite3_last_insert_rowid(connection_.get());
  if (ChangeRecord* changes = Changes())
    changes->InsertKey(out, parent, name, folded, class_name, written);
  return ERROR_SUCCESS;
}

LONG Database::Touch(std::int64_t id) {
  StatementUse use(touch_key_);
  const auto written = static_cast<std::int64_t>(NowFileTime());
  use.Bind(1, id).Bind(2, written);
  int rc = use.Step();
  if (rc != SQLITE_DONE)
    return WriteError(rc);
  if (sqlite3_changes(connection_.get()) == 0)
    return ERROR_KEY_DELETED;
  if (ChangeRecord* changes = Changes())
    changes->TouchKey(id, written);
  return ERROR_SUCCESS;
}

// Finds or creates a structural path (an alias target), whoever the caller is.
LONG Database::EnsurePath(std::int64_t root, const std::vector<std::string>& parts,
                          std::int64_t& out) {
  std::size_t found = 0;
  LONG rc = Walk(root, parts, out, found);
  if (rc != ERROR_FILE_NOT_FOUND)
    return rc;
  WriteTransaction tx(*this);
  if ((rc = tx.Begin()) != ERROR_SUCCESS)
    return rc;                         // a reader that may not make it: access denied
  rc = Walk(root, parts, out, found);  // another process may have made it meanwhile
  if (rc == ERROR_SUCCESS)
    return tx.Commit();
  if (rc != ERROR_FILE_NOT_FOUND)
    return rc;
  std::int64_t id = out;
  for (std::size_t i = found; i < parts.size(); ++i) {
    if ((rc = InsertKey(id, parts[i], {}, id)) != ERROR_SUCCESS)
      return rc;
  }
  if ((rc = tx.Commit()) != ERROR_SUCCESS)
    return rc;
  out = id;
  return ERROR_SUCCESS;
}

Key Database::MakeKey(std::int64_t id, REGSAM access, bool writable, bool user_owned,
                      bool users_root, std::string path) {
  Key key;
  key.db_ = shared_from_this();
  key.id_ = id;
  key.access_ = access;
  key.writable_ = writable;
  key.user_owned_ = user_owned;
  key.users_root_ = users_root;
  key.path_ = std::move(path);
  return key;
}

bool Database::UserOwnedBelow(const Key& parent, const std::vector<std::string>& parts) const {
  return parent.user_owned_ || (parent.users_root_ && !parts.empty() && parts[0] == uid_);
}

bool Database::WritableBelow(const Key& parent, const std::vector<std::string>& parts) const {
  return machine_writable_ || UserOwnedBelow(parent, parts);
}

LONG Database::OpenRoot(Root root, Key& out) {
  if (root == Root::CurrentUser && !is_hive_) {
    std::shared_ptr<Database> hive;
    LONG rc = Hive(geteuid(), true, hive);
    return rc == ERROR_SUCCESS ? hive->OpenRoot(root, out) : rc;
  }
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  std::int64_t id = 0;
  bool user_owned = false;
  LONG rc = ERROR_SUCCESS;
  switch (root) {
    case Root::LocalMachine:
      id = hklm_id_;
      break;
    case Root::Users:
      id = hku_id_;
      break;
    case Root::CurrentConfig:
      id = hkcc_id_;
      break;
    case Root::ClassesRoot:
      rc = EnsurePath(hklm_id_, {"SOFTWARE", "Classes"}, id);
      break;
    case Root::CurrentUser:
      rc = EnsurePath(hku_id_, {uid_}, id);
      user_owned = true;
      break;
  }
  if (rc != ERROR_SUCCESS)
    return rc;
  std::string path(RootName(root));
  if (root == Root::ClassesRoot)
    path = std::string(kHklm) + "\\SOFTWARE\\Classes";
  if (root == Root::CurrentUser)
    path = std::string(kHku) + "\\" + uid_;
  // Predefined keys carry every right; whether a write is allowed is decided by where it goes.
  out = MakeKey(id, KEY_ALL_ACCESS, machine_writable_ || user_owned, user_owned,
                root == Root::Users, std::move(path));
  return ERROR_SUCCESS;
}

LONG Database::Open(const Key& parent, std::string_view sub_key, REGSAM access, Key& out) {
  std::vector<std::string> parts;
  LONG rc = SplitPath(sub_key, parts);
  if (rc != ERROR_SUCCESS)
    return rc;
  std::shared_ptr<Database> hive;
  if (RoutesToHive(parent, parts, false, hive, rc)) {
    Key hive_users;
    if (rc == ERROR_SUCCESS && (rc = hive->OpenRoot(Root::Users, hive_users)) == ERROR_SUCCESS)
      rc = hive->Open(hive_users, sub_key, access, out);
    return rc;
  }
  bool writable = WritableBelow(parent, parts);
  access = NormaliseAccess(access, writable);
  if ((access & kWriteRights) != 0 && (!writable || read_only_))
    return ERROR_ACCESS_DENIED;

  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  std::int64_t id = 0;
  std::size_t found = 0;
  rc = Walk(parent.id_, parts, id, found);
  if (rc == ERROR_FILE_NOT_FOUND && found == 0) {
    LONG exists = KeyExists(parent.id_);
    if (exists != ERROR_SUCCESS)
      return exists;
  }
  if (rc != ERROR_SUCCESS)
    return rc;
  if (parts.empty() && (rc = KeyExists(id)) != ERROR_SUCCESS)
    return rc;
  out = MakeKey(id, access, writable, UserOwnedBelow(parent, parts),
                parent.users_root_ && parts.empty(), JoinPath(parent.path_, parts));
  return ERROR_SUCCESS;
}

LONG Database::Create(const Key& parent, std::string_view sub_key, REGSAM access, Key& out,
                      bool* created, std::string_view class_name) {
  std::vector<std::string> parts;
  LONG rc = SplitPath(sub_key, parts);
  if (rc != ERROR_SUCCESS)
    return rc;
  if (class_name.find('\0') != std::string_view::npos)
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Database> hive;
  if (RoutesToHive(parent, parts, true, hive, rc)) {
    Key hive_users;
    if (rc == ERROR_SUCCESS && (rc = hive->OpenRoot(Root::Users, hive_users)) == ERROR_SUCCESS)
      rc = hive->Create(hive_users, sub_key, access, out, created, class_name);
    return rc;
  }
  bool writable = WritableBelow(parent, parts);
  access = NormaliseAccess(access, writable);
  if ((access & kWriteRights) != 0 && (!writable || read_only_))
    return ERROR_ACCESS_DENIED;

  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  std::int64_t id = 0;
  std::size_t found = 0;
  rc = Walk(parent.id_, parts, id, found);
  bool made = false;
  if (rc == ERROR_FILE_NOT_FOUND) {
    if ((parent.access_ & KEY_CREATE_SUB_KEY) == 0 || !writable || read_only_)
      return ERROR_ACCESS_DENIED;
    WriteTransaction tx(*this);
    if ((rc = tx.Begin(kKeyRowBytes * parts.size())) != ERROR_SUCCESS)
      return rc;
    if ((rc = KeyExists(parent.id_)) != ERROR_SUCCESS)
      return rc;
    rc = Walk(parent.id_, parts, id, found);  // again, now that no one else can write
    if (rc == ERROR_FILE_NOT_FOUND) {
      if ((rc = Touch(id)) != ERROR_SUCCESS)
        return rc;
      for (std::size_t i = found; i < parts.size(); ++i) {
        std::string_view cls = i + 1 == parts.size() ? class_name : std::string_view();
        if ((rc = InsertKey(id, parts[i], cls, id)) != ERROR_SUCCESS)
          return rc;
      }
      made = true;
    } else if (rc != ERROR_SUCCESS) {
      return rc;
    }
    if ((rc = tx.Commit()) != ERROR_SUCCESS)
      return rc;
  } else if (rc != ERROR_SUCCESS) {
    return rc;
  } else if (parts.empty() && (rc = KeyExists(id)) != ERROR_SUCCESS) {
    return rc;
  }
  if (created != nullptr)
    *created = made;
  out = MakeKey(id, access, writable, UserOwnedBelow(parent, parts),
                parent.users_root_ && parts.empty(), JoinPath(parent.path_, parts));
  return ERROR_SUCCESS;
}

LONG Database::QueryValue(const Key& key, std::string_view name, Value* value, DWORD* type,
                          DWORD* size) {
  if ((key.access_ & KEY_QUERY_VALUE) == 0)
    return ERROR_ACCESS_DENIED;
  if (CheckValueName(name) != ERROR_SUCCESS)
    return ERROR_FILE_NOT_FOUND;
  std::string folded = FoldCase(name);
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  {
    StatementUse use(value != nullptr ? get_value_ : get_value_size_);
    use.Bind(1, key.id_).Bind(2, folded);
    int rc = use.Step();
    if (rc == SQLITE_ROW) {
      DWORD found_type = static_cast<DWORD>(use.Int(0));
      if (type != nullptr)
        *type = found_type;
      if (value != nullptr) {
        std::span<const BYTE> data = use.Blob(1);
        value->name.assign(name);
        value->type = found_type;
        value->data.assign(data.begin(), data.end());
        if (size != nullptr)
          *size = static_cast<DWORD>(data.size());
      } else if (size != nullptr) {
        *size = static_cast<DWORD>(use.Int(1));
      }
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE)
      return ReadError(rc);
  }
  LONG exists = KeyExists(key.id_);
  return exists == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : exists;
}

LONG Database::SetValue(const Key& key, std::string_view name, DWORD type,
                        std::span<const BYTE> data) {
  if ((key.access_ & KEY_SET_VALUE) == 0 || !key.writable_)
    return ERROR_ACCESS_DENIED;
  LONG rc = CheckValueName(name);
  if (rc != ERROR_SUCCESS)
    return rc;
  if (data.size() > 0x7FFFFFFF)
    return ERROR_INVALID_PARAMETER;
  std::string folded = FoldCase(name);
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  WriteTransaction tx(*this);
  if ((rc = tx.Begin(kKeyRowBytes + name.size() + data.size())) != ERROR_SUCCESS)
    return rc;
  if ((rc = Touch(key.id_)) != ERROR_SUCCESS)
    return rc;
  {
    StatementUse use(set_value_);
    use.Bind(1, key.id_).Bind(2, name).Bind(3, folded).Bind(4, static_cast<std::int64_t>(type));
    use.BindBlob(5, data);
    int step = use.Step();
    if (step != SQLITE_ROW)
      return WriteError(step);
    if (ChangeRecord* changes = Changes())
      changes->SetValue(use.Int(0), key.id_, name, folded, type, data);
  }
  return tx.Commit();
}

LONG Database::DeleteValue(const Key& key, std::string_view name) {
  if ((key.access_ & KEY_SET_VALUE) == 0 || !key.writable_)
    return ERROR_ACCESS_DENIED;
  if (CheckValueName(name) != ERROR_SUCCESS)
    return ERROR_FILE_NOT_FOUND;
  std::string folded = FoldCase(name);
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  WriteTransaction tx(*this);
  LONG rc = tx.Begin();
  if (rc != ERROR_SUCCESS)
    return rc;
  if ((rc = Touch(key.id_)) != ERROR_SUCCESS)
    return rc;
  {
    StatementUse use(delete_value_);
    use.Bind(1, key.id_).Bind(2, folded);
    int step = use.Step();
    if (step != SQLITE_DONE)
      return WriteError(step);
    if (sqlite3_changes(connection_.get()) == 0)
      return ERROR_FILE_NOT_FOUND;
    if (ChangeRecord* changes = Changes())
      changes->DeleteValue(key.id_, folded);
  }
  return tx.Commit();
}

LONG Database::DeleteKey(const Key& key, std::string_view sub_key, bool tree) {
  std::vector<std::string> parts;
  LONG rc = SplitPath(sub_key, parts);
  if (rc != ERROR_SUCCESS)
    return rc;
  std::shared_ptr<Database> hive;
  if (RoutesToHive(key, parts, false, hive, rc)) {
    Key hive_users;
    if (rc == ERROR_SUCCESS && (rc = hive->OpenRoot(Root::Users, hive_users)) == ERROR_SUCCESS)
      rc = hive->DeleteKey(hive_users, sub_key, tree);
    return rc;
  }
  if ((key.access_ & kWriteRights) == 0 || !WritableBelow(key, parts))
    return ERROR_ACCESS_DENIED;
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  WriteTransaction tx(*this);
  if ((rc = tx.Begin()) != ERROR_SUCCESS)
    return rc;
  if ((rc = KeyExists(key.id_)) != ERROR_SUCCESS)
    return rc;
  std::int64_t id = 0;
  std::size_t found = 0;
  if ((rc = Walk(key.id_, parts, id, found)) != ERROR_SUCCESS)
    return rc;
  bool is_root = id == hklm_id_ || id == hku_id_ || id == hkcc_id_;
  if (tree && parts.empty()) {
    // The contents of the key itself; the key stays.
    if (is_root)
      return ERROR_ACCESS_DENIED;
    // Values before keys: the values' foreign keys are checked at each statement's end.
    const std::pair<Statement*, ChangeRecord::ById> steps[] = {
        {&delete_values_, ChangeRecord::ById::kValuesOfKey},
        {&below_values_, ChangeRecord::ById::kValuesBelow},
        {&below_keys_, ChangeRecord::ById::kKeysBelow}};
    for (const auto& [statement, what] : steps) {
      StatementUse use(*statement);
      use.Bind(1, id);
      int step = use.Step();
      if (step != SQLITE_DONE)
        return WriteError(step);
      if (ChangeRecord* changes = Changes())
        changes->Delete(what, id);
    }
    if ((rc = Touch(id)) != ERROR_SUCCESS)
      return rc;
    return tx.Commit();
  }
  if (is_root)
    return ERROR_ACCESS_DENIED;
  if (!tree) {
    StatementUse use(has_children_);
    use.Bind(1, id);
    int step = use.Step();
    if (step == SQLITE_ROW)
      return ERROR_ACCESS_DENIED;
    if (step != SQLITE_DONE)
      return ReadError(step);
  }
  if (!parts.empty()) {
    // The parent of the deleted key gets a new write time.
    std::vector<std::string> up(parts.begin(), parts.end() - 1);
    std::int64_t parent_id = 0;
    if ((rc = Walk(key.id_, up, parent_id, found)) != ERROR_SUCCESS)
      return rc;
    if ((rc = Touch(parent_id)) != ERROR_SUCCESS)
      return rc;
  }
  if ((rc = DeleteSubtreeRows(id)) != ERROR_SUCCESS)
    return rc;
  return tx.Commit();
}

LONG Database::DeleteSubtreeRows(std::int64_t id) {
  const std::pair<Statement*, ChangeRecord::ById> steps[] = {
      {&subtree_values_, ChangeRecord::ById::kTreeValues},
      {&subtree_keys_, ChangeRecord::ById::kTreeKeys}};
  for (const auto& [statement, what] : steps) {
    StatementUse use(*statement);
    use.Bind(1, id);
    int step = use.Step();
    if (step != SQLITE_DONE)
      return WriteError(step);
    if (ChangeRecord* changes = Changes())
      changes->Delete(what, id);
  }
  return ERROR_SUCCESS;
}

LONG Database::DeleteSubtree(std::int64_t id) {
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  WriteTransaction tx(*this);
  LONG rc = tx.Begin();
  if (rc != ERROR_SUCCESS)
    return rc;
  if ((rc = DeleteSubtreeRows(id)) != ERROR_SUCCESS)
    return rc;
  return tx.Commit();
}

LONG Database::EnumKey(const Key& key, DWORD index, std::string& name, std::string* class_name,
                       ULONGLONG* write_time) {
  if ((key.access_ & KEY_ENUMERATE_SUB_KEYS) == 0)
    return ERROR_ACCESS_DENIED;
  if (key.users_root_ && !is_hive_) {
    // HKEY_USERS lists the hives beside its own sub-keys.
    std::vector<std::string> names;
    LONG rc = SubKeyNames(key, names);
    if (rc != ERROR_SUCCESS)
      return rc;
    if (index >= names.size())
      return ERROR_NO_MORE_ITEMS;
    name = names[index];
    Key sub;
    KeyInfo info;
    if (Open(key, name, KEY_QUERY_VALUE, sub) != ERROR_SUCCESS || sub.QueryInfo(info) != 0)
      info = KeyInfo{};
    if (class_name != nullptr)
      *class_name = info.class_name;
    if (write_time != nullptr)
      *write_time = info.last_write_time;
    return ERROR_SUCCESS;
  }
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  {
    StatementUse use(enum_key_);
    use.Bind(1, key.id_).Bind(2, static_cast<std::int64_t>(index));
    int rc = use.Step();
    if (rc == SQLITE_ROW) {
      name.assign(use.Text(0));
      if (class_name != nullptr)
        class_name->assign(use.Text(1));
      if (write_time != nullptr)
        *write_time = static_cast<ULONGLONG>(use.Int(2));
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE)
      return ReadError(rc);
  }
  LONG exists = KeyExists(key.id_);
  return exists == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : exists;
}

LONG Database::EnumValue(const Key& key, DWORD index, Value& value) {
  if ((key.access_ & KEY_QUERY_VALUE) == 0)
    return ERROR_ACCESS_DENIED;
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  {
    StatementUse use(enum_value_);
    use.Bind(1, key.id_).Bind(2, static_cast<std::int64_t>(index));
    int rc = use.Step();
    if (rc == SQLITE_ROW) {
      value.name.assign(use.Text(0));
      value.type = static_cast<DWORD>(use.Int(1));
      std::span<const BYTE> data = use.Blob(2);
      value.data.assign(data.begin(), data.end());
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE)
      return ReadError(rc);
  }
  LONG exists = KeyExists(key.id_);
  return exists == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : exists;
}

LONG Database::SubKeyNames(const Key& key, std::vector<std::string>& out) {
  if ((key.access_ & KEY_ENUMERATE_SUB_KEYS) == 0)
    return ERROR_ACCESS_DENIED;
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  LONG rc = KeyExists(key.id_);
  if (rc != ERROR_SUCCESS)
    return rc;
  out.clear();
  StatementUse use(list_keys_);
  use.Bind(1, key.id_);
  int step;
  while ((step = use.Step()) == SQLITE_ROW)
    out.emplace_back(use.Text(0));
  if (step != SQLITE_DONE)
    return ReadError(step);
  return key.users_root_ && !is_hive_ ? UsersKeyNames(out) : ERROR_SUCCESS;
}

LONG Database::Values(const Key& key, std::vector<Value>& out) {
  if ((key.access_ & KEY_QUERY_VALUE) == 0)
    return ERROR_ACCESS_DENIED;
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  LONG rc = KeyExists(key.id_);
  if (rc != ERROR_SUCCESS)
    return rc;
  out.clear();
  StatementUse use(list_values_);
  use.Bind(1, key.id_);
  int step;
  while ((step = use.Step()) == SQLITE_ROW) {
    Value value;
    value.name.assign(use.Text(0));
    value.type = static_cast<DWORD>(use.Int(1));
    std::span<const BYTE> data = use.Blob(2);
    value.data.assign(data.begin(), data.end());
    out.push_back(std::move(value));
  }
  return step == SQLITE_DONE ? ERROR_SUCCESS : ReadError(step);
}

LONG Database::QueryInfoHere(const Key& key, KeyInfo& out) {
  if ((key.access_ & KEY_QUERY_VALUE) == 0)
    return ERROR_ACCESS_DENIED;
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  KeyInfo info;
  {
    StatementUse use(key_row_);
    use.Bind(1, key.id_);
    int rc = use.Step();
    if (rc == SQLITE_DONE)
      return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW)
      return ReadError(rc);
    info.class_name.assign(use.Text(0));
    info.last_write_time = static_cast<ULONGLONG>(use.Int(1));
  }
  if (LONG rc =
          ReadCounts(info_keys_, key.id_, info.sub_keys, info.max_sub_key_len, info.max_class_len);
      rc != ERROR_SUCCESS)
    return rc;
  if (LONG rc = ReadCounts(info_values_, key.id_, info.values, info.max_value_name_len,
                           info.max_value_len);
      rc != ERROR_SUCCESS)
    return rc;
  out = std::move(info);
  return ERROR_SUCCESS;
}

LONG Database::QueryInfo(const Key& key, KeyInfo& out) {
  LONG rc = QueryInfoHere(key, out);
  if (rc != ERROR_SUCCESS || !key.users_root_ || is_hive_)
    return rc;
  std::vector<std::string> names;
  if ((rc = SubKeyNames(key, names)) != ERROR_SUCCESS)
    return rc;
  out.sub_keys = static_cast<DWORD>(names.size());
  for (const std::string& name : names)
    out.max_sub_key_len = std::max(out.max_sub_key_len, static_cast<DWORD>(name.size()));
  return ERROR_SUCCESS;
}

LONG Database::Flush(const Key& key) {
  auto lock = Lock();
  if (lock.error != ERROR_SUCCESS)
    return lock.error;
  LONG rc = KeyExists(key.id_);
  if (rc != ERROR_SUCCESS)
    return rc;
  if (read_only_)
    return ERROR_SUCCESS;
  StatementUse use(checkpoint_);
  int step = use.Step();
  // A checkpoint that other readers hold back still synced the log: the data is durable.
  return (step == SQLITE_ROW || step == SQLITE_DONE) ? ERROR_SUCCESS : WriteError(step);
}

int Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                            &stmt_, nullptr);
}

}  // namespace platform::registry
