// Switching tracing on: from the registry (flags, Key, values, placeholders), from the command
// line of a real child process, from parameters, and a loaded module attaching to its program.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/testing.h"
#include "trace/CCVeskTrace.h"
#include "trace_test_support.h"

// Switches tracing on in different ways and reads the resulting settings back through the getters.
// Registry and parameter tests use a local trace object each. The command line belongs to a whole
// process, so those tests start a helper program that reports its settings in a state file. The
// module tests load a shared library with its own trace object, and the last of them also uses the
// program's global object, which it must switch off again. Information texts reach the tests
// through a callback that stores them in two globals.
extern char** environ;

namespace {

using trace_test::Dword;
using trace_test::Fields;
using trace_test::ReadTraceFile;
using trace_test::String;
using trace_test::Value;

void Settings(const std::string& sub_key, const std::vector<Value>& values) {
  // A failed assertion in this helper marks the test as failed but returns only from the helper,
  // so the calling test runs on.
  ASSERT_TRUE(trace_test::WriteSettings(sub_key, values));
}

constexpr const char* kSubKey = "TraceTest.exe";

// Hold only the latest call, since each one overwrites the last; SetUp empties them so that an
// empty text means the presenter was not called.
std::string g_caption;
std::string g_info;
void CaptureInfo(const char* caption, const char* text) {
  g_caption = caption;
  g_info = text;
}

class TraceConfigTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    g_caption.clear();
    g_info.clear();
    // The presenter is set on the class, not on one object, so it applies to trace objects created
    // later and has to be taken away again in TearDown.
    CCVeskTrace::SetInfoPresenter(&CaptureInfo);
  }
  void TearDown() override { CCVeskTrace::SetInfoPresenter(nullptr); }

  std::string File(const std::string& name) const { return (machine_root() / name).string(); }
};

TEST_F(TraceConfigTest, Registry_TraceAndLevelWithFlags0x24) {
  Settings(kSubKey, {Dword("Trace", 1), Dword("TraceLevel", 4)});
  CCVeskTrace trace;
  EXPECT_TRUE(trace.Enable_By_RegKey(kSubKey, 0x24));
  EXPECT_TRUE(trace.IsEnabled());
  // No TraceFile value was written, so the default name must remain.
  EXPECT_EQ(trace.GetTraceFile(), "Trace.trc");
  EXPECT_EQ(trace.GetTraceLevel(), 4u);
  EXPECT_EQ(trace.GetLimitSize(), 0u);
  EXPECT_EQ(trace.GetLimitTimeMinutes(), 0u);
  EXPECT_FALSE(trace.IsGlobal());
  EXPECT_FALSE(trace.IsTraceClear());
  EXPECT_FALSE(trace.IsKeepHistory());
  // Without a TraceInfo value, switching on must not call the presenter.
  EXPECT_TRUE(g_info.empty());
}

