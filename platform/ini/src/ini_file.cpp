// The in-memory INI file: parsing into lines that keep their text, lookups by section and key
// without case, and changes that rewrite only the lines they touch.
#include <algorithm>

#include "ini_text.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace platform {
namespace {

// Turns the bytes of an INI file into a list of lines, answers lookups on that list and turns it
// back into bytes. FromBytes picks the encoding from the byte order mark and hands each line to
// ParseLine, which keeps the raw text beside the parsed kind, name and value; ToBytes joins the
// raw texts again. Lookups and changes by section first ask SectionRanges for index pairs into
// lines_, which go stale once lines are inserted or erased. The changing methods do not check
// names or values themselves, so a caller has to run the Check functions first.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A lone '\r' counts too: at the end of a value it would be read back as part of a "\r\n" line
// end.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::u16string BytesToUtf16(std::string_view bytes, bool little_endian) {
  std::u16string out;
  out.reserve(bytes.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Where char is signed, a byte from 0x80 up would turn negative without the cast and spoil the
    // OR below. Little-endian bytes 41 00 give lo 0x41 and hi 0x00, so U+0041.
    auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
    auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
    out.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  // A last odd byte cannot be a whole unit.
  if (bytes.size() % 2 != 0)
    out.push_back(u'\uFFFD');
  return out;
}

std::string Utf16ToBytes(std::u16string_view text, bool little_endian) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  auto put = [&](char16_t unit) {
    char lo = static_cast<char>(unit & 0xFF);
    char hi = static_cast<char>(unit >> 8);
    out.push_back(little_endian ? lo : hi);
    out.push_back(little_endian ? hi : lo);
  };
  // The mark takes the same byte order as the text and comes out as FF FE or FE FF, the prefixes
  // that FromBytes tests for.
  put(u'\uFEFF');
  for (char16_t unit : text)
    put(unit);
  return out;
}

}  // namespace

IniFile IniFile::FromBytes(std::string_view bytes) {
  IniFile file;
  std::string text;
  if (bytes.starts_with(kUtf8Bom)) {
    file.encoding_ = IniEncoding::kUtf8Bom;
    text = bytes.substr(kUtf8Bom.size());
  } else if (bytes.starts_with("\xFF\xFE")) {
    file.encoding_ = IniEncoding::kUtf16Le;
    text = Utf16ToUtf8(BytesToUtf16(bytes.substr(2), true));
  } else if (bytes.starts_with("\xFE\xFF")) {
    file.encoding_ = IniEncoding::kUtf16Be;
    text = Utf16ToUtf8(BytesToUtf16(bytes.substr(2), false));
  } else {
    text = bytes;
  }

  std::size_t start = 0;
  // Text that ends in a line break gives no extra empty line, since start then equals the size.
  // "a=1\r\nb" gives "a=1" with "\r\n" and "b" with an empty eol, so ToBytes adds no line break at
  // the end.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string eol = "\n";
    if (end == std::string::npos) {
      end = text.size();
      eol.clear();
    }
    std::size_t text_end = end;
    // Only a '\r' right before the '\n' belongs to the line end; any other stays in the line's
    // text.
    if (!eol.empty() && text_end > start && text[text_end - 1] == '\r') {
      --text_end;
      eol = "\r\n";
    }
    file.lines_.push_back(ParseLine(text.substr(start, text_end - start), eol));
    start = end + 1;
  }
  return file;
}

std::string IniFile::ToBytes() const {
  std::string text;
  for (const Line& line : lines_) {
    text += line.text;
    text += line.eol;
  }
  switch (encoding_) {
    case IniEncoding::kUtf8:
      return text;
    case IniEncoding::kUtf8Bom:
      return std::string(kUtf8Bom) + text;
    case IniEncoding::kUtf16Le:
      return Utf16ToBytes(Utf8ToUtf16(text), true);
    case IniEncoding::kUtf16Be:
      return Utf16ToBytes(Utf8ToUtf16(text), false);
  }
  // Reached only when encoding_ holds none of the values handled above.
  return text;
}

