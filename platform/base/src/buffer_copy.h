// The ways the Windows-shaped entry points hand a text back in a caller's buffer.
#pragma once

#include <algorithm>
#include <string_view>

#include "platform/error.h"
#include "platform/types.h"

namespace platform::detail {

// Copies `text` with its NUL when it fits and returns its length; otherwise copies nothing and
// returns the size needed including the NUL (GetEnvironmentVariable, GetTempPath, ...).
template <class Char>
DWORD CopyOrNeeded(std::basic_string_view<Char> text, Char* buffer, DWORD size) {
  DWORD length = static_cast<DWORD>(text.size());
  if (buffer == nullptr || size <= length)
    return length + 1;
  std::copy(text.begin(), text.end(), buffer);
  buffer[length] = Char{};
  return length;
}

// Copies what fits, always terminated; returns the length, or `size` with
// ERROR_INSUFFICIENT_BUFFER when the text was cut (GetModuleFileName).
template <class Char>
DWORD CopyTruncated(std::basic_string_view<Char> text, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < size) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = Char{};
    return static_cast<DWORD>(text.size());
  }
  std::copy(text.begin(), text.begin() + (size - 1), buffer);
  buffer[size - 1] = Char{};
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace platform::detail