TEST_F(TraceConfigTest, Registry_KeyGuardsSwitchingOnUnlessSkipped) {
  struct Case {
    DWORD flags;
    bool with_key;
    DWORD key_offset;
    bool enabled;
  };
  // With 0x04 alone, a missing Key or one that is off by a day number keeps tracing off. Adding
  // bit 0x20 lifts the check, so both a missing Key and one that is 7 too high still switch on.
  const Case cases[] = {
      {0x04, false, 0, false}, {0x04, true, 0, true}, {0x04, true, 1, false},
      {0x24, false, 0, true},  {0x24, true, 7, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // A sub key of its own for each case; otherwise the Key stored by the second case would still
    // be there for those that expect none.
    std::string sub_key = "KeyCase" + std::to_string(n++);
    std::vector<Value> values = {Dword("Trace", 1), Dword("TraceLevel", 5)};
    // If today's value is 1215, an offset of 1 stores 1216, which must be refused.
    if (c.with_key)
      values.push_back(Dword("Key", CCVeskTrace::KeyForToday() + c.key_offset));
    Settings(sub_key, values);
    CCVeskTrace trace;
    trace.Enable_By_RegKey(sub_key.c_str(), c.flags);
    EXPECT_EQ(trace.IsEnabled(), c.enabled);
    EXPECT_EQ(trace.GetTraceLevel(), 5u);  // read whether or not tracing went on
  }
}

TEST_F(TraceConfigTest, Registry_ValuesBecomeSettings) {
  // Set before enabling, because the TraceFile value below names this variable and is expanded
  // while the settings are read.
  platform::SetEnvironment("TRACE_TEST_DIR", machine_root().string());
  Settings(kSubKey, {Dword("Trace", 1), Dword("TraceLevel", 6), Dword("TraceClear", 1),
                     String("TraceFile", "%TRACE_TEST_DIR%/run_%PID%_%TID%.trc"),
                     Dword("TraceGlobalEnable", 1), Dword("TraceKeepHistory", 1),
                     Dword("TraceLimitSize", 5000), Dword("TraceLimitTime", 30),
                     Dword("TraceDelaySecs", 2), Dword("TraceInfo", 1)});
  CCVeskTrace trace;
  trace.Enable_By_RegKey(kSubKey, 0x24);
  char expected[512];
  // Built with the ids of the calling process and thread, padded to four digits, so 42 appears as
  // 0042. The test must therefore enable on this same thread.
  std::snprintf(expected, sizeof expected, "%s/run_%04u_%04u.trc", machine_root().c_str(),
                GetCurrentProcessId(), GetCurrentThreadId());
  EXPECT_TRUE(trace.IsEnabled());
  EXPECT_EQ(trace.GetTraceFile(), expected);
  EXPECT_EQ(trace.GetTraceLevel(), 6u);
  EXPECT_TRUE(trace.IsTraceClear());
  EXPECT_TRUE(trace.IsGlobal());
  EXPECT_FALSE(trace.GetModuleName().empty());
  EXPECT_TRUE(trace.IsKeepHistory());
  EXPECT_EQ(trace.GetLimitSize(), 5000u);
  EXPECT_EQ(trace.GetLimitTimeMinutes(), 30u);
  EXPECT_EQ(trace.GetDelaySecs(), 2u);
  EXPECT_TRUE(trace.IsTraceInfo());
  EXPECT_EQ(g_caption, "CCVeskTrace");
  // The text carries the expanded path, not the pattern from the registry, and a CR LF between its
  // two parts.
  EXPECT_EQ(g_info, std::string("Enable_By_RegKey: TRACE ENABLED:\r\nFile='") + expected + "'");
  // Taken out again so that the variable does not reach later tests or the children they start.
  platform::SetEnvironment("TRACE_TEST_DIR", std::nullopt);
}

TEST_F(TraceConfigTest, Registry_OffCasesLeaveTracingOff) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    bool create;
    DWORD level;
  };
  // Three ways to stay off: no key at all, Trace set to 0, and Trace stored as a string, which
  // does not count as 1. In the last two the level must still be read.
  const Case cases[] = {
      {"NoKey", {}, false, 0},
      {"TraceZero", {Dword("Trace", 0), Dword("TraceLevel", 5), Dword("TraceInfo", 1)}, true, 5},
      {"TraceAsString", {String("Trace", "1"), Dword("TraceLevel", 3)}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.create)
      WriteSettings(c.name, c.values);
    CCVeskTrace trace;
    EXPECT_FALSE(trace.Enable_By_RegKey(c.name, 0x24));
    EXPECT_FALSE(trace.IsEnabled());
    EXPECT_EQ(trace.GetTraceLevel(), c.level);
  }
  // Only the TraceZero case asks for information, and nothing clears the text between cases. This
  // also shows that the case after it did not call the presenter.
  EXPECT_EQ(g_info, "Enable_By_RegKey: trace disabled");
}

TEST_F(TraceConfigTest, Registry_FileValueOfAnotherTypeKeepsTheDefault) {
  // The value is written as REG_EXPAND_SZ; a file name of that type must be passed over without
  // stopping tracing from going on.
  Settings(kSubKey, {Dword("Trace", 1), String("TraceFile", "x.trc", REG_EXPAND_SZ)});
  CCVeskTrace trace;
  trace.Enable_By_RegKey(kSubKey, 0x24);
  EXPECT_TRUE(trace.IsEnabled());
  EXPECT_EQ(trace.GetTraceFile(), "Trace.trc");
}

