// The module's trace object: tab-separated UTF-16LE trace lines with a level filter, switched on
// from the registry, the command line or parameters, shared by the modules of one process through
// the exported pointer gg_ptrc, and kept in a size- and time-limited file with history files.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/types.h"

#define VESKTRACE_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

// Trace levels; a line is written when its level is at most the configured one.
inline constexpr DWORD TRACE_LEVEL_ERROR = 1;
inline constexpr DWORD TRACE_LEVEL_WARNING = 2;
inline constexpr DWORD TRACE_LEVEL_INFO = 3;
inline constexpr DWORD TRACE_LEVEL_VERBOSE = 4;
inline constexpr DWORD TRACE_LEVEL_INFOCC = 5;
inline constexpr DWORD TRACE_LEVEL_VERBOSECC = 6;

// Flags of the switching-on operations.
inline constexpr DWORD TRACE_FLAG_GLOBAL = 0x01;
inline constexpr DWORD TRACE_FLAG_CLEAR = 0x02;
inline constexpr DWORD TRACE_FLAG_NO_EFFECT = 0x04;
inline constexpr DWORD TRACE_FLAG_INFO = 0x08;
inline constexpr DWORD TRACE_FLAG_KEEP_HISTORY = 0x10;
inline constexpr DWORD TRACE_FLAG_SKIP_KEY = 0x20;

inline constexpr const char* TRACE_BASE_KEY = "Software\\Norvane\\Common\\Tracing\\";
inline constexpr const char* TRACE_DEFAULT_FILE = "Trace.trc";
inline constexpr const char* TRACE_EXPORT_NAME = "gg_ptrc";

class CCVeskTrace {
 public:
  static constexpr std::size_t kInitialLineCapacity = 4096;

  // Constant-initialised, so the module's object is usable by every other static constructor.
  constexpr CCVeskTrace() noexcept = default;
  ~CCVeskTrace();
  CCVeskTrace(const CCVeskTrace&) = delete;
  CCVeskTrace& operator=(const CCVeskTrace&) = delete;

  // ---- Writing lines. Nothing is reported to the caller; a line that cannot be written is lost.

  // One line; `function` is "Class::Method" or a plain name such as "main".
  void Trace(DWORD level, const char* function, const char* kind, const char* text,
             const char* format, ...) VESKTRACE_PRINTF(6, 7);
  void VTrace(DWORD level, const char* function, const char* kind, const char* text,
              const char* format, va_list args);
  // The same line with class and method given apart.
  void TraceEx(DWORD level, const char* class_name, const char* method, const char* kind,
               const char* text, const char* format, ...) VESKTRACE_PRINTF(7, 8);
  // Only the formatted text: no line header, no line end.
  void TraceRaw(DWORD level, const char* format, ...) VESKTRACE_PRINTF(3, 4);

  // A line announcing the bytes, then their hex dump.
  void TraceBinary(DWORD level, const char* function, const char* kind, const char* text,
                   const void* address, int count, int bytes_per_line, int group_size,
                   bool skip_zero_lines);
  void TraceBinaryEx(DWORD level, const char* class_name, const char* method, const char* kind,
                     const char* text, const void* address, int count, int bytes_per_line,
                     int group_size, bool skip_zero_lines);
  void DumpHex(DWORD level, const void* address, int count, int bytes_per_line, int group_size,
               bool skip_zero_lines);

  // "BUILD INFORMATION" at level 4 under "main" with the build time and this object's address;
  // the second form writes date and time only, under the caller's level, name and kind.
  void TraceBuildInfo();
  void TraceBuildInfo(DWORD level, const char* function, const char* kind);

  // Switches tracing off for a while and back on.
  void Enable_Off();
  void Enable_On();

  // Stops the caller for TraceDelaySecs (when set) or `seconds`, with a line before and after.
  void Delay(DWORD level, DWORD seconds);

  // The load base of the module that holds this copy of the library.
  HMODULE GetModuleHandleRaw();

  // ---- Switching on. Each does nothing when tracing is already on.

  // Slot 0: takes over the program's trace settings when the program traces with global tracing.
  // `own_export`, when given, receives `own` when nothing was taken over.
  virtual bool AttachToProcessTrace(const char* export_name, CCVeskTrace* own,
                                    CCVeskTrace** own_export);
  // Slot 1: reads the settings under HKEY_LOCAL_MACHINE `base_key` + `sub_key`.
  virtual BOOL Enable_By_RegKey(const char* sub_key, DWORD flags,
                                const char* base_key = TRACE_BASE_KEY);
  BOOL Enable_By_RegKeyPath(const char* key_path, DWORD flags);
  // Switches "/Trace [file]" and "/Trc..." of the process's command line.
  BOOL Enable_By_CmdLine();
  BOOL Enable_By_Param(const char* file_name, DWORD level, DWORD flags);

  // Presents the trace information (file name or "disabled").
  void ShowTraceInfo();

  // The line lock shared by the modules of this process that write the same file.
  bool LockFile();
  void Unlock();

