// Switching tracing on: from the registry, from the process command line or from parameters,
// or by attaching to the program's trace object through its exported gg_ptrc.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/time.h"
#include "platform/version.h"
#include "trace/CCVeskTrace.h"
#include "trace_text.h"

namespace {

// Longest key path accepted: 259 characters pass, 260 are refused. The full path is measured,
// after placeholders are filled in.
constexpr std::size_t kMaxKeyPath = 259;
// TraceFile holds at most 259 characters; UTF-8 needs up to four bytes for one.
constexpr DWORD kMaxFileValueBytes = 260 * 4;

void PresentOnStderr(const char* caption, const char* text) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
}

// One presenter serves all trace objects that share this copy of the code. It is atomic because it
// may be replaced while another thread is showing a text.
std::atomic<CCVeskTrace::InfoPresenter> g_presenter{&PresentOnStderr};

// A key of the registry opened for reading, closed on every path.
class ReadKey {
 public:
  explicit ReadKey(const std::string& path) {
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) {
      // A null key is how open() and the destructor know that there is nothing to read or close.
      key_ = nullptr;
    }
  }
  ~ReadKey() {
    if (key_ != nullptr)
      RegCloseKey(key_);
  }
  // A copy would close the same key a second time.
  ReadKey(const ReadKey&) = delete;
  ReadKey& operator=(const ReadKey&) = delete;

  bool open() const { return key_ != nullptr; }

  // A DWORD value; missing or of another type is no value.
  std::optional<DWORD> Dword(const char* name) const {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    // The size is checked along with the type, so that a REG_DWORD stored with fewer bytes is not
    // taken for a number.
    if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
      return std::nullopt;
    }
    return value;
  }

  // A REG_SZ value that fits; the text ends at its first NUL whether or not it was stored with one.
  std::optional<std::string> String(const char* name) const {
    // The extra byte is never offered to the query and stays zero, so a value that fills the
    // buffer without its own NUL still ends. A longer value makes the query fail and counts as
    // missing.
    std::vector<char> buffer(kMaxFileValueBytes + 1, '\0');
    DWORD type = 0;
    DWORD size = kMaxFileValueBytes;
    if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
      return std::nullopt;
    }
    return std::string(buffer.data());
  }

 private:
  HKEY key_ = nullptr;
};

std::string ModuleFileName(HMODULE module) {
  std::vector<char> path(4096);
  DWORD n = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
  // A result that fills the buffer may have been cut, and part of a path is worse than none, so it
  // gives an empty name.
  if (n == 0 || n >= path.size())
    return {};
  return std::string(path.data(), n);
}

// Accepts both kinds of slash: "a/b\c.so" gives "c.so". A name without a slash comes back whole,
// and a path ending in one gives an empty name.
std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file version's major and minor part of a module file (0.0 when it has none).
std::pair<unsigned, unsigned> FileVersion(const std::string& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0)
    return {0, 0};
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data()))
    return {0, 0};
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length) ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return {0, 0};
  }
  // The major part is the high word and the minor part the low one: 0x00020005 gives 2 and 5.
  // `fixed` points into `block`, so the numbers are taken before the block is freed.
  return {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS)};
}

// The arguments stand one after another, each ended by a NUL. Empty ones are kept, so "a", "" and
// "b" stay three entries. If the file cannot be read, the list is empty.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

DWORD DecimalArgument(const std::string& text) {
  // Reading stops at the first character that is not a digit: "12x" gives 12, and text without
  // digits gives 0.
  return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

// The key follows the local month and day without the year, so a stored key stops matching when
// the local day changes.
DWORD CCVeskTrace::KeyForToday() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return vesktrace::KeyForDate(now.wMonth, now.wDay);
}

void CCVeskTrace::SetInfoPresenter(InfoPresenter presenter) {
  // Null brings back the output on stderr, so ShowTraceInfo always has a function to call.
  g_presenter.store(presenter != nullptr ? presenter : &PresentOnStderr);
}

