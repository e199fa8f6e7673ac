// The `reg` commands over platform::registry::Key. Nothing here prompts: where an interactive
// tool would ask before overwriting or deleting, /f (or /y for files) is required instead.
#include "reg_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>

#include "platform/registry.h"
#include "platform/registry_file.h"
#include "platform/text.h"

namespace platform::registry {
namespace {

// Turns a `reg` argument list into registry calls and an exit code. RunRegCommand picks the
// command from a table, ParseOptions checks the switches against that entry and fills one Options,
// and the chosen command function resolves the key text, does the work and writes its results to
// the stream it is given. Errors travel as a thrown Failure, which RunRegCommand alone catches and
// prints. The commands validate their syntax before touching the registry, and text and value
// bytes are converted by ParseData in one direction and DataText in the other.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  reg query KEY [/v NAME | /ve] [/s] [/t TYPE]\n"
    "  reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  reg delete KEY [/v NAME | /ve | /va] /f\n"
    "  reg export KEY FILE [/y]\n"
    "  reg import FILE\n"
    "  reg COMMAND /?   shows the help of one command\n"
    "KEY begins with HKLM, HKCU, HKCR, HKU or HKCC (or the long names).\n"
    "TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE.\n"
    "REG_MULTI_SZ items are separated by \\0 unless /s names another character.\n"
    "Exit codes: 0 success, 1 failure (one \"ERROR:\" line says why).\n";

// One command: its name, the switches it honours and its help text. A switch that a command
// does not honour is refused, never accepted and ignored.
struct CommandHelp {
  std::string_view name;
  // Names without the leading '/' or '-'. The list refers to an array that lives as long as the
  // table entry initialised with it, so do not assign a temporary list to this member later.
  // ParseOptions checks arguments of at most three characters against it, so a switch name longer
  // than two letters needs that limit raised too.
  std::initializer_list<std::string_view> switches;
  std::string_view help;
};

const CommandHelp kCommands[] = {
    {"query",
     {"v", "ve", "s", "t"},
     "reg query KEY [/v NAME | /ve] [/s] [/t TYPE]\n"
     "  Lists the values and sub-keys of KEY.\n"
     "  /v NAME   only the value NAME      /ve  only the default value\n"
     "  /s        every key below KEY      /t TYPE  only values of that type\n"},
    {"add",
     {"v", "ve", "t", "s", "d", "f"},
     "reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
     "  Creates KEY and sets a value (REG_SZ unless /t names another type).\n"
     "  /v NAME   the value's name         /ve  the default value\n"
     "  /t TYPE   its type                 /s C  the separator of REG_MULTI_SZ items\n"
     "  /d DATA   its data                 /f   overwrite an existing value\n"},
    {"delete",
     {"v", "ve", "va", "f"},
     "reg delete KEY [/v NAME | /ve | /va] /f\n"
     "  Deletes KEY with everything below it, or one value, or all values of KEY.\n"
     "  /v NAME   the value NAME           /ve  the default value\n"
     "  /va       every value of KEY       /f   required: this tool does not ask\n"},
    {"export",
     {"y"},
     "reg export KEY FILE [/y]\n"
     "  Writes KEY and everything below it into FILE as registry text.\n"
     "  /y        overwrite FILE when it exists\n"},
    {"import",
     {},
     "reg import FILE\n"
     "  Applies the registry text of FILE (as written by export), all of it or nothing.\n"},
};

// Ignores case, so "QUERY" finds "query". The pointer goes into the static table and stays valid;
// null means an unknown command.
const CommandHelp* FindCommand(std::string_view name) {
  for (const CommandHelp& command : kCommands) {
    if (EqualsNoCase(command.name, name))
      return &command;
  }
  return nullptr;
}

bool IsHelpSwitch(std::string_view arg) {
  return arg == "/?" || arg == "-?" || arg == "--help";
}

// Thrown to abandon a command. The message carries neither the "ERROR: " prefix nor a newline,
// because RunRegCommand adds both.
struct Failure {
  std::string message;
};

// The parsed switches of whichever command runs. Fields of switches the command does not honour
// keep their defaults, since ParseOptions refuses those switches.
struct Options {
  std::vector<std::string> positional;
  // An empty optional means no value was named, which differs from "": query then shows all values
  // and delete removes the whole key.
  std::optional<std::string> value_name;  // /v NAME, or "" for /ve
  bool all_values = false;                // /va
  bool recurse = false;                   // /s in query
  std::optional<std::string> separator;   // /s in add
  // Still the text as typed; Query and Add convert it with ParseType and reject unknown names.
  std::optional<std::string> type;
  // Present but empty still counts as given: in add, /d "" sets a value, while leaving /d out may
  // set none.
  std::optional<std::string> data;
  bool force = false;
  bool overwrite_file = false;
};

// The size test comes first, so arg[0] is never read from an empty string, and "/v" cannot match a
// longer switch such as "/ve".
bool IsSwitch(const std::string& arg, std::string_view name) {
  return arg.size() == name.size() + 1 && (arg[0] == '/' || arg[0] == '-') &&
         EqualsNoCase(std::string_view(arg).substr(1), name);
}

std::string ErrorText(LONG rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND:
      return "The registry key or value does not exist.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_PARAMETER:
      return "A key or value name is not valid (too long, or empty).";
    case ERROR_KEY_DELETED:
      return "The key was deleted meanwhile.";
    default:
      return "The registry operation failed with error " + std::to_string(rc) + ".";
  }
}

// Turns a status code into a Failure, so callers can run registry calls in sequence without
// testing each result. Steps that succeeded before the failing one are not undone.
void Check(LONG rc) {
  if (rc != ERROR_SUCCESS)
    throw Failure{ErrorText(rc)};
}

// Walks the arguments after the command name. Each one is either a switch, which may consume the
// argument after it, or a positional text; how many positionals are right is left to the command
// functions.
Options ParseOptions(const std::vector<std::string>& args, const CommandHelp& command) {
  Options options;
  bool add_command = command.name == "add";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Short switches only: longer texts that begin with '/' are file paths.
    if (arg.size() > 1 && arg.size() <= 3 && (arg[0] == '/' || arg[0] == '-') &&
        arg.find('/', 1) == std::string::npos) {
      // With three characters as the limit, "/x" is refused as an unknown switch, while "/tmp"
      // passes through as a positional argument.
      std::string_view name = std::string_view(arg).substr(1);
      bool honoured = false;
      for (std::string_view known : command.switches)
        honoured = honoured || EqualsNoCase(known, name);
      if (!honoured)
        throw Failure{"Invalid syntax: reg " + std::string(command.name) + " does not take " + arg +
                      " (reg " + std::string(command.name) + " /? lists its switches)."};
    }
    // Takes the following argument verbatim, even when it looks like a switch: "/d /f" makes the
    // data "/f" and does not set force. `arg` was bound before i moves on, so the error still
    // names the switch.
    auto next = [&](std::string_view what) -> std::string {
      if (i + 1 >= args.size())
        throw Failure{"Invalid syntax: " + arg + " needs " + std::string(what) + "."};
      return args[++i];
    };
    if (IsSwitch(arg, "v")) {
      if (options.value_name)
        throw Failure{"Invalid syntax: more than one value name."};
      options.value_name = next("a value name");
    } else if (IsSwitch(arg, "ve")) {
      if (options.value_name)
        throw Failure{"Invalid syntax: more than one value name."};
      options.value_name = "";
    } else if (IsSwitch(arg, "va")) {
      if (options.all_values)
        throw Failure{"Invalid syntax: /va given twice."};
      options.all_values = true;
    } else if (IsSwitch(arg, "s")) {
      // The same letter has two meanings: in add it takes a separator, in query it stands alone
      // and asks for recursion.
      if (add_command) {
        options.separator = next("a separator");
        // Add later reads the first character without a check, so an empty separator has to be
        // refused here.
        if (options.separator->size() != 1)
          throw Failure{"Invalid syntax: the separator must be one character."};
      } else {
        options.recurse = true;
      }
    } else if (IsSwitch(arg, "t")) {
      if (options.type)
        throw Failure{"Invalid syntax: more than one type."};
      options.type = next("a type");
    } else if (IsSwitch(arg, "d")) {
      options.data = next("data");
    } else if (IsSwitch(arg, "f")) {
      options.force = true;
    } else if (IsSwitch(arg, "y")) {
      options.overwrite_file = true;
    } else {
      options.positional.push_back(arg);
    }
  }
  return options;
}

