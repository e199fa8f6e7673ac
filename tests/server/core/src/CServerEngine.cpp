// The server management evaluation.
#include "quenzo/CServerEngine.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/ini.h"
#include "toolclient/UTCOffset.h"

namespace quenzo {
namespace {

using keelwatch::kOpCabinetNumber;
using keelwatch::kOpReadLog;

// Queries the server through the switch client and turns its replies and events into view lines,
// log text, error log entries and the run's record. A scan reads the main cabinet number, then the
// storage extensions, then runs the fan test and reads the error logs; the later steps address the
// cabinets found by the earlier ones. Events enter through CMySwitchClient::OnEvent and join at
// HandleEntries or OnSensorEvent. m_EventLock keeps scan and event output from mixing, while the
// view, the reports and the cabinet list each have their own mutex.
constexpr const char* kSource = "SEL";
constexpr const char* kNoTime = " <no date/no time> ";

std::string UpperCase(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const char* SeverityName(int level) {
  switch (level) {
    case 2:
      return "MAJOR";
    case 3:
      return "CRITICAL";
    default:
      return "INFO";
  }
}

// The run's record keeps the server's findings: its MAJOR and CRITICAL entries, with the
// severity of an error. An INFO entry (levels 0 and 1, "Temperature normal ...") tells of no
// fault; it is shown, logged and reported, but it neither fails the run nor takes a place in
// the suite's result code.
constexpr SHORT kFindingSeverity = 2;

bool IsFinding(const unsigned char* entry) {
  return EntryLevel(entry) >= 2;
}

// The code under which "ExtEcs.xml" holds the extended code of a server's event.
DWORD EventEcsCode(DWORD event_code) {
  return kEventCodeBase + event_code;
}

}  // namespace

// The result is cut at 4095 characters, so long replies have to be built from several calls, as
// HandleEntries does.
std::string FormatText(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The client cannot be copied, so the engine holds a reference to it and the client must outlive
// the engine.
CServerEngine::CServerEngine(CSwitchClient& client, CEventFilter& filter,
                             const CErrMsgFile& messages, testprog::TextLogFile& run_log,
                             CErrorLog& error_log, EngineFiles files)
    : m_Client(client),
      m_Filter(filter),
      m_Messages(messages),
      m_RunLog(run_log),
      m_ErrorLog(error_log),
      m_Files(std::move(files)) {}

// Calls to the view are made while holding m_ViewMutex. Once SetView(nullptr) returns, no call
// into the old view is running and none will follow.
void CServerEngine::SetView(IEngineView* view) {
  std::lock_guard lock(m_ViewMutex);
  m_pView = view;
}

// The same rule holds here as for the view: the record is used under m_ReportMutex, so the old one
// is free of use after this returns.
void CServerEngine::SetRecord(CThreadInfo* record) {
  std::lock_guard lock(m_ReportMutex);
  m_pRecord = record;
}

void CServerEngine::SetRecordState(SHORT state) {
  std::lock_guard lock(m_ReportMutex);
  if (m_pRecord != nullptr)
    m_pRecord->SetState(state);
}

void CServerEngine::SetRecordSubTest(LONG subtest, const char* action) {
  std::lock_guard lock(m_ReportMutex);
  if (m_pRecord != nullptr)
    m_pRecord->SetSubTest(subtest, action);
}

// Returns a copy, so that callers can loop over the cabinets and send requests without holding
// m_CabinetMutex.
std::vector<DWORD> CServerEngine::StorageExtensions() const {
  std::lock_guard lock(m_CabinetMutex);
  return m_StorageExtensions;
}

void CServerEngine::Log(const std::string& text) {
  m_RunLog.Write(true, text);
}

void CServerEngine::ToolError(DWORD code, const std::string& text) {
  // Setting the code and writing its text are two calls on the error log; the lock keeps an error
  // from another thread from slipping between them.
  std::lock_guard lock(m_ReportMutex);
  m_ErrorLog.SetToolError(code);
  m_ErrorLog.WriteText(text.c_str());
  // The run's result tells of it too: a scan that could not read the server has not passed.
  if (m_pRecord != nullptr)
    m_pRecord->WriteError(kFindingSeverity, static_cast<std::int64_t>(std::time(nullptr)), code, 0,
                          text.c_str());
  m_bErrors = true;
  m_bToolErrors = true;
}

// Reports something the server told of, as opposed to a failure of the tool: m_bErrors is set but
// m_bToolErrors is not. A null `date` leaves the date to the error log's SetError.
void CServerEngine::EventError(DWORD code, const std::string& source, const std::string* date,
                               const std::string& text) {
  std::lock_guard lock(m_ReportMutex);
  if (date != nullptr)
    m_ErrorLog.SetErrorAndDate(CErrorLog::kNoSystemError, code, source.c_str(), date->c_str());
  else
    m_ErrorLog.SetError(CErrorLog::kNoSystemError, code, source.c_str());
  m_ErrorLog.WriteText(text.c_str());
  m_bErrors = true;
}

// Writes to the run's record if there is one; m_bErrors is set even without a record. `code` is
// the error itself, `ecs_code` the key for its extended code.
void CServerEngine::Wmi(SHORT severity, std::int64_t time, DWORD code, DWORD ecs_code,
                        const std::string& text) {
  std::lock_guard lock(m_ReportMutex);
  if (m_pRecord != nullptr)
    m_pRecord->WriteErrorWithEcsOf(severity, time, code, ecs_code, 0, text.c_str());
  m_bErrors = true;
}

void CServerEngine::Show(const std::string& line) {
  std::lock_guard lock(m_ViewMutex);
  if (m_pView != nullptr)
    m_pView->AddAll(line);
}

void CServerEngine::Status(const std::string& text) {
  Field(kFieldStatus, text);
}

void CServerEngine::Field(int id, const std::string& text) {
  std::lock_guard lock(m_ViewMutex);
  if (m_pView != nullptr)
    m_pView->SetField(id, text);
}

// The client keeps a single last result, so read the text right after the failed request, before
// another one replaces it.
std::string CServerEngine::LastErrorText() const {
  return FormatErrorText(m_Client.GetLastResult());
}

std::string CServerEngine::NowText() {
  testprog::LocalTime now = m_pClock->Now();
  return FormatText("%02d:%02d:%04d %02d:%02d:%02d", now.day, now.month, now.year, now.hour,
                    now.minute, now.second);
}

bool CServerEngine::ReadCabinetNumber() {
  ByteString data;
  DWORD length = 0;
  DWORD status = m_Client.Request(&data, &length, kOpCabinetNumber, 0, 0, 0);
  // The reply must be exactly two bytes, low byte first: 0x12 0x00 is cabinet 0x0012. On failure
  // the previously stored number stays in place.
  if (status != 0 || length != 2 || !data || data->size() < 2) {
    ToolError(kErrNoCabinet,
              FormatText("Could not get the server's cabinet number, CmdStatus=0x%02X !!", status));
    return false;
  }
  std::lock_guard lock(m_CabinetMutex);
  m_nMainCabinet =
      static_cast<unsigned char>((*data)[0]) | (static_cast<unsigned char>((*data)[1]) << 8);
  return true;
}

// Fills the list that the fan test and the log methods loop over, and returns it as display text,
// such as "0x10 (16), 0x11 (17)". The list is cleared first, so a failed request leaves no
// extensions from an earlier scan.
std::string CServerEngine::FindStorageExtensions() {
  {
    std::lock_guard lock(m_CabinetMutex);
    m_StorageExtensions.clear();
  }
  ByteString list;
  DWORD length = 0;
  DWORD status =
      m_Client.Request(&list, &length, keelwatch::kOpStorageExtensions, 0, 0, MainCabinet());
  std::string text;
  if (status == 0) {
    // Each extension takes four bytes, low byte first, so a length of 8 means two. A count outside
    // 1 to 99, or data shorter than the count needs, leaves the list empty without an error.
    const std::size_t count = length / 4;
    if (count >= 1 && count <= 99 && list && list->size() >= count * 4) {
      std::lock_guard lock(m_CabinetMutex);
      for (std::size_t i = 0; i < count; ++i) {
        const auto* word = reinterpret_cast<const unsigned char*>(list->data() + 4 * i);
        DWORD value = static_cast<DWORD>(word[0] | (word[1] << 8) | (word[2] << 16)) |
                      (static_cast<DWORD>(word[3]) << 24);
        // The full 32-bit value is kept; the loops over cabinets use its low 16 bits as the
        // cabinet number.
        m_StorageExtensions.push_back(value);
        text += FormatText(i == 0 ? "0x%02X (%u)" : ", 0x%02X (%u)", value, value);
      }
    }
  } else {
    ToolError(kErrRequest, FormatText("Failed to execute SyncRequest() for SE list (%s)!",
                                      LastErrorText().c_str()));
  }
  return text.empty() ? " none" : text;
}

bool CServerEngine::FindCabinets() {
  // The number has to come first, because the request for the extensions is addressed to the main
  // cabinet.
  if (!ReadCabinetNumber())
    return false;
  FindStorageExtensions();
  return true;
}

// Returns false only when the cabinet number cannot be read. Failures of later steps are reported
// through ToolError and leave the result true.
bool CServerEngine::ScanServer(bool report_errors, bool show_results) {
  Log(FormatText("\nParameters: bErrorLog = %d bShowResults = %d \n\n", report_errors ? 1 : 0,
                 show_results ? 1 : 0));
  // Without the server's cabinet the scan ends here; the program goes on without it.
  if (!ReadCabinetNumber())
    return false;
  const DWORD cabinet = MainCabinet();
  if (show_results) {
    Field(kFieldSerial, ReadSystemInfoValue(0x0600, cabinet));
    std::string model = ReadSystemInfoValue(0x0608, cabinet);
    Field(kFieldModel, model);
    // The model is checked only in scans that show their results, as its value is not read
    // otherwise.
    CheckCabinetModel(model);
    const std::pair<int, DWORD> fields[] = {{kFieldChassis, 0x0108},  {kFieldController, 0x0508},
                                            {kFieldFirmware, 0x0506}, {kFieldBoard, 0x0201},
                                            {kFieldBios, 0xA006},     {kFieldVersion, 0xA806},
                                            {kFieldProduct, 0x0601}};
    for (const auto& [field, id] : fields)
      Field(field, ReadSystemInfoValue(id, cabinet));
  }
  // This must run before FanTest and ReadAllErrorLogs, which take their cabinets from the list it
  // fills.
  std::string storage = FindStorageExtensions();
  if (show_results)
    Field(kFieldStorage, storage);
  FanTest();
  ReadAllErrorLogs(report_errors, show_results);
  return true;
}

std::string CServerEngine::ReadSystemInfoValue(DWORD value_id, DWORD cabinet) {
  ByteString data;
  DWORD length = 0;
  DWORD status = m_Client.Request(&data, &length, keelwatch::kOpInfoValue, value_id, 0, cabinet);
  // A value the server does not have is no error: it gives an empty string without a report.
  if (status != 0 && status != keelwatch::kStatusNotAvailable) {
    ToolError(kErrRequest,
              FormatText("ReadSystemInfoValue(0x%04X) cannot execute SyncRequest (%s)!", value_id,
                         LastErrorText().c_str()));
  }
  if (status != 0 || !data || length == 0)
    return {};
  std::string text = data->substr(0, length);
  // Text ends at the first zero byte; anything after it in the reply is dropped.
  std::size_t end = text.find('\0');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Passes when the model contains one of the CabinetModel.0, CabinetModel.1, ... strings, ignoring
// case. The numbering must have no gaps, since the first missing key ends the search. With no keys
// at all the model is reported as incorrect.
void CServerEngine::CheckCabinetModel(const std::string& model) {
  std::string expected;
  const std::string upper_model = UpperCase(model);
  for (int n = 0;; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "CabinetModel.%d", n);
    char value[260] = {};
    GetPrivateProfileStringA("CabinetModel.Compare", key, "NONE", value, sizeof value,
                             m_Files.ini_path.c_str());
    std::string text = UpperCase(value);
    if (text == "NONE")
      break;
    if (upper_model.find(text) != std::string::npos)
      return;
    // Collects the strings tried so far for the message, for example "A or B" after two misses.
    expected += n == 0 ? text : " or " + text;
  }
  std::string message = FormatText(
      "CabinetModel incorrect !! CabinetModel must contain a string of the form <%s>, but is <%s>",
      expected.c_str(), model.c_str());
  Show(message);
  {
    std::lock_guard lock(m_ViewMutex);
    if (m_pView != nullptr)
      m_pView->AddFiltered(message);
  }
  ToolError(kErrNoCabinet, message);
}

int CServerEngine::FanTest() {
  std::vector<DWORD> cabinets = {MainCabinet()};
  for (DWORD value : StorageExtensions())
    cabinets.push_back(value & 0xFFFF);
  for (DWORD cabinet : cabinets) {
    ByteString data = std::string(1, '\0');
    DWORD length = 0;
    DWORD status = m_Client.Request(&data, &length, keelwatch::kOpFanTest, 0, 0, cabinet);
    // Statuses 0 and 1 both count as done. Another status ends the loop, so the cabinets after the
    // failed one are not tested.
    if (status != 0 && status != 1) {
      ToolError(kErrRequest,
                FormatText("Failed to execute FanTest for cabinet number 0x%02X (%s) !!", cabinet,
                           LastErrorText().c_str()));
      return 255;
    }
  }
  return 0;
}

std::uint64_t CServerEngine::LogDigest(const std::string& data) {
  // FNV-1a over the bytes and the length: a change of order or of one bit changes it, where a
  // plain byte sum would not.
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (char c : data)
    mix(static_cast<unsigned char>(c));
  // The length goes in as eight bytes, low byte first: 258 is mixed as 02, 01 and six zeros. Even
  // an empty log therefore changes the starting value.
  for (int i = 0; i < 8; ++i)
    mix(static_cast<unsigned char>((data.size() >> (8 * i)) & 0xFF));
  return hash;
}

// Reads one of a cabinet's two logs and compares its digest with the one stored at the last
// reading. An unchanged log is still shown and written to the run log, but not reported again. A
// changed log is handled as a whole, old entries included.
void CServerEngine::ReadErrorLog(DWORD cabinet, bool critical, bool show, bool report) {
  char key[32];
  std::snprintf(key, sizeof key, critical ? "CrLog%u" : "NonCrLog%u", cabinet);
  char stored_text[32] = {};
  GetPrivateProfileStringA("CheckSums", key, "0", stored_text, sizeof stored_text,
                           m_Files.chk_path.c_str());
  // A missing key reads as 0, so a log without a stored digest normally counts as changed.
  const std::uint64_t stored = std::strtoull(stored_text, nullptr, 10);
  const char* name = critical ? "critical errors" : "non critical errors";
  if (show)
    Status(FormatText("Reading %s on Cabinet: %u ......", name, cabinet));
  ByteString data = std::string(2, '\0');
  DWORD length = 0;
  // The object id selects the log: 0 for critical, 1 for non-critical errors.
  DWORD status = m_Client.Request(&data, &length, kOpReadLog, 0, critical ? 0 : 1, cabinet);
  if (status != 0) {
    // A log that cannot be read is no empty log: its entries are unknown.
    ToolError(kErrRequest,
              FormatText("Failed to read the %s error log of cabinet 0x%02X, CmdStatus=0x%02X !!",
                         critical ? "critical" : "non-critical", cabinet, status));
    // The stored digest stays untouched, so the next successful reading is still compared with the
    // last log that was handled.
    return;
  }
  const std::string bytes = data ? data->substr(0, length) : std::string();
  const std::uint64_t digest = LogDigest(bytes);
  // HandleEntries expects the header that comes with an event, so one is built here with the
  // opcode, log, cabinet and length of this reply.
  SwitchRecord header = SwitchRecord::Fresh();
  header.SetField(kOffOpcode, kOpReadLog);
  header.SetField(kOffObject, critical ? 0 : 1);
  header.SetField(kOffCabinet, cabinet);
  header.SetField(kOffStatus, 0);
  header.SetField(kOffDataLength, static_cast<std::uint32_t>(bytes.size()));
  if (digest == stored) {
    HandleEntries(header, bytes, false, show, false);
  } else {
    HandleEntries(header, bytes, report, show, false);
    // Stored after the entries are handled, so that a run which ends in between handles them again
    // next time. This also happens when `report` is false, and later runs then treat these entries
    // as known.
    WritePrivateProfileStringA("CheckSums", key,
                               std::to_string(static_cast<unsigned long long>(digest)).c_str(),
                               m_Files.chk_path.c_str());
  }
  if (show)
    Status(FormatText("Reading %s on Cabinet: %u done......", name, cabinet));
}

void CServerEngine::ReadAllErrorLogs(bool report, bool show) {
  std::vector<DWORD> cabinets = {MainCabinet()};
  for (DWORD value : StorageExtensions())
    cabinets.push_back(value & 0xFFFF);
  for (DWORD cabinet : cabinets) {
    for (bool critical : {false, true}) {
      // The non-critical log of each cabinet is read before its critical one.
      ReadErrorLog(cabinet, critical, show, report);
      if (show) {
        std::lock_guard lock(m_ViewMutex);
        if (m_pView != nullptr)
          m_pView->Repaint();
      }
    }
  }
}

// Handles log data from a scan (`wmi` false) and from events (`wmi` true). Entries are shown if
// `show` is set and are written to the run log in either case; `report` adds the filter and the
// error log. Replies that are not log data are written out as text.
void CServerEngine::HandleEntries(const SwitchRecord& header, const std::string& data, bool report,
                                  bool show, bool wmi) {
  // Taken before the view and report mutexes, which are locked briefly inside. Code holding one of
  // those must not wait for m_EventLock, or two threads could block each other.
  std::lock_guard events(m_EventLock);
  const std::uint32_t opcode = header.Field(kOffOpcode);
  const std::uint32_t status = header.Field(kOffStatus);
  // The smaller of the two lengths counts, so a header that claims more bytes than arrived does
  // not lead past the data.
  const std::size_t length = std::min<std::size_t>(header.Field(kOffDataLength), data.size());
  if (opcode == kOpReadLog && length != 0 && (status == 0 || status == 0xFF)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t position = 0;
    // An entry is 8 bytes plus 4 for each data word counted in byte 3: with 2 words it takes 16
    // bytes. The size is at least 8, so the loop moves forward on each pass.
    while (position + 8 <= length) {
      const unsigned char* entry = bytes + position;
      const std::size_t size = 8 + 4u * entry[3];
      if (position + size > length)
        break;  // an entry beyond the data: nothing past it is read
      const std::uint32_t stamp =
          static_cast<std::uint32_t>(entry[4] | (entry[5] << 8) | (entry[6] << 16)) |
          (static_cast<std::uint32_t>(entry[7]) << 24);
      const std::string time = CErrMsgFile::FormatEntryTime(stamp, kNoTime);
      const std::string message = m_Messages.GetMessage(entry, false);
      const std::string line =
          FormatText("[%s] %s (%s)", time.c_str(), m_Messages.GetMessage(entry, true).c_str(),
                     SeverityName(EntryLevel(entry)));
      const DWORD code = EntryCode(entry);
      if (show)
        Show(line);
      // The stamp counts as server local time; the offset in minutes is taken off as seconds, so
      // 60 subtracts 3600. The shown time stays unshifted.
      const std::int64_t utc = static_cast<std::int64_t>(static_cast<std::int32_t>(stamp)) -
                               static_cast<std::int64_t>(GetUTCOffset()) * 60;
      // Findings from events go to the record without asking the filter. Those from a scan are
      // written further down, after the filter and only if m_bFindingsToRecord is set.
      if (wmi && IsFinding(entry))
        Wmi(kFindingSeverity, utc, code, EventEcsCode(code), message);
      Log(line + "\n");
      // `report` is tested first because IsReported advances the group counters; an unchanged log
      // read again must not count towards the limits.
      if (report && m_Filter.IsReported(entry)) {
        {
          // The inner block releases the view mutex before EventError takes the report mutex, so
          // the two are not held together.
          std::lock_guard lock(m_ViewMutex);
          if (m_pView != nullptr)
            m_pView->AddFiltered(line);
        }
        EventError(code, kSource, &time, message);
        // The test for !wmi keeps an event's finding from being recorded twice, since it was
        // already written above.
        if (!wmi && IsFinding(entry) && m_bFindingsToRecord.load())
          Wmi(kFindingSeverity, utc, code, EventEcsCode(code), message);
      }
      position += size;
    }
    return;
  }
  // Reached by other opcodes, by empty logs and by replies with another status. The opcode,
  // cabinet and length are shown instead of entries.
  std::string text = FormatText(" OpCode 0x%04X, OpExt 0x%04X, ObjId %d, Cab %d, Len %d", opcode,
                                header.Field(kOffExtension), header.Field(kOffObject),
                                header.Field(kOffCabinet), static_cast<int>(length));
  if (status != 0)
    text += FormatText(", Stat 0x%02X", status);
  if (show)
    Status(text);
  if (length != 0) {
    std::string reply = " Reply for:" + text + ", Data: ";
    std::size_t position = 0;
    std::size_t remaining = length;
    const std::string bytes = data.substr(0, length);
    // Each call advances the position and lowers the remaining count by what it formatted, so the
    // loop ends when the data is used up.
    while (remaining > 0)
      reply += FormatReplyData(bytes, position, remaining);
    if (show)
      Show(reply);
    Log(reply + "\n");
  }
}

// Formats the next piece of a reply in one of three ways: a short reply as a number, printable
// bytes with a closing zero as quoted text, the rest as rows of a hex dump.
std::string CServerEngine::FormatReplyData(const std::string& data, std::size_t& position,
                                           std::size_t& remaining) {
  const auto byte = [&data](std::size_t at) { return static_cast<unsigned char>(data[at]); };
  // Only a reply that is 1, 2 or 4 bytes long as a whole is taken as a number; the last bytes of a
  // longer dump are not.
  if (position == 0 && (remaining == 1 || remaining == 2 || remaining == 4)) {
    std::uint32_t value = 0;
    // Runs from the highest byte down because the low byte comes first: 0x34 0x12 gives "0x1234
    // (4660)".
    for (std::size_t i = remaining; i > 0; --i)
      value = (value << 8) | byte(i - 1);
    std::string text =
        FormatText(remaining == 1 ? "0x%02X (%d)" : "0x%04X (%d)", value, static_cast<int>(value));
    position += remaining;
    remaining = 0;
    return text;
  }
  // Tested again for each piece, so the tail of a dump can become text: of 20 bytes the first 16
  // may be dumped and a last "abc" with its zero shown in quotes.
  bool is_text = remaining > 0 && byte(position + remaining - 1) == 0;
  for (std::size_t i = 0; is_text && i + 1 < remaining; ++i) {
    unsigned char c = byte(position + i);
    is_text = c >= 0x20 && c < 0x80;
  }
  if (is_text) {
    std::string text = "\"" + data.substr(position, remaining - 1) + "\"";
    position += remaining;
    remaining = 0;
    return text;
  }
  const std::size_t count = std::min<std::size_t>(16, remaining);
  std::string line = "\n\t";
  for (std::size_t i = 0; i < count; ++i)
    line += FormatText("%02X ", byte(position + i));
  // Each missing byte is replaced by three blanks, so the text column lines up: a row of 4 bytes
  // gets 36.
  line += std::string(3 * (16 - count), ' ') + "   \"";
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char c = byte(position + i);
    // Bytes outside 0x20 to 0x7F are shown as the character U+00A8, written in UTF-8, to keep
    // control codes out of the view and the log.
    line +=
        (c < 0x20 || c >= 0x80) ? std::string("\xC2\xA8") : std::string(1, static_cast<char>(c));
  }
  line += "\"";
  position += count;
  remaining -= count;
  return line;
}

void CServerEngine::OnEvent(const SwitchRecord& header, const std::string& data) {
  const std::uint32_t opcode = header.Field(kOffOpcode);
  const bool main_cabinet = header.Field(kOffCabinet) == MainCabinet();
  if (opcode == kOpReadLog) {
    // Log entries count for the server's own cabinet only.
    if (main_cabinet) {
      // Set before the entries are handled, and even when the event carries no complete entry.
      m_bNewEntries = true;
      HandleEntries(header, data, true, true, true);
    }
    return;
  }
  // Sensor events count for every cabinet, the server's own included.
  switch (opcode) {
    case keelwatch::kOpFanEvent:
      OnFanEvent(header, data);
      break;
    case keelwatch::kOpTemperatureEvent:
      OnTemperatureEvent(header, data);
      break;
    case keelwatch::kOpPowerSupplyEvent:
      OnPowerSupplyEvent(header, data);
      break;
    default:
      break;
  }
}

// Common path of the three sensor events. The first data byte is the state; it selects a row with
// the text and code to report. These events do not pass through the event filter.
void CServerEngine::OnSensorEvent(const SwitchRecord& header, const std::string& data,
                                  const SensorRow* rows, std::size_t count, DWORD default_code,
                                  const std::vector<int>& quiet_states) {
  std::lock_guard events(m_EventLock);
  // Event data without a state byte becomes -1, which no byte value can equal.
  const int state = data.empty() ? -1 : static_cast<unsigned char>(data[0]);
  for (int quiet : quiet_states) {
    // Quiet states end here, before anything is shown, logged or reported.
    if (state == quiet)
      return;
  }
  const std::string now = NowText();
  const int object = static_cast<int>(header.Field(kOffObject));
  const unsigned cabinet = header.Field(kOffCabinet);
  std::string text;
  // Until a row matches, the code is the caller's default and the event counts as a failure.
  DWORD code = default_code;
  bool event_code = false;
  bool failure = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].state != state)
      continue;
    failure = rows[i].failure;
    // A text that begins with a code after the time ("[%s] 0400 ...") reports that event
    // code; the others report the tool code of their kind.
    event_code = std::isdigit(static_cast<unsigned char>(rows[i].text[5])) != 0;
    code = rows[i].code;
    // The format comes from the tables below, never from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char buffer[512];
    // The arguments must fit the placeholders in the row's text: time, object and cabinet with
    // with_object, otherwise time and cabinet.
    if (rows[i].with_object)
      std::snprintf(buffer, sizeof buffer, rows[i].text, now.c_str(), object, cabinet);
    else
      std::snprintf(buffer, sizeof buffer, rows[i].text, now.c_str(), cabinet);
#pragma GCC diagnostic pop
    text = buffer;
  }
  Show(text);
  Log(text + "\n");
  {
    std::lock_guard lock(m_ViewMutex);
    if (m_pView != nullptr)
      m_pView->AddFiltered(text);
  }
  EventError(code, kSource, nullptr, text);
  // A row marked as no failure, such as a normal temperature, is shown and goes to the error log
  // but stays out of the run's record.
  if (failure)
    Wmi(kFindingSeverity, static_cast<std::int64_t>(std::time(nullptr)), code,
        event_code ? EventEcsCode(code) : code, text);
}

