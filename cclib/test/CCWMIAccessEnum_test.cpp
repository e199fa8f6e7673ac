// CCWMIAccess: queries and class enumerations with their end and their time-out, the
// association walk over the single-test records, and reading, creating and writing instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "CCWMIAccess_fakes.h"
#include "CCWMIAccess_fixture.h"
#include "cclib/CCWMIAccess.h"

namespace cclib_wmi_test {
namespace {

using platform::com::ComPtr;
using platform::com::ComVariant;
using platform::wmi::Value;

// A value of another type gives -1, an ID that no test here stores. A failed read is recorded but
// does not stop the caller, so a walk goes on to its end.
LONG IntProperty(CCWMIAccess& access, const char* name) {
  ComVariant value;
  EXPECT_EQ(access.GetProperty(name, &value), S_OK) << name;
  return value.vt == VT_I4 ? value.lVal : -1;
}

std::string TextProperty(CCWMIAccess& access, const char* name) {
  ComVariant value;
  EXPECT_EQ(access.GetProperty(name, &value), S_OK) << name;
  return value.vt == VT_BSTR ? platform::com::Utf8FromBstr(value.bstrVal) : std::string();
}

class CCWMIAccessEnumTest : public CCWMIAccessTest {
 protected:
  // The base class's SetUp has to be called by hand, since googletest calls just the most derived
  // one. It comes first, so that the schemas are compiled on a fixture that is already set up.
  void SetUp() override {
    CCWMIAccessTest::SetUp();
    CompileSchemas();
  }
};

TEST_F(CCWMIAccessEnumTest, QueryAndClassEnumeration_WalkToTheEnd) {
  // Stored out of order, so that no case can lean on the order of creation. The ID also serves as
  // the Level, which is why "Level > 1" selects 2 and 3.
  for (int id : {3, 1, 2})
    PutItem(id, ("item" + std::to_string(id)).c_str(), Value::Signed(id));
  struct Case {
    const char* what;
    std::function<HRESULT(CCWMIAccess&)> start;
    std::set<LONG> ids;
  };
  const Case cases[] = {
      {"instances", [](CCWMIAccess& a) { return a.GetClassInstances("CCTest_Item"); }, {1, 2, 3}},
      {"query",
       [](CCWMIAccess& a) { return a.ExecuteQuery("SELECT * FROM CCTest_Item WHERE Level > 1"); },
       {2, 3}},
      {"query in other case",
       [](CCWMIAccess& a) { return a.ExecuteQuery("select ID from cctest_item where ID = 1"); },
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CCWMIAccess access;
    ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
    ASSERT_EQ(c.start(access), S_OK);
    // A set, because the order of the instances is not part of the contract checked here.
    std::set<LONG> seen;
    HRESULT hr = S_OK;
    // The starting call has already made the first instance current, so the loop reads before it
    // steps. The guard ends it after 10 rounds if the end never comes; hr is then still S_OK and
    // the check below fails.
    for (int guard = 0; hr == S_OK && guard < 10; ++guard) {
      seen.insert(IntProperty(access, "ID"));
      hr = access.GetNextWMIInstanceInEnumerator();
    }
    EXPECT_EQ(hr, WBEM_E_NOT_AVAILABLE);
    EXPECT_EQ(seen, c.ids);
    IWbemClassObject* current = nullptr;
    EXPECT_EQ(access.ReturnInstanceObject(&current), WBEM_E_NOT_AVAILABLE);
    // The same enumerator from its start again.
    ASSERT_EQ(access.ResetInstanceEnumerator(), S_OK);
    // The reset makes an instance current again without a further step. Which one comes first is
    // left open, so its ID just has to be among the expected ones.
    EXPECT_TRUE(c.ids.count(IntProperty(access, "ID")));
  }
}

TEST_F(CCWMIAccessEnumTest, EmptyResults_NotAvailableWithoutCurrentObject) {
  PutItem(1, "one", Value::Signed(1));
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  // Makes an object current first. The null pointer after the empty query then shows that the
  // query let go of the old object, rather than that there never was one.
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
  EXPECT_EQ(access.ExecuteQuery("SELECT * FROM CCTest_Item WHERE ID = 9"), WBEM_E_NOT_AVAILABLE);
  EXPECT_EQ(static_cast<IWbemClassObject*>(access), nullptr);
  EXPECT_EQ(access.GetNextWMIInstanceInEnumerator(), WBEM_E_NOT_AVAILABLE);
  CCWMIAccess qevv1;
  ASSERT_EQ(qevv1.ConnectToNamespace(kQevv1, 0, nullptr), S_OK);
  EXPECT_EQ(qevv1.GetClassInstances("CKwo_SingleTest"), WBEM_E_NOT_AVAILABLE);
  EXPECT_EQ(static_cast<IWbemClassObject*>(qevv1), nullptr);
  // Failures of the call itself are its own.
  EXPECT_EQ(access.GetClassInstances("CCTest_Nothing"), WBEM_E_INVALID_CLASS);
  // A malformed query must fail, and with a code other than WBEM_E_NOT_AVAILABLE. A caller could
  // otherwise take it for a query without results.
  EXPECT_TRUE(FAILED(access.ExecuteQuery("SELEKT nothing")));
  EXPECT_NE(access.ExecuteQuery("SELEKT nothing"), WBEM_E_NOT_AVAILABLE);
}

TEST_F(CCWMIAccessEnumTest, EnumeratorTimeOut_IsNoEndOfData) {
  for (int id : {1, 2})
    PutItem(id, "item", Value::Signed(id));
  // Shared with the fake services, so the test can change their behaviour between two calls.
  auto script = std::make_shared<ServicesScript>();
  ComPtr<IWbemServices> services;
  ASSERT_EQ(MakeFakeServices(RealServices(kTestNamespace).Get(), script, &services), S_OK);
  CCWMIAccess access(CCLibRevision::kNewer);
  // Detach gives up the ComPtr's reference without releasing it, so the smart pointer does not
  // release the services a second time at the end of the test.
  ASSERT_EQ(access.AttachNamespace(services.Detach()), S_OK);
  ASSERT_EQ(access.SetTimeOut(100), S_OK);

  // Lets one fetch stall and is set again before each expected time-out. A time-out must cost no
  // instance: with two items stored, the calls give time-out, first item, time-out, second item,
  // end.
  script->stalled_nexts = 1;
  EXPECT_EQ(access.GetClassInstances("CCTest_Item"), WBEM_E_TIMED_OUT);
  EXPECT_EQ(static_cast<IWbemClassObject*>(access), nullptr);
  // The enumeration goes on once the answer is there.
  EXPECT_EQ(access.GetNextWMIInstanceInEnumerator(), S_OK);
  script->stalled_nexts = 1;
  EXPECT_EQ(access.GetNextWMIInstanceInEnumerator(), WBEM_E_TIMED_OUT);
  EXPECT_EQ(access.GetNextWMIInstanceInEnumerator(), S_OK);
  EXPECT_EQ(access.GetNextWMIInstanceInEnumerator(), WBEM_E_NOT_AVAILABLE);

  script->stalled_nexts = 1;
  EXPECT_EQ(access.ExecuteQuery("SELECT * FROM CCTest_Item"), WBEM_E_TIMED_OUT);
}

class CCWMIAccessAssociationTest : public CCWMIAccessEnumTest {
 protected:
  // Results of the walk: the IDs of the associated instances in walk order.
  std::vector<LONG> Walk(CCWMIAccess& access, HRESULT* end) {
    std::vector<LONG> ids;
    // Two loops on one object: GetNextWMIInstanceInEnumerator steps through the results of one
    // source, GetNextAssociatedClassInstances moves to the next source that has results. For the
    // links 1-10, 3-30 and 3-31 the first round collects 10, the second 30 and 31. The guard
    // counts sources, not instances.
    HRESULT hr = access.GetAssociatedClassInstances("CKwo_SingleTest", "CKwo_SingleTestResult");
    for (int guard = 0; hr == S_OK && guard < 20; ++guard) {
      // S_OK from either outer call means that a result is already current, so it is read before
      // the first step.
      do {
        ids.push_back(IntProperty(access, "ID"));
      } while (access.GetNextWMIInstanceInEnumerator() == S_OK);
      hr = access.GetNextAssociatedClassInstances();
    }
    *end = hr;
    return ids;
  }
};

// The field what also becomes the test's name, so it may hold just letters, digits and
// underscores. The field expected must be in ascending order, because the collected IDs are sorted
// before they are compared.
struct WalkCase {
  const char* what;
  std::vector<int> tests;
  std::vector<std::pair<int, int>> links;  // test, result
  std::vector<LONG> expected;
};

// Named in test listings by its case name.
void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.what;
}

// The fixture already descends from the googletest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class CCWMIAccessWalkTest : public CCWMIAccessAssociationTest,
                            public testing::WithParamInterface<WalkCase> {};

TEST_P(CCWMIAccessWalkTest, Walk_PassesOverSourcesWithoutAssociations) {
  const WalkCase& c = GetParam();
  for (int test : c.tests)
    PutSingleTest(test, "Dravik", 2);
  for (const auto& [test, result] : c.links) {
    PutSingleTestResult(result, "Dravik", 1);
    LinkTestToResult(test, result);
  }
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kQevv1, 0, nullptr), S_OK);
  HRESULT end = S_OK;
  std::vector<LONG> ids = Walk(access, &end);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, c.expected);
  // The code is the same with and without results. If nothing is linked, it comes from the
  // starting call itself, and no walk is left behind: the next step then gives WBEM_E_UNEXPECTED,
  // as it does on an object that never started one.
  EXPECT_EQ(end, WBEM_E_NOT_AVAILABLE);
  // After its end the walk has nothing to go on with.
  EXPECT_EQ(access.GetNextAssociatedClassInstances(),
            c.expected.empty() ? WBEM_E_UNEXPECTED : WBEM_E_NOT_AVAILABLE);
}

