// Case folding of texts: the simple Unicode case folding, one character to one.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/wmi/model.h"
#include "platform/wmi/utf8.h"

namespace platform::wmi {
namespace {

// Folds and compares UTF-8 text without regard to case. FoldText and CompareTextNoCase both walk
// the text with DecodeUtf8At and map each character through FoldCodePoint, which searches the
// table of runs; FoldText writes the result back with AppendUtf8. Malformed bytes are carried as
// values above the Unicode range, so bad input neither stops the walk nor gets lost.
struct FoldRun {
  char32_t first;
  char32_t last;
  std::int32_t distance;
  std::uint8_t step;  // 1: every code point of the run folds; 2: every other one
};

// Must be sorted by first, without overlaps, as FoldCodePoint searches it by halves.
constexpr FoldRun kFoldRuns[] = {
#include "case_fold_table.inc"
};

}  // namespace

// The caller ensures i < text.size(). *length is at least 1 even for bad input, so a loop that
// adds it moves on.
char32_t DecodeUtf8At(std::string_view text, std::size_t i, std::size_t* length) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (b < 0x80) {
    *length = 1;
    return b;
  }
  // C0 and C1 could only start overlong forms, and leads above F4 only values over 0x10FFFF. These
  // and stray continuation bytes leave n at 0, which marks them invalid.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
    least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    least = 0x10000;
  }
  bool valid = n > 0 && i + n <= text.size();
  for (std::size_t k = 1; valid && k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    valid = (c & 0xC0) == 0x80;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The least value rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (!valid || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *length = 1;
    // Each bad byte gets its own value, such as 0x1100FF for FF, so it cannot be mistaken for a
    // character.
    return 0x110000 + b;
  }
  *length = n;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Values that UTF-8 cannot carry are written as the replacement character U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t FoldCodePoint(char32_t c) {
  if (c < 0x80)
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // Finds the first run that starts after c; the one before it is the only run that can hold c.
  auto run = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                              [](char32_t value, const FoldRun& r) { return value < r.first; });
  if (run == std::begin(kFoldRuns))
    return c;
  --run;
  // In a run of step 2 starting at 0x100, 0x101 lies at an odd offset and stays unchanged.
  if (c > run->last || (c - run->first) % run->step != 0)
    return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->distance);
}

std::string FoldText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    const char32_t cp = DecodeUtf8At(text, i, &length);
    // The raw byte is copied, because AppendUtf8 would replace it and make different bad bytes
    // look alike.
    if (cp > 0x10FFFF)
      out.push_back(text[i]);
    else
      AppendUtf8(out, FoldCodePoint(cp));
    i += length;
  }
  return out;
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la = 1, lb = 1;
    const char32_t x = FoldCodePoint(DecodeUtf8At(a, i, &la));
    const char32_t y = FoldCodePoint(DecodeUtf8At(b, j, &lb));
    if (x != y)
      return x < y ? -1 : 1;
    // The two sides advance separately, since equal folded characters can differ in length: the
    // Kelvin sign takes three bytes, the k it folds to one.
    i += la;
    j += lb;
  }
  // When one text is a prefix of the other, the longer sorts later.
  if (i < a.size())
    return 1;
  return j < b.size() ? -1 : 0;
}

}  // namespace platform::wmi
