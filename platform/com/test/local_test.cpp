// Local servers: the test server program started on activation, called across the process
// boundary, and ending once it is no longer used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/acceptor.h"
#include "platform/cmdline.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/test_user.h"
#include "platform/testing.h"
#include "frame_client.h"
#include "platform/token.h"
#include "test_interfaces.h"

namespace {

using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

const char* const kServer = WENDREL_HELPER_COM_TEST_LOCAL_SERVER;

// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F40} and on: variants of the server for single tests
constexpr CLSID VariantClsid(BYTE n) {
  return {0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, n}};
}
constexpr CLSID kStaServer = VariantClsid(0x40);
constexpr CLSID kDenyingServer = VariantClsid(0x41);
constexpr CLSID kGroupServer = VariantClsid(0x42);
constexpr CLSID kQuitter = VariantClsid(0x43);
constexpr CLSID kNoProgram = VariantClsid(0x44);
constexpr CLSID kServiceClass = VariantClsid(0x45);

bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat)
    return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

bool WaitForEnd(pid_t pid, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 20) {
    if (ProcessEnded(pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ProcessEnded(pid);
}

int RunServer(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = kServer;
  options.argv = {kServer};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto process = platform::Spawn(options);
  if (!process || !process->Wait(20000))
    return -1;
  return static_cast<int>(process->ExitCode().value_or(255));
}

// Counts the notifications it gets and answers with the text's length.
class TestSink : public ITestCallback {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestCallback>>;
  HRESULT Notify(BSTR text, LONG* answer) override {
    thread = std::this_thread::get_id();
    ++calls;
    *answer = static_cast<LONG>(SysStringLen(text));
    return S_OK;
  }
  std::thread::id thread;
  std::atomic<int> calls{0};
};

class ComLocalServerTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    platform::com::SetActivationTimeout(15000);
    ASSERT_EQ(RunServer({"/RegServer"}), 0);
  }
  void TearDown() override { CoUninitialize(); }

  static void RegisterVariant(const CLSID& clsid, std::vector<std::string> extra,
                              const std::string& program = kServer) {
    platform::com::ClassRegistration reg;
    reg.clsid = clsid;
    reg.description = "variant";
    std::vector<std::string> args{program, "--clsid=" + platform::com::GuidToString(clsid),
                                  "--idle-ms=300"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(platform::com::RegisterLocalServer(reg, platform::JoinCommandLine(args)), S_OK);
  }

  static ComPtr<ITestRemote> Create(const CLSID& clsid = CLSID_TestRemote) {
    ComPtr<ITestRemote> remote;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&remote)), S_OK);
    return remote;
  }

  static pid_t ServerPid(ITestRemote* remote) {
    LONG pid = 0, tid = 0;
    EXPECT_EQ(remote->GetIds(&pid, &tid), S_OK);
    return static_cast<pid_t>(pid);
  }
};