// The sources without a link stand in the middle, at both ends and everywhere, since passing over
// them takes place in the starting call as well as in the later steps.
INSTANTIATE_TEST_SUITE_P(
    Sources, CCWMIAccessWalkTest,
    testing::Values(WalkCase{"EveryOneLinked", {1, 2}, {{1, 10}, {2, 20}}, {10, 20}},
                    WalkCase{
                        "MiddleOneWithout", {1, 2, 3}, {{1, 10}, {3, 30}, {3, 31}}, {10, 30, 31}},
                    WalkCase{"FirstAndLastWithout", {1, 2, 3}, {{2, 20}}, {20}},
                    WalkCase{"NoneLinked", {1, 2}, {}, {}}, WalkCase{"NoSources", {}, {}, {}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.what); });

TEST_F(CCWMIAccessAssociationTest, Walk_Preconditions) {
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kQevv1, 0, nullptr), S_OK);
  EXPECT_EQ(access.GetNextAssociatedClassInstances(), WBEM_E_UNEXPECTED);
  EXPECT_EQ(access.GetAssociatedClassInstances("CKwo_NoSuchClass", "CKwo_SingleTestResult"),
            WBEM_E_INVALID_CLASS);
  // A start that fails leaves no walk to continue, so the answer is the same as before the first
  // start.
  EXPECT_EQ(access.GetNextAssociatedClassInstances(), WBEM_E_UNEXPECTED);
}

