// The language selection with the language library stand-in, a misbehaving library and fake
// bundles beside the program.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ostrel/CCKovoLang.h"
#include "ostrel/CWinYORBApp.h"
#include "ostrel/Program.h"
#include "platform/com/runtime.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel_test_support.h"

namespace ostrel::testing {
namespace {

// Each test states its favourites through LANGUAGE. SetUp clears LC_ALL and LC_MESSAGES and fixes
// LANG, so the locale of the machine running the tests cannot change which language is picked.
class LanguageTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C", 1);
  }
  // Gives a built bundle the name the selection looks for: code "FRA" becomes Ostrel.FRA.rcc,
  // which fits the pattern "Ostrel.*" that Select passes.
  void Bundle(const char* built, const char* code) const {
    InstallIntoBin(built, (std::string("Ostrel.") + code + ".rcc").c_str());
  }
  int Select() {
    // Starts at 1, a value no test expects, so a call that leaves the result unwritten is noticed.
    // The tests expect 0 for a loaded bundle, -6 when the built-in language is the favourite, and
    // -4 when the library is absent or never moves on.
    int result = 1;
    CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", &result);
    return result;
  }
};

TEST_F(LanguageTest, FirstFavouriteWithABundleIsLoaded) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  Bundle(OSTREL_BUNDLE_FRA, "FRA");
  ::setenv("LANGUAGE", "de:fr:en", 1);
  // German comes first but has no bundle here, so the search passes on to French, and English is
  // not reached.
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
  // English matches the built-in "ENU" handed over by Select, so the search ends there although a
  // French bundle is installed. The current language is still set, to ENU.
  EXPECT_EQ(Select(), -6);
  EXPECT_EQ(CCKovoLang::CurLangGet(), "ENU");
  EXPECT_EQ(LoadText(60231), "Getting started");

  // A second selection in the same process has to start from a clean state, or the ENU chosen
  // above could carry over into the German case.
  CCKovoLang::Reset();
  ::setenv("LANGUAGE", "de", 1);
  EXPECT_EQ(Select(), 0);
  EXPECT_EQ(LoadText(60231), "Erste Schritte");
}

// The update question names the button to press ("Klicken Sie auf „Ja“"): its buttons carry
// the words of the program's language, and the one pressed is the answer.
TEST_F(LanguageTest, QuestionButtonsInTheProgramsLanguage) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  Bundle(OSTREL_BUNDLE_DEU, "DEU");
  const struct {
    const char* locale;
    const char* yes;
    const char* no;
  } languages[] = {{"en", "Yes", "No"}, {"de", "Ja", "Nein"}};
  for (const auto& language : languages) {
    SCOPED_TRACE(language.locale);
    CCKovoLang::Reset();
    ::setenv("LANGUAGE", language.locale, 1);
    // The result is ignored because it differs by language (-6 for the built-in English, 0 for
    // German). The text check that follows shows whether the right language is active.
    Select();
    ASSERT_TRUE(LoadText(60215).contains(QString::fromUtf8(language.yes)));
    for (const bool press_yes : {true, false}) {
      QStringList buttons;
      // Queued before Show, because Show blocks in the box's own event loop and the lambda can
      // only run there. It has finished by the time Show returns, so capturing the locals by
      // reference holds.
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
          return;
        for (QAbstractButton* button : box->buttons())
          buttons << button->text().remove(u'&');
        // The click closes the box, so the button texts have to be collected before it.
        box->button(press_yes ? QMessageBox::Yes : QMessageBox::No)->click();
      });
      MessagePresenter real;
      EXPECT_EQ(real.Show(MessagePresenter::Kind::kQuestion, LoadText(60215), LoadText(60216),
                          nullptr),
                press_yes);
      // The order of the buttons depends on the platform's style, so both lists are sorted and
      // only the words are compared.
      buttons.sort();
      QStringList wanted = {QString::fromUtf8(language.yes), QString::fromUtf8(language.no)};
      wanted.sort();
      EXPECT_EQ(buttons, wanted);
    }
  }
  ::unsetenv("LANGUAGE");
}

