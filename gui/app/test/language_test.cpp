// The language selection with the language library stand-in, a misbehaving library and fake
// bundles beside the program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ostrel/CCKovoLang.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel_test_support.h"

namespace ostrel::testing {
namespace {

class LanguageTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C", 1);
  }
  void Bundle(const char* built, const char* code) const {
    InstallIntoBin(built, (std::string("Ostrel.") + code + ".rcc").c_str());
  }
  int Select() {
    int result = 1;
    CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", &result);
    return result;
  }
};

TEST_F(LanguageTest, FirstFavouriteWithABundleIsLoaded) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  Bundle(OSTREL_BUNDLE_FRA, "FRA");
  ::setenv("LANGUAGE", "de:fr:en", 1);
  EXPECT_EQ(Select(), 0);
  EXPECT_EQ(CCKovoLang::CurLangGet(), "FRA");
  EXPECT_EQ(LoadText(60231), "Premiers pas");
  EXPECT_EQ(LoadText(60221), "Run quick test");  // not in the bundle: the program's own
}

TEST_F(LanguageTest, BuiltInFavouriteStopsTheSearch) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  Bundle(OSTREL_BUNDLE_FRA, "FRA");
  Bundle(OSTREL_BUNDLE_DEU, "DEU");
  ::setenv("LANGUAGE", "en:fr", 1);
  EXPECT_EQ(Select(), -6);
  EXPECT_EQ(CCKovoLang::CurLangGet(), "ENU");
  EXPECT_EQ(LoadText(60231), "Getting started");

  CCKovoLang::Reset();
  ::setenv("LANGUAGE", "de", 1);
  EXPECT_EQ(Select(), 0);
  EXPECT_EQ(LoadText(60231), "Erste Schritte");
}

TEST_F(LanguageTest, WithoutTheLibraryTheProgramStaysEnglish) {
  Bundle(OSTREL_BUNDLE_FRA, "FRA");
  ::setenv("LANGUAGE", "fr", 1);
  EXPECT_FALSE(CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", nullptr));
  EXPECT_EQ(Select(), -4);
  EXPECT_EQ(CCKovoLang::CurLangGet(), "");
  EXPECT_EQ(LoadText(60231), "Getting started");
}

TEST_F(LanguageTest, MisbehavingLibraryEndsAndBadCodesAreSkipped) {
  InstallIntoBin(OSTREL_FAKE_KOVOLANG, "KovoLang.so");
  Bundle(OSTREL_BUNDLE_FRA, "FRA");
  ::setenv("FAKE_KOVOLANG", "backwards", 1);
  EXPECT_EQ(Select(), -4);  // ends: the library never moves on
  ::setenv("FAKE_KOVOLANG", "badcode", 1);
  EXPECT_EQ(Select(), 0);
  EXPECT_EQ(CCKovoLang::CurLangGet(), "FRA");
  ::unsetenv("FAKE_KOVOLANG");
  EXPECT_TRUE(CCKovoLang::IsLanguageCode("deu"));
  EXPECT_FALSE(CCKovoLang::IsLanguageCode("../A"));
  EXPECT_FALSE(CCKovoLang::IsLanguageCode("DEUT"));
  EXPECT_FALSE(CCKovoLang::IsLanguageCode(""));
}

}  // namespace
}  // namespace ostrel::testing
