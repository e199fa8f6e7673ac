// Call frames as the stubs read them: values that travel come back as they went, and the frames
// that once broke servers (VARIANT types the layer cannot hold, references to the wrong kind of
// storage, nesting without end) are refused with everything they held freed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame_client.h"
#include "test_interfaces.h"

namespace {

using com_testing::Argument;
using com_testing::BadArguments;
using com_testing::Bytes;
using com_testing::Hex;
using com_testing::Member;
using platform::com::CallReader;
using platform::com::CallWriter;
using platform::com::ComPtr;
using platform::com::ComVariant;

bool Refused(HRESULT hr) {
  return hr == DISP_E_BADVARTYPE || hr == RPC_E_INVALID_DATA;
}

SAFEARRAY* Vector(VARTYPE vt, ULONG count) {
  return SafeArrayCreateVector(vt, 0, count);
}

VARIANT Holding(VARTYPE vt, SAFEARRAY* array) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.parray = array;
  return v;
}

// A stub method of the layer's own marshallers.
platform::com::StubMethod StubOf(REFIID iid, ULONG method) {
  const platform::com::InterfaceMarshaller* marshaller = platform::com::FindMarshaller(iid);
  return marshaller == nullptr || method >= marshaller->stub.size() ? nullptr
                                                                    : marshaller->stub[method];
}

