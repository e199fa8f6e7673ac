/*
 * Pins how a command line is cut into arguments and how arguments are put back into one line. The
 * join test leans on the splitter: it splits each joined line again and expects the arguments it
 * started from. The last test checks what CommandLineToArgvW hands its caller: the array, the
 * count and who frees it.
 */
#include <gtest/gtest.h>

#include "platform/cmdline.h"

namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

// Backslashes count as escapes only in front of a quote: two before a quote give one backslash and
// the quote still opens a quoted part, so a\\"b c" becomes a\b c, while three give a backslash and
// a literal quote.
TEST(CommandLine, SplitsByWindowsRules) {
  const SplitCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog  \t a", {"prog", "a"}},
      {"\"C:\\Program Files\\x.exe\" -id=0x0100", {"C:\\Program Files\\x.exe", "-id=0x0100"}},
      {"C:\\dir\\prog.exe a", {"C:\\dir\\prog.exe", "a"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog \"\"", {"prog", ""}},
      {"prog \"\" \"\"", {"prog", "", ""}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"prog trailing\\", {"prog", "trailing\\"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << c.line;
  }
}

TEST(CommandLine, JoinSplitsBackToTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"prog"},
      {"/opt/wendrel/Tests/Dravik", "-id=0x0100"},
      {"my prog", "a b", "", "x\"y", "end\\", "mid\\\"q", "tab\there", "\\\\server\\share"},
  };
  for (const auto& args : cases) {
    std::string line = platform::JoinCommandLine(args);
    EXPECT_EQ(platform::SplitCommandLine(line), args) << line;
  }
  // Only the argument with a space gets quotes.
  EXPECT_EQ(platform::JoinCommandLine({"prog", "plain", "two words"}), "prog plain \"two words\"");
}

TEST(CommandLine, ArgvWIsOneBlockEndingWithNull) {
  int count = -1;
  wchar_t** argv = CommandLineToArgvW(L"prog \"a b\" c", &count);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(argv[1], L"a b");
  EXPECT_EQ(argv[3], nullptr);
  // One LocalFree releases the pointer array and the strings together.
  LocalFree(argv);
  EXPECT_EQ(CommandLineToArgvW(L"", &count), nullptr);
  // The count is overwritten even on failure; it still held 3 from the first call.
  EXPECT_EQ(count, 0);
}

}  // namespace
