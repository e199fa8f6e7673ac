// The machine of the chain tests.
#include "chain_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "frame_fixture.h"
#include "platform/com/bstr.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi_testing.h"
#include "platform/xml.h"

// Handed to the child processes, so that they see the variables SetUp has set.
extern char** environ;

namespace providers_test {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

namespace {

// Creates the key if it is missing, otherwise opens it. The function returns void because ASSERT
// needs that; a failure is recorded, but the caller goes on.
void SetMachineValue(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS);
  // EXPECT rather than ASSERT, so the key is closed even when the write fails.
  EXPECT_EQ(RegSetValueExA(handle, name, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void SetString(const char* key, const char* name, const std::string& value) {
  // The size of a REG_SZ value includes the closing null: "abc" is stored with 4 bytes.
  SetMachineValue(key, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void SetDword(const char* key, const char* name, DWORD value) {
  SetMachineValue(key, name, REG_DWORD, &value, sizeof value);
}

// Reads the enumerator to its end, one object at a time and with up to 60 seconds for each. The
// objects read before a failure are still returned. *hr is written only on a failure, so the
// caller must set it beforehand.
std::vector<ComPtr<IWbemClassObject>> Drain(IEnumWbemClassObject* e, HRESULT* hr) {
  std::vector<ComPtr<IWbemClassObject>> out;
  for (;;) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    HRESULT next = e->Next(60000, 1, &object, &returned);
    // The end of the enumeration comes as a success code with no object, so the count ends the
    // loop and the code only tells whether it ended in an error.
    if (returned == 0) {
      if (FAILED(next))
        *hr = next;
      break;
    }
    ComPtr<IWbemClassObject> held;
    // Next hands over a reference; Attach keeps it without adding another.
    held.Attach(object);
    out.push_back(held);
  }
  return out;
}

}  // namespace

// Asks every 20 milliseconds and once more after the deadline, so a condition that becomes true
// during the last sleep still counts. After the first true, done is not called again; Run depends
// on that.
bool ProviderChainTest::WaitFor(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Starts a program and returns its exit code. A program that could not be started, was ended by a
// signal or ran for more than 60 seconds gives -1. The first argument must be a path, since
// posix_spawn does not search PATH.
int ProviderChainTest::Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the call. The list must end with a
  // null pointer.
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the standard output of the program; its error output stays visible in the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status = 0;
  // The successful waitpid also collects the child, so a second one would fail. With WNOHANG it
  // returns 0 while the child is running, which is why the result is compared with the pid.
  bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ProviderChainTest::SetUp() {
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  ::setenv("WENDREL_WMI_PROVIDER_TIMEOUT", "60000", 1);
  // Connections from an earlier test in this process must not be used again, as each test works
  // with a WMI service of its own.
  platform::wmi::ResetConnections();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Set only after CoInitializeEx has succeeded, so TearDown does not call CoUninitialize without
  // a matching start.
  com_entered_ = true;
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);

  // The installation: the service and the test programs in its Bin and Tests folders, the
  // suite's Config files.
  install_ = machine_root() / "install";
  // The folders must exist before the copies below, since copy_file does not create them.
  std::filesystem::create_directories(install_ / "Bin");
  std::filesystem::create_directories(install_ / "Tests");
  std::filesystem::create_directories(install_ / "Logfiles");
  std::filesystem::copy_file(WENDREL_HELPER_RUNWARDEN, install_ / "Bin" / "Runwarden");
  for (const char* name : {"Dravik", "FakeTest"})
    std::filesystem::copy_file(WENDREL_HELPER_RUNWARDEN_FAKE_TEST, install_ / "Tests" / name);
  // Copied rather than used in place, so that a test can change its configuration without touching
  // the source tree.
  std::filesystem::copy(PROVIDER_CONFIG_DIR, install_ / "Config",
                        std::filesystem::copy_options::recursive);
  // Written before the programs below are started, so that they find this installation from their
  // first run on.
  SetString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", install_.string());
  SetDword("SOFTWARE\\Norvane\\Wendrel\\Param", "CleanUpWMIOnNewTestsuite", 0);

  // The component assembly's tables: the shipped feature list.
  tables_ = machine_root() / "Features";
  std::filesystem::create_directories(tables_);
  // The name consists of feature and version, "QEV.WinYORB" and "1.00"; CopyFeatureList follows
  // the same pattern for other features.
  std::filesystem::copy_file(PROVIDER_FEATURE_LIST, tables_ / "QEV.WinYORB_1.00.xml");
  SetString("SOFTWARE\\Norvane\\Common", "DependencyTables", tables_.string());
  SetString("SOFTWARE\\Norvane\\Common", "ComponentRoot", (machine_root() / "Components").string());

  // The classes, as an installation registers them.
  ASSERT_EQ(Run({WENDREL_HELPER_REGSVR, "/s", platform::xml::DocumentModulePath(),
                 WENDREL_HELPER_KIVELL, WENDREL_HELPER_KIBORQ, WENDREL_HELPER_KITROP,
                 WENDREL_HELPER_KIGANT, WENDREL_HELPER_MUVELL, WENDREL_HELPER_ZOTROP,
                 WENDREL_HELPER_ZOGANT, WENDREL_HELPER_GLYPHOR}),
            0);
  // Programs register themselves with a switch, while the modules above need the regsvr helper to
  // load them. Runwarden is run from its installed copy, not from where it was built.
  for (const std::string& program :
       {std::string(WENDREL_HELPER_MUGANT), std::string(WENDREL_HELPER_MUTROP),
        std::string(WENDREL_HELPER_WEBORQ), std::string(WENDREL_HELPER_ZOVELL),
        (install_ / "Bin" / "Runwarden").string()}) {
    ASSERT_EQ(Run({program, "/RegServer"}), 0) << program;
  }

  ComPtr<IMofCompiler> compiler;
  ASSERT_EQ(
      platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler, reinterpret_cast<void**>(&compiler)),
      S_OK);
  WBEM_COMPILE_STATUS_INFO info{};
  std::wstring mof = platform::Utf8ToWide(SUBPROVIDER_QEVV1_MOF);
  // The flag keeps the file off the list of MOF files that WMI compiles again when it rebuilds its
  // repository. CompileFile takes a pointer that is not const, hence the local string.
  ASSERT_EQ(compiler->CompileFile(mof.data(), nullptr, nullptr, nullptr, nullptr,
                                  WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
            WBEM_S_NO_ERROR);
}

// Ends the WMI service first and then whatever other processes of this test's machine are left.
void ProviderChainTest::StopProcesses() {
  EXPECT_TRUE(subproviders_test::StopWmid());
  std::vector<pid_t> pids = platform::testing::ProcessesOfMachine(machine_root());
  // All of them get the signal before the first wait, so they shut down side by side. One that is
  // still there after 10 seconds is killed.
  for (pid_t pid : pids)
    ::kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    if (!WaitFor([pid] { return platform::testing::ProcessGone(pid); }, 10000))
      ::kill(pid, SIGKILL);
  }
}

void ProviderChainTest::TearDown() {
  // The processes are stopped while COM is still available here, then the connections to them are
  // dropped, and COM is left last.
  StopProcesses();
  platform::wmi::ResetConnections();
  if (com_entered_)
    CoUninitialize();
}

// A context object without values, as opposed to a null pointer: a provider takes it as a request
// to use its configuration file.
ComPtr<IWbemContext> ProviderChainTest::EmptyContext() {
  ComPtr<IWbemContext> ctx;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext,
                             reinterpret_cast<void**>(&ctx)),
            S_OK);
  return ctx;
}

ComPtr<IWbemContext> ProviderChainTest::Context(const char* feature, const char* version,
                                                const char* context) {
  ComPtr<IWbemContext> ctx = EmptyContext();
  std::pair<const wchar_t*, const char*> values[] = {
      {L"FeatureName", feature}, {L"FeatureVersion", version}, {L"ContextName", context}};
  for (auto& [name, value] : values) {
    // SetValue takes a VARIANT, so each value is converted to a wide string first.
    ComVariant v(platform::Utf8ToWide(value));
    ctx->SetValue(name, 0, &v);
  }
  return ctx;
}

// Opens a new connection at each call. After a failure the pointer is null, and the failure is
// already recorded, so callers have to check it before use.
ComPtr<IWbemServices> ProviderChainTest::Services() {
  ComPtr<IWbemLocator> locator;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator)),
            S_OK);
  ComPtr<IWbemServices> services;
  if (locator) {
    EXPECT_EQ(locator->ConnectServer(ComBstr(L"root\\QEVV1"), nullptr, nullptr, nullptr, 0, nullptr,
                                     nullptr, &services),
              WBEM_S_NO_ERROR);
  }
  return services;
}

