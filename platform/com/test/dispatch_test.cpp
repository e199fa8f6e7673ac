/*
 * Drives a TestCalc object purely through IDispatch, looking up names and then invoking members by
 * id with VARIANT arguments. Call turns arguments given in call order into DISPPARAMS and frees
 * them afterwards, so tests hand over fresh values each time. The cases cover conversion of
 * arguments, the error codes with the index of the bad argument, property puts, and results
 * returned by reference.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_interfaces.h"

namespace {

using platform::com::ComPtr;
using platform::com::ComVariant;

class ComDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs with a null dispatch_.
    ASSERT_EQ(platform::com::ComObject<TestCalc>::Create(IID_PPV_ARGS(&dispatch_)), S_OK);
  }

  // Arguments in call order; DISPPARAMS wants them reversed.
  HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
               UINT* arg_error = nullptr, bool named_put = false) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    // A property put must name its new value with DISPID_PROPERTYPUT; named arguments come first
    // in the array, so the one id belongs to reversed[0].
    DISPPARAMS params{reversed.data(), named_put ? &put : nullptr,
                      static_cast<UINT>(reversed.size()), named_put ? 1u : 0u};
    HRESULT hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result,
                                   nullptr, arg_error);
    // The copies in args share their BSTRs with these, so only this array is cleared. A VT_BYREF
    // argument is merely reset: what it points to stays with the caller.
    for (VARIANT& v : reversed)
      VariantClear(&v);
    return hr;
  }

  static VARIANT Text(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
  }
  static VARIANT Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
  }

  ComPtr<IDispatch> dispatch_;
};

TEST_F(ComDispatchTest, NamesMapToDispidsWithoutCase) {
  struct Case {
    const wchar_t* name;
    HRESULT hr;
    DISPID id;
  } cases[] = {{L"Greet", S_OK, 1},
               {L"gREET", S_OK, 1},
               {L"count", S_OK, 2},
               {L"Scale", S_OK, 3},
               {L"Missing", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}};
  for (const Case& c : cases) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
    // Starts at a value no case expects, so the Missing case passes only if the failed lookup
    // writes DISPID_UNKNOWN.
    DISPID id = 99;
    EXPECT_EQ(dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), c.hr);
    EXPECT_EQ(id, c.id);
  }
}

TEST_F(ComDispatchTest, InvokeConvertsArgumentsAndReportsErrors) {
  ComVariant result;
  ASSERT_EQ(Call(1, DISPATCH_METHOD, {Text(L"Ada")}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(platform::com::BstrView(result.bstrVal), L"Hello, Ada");

  result.Clear();
  ASSERT_EQ(Call(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {Long(42)}, &result), S_OK);
  EXPECT_EQ(platform::com::BstrView(result.bstrVal), L"Hello, 42");

  struct Case {
    const char* label;
    DISPID id;
    WORD flags;
    // A function rather than ready values, because Call frees the arguments it is given.
    std::vector<VARIANT> (*args)();
    HRESULT hr;
    // An index into the reversed array: of two arguments, the first in call order is 1 and the
    // second is 0. Compared only for DISP_E_TYPEMISMATCH.
    UINT arg_error;
  } cases[] = {
      {"no arguments", 1, DISPATCH_METHOD, [] { return std::vector<VARIANT>{}; },
       DISP_E_BADPARAMCOUNT, 0},
      {"too many", 1, DISPATCH_METHOD,
       [] {
         return std::vector<VARIANT>{Text(L"a"), Text(L"b"), Text(L"c")};
       },
       DISP_E_BADPARAMCOUNT, 0},
      {"first argument not a number", 3, DISPATCH_METHOD,
       [] {
         return std::vector<VARIANT>{Text(L"abc"), Long(0)};
       },
       DISP_E_TYPEMISMATCH, 1},
      {"second argument not a bool", 3, DISPATCH_METHOD,
       [] {
         return std::vector<VARIANT>{Long(2), Text(L"maybe")};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"by-value out parameter", 1, DISPATCH_METHOD,
       [] {
         // The second argument is where the greeting would be written, and a plain VT_BSTR gives
         // no place to store it.
         return std::vector<VARIANT>{Text(L"a"), Text(L"b")};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"unknown member", 77, DISPATCH_METHOD, [] { return std::vector<VARIANT>{}; },
       DISP_E_MEMBERNOTFOUND, 0},
      {"a date beyond any text for a text", 1, DISPATCH_METHOD,
       [] {
         VARIANT date;
         VariantInit(&date);
         date.vt = VT_DATE;
         date.date = 1e300;
         return std::vector<VARIANT>{date};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"method as a property put", 1, DISPATCH_PROPERTYPUT,
       [] { return std::vector<VARIANT>{Text(L"a")}; }, DISP_E_MEMBERNOTFOUND, 0},
  };
  for (const Case& c : cases) {
    ComVariant out;
    UINT arg_error = 1234;
    EXPECT_EQ(Call(c.id, c.flags, c.args(), &out, &arg_error), c.hr) << c.label;
    if (c.hr == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(arg_error, c.arg_error) << c.label;
    }
    EXPECT_EQ(out.vt, VT_EMPTY) << c.label;
  }
}

TEST_F(ComDispatchTest, PropertiesAndByReferenceResults) {
  ComVariant none;
  // The value is passed without its DISPID_PROPERTYPUT name, which is refused even though the
  // argument count is right.
  EXPECT_EQ(Call(2, DISPATCH_PROPERTYPUT, {Long(6)}, &none), DISP_E_PARAMNOTFOUND);
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, {Text(L"6")}, nullptr, nullptr, true), S_OK);
  ComVariant count;
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET, {}, &count), S_OK);
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 6);

  ComVariant scaled;
  VARIANT round;
  VariantInit(&round);
  round.vt = VT_BOOL;
  round.boolVal = VARIANT_TRUE;
  // Relies on the count of 6 put above: 0.75 * 6 = 4.5. Call clears round, which owns nothing.
  ASSERT_EQ(Call(3, DISPATCH_METHOD, {Text(L"0.75"), round}, &scaled), S_OK);
  EXPECT_EQ(scaled.vt, VT_R8);
  EXPECT_EQ(scaled.dblVal, 4.0);  // 4.5 rounds to even

  // The out parameter given by reference instead of as the result.
  BSTR greeting = nullptr;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &greeting;
  // No result VARIANT is passed, so the text can come back only through ref; the test then owns
  // greeting and frees it.
  ASSERT_EQ(Call(1, DISPATCH_METHOD, {Text(L"Bob"), ref}, nullptr), S_OK);
  EXPECT_EQ(platform::com::BstrView(greeting), L"Hello, Bob");
  SysFreeString(greeting);
}

}  // namespace
