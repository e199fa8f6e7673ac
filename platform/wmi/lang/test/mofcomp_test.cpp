// mofcomp and IMofCompiler: the command's output and exit codes, and the schema of root\QEVV1
// compiled into a real wmid and used the way the test programs and handlers use it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "mofcomp_command.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/status.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn, so a
// mofcomp started by a test inherits what SetUp put into the environment.
extern char** environ;

namespace platform::wmi::lang {
namespace {

// Creates the missing parent directories first, so a test can name a nested path such as
// schema/classes/Sch_C0.mof directly. Binary mode keeps the bytes as given, and the stream is
// closed when the function returns, so the file is complete before a caller hands its path to a
// compile.
std::filesystem::path WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path;
}

// Calls RunMofcomp inside the test process with a target held in memory, so these tests need
// neither wmid nor a child process and can read the exit code, both streams and the stored classes
// directly.
class MofcompCommandTest : public platform::testing::MachineRootTest {
 protected:
  // Empties both streams before each run, so an expectation sees the text of the latest run alone.
  // The target is not emptied: what one Run stores is still there for the next Run in the same
  // test.
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return RunMofcomp(args, out_, err_, target_);
  }
  MemoryMofTarget target_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(MofcompCommandTest, UsageErrors_ExitOneWithTheReason) {
  // The reason is only a part of the message that must appear in the error stream. The usage text
  // is expected there after it, whatever the mistake was.
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // The last entry has a known option with a bad value. It is expected to be reported like an
  // option that does not exist, not to fall back to a default mode.
  const Case cases[] = {
      {{}, "no file given"},
      {{"-frob", "a.mof"}, "unknown option -frob"},
      {{"a.mof", "b.mof"}, "only one file"},
      {{"-class:sometimes", "a.mof"}, "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_NE(err_.str().find(c.reason), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("usage: mofcomp"), std::string::npos);
  }
  // Help that was asked for is a success: the same usage text goes to the normal output with exit
  // code 0, and the error stream stays empty. After a mistake it goes to the error stream with
  // exit code 1.
  for (const char* help : {"-?", "/?"}) {
    EXPECT_EQ(Run({help}), 0) << help;
    EXPECT_NE(out_.str().find("usage: mofcomp"), std::string::npos) << help;
    EXPECT_EQ(err_.str(), "") << help;
  }
}

TEST_F(MofcompCommandTest, Compile_PrintsWhatItStoredOrWhereItFailed) {
  const auto good = WriteFile(machine_root() / "good.mof",
                              "class A { [key] sint32 ID; };\ninstance of A { ID = 3; };\n");
  ASSERT_EQ(Run({good.string()}), 0) << err_.str();
  EXPECT_NE(out_.str().find("root\\default: class A"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("root\\default: instance A.ID=3"), std::string::npos);
  EXPECT_NE(out_.str().find("Done: 1 class(es) and 1 instance(s) stored"), std::string::npos);

  const auto bad = WriteFile(machine_root() / "bad.mof", "class B\n{\n  [key] sint32 ID\n};\n");
  EXPECT_EQ(Run({bad.string()}), 1);
  EXPECT_NE(err_.str().find("bad.mof(4): error in phase 2 (parsing), object 1: expected ';'"),
            std::string::npos)
      << err_.str();
  EXPECT_NE(err_.str().find("[0x80044001]"), std::string::npos);

  // -check reads the file without storing; -N: changes the starting namespace.
  EXPECT_EQ(Run({"-check", bad.string()}), 1);
  // The option is written in capitals to show that its case does not matter. The null GetClass two
  // lines on proves that a passing check left the target as it was.
  const auto other = WriteFile(machine_root() / "other.mof", "class C { [key] sint32 ID; };\n");
  EXPECT_EQ(Run({"-CHECK", other.string()}), 0);
  EXPECT_NE(out_.str().find("syntax correct, 1 class(es)"), std::string::npos);
  EXPECT_EQ(target_.GetClass("root\\default", "C"), nullptr);
  // The same file now goes to root instead of root\default, which also shows that the earlier
  // check left nothing behind that would get in its way.
  EXPECT_EQ(Run({"-N:root", other.string()}), 0) << err_.str();
  EXPECT_NE(target_.GetClass("root", "C"), nullptr);
  // A starting namespace that does not exist is reported in phase 3, when the first object is
  // stored. A file that does not exist, tried next, already fails in phase 1, before any parsing.
  EXPECT_EQ(Run({"-N:root\\missing", other.string()}), 1);
  EXPECT_NE(err_.str().find("error in phase 3 (storing)"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({(machine_root() / "none.mof").string()}), 1);
  EXPECT_NE(err_.str().find("error in phase 1 (arguments)"), std::string::npos) << err_.str();
}

// A machine root with a real wmid, started by the client on first use and stopped at the end.
class MofcompWmiTest : public platform::testing::MachineRootTest {
 protected:
  // The variable has to be set before a session opens or mofcomp is spawned, because it names the
  // wmid program that these tests start. The reset keeps connections from an earlier test in this
  // process out of this one.
  void SetUp() override {
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    ResetConnections();
  }
  void TearDown() override { StopWmid(); }
  // Also called in the middle of the recovery test, so it must leave the fixture usable: the next
  // Session::Open starts a new wmid. The connections of this process are dropped before the signal
  // is sent. Without a readable pid file there is nothing to stop and it returns at once.
  static void StopWmid() {
    ResetConnections();
    std::ifstream file(protocol::PidPath());
    long pid = 0;
    // The check for a positive number matters: kill with 0 or a negative pid signals whole process
    // groups, which could include the test itself.
    if (file >> pid && pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      // Signal 0 sends nothing and only asks whether the process exists. An ended process that its
      // parent has not yet collected still answers, so without the Zombie test the loop would use
      // up the full 15 seconds. The wait makes sure the old daemon is gone before its files are
      // deleted or the next test begins.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (::kill(static_cast<pid_t>(pid), 0) == 0 && !Zombie(pid) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // spaces or parentheses, so the search is for the last one. In "412 (wmid) Z 1" the last
  // parenthesis is at index 9 and the state at 11. If the process is gone the file cannot be read,
  // the text is empty and the answer is false.
  static bool Zombie(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }

  // Runs mofcomp to its end (bounded) and gives its exit code and its output.
  static int RunMofcompProgram(const std::vector<std::string>& args, std::string* output) {
    int fds[2];
    // Close-on-exec keeps the two original descriptors out of the new program; the copies made by
    // dup2 below do not carry the flag and stay open. The result -1 stands for a failure to run
    // the program and cannot be confused with an exit code, which is 0 to 255.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Normal output and errors share one pipe, so the caller gets both in a single string and
    // there is no second pipe that could fill up unread and block the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // posix_spawn does not search PATH, so the first element has to be a path to the program. It
    // serves as argv[0] as well.
    std::vector<std::string> all = {WENDREL_HELPER_MOFCOMP};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in "all", which therefore must not grow or change from
    // here until the spawn has returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : all) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's own write end is closed right after this, whether or not the spawn worked. As
    // long as it stayed open, the read loop below would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return -1;
    }
    // Only a bound for a compile that hangs: far above the minutes a schema of thousands of
    // classes takes on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    char buffer[4096];
    for (;;) {
      // The wait is limited to 100 ms so that the deadline is looked at again even while the child
      // prints nothing.
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // Zero means that every write end is closed, normally because the child has ended. A read
        // error ends the loop in the same way, and the exit status is still collected below.
        if (n <= 0) {
          break;
        }
        // The text is added to what the string already holds. A caller that wants the output of
        // one run alone clears the string first.
        output->append(buffer, static_cast<std::size_t>(n));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
    ::close(fds[0]);
    // The child is waited for on both ways out of the loop, after the end of its output and after
    // the kill, so no zombie is left behind. A child ended by a signal has no exit code and gives
    // -1, so a compile that ran into the deadline fails any comparison with 0 or 1.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Goes through the whole life of the schema: check, compile, use through a session, then compile
// again. The counts are those of the schema file, so a change to that file has to be followed
// here.
TEST_F(MofcompWmiTest, QevvSchema_CompiledByMofcomp_ServesTheSingleTestRecords) {
  std::string output;
  ASSERT_EQ(RunMofcompProgram({"-check", WENDREL_QEVV1_MOF}, &output), 0) << output;
  EXPECT_NE(output.find("syntax correct, 9 class(es) and 11 instance(s)"), std::string::npos)
      << output;
  // The compile counts what -check counts: the namespace is an instance of __NAMESPACE.
  ASSERT_EQ(RunMofcompProgram({WENDREL_QEVV1_MOF}, &output), 0) << output;
  EXPECT_NE(output.find("namespace root\\QEVV1"), std::string::npos) << output;
  EXPECT_NE(output.find("Done: 9 class(es) and 11 instance(s) stored"), std::string::npos)
      << output;

  std::unique_ptr<Session> s;
  ASSERT_EQ(Session::Open("root\\QEVV1", {}, &s), WBEM_S_NO_ERROR);
  Object cls;
  ASSERT_EQ(s->GetObject("CKWO_TestManager", 0, &cls), WBEM_S_NO_ERROR);
  ASSERT_TRUE(cls.IsClass());
  const MethodDef* start = cls.classDef->FindMethod("Start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->inParams.size(), 5u);
  // ID must come back as an output of Start and not be counted among its five inputs.
  ASSERT_EQ(start->outParams.size(), 1u);
  EXPECT_EQ(start->outParams[0].name, "ID");
  std::vector<Object> providers;
  ASSERT_EQ(s->EnumInstances("__Win32Provider", 0, &providers), WBEM_S_NO_ERROR);
  EXPECT_EQ(providers.size(), 4u);

  // A run as the test programs record it, then read back as the test list reads it.
  Instance test;
  test.className = "CKwo_SingleTest";
  test.Set("ID", Value::String("257"));  // written as text, stored as the key's type
  test.Set("TestName", Value::String("MemTest"));
  test.Set("State", Value::Signed(2));
  // PutInstance gives back the path of the stored object without its namespace. The two paths are
  // kept because the link below has to name both objects.
  std::string test_path;
  ASSERT_EQ(s->PutInstance(test, 0, &test_path), WBEM_S_NO_ERROR);
  Instance result;
  result.className = "CKwo_SingleTestResult";
  result.Set("ID", Value::Signed(0));
  result.Set("TestResult", Value::Signed(1));
  std::string result_path;
  ASSERT_EQ(s->PutInstance(result, 0, &result_path), WBEM_S_NO_ERROR);
  // The association object is what connects a test with its result. Its two references are full
  // paths, made by putting \\.\root\QEVV1: in front of the relative paths from above.
  Instance link;
  link.className = "CKWO_ManagedSingleTestResult";
  link.Set("Antecedent", Value::String("\\\\.\\root\\QEVV1:" + test_path));
  link.Set("Dependent", Value::String("\\\\.\\root\\QEVV1:" + result_path));
  ASSERT_EQ(s->PutInstance(link, 0, nullptr), WBEM_S_NO_ERROR);

  std::vector<Object> found;
  // The key is compared with quoted text although it is not stored as text, so the query has to
  // convert the literal as PutInstance converted the value.
  ASSERT_EQ(s->ExecQuery("WQL", R"(SELECT * FROM CKwo_SingleTest WHERE ID = "257")", 0, &found),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(found.size(), 1u);
  found.clear();
  // The class is spelled CKWO_SingleTest here and CKwo_SingleTest where it was stored: names are
  // matched without regard to case. The one object found is the far end of the link, the result,
  // not the link itself.
  ASSERT_EQ(s->ExecQuery("WQL",
                         R"(ASSOCIATORS OF {CKWO_SingleTest.ID="257"} WHERE AssocClass = )"
                         "CKWO_ManagedSingleTestResult",
                         0, &found),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance->className, "CKwo_SingleTestResult");

  // Compiling again changes nothing and keeps one autorecover entry.
  output.clear();
  ASSERT_EQ(RunMofcompProgram({WENDREL_QEVV1_MOF}, &output), 0) << output;
  platform::registry::Key root;
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
            ERROR_SUCCESS);
  ASSERT_EQ(root.Open("SOFTWARE\\Microsoft\\WBEM\\CIMOM", KEY_READ, key), ERROR_SUCCESS);
  platform::registry::Value list;
  ASSERT_EQ(key.QueryValue("Autorecover MOFs", list), ERROR_SUCCESS);
  // The stored value is a list of strings, each ended by a null character, with one more to end
  // the list. With a single path that makes two nulls at the end, and a second entry for the same
  // file would make the data longer. The path is compared in its absolute, resolved form.
  const std::string expected =
      std::filesystem::weakly_canonical(WENDREL_QEVV1_MOF).string() + std::string(2, '\0');
  EXPECT_EQ(std::string(list.data.begin(), list.data.end()), expected);
}

// -check runs both phases against the repository without changing it: a good file passes, and
// each file that the compile would refuse fails with the very error the compile then gives.
TEST_F(MofcompWmiTest, Check_FindsWhatTheCompileRefuses_AndChangesNothing) {
  // Chk_Base and its one instance are the ground that many cases below build on or try to change,
  // so they are compiled once before the table is run.
  const auto base = WriteFile(machine_root() / "base.mof",
                              "class Chk_Base { [key] uint32 ID; string Name; };\n"
                              "instance of Chk_Base { ID = 1; };\n");
  std::string output;
  ASSERT_EQ(RunMofcompProgram({base.string()}, &output), 0) << output;
  std::unique_ptr<Session> s;
  ASSERT_EQ(Session::Open("root\\default", {}, &s), WBEM_S_NO_ERROR);
  // A snapshot of root\default: the name of each class, then one entry for each instance of
  // Chk_Base, such as Chk_Base=1. Two snapshots are compared as they are, so an added or removed
  // entry makes them differ.
  auto contents = [&s] {
    std::vector<std::string> seen;
    std::vector<Object> objects;
    EXPECT_EQ(s->EnumClasses("", 0, &objects), WBEM_S_NO_ERROR);
    for (const Object& o : objects)
      seen.push_back(o.classDef->name);
    EXPECT_EQ(s->EnumInstances("Chk_Base", 0, &objects), WBEM_S_NO_ERROR);
    for (const Object& o : objects)
      seen.push_back(o.instance->className + "=" + ValueToText(*o.instance->Find("ID")));
    return seen;
  };
  // Cuts out the one line that holds the error, or gives an empty string if there is none. In "b:
  // error in phase 2" preceded by the line "a", the match is at 5 and the newline before it at 1,
  // so the cut starts at 2. If no newline follows, the length becomes huge and substr stops at the
  // end of the text.
  auto error_line = [](const std::string& text) {
    const std::size_t at = text.find("error in phase");
    if (at == std::string::npos)
      return std::string();
    const std::size_t begin = text.rfind('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       text.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
  };
  // The cases run in order on one repository, and what a good case compiles stays for the later
  // ones. So the order matters: In gets its TRUE default only after the two cases that need it
  // otherwise, and the forced change of Chk_Base comes last, when it has subclasses as well as an
  // instance.
  struct Case {
    const char* label;
    // The update mode decides what a class change may do to subclasses. By default the mere
    // existence of Chk_Below blocks it. Safe mode allows it if they still fit: Chk_Top3 may gain
    // uint32 W, which Chk_Below3 already has, but Chk_Top2 may not gain string W beside a uint32
    // W. Force mode accepts even that clash, unless the clashing subclass has an instance, as
    // Chk_Below4 does.
    std::vector<std::string> options;
    // The object numbers in the errors count classes and instances from 1: in the case of
    // Chk_Twice the class is 1 and the repeated instance is 3. Qualifier declarations are not
    // counted, so P_NoDir is object 1 even when a declaration of In stands before it.
    const char* text;
    const char* error;  // in the error line of both; nullptr for a good file
  } cases[] = {
      {"superclass missing",
       {},
       "class Chk_Orphan : Chk_Missing { };\n",
       "phase 2 (parsing), object 1: superclass Chk_Missing"},
      {"override of another type",
       {},
       "class Chk_Ok { };\nclass Chk_Retyped : Chk_Base { uint32 Name; };\n",
       "phase 3 (storing), object 2: storing class Chk_Retyped"},
      {"instance of a missing class",
       {},
       "instance of Chk_Nowhere { ID = 1; };\n",
       "phase 2 (parsing), object 1: class Chk_Nowhere is not defined"},
      {"a class that exists, create only",
       {"-class:createonly"},
       "class Chk_Base { [key] uint32 ID; string Name; };\n",
       "phase 3 (storing), object 1: storing class Chk_Base"},
      {"an instance twice, create only",
       {"-instance:createonly"},
       "class Chk_Twice { [key] uint32 ID; };\ninstance of Chk_Twice { ID = 7; };\n"
       "instance of Chk_Twice { ID = 7; };\n",
       "phase 3 (storing), object 3: storing instance Chk_Twice.ID=7"},
      {"a reference override to an unrelated class",
       {},
       "class Chk_Target { [key] uint32 ID; };\nclass Chk_Other { [key] uint32 ID; };\n"
       "[association] class Chk_Link { [key] Chk_Target ref R; };\n"
       "class Chk_Unrelated : Chk_Link { [Override(\"R\")] Chk_Other ref R; };\n",
       "phase 3 (storing), object 4: storing class Chk_Unrelated"},
      {"a boolean default that is a number",
       {},
       "class Chk_Flag { boolean B = 3; };\n",
       "phase 2 (parsing), object 1: the value of property B does not fit its type boolean"},
      {"a subclass adding a key",
       {},
       "class Chk_S1 : Chk_Base { [key] string K2; };\n",
       "phase 2 (parsing), object 1: class Chk_S1 cannot add a key to the keys it inherits"},
      {"a real32 key",
       {},
       "class Chk_Real { [key] real32 K; };\n",
       "phase 2 (parsing), object 1: a key of class Chk_Real cannot be a real number"},
      {"a change of a class that has an instance",
       {},
       "class Chk_Base { [key] uint32 ID; string Name; uint32 More; };\n",
       "object 1: storing class Chk_Base in root\\default failed [0x80041026]"},
      {"the same in safe mode",
       {"-class:safeupdate"},
       "class Chk_Base { [key] uint32 ID; string Name; uint32 More; };\n",
       "object 1: storing class Chk_Base in root\\default failed [0x80041026]"},
      {"a change of a class that has a subclass",
       {},
       "class Chk_Top { [key] uint32 ID; };\nclass Chk_Below : Chk_Top { };\n"
       "class Chk_Top { [key] uint32 ID; string More; };\n",
       "object 3: storing class Chk_Top in root\\default failed [0x80041025]"},
      {"a subclass that no longer fits, in safe mode",
       {"-class:safeupdate"},
       "class Chk_Top2 { [key] uint32 ID; };\nclass Chk_Below2 : Chk_Top2 { uint32 W; };\n"
       "class Chk_Top2 { [key] uint32 ID; string W; };\n",
       "object 3: storing class Chk_Top2 in root\\default failed [0x80041025]"},
      {"a subclass that no longer fits and has an instance, in force mode",
       {"-class:forceupdate"},
       "class Chk_Top4 { [key] uint32 ID; };\nclass Chk_Below4 : Chk_Top4 { uint32 W; };\n"
       "instance of Chk_Below4 { ID = 4; W = 1; };\nclass Chk_Top4 { [key] uint32 ID; string W; };\n",
       "object 4: storing class Chk_Top4 in root\\default failed [0x80041026]"},
      {"good: a subclass that no longer fits and holds nothing, in force mode",
       {"-class:forceupdate"},
       "class Chk_Top5 { [key] uint32 ID; };\nclass Chk_Below5 : Chk_Top5 { uint32 W; };\n"
       "class Chk_Top5 { [key] uint32 ID; string W; };\n",
       nullptr},
      {"good: subclasses that fit, in safe mode",
       {"-class:safeupdate"},
       "class Chk_Top3 { [key] uint32 ID; };\nclass Chk_Below3 : Chk_Top3 { uint32 W; };\n"
       "class Chk_Top3 { [key] uint32 ID; uint32 W; string V; };\n",
       nullptr},
      {"an instance of a changed class it had before",
       {},
       "class Chk_Again { [key] uint32 ID; };\ninstance of Chk_Again { ID = 1; };\n"
       "class Chk_Again { [key] string ID; };\n",
       "object 3: storing class Chk_Again in root\\default failed [0x80041026]"},
      {"a qualifier declaration that no compile can read",
       {},
       "instance of __QualifierDeclaration { Name = \"Two Words\"; Type = 11; "
       "Scope = {\"property\"}; Flavor = 3; };\n",
       "phase 2 (parsing), object 1: the instance of __QualifierDeclaration declares no "
       "qualifier"},
      {"good: a new description of a class that has an instance",
       {},
       "[Description(\"kept\")] class Chk_Base { [key] uint32 ID; string Name; };\n",
       nullptr},
      {"good: a reference override narrows to a subclass",
       {},
       "class Chk_Near : Chk_Base { };\n[association] class Chk_Pair { [key] Chk_Base ref R; };\n"
       "class Chk_Narrowed : Chk_Pair { [Override(\"R\")] Chk_Near ref R; };\n",
       nullptr},
      {"good: later statements see earlier ones",
       {},
       "class Chk_Sub : Chk_Base { string Extra; };\nclass Chk_Leaf : Chk_Sub { };\n"
       "instance of Chk_Leaf { ID = 2; Extra = \"x\"; };\n#pragma deleteclass(\"Chk_Leaf\", "
       "FAIL)\n",
       nullptr},
      // A key string's characters are all printable, as its instance's path has to name it.
      {"a key string with a tab",
       {},
       "class Chk_Tab { [key] string K; };\ninstance of Chk_Tab { K = \"a\\tb\"; };\n",
       "phase 3 (storing), object 2: storing instance Chk_Tab"},
      {"good: a key string with a space",
       {},
       "class Chk_Space { [key] string K; };\ninstance of Chk_Space { K = \"a b\"; };\n",
       nullptr},
      // The same parameter before and after the namespace declares In with a default of TRUE.
      {"a parameter without a direction",
       {},
       "class P_NoDir { uint32 M(string A); };\n",
       "phase 2 (parsing), object 1: parameter A of method M is neither [in] nor [out]"},
      {"a parameter without a direction where In is declared FALSE by default",
       {},
       "Qualifier In : boolean = false, Scope(parameter);\n"
       "class P_NoDir { uint32 M(string A); };\n",
       "phase 2 (parsing), object 1: parameter A of method M is neither [in] nor [out]"},
      {"good: a parameter without a direction is an input where In is TRUE by default",
       {},
       "Qualifier In : boolean = true, Scope(parameter);\n"
       "class P_InOut { uint32 M(string A); };\n",
       nullptr},
      {"good: force mode changes the class over its instance and subclasses",
       {"-class:forceupdate"},
       "class Chk_Base { [key] uint32 ID; string Name; uint32 More; };\n",
       nullptr},
  };
  // Numbers the files so that no case overwrites another's. The check and the compile of a case
  // read the same file, which lets their error lines, file name included, be compared as a whole.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file =
        WriteFile(machine_root() / ("case" + std::to_string(++number) + ".mof"), c.text);
    std::vector<std::string> args = c.options;
    args.push_back(file.string());
    std::vector<std::string> check_args = args;
    check_args.insert(check_args.begin(), "-check");
    // Only the check is enclosed by the two snapshots. The compile that follows is allowed to
    // change the repository, so the snapshot is taken anew for every case.
    const std::vector<std::string> before = contents();
    std::string checked;
    const int check_rc = RunMofcompProgram(check_args, &checked);
    EXPECT_EQ(contents(), before) << checked;
    std::string compiled;
    const int compile_rc = RunMofcompProgram(args, &compiled);
    EXPECT_EQ(check_rc, c.error ? 1 : 0) << checked;
    // The check has to predict the compile in both directions: it may neither pass a file that the
    // compile refuses nor refuse one that the compile takes.
    EXPECT_EQ(compile_rc, check_rc) << compiled;
    if (c.error) {
      EXPECT_NE(error_line(checked).find(c.error), std::string::npos) << checked;
      // Not just the expected part but the entire line must agree: file, line number, phase,
      // object and error code.
      EXPECT_EQ(error_line(checked), error_line(compiled));
    }
  }
  // The parameter that named no direction is an input, and reads back as one.
  Object in_out;
  ASSERT_EQ(s->GetObject("P_InOut", 0, &in_out), WBEM_S_NO_ERROR);
  const MethodDef* method = in_out.classDef->FindMethod("M");
  ASSERT_NE(method, nullptr);
  ASSERT_EQ(method->inParams.size(), 1u);
  EXPECT_EQ(method->inParams[0].name, "A");
  EXPECT_TRUE(method->inParams[0].qualifiers.IsTrue("In"));
  EXPECT_TRUE(method->outParams.empty());
}

// A schema as the public ones are laid out: a master file that includes each class's file,
// thousands of them, compiled and checked in one run; includes that fan out are still refused.
TEST_F(MofcompWmiTest, MasterMof_OfTwoThousandIncludedFiles_CompilesInOneRun) {
  constexpr int kFiles = 2000;
  // The qualifier file is included first, so that Description is declared before the first class
  // uses it.
  std::string master = "#pragma include(\"qualifiers.mof\")\n";
  WriteFile(machine_root() / "schema" / "qualifiers.mof",
            "qualifier Description : string = NULL, Scope(any), Flavor(Translatable);\n");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "Sch_C" + std::to_string(i);
    // The classes form a binary tree: 1 and 2 derive from Sch_C0, 3 and 4 from Sch_C1, and 1999
    // from Sch_C999. A parent has a lower number than its children and is therefore included
    // before them, and the deepest chain stays short, ten steps from 1999 up to 0.
    const std::string base = i == 0 ? "" : " : Sch_C" + std::to_string((i - 1) / 2);
    // Only the root class declares the key, since a subclass may not add one to the keys it
    // inherits. The others each add a property with a name of its own, so nothing is overridden by
    // accident.
    WriteFile(machine_root() / "schema" / "classes" / (name + ".mof"),
              "[Description(\"class " + std::to_string(i) + "\")]\nclass " + name + base + "\n{\n" +
                  (i == 0 ? "  [key] string Name;\n" : "  uint32 P" + std::to_string(i) + ";\n") +
                  "};\n");
    // The path is relative to the directory of the master file, not to the directory the program
    // is started in.
    master += "#pragma include(\"classes/" + name + ".mof\")\n";
  }
  const auto file = WriteFile(machine_root() / "schema" / "master.mof", master);
  std::string output;
  ASSERT_EQ(RunMofcompProgram({"-check", file.string()}, &output), 0) << output;
  EXPECT_NE(output.find("syntax correct, 2000 class(es)"), std::string::npos) << output;
  output.clear();
  ASSERT_EQ(RunMofcompProgram({file.string()}, &output), 0) << output;
  EXPECT_NE(output.find("Done: 2000 class(es)"), std::string::npos) << output;
  std::unique_ptr<Session> s;
  ASSERT_EQ(Session::Open("root\\default", {}, &s), WBEM_S_NO_ERROR);
  std::vector<Object> classes;
  ASSERT_EQ(s->EnumClasses("Sch_C0", 0, &classes), WBEM_S_NO_ERROR);
  // Sch_C0 is above all the other classes but is not in its own result, which leaves 1999.
  // Reaching them all also shows that the enumeration goes down every level, not just to the two
  // direct subclasses.
  EXPECT_EQ(classes.size(), static_cast<std::size_t>(kFiles - 1));
  Object last;
  ASSERT_EQ(s->GetObject("Sch_C1999", 0, &last), WBEM_S_NO_ERROR);
  EXPECT_EQ(ValueToText(last.classDef->qualifiers.Find("Description")->value), "class 1999");

  // Each level includes the next four times: the same files read again and again.
  for (int level = 1; level <= 15; ++level) {
    std::string includes;
    for (int i = 0; i < 4 && level < 15; ++i)
      includes += "#pragma include(\"fan" + std::to_string(level + 1) + ".mof\")\n";
    WriteFile(machine_root() / "fan" / ("fan" + std::to_string(level) + ".mof"), includes);
  }
  const auto fan = WriteFile(machine_root() / "fan" / "fan.mof",
                             "class Fan_Kept { };\n#pragma include(\"fan1.mof\")\n");
  // The empty string stands for a plain compile. It is left out of the arguments, since an empty
  // argument would be taken for something the user had typed.
  for (const char* check : {"-check", ""}) {
    output.clear();
    std::vector<std::string> args = {fan.string()};
    if (*check != '\0')
      args.insert(args.begin(), check);
    EXPECT_EQ(RunMofcompProgram(args, &output), 1) << check;
    EXPECT_NE(output.find("files are read again"), std::string::npos) << output;
  }
  // Fan_Kept stands before the include that is refused, so its absence shows that nothing is
  // stored from a file whose includes fail.
  EXPECT_NE(s->GetObject("Fan_Kept", 0, &last), WBEM_S_NO_ERROR);
}

// A compile uses the qualifier declarations that earlier compiles stored in the namespace,
// their type, scope and flavor, as it uses its own; -check does too.
TEST_F(MofcompWmiTest, QualifierDeclarations_OfAnEarlierCompile_GiveTypeScopeAndFlavor) {
  std::string output;
  // No namespace is named, so the declarations go to root\default, where the later files are
  // compiled too. The default of Units contains an escaped quote and that of Sizes is an array,
  // two values that must survive being stored and read back.
  const auto declarations =
      WriteFile(machine_root() / "declarations.mof",
                "Qualifier Restr : string, Flavor(EnableOverride, Restricted);\n"
                "Qualifier Flag : boolean = false, Scope(class, property);\n"
                "Qualifier OnlyProp : string, Scope(property);\n"
                "Qualifier Units : string = \"by\\\"tes\", Scope(property, parameter);\n"
                "Qualifier Sizes : uint32[] = {1, 2}, Scope(any);\n");
  ASSERT_EQ(RunMofcompProgram({declarations.string()}, &output), 0) << output;
  EXPECT_NE(output.find("qualifier Restr"), std::string::npos) << output;

  // None of these files declares a qualifier, so the refusals can only come from the stored
  // declarations. The text "True" and the number 3 are not converted for the boolean Flag. Its
  // scope names class and property, which rules out the method.
  struct Refused {
    const char* text;
    const char* error;
  } refused[] = {
      {"[Flag(\"True\")] class Q_Text { };\n",
       "phase 2 (parsing), object 1: the value of qualifier 'Flag' does not fit its type boolean"},
      {"[Flag(3)] class Q_Number { };\n",
       "phase 2 (parsing), object 1: the value of qualifier 'Flag' does not fit its type boolean"},
      {"[OnlyProp(\"x\")] class Q_Scope { };\n",
       "phase 2 (parsing), object 1: qualifier 'OnlyProp' is not allowed on a class"},
      {"class Q_Method { [Flag] void Go(); };\n",
       "phase 2 (parsing), object 1: qualifier 'Flag' is not allowed on a method"},
  };
  int number = 0;
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.text);
    const auto file = WriteFile(machine_root() / ("refused" + std::to_string(++number) + ".mof"),
                                c.text);
    EXPECT_EQ(RunMofcompProgram({"-check", file.string()}, &output), 1) << output;
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
    EXPECT_EQ(RunMofcompProgram({file.string()}, &output), 1) << output;
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
  }

  // Units and Sizes are given without a value and must take the declared defaults. Flag without a
  // value means TRUE, although its declared default is false, so only the property that says
  // Flag(false) holds FALSE.
  const auto use = WriteFile(machine_root() / "use.mof",
                             "[Restr(\"c\"), Flag] class Q_Base {\n"
                             "  [Restr(\"p\"), Units, Flag(false)] uint32 Size;\n"
                             "  [Sizes] uint32 Counts[];\n"
                             "  [Restr(\"m\")] void Go([in, Restr(\"x\"), Units] uint32 X);\n"
                             "};\n"
                             "class Q_Sub : Q_Base { };\n");
  ASSERT_EQ(RunMofcompProgram({"-check", use.string()}, &output), 0) << output;
  ASSERT_EQ(RunMofcompProgram({use.string()}, &output), 0) << output;
  std::unique_ptr<Session> s;
  ASSERT_EQ(Session::Open("root\\default", {}, &s), WBEM_S_NO_ERROR);
  Object base;
  Object sub;
  ASSERT_EQ(s->GetObject("Q_Base", 0, &base), WBEM_S_NO_ERROR);
  ASSERT_EQ(s->GetObject("Q_Sub", 0, &sub), WBEM_S_NO_ERROR);
  // A dash marks a qualifier that is not there, so the table can expect absence in the same way as
  // a value.
  auto text = [](const QualifierList& list, const char* name) {
    const Qualifier* q = list.Find(name);
    return q == nullptr ? std::string("-") : ValueToText(q->value);
  };
  struct Expected {
    const char* where;
    const QualifierList* list;
    const char* name;
    const char* value;  // "-" when the qualifier is not there
  };
  // The table below holds pointers into these two definitions, so the objects base and sub have to
  // outlive it. The assertions come first because building the table already goes through the
  // pointers that FindProperty and FindMethod return.
  const ClassDef& b = *base.classDef;
  const ClassDef& d = *sub.classDef;
  ASSERT_NE(b.FindProperty("Size"), nullptr);
  ASSERT_NE(d.FindProperty("Size"), nullptr);
  ASSERT_NE(b.FindMethod("Go"), nullptr);
  ASSERT_NE(d.FindMethod("Go"), nullptr);
  ASSERT_EQ(d.FindMethod("Go")->inParams.size(), 1u);
  // Restr is restricted: each place in Q_Base has its own value and the inherited place in Q_Sub
  // has none. Units, Sizes and the class's Flag are not restricted and reach Q_Sub unchanged.
  const Expected expected[] = {
      {"base class", &b.qualifiers, "Restr", "c"},
      {"base class", &b.qualifiers, "Flag", "TRUE"},
      {"subclass", &d.qualifiers, "Restr", "-"},
      {"subclass", &d.qualifiers, "Flag", "TRUE"},
      {"base property", &b.FindProperty("Size")->qualifiers, "Restr", "p"},
      {"base property", &b.FindProperty("Size")->qualifiers, "Units", "by\"tes"},
      {"base property", &b.FindProperty("Size")->qualifiers, "Flag", "FALSE"},
      {"inherited property", &d.FindProperty("Size")->qualifiers, "Restr", "-"},
      {"inherited property", &d.FindProperty("Size")->qualifiers, "Units", "by\"tes"},
      {"inherited array property", &d.FindProperty("Counts")->qualifiers, "Sizes", "{1,2}"},
      {"base method", &b.FindMethod("Go")->qualifiers, "Restr", "m"},
      {"inherited method", &d.FindMethod("Go")->qualifiers, "Restr", "-"},
      {"inherited parameter", &d.FindMethod("Go")->inParams[0].qualifiers, "Restr", "-"},
      {"inherited parameter", &d.FindMethod("Go")->inParams[0].qualifiers, "Units", "by\"tes"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::string(e.where) + " " + e.name);
    EXPECT_EQ(text(*e.list, e.name), e.value);
  }
  // The text TRUE in the table could also come from a string, so the kind of the value is checked
  // separately.
  const Qualifier* flag = b.qualifiers.Find("Flag");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->value.kind(), Value::Kind::kBoolean);
}

// wmid's recovery compiles the autorecover files one by one, each with the declarations the
// files before it stored.
TEST_F(MofcompWmiTest, Recovery_CompilesLaterFilesWithTheDeclarationsOfEarlierOnes) {
  // The two files are compiled in the order in which recovery must take them: the declaration
  // first, then the classes that depend on its flavor.
  const auto declarations = WriteFile(machine_root() / "recover1.mof",
                                      "#pragma autorecover\n"
                                      "Qualifier Restr : string, Flavor(Restricted);\n");
  const auto use = WriteFile(machine_root() / "recover2.mof",
                             "#pragma autorecover\n"
                             "[Restr(\"c\")] class R_Base { };\nclass R_Sub : R_Base { };\n");
  std::string output;
  ASSERT_EQ(RunMofcompProgram({declarations.string()}, &output), 0) << output;
  ASSERT_EQ(RunMofcompProgram({use.string()}, &output), 0) << output;
  StopWmid();
  // The database may go only after StopWmid, as a running daemon would still hold it open. The two
  // companion files belong to the same SQLite database and have to go with it; remove does not
  // fail if one of them is absent.
  for (const char* name : {"repository.db", "repository.db-wal", "repository.db-shm"}) {
    std::filesystem::remove(machine_root() / "wmi" / name);
  }
  std::unique_ptr<Session> s;
  // Opening the session starts wmid again, now without a repository. Whatever is found below can
  // only have come from compiling the recorded files anew.
  ASSERT_EQ(Session::Open("root\\default", {}, &s), WBEM_S_NO_ERROR);
  Object base;
  Object sub;
  ASSERT_EQ(s->GetObject("R_Base", 0, &base), WBEM_S_NO_ERROR);
  ASSERT_EQ(s->GetObject("R_Sub", 0, &sub), WBEM_S_NO_ERROR);
  EXPECT_NE(base.classDef->qualifiers.Find("Restr"), nullptr);
  // This is the proof of the order. Had the second file been compiled without the stored
  // declaration, Restr would not be known as restricted and would have reached R_Sub, as the
  // undeclared Keep reaches subclasses in the test below.
  EXPECT_EQ(sub.classDef->qualifiers.Find("Restr"), nullptr);
}

// Restricted qualifiers of a method and of its parameters stay with the class that gives them;
// the others reach its subclasses.
TEST_F(MofcompWmiTest, InheritedMethods_LoseRestrictedQualifiers_KeepTheOthers) {
  std::string output;
  const auto file =
      WriteFile(machine_root() / "methods.mof",
                "Qualifier MRestr : string, Flavor(Restricted);\n"
                "class M_Base { [MRestr(\"m\"), Keep(\"k\")] uint32 Go([in, MRestr(\"x\"), "
                "Keep(\"y\")] uint32 X, [out, MRestr(\"o\")] string Y); };\n"
                "class M_Sub : M_Base { };\n"
                "class M_Leaf : M_Sub { };\n");
  ASSERT_EQ(RunMofcompProgram({file.string()}, &output), 0) << output;
  std::unique_ptr<Session> s;
  ASSERT_EQ(Session::Open("root\\default", {}, &s), WBEM_S_NO_ERROR);
  for (const char* name : {"M_Base", "M_Sub", "M_Leaf"}) {
    SCOPED_TRACE(name);
    Object cls;
    ASSERT_EQ(s->GetObject(name, 0, &cls), WBEM_S_NO_ERROR);
    const MethodDef* go = cls.classDef->FindMethod("Go");
    ASSERT_NE(go, nullptr);
    ASSERT_EQ(go->inParams.size(), 1u);
    // Go also returns a uint32, yet only Y is counted here: the return value is not kept among the
    // output parameters.
    ASSERT_EQ(go->outParams.size(), 1u);
    // The restricted qualifier must be present exactly on the class that declares it, so one flag
    // serves as the expected answer for the method, its input and its output.
    const bool own = std::string(name) == "M_Base";
    EXPECT_EQ(go->qualifiers.Find("MRestr") != nullptr, own);
    EXPECT_EQ(go->inParams[0].qualifiers.Find("MRestr") != nullptr, own);
    EXPECT_EQ(go->outParams[0].qualifiers.Find("MRestr") != nullptr, own);
    ASSERT_NE(go->qualifiers.Find("Keep"), nullptr);
    EXPECT_EQ(go->qualifiers.Find("Keep")->value.AsString(), "k");
    ASSERT_NE(go->inParams[0].qualifiers.Find("Keep"), nullptr);
    // The direction marks have to survive on every level, otherwise an inherited method would lose
    // the information which parameters are inputs and which are outputs. They are asked for in the
    // lower case the file uses.
    EXPECT_TRUE(go->inParams[0].qualifiers.IsTrue("in"));
    EXPECT_TRUE(go->outParams[0].qualifiers.IsTrue("out"));
  }
}

TEST_F(MofcompWmiTest, IMofCompiler_FromCoCreateInstance_ReportsPhaseAndLines) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, 0)));
  ASSERT_TRUE(SUCCEEDED(RegisterMofCompilerClass()));
  // Registering again is harmless and says so with S_FALSE, which is still a success code. The
  // line above therefore tests with SUCCEEDED and not for S_OK.
  EXPECT_EQ(RegisterMofCompilerClass(), S_FALSE);
  IMofCompiler* compiler = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MofCompiler, nullptr, CLSCTX_ALL, IID_IMofCompiler,
                             reinterpret_cast<void**>(&compiler)),
            S_OK);
  const auto good = WriteFile(machine_root() / "good.mof",
                              "#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
                              "instance of __Namespace { Name = \"Ns\"; };\n"
                              "#pragma namespace(\"Ns\")\n"
                              "class K { [key] sint32 ID; };\n"
                              "instance of K { ID = 1; };\n");
  const auto bad = WriteFile(machine_root() / "bad.mof", "\n\nclass L : Missing\n{\n};\n");
  // The interface takes pointers to characters that are not const, so the names are kept in
  // variables whose data() can be passed and stays valid during the calls.
  std::wstring good_name = platform::Utf8ToWide(good.string());
  std::wstring bad_name = platform::Utf8ToWide(bad.string());
  WBEM_COMPILE_STATUS_INFO info{};
  EXPECT_EQ(
      compiler->CompileFile(good_name.data(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &info),
      WBEM_S_NO_ERROR);
  EXPECT_EQ(info.lPhaseError, 0);
  std::unique_ptr<Session> s;
  ASSERT_EQ(Session::Open("root\\Ns", {}, &s), WBEM_S_NO_ERROR);
  Object k;
  EXPECT_EQ(s->GetObject("K.ID=1", 0, &k), WBEM_S_NO_ERROR);

  std::wstring ns = L"root\\Ns";
  // A failed compile returns WBEM_S_FALSE, which is a success code for SUCCEEDED. The phase, the
  // actual error and the lines have to be taken from the info structure.
  EXPECT_EQ(
      compiler->CompileFile(bad_name.data(), ns.data(), nullptr, nullptr, nullptr, 0, 0, 0, &info),
      WBEM_S_FALSE);
  EXPECT_EQ(info.lPhaseError, 2);
  EXPECT_EQ(info.hRes, WBEM_E_INVALID_SUPERCLASS);
  EXPECT_EQ(info.ObjectNum, 1);
  EXPECT_EQ(info.FirstLine, 3);
  EXPECT_EQ(info.LastLine, 5);

  // Credentials are refused as an argument error; the password goes nowhere.
  std::wstring user = L"someone";
  std::wstring password = L"secret";
  EXPECT_EQ(compiler->CompileFile(good_name.data(), nullptr, user.data(), nullptr, password.data(),
                                  0, 0, 0, &info),
            WBEM_S_FALSE);
  EXPECT_EQ(info.lPhaseError, 1);

  // The length is passed without a terminating null. The class goes into the namespace given as an
  // argument, and the session opened earlier on root\Ns sees it without being opened again.
  const std::string buffer = "class FromBuffer { [key] sint32 ID; };";
  EXPECT_EQ(compiler->CompileBuffer(static_cast<LONG>(buffer.size()),
                                    reinterpret_cast<BYTE*>(const_cast<char*>(buffer.data())),
                                    ns.data(), nullptr, nullptr, nullptr, 0, 0, 0, &info),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(s->GetObject("FromBuffer", 0, &k), WBEM_S_NO_ERROR);
  // Check mode builds against the repository too: the missing superclass is found.
  EXPECT_EQ(compiler->CompileFile(bad_name.data(), nullptr, nullptr, nullptr, nullptr,
                                  WBEM_FLAG_CHECK_ONLY, 0, 0, &info),
            WBEM_S_FALSE);
  EXPECT_EQ(info.lPhaseError, 2);
  EXPECT_EQ(info.hRes, WBEM_E_INVALID_SUPERCLASS);
  // The interface is released before CoUninitialize, since COM objects must not be used once the
  // runtime has been shut down.
  compiler->Release();
  CoUninitialize();
}

}  // namespace
}  // namespace platform::wmi::lang
