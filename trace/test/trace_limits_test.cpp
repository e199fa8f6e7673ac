// The trace file over its life: the first write, the size and time limits, history files, a
// failing move, and links planted where the trace file should be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "trace/CCVeskTrace.h"
#include "trace_test_support.h"

namespace {

using trace_test::Dword;
using trace_test::Fields;
using trace_test::ReadTraceFile;
using trace_test::String;
using trace_test::Value;
using trace_test::WriteFile;

// Time in seconds that the traces under test see through FakeNow. It is shared by the whole
// process and is not reset between tests, so a test reads its start value instead of counting on
// 1'000'000.
std::atomic<std::int64_t> g_now{1'000'000};
std::int64_t FakeNow() {
  return g_now.load();
}

// A file the library did not start: UTF-16LE with a mark and one line.
std::string OldContent(const std::string& line) {
  std::string bytes = "\xFF\xFE";
  // Adding a zero high byte gives correct UTF-16LE for ASCII text only: "a" becomes 61 00.
  for (char c : line + "\r\n") {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// Counted bytes leave out the CR that each line end adds.
std::size_t CountedBytes(const trace_test::TraceFile& file) {
  // A CR is two bytes in UTF-16, hence 2 per line; the mark stays counted. One line of 10
  // characters makes 2 + 20 + 4 = 26 bytes in the file, of which 24 count.
  return file.bytes.size() - 2 * file.lines.size();
}

class TraceLimitsTest : public platform::testing::MachineRootTest {
 protected:
  std::string File(const std::string& name) const { return (machine_root() / name).string(); }

  // Switches `trace` on from the registry with the file and the extra values.
  void Enable(CCVeskTrace& trace, const std::string& file, std::vector<Value> extra) {
    // Level 4 matches the level of the lines these tests write, so the filter drops none of them.
    std::vector<Value> values = {Dword("Trace", 1), Dword("TraceLevel", 4),
                                 String("TraceFile", file)};
    values.insert(values.end(), extra.begin(), extra.end());
    // A fresh key for each call keeps the settings of one case, such as TraceClear, out of the
    // next.
    std::string sub_key = "Limits" + std::to_string(++keys_);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(trace_test::WriteSettings(sub_key, values));
    // The clock goes in before tracing is enabled, so switch times are computed from g_now from
    // the start.
    trace.SetClock(&FakeNow);
    ASSERT_TRUE(trace.Enable_By_RegKey(sub_key.c_str(), 0x24));
  }

 private:
  int keys_ = 0;
};

TEST_F(TraceLimitsTest, FirstWrite_AppendsOrStartsAnew) {
  struct Case {
    bool existing;
    DWORD clear;
    bool old_kept;
  };
  // With TraceClear 0 the new line joins the old one; with 1 the old content goes; a missing file
  // is simply created.
  const Case cases[] = {{true, 0, true}, {true, 1, false}, {false, 0, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::string name = File("first" + std::to_string(n++) + ".trc");
    if (c.existing)
      WriteFile(name, OldContent("old line"));
    CCVeskTrace trace;
    Enable(trace, name, {Dword("TraceClear", c.clear)});
    trace.Trace(4, "C::M", "Internal", "", "new line");
    trace_test::TraceFile file = ReadTraceFile(name);
    // The mark is due in each case: an appended file still has the one from OldContent, a started
    // file needs its own.
    EXPECT_TRUE(file.has_bom);
    ASSERT_EQ(file.lines.size(), c.old_kept ? 2u : 1u);
    if (c.old_kept) {
      EXPECT_EQ(file.lines[0], "old line");
    }
    EXPECT_EQ(Fields(file.lines.back()).back(), "new line");
  }
}

// Writes numbered lines until the history file appears. The line being written at that moment is
// the one that did not fit, and it must be alone in the new file.
TEST_F(TraceLimitsTest, SizeLimit_TheLineThatWouldPassItStartsTheNewFile) {
  std::string name = File("Trace.trc");
  std::string history = File("Trace_000.trc");
  CCVeskTrace trace;
  Enable(trace, name, {Dword("TraceClear", 1), Dword("TraceLimitSize", 1000)});
  int first_new = -1;
  // The bound of 100 ends the loop if no switch ever comes; first_new then stays -1 and the
  // assertion below fails.
  for (int i = 0; i < 100 && first_new < 0; ++i) {
    trace.Trace(4, "C::M", "Internal", "", "line %03d", i);
    if (std::filesystem::exists(history))
      first_new = i;
  }
  ASSERT_GT(first_new, 0);

  trace_test::TraceFile moved = ReadTraceFile(history);
  trace_test::TraceFile fresh = ReadTraceFile(name);
  ASSERT_TRUE(fresh.has_bom);
  ASSERT_EQ(fresh.lines.size(), 1u);
  char expected[32];
  std::snprintf(expected, sizeof expected, "line %03d", first_new);
  EXPECT_EQ(Fields(fresh.lines[0]).back(), expected);
  EXPECT_EQ(moved.lines.size(), static_cast<std::size_t>(first_new));
  EXPECT_LE(CountedBytes(moved), 1000u);
  // Together with the check above this pins the limit from both sides: the old file fits in 1000,
  // but would not with the next line added. The 2 takes out the new file's own mark, which that
  // line would not have brought along.
  EXPECT_GT(CountedBytes(moved) + CountedBytes(fresh) - 2, 1000u);
  // The counter starts again with the new file and includes its mark, but not the CRs.
  EXPECT_EQ(trace.GetBytesWritten(), CountedBytes(fresh));
}

TEST_F(TraceLimitsTest, History_NumberedOrReplacedOrLettered) {
  struct Case {
    const char* file;
    bool keep;
    int present;  // history files 000 and up that exist before
    const char* target;
  };
  // With 000 and 001 taken, keeping history picks 002, while not keeping it replaces 000. The
  // number goes before the first dot, so Run.trace.txt becomes Run_000.trace.txt. Once 000 to 999
  // are all taken, letters follow and the ending is .trace.txt instead of .trc.
  const Case cases[] = {
      {"Trace.trc", true, 2, "Trace_002.trc"},         {"Trace.trc", false, 2, "Trace_000.trc"},
      {"Run.trace.txt", true, 0, "Run_000.trace.txt"}, {"NoExtension", true, 1, "NoExtension_001"},
      {"Full.trc", true, 1000, "Full_aaa.trace.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.keep ? " keep" : ""));
    // Trace.trc occurs in two cases, so each case gets a folder of its own, told apart by .k and
    // .r.
    std::filesystem::path folder = machine_root() / (std::string(c.file) + (c.keep ? ".k" : ".r"));
    std::filesystem::create_directories(folder);
    std::string name = (folder / c.file).string();
    auto history_of = [&](int i) {
      std::string base(c.file);
      std::size_t dot = base.find('.');
      // A name without a dot gets no extension, and substr(0, npos) below then yields the whole
      // name: NoExtension with 0 gives NoExtension_000.
      std::string ext = dot == std::string::npos ? "" : base.substr(dot);
      char history[64];
      std::snprintf(history, sizeof history, "%s_%03d%s", base.substr(0, dot).c_str(), i,
                    ext.c_str());
      return folder / history;
    };
    for (int i = 0; i < c.present; ++i) {
      WriteFile(history_of(i), OldContent("earlier " + std::to_string(i)));
    }
    WriteFile(name, OldContent("old line"));
    // A time limit switches an existing file at the first line.
    CCVeskTrace trace;
    Enable(trace, name, {Dword("TraceLimitTime", 60), Dword("TraceKeepHistory", c.keep)});
    trace.Trace(4, "C::M", "Internal", "", "new line");

    trace_test::TraceFile moved = ReadTraceFile(folder / c.target);
    ASSERT_EQ(moved.lines.size(), 1u);
    EXPECT_EQ(moved.lines[0], "old line");
    // Earlier history files survive, except the one that is replaced.
    for (int i = c.keep ? 0 : 1; i < c.present && i < 3; ++i) {
      EXPECT_EQ(ReadTraceFile(history_of(i)).lines,
                (std::vector<std::string>{"earlier " + std::to_string(i)}));
    }
    trace_test::TraceFile fresh = ReadTraceFile(name);
    ASSERT_EQ(fresh.lines.size(), 1u);
    EXPECT_EQ(Fields(fresh.lines[0]).back(), "new line");
  }
}

TEST_F(TraceLimitsTest, TimeLimit_SwitchesAtOnceThenAfterTheLimit) {
  std::string name = File("Timed.trc");
  WriteFile(name, OldContent("old line"));
  CCVeskTrace trace;
  Enable(trace, name, {Dword("TraceLimitTime", 60), Dword("TraceKeepHistory", 1)});
  const std::int64_t start = g_now.load();
  trace.Trace(4, "C::M", "Internal", "", "first");
  EXPECT_EQ(ReadTraceFile(File("Timed_000.trc")).lines, (std::vector<std::string>{"old line"}));
  // The limit is in minutes and the clock in seconds: 60 gives 3600.
  EXPECT_EQ(trace.GetNextSwitchTime(), start + 3600);

  g_now += 3600;  // not later than the switch time yet
  trace.Trace(4, "C::M", "Internal", "", "second");
  EXPECT_FALSE(std::filesystem::exists(File("Timed_001.trc")));

  // At start + 3601 the time is past the switch time, so this line switches. 000 is taken and
  // history is kept, which makes 001 the target.
  g_now += 1;
  trace.Trace(4, "C::M", "Internal", "", "third");
  trace_test::TraceFile earlier = ReadTraceFile(File("Timed_001.trc"));
  ASSERT_EQ(earlier.lines.size(), 2u);
  EXPECT_EQ(Fields(earlier.lines[1]).back(), "second");
  trace_test::TraceFile current = ReadTraceFile(name);
  ASSERT_EQ(current.lines.size(), 1u);
  EXPECT_EQ(Fields(current.lines[0]).back(), "third");
  // The next switch counts from the moment of this one, 3601 + 3600, not from the previous switch
  // time.
  EXPECT_EQ(trace.GetNextSwitchTime(), start + 7201);
}

// When the old file cannot be moved away, tracing goes on in it: the old line stays, two marker
// lines tell of the failure, and the new line follows.
TEST_F(TraceLimitsTest, FailedMove_WritesMarkersAndKeepsTheFile) {
  std::string name = File("Stuck.trc");
  std::string history = File("Stuck_000.trc");
  WriteFile(name, OldContent("old line"));
  // A folder with content cannot be replaced by the move.
  std::filesystem::create_directories(std::filesystem::path(history) / "inside");
  CCVeskTrace trace;
  Enable(trace, name, {Dword("TraceLimitTime", 60)});
  trace.Trace(4, "C::M", "Internal", "", "new line");

  trace_test::TraceFile file = ReadTraceFile(name);
  ASSERT_EQ(file.lines.size(), 4u);
  EXPECT_EQ(file.lines[0], "old line");
  // rfind with position 0 matches only at the start, which leaves the error number after 0x open.
  // The markers carry a fixed date and 9999 in the process and thread columns, so they can be
  // compared as text.
  EXPECT_EQ(file.lines[1].rfind("31.12.2030 23:59:59.999\t9999\t9999\twarning\tCCVeskTrace\t"
                                "FileSwitch\tInternal\tMoveFileExW returned last error 0x",
                                0),
            0u)
      << file.lines[1];
  EXPECT_EQ(file.lines[2],
            "31.12.2030 23:59:59.999\t9999\t9999\terror\tCCVeskTrace\tFileSwitch\tException\t"
            "MoveFileExW could not create file '" +
                history + "'");
  EXPECT_EQ(Fields(file.lines[3]).back(), "new line");
}

// Covers clearing, appending and switching on a symbolic link, and clearing on a hard link. In
// each case the victim must keep its bytes and the link its place.
TEST_F(TraceLimitsTest, Links_AreNeitherFollowedNorMoved) {
  struct Case {
    const char* name;
    bool hard;
    std::vector<Value> extra;
  };
  const Case cases[] = {
      {"cleared", false, {Dword("TraceClear", 1)}},
      {"appended", false, {}},
      {"switched", false, {Dword("TraceLimitTime", 60)}},
      {"hardlinked", true, {Dword("TraceClear", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string victim = File(std::string(c.name) + ".victim");
    std::string link = File(std::string(c.name) + ".trc");
    WriteFile(victim, "precious");
    if (c.hard) {
      // Both names now stand for one file, so a write or truncation through the link would show in
      // the victim.
      ASSERT_EQ(::link(victim.c_str(), link.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    }
    CCVeskTrace trace;
    Enable(trace, link, c.extra);
    trace.Trace(4, "C::M", "Internal", "", "line");
    EXPECT_EQ(ReadTraceFile(victim).bytes, "precious");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the victim's type.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !c.hard);
    EXPECT_FALSE(std::filesystem::exists(File(std::string(c.name) + "_000.trc")));
  }
}

}  // namespace
