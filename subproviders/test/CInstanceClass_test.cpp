// The attribute map of an instance and the key lookup of the cache.
#include <gtest/gtest.h>

#include <memory>

#include "frame_fixture.h"
#include "platform/com/bstr.h"
#include "platform/text.h"
#include "subproviders/CInstanceCache.h"
#include "subproviders/CInstanceClass.h"

namespace subproviders_test {
namespace {

using platform::com::ComBstr;
using platform::com::ComVariant;
using subproviders::AreaNames;
using subproviders::CInstanceCache;
using subproviders::CInstanceClass;
using subproviders::PropertyType;

// Differs from kReplacing only in the eighth field. With false, a second value for a property that
// already holds one is refused; with true, it takes the place of the first.
constexpr AreaNames kRefusing = {"MapTest",
                                 "CKWO_TestManager",
                                 "CMapTestImpl",
                                 "CMapTestModule",
                                 "CMapTestClass",
                                 "CMapTestCache",
                                 "CMapTestProvider",
                                 false,
                                 false};
constexpr AreaNames kReplacing = {"MapTest",
                                  "CKWO_TestManager",
                                  "CMapTestImpl",
                                  "CMapTestModule",
                                  "CMapTestClass",
                                  "CMapTestCache",
                                  "CMapTestProvider",
                                  true,
                                  false};

// Deliberately not in name order, so a walk that comes out sorted cannot merely be repeating this
// table.
constexpr PropertyType kRowTypes[] = {{"TestName", VT_BSTR}, {"ID", VT_I4},   {"Mode", VT_I2},
                                   {"Flag", VT_UI1},      {"On", VT_BOOL}, {"Code", VT_BSTR}};

// Binds the typed adders of the base to fixed property names. Flag has no adder here; a test that
// needs it passes a Byte variant to AddWMIAttribute.
class TypedRow : public CInstanceClass {
 public:
  explicit TypedRow(const AreaNames& names) : CInstanceClass(names, kRowTypes) {}
  BOOL AddTestName(const char* text) { return AddText("TestName", text); }
  BOOL AddID(LONG id) { return AddLong("ID", id); }
  BOOL AddMode(SHORT mode) { return AddShort("Mode", mode); }
  BOOL AddOn(BOOL on) { return AddBool("On", on); }
  BOOL AddCode(const wchar_t* text) { return AddWideText("Code", text); }
};

ComVariant Long(LONG v) {
  return ComVariant(v);
}
// The type tag and the matching union member are set by hand, because the tests depend on the
// exact type: a VT_I2 value is refused for a VT_I4 property even when the number would fit.
ComVariant Short(SHORT v) {
  ComVariant value;
  value.vt = VT_I2;
  value.iVal = v;
  return value;
}
ComVariant Byte(BYTE v) {
  ComVariant value;
  value.vt = VT_UI1;
  value.bVal = v;
  return value;
}
ComVariant Text(const wchar_t* text) {
  return ComVariant(text);
}

// The results are 0 for stored, 1 for a name the type table lacks, 2 for a value of another type
// than the table gives, and 3 for a second value where the first one is kept.
TEST(SubproviderMapTest, AddWMIAttribute_ResultsByNameTypeAndHeldValue) {
  struct Case {
    const char* what;
    const AreaNames* names;
    const char* name;
    ComVariant first;
    ComVariant second;
    int expected;
    // Zero means that nothing is stored under ID, so a case cannot expect a stored zero.
    LONG kept;
  };
  const Case cases[] = {
      {"stored", &kRefusing, "ID", Long(5), ComVariant(), 0, 5},
      {"unknown property", &kRefusing, "Nope", Long(5), ComVariant(), 1, 0},
      {"I2 for an I4 property", &kRefusing, "ID", Short(5), ComVariant(), 2, 0},
      {"second value refused", &kRefusing, "ID", Long(5), Long(6), 3, 5},
      {"second value replaces", &kReplacing, "ID", Long(5), Long(6), 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypedRow row(*c.names);
    // AddWMIAttribute takes a pointer to a variant it may change, and the cases are const, so it
    // gets a copy.
    ComVariant first = c.first;
    int result = row.AddWMIAttribute(c.name, &first);
    // An empty second variant marks a case with one add. Otherwise the first add must have
    // succeeded, or the second would not meet a held value.
    if (c.second.vt != VT_EMPTY) {
      ASSERT_EQ(result, 0);
      ComVariant second = c.second;
      result = row.AddWMIAttribute(c.name, &second);
      if (result == 3) {
        EXPECT_EQ(second.vt, VT_I4) << "a refused value is left to its owner";
      }
    }
    EXPECT_EQ(result, c.expected);
    LONG id = 0;
    bool stored = row.GetLong("ID", &id);
    EXPECT_EQ(stored, c.kept != 0);
    if (stored) {
      EXPECT_EQ(id, c.kept);
    }
  }
}

// The properties are added in another order than they come out. Flag is never set and so is absent
// from the walk.
TEST(SubproviderMapTest, GetNextMapElement_WalksInByteOrderOfNames) {
  TypedRow row(kRefusing);
  ASSERT_TRUE(row.AddTestName("memtest"));
  ASSERT_TRUE(row.AddOn(TRUE));
  ASSERT_TRUE(row.AddID(7));
  ASSERT_TRUE(row.AddMode(-2));
  ASSERT_TRUE(row.AddCode(L"Zürich"));
  std::vector<std::string> names;
  // TRUE asks for the first element. The walk sets it to FALSE and continues from there, so it has
  // to be set again before another walk.
  BOOL start = TRUE;
  std::string name;
  ComVariant value;
  while (row.GetNextMapElement(&start, &name, &value)) {
    names.push_back(name);
    // Frees a string received in this round before the same variant is handed in again.
    value.Clear();
  }
  EXPECT_EQ(start, FALSE);
  EXPECT_EQ(names, (std::vector<std::string>{"Code", "ID", "Mode", "On", "TestName"}));
  // The last element was "TestName", so an empty name shows that the call which ended the walk
  // cleared it.
  EXPECT_TRUE(name.empty());

  ComVariant on;
  ASSERT_TRUE(row.FindMapElement("On", &on));
  EXPECT_EQ(on.vt, VT_BOOL);
  // AddBool was given TRUE, which is 1; the variant must hold VARIANT_TRUE, which is -1.
  EXPECT_EQ(on.boolVal, VARIANT_TRUE);
  ComVariant mode;
  ASSERT_TRUE(row.FindMapElement("Mode", &mode));
  EXPECT_EQ(mode.iVal, -2);
  std::string code;
  ASSERT_TRUE(row.GetText("Code", &code));
  EXPECT_EQ(code, "Zürich");
  // A lookup that misses must leave the caller's variant as it was, hence the recognisable 42.
  ComVariant untouched = Long(42);
  EXPECT_FALSE(row.FindMapElement("Flag", &untouched));
  EXPECT_EQ(untouched.lVal, 42);
}

class SubproviderCacheTest : public ComMachineTest {
 protected:
  SubproviderCacheTest() : cache_(kRefusing) {}

  void AddRow(LONG id, const char* name, SHORT mode = 0) {
    auto row = std::make_shared<TypedRow>(kRefusing);
    row->AddID(id);
    row->AddTestName(name);
    row->AddMode(mode);
    cache_.FillCache(row);
  }
  // Returns -1 both when nothing is found and when the instance has no ID, so rows looked up
  // through this need other ids.
  LONG FoundId(const char* path, bool* has_keys = nullptr) {
    ComBstr text = ComBstr::FromUtf8(path);
    std::shared_ptr<CInstanceClass> found = cache_.FindInstance(text, has_keys);
    LONG id = 0;
    if (!found || !found->GetLong("ID", &id))
      return -1;
    return id;
  }

  CInstanceCache cache_;
};

TEST_F(SubproviderCacheTest, FindInstance_ByKeysOfThePath) {
  AddRow(5, "alpha", -1);
  AddRow(9, "Beta");
  AddRow(9, "second nine");
  struct Case {
    const char* path;
    LONG id;
    bool has_keys;
  };
  // Class names match in any case, string values only in the exact case, and a quoted "5" does not
  // match a numeric ID. Several keys must hold for one and the same row: ID 9 and "alpha" both
  // exist, but in different rows. Without keys the first row is found; a path that cannot be
  // parsed finds nothing and reports no keys.
  const Case cases[] = {
      {"CKWO_TestManager.ID=9", 9, true},
      {"ckwo_testmanager.ID=5", 5, true},
      {"CKWO_TestManager.ID=4", -1, true},
      {"CKWO_TestManager", 5, false},
      {"CKWO_TestManager.ID=\"5\"", -1, true},
      {"CKWO_TestManager.TestName=\"Beta\"", 9, true},
      {"CKWO_TestManager.TestName=\"beta\"", -1, true},
      {"CKWO_TestManager.TestName=5", -1, true},
      {"CKWO_TestManager.Mode=-1", 5, true},
      {"CKWO_TestManager.ID=9,TestName=\"alpha\"", -1, true},
      {"CKWO_TestManager.Missing=9", -1, true},
      {"not a path ==", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as the opposite of the expected value, so the check fails if FindInstance does not
    // write it.
    bool has_keys = !c.has_keys;
    EXPECT_EQ(FoundId(c.path, &has_keys), c.id);
    EXPECT_EQ(has_keys, c.has_keys);
  }
}

TEST_F(SubproviderCacheTest, FindInstance_EmptyCacheFindsNothing) {
  EXPECT_EQ(cache_.GetInstanceCount(), 0);
  EXPECT_EQ(FoundId("CKWO_TestManager"), -1);
  EXPECT_EQ(FoundId("CKWO_TestManager.ID=1"), -1);
}

TEST_F(SubproviderCacheTest, CompareKeys_ByStoredType) {
  auto row = std::make_shared<TypedRow>(kRefusing);
  row->AddID(-3);
  row->AddMode(-3);
  row->AddTestName("Name");
  ComVariant flag = Byte(200);
  ASSERT_EQ(row->AddWMIAttribute("Flag", &flag), 0);
  row->AddOn(TRUE);
  struct Case {
    const wchar_t* key;
    ComVariant value;
    BOOL match;
  };
  // Numbers are compared without narrowing: 65533 cut to 16 bits would be -3 and would wrongly
  // match Mode. Flag is unsigned, so 200 matches rather than -56. A boolean is matched by no
  // number, not even by -1, the value VARIANT_TRUE has. Code is known to the type table but not
  // set in this row, so it matches nothing.
  const Case cases[] = {
      {L"ID", Long(-3), TRUE},
      {L"ID", Long(3), FALSE},
      {L"ID", Text(L"-3"), FALSE},
      {L"Mode", Long(-3), TRUE},
      {L"Mode", Long(65533), FALSE},
      {L"Flag", Long(200), TRUE},
      {L"TestName", Text(L"Name"), TRUE},
      {L"TestName", Text(L"NAME"), FALSE},
      {L"TestName", Long(0), FALSE},
      {L"On", Long(-1), FALSE},
      {L"Code", Text(L"x"), FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.key));
    EXPECT_EQ(cache_.CompareKeys(c.key, c.value, 0, *row), c.match);
  }
}

// Between BeginRefill and EndRefill the cache keeps two sets apart. Invalidate, FillCache and
// GetInstanceCount work on the new one, while Instances and FindInstance go on with the last
// complete one until EndRefill puts the new set in its place.
TEST_F(SubproviderCacheTest, Refill_IsSeenByLookupsAllAtOnce) {
  AddRow(1, "old");
  AddRow(2, "old too");
  cache_.BeginRefill();
  cache_.Invalidate();
  AddRow(3, "new");
  EXPECT_EQ(cache_.GetInstanceCount(), 1) << "the fill in progress";
  EXPECT_EQ(cache_.Instances().size(), 2u) << "lookups see the last complete fill";
  EXPECT_EQ(FoundId("CKWO_TestManager.ID=2"), 2);
  EXPECT_EQ(FoundId("CKWO_TestManager.ID=3"), -1);
  cache_.EndRefill();
  EXPECT_EQ(FoundId("CKWO_TestManager.ID=2"), -1);
  EXPECT_EQ(FoundId("CKWO_TestManager.ID=3"), 3);
}

TEST_F(SubproviderCacheTest, FoundInstanceOutlivesInvalidate) {
  AddRow(1, "kept");
  ComBstr path = ComBstr::FromUtf8("CKWO_TestManager.ID=1");
  // The shared pointer keeps the row alive on its own, so dropping the cache must not affect a
  // caller that is still using what it found.
  std::shared_ptr<CInstanceClass> held = cache_.FindInstance(path);
  ASSERT_TRUE(held);
  cache_.Invalidate();
  EXPECT_EQ(cache_.GetInstanceCount(), 0);
  std::string name;
  ASSERT_TRUE(held->GetText("TestName", &name));
  EXPECT_EQ(name, "kept");
}

}  // namespace
}  // namespace subproviders_test