// Returns the first failure from the connection, the request or the reading. Errors of a provider
// may appear only while reading, so a successful CreateInstanceEnum alone proves nothing.
HRESULT ProviderChainTest::Instances(const char* cls, IWbemContext* ctx,
                                     std::vector<ComPtr<IWbemClassObject>>* out) {
  ComPtr<IWbemServices> services = Services();
  if (!services)
    return E_FAIL;
  ComPtr<IEnumWbemClassObject> e;
  HRESULT hr =
      services->CreateInstanceEnum(ComBstr::FromUtf8(cls), WBEM_FLAG_FORWARD_ONLY, ctx, &e);
  if (FAILED(hr))
    return hr;
  *out = Drain(e.Get(), &hr);
  return hr;
}

// Calls a method on an object or class path. For input parameters it fetches the class, takes the
// method's input signature from it and fills an instance of that; with none, a null pointer is
// passed instead.
HRESULT ProviderChainTest::Call(const char* path, const char* method,
                                const std::vector<std::pair<const char*, ComVariant>>& in,
                                IWbemContext* ctx, IWbemClassObject** out) {
  ComPtr<IWbemServices> services = Services();
  if (!services)
    return E_FAIL;
  ComPtr<IWbemClassObject> params;
  if (!in.empty()) {
    // The class name is the part before the first dot: "CKwo_SingleTest.ID=1" gives
    // "CKwo_SingleTest". A path without a dot is a class name already and is used whole.
    std::string cls(path, std::string(path).find('.') == std::string::npos
                              ? std::string(path).size()
                              : std::string(path).find('.'));
    ComPtr<IWbemClassObject> definition, signature;
    HRESULT hr = services->GetObject(ComBstr::FromUtf8(cls), 0, nullptr, &definition, nullptr);
    if (FAILED(hr))
      return hr;
    std::wstring name = platform::Utf8ToWide(method);
    hr = definition->GetMethod(name.c_str(), 0, &signature, nullptr);
    // GetMethod succeeds with a null signature when the method takes no input; passing values to
    // such a method gives E_FAIL.
    if (FAILED(hr) || !signature || FAILED(signature->SpawnInstance(0, &params)))
      return FAILED(hr) ? hr : E_FAIL;
    for (const auto& [property, value] : in) {
      std::wstring wide = platform::Utf8ToWide(property);
      // Put wants a pointer that is not const, and the caller's values are const.
      ComVariant copy(value);
      params->Put(wide.c_str(), 0, &copy, 0);
    }
  }
  return services->ExecMethod(ComBstr::FromUtf8(path), ComBstr::FromUtf8(method), 0, ctx,
                              params.Get(), out, nullptr);
}

