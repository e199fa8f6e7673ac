// The view every user reads: its records, its writers' side and its readers' side.
#include "view.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/private_files.h"

namespace platform::registry {
namespace {

// Exactly eight characters with no terminating NUL, so it is compared by size with memcmp.
constexpr char kMagic[8] = {'W', 'R', 'E', 'G', 'V', 'I', 'E', 'W'};
// HeaderSound refuses any other number, so it has to change with the header layout, the record
// format or the operation codes.
constexpr std::uint32_t kVersion = 1;
// The header fills the first page alone. The image starts at offset 4096, and the records follow
// it directly.
constexpr std::size_t kPage = 4096;
constexpr int kTurnWaitMs = 10000;
constexpr std::uint64_t kLockMagic = 0x4b434f4c57454956ull;  // the writers' lock is set up
// Records may grow to the size of the image (and to at least kLogFloor) before the view is
// made anew: a commit's cost stays that of its own changes (making the view anew costs what
// the records since did, once), and a reader that opens the view replays no more than it reads.
constexpr std::uint64_t kLogFactor = 1;
// 1 MiB, so a small image is not rewritten after every few changes.
constexpr std::uint64_t kLogFloor = 1u << 20;

// The first page of the view file. The last four words change while readers watch them and
// are read and written only as atomics.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t page;
  // Fixed when the file is made; records start at kPage plus this.
  std::uint64_t image_size;
  // File offset just past the last complete record. Bytes beyond it are not part of the view yet.
  std::uint64_t end;
  std::uint64_t in_flight;  // CLOCK_MONOTONIC ns; 0 when no commit is in flight
  // Set once a successor is about to take the file's name. Processes that still map this file
  // learn from it that they must open the name again.
  std::uint32_t superseded;
  // Set when a commit could not be recorded here. It is never cleared in place; a new file starts
  // with zero.
  std::uint32_t behind;
};
// WriteImage copies the header into one page, and both sides map just that page.
static_assert(sizeof(Header) <= kPage);

// The acquire here pairs with the release in Store, across processes too, since the header is a
// shared mapping.
template <class T>
T Load(const T* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
template <class T>
void Store(T* word, T value) {
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

// One process stores this time and others compare with it, so it must be a clock they share and
// that setting the wall time does not move.
std::uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// A commit in flight for longer than readers wait belongs to a writer that went away (or is
// stuck): what it committed may be missing from the view.
bool StaleInFlight(const Header* header) {
  std::uint64_t since = Load(&header->in_flight);
  return since != 0 && MonotonicNs() - since >
                           static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(kViewWait)
                                   .count());
}

// `end` is read before the file's size: a writer adds a record's bytes before it moves `end`
// past them, so a file measured afterwards always holds them, whatever it appended meanwhile.
bool HeaderSound(const Header* header, int fd) {
  // These fields do not change after the file is published and need no atomic reads.
  if (std::memcmp(header->magic, kMagic, sizeof kMagic) != 0 || header->version != kVersion ||
      header->page != kPage)
    return false;
  std::uint64_t end = Load(&header->end);
  struct stat st {};
  // The image must lie before end, and end within the file: with an image of 8192 bytes, end is at
  // least 12288.
  return ::fstat(fd, &st) == 0 && header->image_size >= 512 &&
         kPage + header->image_size <= end && end <= static_cast<std::uint64_t>(st.st_size);
}

// Continues after short writes and interruptions until everything is written. On failure part of
// the data may be in the file, and errno tells why.
bool WriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, and callers pass errno on.
      if (n == 0)
        errno = ENOSPC;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    // The end of the file is a failure too, because the caller needs the full size.
    if (n <= 0)
      return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Reads the fields of one record in order; any read past its end fails the rest.
class RecordReader {
 public:
  // Keeps only a view, and the spans that Bytes returns point into the same record, so the record
  // must outlive them.
  explicit RecordReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }
  bool Op(std::uint8_t& op) {
    if (at_ >= bytes_.size())
      return false;
    op = bytes_[at_++];
    return true;
  }
  bool Int(std::int64_t& value) {
    // at_ never exceeds the size, so the subtraction cannot wrap, while at_ plus a large size
    // could.
    if (bytes_.size() - at_ < sizeof value)
      return false;
    // Fields follow each other without padding, so the value may be unaligned and is copied out
    // bytewise.
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool Bytes(std::span<const std::uint8_t>& out) {
    std::int64_t size = 0;
    // The size comes from the file and is checked against what is left before it is used.
    if (!Int(size) || size < 0 || static_cast<std::uint64_t>(size) > bytes_.size() - at_)
      return false;
    out = bytes_.subspan(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// These codes are stored in view files, so they must keep their numbers. Any other code is taken
// for one of the ChangeRecord::ById deletions, whose numbers must not overlap these.
enum OpCode : std::uint8_t { kInsertKey = 1, kTouchKey, kSetValue, kDeleteValue };

std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void ChangeRecord::Op(std::uint8_t op) {
  bytes_.push_back(static_cast<char>(op));
}

// Eight bytes in the host's order, which RecordReader::Int copies back the same way.
void ChangeRecord::Int(std::int64_t value) {
  bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The size goes first, as a full Int, so that names and data may hold any byte: "ab" takes 10
// bytes.
void ChangeRecord::Bytes(std::string_view bytes) {
  Int(static_cast<std::int64_t>(bytes.size()));
  bytes_.append(bytes);
}

// The order of the fields is the format: the kInsertKey case in ChangeReplay::Apply must read them
// in the same order. With three empty texts the operation takes 1 + 6 * 8 = 49 bytes.
void ChangeRecord::InsertKey(std::int64_t id, std::int64_t parent, std::string_view name,
                             std::string_view fname, std::string_view class_name,
                             std::int64_t written) {
  Op(kInsertKey);
  Int(id);
  Int(parent);
  Bytes(name);
  Bytes(fname);
  Bytes(class_name);
  Int(written);
}

void ChangeRecord::TouchKey(std::int64_t id, std::int64_t written) {
  Op(kTouchKey);
  Int(id);
  Int(written);
}

// Carries the rowid, so that a newly inserted row gets the same one in each reader's copy.
void ChangeRecord::SetValue(std::int64_t rowid, std::int64_t key, std::string_view name,
                            std::string_view fname, std::int64_t type,
                            std::span<const BYTE> data) {
  Op(kSetValue);
  Int(rowid);
  Int(key);
  Bytes(name);
  Bytes(fname);
  Int(type);
  Bytes({reinterpret_cast<const char*>(data.data()), data.size()});
}

void ChangeRecord::DeleteValue(std::int64_t key, std::string_view fname) {
  Op(kDeleteValue);
  Int(key);
  Bytes(fname);
}

// The enumerator's number itself is the operation code; replay turns it back into an index into
// by_id_.
void ChangeRecord::Delete(ById what, std::int64_t id) {
  Op(static_cast<std::uint8_t>(what));
  Int(id);
}

// Prepares everything once per connection, so that replay only binds and steps. Stops at the first
// error with the later statements unprepared, and such an object must not be used.
int ChangeReplay::Prepare(sqlite3* db) {
  struct Entry {
    Statement* statement;
    const char* sql;
  };
  // A parent of 0 in a record becomes NULL in the table. The by_id_ entries must stand in the
  // order of ChangeRecord::ById, since Apply finds them by subtraction.
  const Entry entries[] = {
      {&insert_key_,
       "INSERT INTO keys(id, parent, name, fname, class, written) "
       "VALUES(?1, nullif(?2, 0), ?3, ?4, ?5, ?6)"},
      {&touch_key_, "UPDATE keys SET written=?2 WHERE id=?1"},
      {&set_value_,
       "INSERT INTO vals(rowid, key, name, fname, type, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
       "ON CONFLICT(key, fname) DO UPDATE SET type=excluded.type, data=excluded.data"},
      {&delete_value_, "DELETE FROM vals WHERE key=?1 AND fname=?2"},
      {&by_id_[0], "DELETE FROM vals WHERE key=?1"},
      {&by_id_[1], BELOW_CTE "DELETE FROM vals WHERE key IN tree"},
      {&by_id_[2], BELOW_CTE "DELETE FROM keys WHERE id IN tree"},
      {&by_id_[3], SUBTREE_CTE "DELETE FROM vals WHERE key IN tree"},
      {&by_id_[4], SUBTREE_CTE "DELETE FROM keys WHERE id IN tree"},
      {&begin_, "BEGIN"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
  };
  for (const Entry& entry : entries) {
    if (int rc = entry.statement->Prepare(db, entry.sql); rc != SQLITE_OK)
      return rc;
  }
  return SQLITE_OK;
}

// Replays one record in one transaction: either all of its operations reach the copy or none do. A
// field cut short, an unknown code or an SQLite error ends the loop and rolls back.
bool ChangeReplay::Apply(std::span<const std::uint8_t> record) {
  {
    StatementUse begin(begin_);
    if (begin.Step() != SQLITE_DONE)
      return false;
  }
  RecordReader in(record);
  bool ok = true;
  while (ok && !in.done()) {
    std::uint8_t op = 0;
    std::int64_t a = 0, b = 0, c = 0;
    std::span<const std::uint8_t> s1, s2, s3;
    if (!in.Op(op)) {
      ok = false;
      break;
    }
    // Stays an error unless a statement has run and set it.
    int rc = SQLITE_ERROR;
    switch (op) {
      case kInsertKey: {
        // The && chain fixes the reading order and stops at the first field that is cut short.
        ok = in.Int(a) && in.Int(b) && in.Bytes(s1) && in.Bytes(s2) && in.Bytes(s3) && in.Int(c);
        if (!ok)
          break;
        StatementUse use(insert_key_);
        // The texts are bound without a copy. They point into the record, which stays alive until
        // the step is done.
        use.Bind(1, a).Bind(2, b).Bind(3, AsText(s1)).Bind(4, AsText(s2)).Bind(5, AsText(s3));
        use.Bind(6, c);
        rc = use.Step();
        break;
      }
      case kTouchKey: {
        ok = in.Int(a) && in.Int(b);
        if (!ok)
          break;
        StatementUse use(touch_key_);
        use.Bind(1, a).Bind(2, b);
        rc = use.Step();
        break;
      }
      case kSetValue: {
        std::span<const std::uint8_t> data;
        ok = in.Int(a) && in.Int(b) && in.Bytes(s1) && in.Bytes(s2) && in.Int(c) && in.Bytes(data);
        if (!ok)
          break;
        StatementUse use(set_value_);
        use.Bind(1, a).Bind(2, b).Bind(3, AsText(s1)).Bind(4, AsText(s2)).Bind(5, c);
        use.BindBlob(6, data);
        rc = use.Step();
        break;
      }
      case kDeleteValue: {
        ok = in.Int(a) && in.Bytes(s1);
        if (!ok)
          break;
        StatementUse use(delete_value_);
        use.Bind(1, a).Bind(2, AsText(s1));
        rc = use.Step();
        break;
      }
      default: {
        // kValuesOfKey gives 0 and the fifth code gives 4. An unknown code has to end the replay,
        // as nothing tells how long its fields are.
        auto index = static_cast<int>(op) - static_cast<int>(ChangeRecord::ById::kValuesOfKey);
        ok = index >= 0 && index < 5 && in.Int(a);
        if (!ok)
          break;
        StatementUse use(by_id_[index]);
        use.Bind(1, a);
        rc = use.Step();
        break;
      }
    }
    // None of these statements returns rows, so SQLITE_DONE is the only success.
    ok = ok && rc == SQLITE_DONE;
  }
  StatementUse end(ok ? commit_ : rollback_);
  // A rollback that succeeds still has to report the failed record, hence the ok.
  return end.Step() == SQLITE_DONE && ok;
}

ViewPublisher::Turn& ViewPublisher::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // Gives back a turn already held before taking over the other one.
    if (mutex_ != nullptr)
      ::pthread_mutex_unlock(mutex_);
    // Empties the source, so that just one of the two objects unlocks the mutex.
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

ViewPublisher::Turn::~Turn() {
  if (mutex_ != nullptr)
    ::pthread_mutex_unlock(mutex_);
}

ViewPublisher::ViewPublisher(CheckedDir dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {}

ViewPublisher::~ViewPublisher() {
  Unmap();
  // Separate from Unmap, because the lock outlives each view file that is replaced.
  if (lock_page_ != nullptr)
    ::munmap(lock_page_, kPage);
}

// Maps the page with the writers' shared mutex, setting it up if it is new. The mapping is kept,
// so later calls return at once.
bool ViewPublisher::MapLock() {
  if (lock_page_ != nullptr)
    return true;
  OwnedFd fd = OpenOwnerLock(dir_.path() / (name_ + ".lock"));
  if (!fd.valid())
    return false;
  // Set up once, by whoever finds it new, under the file's own lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTurnWaitMs);
  // flock has no timeout of its own, so it is tried each millisecond until the deadline.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void* page = MAP_FAILED;
  // The page gets its space before it is mapped (also one that a setter who died left without
  // it): on a full disk a page the file system cannot back would be a SIGBUS, not an error.
  if (int rc = ::posix_fallocate(fd.get(), 0, kPage); rc == 0)
    page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  else
    errno = rc;
  if (page != MAP_FAILED) {
    auto* magic = static_cast<std::uint64_t*>(page);
    // The page holds the magic word at 0 and the mutex at 64; TakeTurn relies on the same offset.
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(page) + 64);
    // The magic is stored last, so a process that died while setting up leaves it unset, and the
    // next one initializes the mutex again.
    if (Load(magic) != kLockMagic) {
      pthread_mutexattr_t attributes;
      ::pthread_mutexattr_init(&attributes);
      ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
      ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
      int rc = ::pthread_mutex_init(mutex, &attributes);
      ::pthread_mutexattr_destroy(&attributes);
      if (rc == 0) {
        Store(magic, kLockMagic);
      } else {
        ::munmap(page, kPage);
        page = MAP_FAILED;
      }
    }
  }
  // Saved because the unlock below may change errno.
  const int err = errno;
  ::flock(fd.get(), LOCK_UN);
  if (page == MAP_FAILED) {
    errno = err;
    return false;
  }
  lock_page_ = page;
  lock_ = std::move(fd);
  return true;
}

// Waits up to ten seconds to be the one writer. The returned Turn unlocks the mutex when
// destroyed; an empty one means the turn was not obtained.
ViewPublisher::Turn ViewPublisher::TakeTurn() {
  if (!MapLock())
    return {};
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(lock_page_) + 64);
  timespec deadline{};
  // Must be the clock named in the clocklock call, as the deadline is an absolute time.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kTurnWaitMs / 1000;
  int rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
  // With this result the mutex is already held. It has to be marked consistent before it is
  // unlocked, or nobody could lock it again.
  if (rc == EOWNERDEAD) {
    // Its holder died: whatever it left in flight in the view, the next commit makes it anew.
    ::pthread_mutex_consistent(mutex);
    rc = 0;
  }
  return rc == 0 ? Turn(mutex) : Turn();
}

void ViewPublisher::Unmap() {
  if (header_ != nullptr)
    ::munmap(header_, kPage);
  header_ = nullptr;
  file_.Reset();
}

// Keeps the mapped file while it is current, otherwise opens whatever now bears the name. Returns
// false with nothing mapped if there is no usable file.
bool ViewPublisher::MapCurrent() {
  auto* header = static_cast<Header*>(header_);
  if (header != nullptr && Load(&header->superseded) == 0)
    return true;
  Unmap();
  // The writer's own file, and only that: one that anyone else made or linked is not the view.
  OwnedFd fd = dir_.OpenFile(name_, O_RDWR, 0, OwnerRule{::geteuid(), false});
  struct stat st {};
  // The size is checked before mapping, since touching a page beyond the end of a file raises
  // SIGBUS.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(kPage))
    return false;
  void* mapped = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED)
    return false;
  if (!HeaderSound(static_cast<const Header*>(mapped), fd.get())) {
    ::munmap(mapped, kPage);
    return false;
  }
  header_ = mapped;
  file_ = std::move(fd);
  return true;
}

// True if the next commit cannot simply append a record and has to write a whole new view.
bool ViewPublisher::NeedsImage() {
  if (!MapCurrent())
    return true;
  auto* header = static_cast<Header*>(header_);
  // The superseded word is tested again because MapCurrent may just have mapped a marked file:
  // that happens when WriteImage marked it and the rename then failed. An in_flight mark counts at
  // any age here, while LooksStale lets it grow old first.
  return Load(&header->superseded) != 0 || Load(&header->behind) != 0 ||
         Load(&header->in_flight) != 0 || Outgrown();
}

bool ViewPublisher::Outgrown() const {
  const auto* header = static_cast<const Header*>(header_);
  if (header == nullptr)
    return false;
  std::uint64_t records = Load(&header->end) - kPage - header->image_size;
  // An image of 200 KiB allows 1 MiB of records; one of 5 MiB allows 5 MiB.
  return records > std::max(kLogFloor, kLogFactor * header->image_size);
}

// From here until EndCommit a reader can tell that a change may be missing, should the writer die
// in between. The time is at least 1, because 0 means that no commit is in flight.
void ViewPublisher::BeginCommit() {
  if (header_ != nullptr)
    Store(&static_cast<Header*>(header_)->in_flight, std::max<std::uint64_t>(MonotonicNs(), 1));
}

void ViewPublisher::EndCommit() {
  if (header_ != nullptr)
    Store(&static_cast<Header*>(header_)->in_flight, std::uint64_t{0});
}

// Readers stop using a view marked this way and wait for its successor; NeedsImage makes the next
// writer produce one.
void ViewPublisher::MarkBehind() {
  if (header_ != nullptr)
    Store(&static_cast<Header*>(header_)->behind, std::uint32_t{1});
}

// Adds one committed record behind the others. If it cannot, the view is marked behind, because it
// then lacks a change that the database has.
bool ViewPublisher::Append(const std::string& record) {
  auto* header = static_cast<Header*>(header_);
  if (header == nullptr)
    return false;
  // A commit without changes needs no record, and readers have nothing to replay.
  if (record.empty())
    return true;
  std::uint64_t end = Load(&header->end);
  auto length = static_cast<std::uint32_t>(record.size());
  // Also keeps the size within the 32-bit length word, which is used only after this check.
  if (record.size() > 0x7FFFFFFFu) {
    MarkBehind();
    errno = EFBIG;
    return false;
  }
  // One write: the length, then the statements.
  std::string framed(sizeof length, '\0');
  std::memcpy(framed.data(), &length, sizeof length);
  framed += record;
  if (!WriteAll(file_.get(), framed.data(), framed.size(), end)) {
    int err = errno;
    MarkBehind();
    errno = err;
    return false;
  }
  // Moved only after the bytes are in the file, so readers never meet half a record. A record of
  // 49 bytes at 12288 takes 53 with its length and moves end to 12341.
  Store(&header->end, end + framed.size());
  return true;
}

// Builds the new view under a temporary name and renames it over the old one, so the name never
// refers to a half-written file. On failure the old view is marked behind and errno is set.
bool ViewPublisher::WriteImage(std::span<const std::uint8_t> image) {
  // Cleared so that the failure path can tell whether a call has set it.
  errno = 0;
  const std::string temporary = name_ + ".new";
  ::unlinkat(dir_.fd(), temporary.c_str(), 0);
  OwnedFd out(::openat(dir_.fd(), temporary.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // The umask may have taken bits from the mode given at creation, and other users must be able to
  // read the file.
  bool written = out.valid() && ::fchmod(out.get(), 0644) == 0;
  if (written) {
    std::vector<unsigned char> page(kPage, 0);
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kVersion;
    header.page = kPage;
    header.image_size = image.size();
    // No records yet, so the end is that of the image.
    header.end = kPage + image.size();
    std::memcpy(page.data(), &header, sizeof header);
    written = WriteAll(out.get(), page.data(), page.size(), 0) &&
              WriteAll(out.get(), image.data(), image.size(), kPage);
  }
  int err = errno;
  // The old view is withdrawn first: a reader that sees it superseded looks again until the
  // new one is in place, so none of them takes it for current meanwhile.
  if (written && header_ != nullptr)
    Store(&static_cast<Header*>(header_)->superseded, std::uint32_t{1});
  if (!written || ::renameat(dir_.fd(), temporary.c_str(), dir_.fd(), name_.c_str()) != 0) {
    err = errno != 0 ? errno : err;
    if (out.valid())
      ::unlinkat(dir_.fd(), temporary.c_str(), 0);
    MarkBehind();
    errno = err != 0 ? err : EIO;
    return false;
  }
  // Lets go of the replaced file; out still refers to the new one, whatever its name was when it
  // was opened.
  Unmap();
  void* mapped = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, out.get(), 0);
  // A failed mapping does not undo the publication: the result is still true, and MapCurrent maps
  // the file when it is next needed.
  if (mapped != MAP_FAILED) {
    header_ = mapped;
    file_ = std::move(out);
  }
  return true;
}

// Asks whether readers are being held up: no usable file, a commit missing from it, or one in
// flight longer than they wait.
bool ViewPublisher::LooksStale() {
  if (!MapCurrent())
    return true;
  const auto* header = static_cast<const Header*>(header_);
  return Load(&header->behind) != 0 || StaleInFlight(header);
}

void ViewPublisher::RemoveOldLayout(std::string_view name) {
  for (std::string file : {std::string(name), std::string(name) + ".new"})
    ::unlinkat(dir_.fd(), file.c_str(), 0);
}

ViewReader::~ViewReader() {
  Close();
}

void ViewReader::Close() {
  if (header_ != nullptr)
    ::munmap(const_cast<void*>(header_), kPage);
  header_ = nullptr;
  fd_.Reset();
}

// Opens the published file and builds a new private copy from it, trying again until the deadline
// while the view is missing, superseded or behind. Each round opens the name anew, which is how it
// finds a successor.
LONG ViewReader::Open(Connection& fresh, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Until a copy is made anew, the next call opens the view again.
    Close();
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the file type is checked right
    // after.
    OwnedFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid()) {
      // Never published: there is nothing to read yet.
      if (errno == ENOENT && !opened_once_)
        return ERROR_FILE_NOT_FOUND;
      // A view that was there before and is now missing is waited for; any other error is final.
      if (errno != ENOENT)
        return ERROR_ACCESS_DENIED;
    } else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
               !TrustedOwner(st.st_uid)) {
      return ERROR_ACCESS_DENIED;
    } else if (st.st_size >= static_cast<off_t>(kPage)) {
      void* mapped = ::mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd.get(), 0);
      if (mapped == MAP_FAILED)
        return ERROR_CANTREAD;
      // Copy and CatchUp work on these members, so they are set before the header is checked and
      // Close undoes them on failure.
      header_ = mapped;
      fd_ = std::move(fd);
      const auto* header = static_cast<const Header*>(mapped);
      if (!HeaderSound(header, fd_.get())) {
        Close();
        return ERROR_CANTREAD;
      }
      if (Load(&header->superseded) == 0 && Load(&header->behind) == 0 &&
          !StaleInFlight(header)) {
        LONG rc = Copy(fresh);
        // Without a mapping, the next Refresh starts from Open instead of using a half-made state.
        if (rc != ERROR_SUCCESS)
          Close();
        return rc;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Close();
      return ERROR_CANTREAD;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Loads the image into an in-memory database and replays the records on it. The caller's
// connection and replay_ are replaced only at the end, so a failure leaves the previous copy
// usable.
LONG ViewReader::Copy(Connection& fresh) {
  // The image, in a copy of this process's own that the records then bring up to date.
  const auto* header = static_cast<const Header*>(header_);
  std::uint64_t size = header->image_size;
  // Must come from SQLite's allocator, because the connection frees it through
  // SQLITE_DESERIALIZE_FREEONCLOSE.
  auto* image = static_cast<unsigned char*>(sqlite3_malloc64(size));
  if (image == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;
  if (!ReadAll(fd_.get(), image, static_cast<std::size_t>(size), kPage)) {
    sqlite3_free(image);
    return ERROR_CANTREAD;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owns the handle before rc is looked at, since a failed open can still return one that has to
  // be closed.
  Connection copy(raw);
  if (rc != SQLITE_OK) {
    sqlite3_free(image);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // From this call on SQLite owns the image, even if the call fails, so it is not freed here.
  // RESIZEABLE lets the database grow as records are replayed.
  if (sqlite3_deserialize(raw, "main", image, static_cast<sqlite3_int64>(size),
                          static_cast<sqlite3_int64>(size),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
      SQLITE_OK)
    return ERROR_NOT_ENOUGH_MEMORY;
  sqlite3_extended_result_codes(raw, 1);
  // Statements of the copy being replaced stay until this one has its own.
  ChangeReplay replay;
  if (replay.Prepare(raw) != SQLITE_OK)
    return ERROR_REGISTRY_CORRUPT;
  // The first record starts right after the image: with 8192 bytes, at 12288.
  applied_ = kPage + size;
  if (!CatchUp(replay))
    return ERROR_CANTREAD;
  // Finalizes the old statements before the assignment to fresh closes the connection it held.
  replay_ = std::move(replay);
  opened_once_ = true;
  fresh = std::move(copy);
  return ERROR_SUCCESS;
}

// Applies the records between applied_ and the end seen now; later ones wait for the next call.
// After a failure earlier records may already be in the copy while applied_ has not moved, so the
// copy must be replaced, not caught up again.
bool ViewReader::CatchUp(ChangeReplay& replay) {
  const auto* header = static_cast<const Header*>(header_);
  std::uint64_t end = Load(&header->end);
  if (end <= applied_)
    return true;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - applied_));
  if (!ReadAll(fd_.get(), bytes.data(), bytes.size(), applied_))
    return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint32_t length = 0;
    if (bytes.size() - at < sizeof length)
      return false;
    std::memcpy(&length, bytes.data() + at, sizeof length);
    at += sizeof length;
    // Compared with what is left, so a wrong length cannot reach beyond the buffer.
    if (length > bytes.size() - at ||
        !replay.Apply(std::span<const std::uint8_t>(bytes).subspan(at, length)))
      return false;
    at += length;
  }
  applied_ = end;
  return true;
}

// Brings the reader's copy up to date. Usually only new records are replayed and fresh is not
// touched; it receives a new connection only when the view has to be opened again.
LONG ViewReader::Refresh(Connection& fresh) {
  // A single deadline covers the waiting here and in Open, so falling through to Open does not
  // start the wait afresh.
  auto deadline = std::chrono::steady_clock::now() + kViewWait;
  for (;;) {
    const auto* header = static_cast<const Header*>(header_);
    // A superseded file gets no more records, so catching up on it would miss what its successor
    // holds.
    if (header == nullptr || Load(&header->superseded) != 0)
      return Open(fresh, deadline);
    if (Load(&header->behind) == 0 && !StaleInFlight(header))
      return CatchUp(replay_) ? ERROR_SUCCESS : Open(fresh, deadline);
    // Behind: what it holds may be older than a write that has returned. Its successor comes
    // from the next write, or from a process of root's that keeps the view published.
    if (std::chrono::steady_clock::now() >= deadline)
      return ERROR_CANTREAD;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace platform::registry
