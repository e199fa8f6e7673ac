// Log names, event sources in the registry, message files and message catalogs.
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/environment.h"
#include "platform/eventlog.h"
#include "platform/machine.h"
#include "platform/message.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::eventlog {
namespace {

using platform::registry::Key;
using platform::registry::Root;

// Connects log and source names with keys below the EventLog registry key, and event ids with
// message text. Log lookups fall back to Application when nothing matches, so callers get a usable
// name in every case. To render a record, FormatRecordMessage gets the source's file list from
// MessageFilesOf, loads each file as a catalog of id=text lines and formats the first pattern
// found for the id. Nothing is cached between calls: registry and catalogs are read afresh.
constexpr std::string_view kBuiltInLogs[] = {"Application", "System", "Security"};

// The EventLog key, opened for reading; an invalid Key when it does not exist.
Key EventLogKey() {
  Key root;
  Key key;
  if (Key::OpenRoot(Root::LocalMachine, root) == ERROR_SUCCESS) {
    root.Open(kEventLogKey, KEY_READ, key);
  }
  return key;
}

// A source name names one key below a log's key, never a path.
bool PlainKeyName(std::string_view name) {
  // Without the backslash test, a source named A\B would reach a key two levels below the log.
  return !name.empty() && name.size() <= REG_MAX_KEY_NAME && name.find('\\') == std::string::npos;
}

std::string Trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return {};
  // The end also loses a carriage return: " 0x10 \r" gives "0x10".
  std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

// Returns the stored spelling and not the caller's: "system" gives "System" from the built-in list
// when the registry has no such key. Registry names are tried first, which is how logs beyond the
// three built-in ones are found.
std::string ResolveLog(std::string_view requested) {
  Key logs = EventLogKey();
  std::vector<std::string> names;
  if (logs.IsValid())
    logs.SubKeyNames(names);
  for (const std::string& name : names) {
    if (EqualsNoCase(name, requested))
      return name;
  }
  for (std::string_view name : kBuiltInLogs) {
    if (EqualsNoCase(name, requested))
      return std::string(name);
  }
  return "Application";
}

// Tries the source as a subkey of each log in turn. A source registered under two logs belongs to
// whichever SubKeyNames lists first.
std::string LogOfSource(std::string_view source) {
  if (!PlainKeyName(source))
    return "Application";
  Key logs = EventLogKey();
  std::vector<std::string> names;
  if (!logs.IsValid() || logs.SubKeyNames(names) != ERROR_SUCCESS)
    return "Application";
  for (const std::string& log : names) {
    Key registered;
    if (logs.Open(log + "\\" + std::string(source), KEY_READ, registered) == ERROR_SUCCESS) {
      return log;
    }
  }
  return "Application";
}

// Turns a log name into a file name. Bytes outside a-z, 0-9, '_' and '-' become '%' and two hex
// digits, so the folded name "my log" gives my%20log.db. Since '%' is itself escaped, names that
// differ after folding get different files, and no slash or dot can lead out of the folder.
std::filesystem::path LogFile(std::string_view log) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file;
  for (char c : FoldCase(log)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      file += c;
    } else {
      // Unsigned, because a negative char would index kHex outside its bounds; byte 0xE9 becomes
      // %e9.
      auto byte = static_cast<unsigned char>(c);
      file += '%';
      file += kHex[byte >> 4];
      file += kHex[byte & 0x0F];
    }
  }
  return MachinePath("eventlog/" + file + ".db");
}

// Each step runs only if the one before succeeded, and the first error is returned. Nothing is
// undone: a key created here stays when setting a value fails.
DWORD RegisterSource(std::string_view log, std::string_view source, std::string_view message_file,
                     DWORD types_supported) {
  if (!PlainKeyName(log) || !PlainKeyName(source))
    return ERROR_INVALID_PARAMETER;
  Key root;
  LONG result = Key::OpenRoot(Root::LocalMachine, root);
  Key key;
  if (result == ERROR_SUCCESS) {
    result = root.Create(
        std::string(kEventLogKey) + "\\" + std::string(log) + "\\" + std::string(source),
        KEY_ALL_ACCESS, key);
  }
  if (result == ERROR_SUCCESS && !message_file.empty()) {
    // Stored with its variables unexpanded; MessageFilesOf expands them in the environment of the
    // process that reads the value.
    result = key.SetString("EventMessageFile", message_file, REG_EXPAND_SZ);
  }
  if (result == ERROR_SUCCESS)
    result = key.SetDword("TypesSupported", types_supported);
  return static_cast<DWORD>(result);
}

