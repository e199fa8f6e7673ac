// Writing trace lines: the level test, the line header, the growing line buffer, hex dumps and
// the small operations around them (build information, switching off and on, delays).
#include "trace/CCVeskTrace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/time.h"
#include "trace_text.h"

namespace {

// Two hex digits for each byte: 16 in a 64-bit build and 8 in a 32-bit one, so that printed
// addresses keep one width.
constexpr int kPointerDigits = static_cast<int>(sizeof(void*) * 2);

// The older copies of the library kept a fixed line buffer of this size.
constexpr std::size_t kFixedLineSize = 4096;

}  // namespace

CCVeskTrace::~CCVeskTrace() {
  enabled_.store(false, std::memory_order_release);
  // The exchange takes the handle out of the object, so that it is closed once and no later load
  // finds a closed one.
  HANDLE semaphore = semaphore_.exchange(nullptr);
  if (semaphore != nullptr)
    CloseHandle(semaphore);
  // A published object that goes away must not leave the export pointing at it.
  if (gg_ptrc == this)
    gg_ptrc = nullptr;
}

// ---- The line buffer.

bool CCVeskTrace::EnsureBuffer() {
  // The buffer is made for the first line that passes and then reused. Nothing is thrown when
  // memory runs out; the caller gets false and switches tracing off.
  if (line_)
    return true;
  line_.reset(new (std::nothrow) char[line_capacity_]);
  return static_cast<bool>(line_);
}

// Doubles the capacity until `needed` fits: from 4096, a need of 10000 gives 16384. The capacity
// must not be zero, as doubling would never end. On failure the old buffer and its text stay as
// they were.
bool CCVeskTrace::GrowBuffer(std::size_t needed) {
  std::size_t capacity = line_capacity_;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2)
      return false;
    capacity *= 2;
  }
  std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
  if (!grown)
    return false;
  // Only the text is copied, not its terminator; AppendV formats again at line_length_ and so
  // writes a new one.
  std::memcpy(grown.get(), line_.get(), line_length_);
  line_ = std::move(grown);
  line_capacity_ = capacity;
  return true;
}

// Formats behind the text already in line_ and moves line_length_ on. It returns false only when
// the buffer cannot grow; an empty format or a formatting error adds nothing and still counts as
// success.
bool CCVeskTrace::AppendV(const char* format, va_list args) {
  if (format == nullptr || *format == '\0')
    return true;
  std::size_t room = line_capacity_ - line_length_;
  va_list copy;
  // Formatting uses up an argument list, and growing needs a second pass, so each pass works on
  // its own copy.
  va_copy(copy, args);
  int n = std::vsnprintf(line_.get() + line_length_, room, format, copy);
  va_end(copy);
  if (n < 0) {
    // A failed call may have left part of its output behind; the terminator goes back to the end
    // of the earlier text.
    line_[line_length_] = '\0';
    return true;
  }
  std::size_t length = static_cast<std::size_t>(n);
  // Room is kept for the terminator and, in a line, its end, so that a line is never left
  // without its end.
  const std::size_t kept = end_room_ + 1;
  // vsnprintf reports the full length even when it had to cut. With 100 bytes of room and a line
  // end to keep, 98 bytes of text still fit and 99 do not.
  if (length + kept > room) {
    if (growing_) {
      if (!GrowBuffer(line_length_ + length + kept))
        return false;
      va_copy(copy, args);
      std::vsnprintf(line_.get() + line_length_, line_capacity_ - line_length_, format, copy);
      va_end(copy);
    } else {
      // Cut at the buffer's end, before a character that would not fit whole.
      length = vesktrace::Utf8Prefix(line_.get() + line_length_, room > kept ? room - kept : 0);
    }
  }
  line_length_ += length;
  return true;
}

bool CCVeskTrace::Append(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = AppendV(format, args);
  va_end(args);
  return ok;
}

