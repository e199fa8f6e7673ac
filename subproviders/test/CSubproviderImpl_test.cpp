// The subprovider frame with a bridge of the tests' own: initialisation, enumeration, lookup
// and methods against a real wmid's class definitions, the statuses the sinks receive, the
// mutexes, and method calls that run while the cache is refilled.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cclib/CCGlobalMutex.h"
#include "frame_fixture.h"
#include "platform/com/bstr.h"
#include "platform/text.h"
#include "subproviders/CSubproviderImpl.h"

namespace subproviders_test {
namespace {

using platform::com::ComBstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::ComVariant;
using subproviders::AreaNames;
using subproviders::CHandlerProvider;
using subproviders::CInstanceCache;
using subproviders::CInstanceClass;
using subproviders::MethodCall;
using subproviders::MethodSpec;
using subproviders::MethodTarget;
using subproviders::PropertyType;

// The first name also names the area's global mutex: AreaMutexTimeOut_SkipsTheWork locks
// "FrameTest" to shut the frame out, so the two must agree.
constexpr AreaNames kNames = {"FrameTest",
                              "CKWO_TestManager",
                              "CFrameTestImpl",
                              "CFrameTestModule",
                              "CFrameTestClass",
                              "CFrameTestCache",
                              "CFrameTestProvider",
                              false,
                              false};

// Row fills only ID, TestName and Mode. The other properties are known but unset, and reach the
// client as null.
constexpr PropertyType kTypes[] = {
    {"CommandLine", VT_BSTR}, {"Day", VT_I2},         {"EndTime", VT_BSTR},  {"ID", VT_I4},
    {"Mode", VT_I2},          {"StartTime", VT_BSTR}, {"TestName", VT_BSTR}, {"Time", VT_I4}};

class Row : public CInstanceClass {
 public:
  Row(LONG id, const std::string& name) : CInstanceClass(kNames, kTypes) {
    AddLong("ID", id);
    AddText("TestName", name.c_str());
    AddShort("Mode", 2);
  }
};

// What the tests set up for the bridge and read back from it.
struct FakeHandler {
  // Guards the fields below when calls run on several threads. It is not recursive, so Record must
  // not be called with it held.
  std::mutex mutex;
  bool creatable = true;
  // Makes GetData fail after the fill has been counted, so a test can tell a failed fill from one
  // that was never tried.
  bool fill_fails = false;
  std::vector<std::pair<LONG, std::string>> rows;
  int inits = 0;
  int fills = 0;
  std::vector<std::string> calls;
  // Run by Pause without the mutex held, because the hook may lock it itself to change the rows.
  std::function<void()> during_pause;

  void Record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

// Stands between the frame and FakeHandler. It only refers to the handler, which is a member of
// the fixture and is still there when TearDown releases the frame object.
class FakeBridge : public CHandlerProvider {
 public:
  explicit FakeBridge(FakeHandler& handler) : CHandlerProvider(kNames), handler_(handler) {}

  // Counts attempts, not successes. The outcome is kept in created_, which HasHandler reports to
  // the frame afterwards.
  BOOL Init(CCAssembly*) override {
    std::lock_guard lock(handler_.mutex);
    ++handler_.inits;
    created_ = handler_.creatable;
    return created_ ? TRUE : FALSE;
  }
  // The rows are copied under the handler's mutex and put into the cache after it is released, so
  // the two locks are not held together. A failing fill returns before the cache is touched.
  BOOL GetData() override {
    std::vector<std::pair<LONG, std::string>> rows;
    {
      std::lock_guard lock(handler_.mutex);
      ++handler_.fills;
      if (handler_.fill_fails)
        return FALSE;
      rows = handler_.rows;
    }
    // FillCache adds to what is there, so without this the rows of the previous fill would stay
    // beside the new ones.
    m_pCache->Invalidate();
    for (const auto& [id, name] : rows)
      m_pCache->FillCache(std::make_shared<Row>(id, name));
    return TRUE;
  }
  bool HasHandler() const override { return created_; }

