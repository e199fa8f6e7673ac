// The provider frame with a subprovider of the tests' own registered in this process: the
// feature context of a call, one subprovider per context with the three values kept apart, the
// replayed initialisation of a subprovider born in a forwarded call, failures reported through
// the sinks, and creations of one context that do not hold up the others.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cclib/IComponentInit.h"
#include "module_fixture.h"
#include "platform/com/bstr.h"
#include "platform/module.h"
#include "platform/text.h"
#include "providers/CProviderImpl.h"
#include "subproviders/WbemInstProviderImpl.h"

namespace providers_test {
namespace {

using platform::com::ComBstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::ComVariant;
using subproviders_test::CallResult;
using subproviders_test::NewInitSink;
using subproviders_test::NewSink;

// {2E3A0C55-8B61-4E2B-9E0B-6A7D1F00C0DE}
constexpr CLSID CLSID_TestSubprovider = {
    0x2E3A0C55, 0x8B61, 0x4E2B, {0x9E, 0x0B, 0x6A, 0x7D, 0x1F, 0x00, 0xC0, 0xDE}};
constexpr const char* kSubProgId = "Test.Subprovider.1";
constexpr const char* kSubViProgId = "Test.Subprovider";

// The last field is the version-independent ProgID under which SetUp registers the subprovider
// factory. That is how the provider frame finds the tests' own subprovider instead of a real one.
constexpr providers::ProviderIdentity kIdentity = {
    "TestProv",        "TestProv.DLL",        "CTestProvImpl",
    "CTestProvModule", CLSID_TestSubprovider, "TestProv.Impl.1",
    "TestProv.Impl",   CLSID_TestSubprovider, "TestProv\\1.0",
    kSubViProgId};

// What every test subprovider did, in order: "<n> <event>" with n its number from 1.
struct Journal {
  // Guards the fields below. The provider's calls may run on several threads at once, as in the
  // creation test.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  int created = 0;
  std::string slow_context;  // component initialisations of this context wait for release
  bool waiting = false;
  bool released = false;

  void Add(std::string event) {
    // Waiters for other conditions are woken too; they check their own predicate again and go on
    // waiting.
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Returns false after 20 seconds, so a subprovider that never gets to its initialisation makes
  // the test fail rather than hang.
  bool WaitForWaiting() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; });
  }
};
// The subproviders are created through a class factory, which has no way to pass them the fixture.
// SetUp points this at the fixture's journal before one can be created.
Journal* g_journal = nullptr;

// Tells three situations apart in the journal: "none" for a null context, "-" for a context
// without a string FeatureName, and otherwise the name itself.
std::string ContextText(IWbemContext* ctx) {
  if (ctx == nullptr)
    return "none";
  ComVariant name;
  if (FAILED(ctx->GetValue(L"FeatureName", 0, &name)) || name.vt != VT_BSTR)
    return "-";
  return platform::com::Utf8FromBstr(name.bstrVal);
}

// Records each component initialisation, WMI initialisation and enumeration in the journal, so the
// tests can check both the calls and their order. It has two Initialize methods: one from
// IComponentInit with the three feature values, one from IWbemProviderInit with the namespace and
// sink.
class FakeSubprovider : public subproviders::IWbemInstProviderImpl, public IComponentInit {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemProviderInit>,
                                                 platform::com::Entry<IWbemServices>,
                                                 platform::com::Entry<IComponentInit>>;
  FakeSubprovider() {
    std::lock_guard lock(g_journal->mutex);
    // Numbers start at 1 and are given out under the lock, so objects born at the same time on
    // different threads get different ones.
    number_ = ++g_journal->created;
  }

