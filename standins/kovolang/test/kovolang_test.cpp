// The favourites the stand-in reports from the locale, through its exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kovolang/KovoLang.h"

namespace {

// Checks the favourites list through the exported function, under locale variables set for each
// case. Favourites walks the list as a client would: it asks for the size, fetches the code, and
// goes on one past the position reported, until the function returns 0.
std::vector<std::string> Favourites() {
  std::vector<std::string> out;
  int position = 0;
  for (;;) {
    unsigned size = 0;
    int found = -1;
    if (GetFavouriteLanguage(position, &size, nullptr, -1, &found, nullptr, nullptr, nullptr) == 0)
      break;
    std::string code(size, '\0');
    EXPECT_NE(
        GetFavouriteLanguage(found, &size, code.data(), -1, &found, nullptr, nullptr, nullptr), 0);
    code.resize(size - 1);
    out.push_back(code);
    position = found + 1;
  }
  return out;
}

TEST(KovoLangTest, FavouritesFollowTheLocale) {
  struct Case {
    const char* language;
    const char* lang;
    std::vector<std::string> expected;
  };
  // In the first case "xx" is unknown, "C" adds nothing and "en" has already supplied ENU. In the
  // last, de_AT and LANG both repeat DEU.
  const Case cases[] = {
      {"de_DE:fr:xx:en", "C", {"DEU", "FRA", "ENU"}},
      {nullptr, "fr_FR.UTF-8", {"FRA", "ENU"}},
      {nullptr, "C.UTF-8", {"ENU"}},
      {"de:de_AT", "de_DE.UTF-8", {"DEU", "ENU"}},
  };
  for (const Case& c : cases) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    if (c.language)
      ::setenv("LANGUAGE", c.language, 1);
    else
      ::unsetenv("LANGUAGE");
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(Favourites(), c.expected) << c.lang;
  }
  unsigned size = 0;
  // A negative index and a missing size pointer are refused before the list is built.
  EXPECT_EQ(GetFavouriteLanguage(-1, &size, nullptr, -1, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(GetFavouriteLanguage(0, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
