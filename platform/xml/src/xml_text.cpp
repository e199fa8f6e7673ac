// Character-level rules of XML on UTF-8 text.
#include "xml_text.h"

#include <charconv>

namespace platform::xml {
namespace {

// Decodes one UTF-8 sequence at `i`; false for a malformed one (overlong forms, surrogates and
// values past U+10FFFF included).
bool DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t* cp, std::size_t* length) {
  // Bytes are read as unsigned because a signed char would make everything from 0x80 up negative
  // and defeat the comparisons.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    *cp = lead;
    *length = 1;
    return true;
  }
  std::size_t n;
  std::uint32_t value;
  std::uint32_t minimum;
  // The high bits of the lead byte give the length, and `minimum` is the smallest value that needs
  // that length. C0 80 decodes to 0, which is below 0x80, so this overlong form is refused.
  if ((lead & 0xE0) == 0xC0) {
    n = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > text.size())
    return false;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return false;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return false;
  *cp = value;
  *length = n;
  return true;
}

// Surrogates are tested here as well as in DecodeUtf8, because a number from a character reference
// reaches this check without having been decoded from UTF-8.
bool IsXmlCharacter(std::uint32_t cp) {
  if (cp < 0x20)
    return cp == 0x9 || cp == 0xA || cp == 0xD;
  if (cp >= 0xD800 && cp <= 0xDFFF)
    return false;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// The gaps between the ranges are deliberate exclusions: 0xD7 and 0xF7 are the multiplication and
// division signs, and 0x37E is the Greek question mark.
bool IsNameStartCodePoint(std::uint32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_' || cp == ':';
  }
  return (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2FF) ||
         (cp >= 0x370 && cp <= 0x37D) || (cp >= 0x37F && cp <= 0x1FFF) ||
         (cp >= 0x200C && cp <= 0x200D) || (cp >= 0x2070 && cp <= 0x218F) ||
         (cp >= 0x2C00 && cp <= 0x2FEF) || (cp >= 0x3001 && cp <= 0xD7FF) ||
         (cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0xEFFFF);
}