TEST_F(ComLocalServerTest, RegServerWritesTheRegistrationAndUnregServerRemovesIt) {
  auto info = platform::com::LookupClass(CLSID_TestRemote);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(platform::SplitCommandLine(info->local_server), std::vector<std::string>{kServer});
  EXPECT_TRUE(info->inproc_server.empty());
  EXPECT_EQ(info->app_id, APPID_TestRemote);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(L"WendrelTest.Remote", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestRemote);

  EXPECT_EQ(RunServer({"-unregserver"}), 0);
  EXPECT_FALSE(platform::com::LookupClass(CLSID_TestRemote).has_value());
  EXPECT_EQ(CLSIDFromProgID(L"WendrelTest.Remote", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ComLocalServerTest, StartedOnActivationAndCalledWithValues) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  EXPECT_NE(ServerPid(remote.Get()), ::getpid());

  // BSTRs keep embedded NULs, odd byte lengths and the difference of null and empty.
  ComBstr with_nul(std::wstring_view(L"a\0b", 3));
  BSTR echoed = nullptr;
  ASSERT_EQ(remote->Echo(with_nul, &echoed), S_OK);
  EXPECT_EQ(BstrView(echoed), std::wstring_view(L"a\0b", 3));
  SysFreeString(echoed);
  BSTR odd = SysAllocStringByteLen("xyz", 3);
  ASSERT_EQ(remote->Echo(odd, &echoed), S_OK);
  EXPECT_EQ(SysStringByteLen(echoed), 3u);
  SysFreeString(echoed);
  SysFreeString(odd);
  echoed = SysAllocString(L"stale");
  SysFreeString(echoed);
  ASSERT_EQ(remote->Echo(nullptr, &echoed), S_OK);
  EXPECT_EQ(echoed, nullptr);

  // VARIANTs of several types come back as their text.
  struct Case {
    ComVariant value;
    const wchar_t* text;
  };
  Case cases[4];
  cases[0].value = ComVariant(LONG{-7});
  cases[0].text = L"-7";
  cases[1].value = ComVariant(true);
  cases[1].text = L"True";
  cases[2].value = ComVariant(2.5);
  cases[2].text = L"2.5";
  cases[3].value = ComVariant(L"text");
  cases[3].text = L"text";
  for (Case& c : cases) {
    ComVariant text;
    ASSERT_EQ(remote->Describe(c.value, &text), S_OK);
    EXPECT_EQ(text.vt, VT_BSTR);
    EXPECT_EQ(BstrView(text.bstrVal), c.text);
  }

  // SAFEARRAYs of BSTR, of VARIANT and of a scalar type, reversed by the server.
  SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 1, 3);
  for (LONG i = 1; i <= 3; ++i) {
    ComBstr name(std::wstring(1, static_cast<wchar_t>(L'a' + i - 1)));
    SafeArrayPutElement(names, &i, name.Get());
  }
  SAFEARRAY* reversed = nullptr;
  ASSERT_EQ(remote->Reverse(names, &reversed), S_OK);
  LONG lower = 0;
  SafeArrayGetLBound(reversed, 1, &lower);
  EXPECT_EQ(lower, 1);
  LONG index = 1;
  BSTR first = nullptr;
  SafeArrayGetElement(reversed, &index, &first);
  EXPECT_EQ(BstrView(first), L"c");
  SysFreeString(first);
  SafeArrayDestroy(reversed);

  SAFEARRAY* mixed = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  ComVariant number(LONG{5}), word(L"five");
  index = 0;
  SafeArrayPutElement(mixed, &index, &number);
  index = 1;
  SafeArrayPutElement(mixed, &index, &word);
  ASSERT_EQ(remote->Reverse(mixed, &reversed), S_OK);
  ComVariant got;
  index = 0;
  SafeArrayGetElement(reversed, &index, &got);
  EXPECT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(BstrView(got.bstrVal), L"five");
  SafeArrayDestroy(reversed);

  ComVariant holder;
  holder.vt = VT_ARRAY | VT_VARIANT;
  holder.parray = mixed;
  ComVariant count;
  ASSERT_EQ(remote->Describe(holder, &count), S_OK);
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 2);
  SafeArrayDestroy(names);

  // An interface pointer as an out parameter, and failure results passed through.
  ComPtr<ITestCalc> child;
  ASSERT_EQ(remote->MakeChild(&child), S_OK);
  LONG sum = 0;
  EXPECT_EQ(child->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  EXPECT_EQ(remote->Fail(static_cast<LONG>(E_INVALIDARG)), E_INVALIDARG);
  EXPECT_EQ(remote->Fail(1), S_FALSE);
}

TEST_F(ComLocalServerTest, DualInterfaceIsCalledByNameAcrossProcesses) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ComPtr<ITestCalc> child;
  ASSERT_EQ(remote->MakeChild(&child), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(child.As(&dispatch), S_OK);
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"greet")};
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 1);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"nope")};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  // The [out] BSTR passed by reference is written back into the caller's variable.
  ComVariant name(L"Grace");
  BSTR greeting = SysAllocString(L"replaced");
  VARIANT args[2];
  VariantInit(&args[0]);
  args[0].vt = VT_BYREF | VT_BSTR;
  args[0].pbstrVal = &greeting;
  args[1] = name;
  DISPPARAMS params{args, nullptr, 2, 0};
  ASSERT_EQ(dispatch->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                             nullptr, nullptr),
            S_OK);
  EXPECT_EQ(BstrView(greeting), L"Hello, Grace");
  SysFreeString(greeting);

  // Conversion failures and their argument index come back too.
  ComVariant bad(L"not a number"), flag(true), result;
  VARIANT scale_args[2] = {flag, bad};
  DISPPARAMS scale{scale_args, nullptr, 2, 0};
  UINT arg_error = 99;
  EXPECT_EQ(dispatch->Invoke(3, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &scale, &result,
                             nullptr, &arg_error),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_error, 1u);

  // A property put with the named argument, read back.
  ComVariant seven(LONG{7});
  DISPID put = DISPID_PROPERTYPUT;
  VARIANT put_args[1] = {seven};
  DISPPARAMS put_params{put_args, &put, 1, 1};
  ASSERT_EQ(dispatch->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &put_params,
                             nullptr, nullptr, nullptr),
            S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(dispatch->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                             nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 7);
}

