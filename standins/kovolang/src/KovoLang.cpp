// The favourite languages from the locale variables.
#include "kovolang/KovoLang.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace kovolang {

namespace {

// Turns the locale variables into an ordered list of three-letter codes and answers questions
// about that list over C exports. FavouriteLanguages reads the environment, CodeOf maps each
// locale name through the table below, and Add drops blanks and repeats. GetFavouriteLanguage
// builds the list anew on each call, so a caller that asks for the size first and the text second
// relies on the environment staying the same in between. FindLanguageFile does not use the list:
// it builds a path and checks that a file is there.
struct LanguageCode {
  const char* iso;
  const char* code;
};
constexpr LanguageCode kCodes[] = {
    {"de", "DEU"}, {"en", "ENU"}, {"fr", "FRA"}, {"it", "ITA"}, {"es", "ESP"}, {"nl", "NLD"},
    {"pt", "PTG"}, {"sv", "SVE"}, {"da", "DAN"}, {"fi", "FIN"}, {"nb", "NOR"}, {"no", "NOR"},
    {"pl", "PLK"}, {"cs", "CSY"}, {"hu", "HUN"}, {"ru", "RUS"}, {"tr", "TRK"}, {"ja", "JPN"},
    {"zh", "CHS"}, {"ko", "KOR"}, {"el", "ELL"},
};

// Cuts the locale at its first '_', '.' or '@' and lower-cases what is left, so "de_AT.UTF-8"
// becomes "de" and gives "DEU". Without a separator the whole text is used. A name that is not in
// the table, such as "C", gives an empty string, which Add drops.
std::string CodeOf(std::string_view locale) {
  std::size_t end = locale.find_first_of("_.@");
  std::string iso(locale.substr(0, end));
  std::transform(iso.begin(), iso.end(), iso.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const LanguageCode& c : kCodes) {
    if (iso == c.iso)
      return c.code;
  }
  return {};
}

void Add(std::vector<std::string>& list, const std::string& code) {
  if (!code.empty() && std::find(list.begin(), list.end(), code) == list.end())
    list.push_back(code);
}

}  // namespace

std::vector<std::string> FavouriteLanguages() {
  std::vector<std::string> list;
  if (const char* language = std::getenv("LANGUAGE"); language != nullptr) {
    std::string_view rest(language);
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      Add(list, CodeOf(rest.substr(0, colon)));
      // Behind the last colon the rest becomes empty, which ends the loop. An empty entry, as in
      // "de::fr", has no code and adds nothing.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the next one is tried.
    if (value != nullptr && *value != '\0') {
      Add(list, CodeOf(value));
      break;  // the first one set is the locale in effect
    }
  }
  Add(list, "ENU");
  return list;
}

}  // namespace kovolang

extern "C" {

__attribute__((visibility("default"))) int GetFavouriteLanguage(int index, unsigned* size,
                                                                char* buffer, int, int* found,
                                                                void*, void*, void*) {
  if (index < 0 || size == nullptr)
    return 0;
  std::vector<std::string> list = kovolang::FavouriteLanguages();
  if (static_cast<std::size_t>(index) >= list.size())
    return 0;
  const std::string& code = list[static_cast<std::size_t>(index)];
  if (found != nullptr)
    *found = index;
  if (buffer == nullptr) {
    *size = static_cast<unsigned>(code.size() + 1);
    return 1;
  }
  // A buffer that is too short fails without being written to; "DEU" needs 4 bytes.
  if (*size < code.size() + 1)
    return 0;
  std::memcpy(buffer, code.c_str(), code.size() + 1);
  return 1;
}

__attribute__((visibility("default"))) int FindLanguageFile(const char* folder, const char* pattern,
                                                            const char* code, char* path,
                                                            unsigned size) {
  if (folder == nullptr || pattern == nullptr || code == nullptr || path == nullptr)
    return 0;
  std::string name(pattern);
  // A pattern without a '*' is used as it stands, and a second '*' stays in the name.
  if (std::size_t star = name.find('*'); star != std::string::npos)
    name.replace(star, 1, code);
  std::filesystem::path file = std::filesystem::path(folder) / name;
  std::error_code ec;
  std::string text = file.string();
  // With the error_code overload a failed lookup counts as a missing file instead of throwing. The
  // added byte is for the terminating zero.
  if (!std::filesystem::is_regular_file(file, ec) || text.size() + 1 > size)
    return 0;
  std::memcpy(path, text.c_str(), text.size() + 1);
  return 1;
}

// Loaded through the component assembly, which hands over its feature context.
__attribute__((visibility("default"))) bool DllInitialize(const char*, const char*, const char*) {
  return true;
}
__attribute__((visibility("default"))) bool DllUninitialize() {
  return true;
}

}  // extern "C"
