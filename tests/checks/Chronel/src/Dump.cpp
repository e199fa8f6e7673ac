// Writing an event log out as text rows, with the message texts of its sources, and reporting
// the selected entries; backup and clear.
#include <fcntl.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "chronel/Chronel.h"
#include "platform/checked_dir.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/ini.h"
#include "platform/private_files.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CThreadInfo.h"

namespace Chronel {

namespace {

constexpr DWORD kReadBuffer = 8192;

// A log handle with one owner.
class LogHandle {
 public:
  explicit LogHandle(const std::string& log) : handle_(OpenEventLogA(nullptr, log.c_str())) {}
  ~LogHandle() {
    if (handle_ != nullptr)
      CloseEventLog(handle_);
  }
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

std::string DateText(DWORD time_written) {
  const std::time_t time = time_written;
  std::tm local{};
  localtime_r(&time, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

struct Entry {
  const EVENTLOGRECORD* record;
  std::string source;
  std::vector<std::string> strings;
};

Entry Unpack(const BYTE* bytes) {
  Entry entry;
  entry.record = reinterpret_cast<const EVENTLOGRECORD*>(bytes);
  entry.source = reinterpret_cast<const char*>(bytes + sizeof(EVENTLOGRECORD));
  const char* text = reinterpret_cast<const char*>(bytes + entry.record->StringOffset);
  for (WORD i = 0; i < entry.record->NumStrings; ++i) {
    entry.strings.emplace_back(text);
    text += entry.strings.back().size() + 1;
  }
  return entry;
}

// The message of an entry from its source's message files, tried from the last to the first.
// `loaded` tells whether any of them could be read.
std::optional<std::string> MessageOf(const std::string& lookup_log, const Entry& entry,
                                     bool& loaded) {
  loaded = false;
  const std::vector<std::string> files =
      platform::eventlog::MessageFilesOf(lookup_log, entry.source);
  const std::size_t inserts = std::min(entry.strings.size(), kMaxInserts);
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    std::optional<platform::eventlog::MessageCatalog> catalog =
        platform::eventlog::MessageCatalog::Load(*file);
    if (!catalog)
      continue;
    loaded = true;
    std::optional<std::string> message = catalog->Format(
        entry.record->EventID, std::span<const std::string>(entry.strings.data(), inserts));
    if (message)
      return message;
  }
  return std::nullopt;
}

// The folder of a file the tool writes (`name` receives the file's name in it), by one rule for
// the text file and the backup: a folder of the caller's or root's that others may write only
// under the sticky bit, reached through no link that someone else could have placed. A refused
// folder is said on standard error; invalid with the last error set.
platform::CheckedDir OutputFolder(const std::string& file, std::string& name) {
  const std::filesystem::path path(file);
  name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  platform::CheckedDir folder =
      platform::CheckedDir::Open(path.has_parent_path() ? path.parent_path() : ".",
                                 platform::CallerOrRoot(), platform::OthersWrite::kWithSticky);
  if (!folder.valid()) {
    int error = errno;
    if (!folder.refusal().empty())
      platform::TellRefusal(folder.refusal());
    platform::SetLastErrorFromErrno(error);
  }
  return folder;
}

}  // namespace

DumpPosition CurrentPosition(const std::string& log) {
  DumpPosition position;
  DWORD error = 0;
  std::unique_ptr<platform::eventlog::LogStore> store =
      platform::eventlog::LogStore::OpenLog(platform::eventlog::ResolveLog(log), error);
  platform::eventlog::LogStore::Summary summary;
  if (store && store->Summarize(summary) == ERROR_SUCCESS) {
    position.last_number = summary.newest;
    position.generation = summary.generation;
  }
  return position;
}

DWORD DumpEventLog(const std::string& log, bool errorlog, const std::string& file,
                   DumpPosition& position, DWORD& entries, const Reporting& reporting) {
  entries = 0;
  LogHandle handle(log);
  // The registry keys of the sources are under the log's English name.
  const std::string lookup_log = ::strcasecmp(log.c_str(), "ANWENDUNG") == 0 ? "APPLICATION" : log;
  const std::string ini = (std::filesystem::current_path() / "Chronel.ini").string();
  // A log that cannot be opened fails the dump: an empty dump would read as an empty log.
  if (handle.get() == nullptr)
    return GetLastError();
  DWORD oldest = 0;
  GetNumberOfEventLogRecords(handle.get(), &entries);
  GetOldestEventLogRecord(handle.get(), &oldest);
  const DumpPosition now = CurrentPosition(log);
  // After a clear the numbers start again: everything in the log is new.
  if (now.generation != position.generation)
    position.last_number = 0;
  position.generation = now.generation;
  if (entries == 0 || (position.last_number != 0 && position.last_number >= oldest + entries - 1))
    return 0;

  // Through its folder's descriptor and never through a link: the text file may be named in a
  // folder that others can write.
  std::string name;
  platform::CheckedDir folder = OutputFolder(file, name);
  if (!folder.valid())
    return GetLastError();
  std::string refusal;
  platform::OwnedFd fd = folder.OpenFile(name, O_WRONLY | O_APPEND | O_CREAT, 0644,
                                         platform::CallerOrRoot(), &refusal);
  if (!fd.valid()) {
    const int error = errno;
    if (!refusal.empty())
      platform::TellRefusal(refusal);
    return platform::SetLastErrorFromErrno(error);
  }
  std::unique_ptr<FILE, FileCloser> out(::fdopen(fd.get(), "a"));
  if (!out)
    return platform::SetLastErrorFromErrno();
  fd.Release();
  std::fprintf(out.get(), "Number of EventLogEntries: %lu \n", static_cast<unsigned long>(entries));

  std::vector<BYTE> buffer(kReadBuffer);
  const bool seek = position.last_number != 0 && position.last_number + 1 >= oldest;
  DWORD flags = EVENTLOG_FORWARDS_READ | (seek ? EVENTLOG_SEEK_READ : EVENTLOG_SEQUENTIAL_READ);
  DWORD offset = seek ? position.last_number + 1 : 0;
  for (;;) {
    DWORD got = 0;
    DWORD needed = 0;
    if (!ReadEventLogA(handle.get(), flags, offset, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &got, &needed)) {
      // A record larger than the buffer is read with a buffer of its size, not left unread.
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    flags = EVENTLOG_FORWARDS_READ | EVENTLOG_SEQUENTIAL_READ;
    offset = 0;
    for (DWORD at = 0; at < got;) {
      const Entry entry = Unpack(buffer.data() + at);
      at += entry.record->Length;
      position.last_number = entry.record->RecordNumber;
      const DWORD event_id = entry.record->EventID & 0xFFFF;
      const WORD type = entry.record->EventType;
      const std::string date = DateText(entry.record->TimeWritten);
      bool loaded = false;
      std::optional<std::string> message = MessageOf(lookup_log, entry, loaded);
      // An entry whose files hold no message for it is still written, as one without files.
      if (message) {
        *message = WrapMessageText(*message, kMessageWidth);
        FlattenMessageText(*message);
        std::fprintf(out.get(), " %3d %14s %10lu %25s %3d %s \n",
                     static_cast<int>(entry.record->RecordNumber), date.c_str(),
                     static_cast<unsigned long>(event_id), entry.source.c_str(), type,
                     message->c_str());
      } else {
        std::fprintf(out.get(), " %3d %14s %10lu %25s %3d <none>\n",
                     static_cast<int>(entry.record->RecordNumber), date.c_str(),
                     static_cast<unsigned long>(event_id), entry.source.c_str(), type);
      }
      if ((type & reporting.mask) == 0)
        continue;
      char text[CThreadInfo::kMaxErrorText + 1];
      if (message)
        std::snprintf(text, sizeof text, "(%04d) %s", type, message->c_str());
      else
        std::snprintf(text, sizeof text, "(%04d) <none>", type);
      if (errorlog && reporting.error_log != nullptr) {
        const UINT allowed = GetPrivateProfileIntA(
            entry.source.c_str(), std::to_string(event_id).c_str(), 1, ini.c_str());
        const DWORD system_error = message ? 255 : GetLastError();
        if (allowed == 1) {
          // The event id as the rows and the records show it: its qualifier bits above would
          // make a decimal ErrCode negative.
          reporting.error_log->SetErrorAndDate(system_error, event_id, entry.source.c_str(),
                                               date.c_str());
          reporting.error_log->WriteText(text);
        }
      }
      if (reporting.wmi && reporting.record != nullptr) {
        std::lock_guard<std::mutex> lock(*reporting.record_lock);
        reporting.record->WriteError(SeverityOfEventType(type), entry.record->TimeWritten, event_id,
                                     0, text);
      }
    }
  }
  GetNumberOfEventLogRecords(handle.get(), &entries);
  return 0;
}

DWORD BackupEventLogFile(const std::string& log, const std::string& file) {
  std::string name;
  platform::CheckedDir folder = OutputFolder(file, name);
  if (!folder.valid())
    return GetLastError();
  LogHandle handle(log);
  if (handle.get() == nullptr)
    return GetLastError();
  // The backup is made in the folder checked here, reached through its descriptor.
  const std::string through = folder.PathOf(".") + "/" + name;
  return BackupEventLogA(handle.get(), through.c_str()) ? 0 : GetLastError();
}

DWORD ClearEventLogNow(const std::string& log) {
  LogHandle handle(log);
  if (handle.get() == nullptr)
    return GetLastError();
  return ClearEventLogA(handle.get(), nullptr) ? 0 : GetLastError();
}

SHORT SeverityOfEventType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
      return 1;
    case EVENTLOG_WARNING_TYPE:
      return 0;
    default:
      return 2;
  }
}

void FlattenMessageText(std::string& text) {
  std::string flat;
  flat.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      flat += ' ';
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      flat += ' ';
    } else {
      flat += text[i];
    }
  }
  text = std::move(flat);
}

std::string WrapMessageText(const std::string& text, std::size_t width) {
  std::string wrapped;
  std::size_t line = 0;  // characters on the current line
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      wrapped += c;
      line = 0;
    } else if (c == ' ') {
      // A space before a word that would not fit ends the line instead.
      std::size_t end = text.find_first_of(" \r\n", i + 1);
      if (end == std::string::npos)
        end = text.size();
      if (line > 0 && line + 1 + (end - i - 1) > width) {
        wrapped += "\r\n";
        line = 0;
      } else {
        wrapped += ' ';
        ++line;
      }
    } else {
      if (line == width) {
        wrapped += "\r\n";
        line = 0;
      }
      wrapped += c;
      ++line;
    }
  }
  return wrapped;
}

}  // namespace Chronel