// Writes the tab-separated columns before the message: time, process, thread, level, module,
// class, method, kind and text. The level column is left out for a level without a name, and the
// module column unless global_ is set, so the number of columns varies.
bool CCVeskTrace::AppendHeader(DWORD level, std::string_view class_name, std::string_view method,
                               const char* kind, const char* text) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  if (!Append("%02u.%02u.%04u %02u:%02u:%02u.%03u\t%04u\t%04u", now.wDay, now.wMonth, now.wYear,
              now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, GetCurrentProcessId(),
              GetCurrentThreadId())) {
    return false;
  }
  if (const char* name = vesktrace::LevelName(level)) {
    if (!Append("\t%s", name))
      return false;
  }
  if (global_ && !Append("\t%s", module_name_.c_str()))
    return false;
  // The views need not end in a NUL, so their lengths are passed along as precisions.
  return Append("\t%.*s\t%.*s\t%s\t%s\t", static_cast<int>(class_name.size()), class_name.data(),
                static_cast<int>(method.size()), method.data(), kind ? kind : "", text ? text : "");
}

// Runs with the line lock held and hands WriteText a string of its own, since line_ may not exist.
// It does not set switched_off_, which Enable_On needs before it turns tracing on again.
void CCVeskTrace::AllocationFailed() {
  enabled_.store(false, std::memory_order_release);
  WriteText(std::string("Buffer allocation failed, tracing was disabled"));
}

// Builds one line in line_ and writes it. The buffer, its length and the two mode fields are
// shared by all threads using the object, so the caller must hold the line lock.
void CCVeskTrace::ComposeAndWrite(Shape shape, DWORD level, std::string_view class_name,
                                  std::string_view method, const char* kind, const char* text,
                                  const char* format, va_list args) {
  if (!EnsureBuffer()) {
    AllocationFailed();
    return;
  }
  line_length_ = 0;
  // Only Trace grows the buffer; TraceEx and TraceRaw cut what does not fit.
  growing_ = shape == Shape::kLine;
  end_room_ = shape == Shape::kRaw ? 0 : 1;
  if (shape != Shape::kRaw && !AppendHeader(level, class_name, method, kind, text)) {
    AllocationFailed();
    return;
  }
  if (!AppendV(format, args)) {
    AllocationFailed();
    return;
  }
  // With the fixed size in force, a line of 5000 bytes is cut to 4095, and its line end makes it
  // 4096. Only Trace lines get a notice with the size before the cut; the other shapes are
  // shortened silently.
  if (fixed_line_buffer_ && line_length_ + 1 > kFixedLineSize) {
    if (shape == Shape::kLine) {
      char notice[160];
      std::snprintf(notice, sizeof notice,
                    "! ! !  T R A C E  B U F F E R  O V E R F L O W  ! ! ! size=%d, data=%d\n",
                    static_cast<int>(kFixedLineSize), static_cast<int>(line_length_));
      WriteText(std::string(notice));
    }
    line_length_ = kFixedLineSize - 1;
  }
  if (shape != Shape::kRaw)
    line_[line_length_++] = '\n';
  WriteText(line_.get(), line_length_);
}

// ---- Lines.

void CCVeskTrace::VTrace(DWORD level, const char* function, const char* kind, const char* text,
                         const char* format, va_list args) {
  if (!Passes(level))
    return;
  if (!LockFile())
    return;
  auto [class_name, method] = vesktrace::SplitFunctionName(function ? function : "");
  ComposeAndWrite(Shape::kLine, level, class_name, method, kind, text, format, args);
  Unlock();
}

void CCVeskTrace::Trace(DWORD level, const char* function, const char* kind, const char* text,
                        const char* format, ...) {
  // VTrace tests the level again because it can also be called directly; testing here spares
  // filtered lines the argument setup.
  if (!Passes(level))
    return;
  va_list args;
  va_start(args, format);
  VTrace(level, function, kind, text, format, args);
  va_end(args);
}

void CCVeskTrace::TraceEx(DWORD level, const char* class_name, const char* method, const char* kind,
                          const char* text, const char* format, ...) {
  if (!Passes(level))
    return;
  if (!LockFile())
    return;
  va_list args;
  va_start(args, format);
  ComposeAndWrite(Shape::kLineEx, level, class_name ? class_name : "", method ? method : "", kind,
                  text, format, args);
  va_end(args);
  Unlock();
}