  std::span<const MethodSpec> Methods() const override { return kMethods; }
  // The index is the position in kMethods: 0 is Pause, 1 is Start and the rest falls to Cleanup.
  // Reordering the table without these cases would run the wrong method.
  HRESULT RunMethod(std::size_t index, MethodCall& call) override {
    switch (index) {
      case 0: {  // Pause
        // Runs before the instance is read, so that a refill made by the hook would show if the
        // instance did not survive it.
        if (handler_.during_pause)
          handler_.during_pause();
        std::string name;
        // Used without a null check because Pause is declared kInstance: the frame refuses the
        // call if the path gives no instance.
        call.instance()->GetText("TestName", &name);
        handler_.Record("Pause(" + name + ")");
        call.OutBool("ReturnValue", true);
        return S_OK;
      }
      case 1: {  // Start
        // The parameters are read one after another and the first failure is returned before
        // anything is recorded. A call with a missing TestName therefore leaves no trace in the
        // handler's list.
        std::string name, command;
        SHORT mode = 0, day = 0;
        LONG time = 0;
        HRESULT hr = call.InText("TestName", &name);
        if (SUCCEEDED(hr))
          hr = call.InText("CommandLine", &command);
        if (SUCCEEDED(hr))
          hr = call.InShort("Mode", &mode);
        // The last argument marks a parameter that may be missing. Day and Time then keep their
        // initial 0, which is why the recorded start ends in ",0,0".
        if (SUCCEEDED(hr))
          hr = call.InShort("Day", &day, true);
        if (SUCCEEDED(hr))
          hr = call.InLong("Time", &time, true);
        if (FAILED(hr))
          return hr;
        handler_.Record("Start(" + name + "," + command + "," + std::to_string(mode) + "," +
                        std::to_string(day) + "," + std::to_string(time) + ")");
        call.OutLong("ID", 0x100);
        call.OutBool("ReturnValue", true);
        return S_OK;
      }
      default:  // Cleanup
        // A class method may still be handed an instance, the first one cached, so both situations
        // are recorded under different names.
        handler_.Record(call.instance() != nullptr ? "Cleanup(first)" : "Cleanup(none)");
        call.OutBool("ReturnValue", false);
        return S_OK;
    }
  }

 private:
  // Static, so the span returned by Methods stays valid however long the frame keeps it.
  static constexpr MethodSpec kMethods[] = {{"Pause", MethodTarget::kInstance},
                                            {"Start", MethodTarget::kClass},
                                            {"Cleanup", MethodTarget::kClass}};
  FakeHandler& handler_;
  bool created_ = false;
};

// Joins the real frame and the real cache with the fake bridge; the frame takes ownership of both
// objects.
class FrameTestImpl : public subproviders::CSubproviderImpl {
 public:
  explicit FrameTestImpl(FakeHandler& handler)
      : CSubproviderImpl(kNames, std::make_unique<CInstanceCache>(kNames),
                         std::make_unique<FakeBridge>(handler)) {}
};

class SubproviderFrameTest : public WmiMachineTest {
 protected:
  void SetUp() override {
    WmiMachineTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be asked for here
    // before the machine is used.
    if (HasFatalFailure())
      return;
    ComObject<FrameTestImpl>* object = nullptr;
    ASSERT_EQ(ComObject<FrameTestImpl>::CreateObject(&object, handler_), S_OK);
    object_.Attach(object);
    ASSERT_EQ(object_->QueryInterface(IID_IWbemServices, reinterpret_cast<void**>(&services_)),
              S_OK);
    ASSERT_EQ(object_->QueryInterface(IID_IWbemProviderInit, reinterpret_cast<void**>(&init_)),
              S_OK);
    ns_ = Services();
    ASSERT_TRUE(ns_);
  }
  // Every reference held by the fixture is released before the base class takes down the machine
  // that the objects work against.
  void TearDown() override {
    init_.Reset();
    services_.Reset();
    object_.Reset();
    ns_.Reset();
    WmiMachineTest::TearDown();
  }

