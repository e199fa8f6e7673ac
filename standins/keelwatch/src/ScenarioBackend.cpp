// The scenario backend: a server described by an INI file, for tests and demonstrations.
//
//   [Server]
//   Cabinet=1                 the server's own cabinet (missing: the request fails)
//   CabinetStatus=0           status of the cabinet-number request; CabinetLength=2 its bytes
//   StorageExtensions=2,3     storage-extension cabinets ("none" or missing: none)
//   StorageStatus=0, FanTestStatus=0, ClearStatus=0, LogStatus=0 (of every log read)
//   ConfigSpace=valid         or "absent" or "bad"; ConfigStatus.<item hex>=status
//   Info.0600=text            information values by id (hexadecimal); missing: status 19
//   Journal=path              each request appended as "OPCODE EXT OBJECT CABINET LENGTH"
//   [Cabinet.2]
//   Critical.0=0400,3,1700000000,3,255,1024    code (hex), level, time, arguments
//   NonCritical.0=3F00,2,1700000000,text       a text entry
//   [Events]                  raised after each subscription, `delay` ms after it
//   Event.0=200,0301,2,1,2                      delay, opcode (hex), cabinet, object, state
//   Event.1=300,0B00,1,0,0400,3,0,3,255,1024   a log entry, also added to that log
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "keelwatch/Backend.h"
#include "platform/clock.h"
#include "platform/ini.h"

namespace keelwatch {
namespace {

// Plays a server whose replies come from an INI file: a request is journalled, then its opcode
// picks the keys that give the status and data. Error logs and configuration items live in memory.
// A log is loaded from the file at its first use, after which clear requests empty it and raised
// log events add to it. Subscribing reads the list of events and starts a thread that raises them
// at their delays. That thread and the request handler share the logs under one mutex, which is
// never held while a subscriber is called.
std::string Read(const std::string& file, const std::string& section, const std::string& key,
                 const char* fallback = "") {
  // Room for 4095 characters and the terminator; a longer value is cut off there.
  std::vector<char> buffer(4096);
  GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback, buffer.data(),
                           static_cast<DWORD>(buffer.size()), file.c_str());
  return buffer.data();
}

// Empty parts between commas are kept, so "a,,b" gives three parts and the positions of later
// fields hold. Empty text gives no parts, and a trailing comma adds none.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ','))
    parts.push_back(part);
  return parts;
}

// Text that doesn't start with a number gives 0, which is also how a missing key reads, and
// anything after the digits is ignored.
unsigned long Number(const std::string& text, int base = 10) {
  return std::strtoul(text.c_str(), nullptr, base);
}

// An entry from "code,level,time,arguments..." starting at `first`.
std::string EntryBytes(const std::vector<std::string>& parts, std::size_t first) {
  // Code, level and time are required. A shorter line gives no bytes, so appending the result to a
  // log changes nothing.
  if (parts.size() < first + 3)
    return {};
  LogEntry entry;
  // The code is kept to 14 bits and the level to 2, so a level of 5 in the file becomes 1.
  entry.code = static_cast<std::uint16_t>(Number(parts[first], 16) & 0x3FFF);
  entry.level = static_cast<std::uint8_t>(Number(parts[first + 1]) & 3);
  entry.time = static_cast<std::uint32_t>(Number(parts[first + 2]));
  // This code marks an entry whose arguments are text instead of numbers. Split has taken the text
  // apart at its commas, so they are put back here.
  if (entry.code == 0x3F00) {
    std::string text;
    for (std::size_t i = first + 3; i < parts.size(); ++i)
      text += (i == first + 3 ? "" : ",") + parts[i];
    text.push_back('\0');
    // The arguments are counted in 4-byte words, so the terminated text is padded with zeros:
    // "text" is 5 bytes with its terminator and grows to 8, while "abc" stays at 4.
    text.resize((text.size() + 3) / 4 * 4, '\0');
    entry.arguments = text;
    return entry.Bytes();
  }
  std::vector<std::uint32_t> args;
  for (std::size_t i = first + 3; i < parts.size(); ++i)
    args.push_back(static_cast<std::uint32_t>(Number(parts[i])));
  if (!args.empty()) {
    // The first two arguments share one word at 16 bits each, and each later one takes a word of
    // its own. Arguments 3,255,1024 put 3 and 255 in the first word and 1024 in the second, 8
    // bytes in all. A lone argument leaves the second half 0, and an entry without arguments gets
    // no word.
    std::string words(4, '\0');
    SipHeader::Put16(words, 0, args[0] & 0xFFFF);
    SipHeader::Put16(words, 2, args.size() > 1 ? (args[1] & 0xFFFF) : 0);
    for (std::size_t i = 2; i < args.size(); ++i) {
      std::string word(4, '\0');
      SipHeader::Put32(word, 0, args[i]);
      words += word;
    }
    entry.arguments = words;
  }
  return entry.Bytes();
}