void CCVeskTrace::ResetSettings() {
  first_write_ = true;
  global_ = false;
  trace_clear_ = false;
  keep_history_ = false;
  skip_key_ = false;
  level_.store(0, std::memory_order_relaxed);
  limit_size_ = 0;
  bytes_written_ = 0;
  limit_time_ = 0;
  next_switch_time_ = 0;
  file_name_ = TRACE_DEFAULT_FILE;
}

// True when the caller goes on switching on; false when tracing was on already or the program's
// settings were taken over.
bool CCVeskTrace::CommonStart() {
  if (IsEnabled())
    return false;
  // The defaults come first, because attaching overwrites them with the program's settings. When
  // nothing is attached, the caller fills in its own on top of them.
  ResetSettings();
  // Only the module's own object is published; a private object must not replace it.
  return !AttachToProcessTrace(TRACE_EXPORT_NAME, this, this == &gg_trace ? &gg_ptrc : nullptr);
}

void CCVeskTrace::DetermineModuleName() {
  module_name_ = BaseName(ModuleFileName(GetModuleHandleRaw()));
}

// Flags only switch things on; a missing flag leaves the setting as it is.
void CCVeskTrace::ApplyFlags(DWORD flags) {
  if (flags & TRACE_FLAG_GLOBAL) {
    global_ = true;
    DetermineModuleName();
  }
  if (flags & TRACE_FLAG_CLEAR)
    trace_clear_ = true;
  if (flags & TRACE_FLAG_NO_EFFECT)
    flag_no_effect_ = true;
  if (flags & TRACE_FLAG_KEEP_HISTORY)
    keep_history_ = true;
  if (flags & TRACE_FLAG_SKIP_KEY)
    skip_key_ = true;
}

std::string CCVeskTrace::ResolveFileName(const std::string& name) const {
  // The environment is expanded first, so id placeholders inside a variable's value are replaced
  // too. The thread id is that of the thread switching tracing on.
  return vesktrace::ReplaceIdPlaceholders(platform::ExpandEnvironment(name), GetCurrentProcessId(),
                                          GetCurrentThreadId());
}

// Takes over the settings of the program's trace object if that object is another one, is enabled
// and is global; it then switches `own` on and returns true. Otherwise it returns false and, given
// an export variable, publishes `own` there for later callers.
bool CCVeskTrace::AttachToProcessTrace(const char* export_name, CCVeskTrace* own,
                                       CCVeskTrace** own_export) {
  if (own == nullptr)
    return false;
  HMODULE program = GetModuleHandleA(nullptr);
  void* symbol = program != nullptr && export_name != nullptr
                     ? reinterpret_cast<void*>(GetProcAddress(program, export_name))
                     : nullptr;
  // The lookup may find a loaded module's export when the program has none; only the program's
  // own variable counts.
  if (symbol != nullptr && platform::ModuleOfAddress(symbol) == program) {
    // The export is a pointer variable, so the symbol is the address of that pointer. The members
    // behind it are read directly, which requires both modules to be built with the same class
    // layout.
    CCVeskTrace* source = *static_cast<CCVeskTrace**>(symbol);
    if (source != nullptr && source != own && source->IsEnabled() && source->global_) {
      own->trace_clear_ = source->trace_clear_;
      // The first-write mark and the byte count come along, so that `own` continues from the state
      // of the shared file instead of starting afresh.
      own->first_write_ = source->first_write_;
      own->keep_history_ = source->keep_history_;
      own->skip_key_ = source->skip_key_;
      own->trace_info_ = source->trace_info_;
      own->global_ = true;
      HANDLE semaphore = source->semaphore_.load(std::memory_order_acquire);
      HANDLE duplicate = nullptr;
      // Each object closes its own handle when it is destroyed, so `own` needs a duplicate.
      // Without one it stays null, and LockFile looks the semaphore up by name at the first line.
      if (semaphore != nullptr && !DuplicateHandleInProcess(semaphore, &duplicate)) {
        duplicate = nullptr;
      }
      HANDLE previous = own->semaphore_.exchange(duplicate);
      if (previous != nullptr)
        CloseHandle(previous);
      own->DetermineModuleName();
      own->file_name_ = source->file_name_;
      own->level_.store(source->GetTraceLevel(), std::memory_order_relaxed);
      own->limit_size_ = source->limit_size_;
      own->bytes_written_ = source->bytes_written_;
      own->limit_time_ = source->limit_time_;
      own->next_switch_time_ = source->next_switch_time_;
      own->SwitchOn();
      return true;
    }
  }
  // Reached only when nothing was taken over. `own` is not switched on yet, but an attaching
  // module tests IsEnabled before using it.
  if (own_export != nullptr)
    *own_export = own;
  return false;
}

