// The event logs: one store per log under the machine root ("eventlog/<log>.db"), with numbered
// records, clearing, backups and change notification; event sources registered in the registry
// under HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<Log>\<Source>; message catalogs of our
// own format. The C++ interface comes first; the Windows-shaped entry points follow.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

inline constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr DWORD EVENTLOG_SEEK_READ = 0x0002;
inline constexpr DWORD EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x0008;

// The fixed part of a record as ReadEventLog delivers it. After it come the source name and the
// computer name (each NUL-terminated UTF-8), the user's SID (DWORD-aligned, at UserSidOffset),
// the insertion strings (NUL-terminated, at StringOffset), the binary data (at DataOffset),
// padding to a DWORD boundary and Length once more. Offsets count from the record's start.
struct EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;  // 0x654c664c
  DWORD RecordNumber;
  DWORD TimeGenerated;  // seconds since 1970-01-01 UTC
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
};
using PEVENTLOGRECORD = EVENTLOGRECORD*;

namespace platform::eventlog {

inline constexpr DWORD kRecordSignature = 0x654c664c;
inline constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
// A record, packed, is never larger than this (ReportEvent refuses what would be).
inline constexpr std::size_t kMaxRecordSize = 0x3FFFF;
inline constexpr std::size_t kMaxStrings = 256;

// One record of a log.
struct EventRecord {
  DWORD number = 0;
  DWORD time_generated = 0;
  DWORD time_written = 0;
  DWORD event_id = 0;
  WORD type = 0;
  WORD category = 0;
  std::string source;
  std::string computer;
  DWORD uid = 0;          // the user of the process that reported it
  std::vector<BYTE> sid;  // as the reporter passed it; usually empty
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

// What a reporter gives; the store adds number, times, computer and uid.
struct NewEvent {
  WORD type = EVENTLOG_INFORMATION_TYPE;
  WORD category = 0;
  DWORD event_id = 0;
  std::string source;
  std::vector<std::string> strings;
  std::vector<BYTE> data;
  std::vector<BYTE> sid;
  DWORD time_generated = 0;  // 0: now
};

// ---- logs and sources ----

// The log a name opens: a log registered under the EventLog key or one of Application, System
// and Security, compared without case and given in its registered spelling; any other name
// opens Application, as on Windows.
std::string ResolveLog(std::string_view requested);

// The log of a registered event source; Application for a source registered nowhere.
std::string LogOfSource(std::string_view source);

// The store file of a log in the current machine root. The name is escaped, so no log name
// leads out of the eventlog folder.
std::filesystem::path LogFile(std::string_view log);

// Registers (or updates) an event source: EventMessageFile (REG_EXPAND_SZ; empty leaves it out)
// and TypesSupported. A Win32 code.
DWORD RegisterSource(std::string_view log, std::string_view source, std::string_view message_file,
                     DWORD types_supported);

// The message files of a source (its EventMessageFile, split at ';', with %VAR% expanded), in
// the order given; empty when the source or the value is missing.
std::vector<std::string> MessageFilesOf(std::string_view log, std::string_view source);

// ---- the store of one log ----

class LogStore {
 public:
  // Opens (and creates) the store of a log, or opens a backup file read-only. ERROR_FILE_NOT_FOUND
  // for a missing backup, ERROR_INVALID_DATA for a file that is no event log.
  static std::unique_ptr<LogStore> OpenLog(std::string_view log, DWORD& error);
  static std::unique_ptr<LogStore> OpenBackup(const std::filesystem::path& file, DWORD& error);
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // The log's name (for a backup: the log it was taken of).
  const std::string& log() const { return log_; }
  bool read_only() const { return read_only_; }

  // Appends a record and gives its number: one more than the newest, 1 in an empty log, also
  // when several processes append at once.
  DWORD Append(const NewEvent& event, DWORD& number);

  struct Summary {
    DWORD count = 0;
    DWORD oldest = 0;  // 0 in an empty log
    DWORD newest = 0;
    ULONGLONG generation = 0;  // counts the clearings
  };
  DWORD Summarize(Summary& summary);

  // Visits records from `from` (inclusive) towards newer (forwards) or older ones, in one
  // consistent view, until `visit` returns false. `generation` receives the log's generation.
  DWORD Scan(DWORD from, bool forwards, ULONGLONG& generation,
             const std::function<bool(const EventRecord&)>& visit);

  // Copies the log into a new file (ERROR_ALREADY_EXISTS when it exists), then, for Clear,
  // empties it; records reported meanwhile are in the copy or stay in the log, never lost.
  // Numbering starts again at 1 after a clear.
  DWORD Backup(const std::filesystem::path& file);
  DWORD Clear(const std::optional<std::filesystem::path>& backup);

 private:
  struct Db;
  LogStore(std::unique_ptr<Db> db, std::string log, bool read_only);
  DWORD Copy(const std::filesystem::path& file, bool clear);

