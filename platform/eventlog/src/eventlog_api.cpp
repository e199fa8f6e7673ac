// The Windows-shaped event log functions: source handles for reporting, log handles for
// reading, clearing and backing up, and change notification.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "change_watch.h"
#include "platform/eventlog.h"
#include "platform/host_path.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace {

using platform::HostPath;
using platform::eventlog::EventRecord;
using platform::eventlog::LogStore;

// Puts the Win32 event log calls on top of LogStore objects held behind kernel handles. A
// reporting handle refers to an EventSource and a reading handle to a LogReader; each owns its
// store, and a call looks its handle up by type, so the wrong kind is refused. A report is
// checked, appended, perhaps copied to syslog, and then announced to the change watch. A reader
// remembers its position between reads and compares the log's generation to notice a clear. Inner
// methods return DWORD codes, which the exported functions turn into the last error with FALSE or
// a null handle.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The local machine, by any of its names.
bool LocalServer(LPCSTR server) {
  if (server == nullptr)
    return true;
  std::string_view name(server);
  // Two leading backslashes are dropped, so "\\." is compared as "." and a bare "\\" becomes
  // empty, which also counts as local.
  if (name.size() >= 2 && name.substr(0, 2) == "\\\\")
    name.remove_prefix(2);
  return name.empty() || name == "." || platform::EqualsNoCase(name, platform::ComputerName());
}

// The environment variable, once set, decides alone: "1" turns the copy on and other values turn
// it off without a look at the registry. Otherwise the log's own key must hold CopyToSyslog equal
// to 1; a missing key or value means no copy.
bool SyslogCopyWanted(const std::string& log) {
  if (const char* flag = std::getenv("WENDREL_EVENTLOG_SYSLOG"))
    return std::strcmp(flag, "1") == 0;
  platform::registry::Key root;
  platform::registry::Key key;
  DWORD value = 0;
  return platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root) ==
             ERROR_SUCCESS &&
         root.Open(std::string(platform::eventlog::kEventLogKey) + "\\" + log, KEY_READ, key) ==
             ERROR_SUCCESS &&
         key.GetDword("CopyToSyslog", value) == ERROR_SUCCESS && value == 1;
}

void CopyToSyslog(const std::string& log, const platform::eventlog::NewEvent& event) {
  // Success and information events match no case below and keep this priority.
  int priority = LOG_INFO;
  switch (event.type) {
    case EVENTLOG_ERROR_TYPE:
      priority = LOG_ERR;
      break;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      priority = LOG_WARNING;
      break;
    case EVENTLOG_AUDIT_SUCCESS:
      priority = LOG_NOTICE;
      break;
    default:
      break;
  }
  std::string line = log + "/" + event.source + ": event 0x";
  char id[16];
  std::snprintf(id, sizeof id, "%08X", event.event_id);
  line += id;
  line += " category " + std::to_string(event.category);
  // Two strings "a" and "b" are added as ": a | b".
  for (std::size_t i = 0; i < event.strings.size(); ++i)
    line += (i == 0 ? ": " : " | ") + event.strings[i];
  // One line per record, whatever the strings hold.
  for (char& c : line) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be blanked.
    if (static_cast<unsigned char>(c) < 0x20)
      c = ' ';
  }
  // The line is passed as an argument and not as the format, since event strings may contain
  // percent signs.
  syslog(LOG_USER | priority, "%s", line.c_str());
}

class EventSource final : public platform::KernelObject {
 public:
  EventSource(std::string log, std::string source, std::unique_ptr<LogStore> store)
      : log_(std::move(log)),
        source_(std::move(source)),
        store_(std::move(store)),
        syslog_(SyslogCopyWanted(log_)) {}

  // Takes the event by value to stamp the handle's own source on it. The syslog copy and the poke
  // come after a successful append, so neither announces a record that was not stored.
  DWORD Report(platform::eventlog::NewEvent event) {
    event.source = source_;
    DWORD number = 0;
    DWORD error = store_->Append(event, number);
    if (error != ERROR_SUCCESS)
      return error;
    if (syslog_)
      CopyToSyslog(log_, event);
    platform::eventlog::detail::ChangeWatch::Instance().Poke();
    return ERROR_SUCCESS;
  }

 private:
  std::string log_;
  std::string source_;
  std::unique_ptr<LogStore> store_;
  // Declared after log_, because members are initialised in declaration order and this one is
  // computed from log_. It is settled once, so a later change of the setting does not reach
  // handles already registered.
  bool syslog_;
};