  HRESULT Initialize(BSTR name, BSTR version, BSTR context, SHORT* ok) override {
    std::string text = platform::com::Utf8FromBstr(context);
    {
      std::unique_lock lock(g_journal->mutex);
      // Holds up the creation of one chosen context. The wait gives the mutex free, so
      // subproviders of other contexts can write to the journal meanwhile. It ends after 20
      // seconds even without a release, which keeps a failing test from blocking for ever.
      if (text == g_journal->slow_context) {
        g_journal->waiting = true;
        g_journal->changed.notify_all();
        g_journal->changed.wait_for(lock, std::chrono::seconds(20),
                                    [] { return g_journal->released; });
      }
    }
    // Logged only after the wait, so the event marks an initialisation that has gone through. The
    // lock above is already released, which matters because Add takes the same mutex.
    Log("component(" + platform::com::Utf8FromBstr(name) + "," +
        platform::com::Utf8FromBstr(version) + "," + text + ")");
    *ok = 1;
    return S_OK;
  }
  HRESULT Initialize(LPWSTR, LONG, LPWSTR ns, LPWSTR, IWbemServices* services, IWbemContext* ctx,
                     IWbemProviderInitSink* sink) override {
    Log("init(" + std::string(ns != nullptr ? platform::WideToUtf8(ns) : "null") + "," +
        (services != nullptr ? "services" : "no services") + "," + ContextText(ctx) + ")");
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // Without services the call itself still succeeds and the failure appears only in the sink. A
    // frame that looked at the return value alone would take this subprovider for initialised.
    sink->SetStatus(services != nullptr ? WBEM_S_NO_ERROR : WBEM_E_FAILED, 0);
    return WBEM_S_NO_ERROR;
  }
  HRESULT CreateInstanceEnumAsync(const BSTR cls, LONG, IWbemContext* ctx,
                                  IWbemObjectSink* sink) override {
    Log("enum(" + platform::com::Utf8FromBstr(cls) + "," + ContextText(ctx) + ")");
    // Completes without indicating an object, so a successful enumeration shows up as a single
    // WBEM_S_NO_ERROR status.
    sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }
  // Fails by return value and leaves the sink alone. The failure test uses this to see that the
  // provider passes such an error on to the caller's sink.
  HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_FOUND;
  }

 private:
  void Log(const std::string& event) { g_journal->Add(std::to_string(number_) + " " + event); }
  int number_ = 0;
};