TEST_F(ComLocalServerTest, CallbacksReachTheClientsApartment) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  platform::com::ComObject<TestSink>* sink = nullptr;
  ASSERT_EQ(platform::com::ComObject<TestSink>::CreateObject(&sink), S_OK);
  LONG answer = 0;
  EXPECT_EQ(remote->CallBack(sink, ComBstr(L"four"), &answer), S_OK);
  EXPECT_EQ(answer, 4);
  EXPECT_EQ(sink->calls.load(), 1);
  // The client waits in a single-threaded apartment: the callback ran on its thread.
  EXPECT_EQ(sink->thread, std::this_thread::get_id());
  sink->Release();
}

TEST_F(ComLocalServerTest, EndsAfterTheLastReleaseAndStartsAgain) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  pid_t first = ServerPid(remote.Get());
  ComPtr<ITestCalc> child;
  ASSERT_EQ(remote->MakeChild(&child), S_OK);
  remote.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(ProcessEnded(first)) << "an object still held keeps the server";
  child.Reset();
  EXPECT_TRUE(WaitForEnd(first, 10000));

  remote = Create();
  ASSERT_TRUE(remote);
  EXPECT_NE(ServerPid(remote.Get()), first);
}

TEST_F(ComLocalServerTest, ImpersonationLevelTravelsWithTheCall) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  LONG uid = -1, level = -1, token_uid = -2;
  ASSERT_EQ(remote->WhoAmI(&uid, &level, &token_uid), S_OK);
  EXPECT_EQ(uid, static_cast<LONG>(::geteuid()));
  EXPECT_EQ(level, static_cast<LONG>(RPC_C_IMP_LEVEL_IDENTIFY));
  EXPECT_EQ(token_uid, -1) << "identify level gives no token to act with";

  ASSERT_EQ(
      CoSetProxyBlanket(remote.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
      S_OK);
  ASSERT_EQ(remote->WhoAmI(&uid, &level, &token_uid), S_OK);
  EXPECT_EQ(level, static_cast<LONG>(RPC_C_IMP_LEVEL_IMPERSONATE));
  EXPECT_EQ(token_uid, static_cast<LONG>(::geteuid()));
}

// A call made while the thread impersonates its client goes as that client (the server trusts
// such a claim from root and its own user only): a server of root's acting for a user calls on
// as that user.
TEST_F(ComLocalServerTest, CallWhileImpersonating_GoesAsTheClient) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ASSERT_EQ(
      CoSetProxyBlanket(remote.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
      S_OK);
  constexpr LONG kClient = 54321;
  LONG uid = -1, level = -1, token_uid = -2;
  platform::SetThreadToken(kClient, kClient, {});
  const HRESULT hr = remote->WhoAmI(&uid, &level, &token_uid);
  platform::ClearThreadToken();
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(uid, kClient);
  EXPECT_EQ(token_uid, kClient);
  ASSERT_EQ(remote->WhoAmI(&uid, &level, &token_uid), S_OK);
  EXPECT_EQ(uid, static_cast<LONG>(::geteuid()));
}

TEST_F(ComLocalServerTest, AccessPolicyIsCheckedForEveryCaller) {
  RegisterVariant(kDenyingServer, {"--deny"});
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(
      CoCreateInstance(kDenyingServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestRemote, &object),
      E_ACCESSDENIED);
  EXPECT_EQ(object, nullptr);

  RegisterVariant(kGroupServer, {"--allow-gid=" + std::to_string(::getegid())});
  ComPtr<ITestRemote> remote = Create(kGroupServer);
  ASSERT_TRUE(remote);
  LONG sum = 0;
  ComPtr<ITestCalc> child;
  ASSERT_EQ(remote->MakeChild(&child), S_OK);
  EXPECT_EQ(child->Add(1, 1, &sum), S_OK);
}

