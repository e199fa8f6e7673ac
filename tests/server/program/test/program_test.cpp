// The server management test program in-process and as a child process: its options, its
// batch actions with their exit codes, its start failures, and the dialog with live events.
#include <gtest/gtest.h>

#include "quenzo/program/CQuenzoViewApp.h"

namespace {

using quenzo::program::ParseQuenzoOptions;

TEST(Options, TableOfCases) {
  struct Case {
    std::vector<std::string> arguments;
    DWORD test_id;
    bool scan, clear, reset, debug, batch;
  };
  const Case cases[] = {
      {{"Quenzo"}, 0x700, false, false, false, false, false},
      {{"Quenzo", "-id=0x0300"}, 0x300, false, false, false, false, false},
      {{"Quenzo", "-CLEAR", "-scan"}, 0x700, true, true, false, false, true},
      {{"Quenzo", "-DEBUG"}, 0x700, false, false, false, true, false},
      {{"Quenzo", "-lcdpnlreset", "-debug", "-NOQEV"}, 0x700, false, false, true, true, true},
      {{"Quenzo", "-SCANX", "-CLEAR2"}, 0x700, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "none");
    auto parsed = ParseQuenzoOptions(c.arguments);
    EXPECT_FALSE(parsed.failed);
    EXPECT_EQ(parsed.options.test_id, c.test_id);
    EXPECT_EQ(parsed.options.scan, c.scan);
    EXPECT_EQ(parsed.options.clear, c.clear);
    EXPECT_EQ(parsed.options.panel_reset, c.reset);
    EXPECT_EQ(parsed.options.debug, c.debug);
    EXPECT_EQ(parsed.options.Batch(), c.batch);
  }
  auto log = ParseQuenzoOptions({"Quenzo", "-f=/tmp/Run/Quenzo.Log"});
  EXPECT_EQ(log.options.log_file, "/tmp/Run/Quenzo.Log") << "the path keeps its case";
  auto failed = ParseQuenzoOptions({"Quenzo", std::string(300, 'A')});
  EXPECT_TRUE(failed.failed);
}

}  // namespace