void CServerEngine::OnFanEvent(const SwitchRecord& header, const std::string& data) {
  // Each text must begin with "[%s] ", because OnSensorEvent looks at character 5 for a digit to
  // tell an event code from a tool code.
  static const SensorRow rows[] = {
      {0, 0x502, "[%s] Fanmonitoring for fan %d in cabinet 0x%02X disabled ", true},
      {2, 0x400, "[%s] 0400 Fan %d in cabinet 0x%02X is not working", true},
      {3, 0x402, "[%s] 0402 Prefailure of fan %d in cabinet 0x%02X indicated", true},
      {4, 0x403, "[%s] 0403 Redundant fan %d in cabinet 0x%02X is not working", true},
      {5, 0x502, "[%s] Fan %d in cabinet 0x%02X is not manageable", true},
      {6, 0x502, "[%s] Removable fan %d in cabinet 0x%02X is not installed", true},
  };
  // State 1 is quiet for fans and has no row.
  OnSensorEvent(header, data, rows, std::size(rows), kErrFanEvent, {1});
}

void CServerEngine::OnTemperatureEvent(const SwitchRecord& header, const std::string& data) {
  static const SensorRow rows[] = {
      {0, 0x503, "[%s] Sensor %d in cabinet 0x%02X not available ", true},
      {3, 0x1000, "[%s] 1000 Temperature sensor %d failed in cabinet 0x%02X", true},
      {4, 0x502, "[%s] 0502 Temperature warning at sensor %d in cabinet 0x%02X", true},
      {5, 0x500, "[%s] 0500 Temperature critical at sensor %d in cabinet 0x%02X", true},
      {6, 0x501, "[%s] 0501 Temperature normal at sensor %d in cabinet 0x%02X", true, false},
  };
  // States 1 and 2 are quiet. State 6, the return to normal, is reported but is not a failure.
  OnSensorEvent(header, data, rows, std::size(rows), kErrTemperatureEvent, {1, 2});
}