TEST(ComWire, ValuesTravelAndWhatNoReaderTakesIsNotWritten) {
  // Arrays of texts in an array of VARIANTs in a VARIANT, a null array, plain values.
  SAFEARRAY* texts = Vector(VT_BSTR, 2);
  LONG index = 1;
  platform::com::ComBstr word(L"two");
  ASSERT_EQ(SafeArrayPutElement(texts, &index, word.Get()), S_OK);
  SAFEARRAY* outer = Vector(VT_VARIANT, 1);
  VARIANT inner = Holding(VT_ARRAY | VT_BSTR, texts);
  index = 0;
  ASSERT_EQ(SafeArrayPutElement(outer, &index, &inner), S_OK);
  VariantClear(&inner);
  ComVariant values[] = {ComVariant(LONG{-3}), ComVariant(L"text"), ComVariant(2.5),
                         ComVariant(),         ComVariant(),        ComVariant()};
  values[3].vt = VT_NULL;
  values[4].vt = VT_ARRAY | VT_VARIANT;
  values[4].parray = outer;
  values[5].vt = VT_ARRAY | VT_DATE;  // no array at all
  for (ComVariant& value : values) {
    CallWriter w(nullptr);
    ASSERT_EQ(w.Variant(value), S_OK) << value.vt;
    CallReader r(nullptr, w.data());
    ComVariant back;
    EXPECT_EQ(r.Variant(&back), S_OK) << value.vt << ": " << Hex(w.data());
    EXPECT_TRUE(r.ok() && r.AtEnd()) << value.vt;
    EXPECT_EQ(back.vt, value.vt);
  }

  // An array with an empty dimension has no elements to read, however large its others are,
  // also at the very end of a frame.
  SAFEARRAYBOUND empty_bounds[] = {{0, 1}, {23, 0}};
  VARIANT empty = Holding(VT_ARRAY | VT_R8, SafeArrayCreate(VT_R8, 2, empty_bounds));
  ASSERT_NE(empty.parray, nullptr);
  {
    CallWriter w(nullptr);
    ASSERT_EQ(w.Variant(empty), S_OK);
    CallReader r(nullptr, w.data());
    ComVariant back;
    EXPECT_EQ(r.Variant(&back), S_OK) << Hex(w.data());
    EXPECT_TRUE(r.ok() && r.AtEnd());
    ASSERT_EQ(back.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(SafeArrayGetDim(back.parray), 2u);
  }
  SafeArrayDestroy(empty.parray);

  // A VARIANT whose type does not describe its array goes nowhere: the peer would refuse it.
  struct Unwritable {
    const char* what;
    VARTYPE vt;
    VARTYPE element;
  } unwritable[] = {
      {"an array of a type that does not exist", 0x2FFF, VT_UI1},
      {"a vector of arrays", VT_VECTOR | VT_ARRAY | VT_UI1, VT_UI1},
      {"texts that are numbers", VT_ARRAY | VT_BSTR, VT_I4},
  };
  for (const Unwritable& u : unwritable) {
    VARIANT v = Holding(u.vt, Vector(u.element, 4));
    CallWriter w(nullptr);
    EXPECT_EQ(w.Variant(v), DISP_E_BADVARTYPE) << u.what;
    SafeArrayDestroy(v.parray);
  }
  LONGLONG currency = 5;
  VARIANT reference;
  VariantInit(&reference);
  reference.vt = VT_BYREF | VT_CY;
  reference.byref = &currency;
  CallWriter w(nullptr);
  EXPECT_EQ(w.Variant(reference), DISP_E_BADVARTYPE)
      << "a reference to a type that does not travel";
}

// What a method does with a VARIANT it is given: copies it, with what it refers to.
class CopyingRemote : public ITestRemote {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestRemote>>;
  HRESULT Describe(VARIANT value, VARIANT* text) override {
    ++calls;
    ComVariant copy;
    HRESULT hr = VariantCopyInd(&copy, &value);
    if (SUCCEEDED(hr))
      copy.Detach(text);
    return hr;
  }
  HRESULT Echo(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT Reverse(SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT WhoAmI(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetIds(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT CallBack(ITestCallback*, BSTR, LONG*) override { return E_NOTIMPL; }
  HRESULT MakeChild(ITestCalc**) override { return E_NOTIMPL; }
  HRESULT Fail(LONG code) override { return static_cast<HRESULT>(code); }
  int calls = 0;
};

TEST(ComWire, TypedStubRefusesBadValuesBeforeTheMethodSeesThem) {
  platform::com::ComObject<CopyingRemote>* remote = nullptr;
  ASSERT_EQ(platform::com::ComObject<CopyingRemote>::CreateObject(&remote), S_OK);
  ComPtr<ITestRemote> holder;
  holder.Attach(remote);
  platform::com::StubMethod describe = StubOf(IID_ITestRemote, 1);
  ASSERT_NE(describe, nullptr);
  for (const com_testing::BadArgument& bad : BadArguments()) {
    if (bad.argument.by_reference)
      continue;  // a typed parameter travels as its value alone
    CallReader in(nullptr, bad.argument.value);
    CallWriter out(nullptr);
    EXPECT_TRUE(Refused(describe(holder.Get(), in, out))) << bad.what;
  }
  EXPECT_EQ(remote->calls, 0);
}

class ComWireInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::com::ComObject<TestCalc>::Create(IID_PPV_ARGS(&dispatch_)), S_OK);
    invoke_ = StubOf(IID_IDispatch, com_testing::kInvokeMethod);
    ASSERT_NE(invoke_, nullptr);
  }

  HRESULT Invoke(const Bytes& payload) {
    CallReader in(nullptr, payload);
    CallWriter out(nullptr);
    return invoke_(dispatch_.Get(), in, out);
  }

  ComPtr<IDispatch> dispatch_;
  platform::com::StubMethod invoke_ = nullptr;
};

TEST_F(ComWireInvoke, BadArgumentsAreRefusedForEveryMember) {
  // Greet (a text in, a text out), a put of Count (a number), and a member no one has.
  const Member members[] = {
      {1, DISPATCH_METHOD, 2}, {2, DISPATCH_PROPERTYPUT, 1}, com_testing::kNoMember};
  for (const Member& member : members) {
    for (const com_testing::BadFrame& frame : com_testing::BadInvokeFrames(member)) {
      HRESULT hr = Invoke(frame.payload);
      EXPECT_TRUE(Refused(hr)) << frame.what << " to " << member.id << ": 0x" << std::hex << hr;
    }
  }

  // Greet's result asked for by a reference to a reference: the method's text would land in the
  // argument's own VARIANT.
  Argument name{false, VT_EMPTY, {}};
  {
    CallWriter w(nullptr);
    platform::com::ComBstr text(L"Ada");
    w.Bstr(text.Get());
    name.value = {VT_BSTR, 0};
    name.value.insert(name.value.end(), w.data().begin(), w.data().end());
  }
  Argument greeting{true, VT_BYREF | VT_BSTR, {0, 0}};
  EXPECT_TRUE(
      Refused(Invoke(com_testing::InvokePayload({1, DISPATCH_METHOD, 2}, {greeting, name}))));

  // The same call with a reference to a text still writes the text back.
  greeting.referenced = VT_BSTR;
  const Bytes payload = com_testing::InvokePayload({1, DISPATCH_METHOD, 2}, {greeting, name});
  CallReader in(nullptr, payload);
  CallWriter out(nullptr);
  ASSERT_EQ(invoke_(dispatch_.Get(), in, out), S_OK);
  CallReader reply(nullptr, out.data());
  ComVariant result, written;
  ASSERT_EQ(reply.Variant(&result), S_OK);
  ASSERT_EQ(reply.Variant(&written), S_OK);
  EXPECT_EQ(written.vt, VT_BSTR);
  EXPECT_EQ(platform::com::BstrView(written.bstrVal), L"Hello, Ada");
}

}  // namespace
