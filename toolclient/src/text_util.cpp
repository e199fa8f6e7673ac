// Text helpers of the framework.
#include "text_util.h"

#include <cstdio>
#include <vector>

namespace toolclient::detail {

namespace {

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format != nullptr ? format : "", copy);
  va_end(copy);
  if (needed <= 0)
    return {};
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format != nullptr ? format : "", args);
  return std::string(buffer.data(), static_cast<std::size_t>(needed));
}

}  // namespace

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return text;
}

std::string VFormatCut(const char* format, va_list args, std::size_t max_bytes) {
  return CutUtf8(VFormat(format, args), max_bytes);
}

std::string CutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return std::string(text);
  std::size_t end = max_bytes;
  // Back over continuation bytes to the lead byte of the last character kept; that character
  // is dropped when its lead byte asks for more bytes than are kept.
  std::size_t i = end;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80)
    --i;
  if (i > 0) {
    auto lead = static_cast<unsigned char>(text[i - 1]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (end - (i - 1) < length)
      end = i - 1;
  }
  return std::string(text.substr(0, end));
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace toolclient::detail
