// The store of one event log: a SQLite database in WAL mode shared by every process of the
// machine, and its backups (plain SQLite files of the same schema).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/eventlog.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "sqlite.h"

namespace platform::eventlog {

using detail::Execute;
using detail::Statement;
using detail::Win32FromSqlite;

namespace {

constexpr std::string_view kFormat = "wendrel-eventlog-1";
// The largest backup file read whole into memory.
constexpr off_t kBackupLimit = off_t{1} << 31;
// Writers of other processes hold the database for a few milliseconds at a time.
constexpr int kBusyTimeoutMs = 10000;

std::string Schema(const char* schema) {
  std::string s = schema;
  return "CREATE TABLE IF NOT EXISTS " + s +
         ".meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS " +
         s +
         ".records(number INTEGER PRIMARY KEY, time_generated INTEGER NOT NULL,"
         " time_written INTEGER NOT NULL, event_id INTEGER NOT NULL, type INTEGER NOT NULL,"
         " category INTEGER NOT NULL, source BLOB NOT NULL, computer BLOB NOT NULL,"
         " uid INTEGER NOT NULL, sid BLOB NOT NULL, strings BLOB NOT NULL,"
         " string_count INTEGER NOT NULL, data BLOB NOT NULL);";
}

constexpr const char* kColumns =
    "number, time_generated, time_written, event_id, type, category, source, computer, uid, sid,"
    " strings, string_count, data";

std::span<const BYTE> Bytes(std::string_view text) {
  return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
}

EventRecord RecordOf(const Statement& row) {
  EventRecord record;
  record.number = static_cast<DWORD>(row.Int(0));
  record.time_generated = static_cast<DWORD>(row.Int(1));
  record.time_written = static_cast<DWORD>(row.Int(2));
  record.event_id = static_cast<DWORD>(row.Int(3));
  record.type = static_cast<WORD>(row.Int(4));
  record.category = static_cast<WORD>(row.Int(5));
  record.source = std::string(row.Text(6));
  record.computer = std::string(row.Text(7));
  record.uid = static_cast<DWORD>(row.Int(8));
  std::span<const BYTE> sid = row.Blob(9);
  record.sid.assign(sid.begin(), sid.end());
  std::string_view strings = row.Text(10);
  auto count = static_cast<std::size_t>(row.Int(11));
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t end = strings.find('\0');
    record.strings.emplace_back(strings.substr(0, end));
    strings = end == std::string_view::npos ? std::string_view() : strings.substr(end + 1);
  }
  std::span<const BYTE> data = row.Blob(12);
  record.data.assign(data.begin(), data.end());
  return record;
}

// Ends a transaction: commits when `result` is good, else rolls back.
int Finish(sqlite3* db, int result) {
  if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) {
    int committed = Execute(db, "COMMIT");
    if (committed == SQLITE_OK)
      return SQLITE_OK;
    result = committed;
  }
  Execute(db, "ROLLBACK");
  return result;
}