TEST_F(CCWMIAccessEnumTest, GetObject_InstanceOrClass_MissingLeavesNone) {
  PutItem(7, "seven", Value::Signed(2));
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=7"), S_OK);
  EXPECT_EQ(TextProperty(access, "Name"), "seven");
  EXPECT_EQ(TextProperty(access, "__CLASS"), "CCTest_Item");
  // A path without a key names the class itself, and upper and lower case do not matter.
  ASSERT_EQ(access.GetObject("cctest_item"), S_OK);
  EXPECT_EQ(IntProperty(access, "__GENUS"), WBEM_GENUS_CLASS);
  EXPECT_EQ(access.GetObject("CCTest_Item.ID=8"), WBEM_E_NOT_FOUND);
  EXPECT_EQ(static_cast<IWbemClassObject*>(access), nullptr);
  // A missing class is WBEM_E_NOT_FOUND here, but WBEM_E_INVALID_CLASS when its instances are
  // enumerated.
  EXPECT_EQ(access.GetObject("CCTest_Nothing"), WBEM_E_NOT_FOUND);
}

TEST_F(CCWMIAccessEnumTest, NewInstanceAndPutInstance_StoreIt) {
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(access.NewInstance("CCTest_Item"), S_OK);
  ComVariant id(static_cast<LONG>(11)), name(L"made here");
  ASSERT_EQ(access.SetProperty("ID", &id), S_OK);
  ASSERT_EQ(access.SetProperty("Name", &name), S_OK);
  // The refused property does no harm to the new instance: the put that follows stores the ID and
  // the name set before.
  EXPECT_EQ(access.SetProperty("NoSuchProperty", &name), WBEM_E_NOT_FOUND);
  ASSERT_EQ(access.PutInstance(0), S_OK);
  EXPECT_EQ(StoredValue(kTestNamespace, "CCTest_Item.ID=11", "Name"), Value::String("made here"));
  // The instance is still current after the first put. With WBEM_FLAG_CREATE_ONLY its key 11 now
  // collides with the stored copy.
  EXPECT_EQ(access.PutInstance(WBEM_FLAG_CREATE_ONLY), WBEM_E_ALREADY_EXISTS);
  EXPECT_EQ(access.NewInstance("CCTest_Nothing"), WBEM_E_NOT_FOUND);
  EXPECT_EQ(static_cast<IWbemClassObject*>(access), nullptr);

  // An instance without services cannot be put.
  ComPtr<IWbemServices> services = RealServices(kTestNamespace);
  ComPtr<IWbemClassObject> cls, instance;
  ASSERT_EQ(services->GetObject(platform::com::ComBstr::FromUtf8("CCTest_Item"), 0, nullptr, &cls,
                                nullptr),
            S_OK);
  ASSERT_EQ(cls->SpawnInstance(0, &instance), S_OK);
  // Holds an instance but was never connected. Attaching works without services; the put is what
  // needs them.
  CCWMIAccess unconnected;
  ASSERT_EQ(unconnected.AttachInstanceObject(instance.Detach()), S_OK);
  EXPECT_EQ(unconnected.PutInstance(0), WBEM_E_UNEXPECTED);
}