TEST_F(TraceConfigTest, Registry_TooLongPathLeavesTracingOff) {
  std::string sub_key(260, 'k');
  CCVeskTrace trace;
  EXPECT_FALSE(trace.Enable_By_RegKey(sub_key.c_str(), 0x24));
  EXPECT_FALSE(trace.IsEnabled());
}

TEST_F(TraceConfigTest, Registry_SecondCallChangesNothing) {
  Settings(kSubKey, {Dword("Trace", 1), Dword("TraceLevel", 4)});
  Settings("Other", {Dword("Trace", 1), Dword("TraceLevel", 1)});
  CCVeskTrace trace;
  trace.Enable_By_RegKey(kSubKey, 0x24);
  // True here means that tracing is on, not that the new settings were taken: level and file below
  // are still those of the first call.
  EXPECT_TRUE(trace.Enable_By_RegKey("Other", 0x24));
  EXPECT_TRUE(trace.Enable_By_Param("x.trc", 6, 0));
  EXPECT_EQ(trace.GetTraceLevel(), 4u);
  EXPECT_EQ(trace.GetTraceFile(), "Trace.trc");
}

TEST_F(TraceConfigTest, Param_FlagsBecomeSettings) {
  struct Case {
    DWORD flags;
    bool global, clear, info, keep;
  };
  // The single-bit rows tie each flag to one getter: 0x01 global, 0x02 clear, 0x08 info, 0x10
  // keep. 0x3F sets the other bits too and must still give all four.
  const Case cases[] = {
      {0x00, false, false, false, false}, {0x01, true, false, false, false},
      {0x02, false, true, false, false},  {0x08, false, false, true, false},
      {0x10, false, false, false, true},  {0x3F, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    CCVeskTrace trace;
    // The process id placeholder is replaced in a file name given as a parameter as well, not just
    // in one from the registry.
    EXPECT_TRUE(trace.Enable_By_Param(File("p_%PID%.trc").c_str(), 3, c.flags));
    char expected[512];
    std::snprintf(expected, sizeof expected, "%s/p_%04u.trc", machine_root().c_str(),
                  GetCurrentProcessId());
    EXPECT_EQ(trace.GetTraceFile(), expected);
    EXPECT_EQ(trace.GetTraceLevel(), 3u);
    EXPECT_EQ(trace.IsGlobal(), c.global);
    EXPECT_EQ(trace.IsTraceClear(), c.clear);
    EXPECT_EQ(trace.IsTraceInfo(), c.info);
    EXPECT_EQ(trace.IsKeepHistory(), c.keep);
  }
  EXPECT_TRUE(g_info.empty());  // switching on by parameters shows no information
}

// ---- The command line of a real program.

struct ChildState {
  // Stays -1 when the child could not be started, ran past the deadline or was ended by a signal.
  int exit_code = -1;
  int enabled = -1;
  unsigned level = 0;
  int clear = 0, global = 0, keep = 0, info = 0;
  unsigned limit_size = 0, limit_time = 0, delay = 0;
  std::string file;
};

// Runs the helper program with the given arguments, waits for it and reads back the settings it
// reports. The child inherits this process's environment, as it needs WENDREL_MACHINE to find its
// folder, and gets the state file's path in one variable more.
ChildState RunChild(const std::filesystem::path& root, const std::vector<std::string>& args) {
  ChildState state;
  std::string state_file = (root / "child.state").string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e)
    env_strings.emplace_back(*e);
  env_strings.push_back("TRACE_CHILD_STATE=" + state_file);
  std::vector<char*> env;
  // Pointers are taken only once the string vector is complete, because a later push_back could
  // move the strings and leave them dangling.
  for (std::string& s : env_strings)
    env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings = {WENDREL_HELPER_TRACE_CMDLINE_CHILD};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings)
    argv.push_back(s.data());
  // Both arrays must end with a null pointer, which is how posix_spawn finds their length.
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0)
    return state;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of blocking, so that a hanging child can be stopped after 30 seconds and does
  // not hold up the test run.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The order of the fields must match the child's fprintf. The file name is read up to the first
  // blank, so the path must hold none. A child that ends early may leave the state of an earlier
  // run here, which is why callers check exit_code first.
  std::ifstream in(state_file);
  in >> state.enabled >> state.level >> state.clear >> state.global >> state.keep >> state.info >>
      state.limit_size >> state.limit_time >> state.delay >> state.file;
  return state;
}