void CServerEngine::OnPowerSupplyEvent(const SwitchRecord& header, const std::string& data) {
  // Rows 3 and 4 concern the whole cabinet, so their texts have no supply number and with_object
  // is false.
  static const SensorRow rows[] = {
      {0, 0x504, "[%s] Powersupply %d in cabinet 0x%02X not present ", true},
      {1, 0x701, "[%s] 0701 Power supply %d in cabinet 0x%02X is present and OK", true, false},
      {2, 0x702, "[%s] 0702 Power supply %d in cabinet 0x%02X is present and failed", true},
      {3, 0x200, "[%s] 0200 AC power at cabinet 0x%02X failed", false},
      {4, 0x203, "[%s] 0203 DC power at cabinet 0x%02X failed", false},
      {5, 0x3300, "[%s] 3300 Temperature of power supply %d in cabinet 0x%02X is too high", true},
      {6, 0x504, "[%s] Powersupply %d in cabinet 0x%02X is not manageable", true},
  };
  // No state is quiet here: a supply that is present and OK is reported too, though not as a
  // failure.
  OnSensorEvent(header, data, rows, std::size(rows), kErrSupplyEvent, {});
}

int CServerEngine::ClearErrorLog(DWORD cabinet, bool critical) {
  DWORD length = 0;
  DWORD status =
      m_Client.Request(nullptr, &length, keelwatch::kOpClearLog, 0, critical ? 0 : 1, cabinet);
  // Statuses 0 and 1 both count as cleared. Others are reported and give 255.
  if (status == 0 || status == 1)
    return 0;
  ToolError(kErrClear,
            FormatText("Failed to clear the %s error log of cabinet 0x%02X, CmdStatus=0x%02X !!",
                       critical ? "critical" : "non-critical", cabinet, status));
  return 255;
}

