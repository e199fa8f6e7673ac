// The registry database of one machine root: its connection, its cached statements and every
// key and value operation, each done under the connection's lock and, when it writes, in one
// BEGIN IMMEDIATE transaction so that concurrent processes never lose a write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/checked_dir.h"
#include "platform/owned_fd.h"
#include "platform/registry.h"
#include "sqlite_handle.h"
#include "view.h"

namespace platform::registry {

// Rights that change the registry; a key handle without any of them is read-only.
inline constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK |
                                       0x00010000 /* DELETE */ | 0x00040000 /* WRITE_DAC */ |
                                       0x00080000 /* WRITE_OWNER */;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // The database of the current machine root, opened (and created) on first use. The last one
  // used stays open; others close with their last open key.
  static LONG Current(std::shared_ptr<Database>& out);
  // A database file of its own (tests, tools); the users' hives live in "users" beside it.
  static LONG OpenFile(const std::filesystem::path& file, std::shared_ptr<Database>& out);
  static constexpr std::chrono::milliseconds kViewRetry{250};

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  LONG OpenRoot(Root root, Key& out);
  LONG Open(const Key& parent, std::string_view sub_key, REGSAM access, Key& out);
  LONG Create(const Key& parent, std::string_view sub_key, REGSAM access, Key& out, bool* created,
              std::string_view class_name);

  LONG QueryValue(const Key& key, std::string_view name, Value* value, DWORD* type, DWORD* size);
  LONG SetValue(const Key& key, std::string_view name, DWORD type, std::span<const BYTE> data);
  LONG DeleteValue(const Key& key, std::string_view name);
  LONG DeleteKey(const Key& key, std::string_view sub_key, bool tree);

  LONG EnumKey(const Key& key, DWORD index, std::string& name, std::string* class_name,
               ULONGLONG* write_time);
  LONG EnumValue(const Key& key, DWORD index, Value& value);
  LONG SubKeyNames(const Key& key, std::vector<std::string>& out);
  LONG Values(const Key& key, std::vector<Value>& out);
  LONG QueryInfo(const Key& key, KeyInfo& out);
  LONG Flush(const Key& key);

  // Moves the keys of HKEY_USERS\<uid> that an older layout kept in this database into the
  // users' hives, and removes them here (root or the machine root's owner only).
  LONG MoveUserKeysToHives();

  // For the writer of the machine database: makes the view anew when it is missing, behind, or
  // a commit of a writer that went away is in flight in it. Cheap when it is current.
  void RepublishIfStale();

  // At the process's end: a view still to be written is tried once more, and the write-ahead
  // log of this database and of its open hives is folded into them and emptied, unless another
  // connection is reading it right then (the last one to leave empties it). The connection
  // stays open for whatever still runs during exit; a process that never gets here leaves its
  // log for the next opener to read.
  void SettleAtExit();

 private:
  Database() = default;
  LONG Initialise(const std::filesystem::path& file);
  // `bounds`: those of a user whose store is bounded (StoreBounded), null for root's.
  LONG InitialiseHive(CheckedDir folder, uid_t uid, const UserStoreBounds* bounds);
  // ERROR_DISK_FULL when a bounded hive's disk has less room than what it must leave free and
  // `growth` more.
  LONG CheckRoom(std::size_t growth) const;
  LONG OpenConnection(const std::filesystem::path& file, bool hive);
  // Root at work in the hive of another user: with that user's file rights on this thread.
  std::unique_ptr<ScopedFileRights> HiveRights() const;

  // Users' hives: HKEY_USERS\<uid> and everything below it in a database of its own
  // ("users/<uid>/hive.db", the folder 0700 and the file 0600, both the user's), which only that
  // user and root can open. Keys below HKEY_USERS of this (machine) database that start with a
  // uid are found there.
  static bool ParseUid(std::string_view text, uid_t& uid);
  // The hive of `uid`; made when missing and `create` is set and the caller is that user or
  // root. ERROR_FILE_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when the caller may
  // not open it.
  LONG Hive(uid_t uid, bool create, std::shared_ptr<Database>& out);
  // The hive a path below HKEY_USERS leads into: true (with rc set) when `parent` is
  // HKEY_USERS of this database and the path starts with a uid.
  bool RoutesToHive(const Key& parent, const std::vector<std::string>& parts, bool create,
                    std::shared_ptr<Database>& hive, LONG& rc);
  // The names of HKEY_USERS: this database's sub-keys and then every hive's uid.
  LONG UsersKeyNames(std::vector<std::string>& out);
  LONG DeleteSubtree(std::int64_t id);
  LONG QueryInfoHere(const Key& key, KeyInfo& out);
  LONG CreateSchema();
  LONG PrepareStatements();