class ScenarioBackend final : public IBackend {
 public:
  explicit ScenarioBackend(std::string path) : m_Path(std::move(path)) {
    m_Journal = Read(m_Path, "Server", "Journal");
  }
  // The event thread uses the members, so it must have ended before they are destroyed; destroying
  // a std::thread that is still joinable would also end the process.
  ~ScenarioBackend() override { StopEvents(); }

  Reply Handle(const SipHeader& request, const std::string& data) override {
    // Held for the whole request, so journal lines stand in the order in which requests are
    // handled, and a log can't change halfway through a reply.
    std::lock_guard lock(m_Mutex);
    WriteJournal(request, data);
    Reply reply;
    switch (request.opcode) {
      case kOpCabinetNumber: {
        std::string cabinet = Read(m_Path, "Server", "Cabinet");
        reply.status =
            static_cast<std::uint32_t>(Number(Read(m_Path, "Server", "CabinetStatus", "0")));
        // A missing cabinet overrides CabinetStatus: the request fails whatever status the file
        // gives.
        if (cabinet.empty()) {
          reply.status = kStatusCallFailed;
          break;
        }
        std::string bytes(4, '\0');
        SipHeader::Put32(bytes, 0, static_cast<std::uint32_t>(Number(cabinet)));
        // Any length other than 4 gives the short, two-byte form.
        bytes.resize(Number(Read(m_Path, "Server", "CabinetLength", "2")) == 4 ? 4 : 2);
        reply.data = bytes;
        break;
      }
      case kOpInfoValue: {
        char key[32];
        // The key uses the low 16 bits of the extension, padded to four upper-case digits: 0x600
        // looks up "Info.0600".
        std::snprintf(key, sizeof key, "%04X", request.extension & 0xFFFF);
        std::string status = Read(m_Path, "Server", std::string("InfoStatus.") + key);
        // The default is a value no scenario is expected to hold, so a missing key can be told
        // from an empty one. "Info.0600=" answers with just a terminator, while no such line
        // answers "not available". An InfoStatus key goes before both, and its reply carries no
        // text.
        std::string value = Read(m_Path, "Server", std::string("Info.") + key, "\x01");
        if (!status.empty()) {
          reply.status = static_cast<std::uint32_t>(Number(status));
        } else if (value == "\x01") {
          reply.status = kStatusNotAvailable;
        } else {
          reply.data = value + '\0';
        }
        break;
      }
      case kOpStorageExtensions: {
        reply.status =
            static_cast<std::uint32_t>(Number(Read(m_Path, "Server", "StorageStatus", "0")));
        std::string list = Read(m_Path, "Server", "StorageExtensions");
        // Without this check "none" would go through Number and be reported as cabinet 0.
        if (list == "none")
          break;
        for (const std::string& item : Split(list)) {
          std::string word(4, '\0');
          // Base 0 lets the prefix choose the notation: 10 is ten, 0x10 is sixteen and 010 is
          // eight.
          SipHeader::Put32(word, 0, static_cast<std::uint32_t>(Number(item, 0)));
          reply.data += word;
        }
        break;
      }
      case kOpFanTest:
        reply.status =
            static_cast<std::uint32_t>(Number(Read(m_Path, "Server", "FanTestStatus", "0")));
        break;
      case kOpReadLog:
        reply.status =
            static_cast<std::uint32_t>(Number(Read(m_Path, "Server", "LogStatus", "0")));
        if (reply.status == kStatusOk)
          reply.data = Log(request.cabinet, request.object_id);
        break;
      case kOpClearLog:
        reply.status =
            static_cast<std::uint32_t>(Number(Read(m_Path, "Server", "ClearStatus", "0")));
        // An empty string is stored instead of removing the entry: LogRef loads a log that it
        // doesn't find in the map, so removal would bring the file's entries back at the next
        // read.
        if (reply.status == kStatusOk)
          m_Logs[{request.cabinet, request.object_id}] = std::string();
        break;
      case kOpConfigPresent: {
        std::string config = Read(m_Path, "Server", "ConfigSpace", "valid");
        if (config == "absent")
          reply.status = kStatusNotAvailable;
        else
          reply.data = std::string(1, config == "valid" ? '\0' : '\x01');
        break;
      }
      case kOpConfigRead:
      case kOpConfigWrite:
      case kOpDeleteConfig: {
        char key[32];
        // The item number isn't padded here, unlike the information ids: extension 0x1A looks up
        // "ConfigStatus.1A".
        std::snprintf(key, sizeof key, "ConfigStatus.%X", request.extension);
        reply.status = static_cast<std::uint32_t>(Number(Read(m_Path, "Server", key, "0")));
        // An item that was never written reads as empty text, so the reply is a single terminator.
        if (request.opcode == kOpConfigRead && reply.status == kStatusOk)
          reply.data = m_Config[request.extension] + '\0';
        if (request.opcode == kOpConfigWrite && reply.status == kStatusOk)
          m_Config[request.extension] = data;
        // The extension picks the status key, but a successful deletion drops every stored item.
        if (request.opcode == kOpDeleteConfig && reply.status == kStatusOk)
          m_Config.clear();
        break;
      }
      default:
        reply.status = kStatusUnknownRequest;
        break;
    }
    return reply;
  }

