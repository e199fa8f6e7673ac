/*
 * Drives the installed suite as a WMI client would: the fixture sets up the machine, opens a
 * session on one namespace, calls the methods of the suite's configuration class and reads tests,
 * results and errors back as rows. Other helpers write tool and suite definitions into the
 * installation's Config folder, which has to happen before the suite that uses them is started.
 * The second fixture does the same on a machine root that belongs to a test group.
 */
#include "systemtest/SuiteClient.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "platform/text.h"
#include "platform/wmi_testing.h"

namespace systemtest {

namespace fs = std::filesystem;
using platform::wmi::Instance;
using platform::wmi::Object;
using platform::wmi::Session;
using platform::wmi::Value;

namespace {

constexpr const char* kNamespace = "root\\QEVV1";

// The size check keeps the subtraction from wrapping below zero. Comparing the end makes whatever
// path stands before a class name irrelevant, while the class name in `end` keeps an ID of 7 from
// matching one of 17.
bool EndsWithNoCase(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         platform::EqualsNoCase(text.substr(text.size() - end.size()), end);
}

}  // namespace

void SuiteClientTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(SuiteMachineTest::SetUp());
  ASSERT_EQ(Session::Open(kNamespace, {}, &session_), WBEM_S_NO_ERROR);
}

// The session goes before the base class ends the machine's processes and resets the connections.
void SuiteClientTest::TearDown() {
  session_.reset();
  SuiteMachineTest::TearDown();
}

// Every argument travels as a string; without arguments the method gets a null parameter object
// instead of an empty one.
HRESULT SuiteClientTest::Call(const char* method,
                              const std::vector<std::pair<const char*, const char*>>& in,
                              Object* out) {
  Instance params;
  params.className = "__PARAMETERS";
  for (const auto& [name, value] : in)
    params.Set(name, Value::String(value));
  return session_->ExecMethod("CKWO_TestSuiteConfig", method, 0, in.empty() ? nullptr : &params,
                              out);
}

std::string SuiteClientTest::StartSuite(const std::string& file, const std::string& suite) {
  Object out;
  if (FAILED(Call("Start", {{"ConfigFile", file.c_str()}, {"TestSuite", suite.c_str()}}, &out)))
    return std::string();
  return Text(out, "ReturnValue");
}

bool SuiteClientTest::SuiteRunning() {
  // An attempt that gets no answer drops the session, waits and opens a new one. Twenty attempts
  // with 250 ms after each make five seconds of pauses at most, plus the time of the calls.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Object out;
    if (SUCCEEDED(Call("IsRunning", {}, &out)) && out.instance) {
      const Value* running = out.instance->Find("IsRunning");
      return running != nullptr && running->kind() == Value::Kind::kBoolean &&
             running->AsBoolean();
    }
    session_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Session::Open(kNamespace, {}, &session_);
  }
  // A non-fatal failure, since a fatal assertion cannot be used in a function that returns a
  // value; the caller goes on with false.
  ADD_FAILURE() << "IsRunning cannot be asked";
  return false;
}

std::vector<Object> SuiteClientTest::Rows(const char* class_name) {
  std::vector<Object> rows;
  EXPECT_EQ(session_->EnumInstances(class_name, 0, &rows), WBEM_S_NO_ERROR) << class_name;
  return rows;
}

std::map<std::string, Object> SuiteClientTest::TestInfoByName() {
  std::map<std::string, Object> rows;
  for (const Object& row : Rows("CKWO_TestInfo"))
    rows[Text(row, "TestName")] = row;
  return rows;
}

// Reads the rows anew on each call, so it can be polled. A test without a row and a row without a
// state both give an empty string.
std::string SuiteClientTest::StateOf(const std::string& test) {
  std::map<std::string, Object> rows = TestInfoByName();
  return rows.count(test) != 0 ? Text(rows[test], "State") : std::string();
}

// Joins three classes by hand: the results of the test, the error texts by reference, and the
// links from result to error. The texts come in the order of the links, and an error linked twice
// is listed twice.
std::vector<std::string> SuiteClientTest::FindingsOf(const std::string& test_name) {
  std::set<std::string> results;
  for (const Object& result : Rows("CKwo_SingleTestResult")) {
    if (Text(result, "TestName") == test_name)
      results.insert("CKwo_SingleTestResult.ID=" + Text(result, "ID"));
  }
  std::map<std::string, std::string> text_of;
  for (const Object& error : Rows("CKwo_SingleTestError"))
    text_of["CKwo_SingleTestError.ID=" + Text(error, "ID")] = Text(error, "ErrorText");
  std::vector<std::string> texts;
  for (const Object& link : Rows("CKwo_ManagedSingleTestError")) {
    const std::string from = Text(link, "Antecedent");
    const std::string to = Text(link, "Dependent");
    for (const std::string& result : results) {
      if (!EndsWithNoCase(from, result))
        continue;
      for (const auto& [error, text] : text_of) {
        if (EndsWithNoCase(to, error))
          texts.push_back(text);
      }
    }
  }
  return texts;
}

