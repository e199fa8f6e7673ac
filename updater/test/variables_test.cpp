#include "updater/variables.h"

#include <gtest/gtest.h>

#include <map>

namespace {

class VariablesTest : public ::testing::Test {
 protected:
  // Looks names up in the live table, so entries a test adds before expanding are found too.
  novrel::VariableLookup Lookup() {
    return [this](std::string_view name) -> std::optional<novrel::Variable> {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end())
        return std::nullopt;
      return it->second;
    };
  }
  bool Expand(std::string_view text, std::string& out) {
    std::string error;
    return novrel::ExpandVariables(
        text, Lookup(),
        [](std::string_view path) {
          // The empty text for other paths is what the expansion takes as a failed registry read.
          return path == "HKLM\\SOFTWARE\\X\\Dir" ? std::string("/opt/x") : std::string();
        },
        out, error);
  }
  std::map<std::string, novrel::Variable> vars_ = {
      {"Root", {"/opt/wendrel\\", ""}},
      {"Server", {"http://updates.example/", ""}},
      {"Secure", {"https://updates.example/", ""}},
      {"Nested", {"$Root$\\Bin", ""}},
      {"Reg", {"HKLM\\SOFTWARE\\X\\Dir", "RegRead"}},
      {"RegLower", {"HKLM\\SOFTWARE\\X\\Dir", "regread"}},
      {"Missing", {"HKLM\\SOFTWARE\\X\\None", "RegRead"}},
      {"Self", {"a$Self$", ""}},
  };
};

TEST_F(VariablesTest, ExpandsJoinsAndNests) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"$Root$\\Bin", "/opt/wendrel\\Bin"},
      {"$Server$/files", "http://updates.example/files"},
      {"$Secure$/files", "https://updates.example/files"},
      {"$Nested$", "/opt/wendrel\\Bin"},
      {"a$b", "ab"},
      {"x//y", "x//y"},
      {"$Reg$/bin", "/opt/x/bin"},
      {"$RegLower$", "HKLM\\SOFTWARE\\X\\Dir"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(Expand(c.text, out)) << c.text;
    EXPECT_EQ(out, c.result) << c.text;
  }
}

TEST_F(VariablesTest, UnresolvedAndLoopingReferencesFail) {
  // "$Self$" becomes "a$Self$", then "aa$Self$", until a limit ends it. The output must stay
  // untouched on failure.
  for (const char* text : {"$Unknown$\\Bin", "$Missing$", "$Self$"}) {
    std::string out = "unchanged";
    EXPECT_FALSE(Expand(text, out)) << text;
    EXPECT_EQ(out, "unchanged") << text;
  }
}

TEST_F(VariablesTest, ExpansionIsBoundedInSize) {
  vars_["Big"] = {std::string(1 << 20, 'x'), ""};
  vars_["Wide"] = {std::string(novrel::kMaxExpandedLength / 4, 'w'), ""};
  std::string many;
  for (int i = 0; i < 63; ++i)
    many += "$Big$";
  // Each value is a quarter of the limit, so none is refused alone. After four replacements the
  // text with the last "$Wide$" still in it is over the limit.
  std::string wide_many = "$Wide$$Wide$$Wide$$Wide$$Wide$";
  for (const std::string& text : {std::string("$Big$"), many, wide_many}) {
    std::string out = "unchanged";
    EXPECT_FALSE(Expand(text, out)) << text.substr(0, 20);
    EXPECT_EQ(out, "unchanged");
  }
  std::string out;
  ASSERT_TRUE(Expand("$Wide$$Wide$", out));
  EXPECT_EQ(out.size(), novrel::kMaxExpandedLength / 2);
}

TEST_F(VariablesTest, RegistryPathReferencesArePlainValues) {
  vars_["K"] = {"SOFTWARE\\X", ""};
  vars_["Env"] = {"%HOME%", ""};
  const struct {
    const char* text;
    bool ok;
    const char* result;
  } cases[] = {
      {"HKLM\\$K$\\Dir", true, "HKLM\\SOFTWARE\\X\\Dir"},
      {"HKLM\\$Env$\\Dir", true, "HKLM\\%HOME%\\Dir"},  // no environment in a key path
      {"HKLM\\$Reg$", true, "HKLM\\HKLM\\SOFTWARE\\X\\Dir"},  // nor a registry reading
      {"HKLM\\$Nobody$\\Dir", false, ""},
  };
  for (const auto& c : cases) {
    std::string out, error;
    // This call passes no registry reader, so values go in as they stand.
    ASSERT_EQ(novrel::ResolveReferences(c.text, Lookup(), out, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.result) << c.text;
    }
  }
}

}  // namespace