class LogReader final : public platform::KernelObject {
 public:
  explicit LogReader(std::unique_ptr<LogStore> store) : store_(std::move(store)) {}
  ~LogReader() override {
    // Needs no lock: the last shared reference is gone, so no call can still be adding an id.
    for (std::uint64_t id : watches_)
      platform::eventlog::detail::ChangeWatch::Instance().Remove(id);
  }

  LogStore& store() { return *store_; }

  // Packs as many whole records as fit, starting where the flags and the remembered position say.
  // The position moves only on success, so a read refused for a small buffer can be repeated with
  // a larger one and meets the same record.
  DWORD Read(DWORD flags, DWORD offset, BYTE* buffer, DWORD size, DWORD& bytes_read,
             DWORD& needed) {
    bool sequential = (flags & EVENTLOG_SEQUENTIAL_READ) != 0;
    bool seek = (flags & EVENTLOG_SEEK_READ) != 0;
    bool forwards = (flags & EVENTLOG_FORWARDS_READ) != 0;
    bool backwards = (flags & EVENTLOG_BACKWARDS_READ) != 0;
    constexpr DWORD kKnown = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ |
                             EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ;
    // Equal values mean that both flags of a pair are set or neither is; exactly one of each is
    // required.
    if (sequential == seek || forwards == backwards || (flags & ~kKnown) != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    // Held for the whole read, so threads sharing a handle take turns and do not fetch the same
    // sequential records twice.
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs at most twice: the retry after a clear has no last_, so the generation test cannot send
    // it round again.
    for (;;) {
      // Where this read starts; nothing is left past the first or the last number.
      std::optional<DWORD> from;
      if (seek) {
        from = offset;
      } else if (!last_) {
        // Scan starts at the nearest existing record, so these extremes stand for the oldest and
        // the newest one.
        from = forwards ? 1 : 0xFFFFFFFFu;
      } else if (forwards ? *last_ < 0xFFFFFFFFu : *last_ > 1) {
        // After record 7 a forwards read goes on at 8 and a backwards one at 6. The bounds tested
        // above keep the step from wrapping; at a bound, from stays empty.
        from = forwards ? *last_ + 1 : *last_ - 1;
      }
      DWORD written = 0;
      DWORD last_read = 0;
      bool too_small = false;
      bool seek_missed = false;
      auto visit = [&](const EventRecord& record) {
        // Scan would answer a seek to a missing record 5 with its neighbour, 6 or 4. Only the
        // first record must match; those after it just fill the buffer.
        if (seek && written == 0 && record.number != offset) {
          seek_missed = true;
          return false;
        }
        std::size_t packed = platform::eventlog::PackedSize(record);
        // Records are never split. With 300 bytes of room and records of 200 and 140, the first is
        // delivered and the second left for the next read. A needed size is reported only when not
        // even the first fits.
        if (written + packed > size) {
          if (written == 0) {
            needed = static_cast<DWORD>(packed);
            too_small = true;
          }
          return false;
        }
        platform::eventlog::Pack(record, buffer + written);
        written += static_cast<DWORD>(packed);
        last_read = record.number;
        return true;
      };
      ULONGLONG generation = 0;
      DWORD error = ERROR_SUCCESS;
      if (from) {
        error = store_->Scan(*from, forwards, generation, visit);
      } else {
        // No number is left to scan, but the generation still matters: a backwards reader that
        // stopped at record 1 must notice that the log was cleared and filled again.
        LogStore::Summary summary;
        error = store_->Summarize(summary);
        generation = summary.generation;
      }
      if (error != ERROR_SUCCESS)
        return error;
      // An emptied table numbers its records from 1 again, so a reader left at 500 would miss the
      // new ones. The retry packs from the start of the buffer, over whatever this pass put there.
      if (!seek && last_ && generation != generation_) {
        // Cleared since the last read: read it again from its start.
        last_.reset();
        continue;
      }
      generation_ = generation;
      bytes_read = written;
      // A seek past the end of the log meets no record, so visit never runs and seek_missed stays
      // false; the empty result covers that case. A record that exists but does not fit is
      // reported below instead.
      if (seek && (seek_missed || (written == 0 && !too_small)))
        return ERROR_INVALID_PARAMETER;
      if (too_small)
        return ERROR_INSUFFICIENT_BUFFER;
      if (written == 0)
        return ERROR_HANDLE_EOF;
      // A successful seek moves the position too, so a sequential read can carry on from it.
      last_ = last_read;
      return ERROR_SUCCESS;
    }
  }

  // Every successful call keeps one more id, which is withdrawn when the reader is destroyed.
  DWORD Watch(std::shared_ptr<platform::sync::Event> event) {
    std::uint64_t id = 0;
    DWORD error = platform::eventlog::detail::ChangeWatch::Instance().Add(store_->log(),
                                                                          std::move(event), id);
    if (error != ERROR_SUCCESS)
      return error;
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.push_back(id);
    return ERROR_SUCCESS;
  }

 private:
  std::unique_ptr<LogStore> store_;
  // Guards the position, the generation and the watch ids; the store has a lock of its own for the
  // database.
  std::mutex mutex_;
  // Empty until the first successful read, and again once a clear is noticed.
  std::optional<DWORD> last_;  // the record read last
  ULONGLONG generation_ = 0;   // the log's generation at the last read
  std::vector<std::uint64_t> watches_;
};

// Sets the last error itself, so callers just return FALSE. The shared pointer keeps the reader
// alive for the whole call, even if another thread closes the handle meanwhile.
std::shared_ptr<LogReader> ReaderOf(HANDLE handle) {
  auto reader = platform::LookupHandleAs<LogReader>(handle);
  if (!reader)
    SetLastError(ERROR_INVALID_HANDLE);
  return reader;
}

HANDLE Insert(std::shared_ptr<platform::KernelObject> object) {
  HANDLE handle = platform::InsertHandle(std::move(object));
  if (handle != nullptr)
    SetLastError(ERROR_SUCCESS);
  return handle;
}

// One figure of an open log's summary.
BOOL SummaryFigure(HANDLE log, DWORD LogStore::Summary::*figure, PDWORD out) {
  if (out == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  auto reader = ReaderOf(log);
  if (!reader)
    return FALSE;
  LogStore::Summary summary;
  DWORD error = reader->store().Summarize(summary);
  if (error != ERROR_SUCCESS)
    return Fail(error);
  *out = summary.*figure;
  return TRUE;
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  if (!LocalServer(server))
    return FailHandle(ERROR_BAD_NETPATH);
  if (source == nullptr || *source == '\0' || std::strlen(source) > 256) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  // A source that is not registered is no error: it reports to the Application log under the name
  // given.
  std::string log = platform::eventlog::LogOfSource(source);
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<LogStore> store = LogStore::OpenLog(log, error);
  if (!store)
    return FailHandle(error);
  return Insert(std::make_shared<EventSource>(log, source, std::move(store)));
}

BOOL DeregisterEventSource(HANDLE source) {
  // Checked first, so that this call cannot close a handle of another kind.
  if (!platform::LookupHandleAs<EventSource>(source))
    return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(source);
}

// Checks and copies all the caller's data before the append, so a bad argument found halfway
// leaves the log as it was.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PVOID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID data) {
  auto reporter = platform::LookupHandleAs<EventSource>(source);
  if (!reporter)
    return Fail(ERROR_INVALID_HANDLE);
  // The type is a single value and not a mask: error and warning combined make 3, which is
  // refused.
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if ((num_strings > 0 && strings == nullptr) || (data_size > 0 && data == nullptr) ||
      num_strings > platform::eventlog::kMaxStrings) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  platform::eventlog::NewEvent event;
  event.type = type;
  event.category = category;
  event.event_id = event_id;
  for (WORD i = 0; i < num_strings; ++i) {
    if (strings[i] == nullptr)
      return Fail(ERROR_INVALID_PARAMETER);
    event.strings.emplace_back(strings[i]);
  }
  if (data_size > 0) {
    // Tested before the copy, so an oversized block is neither allocated nor read; the record as a
    // whole is measured further down.
    if (data_size > platform::eventlog::kMaxRecordSize)
      return Fail(ERROR_INVALID_PARAMETER);
    const auto* bytes = static_cast<const BYTE*>(data);
    event.data.assign(bytes, bytes + data_size);
  }
  if (user_sid != nullptr) {
    // A SID: revision, sub-authority count, a 6-byte authority, then 4 bytes per sub-authority.
    const auto* sid = static_cast<const BYTE*>(user_sid);
    if (sid[0] != 1 || sid[1] > 15)
      return Fail(ERROR_INVALID_PARAMETER);
    // One sub-authority makes 8 + 4 * 1 = 12 bytes, five make 28. The test above limits the count
    // before it is used as a length.
    event.sid.assign(sid, sid + 8 + 4 * sid[1]);
  }
  EventRecord probe;
  // Measured with a one-letter source, since the real name is known only to the reporter. The 256
  // bytes added below make up for it: a name has at most 256 characters, 255 more than "x", and
  // rounding to 4 raises that to 256 at most.
  probe.source = "x";
  probe.computer = platform::ComputerName();
  probe.strings = event.strings;
  probe.data = event.data;
  probe.sid = event.sid;
  if (platform::eventlog::PackedSize(probe) + 256 > platform::eventlog::kMaxRecordSize) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD error = reporter->Report(std::move(event));
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

HANDLE OpenEventLogA(LPCSTR server, LPCSTR log) {
  if (!LocalServer(server))
    return FailHandle(ERROR_BAD_NETPATH);
  if (log == nullptr)
    return FailHandle(ERROR_INVALID_PARAMETER);
  // An unknown log name resolves to Application, so it opens that log instead of failing.
  std::string name = platform::eventlog::ResolveLog(log);
  if (name == "Security" && !platform::CallerOwnsMachine()) {
    return FailHandle(ERROR_PRIVILEGE_NOT_HELD);
  }
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<LogStore> store = LogStore::OpenLog(name, error);
  if (!store)
    return FailHandle(error);
  return Insert(std::make_shared<LogReader>(std::move(store)));
}

HANDLE OpenBackupEventLogA(LPCSTR server, LPCSTR file) {
  if (!LocalServer(server))
    return FailHandle(ERROR_BAD_NETPATH);
  if (file == nullptr || *file == '\0')
    return FailHandle(ERROR_INVALID_PARAMETER);
  DWORD error = ERROR_SUCCESS;
  // The store is read-only: such a handle reads like one of a live log, but clearing or watching
  // it is refused.
  std::unique_ptr<LogStore> store = LogStore::OpenBackup(HostPath(file), error);
  if (!store)
    return FailHandle(error);
  return Insert(std::make_shared<LogReader>(std::move(store)));
}

BOOL CloseEventLog(HANDLE log) {
  if (!platform::LookupHandleAs<LogReader>(log))
    return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(log);
}

BOOL ReadEventLogA(HANDLE log, DWORD flags, DWORD offset, LPVOID buffer, DWORD size,
                   DWORD* bytes_read, DWORD* min_bytes_needed) {
  // A null buffer with size 0 is allowed: if a record is there to read, the call fails with
  // ERROR_INSUFFICIENT_BUFFER and gives its size in *min_bytes_needed.
  if (bytes_read == nullptr || min_bytes_needed == nullptr || (buffer == nullptr && size > 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *bytes_read = 0;
  *min_bytes_needed = 0;
  auto reader = ReaderOf(log);
  if (!reader)
    return FALSE;
  DWORD error =
      reader->Read(flags, offset, static_cast<BYTE*>(buffer), size, *bytes_read, *min_bytes_needed);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL GetNumberOfEventLogRecords(HANDLE log, PDWORD count) {
  return SummaryFigure(log, &LogStore::Summary::count, count);
}

// An empty log succeeds with 0, because the minimum over no records is NULL and reads as 0.
BOOL GetOldestEventLogRecord(HANDLE log, PDWORD oldest) {
  return SummaryFigure(log, &LogStore::Summary::oldest, oldest);
}

// Without a file name the records are deleted uncopied. With one, copy and deletion share a
// transaction in the store, and a failed copy leaves the records in place.
BOOL ClearEventLogA(HANDLE log, LPCSTR backup_file) {
  auto reader = ReaderOf(log);
  if (!reader)
    return FALSE;
  std::optional<std::filesystem::path> backup;
  if (backup_file != nullptr && *backup_file != '\0')
    backup = HostPath(backup_file);
  DWORD error = reader->store().Clear(backup);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL BackupEventLogA(HANDLE log, LPCSTR backup_file) {
  if (backup_file == nullptr || *backup_file == '\0')
    return Fail(ERROR_INVALID_PARAMETER);
  auto reader = ReaderOf(log);
  if (!reader)
    return FALSE;
  DWORD error = reader->store().Backup(HostPath(backup_file));
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL NotifyChangeEventLog(HANDLE log, HANDLE event) {
  auto reader = ReaderOf(log);
  if (!reader)
    return FALSE;
  auto target = platform::LookupHandleAs<platform::sync::Event>(event);
  if (!target)
    return Fail(ERROR_INVALID_HANDLE);
  // A backup's records do not change, so there would be nothing to signal.
  if (reader->store().read_only())
    return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = reader->Watch(std::move(target));
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}