struct KeyName {
  Root root;
  std::string sub_key;  // without leading or trailing separators
  std::string display;  // long root name and sub-key, as shown
};

// Splits a key text into root and sub-key and builds the name shown to the user. A sub-key left
// empty stands for the root itself, which Delete relies on to refuse deleting a root.
KeyName ParseKey(const std::string& text) {
  KeyName name;
  if (!ParseKeyPath(text, name.root, name.sub_key))
    throw Failure{"Invalid key name: " + text +
                  " (it must begin with HKLM, HKCU, HKCR, HKU or HKCC)."};
  // Separators at both ends are dropped so that the display name, and the sub-key names QueryKey
  // appends to it, do not get doubled backslashes.
  while (!name.sub_key.empty() && name.sub_key.back() == '\\')
    name.sub_key.pop_back();
  while (!name.sub_key.empty() && name.sub_key.front() == '\\')
    name.sub_key.erase(0, 1);
  name.display = std::string(RootName(name.root));
  if (!name.sub_key.empty())
    name.display += "\\" + name.sub_key;
  return name;
}

// Opens an existing key and throws when that fails. Add does not use it, because it must create
// the key when it is missing.
Key OpenKey(const KeyName& name, REGSAM access) {
  Key root, key;
  Check(Key::OpenRoot(name.root, root));
  Check(root.Open(name.sub_key, access, key));
  return key;
}