BOOL CCVeskTrace::Enable_By_RegKey(const char* sub_key, DWORD flags, const char* base_key) {
  std::string path = base_key != nullptr ? base_key : TRACE_BASE_KEY;
  // The two parts are joined as they stand, without a separator; the backslash between them must
  // come from one of them.
  path += sub_key != nullptr ? sub_key : "";
  if (path.size() > kMaxKeyPath)
    return IsEnabled();
  return Enable_By_RegKeyPath(path.c_str(), flags);
}

BOOL CCVeskTrace::Enable_By_RegKeyPath(const char* key_path, DWORD flags) {
  if (!CommonStart())
    return IsEnabled();
  // The flags go in before the values are read: TRACE_FLAG_SKIP_KEY has to be known at the key
  // test, while TraceGlobalEnable and TraceKeepHistory replace what their flags set.
  ApplyFlags(flags);
  std::string path = key_path != nullptr ? key_path : "";
  if (path.find('%') != std::string::npos) {
    std::string module_file = ModuleFileName(GetModuleHandleRaw());
    auto [major, minor] = FileVersion(module_file);
    path = vesktrace::ExpandKeyPlaceholders(path, BaseName(module_file), major, minor);
  }
  if (path.size() > kMaxKeyPath)
    return FALSE;
  ReadKey key(path);
  if (!key.open())
    return FALSE;

  bool on = false;
  if (key.Dword("Trace").value_or(0) != 0) {
    // A missing Key value equals no number, so without skip_key_ tracing then stays off.
    if (skip_key_ || key.Dword("Key") == std::optional<DWORD>(KeyForToday())) {
      on = true;
      // Only a value that is present overrides TRACE_FLAG_CLEAR.
      if (auto clear = key.Dword("TraceClear"))
        trace_clear_ = *clear != 0;
      if (auto file = key.String("TraceFile"); file && !file->empty()) {
        file_name_ = ResolveFileName(*file);
      }
    }
  }
  // From here on the values are read even when tracing stays off. The delay in particular still
  // counts, as Delay does not ask whether tracing is on.
  level_.store(key.Dword("TraceLevel").value_or(0), std::memory_order_relaxed);
  global_ = key.Dword("TraceGlobalEnable").value_or(0) != 0;
  if (global_)
    DetermineModuleName();
  keep_history_ = key.Dword("TraceKeepHistory").value_or(0) != 0;
  limit_size_ = key.Dword("TraceLimitSize").value_or(0);
  limit_time_ = key.Dword("TraceLimitTime").value_or(0);
  delay_secs_ = key.Dword("TraceDelaySecs").value_or(0);
  // Every setting is in place before another thread can see tracing on.
  if (on)
    SwitchOn();
  if (key.Dword("TraceInfo").value_or(0) != 0) {
    trace_info_ = true;
    ShowTraceInfo();
  }
  return IsEnabled();
}

BOOL CCVeskTrace::Enable_By_CmdLine() {
  std::vector<std::string> args = ProcessArguments();
  // The program's own path is not an argument of its command line here.
  if (args.empty())
    return EnableFromArguments(nullptr, 0);
  return EnableFromArguments(args.data() + 1, args.size() - 1);
}