TEST_F(ComLocalServerTest, InterfacesWithoutMarshallerAreRefused) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(remote->QueryInterface(IID_ITestLocalOnly, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(remote->QueryInterface(IID_ITestGreeter, &object), E_NOINTERFACE);
  // Identity is kept across interfaces of one proxy.
  ComPtr<IUnknown> a, b;
  ASSERT_EQ(remote.As(&a), S_OK);
  ComPtr<ITestRemote> again;
  ASSERT_EQ(a.As(&again), S_OK);
  ASSERT_EQ(again.As(&b), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
}

TEST_F(ComLocalServerTest, ServerDeathFailsCallsInsteadOfHanging) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  pid_t pid = ServerPid(remote.Get());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForEnd(pid, 10000));
  LONG sum = 0, tid = 0;
  EXPECT_EQ(remote->GetIds(&sum, &tid), RPC_E_DISCONNECTED);
  BSTR out = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(remote->Echo(nullptr, &out), RPC_E_DISCONNECTED);
  EXPECT_EQ(out, nullptr) << "out parameters are cleared on failure";
  // The next activation starts a new server over the stale socket.
  ComPtr<ITestRemote> fresh = Create();
  ASSERT_TRUE(fresh);
  EXPECT_NE(ServerPid(fresh.Get()), pid);
}

TEST_F(ComLocalServerTest, SingleThreadedServerRunsCallsOnItsThread) {
  RegisterVariant(kStaServer, {"--sta"});
  ComPtr<ITestRemote> remote = Create(kStaServer);
  ASSERT_TRUE(remote);
  ComPtr<IGlobalInterfaceTable> table;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(&table)),
            S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(remote.Get(), IID_ITestRemote, &cookie), S_OK);
  std::mutex mutex;
  std::set<LONG> threads;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ComPtr<ITestRemote> mine;
      if (SUCCEEDED(table->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&mine)))) {
        for (int call = 0; call < 5; ++call) {
          LONG pid = 0, tid = 0;
          if (SUCCEEDED(mine->GetIds(&pid, &tid))) {
            std::lock_guard<std::mutex> guard(mutex);
            threads.insert(tid);
            EXPECT_EQ(tid, pid) << "the server's main thread is its apartment";
          }
        }
      }
      mine.Reset();
      CoUninitialize();
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(threads.size(), 1u);
  table->RevokeInterfaceFromGlobal(cookie);
}

TEST_F(ComLocalServerTest, ActivationFailuresAreReported) {
  RegisterVariant(kQuitter, {"--exit-at-once"});
  RegisterVariant(kNoProgram, {}, "/nonexistent/no_such_server");
  struct Case {
    const char* label;
    CLSID clsid;
    HRESULT hr;
  } cases[] = {{"server ends at once", kQuitter, CO_E_SERVER_EXEC_FAILURE},
               {"no such program", kNoProgram, CO_E_APPNOTFOUND}};
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestRemote, &object),
              c.hr)
        << c.label;
    EXPECT_EQ(object, nullptr) << c.label;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.label;
  }
}