TEST_F(TraceConfigTest, CommandLine_TraceWithFileLevelAndClear) {
  std::string pattern = File("cmd_%PID%.trc");
  std::filesystem::path existing = machine_root() / "stale";
  ChildState state = RunChild(machine_root(), {"/Trace", pattern, "/TrcLevel", "5", "/TrcClear"});
  ASSERT_EQ(state.exit_code, 0);
  EXPECT_EQ(state.enabled, 1);
  EXPECT_EQ(state.level, 5u);
  EXPECT_EQ(state.clear, 1);
  // The file is named after the child's process id.
  EXPECT_NE(state.file, pattern);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(state.file.rfind(File("cmd_"), 0), 0u);
  trace_test::TraceFile file = ReadTraceFile(state.file);
  EXPECT_TRUE(file.has_bom);
  // The child writes at level 5, which the level given here just lets through.
  ASSERT_EQ(file.lines.size(), 1u);
  EXPECT_EQ(Fields(file.lines[0])[7], "child line");
}

TEST_F(TraceConfigTest, CommandLine_SwitchTable) {
  struct Case {
    std::vector<std::string> args;
    ChildState expected;
  };
  // Builds the expected state with the default file name and all switches off; a case then changes
  // only what its arguments add. The exit code in it is not compared.
  auto state = [](int enabled, unsigned level) {
    ChildState s;
    s.enabled = enabled;
    s.level = level;
    s.file = "Trace.trc";
    return s;
  };
  ChildState all = state(1, 4);
  all.global = all.keep = all.info = 1;
  all.limit_size = 1000;
  all.limit_time = 5;
  all.delay = 2;
  ChildState clear_only = state(1, 3);
  clear_only.clear = 1;
  // A level without /Trace changes nothing, and "-Trace" is no switch. Case does not matter, and
  // /TRACEON works like /Trace. /Trace alone gives level 3. In the fifth row /TrcLevel is followed
  // by another switch, which must not be taken as its value: the level stays 3 and /TrcClear still
  // takes effect.
  const Case cases[] = {
      {{"/TrcLevel", "5"}, state(0, 0)},
      {{"-Trace"}, state(0, 0)},
      {{"/trace"}, state(1, 3)},
      {{"/TRACEON", "/trclevel", "2"}, state(1, 2)},
      {{"/Trace", "/TrcLevel", "/TrcClear"}, clear_only},
      {{"/Trace", "/TrcGlobalEnable", "/TrcKeepHistory", "/TrcLimitSize", "1000", "/TrcLimitTime",
        "5", "/TrcDelaySecs", "2", "/TrcInfo", "/TrcLevel", "4"},
       all},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    ChildState got = RunChild(machine_root(), c.args);
    ASSERT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.enabled, c.expected.enabled);
    EXPECT_EQ(got.level, c.expected.level);
    EXPECT_EQ(got.clear, c.expected.clear);
    EXPECT_EQ(got.global, c.expected.global);
    EXPECT_EQ(got.keep, c.expected.keep);
    EXPECT_EQ(got.info, c.expected.info);
    EXPECT_EQ(got.limit_size, c.expected.limit_size);
    EXPECT_EQ(got.limit_time, c.expected.limit_time);
    EXPECT_EQ(got.delay, c.expected.delay);
    EXPECT_EQ(got.file, c.expected.file);
  }
}

// ---- A loaded module and the program's trace object.