// The order of the tests decides: ";a=b" is a comment and "[a=b]" a header, though both hold an
// '='. The first '=' splits a key line, so "a=b=c" has the name "a" and the value "b=c".
IniFile::Line IniFile::ParseLine(std::string text, std::string eol) {
  Line line;
  std::string_view t = TrimBlanks(text);
  if (t.empty()) {
    line.kind = Kind::kBlank;
  } else if (t.front() == ';') {
    line.kind = Kind::kComment;
  } else if (t.front() == '[') {
    // An unclosed header names the section up to the end of the line.
    std::size_t close = t.find(']');
    line.kind = Kind::kSection;
    // For "[ab] x", close is 3 and two characters are taken; for "[ab" the size is 3 and again two
    // are taken. What follows the ']' survives only in the line's raw text.
    line.name = TrimBlanks(t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1));
  } else if (std::size_t eq = t.find('='); eq != std::string_view::npos) {
    line.kind = Kind::kKey;
    line.name = TrimBlanks(t.substr(0, eq));
    line.value = TrimBlanks(t.substr(eq + 1));
  } else {
    line.kind = Kind::kBare;
    line.name = t;
  }
  // The view t points into text, so the move has to wait until name and value are copied out.
  line.text = std::move(text);
  line.eol = std::move(eol);
  return line;
}

// Returns one pair for each header of that name: the header's index and the index one past the
// section's last line. With the lines [A], x=1, [B], [a] the name "a" gives {0, 2} and {3, 4}.
// Lines before the first header belong to no range.
std::vector<std::pair<std::size_t, std::size_t>> IniFile::SectionRanges(
    std::string_view section) const {
  std::string_view name = TrimBlanks(section);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Kind::kSection)
      continue;
    // An end equal to the line count marks a range as still open. Whatever its name, the next
    // header closes it, and later headers then leave it alone.
    if (!ranges.empty() && ranges.back().second == lines_.size())
      ranges.back().second = i;
    if (EqualsNoCase(lines_[i].name, name))
      ranges.emplace_back(i, lines_.size());
  }
  return ranges;
}

// Repeated sections are listed once, in the spelling and at the place of the first.
std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    if (line.kind != Kind::kSection || line.name.empty())
      continue;
    bool seen = std::any_of(names.begin(), names.end(),
                            [&](const std::string& n) { return EqualsNoCase(n, line.name); });
    if (!seen)
      names.push_back(line.name);
  }
  return names;
}

bool IniFile::HasSection(std::string_view section) const {
  return !SectionRanges(section).empty();
}

// Bare lines are listed as keys as well, although Value finds only lines with an '='.
std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> names;
  for (auto [begin, end] : SectionRanges(section)) {
    for (std::size_t i = begin + 1; i < end; ++i) {
      const Line& line = lines_[i];
      if ((line.kind != Kind::kKey && line.kind != Kind::kBare) || line.name.empty())
        continue;
      bool seen = std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return EqualsNoCase(n, line.name); });
      if (!seen)
        names.push_back(line.name);
    }
  }
  return names;
}

// The first match in file order wins, also across repeated sections. A key with nothing after the
// '=' gives an empty string, not nullopt.
std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
  std::string_view name = TrimBlanks(key);
  for (auto [begin, end] : SectionRanges(section)) {
    for (std::size_t i = begin + 1; i < end; ++i) {
      const Line& line = lines_[i];
      if (line.kind == Kind::kKey && EqualsNoCase(line.name, name)) {
        return std::string(StripQuotes(line.value));
      }
    }
  }
  return std::nullopt;
}

// Unlike Value, this keeps the quotes and repeated keys. The entry is rebuilt from its parts, so
// "a = 1" comes out as "a=1".
std::vector<std::string> IniFile::Entries(std::string_view section) const {
  std::vector<std::string> entries;
  for (auto [begin, end] : SectionRanges(section)) {
    for (std::size_t i = begin + 1; i < end; ++i) {
      const Line& line = lines_[i];
      if (line.kind == Kind::kKey) {
        entries.push_back(line.name + "=" + line.value);
      } else if (line.kind == Kind::kBare) {
        entries.push_back(line.name);
      }
    }
  }
  return entries;
}

// The first line that has a line end sets the style for inserted ones; an empty file, or a single
// line without an end, falls back to "\n".
std::string IniFile::NewLineEnd() const {
  for (const Line& line : lines_) {
    if (!line.eol.empty())
      return line.eol;
  }
  return "\n";
}

void IniFile::InsertLines(std::size_t at, const std::vector<std::string>& texts) {
  std::string eol = NewLineEnd();
  // A last line without a line end needs one first, or the inserted text would run on in the same
  // line.
  if (at > 0 && lines_[at - 1].eol.empty())
    lines_[at - 1].eol = eol;
  std::vector<Line> parsed;
  parsed.reserve(texts.size());
  for (const std::string& text : texts)
    parsed.push_back(ParseLine(text, eol));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), parsed.begin(), parsed.end());
}

// Gives begin + 1, the place right below the header, when the section has no entries.
std::size_t IniFile::AfterLastEntry(std::size_t begin, std::size_t end) const {
  std::size_t after = begin + 1;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (lines_[i].kind == Kind::kKey || lines_[i].kind == Kind::kBare)
      after = i + 1;
  }
  return after;
}

