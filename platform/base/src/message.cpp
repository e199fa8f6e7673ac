// The system's message texts and the FormatMessage engine: inserts %1..%99 with optional
// printf conversions, and the escapes of message texts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/message.h"
#include "platform/text.h"

namespace platform {
namespace {

// Finds the texts of system codes and fills in message patterns in the style of FormatMessage.
// FormatMessageA and FormatMessageW go through FormatCall, which picks the pattern, collects
// pointer-sized values up to the highest insert number and runs Expand; Deliver then copies the
// result to the caller's buffer or a new block. Patterns and results are handled as UTF-8 in
// between, so the W function converts at both ends. FormatMessageText runs the same Expand with
// strings as values. The sorted tables are built at first use and kept until the process ends, so
// views into them stay valid.
struct MessageEntry {
  DWORD code;
  const char* text;
};

// Win32 codes (and the HRESULTs of facilities other than 7) with their texts. Each text is one
// plain sentence; the table adds the line end.
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_INVALID_FUNCTION, "The function is not valid for this object."},
    {ERROR_FILE_NOT_FOUND, "The file was not found."},
    {ERROR_PATH_NOT_FOUND, "The path was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access was denied."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to carry out the operation."},
    {ERROR_BAD_ENVIRONMENT, "The environment is not valid."},
    {ERROR_BAD_FORMAT, "The file is not in a format that can be used."},
    {ERROR_INVALID_ACCESS, "The access code is not valid."},
    {ERROR_INVALID_DATA, "The data is not valid."},
    {ERROR_OUTOFMEMORY, "There is not enough storage to carry out the operation."},
    {ERROR_INVALID_DRIVE, "The drive was not found."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The medium is write-protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "The data failed its check sum (cyclic redundancy check)."},
    {ERROR_SEEK, "The drive cannot move to the requested position."},
    {ERROR_WRITE_FAULT, "The device cannot be written to."},
    {ERROR_READ_FAULT, "The device cannot be read from."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not working."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, "Part of the file is locked by another process."},
    {ERROR_HANDLE_EOF, "The end of the file was reached."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_FILE_EXISTS, "The file already exists."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_BROKEN_PIPE, "The pipe was closed at the other end."},
    {ERROR_OPEN_FAILED, "The file or device could not be opened."},
    {ERROR_BUFFER_OVERFLOW, "The name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not available on this system."},
    {ERROR_SEM_TIMEOUT, "The wait for the semaphore timed out."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data."},
    {ERROR_INVALID_NAME, "The file name, folder name or volume label is not valid."},
    {ERROR_INVALID_LEVEL, "The information level asked for is not valid."},
    {ERROR_MOD_NOT_FOUND, "The module was not found."},
    {ERROR_PROC_NOT_FOUND, "The procedure was not found."},
    {ERROR_WAIT_NO_CHILDREN, "There are no child processes to wait for."},
    {ERROR_NEGATIVE_SEEK, "The file position cannot be moved before the start of the file."},
    {ERROR_DIR_NOT_EMPTY, "The folder is not empty."},
    {ERROR_BUSY, "The resource is in use."},
    {ERROR_ALREADY_EXISTS, "The object already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a valid program or module."},
    {ERROR_ENVVAR_NOT_FOUND, "The environment variable was not found."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_BAD_PIPE, "The pipe is not in a valid state."},
    {ERROR_PIPE_BUSY, "All instances of the pipe are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is connected to the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait timed out."},
    {ERROR_NO_MORE_ITEMS, "There are no more items."},
    {ERROR_DIRECTORY, "The folder name is not valid."},
    {ERROR_NOT_OWNER, "The caller does not own the mutex it tried to release."},
    {ERROR_TOO_MANY_POSTS, "The semaphore cannot be released any further."},
    {ERROR_PARTIAL_COPY, "Only part of the request could be carried out."},
    {ERROR_MR_MID_NOT_FOUND, "There is no message text for this message number."},
    {ERROR_INVALID_ADDRESS, "The address is not valid."},
    {ERROR_PIPE_CONNECTED, "A client is already connected to the pipe."},
    {ERROR_PIPE_LISTENING, "The pipe is waiting for a client to connect."},
    {ERROR_OPERATION_ABORTED, "The operation was stopped before it finished."},
    {ERROR_IO_INCOMPLETE, "The overlapped operation has not finished."},
    {ERROR_IO_PENDING, "The overlapped operation is in progress."},
    {ERROR_NOACCESS, "The memory location cannot be accessed."},
    {ERROR_INVALID_FLAGS, "The flags are not valid."},
    {ERROR_NO_TOKEN, "There is no token for the thread or process."},
    {ERROR_CANTOPEN, "The registry key could not be opened."},
    {ERROR_CANTREAD, "The registry key could not be read."},
    {ERROR_CANTWRITE, "The registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The registry database is damaged."},
    {ERROR_KEY_DELETED, "The registry key has been marked for deletion."},
    {ERROR_KEY_HAS_CHILDREN,
     "The registry key has subkeys or values, so no link can be made in it."},
    {ERROR_DEPENDENT_SERVICES_RUNNING,
     "A stop control has been sent to a service that other running services are dependent on."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_NO_THREAD, "No thread could be created for the service."},
    {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_INVALID_SERVICE_ACCOUNT, "The account name is invalid or does not exist."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started because it is disabled."},
    {ERROR_CIRCULAR_DEPENDENCY, "Circular service dependency was specified."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_EXCEPTION_IN_SERVICE, "The service failed while handling a request."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_SERVICE_DEPENDENCY_DELETED,
     "The dependency service does not exist or has been marked for deletion."},
    {ERROR_SERVICE_NEVER_STARTED,
     "No attempts to start the service have been made since the last boot."},
    {ERROR_NO_UNICODE_TRANSLATION, "A character has no mapping in the target code page."},
    {ERROR_NOT_FOUND, "The element was not found."},
    {ERROR_CANCELLED, "The operation was cancelled by the user."},
    {ERROR_CONNECTION_REFUSED, "The other side refused the connection."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all of the requested privileges are held by the caller."},
    {ERROR_INVALID_OWNER, "This security identifier cannot be made the owner of the object."},
    {ERROR_NO_SUCH_PRIVILEGE, "The privilege name is not known."},
    {ERROR_PRIVILEGE_NOT_HELD, "The caller does not hold a privilege the operation needs."},
    {ERROR_BAD_IMPERSONATION_LEVEL, "The impersonation level is missing or not valid."},
    {ERROR_BAD_TOKEN_TYPE, "The token is not of the type the operation needs."},
    {ERROR_CANNOT_IMPERSONATE, "The client cannot be impersonated before it has sent data."},
    {ERROR_INVALID_WINDOW_HANDLE, "The window handle is not valid."},
    {ERROR_TIMEOUT, "The operation did not finish before its time-out."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The file holds no resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The file holds no resource of the requested type."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The file holds no resource of the requested name."},
    {ERROR_INVALID_STATE, "The object is not in a state that allows this operation."},
    // HRESULTs of the COM facilities.
    {0x80004001u, "The function is not implemented."},
    {0x80004002u, "The object does not support the requested interface."},
    {0x80004003u, "A pointer is not valid."},
    {0x80004004u, "The operation was aborted."},
    {0x80004005u, "The operation failed for an unspecified reason."},
    {0x8000FFFFu, "An unexpected failure occurred."},
    {0x80010001u, "The called object rejected the call."},
    {0x80010105u, "The server failed while carrying out the call."},
    {0x80010106u, "The thread's COM mode cannot be changed once it is set."},
    {0x80010108u, "The object has been disconnected from its clients."},
    {0x8001010Eu, "The interface belongs to another thread and cannot be used on this one."},
    {0x80020003u, "The member was not found."},
    {0x80020005u, "The types do not match."},
    {0x80020006u, "The name is not known."},
    {0x80020008u, "The variant type is not valid."},
    {0x8002000Au, "The value is out of range."},
    {0x8002000Bu, "The index is out of range."},
    {0x80040110u, "The class does not support aggregation."},
    {0x80040111u, "The class factory cannot supply the requested class."},
    {0x80040154u, "The class is not registered."},
    {0x800401F0u, "COM has not been initialised on this thread."},
    {0x800401F3u, "The class name or ProgID is not valid."},
    {0x80080005u, "The server process could not be started."},
    // The MOF compiler's own codes (platform/wmi/lang/errors.h).
    {0x80044001u, "The MOF text has a syntax error."},
    {0x80044002u, "The MOF text names a type that is not known."},
    {0x80044003u, "A value in the MOF text does not match its type."},
    {0x80044004u, "The MOF text uses an alias that is not defined."},
    {0x80044005u, "The MOF text declares the same name twice."},
    {0x80044006u, "A pragma in the MOF text is not valid."},
    {0x80044007u, "A namespace named in the MOF text is not valid."},
    {0x80044008u, "A file that the MOF text includes cannot be read."},
    {0x80044009u, "The MOF file cannot be read."},
    {0x8004400Au, "A method parameter in the MOF text is not valid."},
    {0x8004400Bu, "The MOF text sets a property that its class does not have."},
    {0x8004400Cu, "A value in the MOF text is not valid."},
    {0x8004400Du, "The MOF text uses a qualifier where its scope does not allow it."},
};

// Declared ahead because MessageTable calls it before its definition.
std::vector<std::pair<DWORD, std::string>> TableOf(std::span<const MessageEntry> entries);

const std::vector<std::pair<DWORD, std::string>>& MessageTable() {
  // Built once, on the first call, under the thread-safe initialisation of a local static. It is
  // not deleted, so views into its strings hold even during exit.
  static const auto* table = new std::vector<std::pair<DWORD, std::string>>(TableOf(kMessages));
  return *table;
}

// German texts of the codes a user meets most: those a program's start or a file's use fails
// with. The other codes have their English text only.
constexpr MessageEntry kGermanMessages[] = {
    {ERROR_SUCCESS, "Der Vorgang wurde erfolgreich beendet."},
    {ERROR_INVALID_FUNCTION, "Die Funktion ist für dieses Objekt nicht gültig."},
    {ERROR_FILE_NOT_FOUND, "Die Datei wurde nicht gefunden."},
    {ERROR_PATH_NOT_FOUND, "Der Pfad wurde nicht gefunden."},
    {ERROR_TOO_MANY_OPEN_FILES, "Es sind zu viele Dateien geöffnet."},
    {ERROR_ACCESS_DENIED, "Der Zugriff wurde verweigert."},
    {ERROR_INVALID_HANDLE, "Das Handle ist ungültig."},
    {ERROR_NOT_ENOUGH_MEMORY, "Für diesen Vorgang ist nicht genügend Arbeitsspeicher vorhanden."},
    {ERROR_BAD_FORMAT, "Die Datei hat kein Format, das verwendet werden kann."},
    {ERROR_INVALID_DATA, "Die Daten sind ungültig."},
    {ERROR_OUTOFMEMORY, "Für diesen Vorgang ist nicht genügend Speicher vorhanden."},
    {ERROR_WRITE_PROTECT, "Der Datenträger ist schreibgeschützt."},
    {ERROR_NOT_READY, "Das Gerät ist nicht bereit."},
    {ERROR_WRITE_FAULT, "Auf das Gerät kann nicht geschrieben werden."},
    {ERROR_READ_FAULT, "Von dem Gerät kann nicht gelesen werden."},
    {ERROR_GEN_FAILURE, "Ein an das System angeschlossenes Gerät funktioniert nicht."},
    {ERROR_SHARING_VIOLATION, "Die Datei wird von einem anderen Prozess verwendet."},
    {ERROR_HANDLE_DISK_FULL, "Der Datenträger ist voll."},
    {ERROR_NOT_SUPPORTED, "Die Anforderung wird nicht unterstützt."},
    {ERROR_FILE_EXISTS, "Die Datei ist bereits vorhanden."},
    {ERROR_INVALID_PARAMETER, "Ein Parameter ist ungültig."},
    {ERROR_BROKEN_PIPE, "Die Pipe wurde am anderen Ende geschlossen."},
    {ERROR_OPEN_FAILED, "Die Datei oder das Gerät konnte nicht geöffnet werden."},
    {ERROR_DISK_FULL, "Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden."},
    {ERROR_CALL_NOT_IMPLEMENTED, "Diese Funktion ist auf diesem System nicht verfügbar."},
    {ERROR_INVALID_NAME, "Der Dateiname, Ordnername oder die Datenträgerbezeichnung ist ungültig."},
    {ERROR_MOD_NOT_FOUND, "Das Modul wurde nicht gefunden."},
    {ERROR_BUSY, "Die Ressource wird verwendet."},
    {ERROR_ALREADY_EXISTS, "Das Objekt ist bereits vorhanden."},
    {ERROR_BAD_EXE_FORMAT, "Die Datei ist kein gültiges Programm oder Modul."},
    {ERROR_FILENAME_EXCED_RANGE, "Der Dateiname oder die Erweiterung ist zu lang."},
    {WAIT_TIMEOUT, "Das Zeitlimit für den Wartevorgang wurde überschritten."},
    {ERROR_DIRECTORY, "Der Ordnername ist ungültig."},
    {ERROR_OPERATION_ABORTED, "Der Vorgang wurde abgebrochen, bevor er beendet war."},
    {ERROR_PROCESS_ABORTED, "Der Prozess wurde unerwartet beendet."},
};

// The texts of one language with their line ends, sorted by code.
std::vector<std::pair<DWORD, std::string>> TableOf(std::span<const MessageEntry> entries) {
  std::vector<std::pair<DWORD, std::string>> table;
  // Line ends are added to the copies only. The raw entries stay without them, and
  // SystemMessageCode relies on that when it compares.
  for (const MessageEntry& entry : entries)
    table.emplace_back(entry.code, std::string(entry.text) + "\r\n");
  // Lookup's binary search depends on this order; pairs compare by code first.
  std::sort(table.begin(), table.end());
  return table;
}

std::optional<std::string_view> Lookup(const std::vector<std::pair<DWORD, std::string>>& table,
                                       DWORD code) {
  // Finds the first entry whose code is not below the wanted one. That may be the next higher code
  // or the end of the table, so the code is compared again before a text is returned.
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const auto& entry, DWORD key) { return entry.first < key; });
  if (it == table.end() || it->first != code)
    return std::nullopt;
  // Views the table's own string, so the table must outlive the result.
  return std::string_view(it->second);
}

// An insert's conversion: "!...!" holds printf flags, width, precision, a size and one of
// d i u x X o c s S p. Anything else (in particular %n) is refused.
struct Conversion {
  // Copied unchanged into the printf format, so ParseConversion lets only flags, digits and one
  // point into it.
  std::string flags_width_precision;
  // Matters only for the integer conversions; texts, characters and pointers ignore it.
  bool wide_size = false;   // I64 or ll
  // Has no effect on integers, which stay 32 bits wide as a Windows long is.
  bool long_size = false;   // l: a wide character or text
  bool short_size = false;  // h: a narrow character or text
  char type = 's';
};

// Splits the form from left to right. In "-10.3ls" the flag is "-", the width 10 and the precision
// 3, so flags_width_precision becomes "-10.3"; then "l" sets long_size and "s" becomes the type. A
// "*" is refused because it is neither flag nor digit: it would make printf read an argument that
// FormatInsert does not pass.
std::optional<Conversion> ParseConversion(std::string_view form) {
  Conversion c;
  std::size_t i = 0;
  while (i < form.size() && std::strchr("-+ #0", form[i]) != nullptr && form[i] != '\0')
    ++i;
  std::size_t digits = 0;
  while (i < form.size() && form[i] >= '0' && form[i] <= '9')
    ++i, ++digits;
  // At most four digits keep the width to 9999, which limits the padding one insert can ask for.
  // Leading zeros were already taken as flags and do not count.
  if (digits > 4)
    return std::nullopt;
  if (i < form.size() && form[i] == '.') {
    // A point without digits is accepted; printf reads it as a precision of 0.
    ++i;
    digits = 0;
    while (i < form.size() && form[i] >= '0' && form[i] <= '9')
      ++i, ++digits;
    if (digits > 4)
      return std::nullopt;
  }
  c.flags_width_precision = std::string(form.substr(0, i));
  std::string_view rest = form.substr(i);
  // "ll" must be tested before "l"; otherwise "lld" would leave "ld" and be refused.
  if (rest.starts_with("I64") || rest.starts_with("ll")) {
    c.wide_size = true;
    rest.remove_prefix(rest[0] == 'I' ? 3 : 2);
  } else if (rest.starts_with("I32")) {
    // Dropped without setting a size, since integers get 32 bits by default.
    rest.remove_prefix(3);
  } else if (rest.starts_with("l") || rest.starts_with("w")) {
    c.long_size = true;
    rest.remove_prefix(1);
  } else if (rest.starts_with("h")) {
    c.short_size = true;
    rest.remove_prefix(1);
  }
  // Exactly one letter must be left. An empty form, as in "%1!!", and a longer rest such as "dd"
  // are refused.
  if (rest.size() != 1 || std::strchr("diuxXocCsSp", rest[0]) == nullptr)
    return std::nullopt;
  c.type = rest[0];
  return c;
}

// Formats in two passes, one to measure and one to write, so the result needs no fixed buffer
// size. The format must match the argument's type, which FormatInsert takes care of by choosing
// both together.
template <class... Args>
std::string Printf(const std::string& format, Args... args) {
  int n = std::snprintf(nullptr, 0, format.c_str(), args...);
  // Covers an empty result as well as an snprintf error; both give an empty string.
  if (n <= 0)
    return std::string();
  // One extra place holds the terminator that snprintf writes; resize takes it off again.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One insert formatted; `wide_function` says which text width "s" means.
std::optional<std::string> FormatInsert(const Conversion& c, DWORD_PTR value, bool wide_function) {
  // Rebuilds a printf format from the checked conversion. For "08I64x" the head is "%08" and "llx"
  // follows it, so the value 31 prints as "0000001f".
  std::string head = "%" + c.flags_width_precision;
  switch (c.type) {
    case 'd':
    case 'i':
      if (c.wide_size)
        return Printf(head + "lld", static_cast<long long>(value));
      // Keeps the low 16 bits with their sign, so 0xFFFF prints as -1.
      if (c.short_size)
        return Printf(head + "d", static_cast<int>(static_cast<short>(value)));
      // Keeps the low 32 bits with their sign, so 0xFFFFFFFF prints as -1. An int passed through
      // variable arguments need not have defined upper bits in its 64-bit slot, so those bits must
      // not reach the output.
      return Printf(head + "d", static_cast<int>(static_cast<std::int32_t>(value)));
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (c.wide_size) {
        return Printf(head + "ll" + c.type, static_cast<unsigned long long>(value));
      }
      // Keeps the low 16 bits without a sign: under "hu" 0xFFFF prints as 65535, where "hd" gives
      // -1.
      if (c.short_size) {
        return Printf(head + c.type, static_cast<unsigned>(static_cast<std::uint16_t>(value)));
      }
      return Printf(head + c.type, static_cast<unsigned>(static_cast<std::uint32_t>(value)));
    case 'p':
      return Printf(head + "p", reinterpret_cast<void*>(value));
    default:
      break;
  }
  // Characters and texts: upper case or a size letter names the width opposite the function's.
  bool wide = c.long_size || (!c.short_size && ((c.type == 's' || c.type == 'c') == wide_function));
  // From here on, wide says how the value is read. In the W function "s" is wide and "S" narrow,
  // in the A function the reverse; "h" forces narrow, and "l" or "w" forces wide, for either
  // letter.
  std::string text;
  if (c.type == 'c' || c.type == 'C') {
    // The value is the character itself, not a pointer. A wide one is turned into UTF-8 and may
    // take several bytes.
    text = wide ? WideToUtf8(std::wstring(1, static_cast<wchar_t>(value)))
                : std::string(1, static_cast<char>(value));
  } else if (value == 0) {
    // Printed in place of a null pointer, which must not be read. Width and precision still apply
    // to it.
    text = "(null)";
  } else {
    // The value must point to a terminated text of the chosen width, since nothing here carries
    // its length.
    text = wide ? WideToUtf8(reinterpret_cast<const wchar_t*>(value))
                : std::string(reinterpret_cast<const char*>(value));
  }
  // The text goes in as an argument, not as part of the format, so percent signs in it are printed
  // as they are.
  return Printf(head + "s", text.c_str());
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the insert number at pattern[i] (one or two digits, 1 to 99), advancing i.
unsigned InsertNumber(std::string_view pattern, std::size_t& i) {
  // Both callers have checked that pattern[i] is a digit other than 0, so the result is at least
  // 1. A third digit is left as text: "%123" is insert 12 followed by "3".
  unsigned number = static_cast<unsigned>(pattern[i++] - '0');
  if (i < pattern.size() && IsDigit(pattern[i])) {
    number = number * 10 + static_cast<unsigned>(pattern[i++] - '0');
  }
  return number;
}

// Tells FormatCall how many argument slots to read. "%1 %3" gives 3, since slot 2 must be passed
// over although nothing prints it. A pattern without inserts gives 0, and then no arguments are
// needed.
unsigned HighestInsert(std::string_view pattern) {
  unsigned highest = 0;
  // Stopping one character early keeps pattern[i + 1] in range. Written as i + 1, the test also
  // holds for an empty pattern, where size() - 1 would wrap to a huge number.
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%')
      continue;
    if (IsDigit(pattern[i + 1]) && pattern[i + 1] != '0') {
      std::size_t j = i + 1;
      highest = std::max(highest, InsertNumber(pattern, j));
      // Goes back by one because the loop adds one: after "%10" at index 0, j is 3, i becomes 2
      // and the scan resumes at 3.
      i = j - 1;
    } else {
      ++i;  // an escape: its second character cannot start an insert
    }
  }
  return highest;
}

// The engine. `values` is null when inserts are copied as written; `texts_only` allows only
// narrow text conversions (the values are known to be strings).
std::optional<std::string> Expand(std::string_view pattern, const std::vector<DWORD_PTR>* values,
                                  bool wide_function, bool texts_only = false) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    // A percent sign at the very end has nothing after it to read and is copied as text.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char next = pattern[i + 1];
    // "%0" ends the message at once: what follows is dropped and no line end is added. Returning
    // here also means that no insert below has the number 0.
    if (next == '0')
      return out;
    if (!IsDigit(next)) {
      switch (next) {
        case 'n':
          out += "\r\n";
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case '%':
        case '.':
        case '!':
        case ' ':
          out.push_back(next);
          break;
        // An escape that is not known is kept whole, so "%q" stays "%q".
        default:
          out.push_back('%');
          out.push_back(next);
          break;
      }
      i += 2;
      continue;
    }
    // start stays on the percent sign while j moves past the insert and its form, so the exact
    // source text can be copied back when inserts are ignored.
    std::size_t start = i;
    std::size_t j = i + 1;
    unsigned number = InsertNumber(pattern, j);
    // "%1" alone means the same as "%1!s!", a text in the function's own width.
    std::string_view form = "s";
    if (j < pattern.size() && pattern[j] == '!') {
      // The form runs to the next "!", so it cannot contain one itself. Without a closing "!" the
      // whole expansion gives no result, and the text built so far is dropped.
      std::size_t close = pattern.find('!', j + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      form = pattern.substr(j + 1, close - j - 1);
      j = close + 1;
    }
    i = j;
    // Comes before the form is parsed, so a form that ParseConversion would refuse is still copied
    // when inserts are ignored.
    if (values == nullptr) {
      out.append(pattern.substr(start, j - start));
      continue;
    }
    // The form is checked before any value is read. A number beyond the list is refused as well;
    // FormatCall sizes its list by the pattern, so that check matters most for FormatMessageText,
    // where the caller decides how many strings there are.
    std::optional<Conversion> conversion = ParseConversion(form);
    if (!conversion || number > values->size())
      return std::nullopt;
    // The values are addresses of narrow strings here. "d" would print an address, and "S" or "ls"
    // would read the bytes as wide characters, so only a narrow "s" passes.
    if (texts_only && (conversion->type != 's' || conversion->long_size))
      return std::nullopt;
    // Inserts count from 1 and the vector from 0, so "%1" reads element 0.
    std::optional<std::string> text =
        FormatInsert(*conversion, (*values)[number - 1], wide_function);
    if (!text)
      return std::nullopt;
    out += *text;
  }
  return out;
}

// The pattern of a FormatMessage call, as UTF-8.
std::optional<std::string> PatternOf(DWORD flags, LPCVOID source, DWORD message_id, bool wide) {
  // A pattern given by the caller comes before the system table when both flags are set.
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    // source does not say how its characters are stored, so wide must match the entry point that
    // was called. The text must be terminated.
    return wide ? WideToUtf8(static_cast<const wchar_t*>(source))
                : std::string(static_cast<const char*>(source));
  }
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    // The text found includes its CR LF line end, which therefore becomes part of the formatted
    // message.
    std::optional<std::string_view> text = SystemMessage(message_id);
    if (!text) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return std::nullopt;
    }
    return std::string(*text);
  }
  // Reached when neither flag above is set. A request for a module's messages gets a resource
  // error, other requests a parameter error.
  SetLastError((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                                          : ERROR_INVALID_PARAMETER);
  return std::nullopt;
}

std::optional<std::string> FormatCall(DWORD flags, LPCVOID source, DWORD message_id,
                                      va_list* arguments, bool wide) {
  std::optional<std::string> pattern = PatternOf(flags, source, message_id, wide);
  if (!pattern)
    return std::nullopt;
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0) {
    // Escapes such as "%n" are still carried out; only the inserts stay as written, and arguments
    // is not read.
    return Expand(*pattern, nullptr, wide);
  }
  std::vector<DWORD_PTR> values(HighestInsert(*pattern));
  if (!values.empty()) {
    // Null arguments are an error only because the pattern has inserts; a plain text such as
    // "Done.%n" does not get this far.
    if (arguments == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    if ((flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0) {
      // With this flag the pointer is really the start of an array of pointer-sized values. It
      // must hold at least as many as the highest insert number, since that many are copied.
      const auto* array = reinterpret_cast<const DWORD_PTR*>(arguments);
      std::copy(array, array + values.size(), values.begin());
    } else {
      // Arguments are pointer-sized slots taken in order, as many as the highest insert.
      va_list copy;
      // Reading from a copy leaves the caller's va_list where it was.
      va_copy(copy, *arguments);
      for (DWORD_PTR& value : values)
        value = va_arg(copy, DWORD_PTR);
      va_end(copy);
    }
  }
  // Expand reports a refusal only through an empty optional, so the last error is set here.
  std::optional<std::string> text = Expand(*pattern, &values, wide);
  if (!text)
    SetLastError(ERROR_INVALID_PARAMETER);
  return text;
}

// Returns the length without the terminator, or 0 with the last error set on failure. buffer is
// required in both modes, because with FORMAT_MESSAGE_ALLOCATE_BUFFER it is the place where the
// new block's address is stored.
template <class Char>
DWORD Deliver(const std::basic_string<Char>& text, DWORD flags, Char* buffer, DWORD size) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // size is a minimum here: a text of 5 characters gets 6 places with size 0 and 100 places with
    // size 100.
    std::size_t chars = std::max<std::size_t>(text.size() + 1, size);
    // calloc zeroes the block, which supplies the terminator that the copy below leaves out. The
    // block then belongs to the caller.
    auto* block = static_cast<Char*>(std::calloc(chars, sizeof(Char)));
    if (block == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::copy(text.begin(), text.end(), block);
    *reinterpret_cast<Char**>(buffer) = block;
    return static_cast<DWORD>(text.size());
  }
  // A text of 5 characters needs size 6. A smaller buffer is left untouched rather than given a
  // cut text.
  if (text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = Char{};
  return static_cast<DWORD>(text.size());
}

}  // namespace

std::optional<std::string_view> SystemMessage(DWORD code) {
  // A failed HRESULT of the Win32 facility is reduced to its low 16 bits: 0x80070005 becomes 5,
  // ERROR_ACCESS_DENIED. Other HRESULTs, such as 0x80004005, are looked up whole because the table
  // lists them that way.
  if (HRESULT_FACILITY(static_cast<HRESULT>(code)) == FACILITY_WIN32 && (code & 0x80000000u) != 0) {
    code = HRESULT_CODE(static_cast<HRESULT>(code));
  }
  return Lookup(MessageTable(), code);
}

std::optional<DWORD> SystemMessageCode(std::string_view text) {
  // Removes the line end that SystemMessage's texts carry, so such a text can be passed back in.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // Compares with the English texts one after another, exactly and with case. Should two codes
  // share a text, the one listed first is returned.
  for (const MessageEntry& entry : kMessages) {
    if (text == entry.text)
      return entry.code;
  }
  return std::nullopt;
}

std::optional<std::string_view> SystemMessageIn(DWORD code, WORD language) {
  // The low 10 bits hold the primary language, so 0x0407 and 0x0C07 both give 7, German. Other
  // languages, and codes without a German text, give an empty result; nothing falls back to
  // English here.
  if ((language & 0x3FF) != LANG_GERMAN)
    return std::nullopt;
  // Built when a German text is first asked for, then kept like the English table.
  static const auto* german = new std::vector<std::pair<DWORD, std::string>>(
      TableOf(kGermanMessages));
  if (HRESULT_FACILITY(static_cast<HRESULT>(code)) == FACILITY_WIN32 && (code & 0x80000000u) != 0)
    code = HRESULT_CODE(static_cast<HRESULT>(code));
  return Lookup(*german, code);
}

std::optional<std::string> FormatMessageText(std::string_view pattern,
                                             std::span<const std::string> inserts) {
  std::vector<DWORD_PTR> values;
  values.reserve(inserts.size());
  for (const std::string& insert : inserts) {
    // Only the address is stored, so the strings must stay unchanged until Expand returns, which
    // happens within this call.
    values.push_back(reinterpret_cast<DWORD_PTR>(insert.c_str()));
  }
  return Expand(pattern, &values, false, true);
}

}  // namespace platform

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD /*language_id*/,
                     LPSTR buffer, DWORD size, va_list* arguments) {
  // The last argument marks source and plain "s" inserts as narrow; FormatMessageW passes true.
  std::optional<std::string> text =
      platform::FormatCall(flags, source, message_id, arguments, false);
  if (!text)
    return 0;
  return platform::Deliver(*text, flags, buffer, size);
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD /*language_id*/,
                     LPWSTR buffer, DWORD size, va_list* arguments) {
  std::optional<std::string> text =
      platform::FormatCall(flags, source, message_id, arguments, true);
  if (!text)
    return 0;
  // Converted before Deliver, so that size and the returned length count wide characters rather
  // than UTF-8 bytes.
  return platform::Deliver(platform::Utf8ToWide(*text), flags, buffer, size);
}