// Digits, '-', '.', the middle dot and combining marks may continue a name but not begin one:
// "a-1" passes and "-a" does not.
bool IsNameCodePoint(std::uint32_t cp) {
  if (IsNameStartCodePoint(cp))
    return true;
  return (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == 0xB7 ||
         (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x203F && cp <= 0x2040);
}

// The reverse of DecodeUtf8, without checks of its own; DecodeReferences passes the value through
// IsXmlCharacter first. 0xE9 becomes C3 A9.
void AppendUtf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The result is a view into the caller's text and lives no longer than that text. Text that is all
// white space gives an empty view.
std::string_view TrimXmlSpace(std::string_view text) {
  while (!text.empty() && IsXmlSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

bool IsValidName(std::string_view name) {
  if (name.empty())
    return false;
  for (std::size_t i = 0; i < name.size();) {
    std::uint32_t cp;
    std::size_t length;
    if (!DecodeUtf8(name, i, &cp, &length))
      return false;
    // `i` moves by whole characters, so it is 0 for the first one alone, and that one has to meet
    // the stricter rule.
    if (i == 0 ? !IsNameStartCodePoint(cp) : !IsNameCodePoint(cp))
      return false;
    i += length;
  }
  return true;
}

std::size_t FindInvalidCharacter(std::string_view text, bool* encoding_error) {
  for (std::size_t i = 0; i < text.size();) {
    // Bytes below 0x20 are complete characters and skip the decoder. When nothing is wrong
    // `encoding_error` is left unset, so a caller may read it only after a result other than npos.
    if (static_cast<unsigned char>(text[i]) >= 0x20) {
      std::uint32_t cp;
      std::size_t length;
      if (!DecodeUtf8(text, i, &cp, &length)) {
        *encoding_error = true;
        return i;
      }
      if (!IsXmlCharacter(cp)) {
        *encoding_error = false;
        return i;
      }
      i += length;
    } else if (IsXmlCharacter(static_cast<unsigned char>(text[i]))) {
      ++i;
    } else {
      *encoding_error = false;
      return i;
    }
  }
  return std::string_view::npos;
}

bool DecodeReferences(std::string_view raw, std::string* out, std::size_t* bad_index, HRESULT* code,
                      std::string* reason) {
  // `raw` must not be a view of `*out`, which is emptied here. After a failure `out` holds the
  // part decoded before the bad reference.
  out->clear();
  out->reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out->push_back(raw[i++]);
      continue;
    }
    *bad_index = i;
    // The search takes the next ';' however far away it is. In "a & b; c" the name becomes " b",
    // which matches no entity and is not a valid name, so it ends in the last branch as a bad
    // reference.
    std::size_t end = raw.find(';', i + 1);
    if (end == std::string_view::npos) {
      *code = kErrorBadReference;
      *reason = "A '&' that does not begin a reference, or a reference without its ';'.";
      return false;
    }
    std::string_view name = raw.substr(i + 1, end - i - 1);
    if (!name.empty() && name.front() == '#') {
      std::string_view digits = name.substr(1);
      int base = 10;
      // Only a small 'x' selects base 16. "&#X26;" stays decimal, and its digits then fail to
      // parse at the 'X'.
      if (!digits.empty() && digits.front() == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      std::uint32_t cp = 0;
      auto [end_of_number, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      // from_chars stops at the first character that is not a digit, so the end is compared to
      // refuse "&#12a;". Numbers too large for 32 bits come back as an error, and "&#0;" parses
      // but is no XML character.
      if (digits.empty() || error != std::errc() ||
          end_of_number != digits.data() + digits.size() || !IsXmlCharacter(cp)) {
        *code = kErrorBadReference;
        *reason = "The character reference '&" + std::string(name) +
                  ";' does not name a character XML allows.";
        return false;
      }
      AppendUtf8(cp, out);
    } else if (name == "lt") {
      out->push_back('<');
    } else if (name == "gt") {
      out->push_back('>');
    } else if (name == "amp") {
      out->push_back('&');
    } else if (name == "apos") {
      out->push_back('\'');
    } else if (name == "quot") {
      out->push_back('"');
    } else if (IsValidName(name)) {
      *code = kErrorUndefinedEntity;
      *reason = "The entity '" + std::string(name) + "' is not defined.";
      return false;
    } else {
      *code = kErrorBadReference;
      *reason = "A '&' that does not begin a reference, or a reference without its ';'.";
      return false;
    }
    // Decoding resumes after the ';' and does not look at its own output again, so "&amp;lt;"
    // gives the text "&lt;" and not '<'.
    i = end + 1;
  }
  return true;
}

Location Locate(std::string_view text, std::size_t offset) {
  if (offset > text.size())
    offset = text.size();
  Location where;
  where.line = 1;
  std::size_t line_start = 0;
  long characters = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80)
      ++characters;
    if (c == '\n') {
      ++where.line;
      line_start = i + 1;
    }
  }
  where.position = characters;
  long column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
      ++column;
  }
  where.column = column;
  // One line of text, as much as a reader can use of it.
  constexpr std::size_t kMaxSourceLine = 4096;
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos)
    line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.size() > kMaxSourceLine) {
    std::size_t cut = kMaxSourceLine;
    // The cut moves back to the start of a character, since a line shortened inside a multi-byte
    // sequence would no longer be valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
      --cut;
    line = line.substr(0, cut);
  }
  where.source_line = std::string(line);
  return where;
}

std::string Utf8(BSTR text) {
  return platform::com::Utf8FromBstr(text);
}

// On success the caller owns the BSTR and has to free it with SysFreeString. When allocation fails
// `*out` is null.
HRESULT ReturnText(std::string_view text, BSTR* out) {
  if (out == nullptr)
    return E_INVALIDARG;
  *out = platform::com::BstrFromUtf8(text);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace platform::xml