class SubproviderFactory : public IClassFactory {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IClassFactory>>;
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    // Makes a new object for every request, so the journal's created count equals the number of
    // subproviders the provider asked for.
    return ComObject<FakeSubprovider>::Create(riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// Replaces only the path of the configuration file, so that the tests can write, change or remove
// the file without touching the test program's own folder.
class TestProviderImpl : public providers::CProviderImpl {
 public:
  explicit TestProviderImpl(std::string config) : CProviderImpl(kIdentity), config_(config) {}
  std::string ConfigFilePath() const override { return config_; }

 private:
  std::string config_;
};

class ProviderFrameTest : public subproviders_test::ModuleTest {
 protected:
  void SetUp() override {
    // Must come before anything can create a subprovider, whose constructor uses the pointer.
    g_journal = &journal_;
    ModuleTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so the failure has to be
    // looked for here before its results are used.
    if (HasFatalFailure())
      return;
    // The feature lists name the program they apply to, and in these tests the provider runs
    // inside the test program itself.
    program_ = std::filesystem::path(platform::ModuleFilePath(nullptr)).filename().string();
    WriteFeatures("QEV.Test", "1.00", "Tests");
    ComObject<SubproviderFactory>* factory = nullptr;
    ASSERT_EQ(ComObject<SubproviderFactory>::CreateObject(&factory), S_OK);
    RegisterFactory(factory, CLSID_TestSubprovider, kSubProgId, kSubViProgId, CLSCTX_INPROC_SERVER);
    // Gives up the reference from CreateObject; the factory is not used directly after this.
    factory->Release();
    config_ = (machine_root() / "TestProv.config.xml").string();
    WriteConfig("QEV.Test", "1.00", "Tests");
    ComObject<TestProviderImpl>* provider = nullptr;
    ASSERT_EQ(ComObject<TestProviderImpl>::CreateObject(&provider, config_), S_OK);
    // Attach takes over the reference from CreateObject without adding one, so no Release follows
    // as it does for the factory.
    provider_.Attach(provider);
  }
  void TearDown() override {
    // The provider goes first, while the module environment and the journal still exist, because
    // its subproviders may need them until they are released.
    provider_.Reset();
    ModuleTest::TearDown();
    g_journal = nullptr;
  }

  // Lists the fake subprovider for one feature, version and context. A context that the provider
  // is to serve needs such a list before its first call.
  void WriteFeatures(const std::string& feature, const std::string& version,
                     const std::string& context) {
    WriteFeatureList(feature, version, context, program_,
                     {{"TestSub.so", kSubProgId, kSubViProgId}});
  }
  void WriteConfig(const char* feature, const char* version, const char* context) {
    // Opening the file replaces what an earlier call wrote. The values go in unescaped, so they
    // must not hold characters with a meaning in XML.
    std::ofstream file(config_);
    file << "<configuration><appSettings>"
         << "<add key=\"FeatureName\" value=\"" << feature << "\"/>"
         << "<add key=\"FeatureVersion\" value=\"" << version << "\"/>"
         << "<add key=\"ContextName\" value=\"" << context << "\"/>"
         << "</appSettings></configuration>";
  }
  // Takes the values by copy because SetValue wants a pointer to a VARIANT that is not const. An
  // empty list gives a context object without values, which is not the same as a null context.
  ComPtr<IWbemContext> Context(std::vector<std::pair<const wchar_t*, ComVariant>> values) {
    ComPtr<IWbemContext> ctx;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext,
                               reinterpret_cast<void**>(&ctx)),
              S_OK);
    for (auto& [name, value] : values)
      ctx->SetValue(name, 0, &value);
    return ctx;
  }
  ComPtr<IWbemContext> Feature(const char* name, const char* version, const char* context) {
    return Context({{L"FeatureName", subproviders_test::Text(name)},
                    {L"FeatureVersion", subproviders_test::Text(version)},
                    {L"ContextName", subproviders_test::Text(context)}});
  }
  // Gives the provider the initialisation that it stores and replays to subproviders created
  // later. The sink must have received exactly one status, so a second report would fail here too.
  void InitializeProvider(IWbemContext* ctx) {
    auto sink = NewInitSink();
    ComPtr<IWbemServices> ns = Services();
    ASSERT_EQ(provider_->Initialize(nullptr, 0, const_cast<wchar_t*>(L"root\\QEVV1"), nullptr,
                                    ns.Get(), ctx, sink.Get()),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(sink->Statuses(), std::vector<LONG>{WBEM_S_NO_ERROR});
  }
  // Returns the result of the call together with what the sink received, since the provider
  // reports most failures through the sink only. Without a sink, the statuses and objects stay
  // empty.
  CallResult Enumerate(IWbemContext* ctx, bool with_sink = true) {
    auto sink = NewSink();
    ComBstr cls(L"CKWO_TestInfo");
    HRESULT hr = provider_->CreateInstanceEnumAsync(cls, 0, ctx, with_sink ? sink.Get() : nullptr);
    return {hr, sink->Statuses(), sink->Objects()};
  }

  Journal journal_;
  std::string program_;
  std::string config_;
  ComPtr<ComObject<TestProviderImpl>> provider_;
};

TEST_F(ProviderFrameTest, FeatureContext_FromTheContextObjectElseTheConfigurationFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<const wchar_t*, ComVariant>> values;
    const char* config[3];  // null: no configuration file
    const char* expected;   // "name|version|context", null: no context
  };
  const Case cases[] = {
      {"all three in the context",
       {{L"FeatureName", subproviders_test::Text("F")},
        {L"FeatureVersion", subproviders_test::Text("2")},
        {L"ContextName", subproviders_test::Text("C")}},
       {"X", "Y", "Z"},
       "F|2|C"},
      {"an empty context name in the context",
       {{L"FeatureName", subproviders_test::Text("F")},
        {L"FeatureVersion", subproviders_test::Text("2")},
        {L"ContextName", subproviders_test::Text("")}},
       {"X", "Y", "Z"},
       "F|2|"},
      {"no version in the context",
       {{L"FeatureName", subproviders_test::Text("F")}},
       {"X", "Y", "Z"},
       nullptr},
      {"no feature name: the file", {}, {"X", "Y", "Z"}, "X|Y|Z"},
      {"a feature name that is no string: the file",
       {{L"FeatureName", subproviders_test::Long(5)}},
       {"X", "Y", "Z"},
       "X|Y|Z"},
      {"an empty value in the file", {}, {"X", "Y", ""}, nullptr},
      {"no file", {}, {nullptr, nullptr, nullptr}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp and the case before leave a file behind; without this the last case would find one.
    std::filesystem::remove(config_);
    if (c.config[0] != nullptr)
      WriteConfig(c.config[0], c.config[1], c.config[2]);
    // The cases expect the file's "X|Y|Z" only where the context has no usable feature name. With
    // a name but no version the result is empty, although the file holds all three values.
    std::vector<std::pair<const wchar_t*, ComVariant>> values = c.values;
    ComPtr<IWbemContext> ctx = Context(values);
    std::optional<providers::FeatureContext> context = provider_->GetFeatureContextKey(ctx.Get());
    if (c.expected == nullptr) {
      EXPECT_FALSE(context.has_value());
    } else {
      ASSERT_TRUE(context.has_value());
      // The separator makes an empty part visible: an empty context name gives "F|2|".
      EXPECT_EQ(context->key.featureName + "|" + context->key.featureVersion + "|" +
                    context->key.contextName,
                c.expected);
    }
  }
  // A null context gives no feature context at all; the configuration file is consulted only for a
  // context object that lacks the name.
  EXPECT_FALSE(provider_->GetFeatureContextKey(nullptr).has_value());
}

// The contexts AB/C/D and A/BC/D both read "ABCD" when joined, so a key built by plain
// concatenation would give them one subprovider.
TEST_F(ProviderFrameTest, Subproviders_OnePerContextWithTheValuesKeptApart) {
  WriteFeatures("AB", "C", "D");
  WriteFeatures("A", "BC", "D");
  InitializeProvider(Feature("QEV.Test", "1.00", "Tests").Get());
  EXPECT_EQ(Enumerate(Feature("QEV.Test", "1.00", "Tests").Get()).statuses,
            std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_EQ(Enumerate(Context({}).Get()).statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR})
      << "the configuration file names the same context";
  // Three requests so far: the initialisation, a call with the same values, and a call whose empty
  // context falls back to the file. They all name one context and share one subprovider.
  EXPECT_EQ(provider_->SubproviderCount(), 1u);
  EXPECT_EQ(Enumerate(Feature("AB", "C", "D").Get()).statuses,
            std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_EQ(Enumerate(Feature("A", "BC", "D").Get()).statuses,
            std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_EQ(provider_->SubproviderCount(), 3u);
  // The journal counts the objects made, so a subprovider that was created and then thrown away
  // would show here even if SubproviderCount did not include it.
  EXPECT_EQ(journal_.created, 3);
}

TEST_F(ProviderFrameTest, FirstForwardedCall_ReplaysTheStoredInitialisation) {
  InitializeProvider(Feature("QEV.Test", "1.00", "Tests").Get());
  WriteFeatures("AB", "C", "D");
  EXPECT_EQ(Enumerate(Feature("AB", "C", "D").Get()).statuses,
            std::vector<HRESULT>{WBEM_S_NO_ERROR});
  // The whole list is compared, so an additional or missing initialisation fails as well as a
  // wrong order. In the second group the namespace and services come from the stored call, while
  // the context AB comes from the enumeration.
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{
                                   // born in Initialize: the assembly's, the provider's, then
                                   // WMI's initialisation
                                   "1 component(QEV.Test,1.00,Tests)",
                                   "1 component(QEV.Test,1.00,Tests)",
                                   "1 init(root\\QEVV1,services,QEV.Test)",
                                   // born in a call: the assembly's, the stored initialisation
                                   // with the call's context, the provider's, the call
                                   "2 component(AB,C,D)",
                                   "2 init(root\\QEVV1,services,AB)",
                                   "2 component(AB,C,D)",
                                   "2 enum(CKWO_TestInfo,AB)",
                               }));
}

TEST_F(ProviderFrameTest, Failures_AreReportedThroughTheSinks) {
  // InitializeProvider has not run yet, so there are no stored services to hand on, and the fake
  // reports a failure for that.
  EXPECT_EQ(Enumerate(Feature("QEV.Test", "1.00", "Tests").Get()).statuses,
            std::vector<HRESULT>{WBEM_E_FAILED})
      << "a subprovider the stored initialisation could not initialise";
  InitializeProvider(Feature("QEV.Test", "1.00", "Tests").Get());
  CallResult no_context = Enumerate(nullptr);
  // The call is accepted and the failure arrives through the sink. The next check leaves out the
  // sink, and there the return value is the only way to report.
  EXPECT_EQ(no_context.returned, WBEM_S_NO_ERROR);
  EXPECT_EQ(no_context.statuses, std::vector<HRESULT>{WBEM_E_FAILED});
  EXPECT_EQ(Enumerate(nullptr, false).returned, WBEM_E_INVALID_PARAMETER);
  // The file names a complete context, but the feature name in the context object rules it out, so
  // the missing version is an error.
  CallResult half =
      Enumerate(Context({{L"FeatureName", subproviders_test::Text("QEV.Test")}}).Get());
  EXPECT_EQ(half.statuses, std::vector<HRESULT>{WBEM_E_FAILED});

  auto ctx = Feature("QEV.Test", "1.00", "Tests");
  auto sink = NewSink();
  ComBstr path(L"CKWO_TestInfo.ID=1");
  EXPECT_EQ(provider_->GetObjectAsync(path, 0, ctx.Get(), sink.Get()), WBEM_S_NO_ERROR);
  EXPECT_EQ(sink->Statuses(), std::vector<HRESULT>{WBEM_E_NOT_FOUND});
  auto put = NewSink();
  // The fake does not implement this method, and the resulting error must reach the sink in the
  // same way as the one from GetObjectAsync.
  EXPECT_EQ(provider_->PutInstanceAsync(nullptr, 0, ctx.Get(), put.Get()), WBEM_S_NO_ERROR);
  EXPECT_EQ(put->Statuses(), std::vector<HRESULT>{WBEM_E_NOT_SUPPORTED});
  IWbemClassObject* object = nullptr;
  // The synchronous form has no sink, so the error comes back as the return value.
  EXPECT_EQ(provider_->GetObject(path, 0, ctx.Get(), &object, nullptr), WBEM_E_NOT_SUPPORTED);

  auto init_sink = NewInitSink();
  // With neither namespace nor context there is no subprovider to initialise; here too the call
  // succeeds and the init sink gets the failure.
  EXPECT_EQ(provider_->Initialize(nullptr, 0, nullptr, nullptr, nullptr, nullptr, init_sink.Get()),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(init_sink->Statuses(), std::vector<LONG>{WBEM_E_FAILED});
}

TEST_F(ProviderFrameTest, Creation_OfOneContextDoesNotHoldUpTheOthers) {
  InitializeProvider(Feature("QEV.Test", "1.00", "Tests").Get());
  WriteFeatures("Slow", "1", "S");
  WriteFeatures("Fast", "1", "F");
  {
    // The initialisation above has already run with the context "Tests". From here on, only the
    // component initialisation of "S" waits.
    std::lock_guard lock(journal_.mutex);
    journal_.slow_context = "S";
  }
  // Sized before the threads start, so each thread writes to an element of its own and the vector
  // never moves.
  std::vector<CallResult> slow(2);
  std::thread first([&] { slow[0] = Enumerate(Feature("Slow", "1", "S").Get()); });
  // From here on the first thread is known to be inside the slow initialisation, so the calls
  // below really meet an unfinished creation.
  ASSERT_TRUE(journal_.WaitForWaiting());
  // The second caller of the slow context waits for the first one's subprovider.
  std::thread second([&] { slow[1] = Enumerate(Feature("Slow", "1", "S").Get()); });
  // Runs on the test's own thread. If creations shared one lock, this would return only after the
  // slow subprovider had given up waiting.
  EXPECT_EQ(Enumerate(Feature("Fast", "1", "F").Get()).statuses,
            std::vector<HRESULT>{WBEM_S_NO_ERROR})
      << "another context is served while the slow one is being made";
  {
    std::lock_guard lock(journal_.mutex);
    // Set under the mutex, so the waiting subprovider cannot check the flag and fall asleep
    // between the change and the notification.
    journal_.released = true;
  }
  journal_.changed.notify_all();
  first.join();
  second.join();
  for (const CallResult& r : slow)
    EXPECT_EQ(r.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  // One from the initialisation, one for Slow and one for Fast. Had the second slow caller made
  // its own, the number of created objects below would be 4.
  EXPECT_EQ(provider_->SubproviderCount(), 3u) << "one subprovider per context";
  EXPECT_EQ(journal_.created, 3);
}

}  // namespace
}  // namespace providers_test
