// The object model: coercion to declared types, WQL-style comparison, canonical paths,
// namespace names, the binary form and the status codes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/wmi/codec.h"
#include "platform/wmi/model.h"
#include "platform/wmi/status.h"

namespace platform::wmi {
namespace {

// Each test builds its values in memory, calls one part of the object model and compares the
// result with values written out here. Coercion, comparison and the status codes are driven by
// tables whose loops name the failing row; paths, namespace names and the codec are checked step
// by step. The codec test writes a class to bytes, reads it back into a second object, then reads
// cut copies of the same bytes. No test shares state with another, so they can run in any order.
struct CoerceCase {
  const char* name;
  Value input;
  CimType type;
  std::optional<Value> expected;
};

TEST(WmiModel, CoerceValue_FollowsDeclaredType) {
  // An expected std::nullopt means the conversion is refused, while an expected Value() means it
  // succeeds and yields null. The ranges are tested at their edges: -128 still fits sint8, but 256
  // is one past the uint8 maximum of 255.
  const CoerceCase cases[] = {
      {"text 5 into uint32", Value::String("5"), CIM_UINT32, Value::Unsigned(5)},
      {"hex text into uint16", Value::String("0x10"), CIM_UINT16, Value::Unsigned(16)},
      {"negative into uint8", Value::Signed(-1), CIM_UINT8, std::nullopt},
      {"256 into uint8", Value::Signed(256), CIM_UINT8, std::nullopt},
      {"-128 into sint8", Value::Signed(-128), CIM_SINT8, Value::Signed(-128)},
      {"whole real into sint32", Value::Real(7.0), CIM_SINT32, Value::Signed(7)},
      {"fraction into sint32", Value::Real(7.5), CIM_SINT32, std::nullopt},
      {"word into uint32", Value::String("five"), CIM_UINT32, std::nullopt},
      {"number into string", Value::Signed(42), CIM_STRING, Value::String("42")},
      {"TRUE into boolean", Value::String("TRUE"), CIM_BOOLEAN, Value::Boolean(true)},
      {"0 into boolean", Value::Signed(0), CIM_BOOLEAN, Value::Boolean(false)},
      {"null stays null", Value(), CIM_UINT32, Value()},
      {"datetime checked", Value::String("20240101120000.000000+060"), CIM_DATETIME,
       Value::String("20240101120000.000000+060")},
      {"bad datetime", Value::String("2024-01-01"), CIM_DATETIME, std::nullopt},
      {"scalar into array", Value::Signed(1), CIM_UINT32 | CIM_FLAG_ARRAY, std::nullopt},
      {"array elements", Value::MakeArray({Value::String("1"), Value::Signed(2)}),
       CIM_UINT8 | CIM_FLAG_ARRAY, Value::MakeArray({Value::Unsigned(1), Value::Unsigned(2)})},
      {"uint64 max text", Value::String("18446744073709551615"), CIM_UINT64,
       Value::Unsigned(18446744073709551615ull)},
  };
  for (const CoerceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CoerceValue(c.input, c.type);
    // This must be fatal: had only the result held a value, the line below would dereference an
    // empty expectation. When both are empty the row has passed.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(*got == *c.expected) << ValueToText(*got);
    }
  }
}

TEST(WmiModel, CompareValues_MixesKindsAsWqlDoes) {
  // Here std::nullopt means the two values have no order, as with null or a word against a number.
  // Strings compare without case: "abc" is below "ABD" because c is below d. The last row fixes
  // the folding as lower case, since '_' (0x5F) lies below 'c' (0x63) but above 'C' (0x43).
  struct Case {
    Value a, b;
    std::optional<int> expected;
  } cases[] = {
      {Value::Unsigned(256), Value::String("256"), 0},
      {Value::String("abc"), Value::String("ABD"), -1},
      {Value::Signed(-1), Value::Unsigned(0), -1},
      {Value::Boolean(true), Value::String("TRUE"), 0},
      {Value::Real(1.5), Value::Signed(1), 1},
      {Value(), Value::Signed(1), std::nullopt},
      {Value::String("x"), Value::Signed(1), std::nullopt},
      {Value::String("ckwo_test"), Value::String("__zzzzzzzzzzz"), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareValues(c.a, c.b), c.expected)
        << ValueToText(c.a) << " vs " << ValueToText(c.b);
  }
}

TEST(WmiModel, FormatRelPath_SortsKeysAndEscapes) {
  ObjectPath path;
  path.className = "CKwo_Pair";
  // The keys go in as Name, Id and must come out as Id, Name. Numbers stand bare, strings are
  // quoted, and a quote or backslash inside a string gains a backslash.
  path.keys = {{"Name", Value::String("a\"b\\c")}, {"Id", Value::Signed(7)}};
  EXPECT_EQ(FormatRelPath(path), "CKwo_Pair.Id=7,Name=\"a\\\"b\\\\c\"");
  path.nameSpace = "root\\QEVV1";
  path.server = "HOST";
  EXPECT_EQ(FormatPath(path), "\\\\HOST\\root\\QEVV1:CKwo_Pair.Id=7,Name=\"a\\\"b\\\\c\"");
  ObjectPath single;
  single.className = "Config";
  // A singleton has no keys, so "=@" takes the place of the key list.
  single.singleton = true;
  EXPECT_EQ(FormatRelPath(single), "Config=@");
}

TEST(WmiModel, NamespaceName_ParsesAndCompares) {
  auto ns = NamespaceName::Parse("root/QEVV1");
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->text, "root\\QEVV1");
  EXPECT_TRUE(*ns == *NamespaceName::Parse("ROOT\\qevv1"));
  EXPECT_EQ(ns->Parent().text, "root");
  EXPECT_TRUE(NamespaceName::Parse("root\\QEVV1\\Sub")->IsWithin(*ns));
  // QEVV10 begins with the text QEVV1, so a plain prefix test would wrongly accept it; a match has
  // to end at a separator.
  EXPECT_FALSE(NamespaceName::Parse("root\\QEVV10")->IsWithin(*ns));
  // The refused names cover empty text, a separator at the end, at the start or doubled, a space,
  // and a dotted segment.
  for (const char* bad : {"", "root\\", "\\root", "root\\a b", "root\\..", "root\\\\x"}) {
    EXPECT_FALSE(NamespaceName::Parse(bad)) << bad;
  }
}

