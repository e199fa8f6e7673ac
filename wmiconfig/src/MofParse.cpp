// Scanning a MOF file's tokens for what the utility deletes and checks: namespace pragmas,
// class declarations with their version qualifiers, and instances with their property values.
#include "wmiconfig/MofParse.h"

#include <strings.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/wmi/lang/mof.h"
#include "platform/wmi/lang/mof_tokens.h"
#include "trace/CCVeskTrace.h"

namespace qantel {
namespace {

using platform::wmi::lang::MofTok;
using platform::wmi::lang::MofToken;

// As deep as the compiler follows includes.
constexpr int kMaxIncludeDepth = 16;

// Keywords match in any case, and only as name tokens: the string "class" in quotes is not taken
// for the keyword.
bool IsWord(const MofToken& token, const char* word) {
  return token.kind == MofTok::kName && strcasecmp(token.text.c_str(), word) == 0;
}

bool IsPunct(const MofToken& token, char punct) {
  return token.kind == MofTok::kPunct && token.punct == punct;
}

// The text a"b becomes "a\"b" with its outer quotes.
std::string Quoted(const std::string& text) {
  return "\"" + EscapeKeyText(text) + "\"";
}

// The index of the token that closes the bracket at `open` (`close` is its partner), or the
// end token's index when the text ends first.
std::size_t Closing(const std::vector<MofToken>& tokens, std::size_t open, char close) {
  // Only the one kind of bracket is counted: in { a { b } c } the depth goes 1, 2, 1, 0 and the
  // last brace is returned. Brackets within strings do not count, since a string is a token of its
  // own. The token list must not be empty.
  char opener = tokens[open].punct;
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    if (IsPunct(tokens[i], opener))
      ++depth;
    else if (IsPunct(tokens[i], close) && --depth == 0)
      return i;
  }
  return tokens.size() - 1;
}

// Tokens [from, to) of one value, rendered as one text; adjacent strings join as MOF joins them.
std::string ValueText(const std::vector<MofToken>& tokens, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    const MofToken& token = tokens[i];
    if (token.kind == MofTok::kString) {
      // "ab" "cd" comes out as "abcd" within a single pair of quotes; the inner loop moves i past
      // the strings it joins.
      std::string joined = token.text;
      while (i + 1 < to && tokens[i + 1].kind == MofTok::kString)
        joined += tokens[++i].text;
      text += Quoted(joined);
    } else if (token.kind == MofTok::kChar) {
      text += "'" + token.text + "'";
    } else {
      text += token.text;
    }
  }
  return text;
}

// The properties of an instance body between `open` ("{") and its closing brace.
std::vector<CMofProperty> Properties(const std::vector<MofToken>& tokens, std::size_t open,
                                     std::size_t close) {
  std::vector<CMofProperty> properties;
  std::size_t i = open + 1;
  while (i < close) {
    // Qualifier lists are jumped over whole, so that a name inside the brackets is not mistaken
    // for a property.
    if (IsPunct(tokens[i], '[')) {
      i = Closing(tokens, i, ']') + 1;
      continue;
    }
    // A property starts with a name directly followed by '='; any other token is stepped over
    // singly.
    if (tokens[i].kind != MofTok::kName || i + 1 >= close || !IsPunct(tokens[i + 1], '=')) {
      ++i;
      continue;
    }
    std::size_t value_start = i + 2;
    std::size_t end = value_start;
    int depth = 0;
    // A semicolon ends the value only outside nested braces, so an embedded body such as { A = 1;
    // } stays in one piece. Without a semicolon the value runs up to the closing brace of the
    // instance.
    while (end < close && !(depth == 0 && IsPunct(tokens[end], ';'))) {
      if (IsPunct(tokens[end], '{'))
        ++depth;
      else if (IsPunct(tokens[end], '}'))
        --depth;
      ++end;
    }
    properties.push_back({tokens[i].text, ValueText(tokens, value_start, end)});
    i = end + 1;
  }
  return properties;
}

}  // namespace

std::string EscapeKeyText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // Backslash and quote each get a backslash in front: a\b"c becomes a\\b\"c.
    if (c == '\\' || c == '"')
      escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Clears all results first, so an object can be used for one file after another. After a false
// result the lists may still hold what was found before the failure.
bool CMofParse::Parse(const char* file) {
  gg_trace.Trace(3, "CMofParse::Parse", "Enter", "", "szFile='%s'", file);
  m_versions.clear();
  m_namespaces.clear();
  m_classes.clear();
  m_instances.clear();
  m_versioned.clear();
  m_active.clear();
  // One budget covers the file and everything it includes, so it is renewed here and not in
  // ParseFile.
  m_budget = platform::wmi::lang::MofInputBudget();
  m_nextPosition = 0;
  std::string start(platform::wmi::lang::kDefaultMofNamespace);
  bool parsed = ParseFile(file, start, 0);
  gg_trace.Trace(3, "CMofParse::Parse", "Leave", "", "ret=%s", parsed ? "true" : "false");
  return parsed;
}

