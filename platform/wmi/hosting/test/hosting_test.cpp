// Provider hosting against a real wmid: the test provider registered once as an in-process
// module (loaded into wmiprvhost) and once as a local-server program (started by COM
// activation), reached through wmic and the client library.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/cmdline.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "test_provider.h"
#include "wmi_fixture.h"

namespace platform::wmi::testing {
namespace {

// Runs one test provider under two COM registrations, in-process and local server, and checks what
// clients see of it. The fixture registers both servers with COM, then stores the provider
// instances and two classes whose provider qualifier names them, so the class name given in a call
// decides which kind of hosting answers. Tests that take a Kind run for both kinds, while the rest
// use the in-process class or classes of their own. Items report their process id, provider object
// number and caller, and tests compare these to tell who answered. Derived fixtures override the
// timeout and idle hooks, which SetUp puts into the environment before it opens a session.
constexpr char kNamespace[] = "root\\default";

// Waits (bounded) until the process has ended; a child of wmid is reaped by it.
bool Ended(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child keeps its pid
  // until its parent reaps it, so the loop goes on until that has happened too.
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The static qualifier lets a method be called on the class path alone, without an instance key,
// which is how Call uses it. The single out parameter must be named Result, because the provider's
// ExecMethodAsync fills in that name.
MethodDef Method(const char* name, std::vector<PropertyDef> in) {
  MethodDef m;
  m.name = name;
  m.returnType = CIM_UINT32;
  m.inParams = std::move(in);
  m.outParams = {Prop("Result", CIM_SINT32)};
  m.qualifiers.Set({"static", Value::Boolean(true), kDefaultFlavor});
  return m;
}

// An empty provider leaves the qualifier out altogether, which gives the dynamic class without a
// provider that the registration test needs.
ClassDef ItemClass(const std::string& name, const std::string& provider) {
  ClassDef c;
  c.name = name;
  c.qualifiers.Set({"dynamic", Value::Boolean(true), kDefaultFlavor});
  if (!provider.empty())
    c.qualifiers.Set({"provider", Value::String(provider), kDefaultFlavor});
  // Name has to be the key, since tests address instances as Class.Name="beta". The other names
  // must match those the provider puts in MakeItem.
  c.properties = {Prop("Name", CIM_STRING, true),  Prop("Size", CIM_UINT32),
                  Prop("Seen", CIM_STRING),        Prop("CallerPid", CIM_SINT32),
                  Prop("ProviderPid", CIM_SINT32), Prop("ProviderObject", CIM_SINT32)};
  c.methods = {Method("Scale", {Prop("Name", CIM_STRING), Prop("Factor", CIM_UINT32)}),
               Method("WhoAmI", {}), Method("Hang", {}), Method("Block", {}), Method("Crash", {})};
  return c;
}

// Joins the two halves of a registration: Name is what a class's provider qualifier refers to, and
// CLSID is what COM activation looks up.
Instance ProviderRegistration(const char* name, const CLSID& clsid) {
  Instance inst;
  inst.className = "__Win32Provider";
  inst.Set("Name", Value::String(name));
  inst.Set("CLSID", Value::String(platform::com::GuidToString(clsid)));
  return inst;
}

// The label ends up in the test's name, and className alone selects the hosting kind.
struct Kind {
  const char* label;
  const char* className;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Kind;
// without it a failing test would print the raw bytes of two pointers.
void PrintTo(const Kind& kind, std::ostream* os) {
  *os << kind.label;
}

const Kind kInproc{"inproc", "Wendrel_InprocItem"};
const Kind kLocal{"local", "Wendrel_LocalItem"};

class Hosting : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    ::setenv("WENDREL_WMIPRVHOST", WENDREL_HELPER_WMIPRVHOST, 1);
    // A null from a hook removes the variable, so a value set by an earlier test in this process
    // does not leak into this one.
    SetEnvironment("WENDREL_WMI_PROVIDER_TIMEOUT", ProviderTimeout());
    SetEnvironment("WENDREL_WMI_PROVIDER_IDLE", ProviderIdle());
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    platform::com::ClassRegistration inproc;
    inproc.clsid = CLSID_TestInprocProvider;
    inproc.description = "Wendrel test provider (in-process)";
    inproc.threading_model = "Both";
    ASSERT_EQ(platform::com::RegisterInprocServer(inproc, WENDREL_HELPER_WMITESTPROVIDER), S_OK);
    platform::com::ClassRegistration local;
    local.clsid = CLSID_TestLocalProvider;
    local.description = "Wendrel test provider (local server)";
    // The local server is registered as a command line, so its path is quoted to stay one argument
    // even with spaces in it. The in-process module above is registered by its plain path.
    ASSERT_EQ(platform::com::RegisterLocalServer(
                  local, platform::QuoteArgument(WENDREL_HELPER_WMI_TEST_PROVIDER_SERVER)),
              S_OK);

    auto s = Open(kNamespace);
    ASSERT_TRUE(s);
    ASSERT_EQ(
        s->PutInstance(ProviderRegistration("TestInproc", CLSID_TestInprocProvider), 0, nullptr),
        WBEM_S_NO_ERROR);
    ASSERT_EQ(
        s->PutInstance(ProviderRegistration("TestLocal", CLSID_TestLocalProvider), 0, nullptr),
        WBEM_S_NO_ERROR);
    ASSERT_EQ(s->PutClass(ItemClass(kInproc.className, "TestInproc"), 0), WBEM_S_NO_ERROR);
    ASSERT_EQ(s->PutClass(ItemClass(kLocal.className, "TestLocal"), 0), WBEM_S_NO_ERROR);
  }

  void TearDown() override {
    WmiTest::TearDown();
    // Balances the CoInitializeEx in SetUp and comes last, after the base fixture has finished its
    // own teardown.
    CoUninitialize();
  }

  // Null means the variable is left unset. SetUp runs after construction, so its calls reach the
  // overrides in derived fixtures.
  virtual const char* ProviderTimeout() const { return nullptr; }
  virtual const char* ProviderIdle() const { return nullptr; }

  static void SetEnvironment(const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  // Puts the program and the namespace switch in front, so the cases list only what follows them.
  int Wmic(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), {WENDREL_HELPER_WMIC, std::string("/namespace:") + kNamespace});
    return RunHelper(args, out);
  }

