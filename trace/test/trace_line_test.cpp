// Trace lines: exact bytes, fields, level filter, buffer growth, raw and split forms, hex dumps,
// build information, switching off and on, delays and several threads writing one file.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/sysinfo.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"
#include "trace_test_support.h"

namespace {

using trace_test::Fields;
using trace_test::ReadTraceFile;

std::string Id(DWORD id) {
  // Pads to four digits and lets longer ids run on: 42 gives 0042, 12345 stays as it is.
  char text[16];
  std::snprintf(text, sizeof text, "%04u", id);
  return text;
}

std::string ProgramName() {
  std::string path = platform::ModuleFilePath(nullptr);
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is kept.
  return path.substr(path.find_last_of('/') + 1);
}

class TraceLineTest : public platform::testing::MachineRootTest {
 protected:
  std::string File(const std::string& name = "line.trc") const {
    return (machine_root() / name).string();
  }
};

TEST_F(TraceLineTest, Line_IsUtf16WithBomTabsAndCrLf) {
  CCVeskTrace trace;
  // Flags 0 leave out the module column, which is why nine fields are expected below.
  ASSERT_TRUE(trace.Enable_By_Param(File().c_str(), 4, 0));
  trace.Trace(3, "CRunwardenServer::AddClient", "Internal", "ClientData: ", "ID: %d - Cmd: %d", 7,
              2);

  trace_test::TraceFile file = ReadTraceFile(File());
  ASSERT_TRUE(file.has_bom);
  ASSERT_EQ(file.lines.size(), 1u);
  std::vector<std::string> fields = Fields(file.lines[0]);
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_TRUE(trace_test::IsTimeStamp(fields[0])) << fields[0];
  EXPECT_EQ(fields[1], Id(GetCurrentProcessId()));
  EXPECT_EQ(fields[2], Id(GetCurrentThreadId()));
  EXPECT_EQ(fields[3], "Info");
  EXPECT_EQ(fields[4], "CRunwardenServer");
  EXPECT_EQ(fields[5], "AddClient");
  EXPECT_EQ(fields[6], "Internal");
  EXPECT_EQ(fields[7], "ClientData: ");
  EXPECT_EQ(fields[8], "ID: 7 - Cmd: 2");

  // Every character is one little-endian unit, the line ends with CR LF.
  std::string expected = "\xFF\xFE";
  // Rebuilds the whole file from the decoded line. This works because the line is pure ASCII,
  // where each character is its byte followed by zero.
  for (char c : file.lines[0] + "\r\n") {
    expected += c;
    expected += '\0';
  }
  EXPECT_EQ(file.bytes, expected);
}

TEST_F(TraceLineTest, Line_FieldsByLevelNameAndModuleColumn) {
  struct Case {
    DWORD level;
    const char* function;
    DWORD flags;
    std::vector<std::string> fields;  // after time, process and thread
  };
  const std::string program = ProgramName();
  // The name splits at the first "::", so A::B::C gives A and B::C; a leading "::" gives an empty
  // class, and no "::" gives <global>. TRACE_FLAG_GLOBAL puts the program name before the class.
  // Levels 0 and 7 have no level text, and their column is missing rather than empty.
  const Case cases[] = {
      {1, "main", 0, {"Error", "<global>", "main", "Enter", "text", "msg"}},
      {2, "A::B::C", 0, {"Warning", "A", "B::C", "Enter", "text", "msg"}},
      {4, "::Lead", 0, {"Verbose", "", "Lead", "Enter", "text", "msg"}},
      {5, "C::M", 0, {"InfoCC", "C", "M", "Enter", "text", "msg"}},
      {6, "C::M", TRACE_FLAG_GLOBAL, {"VerboseCC", program, "C", "M", "Enter", "text", "msg"}},
      {0, "C::M", 0, {"C", "M", "Enter", "text", "msg"}},
      {7, "C::M", 0, {"C", "M", "Enter", "text", "msg"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::string name = File("fields" + std::to_string(n++) + ".trc");
    CCVeskTrace trace;
    // Level 7 is the highest in the table, so the filter lets each case through.
    trace.Enable_By_Param(name.c_str(), 7, c.flags);
    trace.Trace(c.level, c.function, "Enter", "text", "%s", "msg");
    trace_test::TraceFile file = ReadTraceFile(name);
    ASSERT_EQ(file.lines.size(), 1u);
    std::vector<std::string> fields = Fields(file.lines[0]);
    ASSERT_EQ(fields.size(), c.fields.size() + 3);
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 3, fields.end()), c.fields);
  }
}

TEST_F(TraceLineTest, LevelFilter_WritesUpToTheConfiguredLevel) {
  struct Case {
    DWORD configured;
    DWORD line;
    bool written;
  };
  // A line passes when its level is not above the configured one: 4 passes at 4 but not at 3, and
  // configured level 0 stops even errors.
  const Case cases[] = {{3, 4, false}, {4, 4, true}, {0, 1, false},
                        {6, 1, true},  {6, 6, true}, {1, 2, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::string name = File("level" + std::to_string(n++) + ".trc");
    CCVeskTrace trace;
    trace.Enable_By_Param(name.c_str(), c.configured, 0);
    trace.Trace(c.line, "C::M", "Internal", "", "");
    EXPECT_EQ(ReadTraceFile(name).lines.size(), c.written ? 1u : 0u);
  }
}

TEST_F(TraceLineTest, Disabled_WritesNothing) {
  std::filesystem::path previous = std::filesystem::current_path();
  // A trace that was never enabled was given no file name. Should it write anyway, the default
  // file would land in the current folder, so that is moved to the test's own root.
  std::filesystem::current_path(machine_root());
  CCVeskTrace trace;
  trace.Trace(1, "C::M", "Internal", "", "");
  trace.TraceRaw(1, "raw");
  trace.DumpHex(1, "abc", 3, 16, 4, false);
  EXPECT_FALSE(std::filesystem::exists(machine_root() / TRACE_DEFAULT_FILE));
  // The current folder belongs to the whole process and later tests depend on it. The check above
  // is an EXPECT, so this line runs even when it fails.
  std::filesystem::current_path(previous);
}

TEST_F(TraceLineTest, LongMessage_GrowsTheBufferAndIsWrittenWhole) {
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  EXPECT_EQ(trace.GetLineBufferCapacity(), 4096u);
  std::string message(10000, 'x');
  trace.Trace(4, "C::M", "Internal", "", "%s", message.c_str());
  // 8192 would still be too small for 10000 characters; 16384 is the next doubling of 4096.
  EXPECT_EQ(trace.GetLineBufferCapacity(), 16384u);
  trace_test::TraceFile file = ReadTraceFile(File());
  ASSERT_EQ(file.lines.size(), 1u);
  EXPECT_EQ(Fields(file.lines[0]).back(), message);
}

TEST_F(TraceLineTest, FixedBuffer_CutsTheLineAfterAnOverflowNotice) {
  CCVeskTrace trace;
  // Fixes the buffer at its starting size, so the 5000 characters below cannot make it grow.
  trace.SetFixedLineBuffer(true);
  trace.Enable_By_Param(File().c_str(), 4, 0);
  trace.Trace(4, "C::M", "Internal", "", "%s", std::string(5000, 'y').c_str());
  trace_test::TraceFile file = ReadTraceFile(File());
  ASSERT_EQ(file.lines.size(), 2u);
  // Only the start of the notice is compared; what follows "data=" is left open.
  EXPECT_EQ(file.lines[0].rfind("! ! !  T R A C E  B U F F E R  O V E R F L O W  ! ! ! size=4096, "
                                "data=",
                                0),
            0u)
      << file.lines[0];
  // The cut line holds 4095 characters, the buffer's 4096 less the terminator; the line end is not
  // counted here.
  EXPECT_EQ(file.lines[1].size(), 4095u);
}

TEST_F(TraceLineTest, Text_LineFeedsBecomeCrLfAndUtf8BecomesUtf16) {
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  trace.Trace(4, "C::M", "Internal", "Grüße €", "a\nb \xF0\x9F\x98\x80");
  trace_test::TraceFile file = ReadTraceFile(File());
  EXPECT_FALSE(file.bare_line_feed);
  // The line feed inside the message ends a line of the file, and the rest follows without time,
  // ids or other fields.
  ASSERT_EQ(file.lines.size(), 2u);
  EXPECT_EQ(Fields(file.lines[0])[7], "Grüße €");
  EXPECT_EQ(Fields(file.lines[0]).back(), "a");
  EXPECT_EQ(file.lines[1], "b \xF0\x9F\x98\x80");
  // The emoji is one surrogate pair.
  EXPECT_NE(file.bytes.find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);
}

TEST_F(TraceLineTest, TraceExAndTraceRaw_ShapeTheirText) {
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  // TraceEx takes class and method apart, so the "::" within the method name is not split.
  trace.TraceEx(4, "Klass", "Meth::od", "Leave", "fixed", "n=%u", 3u);
  trace.TraceRaw(4, "raw %s", "text");
  // Level 5 is above the configured 4. If it were written, it would stand between the two raw
  // pieces, which must join to one line.
  trace.TraceRaw(5, "filtered");
  // TraceRaw adds neither fields nor a line end, so the line stays open until this line feed.
  trace.TraceRaw(4, "|end\n");
  trace_test::TraceFile file = ReadTraceFile(File());
  ASSERT_EQ(file.lines.size(), 2u);
  std::vector<std::string> fields = Fields(file.lines[0]);
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 3, fields.end()),
            (std::vector<std::string>{"Verbose", "Klass", "Meth::od", "Leave", "fixed", "n=3"}));
  EXPECT_EQ(file.lines[1], "raw text|end");
}