  // Initialize reports twice, by its return value and through the sink; the helper requires both.
  // Most tests call it first, because the frame refuses an enumeration before it.
  void Init() {
    auto sink = NewInitSink();
    ASSERT_EQ(init_->Initialize(nullptr, 0, const_cast<wchar_t*>(L"root\\QEVV1"), nullptr,
                                ns_.Get(), nullptr, sink.Get()),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(sink->Statuses(), std::vector<LONG>{WBEM_S_NO_ERROR});
  }

  // The return value and the sink statuses are kept apart because the frame uses them differently:
  // a failed lookup returns success and reports through the sink, while a failed method returns
  // its error and leaves the sink silent.
  struct Result {
    HRESULT returned;
    std::vector<HRESULT> statuses;
    std::vector<ComPtr<IWbemClassObject>> objects;
  };
  Result Enumerate(const char* cls = "CKWO_TestManager") {
    auto sink = NewSink();
    ComBstr name = ComBstr::FromUtf8(cls);
    HRESULT hr = services_->CreateInstanceEnumAsync(name, 0, nullptr, sink.Get());
    // The sink is read as soon as the call returns, so these tests rely on the frame having
    // finished with it by then, although the interface is an asynchronous one.
    return {hr, sink->Statuses(), sink->Objects()};
  }
  Result Get(const char* path) {
    auto sink = NewSink();
    ComBstr text = ComBstr::FromUtf8(path);
    HRESULT hr = services_->GetObjectAsync(text, 0, nullptr, sink.Get());
    return {hr, sink->Statuses(), sink->Objects()};
  }
  // Builds the in-parameters as a client does, by spawning an instance of the method's signature
  // from the class definition. Without with_name the required TestName stays unset; Day and Time
  // are never set here.
  ComPtr<IWbemClassObject> StartParameters(bool with_name) {
    ComPtr<IWbemClassObject> cls;
    ComBstr name = ComBstr::FromUtf8("CKWO_TestManager");
    EXPECT_EQ(ns_->GetObject(name, 0, nullptr, &cls, nullptr), WBEM_S_NO_ERROR);
    ComPtr<IWbemClassObject> signature, in;
    EXPECT_EQ(cls->GetMethod(L"Start", 0, &signature, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(signature->SpawnInstance(0, &in), WBEM_S_NO_ERROR);
    if (with_name) {
      ComVariant test(L"Dravik");
      in->Put(L"TestName", 0, &test, 0);
    }
    ComVariant command(L"/quick");
    in->Put(L"CommandLine", 0, &command, 0);
    ComVariant mode;
    mode.vt = VT_I2;
    mode.iVal = 3;
    in->Put(L"Mode", 0, &mode, 0);
    return in;
  }
  // Without with_sink the frame gets a null sink. The unused one is still read, so the result has
  // empty lists rather than needing a special case.
  Result Exec(const char* path, const char* method, IWbemClassObject* in = nullptr,
              bool with_sink = true) {
    auto sink = NewSink();
    ComBstr text = ComBstr::FromUtf8(path);
    ComBstr name = ComBstr::FromUtf8(method);
    HRESULT hr =
        services_->ExecMethodAsync(text, name, 0, nullptr, in, with_sink ? sink.Get() : nullptr);
    return {hr, sink->Statuses(), sink->Objects()};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(handler_.mutex);
    return handler_.calls;
  }
  int Fills() {
    std::lock_guard lock(handler_.mutex);
    return handler_.fills;
  }

  FakeHandler handler_;
  ComPtr<ComObject<FrameTestImpl>> object_;
  ComPtr<IWbemServices> services_;
  ComPtr<IWbemProviderInit> init_;
  ComPtr<IWbemServices> ns_;
};

// A missing namespace is reported through the sink while the call itself returns success. With no
// sink there is nowhere to report, so the return value carries the error. Neither failed attempt
// reaches the bridge: after two good initialisations its count is still 1.
TEST_F(SubproviderFrameTest, Initialize_StatusThroughTheSink) {
  auto no_namespace = NewInitSink();
  EXPECT_EQ(init_->Initialize(nullptr, 0, nullptr, nullptr, nullptr, nullptr, no_namespace.Get()),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(no_namespace->Statuses(), std::vector<LONG>{WBEM_E_FAILED});
  EXPECT_EQ(init_->Initialize(nullptr, 0, nullptr, nullptr, ns_.Get(), nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
  Init();
  Init();
  EXPECT_EQ(handler_.inits, 1) << "the handler is made once";
}

// An area without rows is a success with no objects, unlike a failed fill or a class of another
// area, which end in WBEM_E_FAILED. The class name is matched in any case.
TEST_F(SubproviderFrameTest, CreateInstanceEnumAsync_ServesTheAreaClassOnly) {
  EXPECT_EQ(Enumerate().statuses, std::vector<HRESULT>{WBEM_E_INVALID_PARAMETER})
      << "before Initialize";
  Init();
  Result empty = Enumerate();
  EXPECT_EQ(empty.returned, WBEM_S_NO_ERROR);
  EXPECT_EQ(empty.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_TRUE(empty.objects.empty());

  handler_.rows = {{0x100, "Dravik"}, {0x200, "Numbrel"}};
  Result rows = Enumerate("ckwo_TESTMANAGER");
  EXPECT_EQ(rows.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  ASSERT_EQ(rows.objects.size(), 2u);
  EXPECT_EQ(IntOf(rows.objects[0].Get(), "ID"), 0x100);
  EXPECT_EQ(TextOf(rows.objects[0].Get(), "TestName"), "Dravik");
  EXPECT_EQ(IntOf(rows.objects[1].Get(), "Mode"), 2);
  // Row never sets EndTime; the object still has the property from its class definition, as null.
  EXPECT_TRUE(IsNull(rows.objects[1].Get(), "EndTime"));

  EXPECT_EQ(Enumerate("CKWO_TestInfo").statuses, std::vector<HRESULT>{WBEM_E_FAILED});
  handler_.fill_fails = true;
  EXPECT_EQ(Enumerate().statuses, std::vector<HRESULT>{WBEM_E_FAILED});
  auto none = ComBstr::FromUtf8("CKWO_TestManager");
  EXPECT_EQ(services_->CreateInstanceEnumAsync(none, 0, nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
}

TEST_F(SubproviderFrameTest, GetObjectAsync_FindsByKeyElseNotFound) {
  Init();
  handler_.rows = {{0x100, "Dravik"}, {0x200, "Numbrel"}};
  struct Case {
    const char* path;
    HRESULT status;
    const char* name;
  };
  // The keys are decimal, so 512 is the row 0x200. A path without keys takes the first row, and a
  // class of another area is answered as not found instead of as an error.
  const Case cases[] = {
      {"CKWO_TestManager.ID=512", WBEM_S_NO_ERROR, "Numbrel"},
      {"CKWO_TestManager", WBEM_S_NO_ERROR, "Dravik"},
      {"CKWO_TestManager.ID=3", WBEM_E_NOT_FOUND, nullptr},
      {"CKWO_TestSuite.ID=1", WBEM_E_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result r = Get(c.path);
    EXPECT_EQ(r.returned, WBEM_S_NO_ERROR);
    EXPECT_EQ(r.statuses, std::vector<HRESULT>{c.status});
    ASSERT_EQ(r.objects.size(), c.name != nullptr ? 1u : 0u);
    if (c.name != nullptr) {
      EXPECT_EQ(TextOf(r.objects[0].Get(), "TestName"), c.name);
    }
  }
  // No rows, or a handler that cannot give them: the instance is not found, and nothing is sent.
  struct Failing {
    const char* what;
    bool fill_fails;
    const char* path;
  } const failing[] = {
      {"no rows", false, "CKWO_TestManager"},
      {"GetData fails", true, "CKWO_TestManager.ID=256"},
      {"GetData fails, class path", true, "CKWO_TestManager"},
  };
  // A fill that fails looks the same here as an empty one. Enumeration differs: there the failure
  // is reported as WBEM_E_FAILED.
  for (const Failing& c : failing) {
    SCOPED_TRACE(c.what);
    handler_.rows.clear();
    handler_.fill_fails = c.fill_fails;
    Result r = Get(c.path);
    EXPECT_EQ(r.returned, WBEM_S_NO_ERROR);
    EXPECT_EQ(r.statuses, std::vector<HRESULT>{WBEM_E_NOT_FOUND});
    EXPECT_TRUE(r.objects.empty());
  }
}

// With no handler, an enumeration fails and a lookup finds nothing, both through the sink, whereas
// a method fails by its return value. The row is there to be found, so a count of 0 fills shows
// that the bridge was not asked.
TEST_F(SubproviderFrameTest, NoHandler_CallsFailWithoutReachingIt) {
  handler_.creatable = false;
  handler_.rows = {{0x100, "Dravik"}};
  Init();
  EXPECT_EQ(Enumerate().statuses, std::vector<HRESULT>{WBEM_E_FAILED});
  EXPECT_EQ(Get("CKWO_TestManager.ID=256").statuses, std::vector<HRESULT>{WBEM_E_NOT_FOUND});
  Result start = Exec("CKWO_TestManager", "Start", StartParameters(true).Get());
  EXPECT_EQ(start.returned, WBEM_E_FAILED);
  EXPECT_TRUE(start.statuses.empty());
  EXPECT_EQ(Fills(), 0);
  EXPECT_TRUE(Calls().empty());
}

// Method names are matched in any case. On success the sink gets one object with the outputs and
// then a good status; each failure listed below arrives as the return value alone.
TEST_F(SubproviderFrameTest, ExecMethodAsync_DispatchAndOutputs) {
  Init();
  handler_.rows = {{0x100, "Dravik"}};
  Result start = Exec("CKWO_TestManager", "sTaRt", StartParameters(true).Get());
  EXPECT_EQ(start.returned, WBEM_S_NO_ERROR);
  EXPECT_EQ(start.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  ASSERT_EQ(start.objects.size(), 1u);
  EXPECT_EQ(IntOf(start.objects[0].Get(), "ID"), 0x100);
  EXPECT_EQ(IntOf(start.objects[0].Get(), "ReturnValue"), VARIANT_TRUE);
  EXPECT_EQ(Calls(), std::vector<std::string>{"Start(Dravik,/quick,3,0,0)"});

  struct Case {
    const char* what;
    const char* path;
    const char* method;
    bool with_name;
    bool with_sink;
    HRESULT returned;
  };
  // The in-parameters are those of Start in every case, even for Pause, because the frame must
  // refuse these calls before the parameters matter. The exception is the missing TestName, which
  // is noticed when the method reads it.
  const Case failures[] = {
      {"unknown method", "CKWO_TestManager", "Explode", true, true, WBEM_E_NOT_SUPPORTED},
      {"other class", "CKWO_TestInfo", "Start", true, true, WBEM_E_NOT_SUPPORTED},
      {"no sink", "CKWO_TestManager", "Start", true, false, WBEM_E_INVALID_PARAMETER},
      {"missing in-parameter", "CKWO_TestManager", "Start", false, true, WBEM_E_INVALID_PARAMETER},
      {"instance method on the class", "CKWO_TestManager", "Pause", true, true,
       WBEM_E_INVALID_OBJECT_PATH},
      {"instance nobody has", "CKWO_TestManager.ID=7", "Pause", true, true, WBEM_E_NOT_FOUND},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    Result r = Exec(c.path, c.method, StartParameters(c.with_name).Get(), c.with_sink);
    EXPECT_EQ(r.returned, c.returned);
    EXPECT_TRUE(r.statuses.empty()) << "a failed method sends no status";
    EXPECT_TRUE(r.objects.empty());
  }
  // The one call is the successful start from above.
  EXPECT_EQ(Calls().size(), 1u) << "no failure reached the handler";
}

TEST_F(SubproviderFrameTest, ExecMethodAsync_InstanceNotYetCachedRefillsOnce) {
  Init();
  handler_.rows = {{0x100, "Dravik"}};
  ASSERT_EQ(Enumerate().objects.size(), 1u);
  // The handler knows this row but the cache does not yet: 0x300 is the 768 asked for below. The
  // miss must cause exactly one refill, after which the row is found.
  handler_.rows.push_back({0x300, "Platvo"});
  int fills = Fills();
  Result pause = Exec("CKWO_TestManager.ID=768", "Pause");
  EXPECT_EQ(pause.returned, WBEM_S_NO_ERROR);
  EXPECT_EQ(pause.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_EQ(Calls(), std::vector<std::string>{"Pause(Platvo)"});
  EXPECT_EQ(Fills(), fills + 1);
  // A cached one needs no refill; a class method needs no instance.
  EXPECT_EQ(Exec("CKWO_TestManager.ID=256", "Pause").returned, WBEM_S_NO_ERROR);
  EXPECT_EQ(Exec("CKWO_TestManager", "Cleanup").returned, WBEM_S_NO_ERROR);
  EXPECT_EQ(Fills(), fills + 1);
  // The class path names no instance, but the cache is not empty, so the method is handed its
  // first row without a further fill.
  EXPECT_EQ(Calls().back(), "Cleanup(first)");
}

TEST_F(SubproviderFrameTest, ExecMethodAsync_InstanceSurvivesARefillDuringTheCall) {
  Init();
  handler_.rows = {{0x100, "Dravik"}};
  ASSERT_EQ(Enumerate().objects.size(), 1u);
  // While the method runs with its instance, another call drops and refills the cache.
  handler_.during_pause = [this] {
    {
      std::lock_guard lock(handler_.mutex);
      handler_.rows = {{0x500, "Rotavo"}};
    }
    // The enumeration has to come from another thread while this one is inside the method. It
    // returns its one row only if the frame holds no area lock across the method; otherwise it
    // would be shut out.
    std::thread other([this] { EXPECT_EQ(Enumerate().objects.size(), 1u); });
    other.join();
  };
  EXPECT_EQ(Exec("CKWO_TestManager.ID=256", "Pause").returned, WBEM_S_NO_ERROR);
  // The cache now holds only "Rotavo", so the old name proves that the method kept working with
  // the instance it was given.
  EXPECT_EQ(Calls(), std::vector<std::string>{"Pause(Dravik)"});
}

// Two threads enumerate while two others call a method. An enumeration that caught the cache half
// filled would return fewer than two rows, and a lookup in that moment would miss ID 512.
TEST_F(SubproviderFrameTest, ConcurrentMethodsAndRefills) {
  Init();
  handler_.rows = {{0x100, "Dravik"}, {0x200, "Numbrel"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Enumerate().objects.size(), 2u);
    });
    threads.emplace_back([this] {
      for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Exec("CKWO_TestManager.ID=512", "Pause").returned, WBEM_S_NO_ERROR);
    });
  }
  for (std::thread& t : threads)
    t.join();
  // Two threads with 20 calls each; none may be lost or run twice.
  EXPECT_EQ(Calls().size(), 40u);
}

// While someone else holds the area mutex, calls give up after the 50 ms set here and fail in
// their usual ways: an enumeration as failed, a lookup as not found.
TEST_F(SubproviderFrameTest, AreaMutexTimeOut_SkipsTheWork) {
  Init();
  handler_.rows = {{0x100, "Dravik"}};
  SetMutexTimeout(50);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // The mutex is held by a thread of its own, so the calls made on the test's thread meet a
  // foreign owner. The same thread locks and unlocks it.
  std::thread holder([&] {
    CCGlobalMutex mutex("FrameTest");
    ASSERT_TRUE(mutex.Lock());
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    mutex.Unlock();
  });
  {
    std::unique_lock lock(m);
    // Waits until the mutex is really taken. The flag is checked under the lock, so a notification
    // sent before this wait began is not missed.
    cv.wait(lock, [&] { return held; });
  }
  EXPECT_EQ(Enumerate().statuses, std::vector<HRESULT>{WBEM_E_FAILED});
  EXPECT_EQ(Get("CKWO_TestManager.ID=256").statuses, std::vector<HRESULT>{WBEM_E_NOT_FOUND});
  // The bridge must not be asked for data without the mutex.
  EXPECT_EQ(Fills(), 0);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // Once the mutex is free the frame works again; the time-out leaves no lasting state.
  EXPECT_EQ(Enumerate().objects.size(), 1u);
}

}  // namespace
}  // namespace subproviders_test
