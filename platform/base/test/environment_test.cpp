/*
 * Checks reading, setting and expanding environment variables with Windows rules on top of a host
 * environment whose names are case-sensitive. The fixture puts known variables in place and every
 * test adds its own through ScopedEnv. Results are compared through the platform calls, and in the
 * set test also through getenv, to see which spelling was really stored.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/testing.h"
#include "scoped_env.h"

namespace {

using platform::testing::ScopedEnv;

class Environment : public platform::testing::MachineRootTest {
 protected:
  ScopedEnv alpha_{"WENDREL_T_ALPHA", "alpha"};
  ScopedEnv unicode_{"WENDREL_T_UNICODE", "\xC3\xA4\xE2\x82\xAC"};  // "ä€"
  // A null value stands for an absent variable; the tests rely on this name staying unexpanded.
  ScopedEnv missing_{"WENDREL_T_NONE", nullptr};
};

// A percent sign that opens no known name is kept and the scan goes on from the next one. In
// %%WENDREL_T_ALPHA% the first sign therefore stays and the second opens the name, which gives
// %alpha.
TEST_F(Environment, ExpandReplacesKnownNamesAndKeepsTheRest) {
  const struct {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"", ""},
      {"%WENDREL_T_ALPHA%", "alpha"},
      {"x%wendrel_t_alpha%y", "xalphay"},
      {"%WENDREL_T_ALPHA%%WENDREL_T_ALPHA%", "alphaalpha"},
      {"%WENDREL_T_NONE%", "%WENDREL_T_NONE%"},
      {"%WENDREL_T_NONE%%WENDREL_T_ALPHA%", "%WENDREL_T_NONE%alpha"},
      {"100%", "100%"},
      {"%", "%"},
      {"a%b", "a%b"},
      {"%%WENDREL_T_ALPHA%", "%alpha"},
      {"C:\\%WENDREL_T_ALPHA%\\x", "C:\\alpha\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ExpandEnvironment(c.text), c.expanded) << c.text;
  }
}

TEST_F(Environment, ExpandStringsReturnsSizeWithNulAndCopiesOnlyWhatFits) {
  const char* source = "[%WENDREL_T_ALPHA%]";  // "[alpha]": 7 characters, 8 with the NUL
  EXPECT_EQ(ExpandEnvironmentStringsA(source, nullptr, 0), 8u);
  const struct {
    DWORD size;
    const char* stored;
  } cases[] = {{8, "[alpha]"}, {64, "[alpha]"}, {7, ""}, {1, ""}};
  for (const auto& c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    // The size needed is returned whether or not the text fits. With 7 bytes the text lacks room
    // for its NUL, so the filled buffer must come back as an empty string, not as a cut one.
    EXPECT_EQ(ExpandEnvironmentStringsA(source, buffer, c.size), 8u) << c.size;
    EXPECT_STREQ(buffer, c.stored) << c.size;
  }

  wchar_t wide[16];
  // Counted in wide characters, not bytes: the five UTF-8 bytes of the value become two, and the
  // exclamation mark and the NUL make four.
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%WENDREL_T_UNICODE%!", wide, 16), 4u);
  EXPECT_STREQ(wide, L"\u00E4\u20AC!");
}

// The first two variables differ only in case and exist side by side, so each lookup must prefer
// its exact spelling. The mixed one is found through the fallback that ignores case.
TEST_F(Environment, VariableNamesCompareWithoutCaseExactSpellingFirst) {
  ScopedEnv upper("WENDREL_T_CASE", "upper");
  ScopedEnv lower("wendrel_t_case", "lower");
  ScopedEnv mixed("Wendrel_T_Mixed", "mixed");
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"WENDREL_T_CASE", "upper"},
               {"wendrel_t_case", "lower"},
               {"WENDREL_T_MIXED", "mixed"},
               {"wendrel_t_mixed", "mixed"}};
  for (const auto& c : cases) {
    char buffer[32] = {};
    // On success the count leaves out the NUL, unlike the size returned below when the buffer is
    // too small.
    EXPECT_EQ(GetEnvironmentVariableA(c.name, buffer, sizeof buffer), std::strlen(c.value));
    EXPECT_STREQ(buffer, c.value) << c.name;
  }
  // A value that does not fit: the size needed with the NUL, nothing copied.
  char small[3] = "ab";
  EXPECT_EQ(GetEnvironmentVariableA("WENDREL_T_MIXED", small, sizeof small), 6u);
  EXPECT_STREQ(small, "ab");
}

TEST_F(Environment, SetReplacesUnderTheStoredSpellingAndNullRemoves) {
  ScopedEnv stored("Wendrel_T_Set", "old");
  // The upper-case spelling must be absent, or the set below would find it as an exact match and
  // leave the stored one alone.
  ScopedEnv other("WENDREL_T_SET", nullptr);
  ASSERT_TRUE(SetEnvironmentVariableA("WENDREL_T_SET", "new"));
  EXPECT_STREQ(::getenv("Wendrel_T_Set"), "new");
  EXPECT_EQ(::getenv("WENDREL_T_SET"), nullptr);

  ASSERT_TRUE(SetEnvironmentVariableA("wendrel_t_set", nullptr));
  char buffer[8];
  EXPECT_EQ(GetEnvironmentVariableA("Wendrel_T_Set", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

  // An empty name or one with an equals sign cannot be stored as name=value.
  for (const char* bad : {"", "A=B"}) {
    EXPECT_FALSE(SetEnvironmentVariableA(bad, "x")) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(Environment, WellKnownWindowsNamesFallBackToPlatformFolders) {
  // With TEMP and TMP absent, %TEMP% is answered from TMPDIR. Both spellings of SystemRoot are
  // removed because a lookup that ignores case would find either.
  ScopedEnv tmpdir("TMPDIR", machine_root().c_str());
  ScopedEnv temp("TEMP", nullptr);
  ScopedEnv tmp("TMP", nullptr);
  ScopedEnv root("SystemRoot", nullptr);
  ScopedEnv root_upper("SYSTEMROOT", nullptr);
  EXPECT_EQ(platform::ExpandEnvironment("%TEMP%/Wendrel"), machine_root().string() + "/Wendrel");
  EXPECT_EQ(platform::ExpandEnvironment("%SystemRoot%"), (machine_root() / "Windows").string());

  // A variable that is really set wins over the fallback.
  temp.Set("/somewhere");
  EXPECT_EQ(platform::ExpandEnvironment("%TEMP%"), "/somewhere");
}

}  // namespace