class LoadedModule {
 public:
  // RTLD_LOCAL keeps the module's symbols from being offered to libraries loaded later. The handle
  // is null when loading fails, so tests check loaded() before they look up anything.
  LoadedModule() : handle_(dlopen(WENDREL_TRACE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedModule() {
    if (handle_ != nullptr)
      dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Gives a null pointer for an unknown name, so callers check the result. The pointer is good
  // only while this object lives, since the destructor unloads the code behind it.
  template <class F>
  F* Get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

TEST_F(TraceConfigTest, Registry_SubKeyPlaceholdersNameTheModule) {
  // The module carries the project's version record, 1.0.
  Settings("trace_test_module.so\\1.00", {Dword("Trace", 1), Dword("TraceLevel", 2)});
  LoadedModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  auto* enable = module.Get<int(const char*)>("TraceTestModule_EnableWith");
  auto* object = module.Get<const CCVeskTrace*()>("TraceTestModule_Object");
  ASSERT_TRUE(enable && object);
  // The placeholders must give the name and version of the module that holds the trace object, not
  // of the test program. They become trace_test_module.so and 1.00, the key written above; the
  // program's own name would find no settings and return 0.
  EXPECT_EQ(enable("%ModuleName%\\%ModuleVersion%"), 1);
  EXPECT_EQ(object()->GetTraceLevel(), 2u);
}

// The program's own object is switched on here, so this is the one test of the program that
// uses it.
TEST_F(TraceConfigTest, Module_AttachesToTheProgramsGlobalTrace) {
  // Declared first and kept to the end of the test, as the function pointers and the module's
  // trace object go away with it.
  LoadedModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  auto* enable = module.Get<int()>("TraceTestModule_Enable");
  auto* write = module.Get<void(int, int)>("TraceTestModule_Trace");
  auto* object = module.Get<const CCVeskTrace*()>("TraceTestModule_Object");
  auto* exported = module.Get<CCVeskTrace* const*()>("TraceTestModule_Export");
  ASSERT_TRUE(enable && write && object && exported);
  ASSERT_NE(object(), &gg_trace);  // the module has its own copy

  // The program does not trace yet: the module reads its own (missing) settings and stays off,
  // publishing its own object.
  EXPECT_EQ(enable(), 0);
  EXPECT_EQ(*exported(), object());

  std::string path = File("program.trc");
  // The global flag is what makes this object visible to modules: the next line checks that it was
  // published through gg_ptrc.
  ASSERT_TRUE(gg_trace.Enable_By_Param(path.c_str(), 4, TRACE_FLAG_GLOBAL));
  EXPECT_EQ(gg_ptrc, &gg_trace);
  // The same call that returned 0 above now finds the program's object and takes over its file and
  // level. The module name remains the module's own.
  EXPECT_EQ(enable(), 1);
  EXPECT_EQ(object()->GetTraceFile(), path);
  EXPECT_EQ(object()->GetTraceLevel(), 4u);
  EXPECT_TRUE(object()->IsGlobal());
  EXPECT_EQ(object()->GetModuleName(), "trace_test_module.so");

  // Program and module write at once into the one file.
  constexpr int kLines = 300;
  // Level 4 is the highest that the shared setting lets through, so all 300 lines of each side
  // must arrive.
  std::thread in_module([&] { write(4, kLines); });
  for (int i = 0; i < kLines; ++i) {
    gg_trace.Trace(4, "ProgramClass::Method", "Internal", "program", "line %d", i);
  }
  // Joined before the file is read, or the module's last lines might still be missing.
  in_module.join();
  // These ten must be dropped; if the module used a level of its own, the count below would be 610
  // instead of 600.
  write(5, 10);  // above the program's level

  trace_test::TraceFile file = ReadTraceFile(path);
  EXPECT_TRUE(file.has_bom);
  // A lone line feed would mean that a line went out without its CR.
  EXPECT_FALSE(file.bare_line_feed);
  // The exact count fails when a line is lost, and the check for ten fields below catches lines
  // that ran into each other.
  ASSERT_EQ(file.lines.size(), 2u * kLines);
  int from_module = 0;
  std::string program = platform::ModuleFilePath(nullptr);
  // Keeps the part behind the last slash; without a slash, npos + 1 wraps to 0 and the whole name
  // stays.
  program = program.substr(program.find_last_of('/') + 1);
  for (const std::string& line : file.lines) {
    std::vector<std::string> fields = Fields(line);
    ASSERT_EQ(fields.size(), 10u) << line;
    if (fields[5] == "ModuleClass") {
      EXPECT_EQ(fields[4], "trace_test_module.so");
      ++from_module;
    } else {
      EXPECT_EQ(fields[4], program);
      EXPECT_EQ(fields[5], "ProgramClass");
    }
  }
  // With 600 lines in all, 300 from the module leave exactly 300 for the program.
  EXPECT_EQ(from_module, kLines);
  // Later tests of this program must not find a global trace to attach to.
  gg_trace.Enable_Off();
}

}  // namespace