  HRESULT Call(Session& s, const char* className, const char* method, Instance* in, Object* out) {
    return s.ExecMethod(className, method, 0, in, out);
  }

  // Gives -1 when the object has no instance or the property is absent, a value no pid or object
  // number equals. A kind other than signed is read as unsigned, so use it for integer properties
  // only.
  static std::int64_t Number(const Object& o, const char* property) {
    const Value* v = o.instance ? o.instance->Find(property) : nullptr;
    if (v == nullptr)
      return -1;
    return v->kind() == Value::Kind::kSigned ? v->AsSigned()
                                             : static_cast<std::int64_t>(v->AsUnsigned());
  }
};

class HostedProvider : public Hosting, public ::testing::WithParamInterface<Kind> {};

TEST_P(HostedProvider, Wmic_EnumeratesQueriesAndCallsAMethod) {
  const std::string cls = GetParam().className;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"path", cls, "get", "Name,Size", "/format:list"},
       "Name=alpha\nSize=1\n\nName=beta\nSize=2\n\nName=gamma\nSize=3\n\n"},
      {{"path", cls, "where", "Size > 1 AND Name <> 'gamma'", "get", "Name", "/format:list"},
       "Name=beta\n\n"},
      {{"path", cls, "call", "Scale", "Name=gamma", "Factor=7"}, "ReturnValue=0\nResult=21\n"},
  };
  // The filter "Size > 1" leaves beta and gamma, and the name condition then drops gamma. The
  // provider refuses ExecQueryAsync, so this filtering happens outside it. Scale multiplies
  // gamma's size 3 by 7, giving 21.
  for (const Case& c : cases) {
    std::string out;
    // Element 2 is the verb (get, where or call), which tells the cases apart in a failure
    // message.
    EXPECT_EQ(Wmic(c.args, &out), 0) << c.args[2];
    EXPECT_EQ(out, c.out) << c.args[2];
  }
}