int CServerEngine::ClearAllErrorLogs() {
  std::vector<DWORD> cabinets = {MainCabinet()};
  for (DWORD value : StorageExtensions())
    cabinets.push_back(value & 0xFFFF);
  int result = 0;
  for (DWORD cabinet : cabinets) {
    for (bool critical : {true, false}) {
      // A failure does not stop the loop, unlike in FanTest: the other logs are still cleared, and
      // the result stays 255.
      if (ClearErrorLog(cabinet, critical) != 0)
        result = 255;
    }
  }
  return result;
}

bool CServerEngine::ReadConfigurationSpace() {
  ByteString data;
  DWORD length = 0;
  DWORD status = m_Client.Request(&data, &length, keelwatch::kOpConfigPresent, 0, 0, MainCabinet());
  if (status != 0 && status != 1) {
    ToolError(kErrRequest, FormatText("ReadConfigurationSpace() cannot execute SyncRequest (%s)!",
                                      LastErrorText().c_str()));
  }
  // True needs status 0 and a first data byte of zero. Status 1 gives false without an error;
  // other statuses have been reported above.
  return status == 0 && length != 0 && data && !data->empty() && (*data)[0] == '\0';
}

// Checks the configuration space, sends a write without data for the sixteen items 0x200 to 0x20F,
// writes the model to item 0x201, then sends the delete request. The first failing step ends it
// with 255, and the earlier writes are not undone.
int CServerEngine::WriteConfigurationSpace() {
  if (!ReadConfigurationSpace()) {
    ToolError(kErrConfigSpace, "ConfigSpace is not present or checksum is not OK !! ");
    return 255;
  }
  const std::string model = ReadSystemInfoValue(0x0608, MainCabinet());
  // Reports the failed step and returns 255, so that callers can write it as a return statement.
  // It uses the client's last result and must run before another request.
  const auto failed = [this](const char* what) {
    ToolError(kErrRequest,
              FormatText("%s() cannot execute SyncRequest (%s)!", what, LastErrorText().c_str()));
    return 255;
  };
  DWORD length = 0;
  for (DWORD item = 0x200; item <= 0x20F; ++item) {
    DWORD status =
        m_Client.Request(nullptr, &length, keelwatch::kOpConfigWrite, item, 0, MainCabinet());
    if (status != 0 && status != 1)
      return failed("WriteConfigurationSpace");
  }
  ByteString text = model;
  if (model.empty())
    text.reset();
  // Comes after the loop, which also writes item 0x201 without data and would otherwise follow the
  // model text. An empty model is sent as no data. Here only status 0 counts as success.
  if (m_Client.Request(&text, &length, keelwatch::kOpConfigWrite, 0x201, 0, MainCabinet()) != 0)
    return failed("WriteConfigurationSpace");
  DWORD status =
      m_Client.Request(nullptr, &length, keelwatch::kOpDeleteConfig, 0, 0, MainCabinet());
  if (status != 0 && status != 1)
    return failed("DeleteConfigurationSpace");
  return 0;
}