std::string TypeName(DWORD type) {
  // Indexed by the numeric type, so the order must follow the REG_ constants from REG_NONE = 0 to
  // REG_QWORD = 11. Types past the end are shown as a number: 12 becomes "REG_0xC".
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  if (type < std::size(kNames))
    return kNames[type];
  char text[32];
  std::snprintf(text, sizeof(text), "REG_0x%X", static_cast<unsigned>(type));
  return text;
}

// Two digits per byte, high half first: the bytes 0A FF give "0AFF", a form ParseData reads back
// for REG_BINARY.
std::string HexDigits(const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (BYTE b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Renders data by its type but does not trust its size: a REG_DWORD that is not 4 bytes, or a
// REG_QWORD that is not 8, falls through to the plain hex digits.
std::string DataText(const Value& value) {
  std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  char number[32];
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Cuts at the first NUL. Without one, find returns npos and substr keeps the whole text.
      return std::string(text.substr(0, text.find('\0')));
    case REG_MULTI_SZ: {
      std::string out;
      std::size_t start = 0;
      // Joins the items with the two characters "\0", which ParseData splits on by default: the
      // bytes of "a", NUL, "b", NUL, NUL print as a\0b. A last item without its NUL runs to the
      // end of the data.
      while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos)
          end = text.size();
        if (end == start)
          break;  // the empty text that ends the list
        if (!out.empty())
          out += "\\0";
        out += text.substr(start, end - start);
        start = end + 1;
      }
      return out;
    }
    case REG_DWORD:
      if (value.data.size() == 4) {
        DWORD v;
        // Copied rather than read through a cast pointer, as the byte buffer promises no DWORD
        // object or alignment.
        std::memcpy(&v, value.data.data(), 4);
        std::snprintf(number, sizeof(number), "0x%x", static_cast<unsigned>(v));
        return number;
      }
      break;
    case REG_QWORD:
      if (value.data.size() == 8) {
        QWORD v;
        std::memcpy(&v, value.data.data(), 8);
        std::snprintf(number, sizeof(number), "0x%llx", static_cast<unsigned long long>(v));
        return number;
      }
      break;
    default:
      break;
  }
  return HexDigits(value.data);
}

void PrintValue(const Value& value, std::ostream& out) {
  out << "    " << (value.name.empty() ? "(Default)" : value.name) << "    " << TypeName(value.type)
      << "    " << DataText(value) << "\n";
}