TEST_F(CCWMIAccessEnumTest, PutInstance_AfterAConnectWithALocaleAsksForAmendedQualifiers) {
  auto script = std::make_shared<ServicesScript>();
  LocatorRecorder recorder(script);
  ASSERT_EQ(recorder.status(), S_OK);
  // The cast gives both entries the type const char*. With a bare nullptr the type of the list
  // could not be deduced. The order of the two matters, since the recorded flags are compared in
  // it.
  for (const char* locale : {static_cast<const char*>(nullptr), "MS_407"}) {
    CCWMIAccess access;
    ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, locale), S_OK);
    ASSERT_EQ(access.NewInstance("CCTest_Item"), S_OK);
    ComVariant id(static_cast<LONG>(12));
    ASSERT_EQ(access.SetProperty("ID", &id), S_OK);
    // The caller passes the same flag in both rounds, so the difference found below is added by
    // the object itself after a connect with a locale.
    EXPECT_EQ(access.PutInstance(WBEM_FLAG_CREATE_OR_UPDATE), S_OK);
  }
  std::lock_guard<std::mutex> lock(script->mutex);
  EXPECT_EQ(script->put_flags,
            (std::vector<LONG>{WBEM_FLAG_CREATE_OR_UPDATE,
                               WBEM_FLAG_CREATE_OR_UPDATE | WBEM_FLAG_USE_AMENDED_QUALIFIERS}));
}

}  // namespace
}  // namespace cclib_wmi_test