  std::unique_ptr<Db> db_;
  std::string log_;
  bool read_only_;
};

// The size and the bytes of a record in the EVENTLOGRECORD layout.
std::size_t PackedSize(const EventRecord& record);
void Pack(const EventRecord& record, BYTE* out);

// ---- message catalogs ----

// A message file of our own: one message per line, "id=text", the id decimal or "0x" hex, the
// text with FormatMessage's inserts (%1 ... %99) and escapes (%n for a line break, %% ...).
// Blank lines and lines starting with '#' or ';' are skipped.
class MessageCatalog {
 public:
  // Nothing for a file that cannot be read or has a bad line (`problem` says which).
  static std::optional<MessageCatalog> Load(const std::filesystem::path& file,
                                            std::string* problem = nullptr);
  static std::optional<MessageCatalog> Parse(std::string_view text, std::string* problem = nullptr);

  const std::string* Find(DWORD id) const;
  // The message with the inserts replaced; an insert beyond `inserts` stays as written ("%5").
  // Nothing for an id without a message or a malformed insert.
  std::optional<std::string> Format(DWORD id, std::span<const std::string> inserts) const;

 private:
  std::map<DWORD, std::string> messages_;
};

// The message of a record from its source's message files, tried in order.
std::optional<std::string> FormatRecordMessage(std::string_view log, const EventRecord& record);

}  // namespace platform::eventlog

// ---- Windows-shaped entry points ----
// Server names: null, empty, "." or this computer's name (with or without leading "\\");
// any other gives ERROR_BAD_NETPATH. Text is UTF-8.

// A handle for reporting: the source's log from the registry (Application when unregistered).
// Null on failure (ERROR_INVALID_PARAMETER for an empty source name).
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
BOOL DeregisterEventSource(HANDLE source);

// `type` is one of the EVENTLOG_*_TYPE values (or EVENTLOG_SUCCESS); `strings` holds
// `num_strings` texts, `data` `data_size` bytes; `user_sid` is copied when given. A copy goes
// to syslog when the environment variable WENDREL_EVENTLOG_SYSLOG is "1" or the log's key has
// the REG_DWORD value CopyToSyslog = 1.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PVOID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID data);

// A handle for reading a log (ResolveLog: unknown names open Application). The Security log
// needs root or the owner of the machine root (ERROR_PRIVILEGE_NOT_HELD).
HANDLE OpenEventLogA(LPCSTR server, LPCSTR log);
// A backup file made by BackupEventLog or ClearEventLog, read-only.
HANDLE OpenBackupEventLogA(LPCSTR server, LPCSTR file);
BOOL CloseEventLog(HANDLE log);

// `flags`: EVENTLOG_SEQUENTIAL_READ or EVENTLOG_SEEK_READ (from record `offset`), with
// EVENTLOG_FORWARDS_READ or EVENTLOG_BACKWARDS_READ. Fills the buffer with as many whole records
// as fit and moves the handle's position past them. FALSE with ERROR_INSUFFICIENT_BUFFER and
// *min_bytes_needed when the next record does not fit, ERROR_HANDLE_EOF past the last record,
// ERROR_INVALID_PARAMETER for a seek to a record that does not exist. After the log was cleared,
// a sequential read starts again from the first (or last) record.
BOOL ReadEventLogA(HANDLE log, DWORD flags, DWORD offset, LPVOID buffer, DWORD size,
                   DWORD* bytes_read, DWORD* min_bytes_needed);
BOOL GetNumberOfEventLogRecords(HANDLE log, PDWORD count);
// 0 for an empty log.
BOOL GetOldestEventLogRecord(HANDLE log, PDWORD oldest);

// Backs the log up into `backup_file` when one is given (FALSE with ERROR_ALREADY_EXISTS and
// nothing cleared when that file exists), then empties it.
BOOL ClearEventLogA(HANDLE log, LPCSTR backup_file);
BOOL BackupEventLogA(HANDLE log, LPCSTR backup_file);

// Sets `event` (an event object of platform/sync) whenever a record is added to the log, by
// this or any other process, until the log handle is closed. The event is set, not pulsed, so
// that a record written while nobody waits is not missed.
BOOL NotifyChangeEventLog(HANDLE log, HANDLE event);

inline HANDLE RegisterEventSource(LPCSTR server, LPCSTR source) {
  return RegisterEventSourceA(server, source);
}
inline BOOL ReportEvent(HANDLE source, WORD type, WORD category, DWORD event_id, PVOID user_sid,
                        WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID data) {
  return ReportEventA(source, type, category, event_id, user_sid, num_strings, data_size, strings,
                      data);
}
inline HANDLE OpenEventLog(LPCSTR server, LPCSTR log) {
  return OpenEventLogA(server, log);
}
inline HANDLE OpenBackupEventLog(LPCSTR server, LPCSTR file) {
  return OpenBackupEventLogA(server, file);
}
inline BOOL ReadEventLog(HANDLE log, DWORD flags, DWORD offset, LPVOID buffer, DWORD size,
                         DWORD* bytes_read, DWORD* min_bytes_needed) {
  return ReadEventLogA(log, flags, offset, buffer, size, bytes_read, min_bytes_needed);
}
inline BOOL ClearEventLog(HANDLE log, LPCSTR backup_file) {
  return ClearEventLogA(log, backup_file);
}
inline BOOL BackupEventLog(HANDLE log, LPCSTR backup_file) {
  return BackupEventLogA(log, backup_file);
}