// An activation that would start a stopped service starts it only for one who may start
// services: root's own activation asks the starter; one made for a client that a server acts
// for (impersonated, or the caller of the call it serves) finds the service not running.
TEST_F(ComLocalServerTest, StoppedServiceOfAnActivation_StartsOnlyForWhoMayStartIt) {
  platform::com::AppIdRegistration app;
  app.app_id = kServiceClass;
  app.name = "service variant";
  app.local_service = "DaemonsStopped";
  ASSERT_EQ(platform::com::RegisterAppId(app), S_OK);
  platform::com::ClassRegistration reg;
  reg.clsid = kServiceClass;
  reg.description = "service variant";
  reg.app_id = kServiceClass;
  ASSERT_EQ(platform::com::RegisterLocalServer(reg, kServer), S_OK);
  std::atomic<int> starts{0};
  constexpr HRESULT kStarterAnswer = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  platform::com::SetServiceStarter([&starts](const std::string& name) {
    if (name == "DaemonsStopped")
      ++starts;
    return kStarterAnswer;
  });
  constexpr uid_t kClient = 54321;  // neither root nor the machine root's owner
  struct Case {
    const char* label;
    std::function<HRESULT()> activate;
    HRESULT hr;
    int starts;
  } cases[] = {
      {"root itself", [] { void* o = nullptr;
         return CoCreateInstance(kServiceClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestRemote, &o); },
       kStarterAnswer, 1},
      {"impersonating a client", [] {
         platform::SetThreadToken(kClient, kClient, {});
         void* o = nullptr;
         HRESULT hr =
             CoCreateInstance(kServiceClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestRemote, &o);
         platform::ClearThreadToken();
         return hr; },
       HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE), 0},
      {"serving a client's call", [] {
         platform::com::CallerIdentity caller;
         caller.uid = kClient;
         caller.gid = kClient;
         platform::com::ScopedCallContext context(caller);
         void* o = nullptr;
         return CoCreateInstance(kServiceClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestRemote, &o); },
       HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE), 0},
  };
  for (const Case& c : cases) {
    starts = 0;
    EXPECT_EQ(c.activate(), c.hr) << c.label;
    EXPECT_EQ(starts.load(), c.starts) << c.label;
  }
  platform::com::SetServiceStarter(nullptr);
}

TEST_F(ComLocalServerTest, ConcurrentActivationsShareOneServer) {
  std::mutex mutex;
  std::set<LONG> pids;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ComPtr<ITestRemote> remote;
      if (SUCCEEDED(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER,
                                     IID_PPV_ARGS(&remote)))) {
        LONG pid = 0, tid = 0;
        remote->GetIds(&pid, &tid);
        std::lock_guard<std::mutex> guard(mutex);
        pids.insert(pid);
      }
      remote.Reset();
      CoUninitialize();
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(pids.size(), 1u);
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST_F(ComLocalServerTest, RepeatedActivationsDoNotKeepConnections) {
  ComPtr<ITestRemote> keeper = Create();  // keeps one server running throughout
  ASSERT_TRUE(keeper);
  ComPtr<ITestRemote> warm = Create();
  warm.Reset();
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 10; ++i) {
    ComPtr<ITestRemote> remote = Create();
    ASSERT_TRUE(remote);
    EXPECT_EQ(ServerPid(remote.Get()), ServerPid(keeper.Get()));
  }
  // Closing is asynchronous on the reader's side; give it a moment.
  for (int i = 0; i < 100 && OpenDescriptors() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(OpenDescriptors(), before);
}

TEST_F(ComLocalServerTest, MalformedFramesCloseOnlyTheirConnection) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  std::string name = platform::com::GuidToString(CLSID_TestRemote);
  std::string path =
      (platform::MachineRunDir() / "com" / (name.substr(1, name.size() - 2) + ".sock")).string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const unsigned char garbage[] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4};  // a 2 GB frame
  ASSERT_EQ(::send(fd, garbage, sizeof garbage, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof garbage));
  char byte = 0;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the server hangs up";
  ::close(fd);
  LONG pid = 0, tid = 0;
  EXPECT_EQ(remote->GetIds(&pid, &tid), S_OK);
}

// Frames no proxy writes, each answered with a refusal by the dual interface's stub and by a
// typed stub; the server answers afterwards, and the arrays of refused calls do not stay.
TEST_F(ComLocalServerTest, BadCallFrames_AreRefusedAndTheServerLivesOn) {
  ComPtr<ITestRemote> remote = Create();  // keeps the server from ending while idle
  ASSERT_TRUE(remote);
  com_testing::FrameClient client(CLSID_TestRemote);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.server_pid(), ServerPid(remote.Get()));
  const ULONGLONG object = client.CreateObject(CLSID_TestRemote, IID_ITestRemote);
  ASSERT_NE(object, 0u);
  com_testing::Bytes reply;
  ASSERT_EQ(client.Call(object, IID_ITestRemote, 6, {}, &reply), S_OK);  // MakeChild
  const ULONGLONG calc = com_testing::FrameClient::ObjectIn(reply);
  ASSERT_NE(calc, 0u);

  // Greet (a text in, a text out), a put of Count (a number), and a member no one has.
  const com_testing::Member members[] = {
      {1, DISPATCH_METHOD, 2}, {2, DISPATCH_PROPERTYPUT, 1}, com_testing::kNoMember};
  for (const com_testing::Member& member : members)
    com_testing::ExpectBadFramesRefused(client, calc, member);
  for (const com_testing::BadArgument& bad : com_testing::BadArguments()) {
    if (bad.argument.by_reference)
      continue;
    const HRESULT hr = client.Call(object, IID_ITestRemote, 1, bad.argument.value);  // Describe
    EXPECT_TRUE(FAILED(hr) && hr != RPC_E_DISCONNECTED) << bad.what << ": 0x" << std::hex << hr;
  }
  com_testing::ExpectFlatMemory(client, calc);
  LONG pid = 0, tid = 0;
  EXPECT_EQ(remote->GetIds(&pid, &tid), S_OK);
}

