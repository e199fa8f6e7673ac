// The `sc` commands over platform::scm.
#include "sc_command.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "platform/machine.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/private_files.h"
#include "platform/scm.h"
#include "platform/text.h"

namespace platform::scm {
namespace {

// Turns the words of an `sc` command line into calls on the service database and the service
// control functions, and prints results to `out` and failures to `err`. RunScCommand settles help
// requests first, then picks a branch by the folded command word; the branch checks its arguments
// before it touches a service. For create and config, ParseOptions gathers the options as text,
// ToChange turns them into a ConfigChange, and CreateOrConfig hands that on. Failures go through
// Fail or Usage, whose return value becomes the command's result. ScExitStatus later squeezes that
// result into what a process can return, so the functions before it work with plain Win32 codes.
constexpr int kUsageError = static_cast<int>(ERROR_INVALID_PARAMETER);

// Pairs one flag bit with the word shown for it in ControlsText.
struct CodeText {
  DWORD code;
  const char* text;
};

std::string ErrorText(DWORD code) {
  // System messages usually end in a line break. It is stripped from the end only, because Fail
  // puts the text inside a line that it ends itself.
  if (std::optional<std::string_view> text = SystemMessage(code)) {
    std::string line(*text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    return line;
  }
  return "Unknown error.";
}

// Hands the code back so that a caller can print and return in one statement. A code above the
// range of int comes out negative here, and ScExitStatus maps that to 255.
int Fail(std::ostream& err, std::string_view operation, DWORD code) {
  err << "sc: " << operation << " failed (" << code << "): " << ErrorText(code) << "\n";
  return static_cast<int>(code);
}

// Returns 87 for each bad command line, which ScExitStatus passes through unchanged. Callers use
// it for mistakes in the words typed, and Fail for errors that come back from the service
// functions.
int Usage(std::ostream& err, std::string_view problem) {
  err << "sc: " << problem << " (sc /? lists the commands, sc COMMAND /? explains one)\n";
  return kUsageError;
}

// The folders of the machine root that a command's service state lives in (run/scm, the
// services' status; Windows, the folder they start in, for `starts`). One that someone else
// owns is refused: the command fails with the refusal and shows no state, since what such a
// folder gives is theirs to make up. ERROR_SUCCESS, or the "sc: ..." line's code.
int RefusedFolders(std::string_view operation, bool starts, std::ostream& err) {
  for (const char* folder : {"run/scm", "Windows"}) {
    // Only commands that start a service depend on the folder it starts in, so a query or a stop
    // still works when just that folder is refused.
    if (!starts && std::string_view(folder) == "Windows")
      continue;
    // An empty text means the folder is accepted; otherwise the text is the reason, printed on a
    // line of its own ahead of the usual "sc: ..." line.
    std::string why = MachineFolderRefusal(MachineRoot() / folder);
    if (!why.empty()) {
      err << "wendrel: refused: " << why << "\n";
      // The result is 5, never 0, which lets callers write `if (int refused = ...)` and return it
      // directly.
      return Fail(err, operation, ERROR_ACCESS_DENIED);
    }
  }
  return ERROR_SUCCESS;
}

// The name is what a typed command is compared with; the help text starts with the usage line that
// the general list shows.
struct CommandHelp {
  std::string_view name;
  std::string_view help;
};

// Serves three uses: the help of one command, the general list in this order, and the test whether
// a command followed by a help switch exists. A new command needs an entry here as well as its
// branch in RunScCommand. Each text must contain a line break, since Help cuts its summary there.
constexpr CommandHelp kCommandHelp[] = {
    {"query", "sc query [NAME]\n  The status of the service NAME, or of every service.\n"},
    {"queryex", "sc queryex NAME\n  The status of the service NAME with its process id.\n"},
    {"qc", "sc qc NAME\n  The configuration of the service NAME.\n"},
    {"start", "sc start NAME [ARGS...]\n  Starts the service NAME with the given arguments.\n"},
    {"stop", "sc stop NAME\n  Asks the service NAME to stop.\n"},
    {"pause", "sc pause NAME\n  Asks the service NAME to pause.\n"},
    {"continue", "sc continue NAME\n  Asks the paused service NAME to continue.\n"},
    {"interrogate", "sc interrogate NAME\n  Asks the service NAME to report its status.\n"},
    {"control",
     "sc control NAME CODE\n  Sends a control: a number (128 to 255 for the service's own) or\n"
     "  stop, pause, continue, interrogate, paramchange.\n"},
    {"create",
     "sc create NAME binPath= PATH [type= own|share|interact] [start= boot|system|auto|demand|\n"
     "  disabled] [error= ignore|normal|severe|critical] [depend= A/B] [obj= ACCOUNT]\n"
     "  [displayname= TEXT] [group= TEXT]\n  Adds a service to the service database.\n"},
    {"config",
     "sc config NAME OPTION= VALUE...\n  Changes a service's configuration; the options of "
     "create.\n"},
    {"description", "sc description NAME TEXT\n  Sets the description of the service NAME.\n"},
    {"delete", "sc delete NAME\n  Removes the service NAME from the service database.\n"},
    {"boot", "sc boot\n  Starts every auto-start service of the machine root.\n"},
    {"unit",
     "sc unit NAME [INSTALL_ROOT]\n  Prints the systemd unit that starts the service NAME of "
     "this\n  machine root at boot.\n"},
};

// Describes the mapping done by ScExitStatus, so the two have to change together.
constexpr std::string_view kExitCodes =
    "Exit codes:\n"
    "  0          success\n"
    "  1 to 99    the Win32 error of that number (5 access denied, also for a folder of the\n"
    "             machine root that someone else owns; 87 bad command line)\n"
    "  151 to 199 the service errors 1051 to 1099, less 900 (160: the service does not exist,\n"
    "             156: it already runs, 162: it has not been started, 173: it exists)\n"
    "  255        another error; the \"sc: ...\" line names it with its number\n";

// An empty command name matches no entry and so gives the general help. Asking for help is a
// success: both paths return 0.
int Help(std::ostream& out, std::string_view command) {
  for (const CommandHelp& entry : kCommandHelp) {
    if (EqualsNoCase(entry.name, command)) {
      out << entry.help;
      return 0;
    }
  }
  out << "sc: the service control tool of this machine root (WENDREL_MACHINE)\n"
         "Usage: sc COMMAND [NAME] [ARGS...]; sc COMMAND /? explains one.\nCommands:\n";
  // Shows only the text before the first line break. For create, whose usage runs over several
  // lines, that is the part up to "auto|demand|".
  for (const CommandHelp& entry : kCommandHelp)
    out << "  " << entry.help.substr(0, entry.help.find('\n')) << "\n";
  out << kExitCodes;
  return 0;
}

// Compares the whole word exactly, so an argument that merely begins with one of these switches is
// not taken for a help request.
bool IsHelpSwitch(std::string_view arg) {
  return arg == "/?" || arg == "-?" || arg == "--help" || arg == "-h";
}

// Walks the table in order and joins the words of the set bits with commas. STOP (1) and SHUTDOWN
// (4) together, 5, give "STOPPABLE, ACCEPTS_SHUTDOWN". Bits without an entry add nothing, so a
// mask of 0 or of unlisted bits alone gives "NONE".
std::string ControlsText(DWORD accepted) {
  static constexpr CodeText kNames[] = {
      {SERVICE_ACCEPT_STOP, "STOPPABLE"},
      {SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSABLE"},
      {SERVICE_ACCEPT_SHUTDOWN, "ACCEPTS_SHUTDOWN"},
      {SERVICE_ACCEPT_PARAMCHANGE, "ACCEPTS_PARAMCHANGE"},
      {SERVICE_ACCEPT_NETBINDCHANGE, "ACCEPTS_NETBINDCHANGE"},
  };
  std::string text;
  for (const CodeText& name : kNames) {
    if (accepted & name.code)
      text += text.empty() ? name.text : std::string(", ") + name.text;
  }
  return text.empty() ? "NONE" : text;
}

// The longest result is "0x" with eight digits, 11 bytes with the terminator, so the buffer has
// room for any DWORD. 1060 gives "0x424".
std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Gives the number in hex without its "0x", then words for what it recognises: 0x110 becomes "110
// WIN32_OWN_PROCESS (interactive)", while a shared process, 0x20, is shown as "20" alone.
std::string TypeText(DWORD type) {
  std::string text = Hex(type).substr(2);
  // The interactive bit is masked out before comparing, because it is a flag added to the process
  // type; otherwise 0x110 would not be recognised as an own process.
  if ((type & ~SERVICE_INTERACTIVE_PROCESS) == SERVICE_WIN32_OWN_PROCESS)
    text += " WIN32_OWN_PROCESS";
  if (type & SERVICE_INTERACTIVE_PROCESS)
    text += " (interactive)";
  return text;
}

// Shared by the query commands, the controls and start, so their output has one form. The process
// id and flags are added for queryex and after a start.
void PrintStatus(std::ostream& out, const std::string& name, const ServiceStatus& status,
                 bool with_process) {
  out << "SERVICE_NAME: " << name << "\n";
  out << "TYPE : " << TypeText(status.type) << "\n";
  out << "STATE : " << status.state << " " << StateName(status.state) << "\n";
  out << "CONTROLS : " << ControlsText(status.controls_accepted) << "\n";
  out << "WIN32_EXIT_CODE : " << status.win32_exit_code << " (" << Hex(status.win32_exit_code)
      << ")\n";
  out << "SERVICE_EXIT_CODE : " << status.service_exit_code << " (" << Hex(status.service_exit_code)
      << ")\n";
  out << "CHECKPOINT : " << Hex(status.checkpoint) << "\n";
  out << "WAIT_HINT : " << Hex(status.wait_hint) << "\n";
  if (with_process) {
    out << "PID : " << status.process_id << "\n";
    out << "FLAGS : " << status.flags << "\n";
  }
}

// A word of the command line and the Win32 value it stands for. The tables of these are searched
// by word in Lookup, and kStartTypes also by value in QueryConfig.
struct Named {
  const char* name;
  DWORD value;
};
constexpr Named kStartTypes[] = {{"boot", SERVICE_BOOT_START},
                                 {"system", SERVICE_SYSTEM_START},
                                 {"auto", SERVICE_AUTO_START},
                                 {"demand", SERVICE_DEMAND_START},
                                 {"disabled", SERVICE_DISABLED}};
constexpr Named kErrorControls[] = {{"ignore", SERVICE_ERROR_IGNORE},
                                    {"normal", SERVICE_ERROR_NORMAL},
                                    {"severe", SERVICE_ERROR_SEVERE},
                                    {"critical", SERVICE_ERROR_CRITICAL}};
// Unlike the other tables, these values may be combined: ToChange ORs together the words of
// repeated type= options.
constexpr Named kTypes[] = {{"own", SERVICE_WIN32_OWN_PROCESS},
                            {"share", SERVICE_WIN32_SHARE_PROCESS},
                            {"kernel", SERVICE_KERNEL_DRIVER},
                            {"filesys", SERVICE_FILE_SYSTEM_DRIVER},
                            {"interact", SERVICE_INTERACTIVE_PROCESS}};
// Serves both the commands that are themselves a control, such as `sc stop NAME`, and the word
// form of `sc control NAME CODE`.
constexpr Named kControls[] = {{"stop", SERVICE_CONTROL_STOP},
                               {"pause", SERVICE_CONTROL_PAUSE},
                               {"continue", SERVICE_CONTROL_CONTINUE},
                               {"interrogate", SERVICE_CONTROL_INTERROGATE},
                               {"paramchange", SERVICE_CONTROL_PARAMCHANGE}};

// Taking the array by reference lets the compiler deduce its length, so one function serves tables
// of different sizes. The result is optional because 0 is a real value here: "boot" and "ignore"
// both stand for 0, and callers must test for presence, not for non-zero.
template <std::size_t N>
std::optional<DWORD> Lookup(const Named (&table)[N], std::string_view word) {
  for (const Named& entry : table) {
    if (EqualsNoCase(entry.name, word))
      return entry.value;
  }
  return std::nullopt;
}

// Accepts plain decimal digits only. Empty text, a sign, a leading space or a value too large for
// a DWORD gives nothing.
std::optional<DWORD> Number(std::string_view text) {
  DWORD value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must also reach the end of the text: "128x" stops after 128 and "0x80" after its
  // first 0, and both are refused.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The "key= value" options of create and config (also written "key=value").
struct Options {
  std::map<std::string, std::vector<std::string>> values;  // by folded key, in order given
  // Empty when all the words were read. When it is set, `values` holds just the options before the
  // bad one, and the caller must not use them.
  std::string problem;
};

// Reads from index `first` on, which skips the command and the service name. Both forms can be
// mixed: "type=" "own" "start=auto" gives type with "own" and start with "auto".
Options ParseOptions(const std::vector<std::string>& args, std::size_t first) {
  Options options;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::size_t equals = word.find('=');
    // A word that begins with '=' has no key, so it is refused like a word with no '=' at all.
    if (equals == std::string::npos || equals == 0) {
      options.problem = "option '" + word + "' is not of the form key= value";
      return options;
    }
    std::string key = FoldCase(word.substr(0, equals));
    // Only the first '=' separates, so a value may contain more of them: "binPath=x a=1" as one
    // word gives the value "x a=1".
    std::string value = word.substr(equals + 1);
    if (value.empty()) {
      if (i + 1 >= args.size()) {
        options.problem = "option '" + word + "' has no value";
        return options;
      }
      // Advancing the index consumes the next word as the value, whatever it looks like, so it is
      // not read again as an option. An empty word there is kept, which is how an empty value is
      // given.
      value = args[++i];
    }
    // Repeated keys are kept in order, since ToChange combines the values of type but takes the
    // last one of the other options it applies.
    options.values[key].push_back(value);
  }
  return options;
}

// Applies the options to a change; an empty text on failure, else the problem.
std::string ToChange(const Options& options, ConfigChange& change) {
  // Written in lower case because ParseOptions folds the keys; a capital letter here would never
  // match.
  static constexpr std::string_view kKnown[] = {
      "binpath", "type", "start", "error", "depend", "obj", "password", "displayname", "group"};
  // The keys are checked before any field is set. The map is sorted by key, so with several
  // unknown options the first in key order is named, not the first one typed.
  for (const auto& [key, values] : options.values) {
    bool known = false;
    for (std::string_view name : kKnown)
      known = known || key == name;
    if (!known)
      return "unknown option '" + key + "='";
  }
  // Gives null for an option that was not typed, which keeps that apart from one given an empty
  // value. back() has an element to return because ParseOptions adds a value whenever it creates a
  // key.
  auto last = [&](const char* key) -> const std::string* {
    auto it = options.values.find(key);
    return it == options.values.end() ? nullptr : &it->second.back();
  };
  if (auto it = options.values.find("type"); it != options.values.end()) {
    DWORD type = 0;
    // Each word adds its bits: `type= own type= interact` gives 0x10 | 0x100 = 0x110.
    for (const std::string& word : it->second) {
      std::optional<DWORD> value = Lookup(kTypes, word);
      if (!value)
        return "unknown type '" + word + "'";
      type |= *value;
    }
    // Interactive is a flag and not a process type of its own, so alone it is taken to mean an own
    // process: 0x100 becomes 0x110.
    if (type == SERVICE_INTERACTIVE_PROCESS)
      type |= SERVICE_WIN32_OWN_PROCESS;
    change.type = type;
  }
  if (const std::string* start = last("start")) {
    std::optional<DWORD> value = Lookup(kStartTypes, *start);
    if (!value)
      return "unknown start type '" + *start + "'";
    // Set only when the option was given. An unset field is how CreateOrConfig sees that a default
    // is needed.
    change.start_type = value;
  }
  if (const std::string* error = last("error")) {
    std::optional<DWORD> value = Lookup(kErrorControls, *error);
    if (!value)
      return "unknown error control '" + *error + "'";
    change.error_control = value;
  }
  if (const std::string* path = last("binpath"))
    change.image_path = *path;
  // Splits at '/'. "A/B" gives "A" from 0 to 1, then "B" from 2 to 3, and ends with start at 4,
  // past the size.
  if (const std::string* depend = last("depend")) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= depend->size()) {
      std::size_t slash = depend->find('/', start);
      if (slash == std::string::npos)
        slash = depend->size();
      // Empty pieces are dropped, so "A//B" and "A/B/" both give A and B.
      if (slash > start)
        items.push_back(depend->substr(start, slash - start));
      start = slash + 1;
    }
    // Assigned even when no item was found, so an empty depend= becomes a list that is set but
    // empty, which differs from an option that was not given.
    change.dependencies = std::move(items);
  }
  if (const std::string* account = last("obj"))
    change.account = *account;
  if (const std::string* display = last("displayname"))
    change.display_name = *display;
  if (const std::string* group = last("group"))
    change.load_order_group = *group;
  // Empty text means success: CreateOrConfig goes on only then. After a problem the change may be
  // partly filled, and the caller drops it.
  return {};
}

// Shows one named service or all of them. The folder check comes first, before any status is read.
int Query(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool ex) {
  if (int refused = RefusedFolders("QueryServiceStatus", false, err))
    return refused;
  std::vector<std::string> names;
  if (args.size() >= 2) {
    names.push_back(args[1]);
  } else if (DWORD rc = ServiceDatabase::List(names); rc != ERROR_SUCCESS) {
    return Fail(err, "EnumServicesStatus", rc);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    ServiceConfig config;
    ServiceStatus status;
    // The database is read before the status is asked for, so an unknown service fails here, and
    // the name stored in its configuration is used from then on.
    DWORD rc = ServiceDatabase::Read(names[i], config);
    if (rc == ERROR_SUCCESS)
      rc = QueryStatus(config.name, status);
    // The first failure ends the command, even in the middle of a list; the services already
    // printed stay on `out`.
    if (rc != ERROR_SUCCESS)
      return Fail(err, args.size() >= 2 ? "OpenService" : "QueryServiceStatus", rc);
    if (i > 0)
      out << "\n";
    PrintStatus(out, config.name, status, ex);
  }
  return 0;
}

// Works from the stored configuration alone and does not ask for the service's status.
int QueryConfig(const std::string& name, std::ostream& out, std::ostream& err) {
  ServiceConfig config;
  if (DWORD rc = ServiceDatabase::Read(name, config); rc != ERROR_SUCCESS)
    return Fail(err, "OpenService", rc);
  // The number is always shown and the word added when the table has one: 2 becomes "2 auto".
  std::string start = std::to_string(config.start_type);
  for (const Named& entry : kStartTypes) {
    if (entry.value == config.start_type)
      start += std::string(" ") + entry.name;
  }
  // Joined with '/', the form that the depend= option takes.
  std::string dependencies;
  for (const std::string& dependency : config.dependencies)
    dependencies += (dependencies.empty() ? "" : "/") + dependency;
  out << "SERVICE_NAME: " << config.name << "\n";
  out << "TYPE : " << TypeText(config.type) << "\n";
  out << "START_TYPE : " << start << "\n";
  out << "ERROR_CONTROL : " << config.error_control << "\n";
  out << "BINARY_PATH_NAME : " << config.image_path << "\n";
  out << "LOAD_ORDER_GROUP : " << config.load_order_group << "\n";
  out << "DISPLAY_NAME : " << (config.display_name.empty() ? config.name : config.display_name)
      << "\n";
  out << "DESCRIPTION : " << config.description << "\n";
  out << "DEPENDENCIES : " << dependencies << "\n";
  out << "SERVICE_START_NAME : " << config.account << "\n";
  if (config.marked_for_delete)
    out << "MARKED_FOR_DELETE : yes\n";
  return 0;
}

// Both commands share the parsing, and every usage check is done before the database call, so a
// mistyped option changes nothing.
int CreateOrConfig(const std::vector<std::string>& args, bool create, std::ostream& out,
                   std::ostream& err) {
  if (args.size() < 2)
    return Usage(err, "no service name");
  Options options = ParseOptions(args, 2);
  if (!options.problem.empty())
    return Usage(err, options.problem);
  ConfigChange change;
  if (std::string problem = ToChange(options, change); !problem.empty())
    return Usage(err, problem);
  if (create) {
    if (!change.image_path)
      return Usage(err, "create needs binPath=");
    ServiceConfig config;
    config.name = args[1];
    // These defaults apply to create only: an own process, started on demand, with normal error
    // control, under LocalSystem, displayed by its own name.
    config.type = change.type.value_or(SERVICE_WIN32_OWN_PROCESS);
    config.start_type = change.start_type.value_or(SERVICE_DEMAND_START);
    config.error_control = change.error_control.value_or(SERVICE_ERROR_NORMAL);
    config.image_path = *change.image_path;
    config.load_order_group = change.load_order_group.value_or("");
    config.dependencies = change.dependencies.value_or(std::vector<std::string>{});
    config.account = change.account.value_or("LocalSystem");
    config.display_name = change.display_name.value_or(args[1]);
    if (DWORD rc = ServiceDatabase::Create(config); rc != ERROR_SUCCESS)
      return Fail(err, "CreateService", rc);
    out << "CreateService SUCCESS\n";
    return 0;
  }
  // Without an option the change would carry no field. Create needs no such test, as it has
  // already insisted on binPath=.
  if (options.values.empty())
    return Usage(err, "config needs an option");
  if (DWORD rc = ServiceDatabase::ChangeConfig(args[1], change); rc != ERROR_SUCCESS)
    return Fail(err, "ChangeServiceConfig", rc);
  out << "ChangeServiceConfig SUCCESS\n";
  return 0;
}

// Sends the control and prints the status that came back with it, without asking a second time.
int SendControl(const std::string& name, DWORD control, std::ostream& out, std::ostream& err) {
  if (int refused = RefusedFolders("ControlService", false, err))
    return refused;
  ServiceStatus status;
  if (DWORD rc = Control(name, control, status); rc != ERROR_SUCCESS)
    return Fail(err, "ControlService", rc);
  ServiceConfig config;
  // Read only for the stored name. Its result is not checked because the control has already
  // succeeded; if the read leaves no name, the one typed is printed.
  ServiceDatabase::Read(name, config);
  PrintStatus(out, config.name.empty() ? name : config.name, status, false);
  return 0;
}

// Reports every service that StartAutoServices returns; one failure does not hide the results
// after it.
int Boot(std::ostream& out, std::ostream& err) {
  if (int refused = RefusedFolders("StartService", true, err))
    return refused;
  int result = 0;
  for (const BootResult& started : StartAutoServices()) {
    if (started.error == ERROR_SUCCESS) {
      out << started.name << ": started\n";
    } else {
      int code = Fail(err, "StartService " + started.name, started.error);
      // The first failure decides the result. If one service fails with 1053 and a later one with
      // 2, both lines are printed and the command returns 1053.
      if (result == 0)
        result = code;
    }
  }
  return result;
}

int Unit(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The counts include the command word itself: two words without an installation root, three with
  // one.
  if (args.size() < 2 || args.size() > 3)
    return Usage(err, "unit needs a service name");
  ServiceConfig config;
  if (DWORD rc = ServiceDatabase::Read(args[1], config); rc != ERROR_SUCCESS)
    return Fail(err, "OpenService", rc);
  std::filesystem::path root;
  if (args.size() == 3) {
    root = args[2];
  } else {
    // This program lies in the installation's platform folder.
    root = std::filesystem::path(ModuleFilePath(nullptr)).parent_path().parent_path();
  }
  // A relative installation root is made absolute against the current folder, since the unit is
  // used later from elsewhere. The text goes to `out` and no file is written here.
  out << "# " << SystemdUnitName(config.name) << "\n"
      << SystemdUnitText(config, std::filesystem::absolute(root), MachineRoot());
  return 0;
}

}  // namespace

// Without the mapping the system would keep just the low 8 bits: 1060 would show as 36, and 1280,
// a multiple of 256, as 0, which reads as success. Negative results, which Fail gives for very
// large codes, fall through to 255.
int ScExitStatus(int result) {
  if (result >= 0 && result <= 99)
    return result;
  if (result >= 1051 && result <= 1099)
    return result - 900;
  return 255;
}

// The order matters: empty input first, because the code after it reads args[0], then help
// switches, then the commands, with the unknown command as the last case.
int RunScCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty())
    return Usage(err, "no command");
  if (IsHelpSwitch(args[0]))
    return Help(out, "");
  // Service start arguments are the service's own: "sc start NAME /?" passes "/?" on.
  bool start = EqualsNoCase(args[0], "start");
  // For start, only the word after the command is searched, so `sc start /?` still gives help. The
  // min keeps the range valid when start stands alone: it is then empty.
  if (std::any_of(args.begin() + 1,
                  args.begin() + (start ? std::min<std::size_t>(args.size(), 2) : args.size()),
                  [](const std::string& arg) { return IsHelpSwitch(arg); })) {
    bool known = false;
    for (const CommandHelp& entry : kCommandHelp)
      known = known || EqualsNoCase(entry.name, args[0]);
    // The name is checked first because Help would answer an unknown one with the general text and
    // success; `sc foo /?` is a usage error instead.
    return known ? Help(out, args[0]) : Usage(err, "unknown command '" + args[0] + "'");
  }
  std::string command = FoldCase(args[0]);
  // Counts all the words, the command included, so needs_name(2) means exactly one argument.
  auto needs_name = [&](std::size_t count) { return args.size() == count; };
  if (command == "query")
    return args.size() <= 2 ? Query(args, out, err, false) : Usage(err, "query takes one name");
  if (command == "queryex")
    return needs_name(2) ? Query(args, out, err, true) : Usage(err, "queryex needs a name");
  if (command == "qc")
    return needs_name(2) ? QueryConfig(args[1], out, err) : Usage(err, "qc needs a name");
  if (command == "create" || command == "config")
    return CreateOrConfig(args, command == "create", out, err);
  if (command == "description") {
    if (args.size() != 3)
      return Usage(err, "description needs a name and a text");
    // Only the description is set, so this change carries no other field. It goes through the same
    // database call as config.
    ConfigChange change;
    change.description = args[2];
    if (DWORD rc = ServiceDatabase::ChangeConfig(args[1], change); rc != ERROR_SUCCESS)
      return Fail(err, "ChangeServiceConfig2", rc);
    out << "ChangeServiceConfig2 SUCCESS\n";
    return 0;
  }
  if (command == "delete") {
    if (!needs_name(2))
      return Usage(err, "delete needs a name");
    if (int refused = RefusedFolders("DeleteService", false, err))
      return refused;
    if (DWORD rc = ServiceDatabase::Delete(args[1]); rc != ERROR_SUCCESS)
      return Fail(err, "DeleteService", rc);
    out << "DeleteService SUCCESS\n";
    return 0;
  }
  if (command == "start") {
    if (args.size() < 2)
      return Usage(err, "start needs a name");
    // Passes true, as Boot does, so the folder the service starts in is checked as well.
    if (int refused = RefusedFolders("StartService", true, err))
      return refused;
    // Everything after the name is handed on as typed, switches included. The size check above
    // makes begin() + 2 valid; with no further words the list is empty.
    std::vector<std::string> start_args(args.begin() + 2, args.end());
    if (DWORD rc = Start(args[1], start_args); rc != ERROR_SUCCESS)
      return Fail(err, "StartService", rc);
    ServiceStatus status;
    ServiceConfig config;
    // The status is an extra once the start has succeeded: if it cannot be read, nothing is
    // printed and the command still returns 0.
    if (ServiceDatabase::Read(args[1], config) == ERROR_SUCCESS &&
        QueryStatus(config.name, status) == ERROR_SUCCESS)
      PrintStatus(out, config.name, status, true);
    return 0;
  }
  // Covers stop, pause, continue and interrogate as commands of their own. Paramchange is
  // excluded, so it can be sent only through `sc control`.
  if (std::optional<DWORD> control = Lookup(kControls, command);
      control && command != "paramchange") {
    if (!needs_name(2))
      return Usage(err, command + " needs a name");
    return SendControl(args[1], *control, out, err);
  }
  if (command == "control") {
    if (!needs_name(3))
      return Usage(err, "control needs a name and a code");
    // A number is tried first, then a word: "200" is passed on as 200, and "stop" fails as a
    // number and is found in the table.
    std::optional<DWORD> code = Number(args[2]);
    if (!code)
      code = Lookup(kControls, args[2]);
    if (!code)
      return Usage(err, "unknown control '" + args[2] + "'");
    return SendControl(args[1], *code, out, err);
  }
  if (command == "boot")
    return needs_name(1) ? Boot(out, err) : Usage(err, "boot takes no argument");
  if (command == "unit")
    return Unit(args, out, err);
  return Usage(err, "unknown command '" + args[0] + "'");
}

}  // namespace platform::scm