// Prints the blocks of `key` (and below, with `recurse`); returns how many values matched.
// A filter (/v, /ve or /t) shows only the keys that hold a matching value.
std::size_t QueryKey(const Key& key, const std::string& display, const Options& options,
                     std::optional<DWORD> type_filter, std::ostream& out) {
  std::vector<Value> values;
  Check(key.Values(values));
  std::vector<Value> shown;
  for (Value& value : values) {
    if ((!options.value_name || EqualsNoCase(value.name, *options.value_name)) &&
        (!type_filter || value.type == *type_filter))
      shown.push_back(std::move(value));
  }
  std::vector<std::string> names;
  // Values and sub-key names are both fetched before anything is printed, so a failure in either
  // leaves no half-written block for this key.
  Check(key.SubKeyNames(names));
  std::size_t matches = shown.size();
  bool filtered = options.value_name || type_filter;
  if (!filtered || !shown.empty()) {
    out << display << "\n";
    for (const Value& value : shown)
      PrintValue(value, out);
    out << "\n";
    // Sub-keys are listed by name just for a plain query. With /s they get blocks of their own
    // below, and with a filter they would not be matches.
    if (!options.recurse && !filtered) {
      for (const std::string& name : names)
        out << display << "\\" << name << "\n";
      if (!names.empty())
        out << "\n";
    }
  }
  if (options.recurse) {
    // Goes depth first and keeps the parent key open meanwhile. A sub-key that cannot be opened
    // ends the whole query, with the blocks already written left in the output.
    for (const std::string& name : names) {
      Key sub;
      Check(key.Open(name, KEY_READ, sub));
      matches += QueryKey(sub, display + "\\" + name, options, type_filter, out);
    }
  }
  return matches;
}

// Declared ahead because Query needs it before its definition. An unknown name yields an empty
// optional, not a Failure, so the caller words the error.
std::optional<DWORD> ParseType(const std::string& text);

int Query(const Options& options, std::ostream& out) {
  if (options.positional.size() != 1)
    throw Failure{"Invalid syntax: reg query KEY [/v NAME | /ve] [/s] [/t TYPE]."};
  KeyName name = ParseKey(options.positional[0]);
  std::optional<DWORD> type_filter;
  if (options.type) {
    type_filter = ParseType(*options.type);
    if (!type_filter)
      throw Failure{"Unknown type " + *options.type + "."};
  }
  Key key = OpenKey(name, KEY_READ);
  std::size_t matches = QueryKey(key, name.display, options, type_filter, out);
  // A named value that matches nowhere is an error, also when /t ruled it out. A /t filter alone
  // that matches nothing prints nothing and succeeds.
  if (options.value_name && matches == 0)
    Check(ERROR_FILE_NOT_FOUND);
  return 0;
}

std::optional<DWORD> ParseType(const std::string& text) {
  struct Entry {
    std::string_view name;
    DWORD type;
  };
  static const Entry kTypes[] = {
      {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
      {"REG_DWORD", REG_DWORD}, {"REG_QWORD", REG_QWORD},         {"REG_BINARY", REG_BINARY},
      {"REG_NONE", REG_NONE}};
  for (const Entry& entry : kTypes) {
    if (EqualsNoCase(text, entry.name))
      return entry.type;
  }
  return std::nullopt;
}

// Parses decimal or 0x-prefixed hex and throws on empty text, signs, stray characters or a result
// above max. "0x" alone is too short to count as hex and fails on its 'x'.
ULONGLONG ParseNumber(const std::string& text, ULONGLONG max, std::string_view type) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string_view digits = std::string_view(text).substr(hex ? 2 : 0);
  bool ok = !digits.empty();
  ULONGLONG value = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')          ? c - '0'
            : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                            : -1;
    ULONGLONG base = hex ? 16 : 10;
    // Tests the limit before multiplying, so value cannot wrap even when max is the largest
    // ULONGLONG. With max 4294967295 and value 429496729, digit 5 passes because 4294967290 / 10
    // is 429496729, while digit 6 gives 429496728 and is refused.
    if (d < 0 || value > (max - static_cast<ULONGLONG>(d)) / base) {
      ok = false;
      break;
    }
    value = value * base + static_cast<ULONGLONG>(d);
  }
  if (!ok)
    throw Failure{"Invalid " + std::string(type) + " data: " + text + " (decimal or 0x hex)."};
  return value;
}

