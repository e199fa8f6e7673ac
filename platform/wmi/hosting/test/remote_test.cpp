// What travels by value between wmid and its providers: class objects and call contexts
// written and read back, and malformed frames refused.
#include <gtest/gtest.h>

#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/wmi/hosting/remote.h"

namespace platform::wmi::remote {
namespace {

using platform::com::CallReader;
using platform::com::CallWriter;
using platform::com::ComPtr;
using platform::com::ComVariant;

// Checks that class objects and call contexts survive being written to a byte frame and read back,
// with null staying null. Each round trip writes through a CallWriter, hands its bytes to a
// CallReader, reads in the order of writing, and inspects the copy through its COM interface or
// object model. Further tests feed in damaged bytes, expecting an error and no object, and offer
// the writer an object of a foreign class. Writers and readers get nullptr as their first
// argument, so everything stays within this process, with COM initialised around each test.
class HostingRemoteValues : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // Builds an instance chosen to show losses in transit: a name with non-ASCII characters in
  // UTF-8, and an array element of 4000000000, which is above the signed 32-bit maximum of
  // 2147483647.
  static ComPtr<IWbemClassObject> Item() {
    auto cls = std::make_shared<ClassDef>();
    cls->name = "Wendrel_Item";
    PropertyDef name;
    name.name = "Name";
    name.type = CIM_STRING;
    // The key qualifier is what lets the object form a relative path from Name, which the
    // round-trip test reads back.
    name.qualifiers.Set({"key", Value::Boolean(true), kDefaultFlavor});
    PropertyDef sizes;
    sizes.name = "Sizes";
    sizes.type = CIM_UINT32 | CIM_FLAG_ARRAY;
    cls->properties = {name, sizes};
    auto inst = std::make_shared<Instance>();
    inst->className = cls->name;
    inst->Set("Name", Value::String("r\xC3\xA9sum\xC3\xA9"));
    inst->Set("Sizes", Value::MakeArray({Value::Unsigned(1), Value::Unsigned(4000000000u)}));
    ComPtr<IWbemClassObject> object;
    // EXPECT is used because ASSERT returns without a value on failure and so cannot stand in a
    // function that returns a pointer.
    EXPECT_EQ(MakeClassObject(cls, inst, "root\\default", object.GetAddressOf()), S_OK);
    return object;
  }
};

TEST_F(HostingRemoteValues, ClassObject_TravelsWithClassInstanceAndNamespace) {
  ComPtr<IWbemClassObject> sent = Item();
  CallWriter w(nullptr);
  ASSERT_EQ(WriteClassObject(w, sent.Get()), S_OK);
  // A null written after a real object checks both that null has a form of its own in the frame
  // and that the reader stops exactly where the first object ends.
  ASSERT_EQ(WriteClassObject(w, nullptr), S_OK);
  CallReader r(nullptr, w.data());
  ComPtr<IWbemClassObject> got, none;
  ASSERT_EQ(ReadClassObject(r, got.GetAddressOf()), S_OK);
  ASSERT_EQ(ReadClassObject(r, none.GetAddressOf()), S_OK);
  // Reading must use up exactly what was written; bytes left over would be taken for the start of
  // the next value in a longer frame.
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(none);
  ASSERT_TRUE(got);
  ClassDef cls;
  Instance inst;
  bool is_instance = false;
  // Takes the copy apart into its class and instance, so that both can be compared directly rather
  // than property by property through COM.
  ASSERT_TRUE(ObjectModelOf(got.Get(), &cls, &inst, &is_instance));
  EXPECT_TRUE(is_instance);
  EXPECT_EQ(cls.name, "Wendrel_Item");
  ASSERT_NE(inst.Find("Sizes"), nullptr);
  // Compares the whole array value, so an element that came back with its sign or width changed
  // would fail here.
  EXPECT_TRUE(*inst.Find("Sizes") ==
              Value::MakeArray({Value::Unsigned(1), Value::Unsigned(4000000000u)}));
  ComVariant ns, path;
  // The namespace is not a property of the instance, so finding it on the copy shows that it
  // travelled too. The relative path needs both the class's key and the instance's value.
  ASSERT_EQ(got->Get(L"__NAMESPACE", 0, &ns, nullptr, nullptr), S_OK);
  EXPECT_EQ(platform::com::Utf8FromBstr(ns.bstrVal), "root\\default");
  ASSERT_EQ(got->Get(L"__RELPATH", 0, &path, nullptr, nullptr), S_OK);
  EXPECT_EQ(platform::com::Utf8FromBstr(path.bstrVal),
            "Wendrel_Item.Name=\"r\xC3\xA9sum\xC3\xA9\"");
}

TEST_F(HostingRemoteValues, Context_TravelsByValue) {
  ComPtr<IWbemContext> sent;
  // One value each of string, signed and boolean kind, so that the types can be checked as well as
  // the contents.
  ASSERT_EQ(MakeContext({{"FeatureName", Value::String("Norvane")},
                         {"Count", Value::Signed(7)},
                         {"Quick", Value::Boolean(true)}},
                        sent.GetAddressOf()),
            S_OK);
  CallWriter w(nullptr);
  ASSERT_EQ(WriteContext(w, sent.Get()), S_OK);
  ASSERT_EQ(WriteContext(w, nullptr), S_OK);
  CallReader r(nullptr, w.data());
  ComPtr<IWbemContext> got, none;
  ASSERT_EQ(ReadContext(r, got.GetAddressOf()), S_OK);
  ASSERT_EQ(ReadContext(r, none.GetAddressOf()), S_OK);
  EXPECT_FALSE(none);
  ASSERT_TRUE(got);
  struct Case {
    const wchar_t* name;
    VARTYPE vt;
  } cases[] = {
      {L"FeatureName", VT_BSTR}, {L"featurename", VT_BSTR}, {L"Count", VT_I4}, {L"Quick", VT_BOOL}};
  // The lower-case featurename must find the same value as FeatureName, as lookups in a context
  // ignore case. The variant types show that each value kept its kind on the way.
  for (const Case& c : cases) {
    ComVariant v;
    ASSERT_EQ(got->GetValue(c.name, 0, &v), S_OK);
    EXPECT_EQ(v.vt, c.vt);
  }
  ComVariant feature, count;
  got->GetValue(L"FeatureName", 0, &feature);
  got->GetValue(L"Count", 0, &count);
  // Reading bstrVal here and lVal below relies on the variant types tested in the loop, since a
  // variant's members share their storage.
  EXPECT_EQ(platform::com::Utf8FromBstr(feature.bstrVal), "Norvane");
  EXPECT_EQ(count.lVal, 7);
  ComVariant missing;
  EXPECT_EQ(got->GetValue(L"ContextName", 0, &missing), WBEM_E_NOT_FOUND);
}

TEST_F(HostingRemoteValues, MalformedFrames_AreRefused) {
  // Valid frames are written first, so the cut cases differ from good ones only in their missing
  // last bytes: three for the object, one for the context.
  ComPtr<IWbemClassObject> sent = Item();
  CallWriter object(nullptr);
  ASSERT_EQ(WriteClassObject(object, sent.Get()), S_OK);
  ComPtr<IWbemContext> ctx;
  ASSERT_EQ(MakeContext({{"A", Value::String("b")}}, ctx.GetAddressOf()), S_OK);
  CallWriter context(nullptr);
  ASSERT_EQ(WriteContext(context, ctx.Get()), S_OK);
  std::vector<BYTE> bad_flag = {7};
  std::vector<BYTE> huge_count = {1, 0xFF, 0xFF, 0xFF, 0x7F};
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
    bool is_object;
  } cases[] = {
      {"object cut short", {object.data().begin(), object.data().end() - 3}, true},
      {"object flag", bad_flag, true},
      {"context cut short", {context.data().begin(), context.data().end() - 1}, false},
      {"context count", huge_count, false},
  };
  // Each case gets its own reader, and is_object picks the read function that the bytes are meant
  // for.
  for (const Case& c : cases) {
    CallReader r(nullptr, c.bytes);
    if (c.is_object) {
      ComPtr<IWbemClassObject> got;
      EXPECT_EQ(ReadClassObject(r, got.GetAddressOf()), RPC_E_INVALID_DATA) << c.what;
      // A refused frame must leave the output empty, so that a caller never holds a partly read
      // object.
      EXPECT_FALSE(got) << c.what;
    } else {
      ComPtr<IWbemContext> got;
      EXPECT_EQ(ReadContext(r, got.GetAddressOf()), RPC_E_INVALID_DATA) << c.what;
      EXPECT_FALSE(got) << c.what;
    }
  }
}