// ---- Against a second local user --------------------------------------------------------------

std::string ClassFile(const std::filesystem::path& dir, const CLSID& clsid, const char* suffix) {
  std::string name = platform::com::GuidToString(clsid);
  return (dir / (name.substr(1, name.size() - 2) + suffix)).string();
}

uid_t ProcessUid(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid
                                                                    : static_cast<uid_t>(-1);
}

class ComLocalServerAgainstUser : public ComLocalServerTest {
 protected:
  void SetUp() override {
    if (!user_.valid())
      GTEST_SKIP() << "no second local user: " << user_.why();
    ComLocalServerTest::SetUp();
    ::chmod(machine_root().c_str(), 0711);
  }

  platform::testing::ScopedTestUser user_;
};

// The folder as an older layout left it (open to all, 1777): a user's socket and a lock the
// user holds there stop neither root's activation nor its server.
TEST_F(ComLocalServerAgainstUser, SocketAndLockOfAUserInTheSharedFolder_BlockNothing) {
  const std::filesystem::path dir = platform::MachineRunDir() / "com";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const std::string socket_path = ClassFile(dir, CLSID_TestRemote, ".sock");
  const std::string lock_path = ClassFile(dir, CLSID_TestRemote, ".lock");
  platform::testing::HeldByUser squatter(user_, [&] {
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0)
      return 10;
    int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT, 0644);
    return lock >= 0 && ::flock(lock, LOCK_EX) == 0 ? 0 : 11;
  });
  ASSERT_EQ(squatter.Ready(), 0);

  auto start = std::chrono::steady_clock::now();
  ComPtr<ITestRemote> remote = Create();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(remote);
  EXPECT_EQ(ProcessUid(ServerPid(remote.Get())), 0u);
  // The folder is root's alone again, and so is the new lock file.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(squatter.Release(), 0);
  EXPECT_EQ(user_.RunAs([&] { return ::open(lock_path.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0)
      << "only root opens root's lock file";
}

// A server the user starts offers its class in the user's own folder; root's activation does
// not look there and gets a server of its own.
TEST_F(ComLocalServerAgainstUser, UsersServerListensInTheUsersFolder_RootStartsItsOwn) {
  const std::filesystem::path own =
      platform::MachineRunDir() / "users" / std::to_string(user_.uid());
  {
    // Root's first activation makes the machine's folders.
    ComPtr<ITestRemote> first = Create();
    ASSERT_TRUE(first);
  }
  int rc = -2;
  std::thread server([&] {
    rc = user_.RunAs([] {
      ::execl(kServer, kServer, "--idle-ms=4000", "-Embedding", static_cast<char*>(nullptr));
      return 127;
    });
  });
  const std::string user_socket = ClassFile(own, CLSID_TestRemote, ".sock");
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    listening = std::filesystem::exists(user_socket);
    if (!listening)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listening) << user_socket;
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  EXPECT_EQ(ProcessUid(ServerPid(remote.Get())), 0u);
  remote.Reset();
  server.join();
  EXPECT_EQ(rc, 0);
}

int DialSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A caller the server does not admit: a large frame it announces closes its connection before
// any of it is read, and it keeps only a bounded number of connections; root is served all along.
TEST_F(ComLocalServerAgainstUser, AnnouncedFramesAndManyConnections_EndOnlyTheUsersOwn) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  const std::string socket_path =
      ClassFile(platform::MachineRunDir() / "com", CLSID_TestRemote, ".sock");
  platform::testing::HeldByUser attacker(user_, [&] {
    int fd = DialSocket(socket_path);
    const unsigned char header[] = {0x00, 0x00, 0x10, 0x00};  // a frame of 1 MiB, not sent
    if (fd < 0 || ::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header)
      return 100;
    pollfd closing{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&closing, 1, 2000) != 1 || ::recv(fd, &byte, 1, 0) > 0)
      return 101;
    ::close(fd);
    std::vector<pollfd> held;
    for (int i = 0; i < 60; ++i) {
      int one = DialSocket(socket_path);
      if (one >= 0)
        held.push_back({one, POLLIN, 0});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ::poll(held.data(), held.size(), 0);
    return static_cast<int>(std::count_if(held.begin(), held.end(),
                                          [](const pollfd& entry) { return entry.revents == 0; }));
  });
  int kept = attacker.Ready();
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 32);
  auto start = std::chrono::steady_clock::now();
  LONG pid = 0, tid = 0;
  EXPECT_EQ(remote->GetIds(&pid, &tid), S_OK);
  ComPtr<ITestRemote> another = Create();
  EXPECT_TRUE(another);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(attacker.Release(), kept);
}

