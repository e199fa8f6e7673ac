// CCWMIAccess: reading and writing properties, the value map with offsets, the walk over an
// object's properties, checking a stored value, and qualifiers read and written.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "CCWMIAccess_fixture.h"
#include "cclib/CCWMIAccess.h"

namespace cclib_wmi_test {
namespace {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;
using platform::wmi::Instance;
using platform::wmi::Value;

// Checks how CCWMIAccess reads, maps, verifies and qualifies WMI data in a namespace that holds
// freshly compiled test classes. A typical test stores a CCTest_Item through the fixture, connects
// an access object of its own, makes one object current and then reads through it. The property
// calls work on the object fetched last, so connecting and fetching have to come first; the class
// qualifier calls name their class and need only the connection. The tests compare the HRESULT as
// well as the variant, because a failed read has to leave the variant empty.
class CCWMIAccessPropertyTest : public CCWMIAccessTest {
 protected:
  // The base set-up has to come first, and the schemas are compiled before a test body runs, so
  // CCTest_Item already exists when the body stores its first instance.
  void SetUp() override {
    CCWMIAccessTest::SetUp();
    CompileSchemas();
  }

  // Stores one CCTest_Item under the key ID, so that a test can fetch it by a path such as
  // CCTest_Item.ID=1. Properties missing from the list are not set on the instance, and the null
  // checks on Count and Big rely on that.
  void PutItemValues(int id, const std::vector<std::pair<const char*, Value>>& values) {
    Instance item;
    item.className = "CCTest_Item";
    item.Set("ID", Value::Unsigned(static_cast<std::uint64_t>(id)));
    for (const auto& [name, value] : values)
      item.Set(name, value);
    PutObject(kTestNamespace, item);
  }
};

TEST_F(CCWMIAccessPropertyTest, GetProperty_RawValues) {
  PutItemValues(1, {{"Name", Value::String("first")},
                    {"Level", Value::Signed(2)},
                    {"Enabled", Value::Boolean(true)}});
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
  ComVariant value;
  ASSERT_EQ(access.GetProperty("Name", &value), S_OK);
  EXPECT_EQ(Text(value), "first");
  // Clear drops the string of the last read and sets the type back to VT_EMPTY, so a read that
  // wrote nothing could not pass on an old value.
  value.Clear();
  // The value was stored as "Level"; WMI matches property names without regard to case, so the
  // lower-case name has to find it too.
  ASSERT_EQ(access.GetProperty("level", &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 2);
  value.Clear();
  ASSERT_EQ(access.GetProperty("Enabled", &value), S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  value.Clear();
  // A property without a value reads as null with success.
  ASSERT_EQ(access.GetProperty("Count", &value), S_OK);
  EXPECT_EQ(value.vt, VT_NULL);
  value.Clear();
  EXPECT_EQ(access.GetProperty("NoSuchProperty", &value), WBEM_E_NOT_FOUND);

  // The callers that give the offset first, and those that pass TRUE and FALSE.
  value.Clear();
  ASSERT_EQ(access.GetProperty("Level", &value, 0, false), S_OK);
  EXPECT_EQ(value.lVal, 2);
  value.Clear();
  // FALSE is an integer and not a bool, so the call must still compile and pick a form that does
  // no mapping: the raw 2 comes back and not its text "b".
  ASSERT_EQ(access.GetProperty("Level", &value, FALSE, 0), S_OK);
  EXPECT_EQ(value.lVal, 2);
}

TEST_F(CCWMIAccessPropertyTest, MappedRead_WithoutLocale_IsIllegalAndReadsNothing) {
  PutItemValues(1, {{"Level", Value::Signed(3)}});
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
  ComVariant value;
  // The connection has no locale, so a request for mapped text is refused although 3 has an entry
  // in the map. The variant stays VT_EMPTY, so the raw 3 cannot be taken for the answer.
  EXPECT_EQ(access.GetProperty("Level", &value, true, 0), WBEM_E_ILLEGAL_OPERATION);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(access.GetProperty("Level", &value, 0, true), WBEM_E_ILLEGAL_OPERATION);
}

// One row of the mapped read test: the value stored in a property, the offset passed to the read,
// and the HRESULT and text expected back. The offset moves through the map from the entry of the
// stored value, so a negative one goes back.
struct MapCase {
  const char* name;
  const char* property;
  Value stored;
  LONG offset;
  HRESULT result;
  const char* text;  // null: no text (the value stays as read, or empty on failure)
};

// Named in test listings by its case name.
void PrintTo(const MapCase& c, std::ostream* os) {
  *os << c.name;
}

// Deriving from the property fixture gives each row its own set-up and PutItemValues;
// WithParamInterface adds the row itself, which the base fixture does not supply.
class CCWMIAccessValueMapTest : public CCWMIAccessPropertyTest,
                                public testing::WithParamInterface<MapCase> {};

TEST_P(CCWMIAccessValueMapTest, MappedRead) {
  const MapCase& c = GetParam();
  PutItemValues(1, {{c.property, c.stored}});
  CCWMIAccess access;
  // The locale is what allows mapping. Without it the read ends in WBEM_E_ILLEGAL_OPERATION, a
  // result that no row expects.
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, "MS_409"), S_OK);
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
  ComVariant value;
  EXPECT_EQ(access.GetProperty(c.property, &value, true, c.offset), c.result);
  // A null text covers two outcomes that must not be mixed up: a failed read leaves the variant
  // VT_EMPTY, while a property without a value succeeds and comes back as VT_NULL.
  if (c.text != nullptr) {
    EXPECT_EQ(Text(value), c.text);
  } else if (FAILED(c.result)) {
    EXPECT_EQ(value.vt, VT_EMPTY);
  } else {
    EXPECT_EQ(value.vt, VT_NULL);
  }
}

// Level maps 1, 2 and 3 to "a", "b" and "c". Stored 1 with offset 2 therefore gives "c", stored 3
// with offset -1 gives "b", stored 3 with offset 1 runs past the end, and stored 2 with offset -2
// falls before the first entry. The row names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Values, CCWMIAccessValueMapTest,
    testing::Values(
        MapCase{"Last", "Level", Value::Signed(3), 0, S_OK, "c"},
        MapCase{"First", "Level", Value::Signed(1), 0, S_OK, "a"},
        MapCase{"OffsetAboveUpperBound", "Level", Value::Signed(3), 1, WBEM_E_VALUE_OUT_OF_RANGE,
                nullptr},
        MapCase{"OffsetForward", "Level", Value::Signed(1), 2, S_OK, "c"},
        MapCase{"OffsetBack", "Level", Value::Signed(3), -1, S_OK, "b"},
        MapCase{"OffsetBelowZero", "Level", Value::Signed(2), -2, WBEM_E_VALUE_OUT_OF_RANGE,
                nullptr},
        // A value the map does not list has no text (it is not the last entry's).
        MapCase{"Unlisted", "Level", Value::Signed(4), 0, WBEM_E_VALUE_OUT_OF_RANGE, nullptr},
        MapCase{"UnlistedZero", "Level", Value::Signed(0), 0, WBEM_E_VALUE_OUT_OF_RANGE, nullptr},
        // Values shorter than ValueMap.
        MapCase{"ValuesShorter", "Short", Value::Signed(2), 0, WBEM_E_VALUE_OUT_OF_RANGE, nullptr},
        MapCase{"ValuesShorterFirst", "Short", Value::Signed(1), 0, S_OK, "one"},
        // 64-bit values come as text.
        MapCase{"SixtyFourBit", "Big", Value::Unsigned(5000000000ull), 0, S_OK, "huge"},
        MapCase{"NoValue", "Level", Value::Null(), 0, S_OK, nullptr},
        MapCase{"NoValueMap", "Name", Value::String("x"), 0, WBEM_E_NOT_FOUND, nullptr}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST_F(CCWMIAccessPropertyTest, MappedRead_SingleTestState) {
  PutSingleTest(5, "Dravik", 3);
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kQevv1, -1, "MS_409"), S_OK);
  ASSERT_EQ(access.GetClassInstances("CKwo_SingleTest"), S_OK);
  ComVariant value;
  ASSERT_EQ(access.GetProperty("State", &value, true, 0), S_OK);
  EXPECT_EQ(Text(value), "Paused");
  value.Clear();
  ASSERT_EQ(access.GetProperty("State", &value, true, 2), S_OK);
  EXPECT_EQ(Text(value), "Finished");
  value.Clear();
  ComVariant state;
  ASSERT_EQ(access.GetProperty("State", &state), S_OK);
  // Here the raw state is read first and then replaced in the same variant by its text. The
  // offsets agree with the reads above: Running lies one step before Paused, and Finished two
  // steps after it.
  ASSERT_EQ(access.GetMappedProperty("State", &state, -1), S_OK);
  EXPECT_EQ(Text(state), "Running");
}

TEST_F(CCWMIAccessPropertyTest, PropertyWalk_MapsWhatHasAMap) {
  PutItemValues(4, {{"Name", Value::String("walker")},
                    {"Level", Value::Signed(2)},
                    {"Short", Value::Signed(1)}});
  // Mapping in the walk needs no locale.
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=4"), S_OK);
  ASSERT_EQ(access.BeginPropertyEnumeration(), S_OK);
  std::map<std::string, ComVariant> seen;
  char name[64];
  HRESULT hr = S_OK;
  // The limit of 40 keeps the test from hanging if the walk never reports its end; hr would then
  // still be S_OK and the check after the loop would fail.
  for (int guard = 0; guard < 40; ++guard) {
    ComVariant value;
    hr = access.GetNextProperty(name, &value, sizeof name, true, 0);
    if (hr != S_OK)
      break;
    seen[name] = value;
  }
  // The end of the walk has a code of its own. Any other error that broke the loop, such as a name
  // too long for the buffer, shows up here.
  EXPECT_EQ(hr, WBEM_E_NOT_AVAILABLE);
  EXPECT_EQ(access.EndPropertyEnumeration(), S_OK);
  EXPECT_EQ(Text(seen["Level"]), "b");
  EXPECT_EQ(Text(seen["Short"]), "one");
  EXPECT_EQ(Text(seen["Name"]), "walker");
  EXPECT_EQ(Text(seen["__CLASS"]), "CCTest_Item");
  // ID was stored as an unsigned number but arrives as VT_I4. It also stays a number although
  // mapping was asked for, as Name stays plain text.
  EXPECT_EQ(seen["ID"].vt, VT_I4);
  EXPECT_EQ(seen["ID"].lVal, 4);
  // Indexing the map adds a VT_EMPTY entry for a missing name, so VT_NULL proves that the walk did
  // visit Big and found no value.
  EXPECT_EQ(seen["Big"].vt, VT_NULL);
  EXPECT_TRUE(seen.count("__RELPATH"));
}

TEST_F(CCWMIAccessPropertyTest, PropertyWalk_NameBuffer) {
  PutItemValues(1, {});
  struct Case {
    // The size counts the terminating null: "__SUPERCLASS" has 12 characters and needs 13, while
    // the two names before it have 7 each and fit either way.
    DWORD size;
    std::vector<std::string> names;  // of the first three, "" for the one that did not fit
    HRESULT third;
  };
  // The third system property is "__SUPERCLASS", twelve characters.
  const Case cases[] = {
      {12, {"__GENUS", "__CLASS", ""}, WBEM_E_OUT_OF_MEMORY},
      {13, {"__GENUS", "__CLASS", "__SUPERCLASS"}, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CCWMIAccess access;
    ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
    ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
    ASSERT_EQ(access.BeginPropertyEnumeration(), S_OK);
    std::vector<std::string> names;
    HRESULT third = S_OK;
    for (int i = 0; i < 3; ++i) {
      // The filler exposes a missing terminator, since the name would then be read back with '#'
      // characters behind it.
      std::string buffer(c.size, '#');
      ComVariant value;
      HRESULT hr = access.GetNextProperty(buffer.data(), &value, c.size);
      if (hr == S_OK) {
        names.push_back(buffer.c_str());
      } else {
        names.push_back("");
        EXPECT_EQ(value.vt, VT_EMPTY);
      }
      // Overwritten in each round, so after the loop it holds the result of the third call, the
      // one whose name may not fit.
      third = hr;
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(third, c.third);
    EXPECT_EQ(access.EndPropertyEnumeration(), S_OK);
  }
}

// One put followed by one check. Both values are made by functions, so each run fills fresh
// variants and no string is shared between the two.
struct VerifyCase {
  const char* name;
  const char* property;
  std::function<void(VARIANT*)> put;
  std::function<void(VARIANT*)> check;
  HRESULT result;
};

// Takes the raw boolVal, so that a row can use 1 for true although VARIANT_TRUE is -1; the
// comparison must treat the two as equal.
void Bool(VARIANT* v, VARIANT_BOOL b) {
  v->vt = VT_BOOL;
  v->boolVal = b;
}
void Int4(VARIANT* v, LONG n) {
  v->vt = VT_I4;
  v->lVal = n;
}
// The new string belongs to the variant, which frees it when it is cleared or destroyed. The
// variant must be empty on entry, because an old value is overwritten and not released.
void Str(VARIANT* v, const wchar_t* text) {
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(text);
}

TEST_F(CCWMIAccessPropertyTest, VerifyPut_ComparesTheStoredValue) {
  PutItemValues(1, {{"Name", Value::String("old")}});
  const VerifyCase cases[] = {
      {"boolean 1 against true", "Enabled", [](VARIANT* v) { Bool(v, VARIANT_TRUE); },
       [](VARIANT* v) { Bool(v, 1); }, S_OK},
      {"booleans differ", "Enabled", [](VARIANT* v) { Bool(v, VARIANT_TRUE); },
       [](VARIANT* v) { Bool(v, VARIANT_FALSE); }, WBEM_E_FAILED},
      {"same text", "Name", [](VARIANT* v) { Str(v, L"new"); }, [](VARIANT* v) { Str(v, L"new"); },
       S_OK},
      {"other text", "Name", [](VARIANT* v) { Str(v, L"new"); }, [](VARIANT* v) { Str(v, L"NEW"); },
       WBEM_E_FAILED},
      {"same number", "Count", [](VARIANT* v) { Int4(v, -5); }, [](VARIANT* v) { Int4(v, -5); },
       S_OK},
      {"other type", "Count", [](VARIANT* v) { Int4(v, 5); },
       [](VARIANT* v) {
         // Same number, different type: 5 as VT_I2 does not match the property, which reads back
         // as VT_I4.
         v->vt = VT_I2;
         v->iVal = 5;
       },
       WBEM_E_FAILED},
      {"both null", "Name", [](VARIANT* v) { v->vt = VT_NULL; },
       [](VARIANT* v) { v->vt = VT_NULL; }, S_OK},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CCWMIAccess access;
    ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
    ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
    ComVariant put, check;
    c.put(&put);
    c.check(&check);
    ASSERT_EQ(access.PutWMIInstanceProperty(c.property, &put), S_OK);
    EXPECT_EQ(access.VerifyPutWMIInstanceProperty(c.property, &check), c.result);
  }
  // The last row to write Count put 5 there, so the stored value shows that the put reached the
  // namespace and that the failed check left it alone.
  EXPECT_EQ(StoredValue(kTestNamespace, "CCTest_Item.ID=1", "Count"), Value::Signed(5));

  // A failed Put writes nothing.
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
  ComVariant text(L"not a number");
  EXPECT_EQ(access.PutWMIInstanceProperty("Count", &text), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(StoredValue(kTestNamespace, "CCTest_Item.ID=1", "Count"), Value::Signed(5));
  // An instance that has no path yet cannot be read back.
  ASSERT_EQ(access.NewInstance("CCTest_Item"), S_OK);
  EXPECT_EQ(access.VerifyPutWMIInstanceProperty("Count", &text), WBEM_E_FAILED);
}

TEST_F(CCWMIAccessPropertyTest, ClassQualifiers_ReadAndWritten) {
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kQevv1, -1, nullptr), S_OK);
  ComVariant value;
  ASSERT_EQ(access.GetClassQualifier("CKwo_SingleTest", "version", &value), S_OK);
  EXPECT_EQ(Text(value), "1.01");
  value.Clear();
  // With a property name as the last argument the qualifier is looked up on that property; without
  // one it is looked up on the class.
  ASSERT_EQ(access.GetClassQualifier("CKwo_SingleTest", "key", &value, "ID"), S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  value.Clear();
  ASSERT_EQ(access.GetClassQualifier("CKwo_SingleTest", "ValueMap", &value, "State"), S_OK);
  EXPECT_EQ(value.vt, VT_ARRAY | VT_BSTR);
  value.Clear();
  EXPECT_EQ(access.GetClassQualifier("CKwo_SingleTest", "NoQualifier", &value), WBEM_E_NOT_FOUND);
  EXPECT_EQ(access.GetClassQualifier("CKwo_SingleTest", "key", &value, "NoProperty"),
            WBEM_E_NOT_FOUND);
  EXPECT_EQ(access.GetClassQualifier("CKwo_NoClass", "version", &value), WBEM_E_NOT_FOUND);

  ComVariant version(L"1.02");
  ASSERT_EQ(access.PutClassQualifier("CKwo_SingleTest", "version", &version), S_OK);
  ComVariant description(L"the program's name");
  ASSERT_EQ(access.PutClassQualifier("CKwo_SingleTest", "Description", &description, 0, "TestName"),
            S_OK);
  EXPECT_EQ(access.PutClassQualifier("CKwo_NoClass", "version", &version), WBEM_E_NOT_FOUND);
  // A second connection fetches the class anew, so the changed qualifiers must have been stored
  // and not just kept in the first access object.
  CCWMIAccess reader;
  ASSERT_EQ(reader.ConnectToNamespace(kQevv1, -1, nullptr), S_OK);
  value.Clear();
  ASSERT_EQ(reader.GetClassQualifier("CKwo_SingleTest", "version", &value), S_OK);
  EXPECT_EQ(Text(value), "1.02");
  value.Clear();
  ASSERT_EQ(reader.GetClassQualifier("CKwo_SingleTest", "Description", &value, "TestName"), S_OK);
  EXPECT_EQ(Text(value), "the program's name");
}

// Reads the flavor through the plain WMI interfaces, so that the result does not depend on the
// class under test. It uses EXPECT because the ASSERT macros need a function that returns void.
LONG StoredFlavor(IWbemServices* services, const char* cls, const wchar_t* qualifier) {
  ComPtr<IWbemClassObject> object;
  EXPECT_EQ(services->GetObject(ComBstr::FromUtf8(cls), 0, nullptr, &object, nullptr), S_OK);
  ComPtr<IWbemQualifierSet> set;
  EXPECT_EQ(object->GetQualifierSet(&set), S_OK);
  ComVariant value;
  LONG flavor = -1;
  EXPECT_EQ(set->Get(qualifier, 0, &value, &flavor), S_OK);
  return flavor;
}

TEST_F(CCWMIAccessPropertyTest, ClassQualifier_WithLocale_IsAmended) {
  ComVariant text(L"localized");
  CCWMIAccess plain;
  ASSERT_EQ(plain.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(plain.PutClassQualifier("CCTest_Item", "Plain", &text), S_OK);
  CCWMIAccess localized;
  ASSERT_EQ(localized.ConnectToNamespace(kTestNamespace, 0, "MS_407"), S_OK);
  ASSERT_EQ(localized.PutClassQualifier("CCTest_Item", "Shown", &text), S_OK);
  ComPtr<IWbemServices> services = RealServices(kTestNamespace);
  // Only the AMENDED bit is compared, as other flavor bits may be set too; the connection with a
  // locale must set it and the one without must not.
  EXPECT_EQ(
      StoredFlavor(services.Get(), "CCTest_Item", L"Plain") & platform::wmi::WBEM_FLAVOR_AMENDED,
      0);
  EXPECT_EQ(
      StoredFlavor(services.Get(), "CCTest_Item", L"Shown") & platform::wmi::WBEM_FLAVOR_AMENDED,
      platform::wmi::WBEM_FLAVOR_AMENDED);
}

TEST_F(CCWMIAccessPropertyTest, ObjectQualifiers_SetOnTheCurrentObjectOnly) {
  PutItemValues(1, {});
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  // A path without a key fetches the class itself, so the qualifiers read next are those of the
  // definition.
  ASSERT_EQ(access.GetObject("CCTest_Item"), S_OK);
  ComVariant value;
  ASSERT_EQ(access.GetQualifier("version", &value), S_OK);
  EXPECT_EQ(Text(value), "2.00");
  value.Clear();
  ASSERT_EQ(access.GetQualifier("Values", &value, "Level"), S_OK);
  EXPECT_EQ(value.vt, VT_ARRAY | VT_BSTR);
  value.Clear();
  EXPECT_EQ(access.GetQualifier("NoQualifier", &value), WBEM_E_NOT_FOUND);
  EXPECT_EQ(access.GetQualifier("key", &value, "NoProperty"), WBEM_E_NOT_FOUND);

  ComVariant changed(L"2.50");
  // This changes the copy held by the access object. Reading it back gives 2.50 until the class is
  // fetched again, which brings back the stored 2.00.
  ASSERT_EQ(access.SetQualifier("version", &changed), S_OK);
  value.Clear();
  ASSERT_EQ(access.GetQualifier("version", &value), S_OK);
  EXPECT_EQ(Text(value), "2.50");
  // Nothing was stored.
  ASSERT_EQ(access.GetObject("CCTest_Item"), S_OK);
  value.Clear();
  ASSERT_EQ(access.GetQualifier("version", &value), S_OK);
  EXPECT_EQ(Text(value), "2.00");

  // An instance shows the class qualifiers that go to instances.
  ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
  value.Clear();
  ASSERT_EQ(access.GetQualifier("version", &value), S_OK);
  EXPECT_EQ(Text(value), "2.00");
}

}  // namespace
}  // namespace cclib_wmi_test
