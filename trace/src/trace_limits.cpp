// The writing step of every line: the first write (a new file when asked), the size and time
// limits, the switch to a history file with its marker lines, and the UTF-16LE append.
#include <cstdio>
#include <ctime>

#include "platform/error.h"
#include "trace/CCVeskTrace.h"
#include "trace_file.h"
#include "trace_text.h"

namespace {

constexpr std::uint64_t kByteOrderMarkBytes = 2;
constexpr int kHistoryNumbers = 1000;

}  // namespace

std::int64_t CCVeskTrace::Now() const {
  return clock_ != nullptr ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

void CCVeskTrace::WriteText(const char* data, std::size_t size) {
  std::u16string units;
  units.reserve(size + size / 16 + 8);
  std::size_t counted = vesktrace::AppendUtf16WithCrLf(data, size, units);
  PrepareFirstWrite();
  CheckLimits(counted * 2);
  if (vesktrace::AppendUnits(file_name_, units))
    bytes_written_ += counted * 2;
}

void CCVeskTrace::PrepareFirstWrite() {
  if (!first_write_)
    return;
  if (trace_clear_ || !vesktrace::EntryExists(file_name_))
    CreateNewFile();
  first_write_ = false;
}

void CCVeskTrace::CreateNewFile() {
  if (!vesktrace::CreateWithByteOrderMark(file_name_))
    return;
  if (limit_size_ != 0)
    bytes_written_ = kByteOrderMarkBytes;
  if (limit_time_ != 0)
    next_switch_time_ = Now() + static_cast<std::int64_t>(limit_time_) * 60;
}

void CCVeskTrace::CheckLimits(std::uint64_t pending_bytes) {
  // The line about to be written counts, so that it is the first line of the new file. A file
  // that holds nothing yet is never switched, or a line longer than the limit would switch on
  // every write.
  if (limit_size_ != 0 && bytes_written_ > kByteOrderMarkBytes &&
      bytes_written_ + pending_bytes > limit_size_) {
    FileSwitch();
    return;
  }
  if (limit_time_ != 0 && Now() > next_switch_time_) {
    FileSwitch();
    next_switch_time_ = Now() + static_cast<std::int64_t>(limit_time_) * 60;
  }
}

void CCVeskTrace::FileSwitch() {
  std::string history;
  if (keep_history_) {
    int number = 0;
    for (; number < kHistoryNumbers; ++number) {
      history = vesktrace::HistoryName(file_name_, number);
      if (!vesktrace::EntryExists(history))
        break;
    }
    if (number == kHistoryNumbers)
      history = vesktrace::HistoryName(file_name_, -1);
  } else {
    history = vesktrace::HistoryName(file_name_, 0);
  }

  DWORD error = vesktrace::MoveReplacing(file_name_, history);
  char marker[2048];
  if (error != ERROR_SUCCESS) {
    std::snprintf(marker, sizeof marker,
                  "31.12.2030 23:59:59.999\t9999\t9999\twarning\tCCVeskTrace\tFileSwitch\t"
                  "Internal\tMoveFileExW returned last error 0x%8.8lx, %s\n",
                  static_cast<unsigned long>(error), GetErrorText(error));
    WriteMarker(marker);
  }
  // Only a file that was really moved away may be replaced; an older history file of the same
  // name does not mean that the lines reached it.
  if (error == ERROR_SUCCESS && vesktrace::EntryExists(history)) {
    CreateNewFile();
  } else {
    std::snprintf(marker, sizeof marker,
                  "31.12.2030 23:59:59.999\t9999\t9999\terror\tCCVeskTrace\tFileSwitch\t"
                  "Exception\tMoveFileExW could not create file '%s'\n",
                  history.c_str());
    WriteMarker(marker);
  }
}

void CCVeskTrace::WriteMarker(const std::string& line) {
  // Without limits for this write, so that a marker cannot start another switch.
  DWORD size = limit_size_;
  DWORD time = limit_time_;
  limit_size_ = 0;
  limit_time_ = 0;
  WriteText(line);
  limit_size_ = size;
  limit_time_ = time;
}