// Writes the formatted text alone, without header or line end; a caller who wants the line to end
// puts that into the format.
void CCVeskTrace::TraceRaw(DWORD level, const char* format, ...) {
  if (!Passes(level))
    return;
  if (!LockFile())
    return;
  va_list args;
  va_start(args, format);
  ComposeAndWrite(Shape::kRaw, level, {}, {}, nullptr, nullptr, format, args);
  va_end(args);
  Unlock();
}

// The heading and the dump take the line lock one after the other, so a line of another thread can
// come between them. With a null address or a count of zero only the heading appears.
void CCVeskTrace::TraceBinary(DWORD level, const char* function, const char* kind, const char* text,
                              const void* address, int count, int bytes_per_line, int group_size,
                              bool skip_zero_lines) {
  if (!Passes(level))
    return;
  Trace(level, function, kind, text, "Binary data at address 0x%0*" PRIXPTR " (%d Bytes)\n",
        kPointerDigits, reinterpret_cast<std::uintptr_t>(address), count);
  DumpHex(level, address, count, bytes_per_line, group_size, skip_zero_lines);
}

void CCVeskTrace::TraceBinaryEx(DWORD level, const char* class_name, const char* method,
                                const char* kind, const char* text, const void* address, int count,
                                int bytes_per_line, int group_size, bool skip_zero_lines) {
  if (!Passes(level))
    return;
  TraceEx(level, class_name, method, kind, text,
          "Binary data at address 0x%0*" PRIXPTR " (%d Bytes)\n", kPointerDigits,
          reinterpret_cast<std::uintptr_t>(address), count);
  DumpHex(level, address, count, bytes_per_line, group_size, skip_zero_lines);
}

void CCVeskTrace::DumpHex(DWORD level, const void* address, int count, int bytes_per_line,
                          int group_size, bool skip_zero_lines) {
  if (!Passes(level))
    return;
  if (address == nullptr || count <= 0 || bytes_per_line <= 0 || group_size <= 0)
    return;
  // One lock spans the whole dump, which keeps its lines together. Nothing in here may call Trace,
  // which would wait for the same lock.
  if (!LockFile())
    return;
  const auto* bytes = static_cast<const unsigned char*>(address);
  int skipped = skip_zero_lines ? vesktrace::DumpSkippedLines(bytes, count, bytes_per_line) : 0;
  // The lines left out are the last ones, because the loop starts at the first byte and stops at
  // `dumped`. For 64 bytes at 16 a line with one line skipped, 48 bytes make three lines.
  int dumped = count - skipped * bytes_per_line;
  for (int at = 0; at < dumped; at += bytes_per_line) {
    // The last line may be short: 40 bytes at 16 a line give 16, 16 and 8.
    int in_line = dumped - at < bytes_per_line ? dumped - at : bytes_per_line;
    WriteText(vesktrace::DumpLine(bytes + at, in_line, bytes_per_line, group_size));
  }
  if (skipped > 0) {
    char note[64];
    std::snprintf(note, sizeof note, "... %d zero lines skipped\n", skipped);
    WriteText(std::string(note));
  }
  Unlock();
}

// The compiler's date and time of this file stand for the library's build time.
void CCVeskTrace::TraceBuildInfo() {
  Trace(TRACE_LEVEL_VERBOSE, "main", "Internal", "BUILD INFORMATION",
        "NODEBUG; TIME=%s, %s, this=0x%0*" PRIXPTR, __DATE__, __TIME__, kPointerDigits,
        reinterpret_cast<std::uintptr_t>(this));
}

void CCVeskTrace::TraceBuildInfo(DWORD level, const char* function, const char* kind) {
  Trace(level, function, kind, "BUILD INFORMATION", "NODEBUG; TIME=%s, %s", __DATE__, __TIME__);
}

void CCVeskTrace::Enable_Off() {
  if (!IsEnabled())
    return;
  // This line has to go out before the flag is cleared, just as Enable_On sets the flag before it
  // traces.
  Trace(TRACE_LEVEL_VERBOSECC, "CCVeskTrace::Enable_Off", "Internal", "TRACING IS SWITCHED OFF",
        "");
  enabled_.store(false, std::memory_order_release);
  switched_off_ = true;
}

