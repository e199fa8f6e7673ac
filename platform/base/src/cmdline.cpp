// Command-line splitting and joining by the Windows rules.
#include <cstdlib>
#include <cstring>

#include "platform/cmdline.h"
#include "platform/error.h"
#include "platform/text.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  // An empty or all-blank line gives no arguments, not even an empty program name.
  if (i >= n) return args;

  // The program name: no escapes.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program.push_back(line[i++]);
    if (i < n) ++i;
  }
  // Quotes may also open midway through the name; they are dropped and the blanks between them
  // kept, so C:\"My Dir"\a.exe gives C:\My Dir\a.exe. A backslash is an ordinary character here.
  while (i < n && !IsBlank(line[i])) {
    if (line[i] == '"') {
      ++i;
      while (i < n && line[i] != '"') program.push_back(line[i++]);
      if (i < n) ++i;
    } else {
      program.push_back(line[i++]);
    }
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // Inside quotes a doubled quote is one literal quote and the quoting goes on: "a""b" gives
        // a"b.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string QuoteArgument(std::string_view arg) {
  // An empty argument must be quoted, or it would vanish when the line is split again.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // The backslashes held back are doubled, and one more escapes the quote itself: a\"b is
      // written as "a\\\"b".
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) line.push_back(' ');
    if (k == 0) {
      // The program name cannot carry escapes: quote it whole when it needs quoting.
      bool plain = !args[0].empty() && args[0].find_first_of(" \t\"") == std::string::npos;
      line += plain ? args[0] : "\"" + args[0] + "\"";
    } else {
      line += QuoteArgument(args[k]);
    }
  }
  return line;
}

}  // namespace platform

wchar_t** CommandLineToArgvW(const wchar_t* command_line, int* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::string> args =
      platform::SplitCommandLine(command_line ? platform::WideToUtf8(command_line) : "");
  *count = static_cast<int>(args.size());
  if (args.empty()) return nullptr;
  std::vector<std::wstring> wide;
  std::size_t chars = 0;
  for (const std::string& a : args) {
    wide.push_back(platform::Utf8ToWide(a));
    chars += wide.back().size() + 1;
  }
  // One block holds the pointer table, with room for its closing null, and then the texts, so a
  // single LocalFree releases it all.
  std::size_t table = sizeof(wchar_t*) * (args.size() + 1);
  auto* block = static_cast<char*>(std::malloc(table + chars * sizeof(wchar_t)));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** argv = reinterpret_cast<wchar_t**>(block);
  auto* text = reinterpret_cast<wchar_t*>(block + table);
  for (std::size_t k = 0; k < wide.size(); ++k) {
    argv[k] = text;
    std::memcpy(text, wide[k].c_str(), (wide[k].size() + 1) * sizeof(wchar_t));
    text += wide[k].size() + 1;
  }
  argv[wide.size()] = nullptr;
  return argv;
}

// Pairs with the malloc in CommandLineToArgvW, so the two must change together.
void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}