// Only Trace grows the line buffer: TraceEx and TraceRaw cut a message at the buffer's end (as
// far as it has grown), before a character that would not fit whole, and a line keeps its end.
TEST_F(TraceLineTest, TraceExAndTraceRaw_CutALongMessageAtTheBufferEnd) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::size_t grown_by;  // the length of a Trace message before, 0 for none
    bool raw;
    std::string unit;  // the message is this, repeated
    std::size_t capacity;
  } const cases[] = {
      {"TraceEx", 0, false, "x", 4096},
      {"TraceEx after the buffer grew", 10000, false, "x", 16384},
      {"TraceRaw", 0, true, "r", 4096},
      {"TraceRaw of two-byte characters", 0, true, e_acute, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".trc";
    CCVeskTrace trace;
    trace.Enable_By_Param(File(name).c_str(), 4, 0);
    // Trace grows the buffer to 16384 first, and TraceEx must then use all of it. This call also
    // writes a line of its own, so the cut line is at index 1 in that case.
    if (c.grown_by != 0)
      trace.Trace(4, "C::M", "Internal", "", "%s", std::string(c.grown_by, 'g').c_str());
    std::string message;
    // At least twice the capacity, so the message has to be cut.
    while (message.size() < 2 * c.capacity)
      message += c.unit;
    if (c.raw) {
      trace.TraceRaw(4, "%s", message.c_str());
      // The cut raw text has no line end, so a second call closes the line. It also shows that the
      // cut does not harm what is written next.
      trace.TraceRaw(4, "|end\n");
    } else {
      trace.TraceEx(4, "Klass", "Method", "Internal", "fixed", "%s", message.c_str());
      // Had the cut line lost its end, this one would be glued to it and the line count would be
      // wrong.
      trace.TraceEx(4, "Klass", "Method", "Internal", "fixed", "next");
    }
    EXPECT_EQ(trace.GetLineBufferCapacity(), c.capacity);
    trace_test::TraceFile file = ReadTraceFile(File(name));
    const std::size_t first = c.grown_by != 0 ? 1 : 0;
    ASSERT_EQ(file.lines.size(), first + (c.raw ? 1 : 2));
    const std::string& line = file.lines[first];
    std::string kept;
    if (c.raw) {
      ASSERT_GE(line.size(), 4u);
      EXPECT_EQ(line.substr(line.size() - 4), "|end");
      kept = line.substr(0, line.size() - 4);
      // The buffer's characters less its terminator; an odd byte would split a character.
      EXPECT_EQ(kept.size(), c.unit.size() == 1 ? c.capacity - 1 : c.capacity - 2);
    } else {
      // The line with its line end fills the buffer but for the terminator.
      EXPECT_EQ(line.size(), c.capacity - 2);
      kept = Fields(line).back();
      EXPECT_EQ(Fields(file.lines[first + 1]).back(), "next");
    }
    // What was kept must be the beginning of the message, with nothing changed or left out.
    EXPECT_EQ(message.compare(0, kept.size(), kept), 0);
  }
}