// Builds the exact bytes to store, or throws. A separator of '\0' means none was given and selects
// the two-character form; the other types ignore it.
std::vector<BYTE> ParseData(DWORD type, const std::string& text, char separator) {
  std::vector<BYTE> data;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      data.assign(text.begin(), text.end());
      data.push_back(0);
      return data;
    case REG_MULTI_SZ: {
      // Items are separated by the two characters "\0", or by the /s character.
      std::vector<std::string> items;
      std::string item;
      for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t width = 0;  // of the separator at i
        if (separator != '\0') {
          width = text[i] == separator ? 1 : 0;
        } else {
          width = text.compare(i, 2, "\\0") == 0 ? 2 : 0;
        }
        if (width == 0) {
          item += text[i];
          continue;
        }
        items.push_back(std::move(item));
        // A moved-from string has no specified content, so it must be cleared before the next item
        // collects characters.
        item.clear();
        // The loop adds one itself, so a two-character separator needs one extra step to skip its
        // '0'.
        i += width - 1;
      }
      // A trailing separator adds no item: "a\0" gives just "a". Empty text gives one empty item,
      // which the next step turns into an empty list.
      if (!item.empty() || items.empty())
        items.push_back(std::move(item));
      if (items.size() == 1 && items[0].empty())
        items.clear();
      for (const std::string& one : items) {
        // An empty item would read as the end of the list and hide those after it, so "a\0\0b" is
        // refused.
        if (one.empty())
          throw Failure{"REG_MULTI_SZ items cannot be empty."};
        data.insert(data.end(), one.begin(), one.end());
        data.push_back(0);
      }
      // The extra NUL closes the list: a\0b is stored as 61 00 62 00 00, and an empty list as a
      // single 00.
      data.push_back(0);
      return data;
    }
    case REG_DWORD: {
      DWORD v =
          static_cast<DWORD>(text.empty() ? 0 : ParseNumber(text, 0xFFFFFFFFull, "REG_DWORD"));
      data.resize(4);
      std::memcpy(data.data(), &v, 4);
      return data;
    }
    case REG_QWORD: {
      QWORD v = text.empty() ? 0 : ParseNumber(text, ~0ull, "REG_QWORD");
      data.resize(8);
      std::memcpy(data.data(), &v, 8);
      return data;
    }
    // Reached for REG_BINARY and REG_NONE among the types ParseType knows. Empty text gives no
    // bytes; "0aFF" gives 0A FF.
    default: {
      if (text.size() % 2 != 0)
        throw Failure{"Binary data needs an even number of hex digits."};
      for (std::size_t i = 0; i < text.size(); i += 2) {
        auto digit = [&](char c) {
          if (c >= '0' && c <= '9')
            return c - '0';
          if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
          if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
          throw Failure{"Binary data must be hex digits: " + text + "."};
        };
        data.push_back(static_cast<BYTE>(digit(text[i]) * 16 + digit(text[i + 1])));
      }
      return data;
    }
  }
}

int Add(const Options& options, std::ostream& out) {
  if (options.positional.size() != 1)
    throw Failure{"Invalid syntax: reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]."};
  KeyName name = ParseKey(options.positional[0]);
  DWORD type = REG_SZ;
  if (options.type) {
    std::optional<DWORD> parsed = ParseType(*options.type);
    if (!parsed)
      throw Failure{"Unknown type " + *options.type + "."};
    type = *parsed;
  }
  // Data and check everything before the key is created.
  std::optional<std::string> value_name = options.value_name;
  // A type or data without a name is meant for the default value. With none of /v, /ve, /t and /d,
  // add creates the key and sets nothing.
  if (!value_name && (options.type || options.data))
    value_name = "";
  std::vector<BYTE> data;
  if (value_name) {
    char separator = options.separator ? (*options.separator)[0] : '\0';
    data = ParseData(type, options.data.value_or(""), separator);
  }
  Key root, key;
  Check(Key::OpenRoot(name.root, root));
  Check(root.Create(name.sub_key, KEY_READ | KEY_WRITE, key));
  if (value_name) {
    DWORD old_type = 0, old_size = 0;
    // Any result but success, such as a missing value, goes on to SetValue, whose own status is
    // checked.
    if (!options.force && key.QueryValueType(*value_name, old_type, old_size) == ERROR_SUCCESS)
      throw Failure{"The value exists; add /f to overwrite it."};
    Check(key.SetValue(*value_name, type, data));
  }
  out << "The operation completed successfully.\n";
  return 0;
}

