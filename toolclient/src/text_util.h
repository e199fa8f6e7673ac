// Small text helpers of the framework: printf into a string, cutting at a byte limit without
// splitting a UTF-8 character, and the CR LF line ends of the text files.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace toolclient::detail {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The formatted text, cut at `max_bytes`.
std::string VFormatCut(const char* format, va_list args, std::size_t max_bytes);

// At most `max_bytes` of `text`; a character cut in half is dropped whole.
std::string CutUtf8(std::string_view text, std::size_t max_bytes);

// Every line end as CR LF: a LF without a CR before it gets one.
std::string WithCrLf(std::string_view text);

}  // namespace toolclient::detail
