// The WMI client tests' machine.
#include "CCWMIAccess_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cclib_test_support.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"

namespace cclib_wmi_test {
namespace {

using platform::wmi::Instance;
using platform::wmi::Value;

constexpr const char kTestMof[] = R"(
#pragma namespace("\\\\.\\root")
instance of __Namespace
{
    Name = "CCTest";
};

#pragma namespace("\\\\.\\root\\CCTest")
[version("2.00"), Description("An item of the client tests.")]
class CCTest_Item
{
    [key] uint32 ID;
    string Name;
    [ValueMap{"1", "2", "3"}, Values{"a", "b", "c"}] uint16 Level;
    [ValueMap{"1", "2"}, Values{"one"}] uint16 Short;
    boolean Enabled;
    sint32 Count;
    [ValueMap{"5000000000"}, Values{"huge"}] uint64 Big;

    [static] uint32 Echo([in] string Text, [out] string Copy);
    [static] uint32 Ping();
};
)";

// Signal 0 delivers nothing; kill then only reports whether the pid can be signalled.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0)
    return true;
  // Nobody reaps the daemon here, so once it ends it stays a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain one, so the last one is searched
  // for. The state letter follows after a space: in "123 (wmid) Z 1" the parenthesis is at 9 and
  // the Z at 11. An empty read gives false, and the caller's next poll settles it.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Ends the daemon named by the pid file and waits until it is really gone. A missing or unreadable
// file means that there is nothing to stop.
void StopWmid() {
  std::ifstream file(platform::wmi::protocol::PidPath());
  long pid = 0;
  // Zero and negative pids must not reach kill, which would take them as a process group or as
  // every process.
  if (!(file >> pid) || pid <= 0 || Gone(static_cast<pid_t>(pid)))
    return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  // SIGTERM gets 15 seconds to work, polled every 5 ms; after that the daemon is killed and the
  // test fails, so that a hanging shutdown is noticed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Gone(static_cast<pid_t>(pid)))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ADD_FAILURE() << "wmid did not end";
}

}  // namespace

void CCWMIAccessTest::SetUp() {
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  platform::wmi::ResetConnections();
  // Exactly S_OK is wanted: S_FALSE would mean that COM had already been entered on this thread.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Set only once COM is entered, because TearDown also runs after a failed SetUp and must not
  // leave an apartment that was never entered.
  com_entered_ = true;
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
}

void CCWMIAccessTest::TearDown() {
  StopWmid();
  platform::wmi::ResetConnections();
  if (com_entered_)
    CoUninitialize();
}