std::string SuiteClientTest::Text(const Object& object, const char* name) {
  const Value* value = object.instance ? object.instance->Find(name) : nullptr;
  return value ? platform::wmi::ValueToText(*value) : std::string();
}

void SuiteClientTest::AddTools(const std::vector<std::array<std::string, 4>>& tools) {
  const fs::path file = install() / "Config" / "ToolInfo.xml";
  std::string text;
  {
    // The block closes the input before the same file is truncated and written below.
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string area = "<TestArea TransID=\"ClientArea\">";
  // The four strings are tool name, test name, program and quick arguments; an empty fourth one
  // becomes \"-y\". They go into the XML unescaped, so they must already be valid attribute text.
  for (const auto& [tool, test, exe, quick] : tools) {
    area += "<ToolInfo Toolname=\"" + tool + "\" TestName=\"" + test + "\" Exe=\"" + exe +
            "\"><Description TransID=\"0\">" + tool +
            "</Description><CallInfo><Call Level=\"Global\" CmdArgs=\"-x\" Mode=\"0\"/>"
            "<Call Level=\"Quick\" CmdArgs=\"" + (quick.empty() ? "-y" : quick) +
            "\"/></CallInfo></ToolInfo>";
  }
  area += "</TestArea>";
  const std::size_t end = text.rfind("</ToolInfos>");
  // Checked before the write, so a file without the closing tag stays as it was.
  ASSERT_NE(end, std::string::npos);
  text.insert(end, area);
  std::ofstream(file, std::ios::trunc) << text;
}

void SuiteClientTest::AddProgramTools(const std::vector<OwnProgram>& programs) {
  std::vector<std::array<std::string, 4>> tools;
  for (const OwnProgram& program : programs) {
    // copy_file throws when the target exists, so a program name can be added once per
    // installation.
    fs::copy_file(program.file, install() / "Tests" / program.name);
    tools.push_back({program.name + "Tool", program.name, program.name, program.arguments});
  }
  ASSERT_NO_FATAL_FAILURE(AddTools(tools));
}

std::chrono::milliseconds SuiteClientTest::TimedManagedQuery() {
  const auto began = std::chrono::steady_clock::now();
  std::vector<Object> managed;
  EXPECT_EQ(session_->EnumInstances("CKWO_TestManager", 0, &managed), WBEM_S_NO_ERROR);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

void SuiteClientTest::WriteSuite(const std::string& file, const std::string& name,
                                 const char* type, const std::vector<std::string>& tools) {
  std::ofstream out(install() / "Config" / "TestSuites" / file);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Suites>\n  <TestSuite Name=\"" << name
      << "\" Type=\"" << type << "\">\n";
  for (const std::string& tool : tools)
    out << "    <Tool Toolname=\"" << tool << "\" Level=\"Quick\" Cycles=\"1\" Selected=\"True\"/>\n";
  out << "  </TestSuite>\n</Suites>\n";
}

void SuiteClientTest::Signal(const char* program, int signal) {
  const pid_t pid = ProcessNamed(machine_root(), program);
  // ProcessNamed gives 0 when nothing matches, and kill with 0 would signal the test's own process
  // group.
  ASSERT_GT(pid, 0) << program << " does not run";
  ASSERT_EQ(::kill(pid, signal), 0);
  if (signal == SIGKILL) {
    ASSERT_TRUE(WaitFor([pid] { return platform::testing::ProcessGone(pid); }, 10000))
        << program << " did not end";
  }
}

void MemberClientTest::SetUp() {
  // GoogleTest calls TearDown after a skip as well, so that has to cope with a machine that was
  // never set up.
  if (!group_.valid() || !member_.valid())
    GTEST_SKIP() << "no test group and user here: " << group_.why() << member_.why();
  ::setenv("WENDREL_ADMIN_GROUP", group_.name().c_str(), 1);
  // Mode 0750 with this group lets its members into the machine root and keeps other users out. It
  // is done, like the variable above, before the base class starts any program.
  ASSERT_EQ(::chown(machine_root().c_str(), 0, group_.gid()), 0);
  ASSERT_EQ(::chmod(machine_root().c_str(), 0750), 0);
  ASSERT_NO_FATAL_FAILURE(SuiteClientTest::SetUp());
}

void MemberClientTest::TearDown() {
  SuiteClientTest::TearDown();
  ::unsetenv("WENDREL_ADMIN_GROUP");
}

}  // namespace systemtest