// Dumps 16 bytes a line in groups of 4. Cases that list no lines check only the number of lines
// and their width.
TEST_F(TraceLineTest, DumpHex_LinesPaddingAndSkippedZeroLines) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool skip;
    std::vector<std::string> lines;
  };
  std::vector<unsigned char> letters;
  for (unsigned char c = 'A'; c < 'A' + 20; ++c)
    letters.push_back(c);
  // 64 bytes make four lines, and only the first holds a byte other than zero, so skipping leaves
  // that line and a notice for the other three.
  std::vector<unsigned char> mostly_zero(64, 0);
  mostly_zero[0] = 0x01;
  // One byte short of two full lines, so the last line needs padding. 1F and 7F are control
  // characters on either side of printable ASCII and must still take one column each.
  std::vector<unsigned char> thirty_one(31, 0x7F);
  thirty_one[0] = 0x1F;
  const std::string hex_a = "41 42 43 44  45 46 47 48  49 4A 4B 4C  4D 4E 4F 50  ";
  // Four bytes take 12 characters; 40 spaces fill up to the 52 of a full hex part, so the text
  // column starts at the same place.
  const std::string hex_q = "51 52 53 54 " + std::string(40, ' ');
  const Case cases[] = {
      {letters, false, {hex_a + "ABCD EFGH IJKL MNOP", hex_q + "QRST" + std::string(15, ' ')}},
      {mostly_zero,
       true,
       {"01 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  .... .... .... ....",
        "... 3 zero lines skipped"}},
      {mostly_zero, false, {}},
      {thirty_one, false, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::string name = File("dump" + std::to_string(n++) + ".trc");
    CCVeskTrace trace;
    trace.Enable_By_Param(name.c_str(), 4, 0);
    trace.DumpHex(4, c.bytes.data(), static_cast<int>(c.bytes.size()), 16, 4, c.skip);
    trace_test::TraceFile file = ReadTraceFile(name);
    // Rounds up to whole lines: 31 bytes give 2, 64 give 4.
    std::size_t expected_lines = c.lines.empty() ? (c.bytes.size() + 15) / 16 : c.lines.size();
    ASSERT_EQ(file.lines.size(), expected_lines);
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
      if (!c.lines.empty()) {
        EXPECT_EQ(file.lines[i], c.lines[i]);
      } else {
        // The hex part is 16 * 3 + 4 = 52 wide and the text 16 + 3 = 19, together 71, for short
        // lines too.
        EXPECT_EQ(file.lines[i].size(), 71u);  // 2 * 4 + 4 * 16 without the line end
      }
    }
  }
}