// Changes only the first matching key line, the one Value would return. The line is built anew, so
// "Key = 1" set to 2 becomes "Key=2", while its line end stays.
void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  std::string_view name = TrimBlanks(key);
  auto ranges = SectionRanges(section);
  for (auto [begin, end] : ranges) {
    for (std::size_t i = begin + 1; i < end; ++i) {
      Line& line = lines_[i];
      if (line.kind == Kind::kKey && EqualsNoCase(line.name, name)) {
        // The file's spelling of the key stays.
        line = ParseLine(line.name + "=" + std::string(value), line.eol);
        return;
      }
    }
  }
  std::string entry = std::string(name) + "=" + std::string(value);
  // A missing section is added at the end of the file, header first.
  if (ranges.empty()) {
    InsertLines(lines_.size(), {"[" + std::string(TrimBlanks(section)) + "]", entry});
  } else {
    // After the section's last entry, so that blank lines and comments before the next
    // section stay where they are.
    InsertLines(AfterLastEntry(ranges.front().first, ranges.front().second), {entry});
  }
}

// Removes each match in all sections of that name, so that no later duplicate shows up in Value
// afterwards. Bare lines of that name go too.
bool IniFile::RemoveKey(std::string_view section, std::string_view key) {
  std::string_view name = TrimBlanks(key);
  auto ranges = SectionRanges(section);
  bool removed = false;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    // Going backwards keeps the indices still to be visited valid after an erase. The test sees i
    // before the decrement: for the range {0, 3} the body runs with 2 and 1 and never reaches the
    // header.
    for (std::size_t i = it->second; i-- > it->first + 1;) {
      const Line& line = lines_[i];
      if ((line.kind == Kind::kKey || line.kind == Kind::kBare) && EqualsNoCase(line.name, name)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
      }
    }
  }
  return removed;
}

// Comments between the header and the last entry go with the section. Ranges are handled from the
// back, as each erase shifts the lines behind it.
bool IniFile::RemoveSection(std::string_view section) {
  auto ranges = SectionRanges(section);
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    // Up to the last entry: comments and blank lines after it usually belong to what follows.
    std::size_t end = AfterLastEntry(it->first, it->second);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(it->first),
                 lines_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return !ranges.empty();
}

// Clears the entries of all sections of that name but keeps their headers and comments; the new
// entries go into the first one. An empty list leaves a section without entries.
void IniFile::ReplaceSection(std::string_view section, const std::vector<std::string>& entries) {
  auto ranges = SectionRanges(section);
  if (ranges.empty()) {
    std::vector<std::string> texts{"[" + std::string(TrimBlanks(section)) + "]"};
    texts.insert(texts.end(), entries.begin(), entries.end());
    InsertLines(lines_.size(), texts);
    return;
  }
  // The new entries go where the first old one was; lines are removed from the back so that
  // the indices in front stay valid.
  std::size_t at = ranges.front().first + 1;
  // The lines erased below all lie at or after this index, so it stays valid. With [A], ;c, x=1,
  // y=2 it is 2, just after the comment. Without old entries it stays right below the header.
  for (std::size_t i = ranges.front().first + 1; i < ranges.front().second; ++i) {
    if (lines_[i].kind == Kind::kKey || lines_[i].kind == Kind::kBare) {
      at = i;
      break;
    }
  }
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    for (std::size_t i = it->second; i-- > it->first + 1;) {
      if (lines_[i].kind == Kind::kKey || lines_[i].kind == Kind::kBare) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  InsertLines(at, entries);
}

// A ']' would end the name early when the header is parsed again. An empty name passes.
bool IniFile::CheckSectionName(std::string_view name) {
  return !HasLineBreak(name) && name.find(']') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Refuses names that ParseLine would read differently: an '=' would split the name, and a leading
// '[' or ';' would make the line a header or a comment. Blanks around the name are ignored, as Set
// trims them.
bool IniFile::CheckKeyName(std::string_view name) {
  std::string_view t = TrimBlanks(name);
  return !t.empty() && !HasLineBreak(t) && t.find('=') == std::string_view::npos &&
         t.find('\0') == std::string_view::npos && t.front() != '[' && t.front() != ';';
}

bool IniFile::CheckValue(std::string_view value) {
  return !HasLineBreak(value) && value.find('\0') == std::string_view::npos;
}

// Splits at the first '=', as ParseLine does, so the value may hold more of them. An entry without
// one is checked as a name and becomes a bare line.
bool IniFile::CheckEntry(std::string_view entry) {
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos)
    return CheckKeyName(entry);
  return CheckKeyName(entry.substr(0, eq)) && CheckValue(entry.substr(eq + 1));
}

}  // namespace platform
