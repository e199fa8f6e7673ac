// UTF-8, UTF-16 and UTF-32 (wchar_t) conversion.
#include <cstdint>

#include "platform/text.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Unicode scalar values: up to 0x10FFFF without the surrogates, which are only valid as UTF-16
// halves. Both encoders replace other values with U+FFFD, so their output is well formed.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes one UTF-8 sequence at text[i], advancing i.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  // Bytes are read as unsigned because plain char may be signed, which would break the comparisons
  // and shifts. The caller must ensure i < text.size(); each path advances i by at least one, so
  // the conversion loops end.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra;
  char32_t c;
  char32_t min;
  // min is the smallest value that needs this length. It exposes overlong forms: C0 80 decodes to
  // 0, below 0x80, and becomes U+FFFD.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < extra; ++n, ++k) {
    if (k >= text.size() || (byte(k) & 0xC0) != 0x80) {
      // Stops at the byte that broke the sequence without consuming it, so a valid character right
      // after a truncated one is still decoded.
      i = k;
      return kReplacement;
    }
    c = (c << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return (c < min || !IsScalar(c)) ? kReplacement : c;
}

// The lead byte carries the length and the top bits, and each following byte carries six more:
// U+20AC becomes E2 82 AC.
void EncodeUtf8(char32_t c, std::string& out) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t DecodeUtf16(std::u16string_view text, std::size_t& i) {
  char16_t u = text[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  // A low surrogate without a high one before it, or a high one at the end of the text, yields one
  // U+FFFD.
  if (u >= 0xDC00 || i >= text.size()) return kReplacement;
  char16_t low = text[i];
  // The unit after an unpaired high surrogate is left in place and decoded on its own next.
  if (low < 0xDC00 || low > 0xDFFF) return kReplacement;
  ++i;
  // Each half holds ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
}

void EncodeUtf16(char32_t c, std::u16string& out) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  // Enough for the whole result, since each decoded character uses up at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(static_cast<wchar_t>(DecodeUtf8(text, i)));
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) EncodeUtf8(static_cast<char32_t>(c), out);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) EncodeUtf16(DecodeUtf8(text, i), out);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) EncodeUtf8(DecodeUtf16(text, i), out);
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) EncodeUtf16(static_cast<char32_t>(c), out);
  return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();)
    out.push_back(static_cast<wchar_t>(DecodeUtf16(text, i)));
  return out;
}

// Folds ASCII letters only and ignores the locale. Bytes of multi-byte UTF-8 characters are 0x80
// or above, so they pass unchanged.
std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Same ASCII folding as FoldCase, done per character so that no strings are allocated. Folding
// keeps the length, so differing sizes settle the answer at once.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a view into the caller's text, which must outlive it. A carriage return is dropped only
// at the end, where CRLF line endings leave one.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace platform