TEST_F(TraceLineTest, TraceBinary_AnnouncesTheBytesThenDumpsThem) {
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  const char data[] = "0123456789";
  // Ten bytes in groups of 8 fill less than one line of 16, so the dump is a single padded line
  // after the announcement and an empty line.
  trace.TraceBinary(4, "C::M", "Internal", "data", data, 10, 16, 8, false);
  trace_test::TraceFile file = ReadTraceFile(File());
  ASSERT_EQ(file.lines.size(), 3u);
  char address[64];
  // The address is written as 16 upper-case hex digits with leading zeros, and is that of the
  // caller's own buffer.
  std::snprintf(address, sizeof address, "Binary data at address 0x%016" PRIXPTR " (10 Bytes)",
                reinterpret_cast<std::uintptr_t>(data));
  EXPECT_EQ(Fields(file.lines[0]).back(), address);
  EXPECT_EQ(file.lines[1], "");
  EXPECT_EQ(file.lines[2].substr(0, 4), "30 3");
  // The same width rule with two groups: 4 + 64 - 1 = 67, the 1 being the line end.
  EXPECT_EQ(file.lines[2].size(), 2u * 2 + 4 * 16 - 1);
}

TEST_F(TraceLineTest, TraceBuildInfo_BothForms) {
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  trace.TraceBuildInfo();
  trace.TraceBuildInfo(2, "Qantel::main", "Enter");
  // Level 5 is above the configured 4, so this call leaves no line.
  trace.TraceBuildInfo(5, "main", "Enter");
  trace_test::TraceFile file = ReadTraceFile(File());
  ASSERT_EQ(file.lines.size(), 2u);
  std::vector<std::string> first = Fields(file.lines[0]);
  EXPECT_EQ(
      std::vector<std::string>(first.begin() + 3, first.end() - 1),
      (std::vector<std::string>{"Verbose", "<global>", "main", "Internal", "BUILD INFORMATION"}));
  char self[32];
  std::snprintf(self, sizeof self, ", this=0x%016" PRIXPTR,
                reinterpret_cast<std::uintptr_t>(&trace));
  // This holds only for a library whose build reports NODEBUG.
  EXPECT_EQ(first.back().rfind("NODEBUG; TIME=", 0), 0u);
  EXPECT_NE(first.back().find(self), std::string::npos) << first.back();
  std::vector<std::string> second = Fields(file.lines[1]);
  EXPECT_EQ(std::vector<std::string>(second.begin() + 3, second.end() - 1),
            (std::vector<std::string>{"Warning", "Qantel", "main", "Enter", "BUILD INFORMATION"}));
  // Only the form without arguments names the object's address.
  EXPECT_EQ(second.back().find("this="), std::string::npos);
}