TEST_F(HostingRemoteValues, ForeignClassObject_IsNotWritten) {
  // An object of another implementation: this layer cannot see its model.
  class Foreign : public IWbemClassObject {
   public:
    // COM asks for the output to be cleared when an interface is refused, so that the caller has
    // no stale pointer to release.
    HRESULT QueryInterface(REFIID, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The object lives on the stack, so the counts are constant and Release never deletes
    // anything.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // The interface's methods are pure virtual, so each needs a body before the class can be
    // instantiated; these report only that they are not implemented.
    HRESULT GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT Get(LPCWSTR, LONG, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
    HRESULT Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
    HRESULT Delete(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT BeginEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
    HRESULT EndEnumeration() override { return E_NOTIMPL; }
    HRESULT GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT Clone(IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT SpawnDerivedClass(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
    HRESULT GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
      return E_NOTIMPL;
    }
    HRESULT PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
      return E_NOTIMPL;
    }
    HRESULT DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
      return E_NOTIMPL;
    }
    HRESULT EndMethodEnumeration() override { return E_NOTIMPL; }
    HRESULT GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
  } foreign;
  CallWriter w(nullptr);
  // The writer must report the object as invalid; success here would let a caller send a frame
  // without the object it was given.
  EXPECT_EQ(WriteClassObject(w, &foreign), WBEM_E_INVALID_OBJECT);
}

}  // namespace
}  // namespace platform::wmi::remote