  // Replaces an earlier subscription. The event lines are read here on the caller's thread, and
  // the new thread works on its own copy of them. Events are raised in the order of their numbers,
  // not sorted by delay.
  void StartEvents(EventCallback raise) override {
    StopEvents();
    std::vector<std::pair<unsigned long, std::string>> events;
    for (int n = 0;; ++n) {
      std::string line = Read(m_Path, "Events", "Event." + std::to_string(n));
      // The numbers must run on from 0 without a gap, as the first missing one ends the list.
      if (line.empty())
        break;
      std::vector<std::string> parts = Split(line);
      // Raise reads parts 1 to 4 unchecked, so shorter lines are dropped here. They don't end the
      // list.
      if (parts.size() >= 5)
        events.emplace_back(Number(parts[0]), line);
    }
    // StopEvents has left the flag set, so it must be cleared before the thread starts, or that
    // thread would leave before its first event.
    m_Stop.Reset();
    m_Thread = std::thread([this, events, raise] {
      const ULONGLONG start = GetTickCount64();
      for (const auto& [delay, line] : events) {
        // Delays count from the subscription, not from the event before. With delays 200 and 300
        // the second wait lasts about 100 ms, and an event whose time has passed is raised at
        // once.
        ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed < delay && m_Stop.Wait(static_cast<DWORD>(delay - elapsed)))
          return;
        // Catches a stop when no wait was needed because the event was already due.
        if (m_Stop.IsSet())
          return;
        Raise(Split(line), raise);
      }
    });
  }

  // Returns once the thread has ended, so no event is raised afterwards. It must not be called
  // from the event callback, since the thread would then join itself.
  void StopEvents() override {
    m_Stop.Set();
    if (m_Thread.joinable())
      m_Thread.join();
  }

 private:
  // A simple manual-reset flag with a bounded wait.
  class Flag {
   public:
    void Set() {
      std::lock_guard lock(m_Mutex);
      m_bSet = true;
      m_Changed.notify_all();
    }
    void Reset() {
      std::lock_guard lock(m_Mutex);
      m_bSet = false;
    }
    bool IsSet() {
      std::lock_guard lock(m_Mutex);
      return m_bSet;
    }
    // True when set within `milliseconds`.
    bool Wait(DWORD milliseconds) {
      // The condition is tested before waiting and after each wake-up, so a flag set earlier
      // returns at once and a spurious wake-up doesn't count as a stop.
      std::unique_lock lock(m_Mutex);
      return m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return m_bSet; });
    }

   private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bSet = false;
  };

  // Needs at least five parts. A log event carries a whole entry as its data; any other opcode
  // carries one state byte.
  void Raise(const std::vector<std::string>& parts, const EventCallback& raise) {
    SipHeader header;
    header.opcode = static_cast<std::uint32_t>(Number(parts[1], 16));
    header.cabinet = static_cast<std::uint32_t>(Number(parts[2]));
    header.object_id = static_cast<std::uint32_t>(Number(parts[3]));
    std::string data;
    if (header.opcode == kOpReadLog) {
      data = EntryBytes(parts, 4);
      // The entry joins the log before the event goes out, so a subscriber that reads the log in
      // response finds it. The lock ends with this block: holding it during the callback would
      // deadlock a subscriber that calls Handle on the same thread.
      std::lock_guard lock(m_Mutex);
      std::string& log = LogRef(header.cabinet, header.object_id);
      log += data;
    } else {
      data = std::string(1, static_cast<char>(Number(parts[4])));
    }
    header.data_length = static_cast<std::uint32_t>(data.size());
    raise(header, data);
  }

  // The caller must hold m_Mutex. The log is read from the file the first time it is asked for and
  // kept in memory from then on, so later edits of its lines don't show. Log 0 is the critical
  // one; any other number uses the NonCritical lines.
  std::string& LogRef(std::uint32_t cabinet, std::uint32_t log) {
    auto key = std::make_pair(cabinet, log);
    auto found = m_Logs.find(key);
    if (found != m_Logs.end())
      return found->second;
    std::string bytes;
    const std::string section = "Cabinet." + std::to_string(cabinet);
    const std::string prefix = log == 0 ? "Critical." : "NonCritical.";
    for (int n = 0;; ++n) {
      std::string line = Read(m_Path, section, prefix + std::to_string(n));
      if (line.empty())
        break;
      bytes += EntryBytes(Split(line), 0);
    }
    return m_Logs[key] = bytes;
  }
  std::string Log(std::uint32_t cabinet, std::uint32_t log) { return LogRef(cabinet, log); }

  void WriteJournal(const SipHeader& request, const std::string& data) {
    if (m_Journal.empty())
      return;
    // Opened and closed for each request, so the line has left the program's buffer when the
    // request is answered. If the file can't be opened, the request goes on without its line.
    if (std::FILE* file = std::fopen(m_Journal.c_str(), "a")) {
      std::fprintf(file, "%04X %X %u %u %zu\n", request.opcode, request.extension,
                   request.object_id, request.cabinet, data.size());
      std::fclose(file);
    }
  }

  std::string m_Path;
  std::string m_Journal;
  // Guards m_Logs and m_Config. The two paths are set in the constructor and not changed later, so
  // the event setup reads m_Path without it.
  std::mutex m_Mutex;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> m_Logs;
  std::map<std::uint32_t, std::string> m_Config;
  Flag m_Stop;
  std::thread m_Thread;
};

}  // namespace

std::unique_ptr<IBackend> CreateScenarioBackend(const std::string& path) {
  return std::make_unique<ScenarioBackend>(path);
}

}  // namespace keelwatch