// Removes one value, all values, or the key with its whole tree. The tree is what goes when no
// value switch is given, so the checks on conflicting switches and /f come before any key is
// opened.
int Delete(const Options& options, std::ostream& out) {
  if (options.positional.size() != 1)
    throw Failure{"Invalid syntax: reg delete KEY [/v NAME | /ve | /va] /f."};
  KeyName name = ParseKey(options.positional[0]);
  if (options.value_name && options.all_values)
    throw Failure{"Invalid syntax: /v or /ve and /va exclude each other."};
  if (!options.force)
    throw Failure{"Deleting needs /f (this tool does not ask)."};
  if (options.value_name || options.all_values) {
    Key key = OpenKey(name, KEY_READ | KEY_SET_VALUE);
    if (options.value_name) {
      Check(key.DeleteValue(*options.value_name));
    } else {
      // The names are collected first, so deleting does not disturb the enumeration. A failure
      // midway leaves the earlier values deleted.
      std::vector<Value> values;
      Check(key.Values(values));
      for (const Value& value : values)
        Check(key.DeleteValue(value.name));
    }
  } else {
    // Applies to deleting the key itself; the value switches are accepted on a root.
    if (name.sub_key.empty())
      throw Failure{"A root key cannot be deleted."};
    Key root;
    Check(Key::OpenRoot(name.root, root));
    Check(root.DeleteTree(name.sub_key));
  }
  out << "The operation completed successfully.\n";
  return 0;
}

int Export(const Options& options, std::ostream& out) {
  if (options.positional.size() != 2)
    throw Failure{"Invalid syntax: reg export KEY FILE [/y]."};
  KeyName name = ParseKey(options.positional[0]);
  const std::string& file = options.positional[1];
  Key key = OpenKey(name, KEY_READ);
  std::string text;
  // The whole text is built in memory before the file is opened, because opening truncates it: a
  // failed export leaves an existing file as it was.
  Check(ExportRegText(key, name.display, text));
  std::error_code ec;
  // The error_code overload does not throw. If the lookup itself fails it returns false, and
  // opening the file then decides.
  if (!options.overwrite_file && std::filesystem::exists(file, ec))
    throw Failure{"The file " + file + " exists; add /y to overwrite it."};
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so it has to precede the test for a late write error to be
  // noticed.
  stream.close();
  if (!stream)
    throw Failure{"Cannot write " + file + ": " + std::strerror(errno) + "."};
  out << "The operation completed successfully.\n";
  return 0;
}

int Import(const Options& options, std::ostream& out) {
  if (options.positional.size() != 1)
    throw Failure{"Invalid syntax: reg import FILE."};
  const std::string& file = options.positional[0];
  std::ifstream stream(file, std::ios::binary);
  if (!stream)
    throw Failure{"Cannot open " + file + ": " + std::strerror(errno) + "."};
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad())
    throw Failure{"Cannot read " + file + "."};
  std::string error;
  LONG rc = ImportRegText(bytes, error);
  if (rc != ERROR_SUCCESS) {
    // For malformed text the message is the file name followed by the importer's own description;
    // for other codes that description is followed by the meaning of the status.
    if (rc == ERROR_BAD_FORMAT)
      throw Failure{file + ", " + error + "."};
    throw Failure{error + ": " + ErrorText(rc)};
  }
  out << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

// Expects args to start with the command name, not the program name. Returns 0 or 1; exceptions
// other than Failure pass through to the caller.
int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && IsHelpSwitch(args[0])) {
    out << kUsage;
    return 0;
  }
  try {
    if (args.empty())
      throw Failure{"Invalid syntax: no command (reg /? lists them)."};
    const CommandHelp* command = FindCommand(args[0]);
    if (!command)
      throw Failure{"Invalid syntax: unknown command " + args[0] + " (reg /? lists them)."};
    // Looked for before the switches are parsed, so help wins even beside invalid ones, and also
    // when "/?" stands where a switch's value would be.
    if (std::any_of(args.begin() + 1, args.end(), IsHelpSwitch)) {
      out << command->help;
      return 0;
    }
    Options options = ParseOptions(args, *command);
    // An exact comparison is enough, since the name comes from the table and not from the user.
    if (command->name == "query")
      return Query(options, out);
    if (command->name == "add")
      return Add(options, out);
    if (command->name == "delete")
      return Delete(options, out);
    if (command->name == "export")
      return Export(options, out);
    // Import is what remains after the other names, so a command added to the table needs its own
    // branch above or it would run as an import.
    return Import(options, out);
  } catch (const Failure& failure) {
    // Output already produced, such as the first blocks of a recursive query, is pushed out before
    // the error line.
    out.flush();
    err << "ERROR: " << failure.message << "\n";
    return 1;
  }
}

}  // namespace platform::registry