// Reads, decodes and splits one file into tokens and hands them to Scan, which calls back here for
// each include. Any failure, also one inside an include, is passed up as false and ends the whole
// parse.
bool CMofParse::ParseFile(const std::string& file, const std::string& nameSpace, int depth) {
  namespace lang = platform::wmi::lang;
  const char* name = file.c_str();
  std::string bytes;
  switch (lang::ReadMofFile(file, bytes)) {
    case lang::MofFileError::kNone:
      break;
    case lang::MofFileError::kOpen:
      gg_trace.Trace(1, "CMofParse::Parse", "Internal", "Could not open file", "err=%d, name='%s'",
                     errno, name);
      return false;
    case lang::MofFileError::kNotRegular:
      gg_trace.Trace(1, "CMofParse::Parse", "Internal", "File is not a regular file", "name='%s'",
                     name);
      return false;
    case lang::MofFileError::kTooLarge:
      gg_trace.Trace(1, "CMofParse::Parse", "Internal", "File is too large", "name='%s', limit=%ju",
                     name, lang::kMaxMofFileBytes);
      return false;
    case lang::MofFileError::kRead:
      gg_trace.Trace(1, "CMofParse::Parse", "Internal", "Could not read file", "err=%d, name='%s'",
                     errno, name);
      return false;
  }
  // The utility reads 8-bit text only; a UTF-16 file of either byte order is refused.
  if (bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                             static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                            (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                             static_cast<unsigned char>(bytes[1]) == 0xFF))) {
    gg_trace.Trace(1, "CMofParse::Parse", "Internal", "File has unicode signature", "name='%s'",
                   name);
    return false;
  }
  std::string text;
  std::string reason;
  std::vector<MofToken> tokens;
  lang::MofLexError error;
  if (!lang::DecodeMofText(bytes, text, &reason)) {
    gg_trace.Trace(1, "CMofParse::Parse", "Internal", "File is not MOF text",
                   "name='%s', line=%d, reason='%s'", name, 0, reason.c_str());
    return false;
  }
  if (!m_budget.Tokenize(file, bytes.size(), text, tokens, error)) {
    gg_trace.Trace(1, "CMofParse::Parse", "Internal",
                   error.beyondBound ? "Files too large" : "File is not MOF text",
                   "name='%s', line=%d, reason='%s'", name, error.line, error.reason.c_str());
    return false;
  }
  // The stack holds the files being scanned right now, outermost first, and Scan uses it to detect
  // cycles. The entry is removed also when the scan fails.
  m_active.push_back(file);
  bool scanned = Scan(tokens, file, nameSpace, depth);
  m_active.pop_back();
  return scanned;
}