// Stores a test that is under way: 40 of 100 in progress, round 1 of 1 and the second of 4
// subtests. Only the id, name and state are left to the caller.
void ProviderChainTest::PutSingleTest(int id, const char* name, int state) {
  std::unique_ptr<platform::wmi::Session> session;
  ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  platform::wmi::Instance test;
  test.className = "CKwo_SingleTest";
  test.Set("ID", platform::wmi::Value::Signed(id));
  test.Set("TestName", platform::wmi::Value::String(name));
  test.Set("State", platform::wmi::Value::Signed(state));
  test.Set("MaxProgress", platform::wmi::Value::Signed(100));
  test.Set("CurrentProgress", platform::wmi::Value::Signed(40));
  test.Set("MaxRounds", platform::wmi::Value::Signed(1));
  test.Set("CurrentRound", platform::wmi::Value::Signed(1));
  test.Set("MaxSubTests", platform::wmi::Value::Signed(4));
  test.Set("CurrentSubTest", platform::wmi::Value::Signed(2));
  test.Set("CurrentAction", platform::wmi::Value::String("Pattern"));
  ASSERT_EQ(session->PutInstance(test, 0, nullptr), WBEM_S_NO_ERROR);
}

// Stores a result and the link that ties it to its test. For id 7 and test 1, the link leads from
// CKwo_SingleTest.ID=1 to CKwo_SingleTestResult.ID=7. The test should be stored first with
// PutSingleTest, as it is not created here.
void ProviderChainTest::PutResult(int id, int test, const char* name, int result) {
  std::unique_ptr<platform::wmi::Session> session;
  ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  platform::wmi::Instance r;
  r.className = "CKwo_SingleTestResult";
  r.Set("ID", platform::wmi::Value::Signed(id));
  r.Set("TestName", platform::wmi::Value::String(name));
  r.Set("TestResult", platform::wmi::Value::Signed(result));
  r.Set("StartTime", platform::wmi::Value::String("20250602100000.000000+120"));
  // A run that ended in order; one without its end has no result to give.
  r.Set("EndTime", platform::wmi::Value::String("20250602101000.000000+120"));
  ASSERT_EQ(session->PutInstance(r, 0, nullptr), WBEM_S_NO_ERROR);
  platform::wmi::Instance link;
  link.className = "CKWO_ManagedSingleTestResult";
  link.Set("Antecedent",
           platform::wmi::Value::String("CKwo_SingleTest.ID=" + std::to_string(test)));
  link.Set("Dependent",
           platform::wmi::Value::String("CKwo_SingleTestResult.ID=" + std::to_string(id)));
  ASSERT_EQ(session->PutInstance(link, 0, nullptr), WBEM_S_NO_ERROR);
}

