// The view of the machine database that every user reads, kept by root (or the machine root's
// owner) and read by everyone else without any lock that could hold up a writer.
//
// One file, "registry.view", that only its writer can change:
//   - a header page: what the rest holds, and four words its readers watch: `end` (the bytes of
//     the file that hold finished content), `in_flight` (when a commit began that is not yet in
//     the file), `superseded` (a newer file replaces this one) and `behind` (a commit could not
//     be added: the file is not current and must not be read as such);
//   - an image of the database as it was when the file was made, without any user's keys;
//   - one record per commit since: the statements the commit ran, with their values, which
//     readers replay into their own copy of the image.
// A commit adds its record before it returns, so what it changed is what its readers replay
// at their next call; the file is made anew (renamed into place, the old one marked
// superseded) only when it is missing, cannot be trusted, fell behind, or its records outgrow
// the image.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/checked_dir.h"
#include "platform/error.h"
#include "platform/owned_fd.h"
#include "platform/types.h"
#include "sqlite_handle.h"

namespace platform::registry {

// The ids of a key and every key below it; of every key below a key.
#define SUBTREE_CTE                                  \
  "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL " \
  "SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id) "
#define BELOW_CTE                                                                \
  "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE parent = ?1 UNION ALL " \
  "SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id) "

// One commit's changes, as the statements that made them with the values they used.
class ChangeRecord {
 public:
  // Statements that take only a key id.
  enum class ById : std::uint8_t {
    kValuesOfKey = 5,  // the values of the key
    kValuesBelow,      // the values of every key below it
    kKeysBelow,        // every key below it
    kTreeValues,       // the values of the key and of every key below it
    kTreeKeys,         // the key and every key below it
  };

  void Clear() { bytes_.clear(); }
  bool empty() const { return bytes_.empty(); }
  const std::string& bytes() const { return bytes_; }

  void InsertKey(std::int64_t id, std::int64_t parent /* 0: a root */, std::string_view name,
                 std::string_view fname, std::string_view class_name, std::int64_t written);
  void TouchKey(std::int64_t id, std::int64_t written);
  void SetValue(std::int64_t rowid, std::int64_t key, std::string_view name,
                std::string_view fname, std::int64_t type, std::span<const BYTE> data);
  void DeleteValue(std::int64_t key, std::string_view fname);
  void Delete(ById what, std::int64_t id);

 private:
  void Op(std::uint8_t op);
  void Int(std::int64_t value);
  void Bytes(std::string_view bytes);
  std::string bytes_;
};

// Replays records into a reader's copy of the image.
class ChangeReplay {
 public:
  // SQLITE_OK, or the error of preparing the statements on `db`.
  int Prepare(sqlite3* db);
  // Runs one record's statements in one transaction; false when it is malformed or fails.
  bool Apply(std::span<const std::uint8_t> record);

 private:
  Statement insert_key_, touch_key_, set_value_, delete_value_;
  Statement by_id_[5];
  Statement begin_, commit_, rollback_;
};

inline constexpr std::chrono::milliseconds kViewWait{2000};

// The writers' side. Every method but LooksStale runs with the writers' turn held.
class ViewPublisher {
 public:
  // The view `name` in the checked folder `dir` (the registry folder, which only the writer
  // may change).
  ViewPublisher(CheckedDir dir, std::string name);
  ~ViewPublisher();
  ViewPublisher(const ViewPublisher&) = delete;
  ViewPublisher& operator=(const ViewPublisher&) = delete;

  // The writers' turn, held from before a transaction until its record is in the view, so
  // that records follow each other in the order of their commits: a robust process-shared
  // mutex in the writers' lock file, which only they can open. Waiters sleep until it is free
  // (none of them loses it for long to the others), and the turn of a writer that died passes
  // on to the next one.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(pthread_mutex_t* mutex) : mutex_(mutex) {}
    Turn(Turn&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    bool valid() const { return mutex_ != nullptr; }

   private:
    pthread_mutex_t* mutex_ = nullptr;
  };
  // Waits up to the database's busy time for the turn; an invalid Turn when it cannot be had.
  Turn TakeTurn();

  // Whether the view in place must be made anew before a record can follow: it is missing,
  // cannot be trusted, is superseded or behind, a commit of a writer that has gone is in flight
  // in it, or its records have outgrown its image.
  bool NeedsImage();
  // Whether the records have outgrown the image, so that the next commit starts a new view.
  bool Outgrown() const;
  // Marks a commit as begun (a view made anew afterwards has none in flight).
  void BeginCommit();
  void EndCommit();
  // Adds one commit's record; false (the view marked behind) when it cannot be written.
  bool Append(const std::string& record);
  // Puts a new view with this image in place; false (the old one marked behind, so no reader
  // takes it as current) when it cannot be written.
  bool WriteImage(std::span<const std::uint8_t> image);
  // Without the turn: whether the view in place needs to be made anew, as far as can be seen
  // (it is missing, behind, or a commit has been in flight in it for longer than readers wait).
  bool LooksStale();

  // The old layout's view file, which nobody reads any more.
  void RemoveOldLayout(std::string_view name);

 private:
  struct Mapped;
  bool MapCurrent();
  void Unmap();
  void MarkBehind();

  bool MapLock();

  CheckedDir dir_;
  std::string name_;
  OwnedFd lock_;
  void* lock_page_ = nullptr;
  OwnedFd file_;
  void* header_ = nullptr;
};

// The readers' side: a copy of the view in memory, brought up to the view's newest record at
// every call.
class ViewReader {
 public:
  explicit ViewReader(std::filesystem::path file) : file_(std::move(file)) {}
  ~ViewReader();
  ViewReader(const ViewReader&) = delete;
  ViewReader& operator=(const ViewReader&) = delete;

  // Brings the copy up to date. When the view was opened (again), `fresh` gets the connection
  // to the new copy, which the caller takes over (and prepares its statements on); the copy it
  // replaces stays valid until then. ERROR_SUCCESS; ERROR_FILE_NOT_FOUND for a view never
  // published; ERROR_ACCESS_DENIED for one the caller may not read or trust; ERROR_CANTREAD
  // when the view stayed behind (or replaced) for longer than readers wait.
  LONG Refresh(Connection& fresh);

 private:
  LONG Open(Connection& fresh, std::chrono::steady_clock::time_point deadline);
  LONG Copy(Connection& fresh);
  bool CatchUp(ChangeReplay& replay);
  void Close();

  std::filesystem::path file_;
  OwnedFd fd_;
  const void* header_ = nullptr;
  std::uint64_t applied_ = 0;
  ChangeReplay replay_;
  bool opened_once_ = false;
};

}  // namespace platform::registry