TEST_F(LanguageTest, WithoutTheLibraryTheProgramStaysEnglish) {
  Bundle(OSTREL_BUNDLE_FRA, "FRA");
  ::setenv("LANGUAGE", "fr", 1);
  EXPECT_FALSE(CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", nullptr));
  EXPECT_EQ(Select(), -4);
  // Empty, not "ENU": nothing was selected at all, unlike the case where the built-in language was
  // the favourite.
  EXPECT_EQ(CCKovoLang::CurLangGet(), "");
  EXPECT_EQ(LoadText(60231), "Getting started");
}

TEST_F(LanguageTest, MisbehavingLibraryEndsAndBadCodesAreSkipped) {
  InstallIntoBin(OSTREL_FAKE_KOVOLANG, "KovoLang.so");
  Bundle(OSTREL_BUNDLE_FRA, "FRA");
  ::setenv("FAKE_KOVOLANG", "backwards", 1);
  EXPECT_EQ(Select(), -4);  // ends: the library never moves on
  ::setenv("FAKE_KOVOLANG", "badcode", 1);
  // A code that is not a language code is passed over without ending the search, so the French
  // bundle is still found.
  EXPECT_EQ(Select(), 0);
  EXPECT_EQ(CCKovoLang::CurLangGet(), "FRA");
  ::unsetenv("FAKE_KOVOLANG");
  // Lower case is accepted. Since a code becomes part of a bundle's file name, path characters, a
  // fourth letter and an empty code are refused.
  EXPECT_TRUE(CCKovoLang::IsLanguageCode("deu"));
  EXPECT_FALSE(CCKovoLang::IsLanguageCode("../A"));
  EXPECT_FALSE(CCKovoLang::IsLanguageCode("DEUT"));
  EXPECT_FALSE(CCKovoLang::IsLanguageCode(""));
}

// Start-up selects the language only with a COM of the thread's own: when COM was already set
// up on the thread (the initialisation answers S_FALSE), the program runs in English.
TEST_F(LanguageTest, StartUpWithoutItsOwnComRunsInEnglish) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  Bundle(OSTREL_BUNDLE_DEU, "DEU");
  ::setenv("LANGUAGE", "de", 1);
  for (bool com_before : {false, true}) {
    SCOPED_TRACE(com_before ? "COM already set up" : "COM of its own");
    CCKovoLang::Reset();
    // Set back in each round: otherwise the DEU left by the first round would still be there in
    // the second, where ENU is expected.
    Program().language = QStringLiteral("ENU");
    if (com_before) {
      // S_OK means this is the thread's first initialisation, so the one in StartUp answers
      // S_FALSE. It also shows that the first round's app left no COM initialised behind it.
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    {
      // The inner scope destroys the app before the CoUninitialize below, which pairs only with
      // the test's own initialisation.
      CWinYORBApp app;
      ASSERT_TRUE(app.StartUp());
    }
    if (com_before)
      CoUninitialize();
    EXPECT_EQ(Program().language, com_before ? "ENU" : "DEU");
    EXPECT_EQ(LoadText(60231), com_before ? "Getting started" : "Erste Schritte");
  }
}

// The texts of one table by id.
std::map<int, std::string> ReadTable(const std::filesystem::path& file) {
  std::map<int, std::string> texts;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first equals sign separates, so a text may contain more of them: "7=a=b" gives id 7
    // and the text "a=b".
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos)
      continue;
    // A line whose id is not a number makes stoi throw, which fails the test. When an id occurs
    // twice, the later text wins.
    texts[std::stoi(line.substr(0, equals))] = line.substr(equals + 1);
  }
  return texts;
}

// Every language the program ships has every text of the built-in table, with the same
// placeholders in the same order, and none left empty.
TEST(LanguageBundles, EveryShippedLanguageHasEveryText) {
  const std::filesystem::path resources = OSTREL_RESOURCES_FOLDER;
  const std::map<int, std::string> english = ReadTable(resources / "ENU" / "strings.txt");
  // A table that cannot be opened reads as an empty map, and the loops over it would then check
  // nothing and pass.
  ASSERT_GT(english.size(), 250u);
  // Finds plain and numbered forms such as %s, %d and %1s. "%s of %d" yields %s, %d, so a
  // translation that swaps the two is reported.
  const QRegularExpression placeholder(QStringLiteral("%[0-9]*[sd]"));
  auto placeholders = [&](const std::string& text) {
    QStringList found;
    for (const QRegularExpressionMatch& m : placeholder.globalMatch(QString::fromStdString(text)))
      found << m.captured();
    return found;
  };
  int languages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(resources)) {
    const std::filesystem::path table = entry.path() / "strings.txt";
    if (!entry.is_directory() || entry.path().filename() == "ENU" || !std::filesystem::exists(table))
      continue;
    ++languages;
    SCOPED_TRACE(entry.path().filename().string());
    const std::map<int, std::string> texts = ReadTable(table);
    for (const auto& [id, text] : english) {
      auto found = texts.find(id);
      if (found == texts.end()) {
        // Recorded without leaving the loop, so one run lists all the missing texts of a language.
        ADD_FAILURE() << "text " << id << " is missing";
        continue;
      }
      // An empty translation is accepted only where the English text is empty too.
      EXPECT_FALSE(found->second.empty() && !text.empty()) << id;
      EXPECT_EQ(placeholders(found->second), placeholders(text)) << id;
    }
    for (const auto& [id, text] : texts)
      EXPECT_EQ(english.count(id), 1u) << "text " << id << " is not in the built-in table";
  }
  // Guards against a resources folder without any translated table, where the loop would pass
  // unnoticed.
  EXPECT_GE(languages, 1);
}

}  // namespace
}  // namespace ostrel::testing