// Writes the attached database "backup" of `db` to `fd` and syncs it.
DWORD WriteImage(sqlite3* db, int fd) {
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(db, "backup", &size, 0);
  if (image == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_SUCCESS;
  for (sqlite3_int64 done = 0; done < size;) {
    ssize_t n = ::write(fd, image + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      result = n == 0 ? ERROR_DISK_FULL : Win32ErrorFromErrno(errno);
      break;
    }
    done += n;
  }
  sqlite3_free(image);
  if (result == ERROR_SUCCESS && ::fdatasync(fd) != 0)
    result = Win32ErrorFromErrno(errno);
  return result;
}

std::optional<std::string> MetaValue(sqlite3* db, std::string_view key, int& result) {
  Statement query(db, "SELECT value FROM meta WHERE key = ?1");
  query.Bind(1, key);
  result = query.Step();
  if (result != SQLITE_ROW)
    return std::nullopt;
  result = SQLITE_OK;
  return std::string(query.Text(0));
}

// Sets a store up: WAL mode, the tables and the first meta values.
int Initialize(sqlite3* db, std::string_view log) {
  int result = Execute(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  if (result != SQLITE_OK)
    return result;
  result = Execute(db, "BEGIN IMMEDIATE");
  if (result != SQLITE_OK)
    return result;
  result = Execute(db, Schema("main").c_str());
  if (result == SQLITE_OK) {
    Statement meta(db,
                   "INSERT OR IGNORE INTO meta(key, value) VALUES"
                   " ('format', ?1), ('log', ?2), ('generation', '0')");
    meta.Bind(1, kFormat).Bind(2, log);
    result = meta.Step();
  }
  return Finish(db, result);
}

}  // namespace

struct LogStore::Db {
  detail::Connection connection;
  std::mutex mutex;
  sqlite3* get() const { return connection.get(); }
};

LogStore::LogStore(std::unique_ptr<Db> db, std::string log, bool read_only)
    : db_(std::move(db)), log_(std::move(log)), read_only_(read_only) {}

LogStore::~LogStore() = default;

std::unique_ptr<LogStore> LogStore::OpenLog(std::string_view log, DWORD& error) {
  // A log folder that someone else owns is theirs to plant, swap or read: never used.
  if (std::string why = MachineFolderRefusal(MachineRoot() / "eventlog"); !why.empty()) {
    TellRefusal(why);
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  std::filesystem::path file = LogFile(log);
  // Only the log's owner opens it and its side files (which SQLite makes with the database's
  // mode): a user who could open one could hold a lock in it that blocks every writer.
  if (!MakeOwnerOnlyDatabase(file)) {
    error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  sqlite3* raw = nullptr;
  int result =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  auto db = std::make_unique<Db>();
  db->connection.reset(raw);
  if (result != SQLITE_OK) {
    error = Win32FromSqlite(result, true);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Extended codes: a full disk is told apart from other I/O errors (Win32FromSqlite).
  sqlite3_extended_result_codes(raw, 1);
  // Switching to WAL can report "busy" at once, without the busy handler, while another
  // process sets the same file up; such a start is tried again for a while.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    result = Initialize(raw, log);
    if ((result & 0xFF) != SQLITE_BUSY && (result & 0xFF) != SQLITE_LOCKED)
      break;
    if (std::chrono::steady_clock::now() >= give_up)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (result != SQLITE_OK) {
    error = Win32FromSqlite(result, true);
    return nullptr;
  }
  std::optional<std::string> format = MetaValue(raw, "format", result);
  if (!format || *format != kFormat) {
    error = ERROR_INVALID_DATA;
    return nullptr;
  }
  error = ERROR_SUCCESS;
  return std::unique_ptr<LogStore>(new LogStore(std::move(db), std::string(log), false));
}

std::unique_ptr<LogStore> LogStore::OpenBackup(const std::filesystem::path& file, DWORD& error) {
  // Read whole through one descriptor into a copy of this process's own: SQLite never looks
  // for side files beside it, in a folder that someone else may write.
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid()) {
    error = errno == ENOENT ? ERROR_FILE_NOT_FOUND
            : errno == ELOOP ? ERROR_ACCESS_DENIED
                             : Win32ErrorFromErrno(errno);
    return nullptr;
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (st.st_size < 512 || st.st_size > kBackupLimit) {
    error = ERROR_INVALID_DATA;
    return nullptr;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  auto* image = static_cast<unsigned char*>(sqlite3_malloc64(size));
  if (image == nullptr) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd.get(), image + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  sqlite3* raw = nullptr;
  int result = sqlite3_open_v2(":memory:", &raw,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                               nullptr);
  auto db = std::make_unique<Db>();
  db->connection.reset(raw);
  if (done != size || result != SQLITE_OK) {
    sqlite3_free(image);
    error = done != size ? ERROR_READ_FAULT : Win32FromSqlite(result, false);
    return nullptr;
  }
  // A copy made by a log in WAL mode reads as one of the rollback journal from memory.
  image[18] = image[19] = 1;
  result = sqlite3_deserialize(raw, "main", image, static_cast<sqlite3_int64>(size),
                               static_cast<sqlite3_int64>(size),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (result != SQLITE_OK) {
    error = Win32FromSqlite(result, false);
    return nullptr;
  }
  std::optional<std::string> format = MetaValue(raw, "format", result);
  std::optional<std::string> log = MetaValue(raw, "log", result);
  if (!format || *format != kFormat || !log) {
    error = ERROR_INVALID_DATA;
    return nullptr;
  }
  error = ERROR_SUCCESS;
  return std::unique_ptr<LogStore>(new LogStore(std::move(db), *log, true));
}

DWORD LogStore::Append(const NewEvent& event, DWORD& number) {
  number = 0;
  if (read_only_)
    return ERROR_ACCESS_DENIED;
  std::string strings;
  for (const std::string& text : event.strings) {
    strings.append(text.data(), strnlen(text.data(), text.size()));
    strings += '\0';
  }
  auto now = static_cast<std::int64_t>(static_cast<DWORD>(std::time(nullptr)));
  std::string computer = ComputerName();
  std::lock_guard<std::mutex> lock(db_->mutex);
  Statement insert(db_->get(),
                   "INSERT INTO records(number, time_generated, time_written, event_id, type,"
                   " category, source, computer, uid, sid, strings, string_count, data)"
                   " VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  insert.Bind(1, event.time_generated != 0 ? event.time_generated : now)
      .Bind(2, now)
      .Bind(3, event.event_id)
      .Bind(4, event.type)
      .Bind(5, event.category)
      .BindBlob(6, Bytes(event.source))
      .BindBlob(7, Bytes(computer))
      .Bind(8, static_cast<std::int64_t>(::geteuid()))
      .BindBlob(9, event.sid)
      .BindBlob(10, Bytes(strings))
      .Bind(11, static_cast<std::int64_t>(event.strings.size()))
      .BindBlob(12, event.data);
  int result = insert.Step();
  if (result != SQLITE_DONE)
    return Win32FromSqlite(result, true);
  number = static_cast<DWORD>(sqlite3_last_insert_rowid(db_->get()));
  return ERROR_SUCCESS;
}

DWORD LogStore::Summarize(Summary& summary) {
  summary = Summary{};
  std::lock_guard<std::mutex> lock(db_->mutex);
  int result = Execute(db_->get(), "BEGIN");
  if (result != SQLITE_OK)
    return Win32FromSqlite(result, false);
  {
    Statement counts(db_->get(), "SELECT COUNT(*), MIN(number), MAX(number) FROM records");
    result = counts.Step();
    if (result == SQLITE_ROW) {
      summary.count = static_cast<DWORD>(counts.Int(0));
      summary.oldest = static_cast<DWORD>(counts.Int(1));
      summary.newest = static_cast<DWORD>(counts.Int(2));
      std::optional<std::string> generation = MetaValue(db_->get(), "generation", result);
      if (generation)
        summary.generation = std::strtoull(generation->c_str(), nullptr, 10);
    }
  }
  result = Finish(db_->get(), result);
  return Win32FromSqlite(result, false);
}

DWORD LogStore::Scan(DWORD from, bool forwards, ULONGLONG& generation,
                     const std::function<bool(const EventRecord&)>& visit) {
  std::lock_guard<std::mutex> lock(db_->mutex);
  int result = Execute(db_->get(), "BEGIN");
  if (result != SQLITE_OK)
    return Win32FromSqlite(result, false);
  std::optional<std::string> value = MetaValue(db_->get(), "generation", result);
  generation = value ? std::strtoull(value->c_str(), nullptr, 10) : 0;
  if (result == SQLITE_OK) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM records WHERE number " +
                      (forwards ? ">= ?1 ORDER BY number ASC" : "<= ?1 ORDER BY number DESC");
    Statement rows(db_->get(), sql);
    rows.Bind(1, from);
    while ((result = rows.Step()) == SQLITE_ROW) {
      if (!visit(RecordOf(rows))) {
        result = SQLITE_DONE;
        break;
      }
    }
  }
  result = Finish(db_->get(), result);
  return Win32FromSqlite(result, false);
}

DWORD LogStore::Backup(const std::filesystem::path& file) {
  return Copy(file, false);
}

DWORD LogStore::Clear(const std::optional<std::filesystem::path>& backup) {
  if (read_only_)
    return ERROR_ACCESS_DENIED;
  if (backup)
    return Copy(*backup, true);
  std::lock_guard<std::mutex> lock(db_->mutex);
  int result = Execute(db_->get(), "BEGIN IMMEDIATE");
  if (result != SQLITE_OK)
    return Win32FromSqlite(result, true);
  result = Execute(db_->get(),
                   "DELETE FROM records;"
                   "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)"
                   " WHERE key = 'generation';");
  return Win32FromSqlite(Finish(db_->get(), result), true);
}

DWORD LogStore::Copy(const std::filesystem::path& file, bool clear) {
  if (file.empty() || file.filename().empty())
    return ERROR_INVALID_PARAMETER;
  // Made in its folder through the folder's descriptor, exclusively (an existing file or link
  // is never written) and written through its own descriptor alone: the copy is put together
  // in memory, since a side file that SQLite made beside it, in a folder that someone else may
  // write, could be a link planted there.
  std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid())
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND
           : errno == ELOOP ? ERROR_ACCESS_DENIED
                            : Win32ErrorFromErrno(errno);
  const std::string name = file.filename().string();
  OwnedFd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!out.valid()) {
    if (errno == EEXIST)
      return ERROR_ALREADY_EXISTS;
    if (errno == ENOENT)
      return ERROR_PATH_NOT_FOUND;
    return Win32ErrorFromErrno(errno);
  }
  struct stat made {};
  ::fstat(out.get(), &made);
  // Removes the file made here again, if the name still leads to it.
  auto remove = [&] {
    struct stat now {};
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == made.st_dev && now.st_ino == made.st_ino)
      ::unlinkat(dir.get(), name.c_str(), 0);
  };
  std::lock_guard<std::mutex> lock(db_->mutex);
  sqlite3* db = db_->get();
  int result = Execute(db, "ATTACH DATABASE ':memory:' AS backup");
  DWORD written = ERROR_SUCCESS;
  if (result == SQLITE_OK) {
    // One transaction: a record reported meanwhile is either copied and cleared, or stays in
    // the log; the log is cleared only once its copy is on disk.
    result = Execute(db, clear ? "BEGIN IMMEDIATE" : "BEGIN");
    if (result == SQLITE_OK) {
      result = Execute(db, Schema("backup").c_str());
      if (result == SQLITE_OK) {
        result =
            Execute(db, (std::string("INSERT INTO backup.meta SELECT key, value FROM main.meta;"
                                     "INSERT INTO backup.records SELECT ") +
                         kColumns + " FROM main.records;")
                            .c_str());
      }
      if (result == SQLITE_OK)
        written = WriteImage(db, out.get());
      if (result == SQLITE_OK && written == ERROR_SUCCESS && clear) {
        result = Execute(db,
                         "DELETE FROM main.records;"
                         "UPDATE main.meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)"
                         " WHERE key = 'generation';");
      }
      if (written != ERROR_SUCCESS) {
        Execute(db, "ROLLBACK");
      } else {
        result = Finish(db, result);
      }
    }
    Execute(db, "DETACH DATABASE backup");
  }
  if (written == ERROR_SUCCESS && result != SQLITE_OK && result != SQLITE_DONE)
    written = Win32FromSqlite(result, true);
  if (written == ERROR_SUCCESS && !out.Close())
    written = Win32ErrorFromErrno(errno);
  if (written != ERROR_SUCCESS)
    remove();
  return written;
}

}  // namespace platform::eventlog