TEST_P(HostedProvider, GetObject_FindsTheInstanceByKey) {
  auto s = Open(kNamespace);
  Object o;
  ASSERT_EQ(s->GetObject(std::string(GetParam().className) + ".Name=\"beta\"", 0, &o),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(Number(o, "Size"), 2);
  // No item named delta exists at the start, and the provider's not-found completion has to reach
  // the client as the call's result.
  EXPECT_EQ(s->GetObject(std::string(GetParam().className) + ".Name=\"delta\"", 0, &o),
            WBEM_E_NOT_FOUND);
}

TEST_P(HostedProvider, ContextAndClient_ArriveAtTheProvider) {
  std::unique_ptr<Session> s;
  // The provider copies the context value Probe into Seen on each item, which makes the context
  // visible from here.
  ASSERT_EQ(Session::Open(kNamespace, {{"Probe", Value::String("from the client")}}, &s),
            WBEM_S_NO_ERROR);
  std::vector<Object> items;
  ASSERT_EQ(s->EnumInstances(GetParam().className, 0, &items), WBEM_S_NO_ERROR);
  ASSERT_EQ(items.size(), 3u);
  for (const Object& o : items) {
    const Value* seen = o.instance->Find("Seen");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->AsString(), "from the client");
    // The provider must see this process as its caller although wmid passes the call on. Its own
    // pid differs from both, which shows that it runs in a separate process.
    EXPECT_EQ(Number(o, "CallerPid"), ::getpid());
    EXPECT_NE(Number(o, "ProviderPid"), ::getpid());
    EXPECT_NE(Number(o, "ProviderPid"), WmidPid());
  }
  // A call without context values reaches the provider with an empty context.
  auto plain = Open(kNamespace);
  ASSERT_EQ(plain->EnumInstances(GetParam().className, 0, &items), WBEM_S_NO_ERROR);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].instance->Find("Seen"), nullptr);
  Object who;
  ASSERT_EQ(Call(*plain, GetParam().className, "WhoAmI", nullptr, &who), WBEM_S_NO_ERROR);
  // The provider answers with the uid it reads while impersonating, or -1 if it could not read
  // one.
  EXPECT_EQ(Number(who, "Result"), static_cast<std::int64_t>(::getuid()));
}