TEST(WmiModel, Codec_RoundTripsClassesAndRejectsTruncation) {
  ClassDef c;
  c.name = "CKwo_SingleTest";
  c.superclass = "Base";
  c.qualifiers.Set({"dynamic", Value::Boolean(true), kDefaultFlavor});
  PropertyDef id;
  id.name = "ID";
  id.type = CIM_UINT32;
  // The qualifier carries a null value, yet IsKey must hold after the round trip: its presence
  // counts here, not a true value.
  id.qualifiers.Set({"key", Value(), kDefaultFlavor});
  id.defaultValue = Value::Unsigned(3);
  c.properties.push_back(id);
  MethodDef m;
  m.name = "Start";
  m.returnType = CIM_UINT32;
  m.inParams.push_back(id);
  c.methods.push_back(m);
  auto embedded = std::make_shared<Instance>();
  embedded->className = "Inner";
  // The array mixes a real and a string, so the elements do not share one kind.
  embedded->Set("X", Value::MakeArray({Value::Real(1.25), Value::String("s")}));
  c.qualifiers.Set({"obj", Value::EmbeddedInstance(embedded), 0});

  Writer w;
  w.Class(c);
  ClassDef back;
  Reader r(w.bytes());
  ASSERT_TRUE(r.Class(&back));
  // Reading must use up exactly what was written; leftover bytes would mean that writer and reader
  // disagree on the layout.
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(back.name, c.name);
  ASSERT_EQ(back.properties.size(), 1u);
  EXPECT_TRUE(back.properties[0].IsKey());
  EXPECT_TRUE(back.properties[0].defaultValue == Value::Unsigned(3));
  // The lookup uses "start" for a method stored as "Start", so names must be found without regard
  // to case after reading too.
  ASSERT_NE(back.FindMethod("start"), nullptr);
  const Qualifier* obj = back.qualifiers.Find("OBJ");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->value.AsObject().instance->className, "Inner");

  // Cuts fall at 0, 7, 14 and so on, always short of the full size, so each part lacks at least
  // one byte and must be refused.
  for (std::size_t cut = 0; cut < w.bytes().size(); cut += 7) {
    std::vector<std::uint8_t> part(w.bytes().begin(), w.bytes().begin() + cut);
    ClassDef junk;
    Reader partial(part);
    EXPECT_FALSE(partial.Class(&junk)) << cut;
  }
}

// The one table of status codes that the constants and the trace texts are made of: every name
// and every code once, and the codes that once stood wrong here at the values WMI gives them.
TEST(WmiStatus, Table_NamesEachCodeOnce_AtWmisValues) {
  struct Row {
    const char* name;
    DWORD code;
    HRESULT constant;
  };
  // The included table expands through the macro, turning each entry into its name as text, its
  // number and the constant of that name. The macro must be defined before the include.
  const Row rows[] = {
#define WENDREL_WBEM_STATUS(name, value, text) {#name, value, name},
#include "platform/wmi/status_table.inc"
#undef WENDREL_WBEM_STATUS
  };
  std::set<DWORD> codes;
  std::set<std::string> names;
  for (const Row& row : rows) {
    // A set's insert returns false in second when the element is already there, which exposes a
    // duplicate.
    EXPECT_TRUE(codes.insert(row.code).second) << row.name << " shares its code";
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " stands twice";
  }
  // These codes are written out by hand, because the loop above finds only duplicates and would
  // pass a wrong but unique number.
  const Row documented[] = {
      {"WBEM_E_INVALID_OPERATOR", 0x80041063u, WBEM_E_INVALID_OPERATOR},
      {"WBEM_E_QUEUE_OVERFLOW", 0x80041061u, WBEM_E_QUEUE_OVERFLOW},
      {"WBEM_E_PRIVILEGE_NOT_HELD", 0x80041062u, WBEM_E_PRIVILEGE_NOT_HELD},
      {"WBEM_E_CANNOT_BE_ABSTRACT", 0x80041065u, WBEM_E_CANNOT_BE_ABSTRACT},
      {"WBEM_E_AMENDED_OBJECT", 0x80041066u, WBEM_E_AMENDED_OBJECT},
      {"WBEM_E_AGGREGATING_BY_OBJECT", 0x8004105Du, WBEM_E_AGGREGATING_BY_OBJECT},
  };
  for (const Row& row : documented)
    EXPECT_EQ(static_cast<DWORD>(row.constant), row.code) << row.name;
}

}  // namespace
}  // namespace platform::wmi