// A failed ASSERT returns from this helper only; the calling test goes on and fails later for want
// of the schema.
void CCWMIAccessTest::CompileSchemas() {
  platform::com::ComPtr<IMofCompiler> compiler;
  ASSERT_EQ(
      platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler, reinterpret_cast<void**>(&compiler)),
      S_OK);
  WBEM_COMPILE_STATUS_INFO info{};
  std::wstring file = platform::Utf8ToWide(CCLIB_QEVV1_MOF);
  ASSERT_EQ(compiler->CompileFile(file.data(), nullptr, nullptr, nullptr, nullptr,
                                  WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
            WBEM_S_NO_ERROR)
      << std::hex << info.hRes << " object " << info.ObjectNum << " line " << info.FirstLine;
  // CompileBuffer takes a pointer to mutable bytes, hence the copy of the constant. The size
  // leaves out the terminating null.
  std::string mof = kTestMof;
  ASSERT_EQ(compiler->CompileBuffer(static_cast<LONG>(mof.size()),
                                    reinterpret_cast<BYTE*>(mof.data()), nullptr, nullptr, nullptr,
                                    nullptr, WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
            WBEM_S_NO_ERROR)
      << std::hex << info.hRes << " object " << info.ObjectNum << " line " << info.FirstLine;
}

// May return null. The failure is recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value, so callers test the pointer.
std::unique_ptr<platform::wmi::Session> CCWMIAccessTest::Open(const char* ns) {
  std::unique_ptr<platform::wmi::Session> session;
  HRESULT hr = platform::wmi::Session::Open(ns, {}, &session);
  EXPECT_EQ(hr, WBEM_S_NO_ERROR) << std::hex << hr;
  return session;
}

void CCWMIAccessTest::PutObject(const char* ns, const Instance& instance) {
  auto session = Open(ns);
  ASSERT_TRUE(session);
  std::string rel;
  ASSERT_EQ(session->PutInstance(instance, 0, &rel), WBEM_S_NO_ERROR) << instance.className;
}

void CCWMIAccessTest::PutSingleTest(int id, const char* name, int state) {
  Instance test;
  test.className = "CKwo_SingleTest";
  test.Set("ID", Value::Signed(id));
  test.Set("TestName", Value::String(name));
  test.Set("State", Value::Signed(state));
  PutObject(kQevv1, test);
}

void CCWMIAccessTest::PutSingleTestResult(int id, const char* name, int result) {
  Instance r;
  r.className = "CKwo_SingleTestResult";
  r.Set("ID", Value::Signed(id));
  r.Set("TestName", Value::String(name));
  r.Set("TestResult", Value::Signed(result));
  PutObject(kQevv1, r);
}

// Both ends are relative paths with unquoted integer keys: test 1 and result 2 give
// CKwo_SingleTest.ID=1 and CKwo_SingleTestResult.ID=2.
void CCWMIAccessTest::LinkTestToResult(int test, int result) {
  Instance link;
  link.className = "CKWO_ManagedSingleTestResult";
  link.Set("Antecedent", Value::String("CKwo_SingleTest.ID=" + std::to_string(test)));
  link.Set("Dependent", Value::String("CKwo_SingleTestResult.ID=" + std::to_string(result)));
  PutObject(kQevv1, link);
}

// A null name leaves Name unset, whereas level and enabled are always set, if need be to a null
// value.
void CCWMIAccessTest::PutItem(int id, const char* name, const Value& level, const Value& enabled) {
  Instance item;
  item.className = "CCTest_Item";
  item.Set("ID", Value::Unsigned(static_cast<std::uint64_t>(id)));
  if (name != nullptr)
    item.Set("Name", Value::String(name));
  item.Set("Level", level);
  item.Set("Enabled", enabled);
  PutObject(kTestNamespace, item);
}

// A default Value stands for a failed read as well as for an absent property, but only the failed
// read is also recorded as a test failure.
Value CCWMIAccessTest::StoredValue(const char* ns, const std::string& path, const char* property) {
  auto session = Open(ns);
  if (!session)
    return Value();
  platform::wmi::Object object;
  HRESULT hr = session->GetObject(path, 0, &object);
  EXPECT_EQ(hr, WBEM_S_NO_ERROR) << path;
  if (FAILED(hr) || !object.instance)
    return Value();
  const Value* v = object.instance->Find(property);
  return v != nullptr ? *v : Value();
}

// The locator is asked for by its CLSID, so a living LocatorRecorder would answer here in place of
// the real one.
platform::com::ComPtr<IWbemServices> CCWMIAccessTest::RealServices(const char* ns) {
  platform::com::ComPtr<IWbemLocator> locator;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator)),
            S_OK);
  platform::com::ComPtr<IWbemServices> services;
  if (!locator)
    return services;
  platform::com::ComBstr name = platform::com::ComBstr::FromUtf8(ns);
  EXPECT_EQ(locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
            S_OK);
  return services;
}

std::vector<std::string> CCWMIAccessTest::RunChild(const std::string& name,
                                                   const std::vector<std::string>& args,
                                                   int* code) {
  std::filesystem::path program = machine_root() / "programs" / name;
  std::filesystem::create_directories(program.parent_path());
  std::error_code error;
  // Clears away the file of an earlier run under the same name, which would make the link fail.
  // The error is of no interest, as the next call overwrites it.
  std::filesystem::remove(program, error);
  // The program's own file name is what it is judged by, so it must be a file of that name.
  std::filesystem::create_hard_link(WENDREL_HELPER_CCLIB_WMI_CHILD, program, error);
  if (error)
    std::filesystem::copy_file(WENDREL_HELPER_CCLIB_WMI_CHILD, program, error);
  EXPECT_FALSE(error) << error.message();
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  cclib_test::ChildProcess child(argv);
  EXPECT_TRUE(child.Started());
  std::vector<std::string> lines;
  std::string line;
  // The output is drained before the wait, so the child cannot block on a full pipe while the test
  // waits for its exit.
  while (child.ReadLine(line, 30000))
    lines.push_back(line);
  *code = child.Wait(30000);
  return lines;
}

std::string Text(const VARIANT& value) {
  return value.vt == VT_BSTR ? platform::com::Utf8FromBstr(value.bstrVal) : std::string("<none>");
}

}  // namespace cclib_wmi_test