// Requests each of the sixteen items. A failed item is reported and the loop goes on, with the
// result still 0; 255 means that the configuration space did not pass the check.
int CServerEngine::DumpConfigurationSpace() {
  if (!ReadConfigurationSpace())
    return 255;
  for (DWORD item = 0x200; item <= 0x20F; ++item) {
    ByteString data;
    DWORD length = 0;
    if (m_Client.Request(&data, &length, keelwatch::kOpConfigRead, item, 0, MainCabinet()) != 0) {
      ToolError(kErrRequest, FormatText("ReadConfigurationSpace() cannot execute SyncRequest (%s)!",
                                        LastErrorText().c_str()));
    }
  }
  return 0;
}

// Waits for an event that is being forwarded, since OnEvent holds the same mutex. After
// SetEngine(nullptr) returns, no event reaches the old engine, so detach it before destroying it.
void CMySwitchClient::SetEngine(CServerEngine* engine) {
  std::lock_guard lock(m_Mutex);
  m_pEngine = engine;
}

void CMySwitchClient::OnEvent(const SwitchRecord& header, const std::string& data) {
  // Held for the whole call into the engine, so events are handled one at a time. Engine code
  // reached from here must not call SetEngine.
  std::lock_guard lock(m_Mutex);
  if (m_pEngine != nullptr)
    m_pEngine->OnEvent(header, data);
}

}  // namespace quenzo
