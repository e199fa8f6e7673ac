// Scanning a MOF file's tokens for what the utility deletes and checks: namespace pragmas,
// class declarations with their version qualifiers, and instances with their property values.
#include "wmiconfig/MofParse.h"

#include <strings.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/wmi/lang/mof.h"
#include "trace/CCVeskTrace.h"

namespace qantel {
namespace {

using platform::wmi::lang::MofTok;
using platform::wmi::lang::MofToken;

bool IsWord(const MofToken& token, const char* word) {
  return token.kind == MofTok::kName && strcasecmp(token.text.c_str(), word) == 0;
}

bool IsPunct(const MofToken& token, char punct) {
  return token.kind == MofTok::kPunct && token.punct == punct;
}

std::string Quoted(const std::string& text) {
  return "\"" + EscapeKeyText(text) + "\"";
}

// The index of the token that closes the bracket at `open` (`close` is its partner), or the
// end token's index when the text ends first.
std::size_t Closing(const std::vector<MofToken>& tokens, std::size_t open, char close) {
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
    if (IsPunct(tokens[i], '[')) {
      i = Closing(tokens, i, ']') + 1;
      continue;
    }
    if (tokens[i].kind != MofTok::kName || i + 1 >= close || !IsPunct(tokens[i + 1], '=')) {
      ++i;
      continue;
    }
    std::size_t value_start = i + 2;
    std::size_t end = value_start;
    int depth = 0;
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
    if (c == '\\' || c == '"')
      escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

bool CMofParse::Parse(const char* file) {
  gg_trace.Trace(3, "CMofParse::Parse", "Enter", "", "szFile='%s'", file);
  m_versions.clear();
  m_namespaces.clear();
  m_classes.clear();
  m_instances.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    gg_trace.Trace(1, "CMofParse::Parse", "Internal", "Could not open file", "err=%d", errno);
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    gg_trace.Trace(1, "CMofParse::Parse", "Internal", "File has unicode signature", "name='%s'",
                   file);
    return false;
  }
  std::string text;
  std::string reason;
  std::vector<MofToken> tokens;
  platform::wmi::lang::MofLexError error;
  if (!platform::wmi::lang::DecodeMofText(bytes, text, &reason) ||
      !platform::wmi::lang::TokenizeMof(text, tokens, error)) {
    gg_trace.Trace(1, "CMofParse::Parse", "Internal", "File is not MOF text",
                   "name='%s', line=%d, reason='%s'", file, error.line,
                   reason.empty() ? error.reason.c_str() : reason.c_str());
    return false;
  }
  Scan(tokens);
  gg_trace.Trace(3, "CMofParse::Parse", "Leave", "", "ret=%s", "true");
  return true;
}

void CMofParse::Scan(const std::vector<MofToken>& tokens) {
  int depth = 0;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const MofToken& token = tokens[i];
    int position = static_cast<int>(i);
    if (IsPunct(token, '{')) {
      ++depth;
    } else if (IsPunct(token, '}')) {
      --depth;
    } else if (token.kind == MofTok::kPragma) {
      if (i + 3 < tokens.size() && IsWord(tokens[i + 1], "namespace") &&
          IsPunct(tokens[i + 2], '(') && tokens[i + 3].kind == MofTok::kString)
        m_namespaces.push_back({tokens[i + 3].text, position});
    } else if (depth == 0 && IsPunct(token, '[')) {
      std::size_t close = Closing(tokens, i, ']');
      if (close + 1 < tokens.size() && IsWord(tokens[close + 1], "class")) {
        for (std::size_t q = i + 1; q + 2 < close; ++q) {
          const MofToken& value = tokens[q + 2];
          if (IsWord(tokens[q], "version") && IsPunct(tokens[q + 1], '(') &&
              (value.kind == MofTok::kString || value.kind == MofTok::kNumber)) {
            m_versions.push_back({value.text, static_cast<int>(close + 1)});
            break;
          }
        }
      }
      i = close;
    } else if (depth == 0 && IsWord(token, "class") && i + 2 < tokens.size() &&
               tokens[i + 1].kind == MofTok::kName) {
      std::size_t next = i + 2;
      if (IsPunct(tokens[next], ':') && next + 2 < tokens.size() &&
          tokens[next + 1].kind == MofTok::kName)
        next += 2;
      if (IsPunct(tokens[next], '{')) {
        m_classes.push_back({tokens[i + 1].text, position});
        i = Closing(tokens, next, '}');
      }
    } else if (depth == 0 && IsWord(token, "instance") && i + 3 < tokens.size() &&
               IsWord(tokens[i + 1], "of") && tokens[i + 2].kind == MofTok::kName) {
      CMofInstance instance;
      instance.className = tokens[i + 2].text;
      instance.position = position;
      std::size_t next = i + 3;
      if (IsWord(tokens[next], "as") && next + 1 < tokens.size() &&
          tokens[next + 1].kind == MofTok::kAlias) {
        instance.alias = tokens[next + 1].text;
        next += 2;
      }
      if (next < tokens.size() && IsPunct(tokens[next], '{')) {
        std::size_t close = Closing(tokens, next, '}');
        instance.properties = Properties(tokens, next, close);
        m_instances.push_back(std::move(instance));
        i = close;
      }
    }
  }
}

bool CMofParse::NamespaceAt(int position, std::string& nameSpace) const {
  nameSpace.clear();
  // Without a namespace pragma the compiler stores into its default namespace.
  if (m_namespaces.empty()) {
    nameSpace = platform::wmi::lang::kDefaultMofNamespace;
    return true;
  }
  const CMofItem* found = &m_namespaces.front();
  for (const CMofItem& item : m_namespaces)
    if (item.position <= position)
      found = &item;
  std::size_t first = found->text.find_first_not_of('\\');
  if (first != std::string::npos)
    nameSpace = found->text.substr(first);
  return !nameSpace.empty();
}

std::vector<CMofVersionedClass> CMofParse::VersionedClasses() const {
  std::vector<CMofVersionedClass> versioned;
  for (const CMofItem& version : m_versions) {
    for (const CMofItem& declared : m_classes) {
      if (declared.position != version.position)
        continue;
      CMofVersionedClass entry{{}, declared.text, version.text};
      if (NamespaceAt(declared.position, entry.nameSpace))
        versioned.push_back(std::move(entry));
    }
  }
  return versioned;
}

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