bool CMofParse::Scan(const std::vector<MofToken>& tokens, const std::string& file,
                     std::string nameSpace, int depth) {
  namespace lang = platform::wmi::lang;
  // Positions stay unique over the file and its includes.
  const int base = m_nextPosition;
  // The whole range is reserved before scanning: a file of 100 tokens takes positions 0 to 99, and
  // its first include starts at 100.
  m_nextPosition += static_cast<int>(tokens.size());
  const bool own = depth == 0;
  int level = 0;
  // The last token is the end token and is not examined itself.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const MofToken& token = tokens[i];
    int position = base + static_cast<int>(i);
    if (IsPunct(token, '{')) {
      ++level;
    } else if (IsPunct(token, '}')) {
      --level;
    } else if (token.kind == MofTok::kPragma) {
      if (i + 3 >= tokens.size() || !IsPunct(tokens[i + 2], '(') ||
          tokens[i + 3].kind != MofTok::kString)
        continue;
      const std::string& argument = tokens[i + 3].text;
      if (IsWord(tokens[i + 1], "namespace")) {
        std::string resolved, reason;
        // The namespace in force is passed along because the argument is resolved against it. A
        // refusal ends the parse, as the declarations below would otherwise land in the wrong
        // namespace.
        if (!lang::ResolveMofNamespace(nameSpace, argument, resolved, &reason)) {
          gg_trace.Trace(1, "CMofParse::Parse", "Internal", "Namespace pragma refused",
                         "name='%s', line=%d, namespace='%s', reason='%s'", file.c_str(),
                         token.line, argument.c_str(), reason.c_str());
          return false;
        }
        nameSpace = resolved;
        if (own)
          m_namespaces.push_back({resolved, position, resolved});
      } else if (IsWord(tokens[i + 1], "include")) {
        // The outermost file has depth 0, so a file at depth 16 is still scanned, but an include
        // within it is refused.
        if (depth >= kMaxIncludeDepth) {
          gg_trace.Trace(1, "CMofParse::Parse", "Internal", "Includes nested too deeply",
                         "name='%s', line=%d", file.c_str(), token.line);
          return false;
        }
        std::filesystem::path folder = std::filesystem::path(file).parent_path();
        std::error_code ec;
        std::filesystem::path included = lang::MofIncludePath(folder, argument);
        // Resolving links and ".." makes two spellings of the same file compare equal.
        std::filesystem::path canonical = std::filesystem::weakly_canonical(included, ec);
        if (ec)
          canonical = std::filesystem::absolute(included, ec);
        // Only files still being scanned are compared, so including a file twice in a row is
        // allowed, while a file that leads back to itself is not.
        for (const std::string& active : m_active) {
          std::filesystem::path other = std::filesystem::weakly_canonical(active, ec);
          if (other == canonical) {
            gg_trace.Trace(1, "CMofParse::Parse", "Internal", "File includes itself",
                           "name='%s', line=%d", file.c_str(), token.line);
            return false;
          }
        }
        // The included file starts in the namespace in force; its pragmas end with it.
        if (!ParseFile(canonical.string(), nameSpace, depth + 1))
          return false;
      }
    } else if (level == 0 && IsPunct(token, '[')) {
      std::size_t close = Closing(tokens, i, ']');
      if (close + 2 < tokens.size() && IsWord(tokens[close + 1], "class") &&
          tokens[close + 2].kind == MofTok::kName) {
        // Looks for version(...) with a string or number inside the brackets. In [version("1.2")]
        // class A the value "1.2" is kept for A, and the first match ends the search.
        for (std::size_t q = i + 1; q + 2 < close; ++q) {
          const MofToken& value = tokens[q + 2];
          if (IsWord(tokens[q], "version") && IsPunct(tokens[q + 1], '(') &&
              (value.kind == MofTok::kString || value.kind == MofTok::kNumber)) {
            // The position is that of the word "class", the same one that the class declaration
            // gets when the loop reaches it.
            if (own)
              m_versions.push_back({value.text, base + static_cast<int>(close + 1), nameSpace});
            m_versioned.push_back({nameSpace, tokens[close + 2].text, value.text});
            break;
          }
        }
      }
      // Continues right after the bracket, so a class that follows is picked up by the next
      // branch. If the bracket is never closed, this is the end token and the loop ends.
      i = close;
    } else if (level == 0 && IsWord(token, "class") && i + 2 < tokens.size() &&
               tokens[i + 1].kind == MofTok::kName) {
      std::size_t next = i + 2;
      if (IsPunct(tokens[next], ':') && next + 2 < tokens.size() &&
          tokens[next + 1].kind == MofTok::kName)
        next += 2;
      // Only a declaration with a body counts; a forward declaration such as class A; adds
      // nothing. Jumping to the closing brace keeps names in the body from being read as
      // declarations and leaves `level` unchanged.
      if (IsPunct(tokens[next], '{')) {
        if (own)
          m_classes.push_back({tokens[i + 1].text, position, nameSpace});
        i = Closing(tokens, next, '}');
      }
    } else if (level == 0 && IsWord(token, "instance") && i + 3 < tokens.size() &&
               IsWord(tokens[i + 1], "of") && tokens[i + 2].kind == MofTok::kName) {
      CMofInstance instance;
      instance.className = tokens[i + 2].text;
      instance.position = position;
      instance.nameSpace = nameSpace;
      std::size_t next = i + 3;
      if (IsWord(tokens[next], "as") && next + 1 < tokens.size() &&
          tokens[next + 1].kind == MofTok::kAlias) {
        instance.alias = tokens[next + 1].text;
        next += 2;
      }
      // The bound is tested again because skipping "as" and the alias may have moved `next` past
      // the last token.
      if (next < tokens.size() && IsPunct(tokens[next], '{')) {
        std::size_t close = Closing(tokens, next, '}');
        instance.properties = Properties(tokens, next, close);
        if (own)
          m_instances.push_back(std::move(instance));
        i = close;
      }
    }
  }
  return true;
}

// Positions are unique, so at most one item matches, and its namespace is the one that was in
// force at its declaration. Positions inside includes are not found, since those items are not in
// the two lists.
bool CMofParse::NamespaceAt(int position, std::string& nameSpace) const {
  nameSpace.clear();
  for (const CMofItem& item : m_classes)
    if (item.position == position)
      nameSpace = item.nameSpace;
  for (const CMofInstance& instance : m_instances)
    if (instance.position == position)
      nameSpace = instance.nameSpace;
  return !nameSpace.empty();
}

// Reports the first entry of VersionedClasses(). Without any, all three outputs are emptied, so no
// earlier values remain in them.
bool CMofParse::ClassVersionFind(std::string& nameSpace, std::string& className,
                                 std::string& version) const {
  std::vector<CMofVersionedClass> versioned = VersionedClasses();
  bool found = !versioned.empty();
  nameSpace = found ? versioned.front().nameSpace : std::string();
  className = found ? versioned.front().className : std::string();
  version = found ? versioned.front().version : std::string();
  gg_trace.Trace(3, "CMofParse::ClassVersionFind", "Leave", "",
                 "\nret=%s\nNamespace='%s', Class='%s', Version='%s'", found ? "true" : "false",
                 nameSpace.c_str(), className.c_str(), version.c_str());
  return found;
}

}  // namespace qantel