// Returns the files in the order listed; an unregistered source or a missing value gives an empty
// list, not an error.
std::vector<std::string> MessageFilesOf(std::string_view log, std::string_view source) {
  std::vector<std::string> files;
  if (!PlainKeyName(log) || !PlainKeyName(source))
    return files;
  Key logs = EventLogKey();
  Key key;
  std::string value;
  if (!logs.IsValid() ||
      logs.Open(std::string(log) + "\\" + std::string(source), KEY_READ, key) != ERROR_SUCCESS ||
      key.GetString("EventMessageFile", value) != ERROR_SUCCESS) {
    return files;
  }
  std::string expanded = ExpandEnvironment(value);
  std::size_t start = 0;
  // "a.txt; b.txt;" gives two files: the empty piece after the last semicolon is visited and
  // dropped, and start then passes the size and ends the loop.
  while (start <= expanded.size()) {
    std::size_t end = expanded.find(';', start);
    if (end == std::string::npos)
      end = expanded.size();
    std::string file = Trim(std::string_view(expanded).substr(start, end - start));
    if (!file.empty())
      files.push_back(file);
    start = end + 1;
  }
  return files;
}

// All or nothing: the first bad line ends the parse and no partial catalog is returned. The
// problem text is set only on failure, and the pointer may be null.
std::optional<MessageCatalog> MessageCatalog::Parse(std::string_view text, std::string* problem) {
  MessageCatalog catalog;
  std::size_t line_number = 0;
  auto fail = [&](const std::string& why) -> std::optional<MessageCatalog> {
    if (problem != nullptr)
      *problem = "line " + std::to_string(line_number) + ": " + why;
    return std::nullopt;
  };
  while (!text.empty()) {
    // Counts blank and comment lines too, so a reported number matches the file.
    ++line_number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed; the text then becomes empty, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';')
      continue;
    // Splits at the first '=', so the message itself may contain more of them.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return fail("no '=' after the message id");
    std::string id_text = Trim(line.substr(0, equals));
    int base = 10;
    std::string_view digits = id_text;
    // "0x10" is read as 16 and "10" as ten. A bare "0x" stays decimal and is refused below, as
    // parsing stops at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    DWORD id = 0;
    auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id, base);
    // from_chars takes 12 from "12ab" without an error, so the end of the parse must be compared
    // too. A number too large for a DWORD comes back as an error.
    if (digits.empty() || error != std::errc() || rest != digits.data() + digits.size()) {
      return fail("bad message id \"" + id_text + "\"");
    }
    // The text is kept untrimmed, spaces around it included. Ids clash by value, so 16 and 0x10
    // count as the same message.
    if (!catalog.messages_.emplace(id, std::string(line.substr(equals + 1))).second) {
      return fail("message id " + id_text + " given twice");
    }
  }
  return catalog;
}

std::optional<MessageCatalog> MessageCatalog::Load(const std::filesystem::path& file,
                                                   std::string* problem) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (problem != nullptr)
      *problem = "cannot read " + file.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), problem);
}

// The pointer leads into the catalog and is valid only while the catalog lives.
const std::string* MessageCatalog::Find(DWORD id) const {
  auto found = messages_.find(id);
  return found == messages_.end() ? nullptr : &found->second;
}

std::optional<std::string> MessageCatalog::Format(DWORD id,
                                                  std::span<const std::string> inserts) const {
  const std::string* pattern = Find(id);
  if (pattern == nullptr)
    return std::nullopt;
  // Inserts the record does not have stay as they were written.
  std::vector<std::string> all(inserts.begin(),
                               inserts.begin() + std::min<std::size_t>(inserts.size(), 99));
  // With two strings in the record this adds "%3" up to "%99" as their own replacements. Strings
  // after the 99th were cut off above.
  for (std::size_t n = all.size() + 1; n <= 99; ++n)
    all.push_back("%" + std::to_string(n));
  return FormatMessageText(*pattern, all);
}

// A file that cannot be loaded, or lacks the id, is passed over, so one broken catalog does not
// hide the ones after it.
std::optional<std::string> FormatRecordMessage(std::string_view log, const EventRecord& record) {
  for (const std::string& file : MessageFilesOf(log, record.source)) {
    std::optional<MessageCatalog> catalog = MessageCatalog::Load(file);
    if (!catalog)
      continue;
    std::optional<std::string> text = catalog->Format(record.event_id, record.strings);
    if (text)
      return text;
  }
  return std::nullopt;
}

}  // namespace platform::eventlog