// Root's activations come in on the server's own socket, which no other user can reach: with the
// socket every user connects to moved aside, root still reaches the running server (no second
// one is started) and the user finds nothing; so however fast a user connects there, root's
// connections never queue behind theirs.
TEST_F(ComLocalServerAgainstUser, RootsOwnSocket_ReachesTheServerWithoutTheSharedOne) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  const std::string shared =
      ClassFile(platform::MachineRunDir() / "com", CLSID_TestRemote, ".sock");
  const std::string own = platform::OwnSocketPath(shared).string();
  ASSERT_TRUE(std::filesystem::exists(own));
  auto user_connects = [&](const std::string& path) {
    return user_.RunAs([&] {
      int fd = DialSocket(path);
      int error = fd < 0 ? errno : 0;
      if (fd >= 0)
        ::close(fd);
      return error;
    });
  };
  EXPECT_EQ(user_connects(own), EACCES);
  const std::string aside = shared + ".aside";
  ASSERT_EQ(::rename(shared.c_str(), aside.c_str()), 0);
  ComPtr<ITestRemote> again = Create();
  ASSERT_TRUE(again);
  EXPECT_EQ(ServerPid(again.Get()), ServerPid(remote.Get()));
  EXPECT_EQ(user_connects(shared), ENOENT);
  ASSERT_EQ(::rename(aside.c_str(), shared.c_str()), 0);
}

// A caller that says nothing: each of the user's connections, which hold none of the server's
// objects, is closed once the request time-out (short here) has passed since it came, not before,
// and a new one is admitted then (it too is closed only at its time); root's connection, idle as
// long but holding an object, stays.
TEST_F(ComLocalServerAgainstUser, SilentConnections_AreClosedAfterTheBound) {
  static constexpr int kBoundMs = 2000;
  constexpr int kConnections = 32;  // all that one user may hold
  ::setenv("WENDREL_COM_REQUEST_TIMEOUT", std::to_string(kBoundMs).c_str(), 1);
  ComPtr<ITestRemote> remote = Create();  // the server takes the bound from its start
  ::unsetenv("WENDREL_COM_REQUEST_TIMEOUT");
  ASSERT_TRUE(remote);
  const std::string socket_path =
      ClassFile(platform::MachineRunDir() / "com", CLSID_TestRemote, ".sock");
  int rc = user_.RunAs(
      [&] {
        // Each connection is closed at its time, not before: 0, else what went wrong.
        auto closed_in_time = [](const std::vector<int>& fds,
                                 const std::vector<std::chrono::steady_clock::time_point>& came) {
          for (size_t i = 0; i < fds.size(); ++i) {
            pollfd closing{fds[i], POLLIN, 0};
            char byte = 0;
            if (::poll(&closing, 1, 10 * kBoundMs) != 1 || ::recv(fds[i], &byte, 1, 0) != 0)
              return 3;
            if (std::chrono::steady_clock::now() - came[i] < std::chrono::milliseconds(kBoundMs))
              return 4;
            ::close(fds[i]);
          }
          return 0;
        };
        std::vector<int> fds;
        std::vector<std::chrono::steady_clock::time_point> came;
        for (int i = 0; i < kConnections; ++i) {
          came.push_back(std::chrono::steady_clock::now());  // before the server can take it
          fds.push_back(DialSocket(socket_path));
          if (fds.back() < 0)
            return 1;
        }
        if (int closed = closed_in_time(fds, came); closed != 0)
          return closed;
        auto dialed = std::chrono::steady_clock::now();
        int again = DialSocket(socket_path);
        if (again < 0)
          return 2;
        int closed = closed_in_time({again}, {dialed});
        return closed == 0 ? 0 : 10 + closed;
      },
      60000);
  EXPECT_EQ(rc, 0);
  LONG pid = 0, tid = 0;
  EXPECT_EQ(remote->GetIds(&pid, &tid), S_OK);
}