void CCVeskTrace::Enable_On() {
  // Only tracing that Enable_Off stopped comes back; an object that was never switched on stays
  // off.
  if (!switched_off_)
    return;
  switched_off_ = false;
  enabled_.store(true, std::memory_order_release);
  Trace(TRACE_LEVEL_VERBOSECC, "CCVeskTrace::Enable_On", "Internal", "TRACING IS SWITCHED BACK ON",
        "");
}

// A configured delay_secs_ takes the place of the caller's seconds. The wait does not depend on
// tracing being on; only the two lines around it do.
void CCVeskTrace::Delay(DWORD level, DWORD seconds) {
  DWORD wait = delay_secs_ != 0 ? delay_secs_ : seconds;
  if (wait == 0)
    return;
  Trace(level, "CCVeskTrace::Delay", "Internal", "EXECUTION DELAY BEGIN",
        "Execution is stopped for %lu seconds", static_cast<unsigned long>(wait));
  const ULONGLONG start = GetTickCount64();
  // Widened before the multiplication, since the milliseconds of a long wait do not fit in 32
  // bits.
  const ULONGLONG span = static_cast<ULONGLONG>(wait) * 1000;
  for (ULONGLONG passed = 0; passed < span; passed = GetTickCount64() - start) {
    // Sleeps in steps of at most 100 ms and measures from the start each time, so late wake-ups do
    // not add up. At 1950 of 2000 ms the last step is 50.
    ULONGLONG left = span - passed;
    Sleep(static_cast<DWORD>(left < 100 ? left : 100));
  }
  Trace(level, "CCVeskTrace::Delay", "Internal", "EXECUTION DELAY END", "Execution continues");
}

HMODULE CCVeskTrace::GetModuleHandleRaw() {
  // Any function of this file lies in the module that holds this copy of the library.
  HMODULE module = platform::ModuleOfAddress(reinterpret_cast<const void*>(&vesktrace::LevelName));
  // Since this traces, the method must not be called while the line lock is held.
  Trace(TRACE_LEVEL_INFOCC, "CCVeskTrace::GetModuleHandleRaw", "Leave", "",
        "hReturn: 0x%08" PRIXPTR, reinterpret_cast<std::uintptr_t>(module));
  return module;
}

// ---- The line lock.

bool CCVeskTrace::LockFile() {
  // The semaphore is made at the first line. Later calls find it with this load and skip the
  // mutex.
  HANDLE semaphore = semaphore_.load(std::memory_order_acquire);
  if (semaphore == nullptr) {
    std::lock_guard<std::mutex> guard(semaphore_init_);
    // Looked at again under the guard, as another thread may have made it meanwhile.
    semaphore = semaphore_.load(std::memory_order_acquire);
    if (semaphore == nullptr && !local_lock_.load(std::memory_order_relaxed)) {
      std::string name = vesktrace::SemaphoreName(GetCurrentProcessId(), file_name_);
      semaphore = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
      // A count of one lets one writer in at a time. The name is built from the process id and the
      // trace file.
      if (semaphore == nullptr)
        semaphore = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
      if (semaphore != nullptr) {
        semaphore_.store(semaphore, std::memory_order_release);
      } else {
        // Without a named object (a machine root the process may not write to) the lines of
        // this object's threads are still kept apart; each line is one append of its own.
        local_lock_.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (semaphore == nullptr) {
    local_mutex_.lock();
    return true;
  }
  return WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0;
}

// Call it only after LockFile returned true, and on the same thread. It picks the lock by the same
// test, so semaphore_ must not change in between.
void CCVeskTrace::Unlock() {
  HANDLE semaphore = semaphore_.load(std::memory_order_acquire);
  if (semaphore != nullptr) {
    ReleaseSemaphore(semaphore, 1, nullptr);
  } else if (local_lock_.load(std::memory_order_relaxed)) {
    local_mutex_.unlock();
  }
}