// Works in two passes: the first looks for /Trace, without which nothing is switched on; the
// second reads the options, which may stand before or after it.
BOOL CCVeskTrace::EnableFromArguments(const std::string* args, std::size_t count) {
  if (!CommonStart())
    return IsEnabled();
  std::size_t trace_at = 0;
  while (trace_at < count && !vesktrace::StartsWithNoCase(args[trace_at], "/Trace"))
    ++trace_at;
  if (trace_at == count)
    return FALSE;
  // Set before the options are read, so that /TrcLevel can replace it.
  level_.store(TRACE_LEVEL_INFO, std::memory_order_relaxed);
  if (trace_at + 1 < count && !vesktrace::IsSwitchArgument(args[trace_at + 1])) {
    file_name_ = ResolveFileName(args[trace_at + 1]);
  }

  // Takes the next argument as a number unless it is a switch, and moves `i` past it. "/TrcLevel
  // 5" stores 5; "/TrcLevel /TrcClear" leaves the level alone, and /TrcClear is still handled.
  auto number = [&](std::size_t& i, auto store) {
    if (i + 1 < count && !vesktrace::IsSwitchArgument(args[i + 1])) {
      store(DecimalArgument(args[i + 1]));
      ++i;
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& arg = args[i];
    // Arguments of the program itself are passed over, both here and when no name below matches.
    if (arg.empty() || arg[0] != '/')
      continue;
    if (vesktrace::StartsWithNoCase(arg, "/TrcClear")) {
      trace_clear_ = true;
    } else if (vesktrace::StartsWithNoCase(arg, "/TrcInfo")) {
      trace_info_ = true;
    } else if (vesktrace::StartsWithNoCase(arg, "/TrcLevel")) {
      number(i, [&](DWORD n) { level_.store(n, std::memory_order_relaxed); });
    } else if (vesktrace::StartsWithNoCase(arg, "/TrcGlobalEnable")) {
      global_ = true;
      DetermineModuleName();
    } else if (vesktrace::StartsWithNoCase(arg, "/TrcKeepHistory")) {
      keep_history_ = true;
    } else if (vesktrace::StartsWithNoCase(arg, "/TrcLimitSize")) {
      number(i, [&](DWORD n) { limit_size_ = n; });
    } else if (vesktrace::StartsWithNoCase(arg, "/TrcLimitTime")) {
      number(i, [&](DWORD n) { limit_time_ = n; });
    } else if (vesktrace::StartsWithNoCase(arg, "/TrcDelaySecs")) {
      number(i, [&](DWORD n) { delay_secs_ = n; });
    }
  }
  // Comes after the loop, so that the first line already sees every option.
  SwitchOn();
  if (trace_info_)
    ShowTraceInfo();
  return TRUE;
}

// Needs no key of the day. TRACE_FLAG_INFO is only remembered here, without showing anything, and
// is passed on to objects that attach.
BOOL CCVeskTrace::Enable_By_Param(const char* file_name, DWORD level, DWORD flags) {
  if (!CommonStart())
    return IsEnabled();
  if (file_name != nullptr && *file_name != '\0')
    file_name_ = ResolveFileName(file_name);
  level_.store(level, std::memory_order_relaxed);
  ApplyFlags(flags);
  if (flags & TRACE_FLAG_INFO)
    trace_info_ = true;
  SwitchOn();
  return TRUE;
}

void CCVeskTrace::ShowTraceInfo() {
  std::string text = IsEnabled() ? "Enable_By_RegKey: TRACE ENABLED:\r\nFile='" + file_name_ + "'"
                                 : std::string("Enable_By_RegKey: trace disabled");
  // The text belongs to this call, so a presenter that needs it longer has to copy it.
  g_presenter.load()("CCVeskTrace", text.c_str());
}