// A caller that trickles a frame in, a byte now and then, holds the connection no longer than one
// that says nothing: both are closed once the request time-out (short here) has passed since they
// came, whatever came meanwhile. Each is timed as the user sees it, against the other.
TEST_F(ComLocalServerAgainstUser, TrickledFrames_AreClosedWithTheSilentConnections) {
  static constexpr int kBoundMs = 4000;
  static constexpr int kByteEveryMs = 1000;  // the first a second after the connect
  ::setenv("WENDREL_COM_REQUEST_TIMEOUT", std::to_string(kBoundMs).c_str(), 1);
  ComPtr<ITestRemote> remote = Create();  // the server takes the bound from its start
  ::unsetenv("WENDREL_COM_REQUEST_TIMEOUT");
  ASSERT_TRUE(remote);
  const std::string socket_path =
      ClassFile(platform::MachineRunDir() / "com", CLSID_TestRemote, ".sock");
  // In the user's process: 0, or 100 + the trickle's close after the silent one's in tenths of
  // a second, or what went wrong (1-9).
  int rc = user_.RunAs(
      [&] {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point came = Clock::now();
        int silent = DialSocket(socket_path);
        int trickle = DialSocket(socket_path);
        if (silent < 0 || trickle < 0)
          return 1;
        // A frame of 256 bytes, announced one byte at a time and never finished.
        const unsigned char frame[] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        size_t sent = 0;
        std::optional<Clock::duration> silent_closed, trickle_closed;
        Clock::time_point next_byte = came + std::chrono::milliseconds(kByteEveryMs);
        while (!silent_closed || !trickle_closed) {
          if (Clock::now() - came > std::chrono::milliseconds(10 * kBoundMs))
            return 2;
          pollfd fds[2] = {{silent_closed ? -1 : silent, POLLIN, 0},
                           {trickle_closed ? -1 : trickle, POLLIN, 0}};
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_byte - Clock::now());
          ::poll(fds, 2, std::max<int>(0, static_cast<int>(wait.count())));
          char byte = 0;
          if (!silent_closed && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            if (::recv(silent, &byte, 1, 0) != 0)
              return 3;
            silent_closed = Clock::now() - came;
          }
          if (!trickle_closed && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            if (::recv(trickle, &byte, 1, 0) != 0)
              return 4;
            trickle_closed = Clock::now() - came;
          }
          if (!trickle_closed && Clock::now() >= next_byte && sent < sizeof frame) {
            if (::send(trickle, &frame[sent++], 1, MSG_NOSIGNAL) != 1)
              trickle_closed = Clock::now() - came;
            next_byte += std::chrono::milliseconds(kByteEveryMs);
          }
        }
        ::close(silent);
        ::close(trickle);
        if (sent < 2)
          return 5;  // no trickle at all: nothing was shown
        if (*silent_closed < std::chrono::milliseconds(kBoundMs) ||
            *trickle_closed < std::chrono::milliseconds(kBoundMs))
          return 6;  // closed before its time
        // Three quarters of the time between two bytes: a bound counted from the first byte
        // would close the trickle a whole interval after the silent one.
        auto later = std::chrono::duration_cast<std::chrono::milliseconds>(*trickle_closed -
                                                                           *silent_closed);
        if (later > std::chrono::milliseconds(kByteEveryMs * 3 / 4))
          return 100 + static_cast<int>(later.count() / 100);
        return 0;
      },
      60000);
  EXPECT_EQ(rc, 0) << "100 and more: the trickle was closed (rc - 100) / 10 s after the silent one";
  LONG pid = 0, tid = 0;
  EXPECT_EQ(remote->GetIds(&pid, &tid), S_OK);
}

}  // namespace