TEST_P(HostedProvider, ConcurrentFirstCalls_ShareOneProviderObject) {
  std::vector<std::thread> threads;
  // Zero is never a provider object number, so a thread whose calls failed leaves a value that the
  // check below rejects.
  std::vector<std::int64_t> objects(6, 0);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element, so no lock is needed, and the vector is not resized meanwhile.
    threads.emplace_back([&, i] {
      std::unique_ptr<Session> s;
      std::vector<Object> items;
      if (Session::Open(kNamespace, {}, &s) == WBEM_S_NO_ERROR &&
          s->EnumInstances(GetParam().className, 0, &items) == WBEM_S_NO_ERROR && !items.empty()) {
        objects[i] = Number(items[0], "ProviderObject");
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  // Numbers count up from 1 within a provider process, so a second object made there by a racing
  // first call would show up as 2.
  for (std::int64_t object : objects)
    EXPECT_EQ(object, 1);
}

TEST_P(HostedProvider, PutAndDelete_GoToTheProvider) {
  auto s = Open(kNamespace);
  // The provider's instances are asked for on every query, never kept by wmid: its own changes
  // show at once.
  const std::string all = std::string("SELECT * FROM ") + GetParam().className;
  // A failed query counts as 0, which differs from the 3 and 4 expected below.
  auto count = [&] {
    std::vector<Object> list;
    return s->ExecQuery("WQL", all, 0, &list) == WBEM_S_NO_ERROR ? list.size() : 0u;
  };
  EXPECT_EQ(count(), 3u);
  Instance delta;
  delta.className = GetParam().className;
  delta.Set("Name", Value::String("delta"));
  delta.Set("Size", Value::Signed(40));
  std::string rel;
  ASSERT_EQ(s->PutInstance(delta, 0, &rel), WBEM_S_NO_ERROR);
  EXPECT_EQ(rel, std::string(GetParam().className) + ".Name=\"delta\"");
  Object o;
  ASSERT_EQ(s->GetObject(rel, 0, &o), WBEM_S_NO_ERROR);
  EXPECT_EQ(Number(o, "Size"), 40);
  EXPECT_EQ(count(), 4u);
  ASSERT_EQ(s->DeleteInstance(rel, 0), WBEM_S_NO_ERROR);
  EXPECT_EQ(s->GetObject(rel, 0, &o), WBEM_E_NOT_FOUND);
  EXPECT_EQ(count(), 3u);
  // The first delete removed the only delta, so the provider's search now finds nothing.
  EXPECT_EQ(s->DeleteInstance(rel, 0), WBEM_E_NOT_FOUND);
}

TEST_P(HostedProvider, MethodParameters_AreCheckedAgainstTheSignature) {
  auto s = Open(kNamespace);
  struct Case {
    const char* name;
    Value value;
    HRESULT expected;
  } cases[] = {
      {"Colour", Value::String("red"), WBEM_E_INVALID_PARAMETER},
      {"Factor", Value::String("many"), WBEM_E_TYPE_MISMATCH},
  };
  // Each case adds one bad value to a valid Name: a parameter that Scale does not declare, then
  // text where a number is declared. The provider's own Scale answers bad input with another code,
  // so these results show a check made before it.
  for (const Case& c : cases) {
    Instance in;
    in.className = "__PARAMETERS";
    in.Set("Name", Value::String("alpha"));
    in.Set(c.name, c.value);
    Object out;
    EXPECT_EQ(Call(*s, GetParam().className, "Scale", &in, &out), c.expected) << c.name;
  }
}

TEST_P(HostedProvider, FailedInitialize_DropsTheProviderAndFailsTheCall) {
  std::unique_ptr<Session> failing;
  // The mere presence of FailInit makes the provider's Initialize report failure through its sink.
  // The next session lacks it and must get a working provider, so the failed one may not be kept.
  ASSERT_EQ(Session::Open(kNamespace, {{"FailInit", Value::Boolean(true)}}, &failing),
            WBEM_S_NO_ERROR);
  std::vector<Object> items;
  EXPECT_EQ(failing->EnumInstances(GetParam().className, 0, &items), WBEM_E_PROVIDER_LOAD_FAILURE);
  auto s = Open(kNamespace);
  EXPECT_EQ(s->EnumInstances(GetParam().className, 0, &items), WBEM_S_NO_ERROR);
  EXPECT_EQ(items.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostedProvider, ::testing::Values(kInproc, kLocal),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Hosting, Registration_FailuresHaveTheirCodes) {
  auto s = Open(kNamespace);
  const CLSID unregistered = {
      0x6B1D7E55, 0x1C2A, 0x4E8F, {0x9A, 0x11, 0x3D, 0x55, 0x20, 0x71, 0xC4, 0x0E}};
  ASSERT_EQ(s->PutInstance(ProviderRegistration("Nowhere", unregistered), 0, nullptr),
            WBEM_S_NO_ERROR);
  struct Case {
    const char* className;
    const char* provider;
    HRESULT expected;
  } cases[] = {
      {"Wendrel_NoProvider", "", WBEM_E_INVALID_PROVIDER_REGISTRATION},
      {"Wendrel_Unknown", "NotRegistered", WBEM_E_PROVIDER_NOT_FOUND},
      {"Wendrel_Unloadable", "Nowhere", WBEM_E_PROVIDER_LOAD_FAILURE},
  };
  // Each case gets one step further before failing: no provider qualifier, a name without a
  // registration, a registration whose CLSID is unknown to COM. Storing the class succeeds in all
  // of them, and the error appears only on enumeration.
  for (const Case& c : cases) {
    ASSERT_EQ(s->PutClass(ItemClass(c.className, c.provider), 0), WBEM_S_NO_ERROR);
    std::vector<Object> items;
    EXPECT_EQ(s->EnumInstances(c.className, 0, &items), c.expected) << c.className;
  }
}

TEST_F(Hosting, CrashedHost_IsRestartedOnTheNextCall) {
  auto s = Open(kNamespace);
  std::vector<Object> before;
  ASSERT_EQ(s->EnumInstances(kInproc.className, 0, &before), WBEM_S_NO_ERROR);
  ASSERT_FALSE(before.empty());
  std::int64_t host = Number(before[0], "ProviderPid");
  Object out;
  // The provider aborts its whole process, so no completion ever comes and the call has to end
  // with an error instead. The pid was noted beforehand to compare with the new host's.
  EXPECT_EQ(Call(*s, kInproc.className, "Crash", nullptr, &out), WBEM_E_PROVIDER_FAILURE);
  std::vector<Object> after;
  ASSERT_EQ(s->EnumInstances(kInproc.className, 0, &after), WBEM_S_NO_ERROR);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(Number(after[0], "ProviderPid"), host);
  EXPECT_TRUE(Ended(static_cast<pid_t>(host)));
}

class HostingTimeout : public Hosting, public ::testing::WithParamInterface<Kind> {
 protected:
  // This has to run out before the four seconds that the provider's Block method sleeps, or that
  // call would complete instead of timing out.
  const char* ProviderTimeout() const override { return "1500"; }
};

TEST_P(HostingTimeout, HangingProvider_GivesTimedOutInBoundedTime) {
  auto s = Open(kNamespace);
  // The two methods stall differently: Hang returns at once but never completes its sink, while
  // Block keeps the call itself from returning.
  for (const char* method : {"Hang", "Block"}) {
    auto start = std::chrono::steady_clock::now();
    Object out;
    EXPECT_EQ(Call(*s, GetParam().className, method, nullptr, &out), WBEM_E_TIMED_OUT) << method;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << method;
  }
  // The provider still answers other calls.
  std::vector<Object> items;
  EXPECT_EQ(s->EnumInstances(GetParam().className, 0, &items), WBEM_S_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostingTimeout, ::testing::Values(kInproc, kLocal),
                         [](const auto& info) { return std::string(info.param.label); });

class HostingIdle : public Hosting {
 protected:
  // Kept short so that the release comes well within the time Ended is willing to wait.
  const char* ProviderIdle() const override { return "200"; }
};

TEST_F(HostingIdle, IdleProvider_IsReleasedAndItsHostEnds) {
  auto s = Open(kNamespace);
  std::vector<Object> items;
  ASSERT_EQ(s->EnumInstances(kInproc.className, 0, &items), WBEM_S_NO_ERROR);
  ASSERT_FALSE(items.empty());
  auto host = static_cast<pid_t>(Number(items[0], "ProviderPid"));
  EXPECT_TRUE(Ended(host));
  // A later call loads it again.
  ASSERT_EQ(s->EnumInstances(kInproc.className, 0, &items), WBEM_S_NO_ERROR);
  EXPECT_EQ(items.size(), 3u);
}

}  // namespace
}  // namespace platform::wmi::testing