  // ---- Error texts. The text lives in a per-thread buffer of the library that the next call on
  // the same thread overwrites; it is never null.

  // System text, else the WMI status description, else "unknown".
  static const char* GetErrorText(DWORD code);
  // System text, else the name of the WMI status constant, else "unknown".
  static const char* GetErrorTextWithWmiNames(DWORD code);

  // ---- Settings, for the module's own code and for tests.

  bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }
  DWORD GetTraceLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsGlobal() const { return global_; }
  bool IsTraceClear() const { return trace_clear_; }
  bool IsKeepHistory() const { return keep_history_; }
  bool IsTraceInfo() const { return trace_info_; }
  bool IsSkipKey() const { return skip_key_; }
  const std::string& GetTraceFile() const { return file_name_; }
  const std::string& GetModuleName() const { return module_name_; }
  DWORD GetLimitSize() const { return limit_size_; }
  DWORD GetLimitTimeMinutes() const { return limit_time_; }
  DWORD GetDelaySecs() const { return delay_secs_; }
  std::uint64_t GetBytesWritten() const { return bytes_written_; }
  std::int64_t GetNextSwitchTime() const { return next_switch_time_; }
  std::size_t GetLineBufferCapacity() const { return line_capacity_; }

  // Lines of Trace keep to a fixed buffer of 4096 characters: a longer line is cut and preceded by
  // an overflow notice, as the older copies of the library did. Off by default (the buffer grows).
  void SetFixedLineBuffer(bool fixed) { fixed_line_buffer_ = fixed; }

  // The check value of the registry value `Key` for today's local date.
  static DWORD KeyForToday();

  // How ShowTraceInfo presents its text; the default writes "caption: text" to stderr.
  using InfoPresenter = void (*)(const char* caption, const char* text);
  static void SetInfoPresenter(InfoPresenter presenter);

  // Seconds since 1970 for the time limit; tests replace the clock.
  using Clock = std::int64_t (*)();
  void SetClock(Clock clock) { clock_ = clock; }

 private:
  void ResetSettings();
  bool CommonStart();
  void SwitchOn() { enabled_.store(true, std::memory_order_release); }
  void DetermineModuleName();
  void ApplyFlags(DWORD flags);
  std::string ResolveFileName(const std::string& name) const;
  BOOL EnableFromArguments(const std::string* args, std::size_t count);
  bool Passes(DWORD level) const {
    return enabled_.load(std::memory_order_acquire) &&
           level <= level_.load(std::memory_order_relaxed);
  }
  std::int64_t Now() const;

  // Line building and writing, under the lock.
  bool EnsureBuffer();
  bool GrowBuffer(std::size_t needed);
  bool Append(const char* format, ...) VESKTRACE_PRINTF(2, 3);
  bool AppendV(const char* format, va_list args);
  bool AppendHeader(DWORD level, std::string_view class_name, std::string_view method,
                    const char* kind, const char* text);
  enum class Shape { kLine, kLineEx, kRaw };
  void ComposeAndWrite(Shape shape, DWORD level, std::string_view class_name,
                       std::string_view method, const char* kind, const char* text,
                       const char* format, va_list args);
  void AllocationFailed();

  // The file, under the lock.
  void WriteText(const char* data, std::size_t size);
  void WriteText(const std::string& text) { WriteText(text.data(), text.size()); }
  void PrepareFirstWrite();
  void CheckLimits(std::uint64_t pending_bytes);
  void CreateNewFile();
  void FileSwitch();
  void WriteMarker(const std::string& line);

  // Switches and counters, in the order of the trace object's data.
  bool trace_clear_ = false;
  bool first_write_ = true;
  bool keep_history_ = false;
  bool skip_key_ = false;
  std::atomic<HANDLE> semaphore_{nullptr};
  std::string file_name_ = TRACE_DEFAULT_FILE;
  std::atomic<DWORD> level_{0};
  DWORD limit_size_ = 0;
  std::uint64_t bytes_written_ = 0;
  DWORD limit_time_ = 0;
  std::int64_t next_switch_time_ = 0;
  std::string module_name_;
  std::unique_ptr<char[]> line_;
  std::size_t line_capacity_ = kInitialLineCapacity;
  std::size_t line_length_ = 0;
  // How the line under way is composed: whether the buffer may grow for it, and the room it
  // keeps for its line end.
  bool growing_ = true;
  std::size_t end_room_ = 1;
  DWORD delay_secs_ = 0;
  std::atomic<bool> enabled_{false};
  bool global_ = false;
  bool flag_no_effect_ = false;
  bool switched_off_ = false;
  bool trace_info_ = false;
  bool fixed_line_buffer_ = false;
  Clock clock_ = nullptr;
  std::mutex semaphore_init_;
  std::atomic<bool> local_lock_{false};
  std::mutex local_mutex_;
};

// The module's trace object, and the exported pointer through which loaded modules find the
// program's object (by the name "gg_ptrc").
extern CCVeskTrace gg_trace;
extern "C" {
extern __attribute__((visibility("default"))) CCVeskTrace* gg_ptrc;
}
