// Texts of system error codes and HRESULTs for trace lines: the platform's message tables first,
// then the WMI status table, then a fixed text.
#include <cstring>

#include "platform/message.h"
#include "trace/CCVeskTrace.h"
#include "wmi_status.h"

namespace {

constexpr std::size_t kTextSize = 4096;
constexpr DWORD kFacilityWindows = 8;
constexpr DWORD kUnknownLanguage = 0;

// Each thread has its own text, so that two threads asking at once never see each other's.
thread_local char t_text[kTextSize];

// The system's message for `code` without inserts and without trailing line ends, or null.
const char* SystemText(DWORD code) {
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     kUnknownLanguage, t_text, static_cast<DWORD>(kTextSize), nullptr);
  if (length == 0)
    return nullptr;
  if (length >= kTextSize)
    length = kTextSize - 1;
  t_text[length] = '\0';
  while (length > 0 && (t_text[length - 1] == '\r' || t_text[length - 1] == '\n')) {
    t_text[--length] = '\0';
  }
  return t_text;
}

const char* Copy(const char* text) {
  std::strncpy(t_text, text, kTextSize - 1);
  t_text[kTextSize - 1] = '\0';
  return t_text;
}

// Facility 8 carries a system code in its low 16 bits. The message libraries that hold the texts
// of facility 14 have no counterpart here, so those codes go to the system's tables as well.
DWORD MessageCode(DWORD code) {
  DWORD facility = (code >> 16) & 0x1FFF;
  return facility == kFacilityWindows ? (code & 0xFFFF) : code;
}

}  // namespace

const char* CCVeskTrace::GetErrorText(DWORD code) {
  if (const char* text = SystemText(MessageCode(code)))
    return text;
  if (const vesktrace::WmiStatus* row = vesktrace::FindWmiStatus(code))
    return Copy(row->text);
  return Copy("unknown");
}

const char* CCVeskTrace::GetErrorTextWithWmiNames(DWORD code) {
  if (const char* text = SystemText(MessageCode(code)))
    return text;
  if (const vesktrace::WmiStatus* row = vesktrace::FindWmiStatus(code))
    return Copy(row->name);
  return Copy("unknown");
}