// Ties an error to a result in the way PutResult ties a result to a test, so the three together
// form a chain from test to error. Here result is the id of the stored result, not its outcome.
void ProviderChainTest::PutError(int id, int result, const char* ecs) {
  std::unique_ptr<platform::wmi::Session> session;
  ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  platform::wmi::Instance error;
  error.className = "CKwo_SingleTestError";
  error.Set("ID", platform::wmi::Value::Signed(id));
  error.Set("ErrorCode", platform::wmi::Value::Signed(0xB07));
  error.Set("ErrorText", platform::wmi::Value::String("Read error"));
  error.Set("Severity", platform::wmi::Value::Signed(3));
  error.Set("ECS", platform::wmi::Value::String(ecs));
  error.Set("ECSExt", platform::wmi::Value::Signed(0));
  ASSERT_EQ(session->PutInstance(error, 0, nullptr), WBEM_S_NO_ERROR);
  platform::wmi::Instance link;
  link.className = "CKwo_ManagedSingleTestError";
  link.Set("Antecedent",
           platform::wmi::Value::String("CKwo_SingleTestResult.ID=" + std::to_string(result)));
  link.Set("Dependent",
           platform::wmi::Value::String("CKwo_SingleTestError.ID=" + std::to_string(id)));
  ASSERT_EQ(session->PutInstance(link, 0, nullptr), WBEM_S_NO_ERROR);
}

// Reads the state straight from the WMI service. A failed connection, a missing object and a State
// that is absent or not a signed number all give -1, so a caller can poll it with WaitFor.
int ProviderChainTest::StateOf(int id) {
  std::unique_ptr<platform::wmi::Session> session;
  if (FAILED(platform::wmi::Session::Open("root\\QEVV1", {}, &session)))
    return -1;
  platform::wmi::Object object;
  if (FAILED(session->GetObject("CKwo_SingleTest.ID=" + std::to_string(id), 0, &object)) ||
      !object.instance) {
    return -1;
  }
  const platform::wmi::Value* state = object.instance->Find("State");
  if (state == nullptr || state->kind() != platform::wmi::Value::Kind::kSigned)
    return -1;
  return static_cast<int>(state->AsSigned());
}

// Offers the shipped components under another feature name. Only the first match of the name is
// replaced; the version stays 1.00 in both the text and the file name.
void ProviderChainTest::CopyFeatureList(const char* feature) {
  std::ifstream in(PROVIDER_FEATURE_LIST);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string from = "name=\"QEV.WinYORB\"";
  std::size_t at = text.find(from);
  // If the shipped list spelled the attribute differently, the copy would keep the old name, so
  // this stops the test instead.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), std::string("name=\"") + feature + "\"");
  std::ofstream out(tables_ / (std::string(feature) + "_1.00.xml"));
  out << text;
}

// Must run before the module in question starts, because CProviderModule reads its trace key on
// construction. Level 3 is the one its Enter and Leave messages use.
void ProviderChainTest::TraceModule(const char* sub_key, const std::filesystem::path& file) {
  std::string key = std::string("Software\\Norvane\\Common\\Tracing\\") + sub_key;
  SetDword(key.c_str(), "Trace", 1);
  SetDword(key.c_str(), "TraceLevel", 3);
  SetString(key.c_str(), "TraceFile", file.string());
}

int ProviderChainTest::CountLines(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::u16string wide;
  // The file is read as UTF-16 with the low byte first: 0x41 0x00 becomes "A". The casts keep
  // bytes from 0x80 up from turning negative, and an odd byte at the end, as in a file still being
  // written, is left out.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string utf8 = platform::Utf16ToUtf8(wide);
  int count = 0;
  // Counts occurrences, so a text found twice in one line counts twice. The search goes on one
  // byte after each match, so overlapping ones count too: "aa" is found twice in "aaa". The text
  // must not be empty.
  for (std::size_t at = utf8.find(text); at != std::string::npos; at = utf8.find(text, at + 1))
    ++count;
  return count;
}

}  // namespace providers_test
