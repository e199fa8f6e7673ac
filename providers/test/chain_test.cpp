// Each class of root\QEVV1 through the whole chain: a client of the real wmid, the provider
// (MuVell in the provider host, MuGant, MuTrop and WeBorq as local servers), the subprovider,
// the handler or the test handler service with the fake test program; the client's context
// choosing the subprovider; one subprovider per context while two clients race.
#include <gtest/gtest.h>

#include <thread>

#include "chain_fixture.h"
#include "frame_fixture.h"
#include "module_fixture.h"
#include "platform/com/runtime.h"

namespace providers_test {
namespace {

using platform::com::ComPtr;
using subproviders_test::IntOf;
using subproviders_test::Short;
using subproviders_test::Text;
using subproviders_test::TextOf;
using Objects = std::vector<ComPtr<IWbemClassObject>>;

// One ID runs through the whole test: Start returns it, the listing must show it again, and the
// later object paths name it in decimal.
TEST_F(ProviderChainTest, TestManager_StartsListsAndStopsThroughTheService) {
  auto ctx = Context();
  ComPtr<IWbemClassObject> out;
  // Start goes to the class path, since no instance exists yet to name. Pause, Resume and Stop
  // further down go to an instance path with its key.
  ASSERT_EQ(Call("CKWO_TestManager", "Start",
                 {{"TestName", Text("FakeTest")},
                  {"CommandLine", Text("--life-ms=30000")},
                  {"Mode", Short(0)}},
                 ctx.Get(), &out),
            WBEM_S_NO_ERROR);
  // A COM boolean that is true has the value -1, so the comparison is with VARIANT_TRUE and not
  // with 1.
  EXPECT_EQ(IntOf(out.Get(), "ReturnValue"), VARIANT_TRUE);
  LONG id = IntOf(out.Get(), "ID");
  // 0x100 is 256, the key written out in the path "CKWO_TestManager.ID=256" below; the two must
  // change together.
  EXPECT_EQ(id, 0x100);

  Objects managed;
  ASSERT_EQ(Instances("CKWO_TestManager", ctx.Get(), &managed), WBEM_S_NO_ERROR);
  ASSERT_EQ(managed.size(), 1u);
  EXPECT_EQ(TextOf(managed[0].Get(), "TestName"), "FakeTest");
  EXPECT_EQ(TextOf(managed[0].Get(), "CommandLine"), "--life-ms=30000");
  EXPECT_EQ(IntOf(managed[0].Get(), "ID"), id);

  // Stop has to come last, because the other two calls act on the test while it is still managed.
  for (const char* method : {"Pause", "Resume", "Stop"}) {
    // The previous method's result is dropped first, so an old ReturnValue cannot satisfy the
    // check for this one.
    out.Reset();
    ASSERT_EQ(Call("CKWO_TestManager.ID=256", method, {}, ctx.Get(), &out), WBEM_S_NO_ERROR)
        << method;
    EXPECT_EQ(IntOf(out.Get(), "ReturnValue"), VARIANT_TRUE) << method;
  }
  out.Reset();
  // 4096 is 0x1000, an ID that Start did not hand out here. The call itself must fail, rather than
  // succeed with a false ReturnValue.
  EXPECT_EQ(Call("CKWO_TestManager.ID=4096", "Stop", {}, ctx.Get(), &out), WBEM_E_NOT_FOUND)
      << "a test the service does not have";
}

// The rows come from stored instances, with no test program started: state 2 together with a
// result of 0 must read as a progress of 40.
TEST_F(ProviderChainTest, TestInfo_RowsOfTheSingleTestInstances) {
  PutSingleTest(0x100, "MemTest", 2);
  PutResult(1, 0x100, "MemTest", 0);
  Objects rows;
  ASSERT_EQ(Instances("CKWO_TestInfo", Context().Get(), &rows), WBEM_S_NO_ERROR);
  ASSERT_FALSE(rows.empty());
  bool found = false;
  for (const auto& row : rows) {
    // Rows for other tests are allowed, so the test searches by name instead of relying on a count
    // or a position.
    if (TextOf(row.Get(), "TestName") == "MemTest") {
      found = true;
      EXPECT_EQ(IntOf(row.Get(), "Progress"), 40);
    }
  }
  EXPECT_TRUE(found);
}

// Two phases on one machine. The listing without stored results has to come first, because the
// instances put afterwards stay for the rest of the test.
TEST_F(ProviderChainTest, TestSuite_ResultOfTheLastRun) {
  Objects suite;
  ASSERT_EQ(Instances("CKWO_TestSuite", Context().Get(), &suite), WBEM_S_NO_ERROR);
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(IntOf(suite[0].Get(), "ID"), 1);
  EXPECT_EQ(IntOf(suite[0].Get(), "Result"), 1) << "no failed result";

  // The three instances are linked by number: the error names result 1, and result 1 names test
  // 0x100. The result value 3 turns the suite's Result from 1 to 2.
  PutSingleTest(0x100, "MemTest", 5);
  PutResult(1, 0x100, "MemTest", 3);
  PutError(1, 1, "21");
  suite.clear();
  ASSERT_EQ(Instances("CKWO_TestSuite", Context().Get(), &suite), WBEM_S_NO_ERROR);
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(IntOf(suite[0].Get(), "Result"), 2);
  // Only the presence of a code is checked, not its text.
  EXPECT_FALSE(TextOf(suite[0].Get(), "YorbCode").empty());
}

TEST_F(ProviderChainTest, TestSuiteConfig_RowsAndASuiteRunThroughTheTestManager) {
  auto ctx = Context();
  Objects rows;
  ASSERT_EQ(Instances("CKWO_TestSuiteConfig", ctx.Get(), &rows), WBEM_S_NO_ERROR);
  ASSERT_FALSE(rows.empty());
  std::string config_file, suite;
  for (const auto& row : rows) {
    // The file and suite names are taken from the listing and handed back to Start, so the test
    // does not repeat what the configuration says. An empty config_file afterwards means that no
    // row matched.
    if (TextOf(row.Get(), "ToolName") == "MemoryTest" && TextOf(row.Get(), "Level") == "Quick") {
      config_file = TextOf(row.Get(), "ConfigFile");
      suite = TextOf(row.Get(), "TestSuite");
    }
  }
  ASSERT_FALSE(config_file.empty());
  EXPECT_EQ(IntOf(rows[0].Get(), "ID"), 1);

  ComPtr<IWbemClassObject> out;
  ASSERT_EQ(Call("CKWO_TestSuiteConfig", "Start",
                 {{"ConfigFile", Text(config_file.c_str())}, {"TestSuite", Text(suite.c_str())}},
                 ctx.Get(), &out),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(IntOf(out.Get(), "ReturnValue"), VARIANT_TRUE);
  // The handler's runner starts the suite's test program through CKWO_TestManager.
  EXPECT_TRUE(WaitFor([&] {
    // Start returns before the program has to be listed, so this polls. A failed listing counts as
    // "not yet" and is tried again until WaitFor's limit, 20 seconds by default.
    Objects managed;
    if (FAILED(Instances("CKWO_TestManager", ctx.Get(), &managed)))
      return false;
    for (const auto& test : managed) {
      if (TextOf(test.Get(), "TestName") == "Dravik")
        return true;
    }
    return false;
  }));
  out.Reset();
  // Asked only after the program was seen in the listing; straight after Start the answer could
  // depend on timing.
  ASSERT_EQ(Call("CKWO_TestSuiteConfig", "IsRunning", {}, ctx.Get(), &out), WBEM_S_NO_ERROR);
  EXPECT_EQ(IntOf(out.Get(), "IsRunning"), VARIANT_TRUE);
  out.Reset();
  ASSERT_EQ(Call("CKWO_TestSuiteConfig", "Stop", {}, ctx.Get(), &out), WBEM_S_NO_ERROR);
  EXPECT_EQ(IntOf(out.Get(), "ReturnValue"), VARIANT_TRUE);
}

TEST_F(ProviderChainTest, Context_FromTheClientChoosesTheSubproviderContext) {
  // The second feature needs its list before the first call that names it, as a feature without a
  // list makes the call fail.
  CopyFeatureList("QEV.Second");
  Objects rows;
  EXPECT_EQ(Instances("CKWO_TestSuite", Context("QEV.Second", "1.00", kContext).Get(), &rows),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(rows.size(), 1u);
  rows.clear();
  EXPECT_EQ(Instances("CKWO_TestSuite", EmptyContext().Get(), &rows), WBEM_S_NO_ERROR)
      << "no feature in the context: the provider's configuration file";
  EXPECT_EQ(rows.size(), 1u);
  // A feature without a feature list gives no subprovider, and the call fails.
  EXPECT_TRUE(
      FAILED(Instances("CKWO_TestSuite", Context("QEV.None", "1.00", kContext).Get(), &rows)));
  // The feature is known here but its version is not, so a matching name alone must not be enough.
  EXPECT_TRUE(
      FAILED(Instances("CKWO_TestSuite", Context(kFeature, "9.99", kContext).Get(), &rows)));
}

// Four clients, two for each feature, make five calls each. The 20 calls must construct two
// subprovider objects in all.
TEST_F(ProviderChainTest, RacingClients_OneSubproviderPerContext) {
  std::filesystem::path trace = machine_root() / "KiTrop.trc";
  // Tracing is switched on before any client runs, since the constructions counted at the end may
  // happen in the very first calls.
  TraceModule("KiTrop.dll\\1.01", trace);
  CopyFeatureList("QEV.Second");
  PutSingleTest(0x100, "MemTest", 2);
  auto client = [this](const char* feature, int* failures) {
    // COM is entered per thread, so each client does it for itself. The rows live inside the loop
    // and are released before CoUninitialize.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int i = 0; i < 5; ++i) {
      Objects rows;
      if (FAILED(Instances("CKWO_TestInfo", Context(feature, kFeatureVersion, kContext).Get(),
                           &rows))) {
        ++*failures;
      }
    }
    CoUninitialize();
  };
  // Each thread has a counter of its own, which needs no lock; they are read only after all four
  // joins.
  int failures[4] = {};
  std::thread a(client, kFeature, &failures[0]);
  std::thread b(client, "QEV.Second", &failures[1]);
  std::thread c(client, kFeature, &failures[2]);
  std::thread d(client, "QEV.Second", &failures[3]);
  a.join();
  b.join();
  c.join();
  d.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
  // One construction per feature. If two clients of the same feature both created one in the race,
  // the count would be 3 or 4.
  EXPECT_EQ(CountLines(trace, "A KiTropImpl object is being constructed."), 2);
}

}  // namespace
}  // namespace providers_test