  // The machine database is open to root and the machine root's owner alone: anyone who could
  // open it or its side files could hold a lock that blocks every writer. Every other user
  // reads the view (view.h), which each commit extends by its own changes before it returns.
  // A view that cannot be written is logged and made anew every kViewRetry until it is in
  // place; meanwhile its readers wait up to kViewWait and fail with ERROR_CANTREAD.
  LONG OpenView();
  struct Guard {
    std::unique_lock<std::mutex> lock;
    LONG error = ERROR_SUCCESS;  // a reader of the view whose view is behind
    std::unique_ptr<ScopedFileRights> rights;  // root at work in a user's hive
  };
  // Takes the lock of the connection; a reader of the view first brings its copy up to date.
  Guard Lock();
  LONG RefreshView();
  bool PublishesView() const { return publisher_ != nullptr && !read_only_; }
  // The changes the open transaction makes, for the view; null when this database has none.
  ChangeRecord* Changes() { return PublishesView() ? &changes_ : nullptr; }
  // Before a commit, with the writers' turn: the commit marked in flight in the view.
  void BeginViewCommit(const ViewPublisher::Turn& turn);
  // After the commit: its changes added to the view (or the view made anew); false when the
  // view could not be written (mutex_ held, the turn too).
  bool PublishCommit(const ViewPublisher::Turn& turn);
  // Makes the view anew from the committed state of the database (mutex_ and the turn held).
  bool WriteImage();
  // After a commit's view was written, or could not be (mutex_ held).
  void ViewDone(bool published);
  void ScheduleViewRetry();
  // Makes the view anew where it needs it (mutex_ held).
  void PublishView();
  // Whether keys of HKEY_USERS\<uid> are in this database (an older layout's, not yet moved),
  // and their removal from a copy, deleted bytes included.
  bool HoldsUserKeys(bool& holds);
  static bool DropUserKeys(sqlite3* copy);

  // The following run with mutex_ held.
  LONG EnsureRootIds();
  LONG KeyExists(std::int64_t id);  // ERROR_SUCCESS, ERROR_KEY_DELETED or a database error
  // Walks `parts` below `id`; on ERROR_FILE_NOT_FOUND, `found` tells how many parts exist.
  LONG Walk(std::int64_t id, const std::vector<std::string>& parts, std::int64_t& out,
            std::size_t& found);
  LONG InsertKey(std::int64_t parent, std::string_view name, std::string_view class_name,
                 std::int64_t& out);
  LONG Touch(std::int64_t id);
  LONG DeleteSubtreeRows(std::int64_t id);  // a key and all below it, inside a transaction
  LONG EnsurePath(std::int64_t root, const std::vector<std::string>& parts, std::int64_t& out);
  Key MakeKey(std::int64_t id, REGSAM access, bool writable, bool user_owned, bool users_root,
              std::string path);
  bool WritableBelow(const Key& parent, const std::vector<std::string>& parts) const;
  bool UserOwnedBelow(const Key& parent, const std::vector<std::string>& parts) const;

  // A hive's folder, checked and held for the life of the connection: SQLite reaches the hive
  // and its side files through it, never through the folder's path again.
  CheckedDir hive_folder_;
  // A bounded hive's largest size, and the room its writes leave on its disk (0: unbounded).
  std::uint64_t hive_limit_ = 0;
  std::uint64_t leave_free_ = 0;
  uid_t hive_uid_ = 0;
  gid_t hive_gid_ = 0;
  std::mutex mutex_;
  Connection connection_;
  bool read_only_ = false;
  bool is_hive_ = false;
  std::filesystem::path view_file_;  // the machine database's view; empty for a hive
  std::unique_ptr<ViewPublisher> publisher_;
  ChangeRecord changes_;
  bool needs_image_ = false;  // the view must be made anew at this commit
  std::unique_ptr<ViewReader> reader_;
  bool view_pending_ = false;  // committed, and not yet in the view
  bool retry_scheduled_ = false;
  std::filesystem::path hive_dir_;
  std::mutex hives_mutex_;
  std::map<uid_t, std::weak_ptr<Database>> hives_;
  std::shared_ptr<Database> own_hive_;  // the caller's HKEY_CURRENT_USER stays open
  bool machine_writable_ = false;
  std::string uid_;
  std::int64_t hklm_id_ = 0;
  std::int64_t hku_id_ = 0;
  std::int64_t hkcc_id_ = 0;

  // Declared after the connection: statements are finalized before it closes.
  Statement begin_, commit_, rollback_, checkpoint_;
  Statement find_child_, key_row_, insert_key_, touch_key_;
  Statement get_value_, get_value_size_, set_value_, delete_value_;
  Statement has_children_, delete_values_;
  Statement subtree_values_, subtree_keys_, below_values_, below_keys_;
  Statement enum_key_, enum_value_, list_keys_, list_values_;
  Statement info_keys_, info_values_, root_id_;

  friend class WriteTransaction;
};

// The name of the SQLite file system for hives: the unix one, except that it takes a path as
// given (a path through a folder's descriptor stays one) instead of resolving its links.
const char* HiveVfsName();

// Win32 code of a SQLite result met while reading or writing.
LONG ReadError(int rc);
LONG WriteError(int rc);

// Splits a relative path at '\' (empty parts skipped) and checks every part: at most 255 bytes
// and no NUL. ERROR_INVALID_PARAMETER otherwise.
LONG SplitPath(std::string_view path, std::vector<std::string>& parts);
LONG CheckValueName(std::string_view name);

// The key a handle names, held without a copy for the length of one call.
class KeyRef {
 public:
  LONG Resolve(HKEY handle);
  const Key& operator*() const { return *key_; }
  const Key* operator->() const { return key_; }

 private:
  std::shared_ptr<const void> holder_;
  Key root_;
  const Key* key_ = nullptr;
};

// Closes a handle made by HandleFromKey; closing a predefined key does nothing.
LONG CloseKeyHandle(HKEY handle);

// 100 ns units since 1601-01-01 UTC.
ULONGLONG NowFileTime();

}  // namespace platform::registry