TEST_F(TraceLineTest, EnableOffAndOn_WriteTheirLinesAndStopLinesBetween) {
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 6, 0);
  trace.Enable_On();  // never switched off: nothing
  trace.Enable_Off();
  EXPECT_FALSE(trace.IsEnabled());
  // Level 1 would pass the filter, so only the switched-off state can keep this line out.
  trace.Trace(1, "C::M", "Internal", "lost", "");
  trace.Enable_On();
  EXPECT_TRUE(trace.IsEnabled());
  trace_test::TraceFile file = ReadTraceFile(File());
  // Just the two notices: the early Enable_On and the line in between left nothing.
  ASSERT_EQ(file.lines.size(), 2u);
  EXPECT_EQ(Fields(file.lines[0])[5], "Enable_Off");
  EXPECT_EQ(Fields(file.lines[0])[7], "TRACING IS SWITCHED OFF");
  EXPECT_EQ(Fields(file.lines[1])[5], "Enable_On");
  EXPECT_EQ(Fields(file.lines[1])[7], "TRACING IS SWITCHED BACK ON");
}

TEST_F(TraceLineTest, Delay_WaitsBetweenItsTwoLines) {
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  // A delay of 0 writes neither of the two lines, as the count below shows.
  trace.Delay(4, 0);
  auto start = std::chrono::steady_clock::now();
  trace.Delay(4, 1);
  // 900 ms instead of 1000 leaves room for timer rounding. There is no upper bound, since a busy
  // machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  trace_test::TraceFile file = ReadTraceFile(File());
  ASSERT_EQ(file.lines.size(), 2u);
  EXPECT_EQ(Fields(file.lines[0])[7], "EXECUTION DELAY BEGIN");
  EXPECT_EQ(Fields(file.lines[0])[8], "Execution is stopped for 1 seconds");
  EXPECT_EQ(Fields(file.lines[1])[7], "EXECUTION DELAY END");
  EXPECT_EQ(Fields(file.lines[1])[8], "Execution continues");
}

TEST_F(TraceLineTest, GetModuleHandleRaw_IsTheModuleHoldingTheLibrary) {
  CCVeskTrace trace;
  // The null name stands for the running program, so this expects the library to be linked into
  // the test program and not loaded as a module of its own. The trace need not be enabled for it.
  EXPECT_EQ(trace.GetModuleHandleRaw(), GetModuleHandleA(nullptr));
}

TEST_F(TraceLineTest, NoNamedLock_LinesAreStillWritten) {
  // A machine root that cannot hold the named line lock.
  std::filesystem::path blocked = machine_root() / "not-a-folder";
  // The root is a plain file, so nothing can be created beneath it.
  trace_test::WriteFile(blocked, "x");
  // Copied into a string because setenv may invalidate the pointer from getenv. The variable has
  // to be set at this point.
  std::string previous = std::getenv("WENDREL_MACHINE");
  setenv("WENDREL_MACHINE", blocked.c_str(), 1);
  // Created only after the root has changed, so the trace looks for its named lock under the
  // blocked one.
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  trace.Trace(4, "C::M", "Internal", "", "one");
  trace.Trace(4, "C::M", "Internal", "", "two");
  // The environment is shared by the process, so the root is put back for the tests that follow.
  setenv("WENDREL_MACHINE", previous.c_str(), 1);
  EXPECT_EQ(ReadTraceFile(File()).lines.size(), 2u);
}

// Four threads share one trace object and write 1000 lines in all. Each line must arrive whole and
// exactly once, though not in a given order.
TEST_F(TraceLineTest, Threads_NeverTearALine) {
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  CCVeskTrace trace;
  trace.Enable_By_Param(File().c_str(), 4, 0);
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined before the test goes on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        trace.Trace(4, "Worker::Run", "Internal", "", "t=%d i=%d %s", t, i, payload.c_str());
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  trace_test::TraceFile file = ReadTraceFile(File());
  EXPECT_FALSE(file.odd_size);
  EXPECT_FALSE(file.bare_line_feed);
  ASSERT_EQ(file.lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const std::string& line : file.lines) {
    std::vector<std::string> fields = Fields(line);
    // Parts of two lines mixed together would upset the field count. The empty text argument still
    // has its column, so nine is right.
    ASSERT_EQ(fields.size(), 9u) << line;
    ASSERT_TRUE(trace_test::IsTimeStamp(fields[0]));
    int t = -1;
    int i = -1;
    char rest[400] = {};
    // %399s leaves room for the terminator in rest[400] and is wider than the payload of 300, so
    // extra characters would show in the comparison.
    ASSERT_EQ(std::sscanf(fields[8].c_str(), "t=%d i=%d %399s", &t, &i, rest), 3);
    EXPECT_EQ(rest, payload);
    seen.insert(std::to_string(t) + "/" + std::to_string(i));
  }
  // The set drops duplicates, so 1000 different pairs in 1000 lines mean that none was lost or
  // written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
