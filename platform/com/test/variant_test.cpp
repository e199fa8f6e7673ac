/*
 * Checks conversion, comparison, copying and clearing of VARIANT values. Most of the cases sit in
 * two tables whose rows build their inputs through small factory functions; the test loops run
 * each row, compare the outcome with the expected one and clear whatever was built. Conversion
 * results are turned into text by Describe, so that one string comparison covers both the type and
 * the value. Raw VARIANTs have no destructor and must be cleared by hand, while ComVariant and
 * ComBstr free their contents themselves. The last tests look at ownership, using an object that
 * counts its references.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "platform/com.h"
#include "platform/text.h"

namespace {

using platform::com::ComVariant;

// A readable form of a value for the tables: "I4:42", "BSTR:True", "BOOL:-1".
std::string Describe(const VARIANT& v) {
  // Only the short fixed forms use this buffer. A BSTR can be of any length, so its case builds
  // and returns a string directly.
  char text[128];
  switch (v.vt) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I1:
      std::snprintf(text, sizeof text, "I1:%d", v.cVal);
      break;
    case VT_I2:
      std::snprintf(text, sizeof text, "I2:%d", v.iVal);
      break;
    case VT_I4:
      std::snprintf(text, sizeof text, "I4:%d", v.lVal);
      break;
    case VT_I8:
      std::snprintf(text, sizeof text, "I8:%lld", static_cast<long long>(v.llVal));
      break;
    case VT_UI1:
      std::snprintf(text, sizeof text, "UI1:%u", v.bVal);
      break;
    case VT_UI2:
      std::snprintf(text, sizeof text, "UI2:%u", v.uiVal);
      break;
    case VT_UI4:
      std::snprintf(text, sizeof text, "UI4:%u", v.ulVal);
      break;
    case VT_UI8:
      std::snprintf(text, sizeof text, "UI8:%llu", static_cast<unsigned long long>(v.ullVal));
      break;
    case VT_INT:
      std::snprintf(text, sizeof text, "INT:%d", v.intVal);
      break;
    case VT_R4:
      // Six significant digits hide the error of a float, so 0.1f prints as 0.1.
      std::snprintf(text, sizeof text, "R4:%g", static_cast<double>(v.fltVal));
      break;
    case VT_R8:
      // Seventeen significant digits are enough to tell any two doubles apart, so a result that is
      // slightly off does not pass as equal.
      std::snprintf(text, sizeof text, "R8:%.17g", v.dblVal);
      break;
    case VT_DATE:
      std::snprintf(text, sizeof text, "DATE:%.6f", v.date);
      break;
    case VT_BOOL:
      // Prints the raw number, because true in a VARIANT must be -1; a result of 1 would show up
      // as a mismatch.
      std::snprintf(text, sizeof text, "BOOL:%d", v.boolVal);
      break;
    case VT_BSTR:
      return "BSTR:" + platform::com::Utf8FromBstr(v.bstrVal);
    default:
      // An unexpected type prints its number, which makes the comparison fail with a readable
      // message instead of reading the wrong union member.
      std::snprintf(text, sizeof text, "vt=%u", v.vt);
      break;
  }
  return text;
}

// Initializes the value, sets its type and then lets fill write the matching union member. The
// result is handed over as it is, so a caller that receives a string has to clear it.
VARIANT Make(VARTYPE vt, std::function<void(VARIANT&)> fill) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  fill(v);
  return v;
}
VARIANT I4(LONG x) {
  return Make(VT_I4, [x](VARIANT& v) { v.lVal = x; });
}
VARIANT I8(LONGLONG x) {
  return Make(VT_I8, [x](VARIANT& v) { v.llVal = x; });
}
VARIANT UI8(ULONGLONG x) {
  return Make(VT_UI8, [x](VARIANT& v) { v.ullVal = x; });
}
VARIANT R8(double x) {
  return Make(VT_R8, [x](VARIANT& v) { v.dblVal = x; });
}
VARIANT R4(float x) {
  return Make(VT_R4, [x](VARIANT& v) { v.fltVal = x; });
}
VARIANT Bool(bool x) {
  return Make(VT_BOOL, [x](VARIANT& v) { v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; });
}
// A date counts days from 30 December 1899, with the time of day as the fraction: 37623.75 is 2
// January 2003 at 18:00. For negative dates the fraction still counts forward within the day, so
// -657434.5 is noon on the day numbered -657434, not noon of the day before.
VARIANT Date(double x) {
  return Make(VT_DATE, [x](VARIANT& v) { v.date = x; });
}
// Allocates a new string on each call, which the receiver must free with VariantClear. A null
// character would end the text, so strings containing one cannot be built this way.
VARIANT Text(const wchar_t* x) {
  return Make(VT_BSTR, [x](VARIANT& v) { v.bstrVal = SysAllocString(x); });
}
VARIANT Empty() {
  return Make(VT_EMPTY, [](VARIANT&) {});
}
VARIANT Null() {
  return Make(VT_NULL, [](VARIANT&) {});
}

struct ChangeCase {
  const char* label;
  // A function and not a ready value, so that strings are allocated only when a row runs and the
  // static table owns nothing. Lambdas without captures convert to this pointer type.
  VARIANT (*source)();
  VARTYPE vt;
  USHORT flags;
  HRESULT hr;
  const char* expected;  // Describe() of the result when hr succeeds
};

// Halves go to the even neighbour: 2.5 becomes 2, 3.5 becomes 4 and -2.5 becomes -2. Values out of
// range give an overflow and are not wrapped or cut, so 2147483648.0, one above the largest LONG,
// is refused. Text that is no number at all is a type mismatch, as is any conversion from NULL,
// whereas EMPTY converts to 0 or to empty text. The date 2958465.99999999 is less than a
// millisecond before midnight and must still print 11:59:59 PM, not round up into a day that has
// no text.
const ChangeCase kChangeCases[] = {
    {"int to text", [] { return I4(-42); }, VT_BSTR, 0, S_OK, "BSTR:-42"},
    {"double to text", [] { return R8(1.5); }, VT_BSTR, 0, S_OK, "BSTR:1.5"},
    {"tenth to text", [] { return R8(0.1); }, VT_BSTR, 0, S_OK, "BSTR:0.1"},
    {"large double to text", [] { return R8(1e20); }, VT_BSTR, 0, S_OK, "BSTR:1E+20"},
    {"float to text", [] { return R4(0.1f); }, VT_BSTR, 0, S_OK, "BSTR:0.1"},
    {"true to text", [] { return Bool(true); }, VT_BSTR, 0, S_OK, "BSTR:-1"},
    {"false to text", [] { return Bool(false); }, VT_BSTR, 0, S_OK, "BSTR:0"},
    {"true to alpha text", [] { return Bool(true); }, VT_BSTR, VARIANT_ALPHABOOL, S_OK,
     "BSTR:True"},
    {"false to alpha text", [] { return Bool(false); }, VT_BSTR, VARIANT_ALPHABOOL, S_OK,
     "BSTR:False"},
    {"True text to bool", [] { return Text(L"True"); }, VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"false text to bool", [] { return Text(L" false "); }, VT_BOOL, 0, S_OK, "BOOL:0"},
    {"-1 text to bool", [] { return Text(L"-1"); }, VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"0 text to bool", [] { return Text(L"0"); }, VT_BOOL, 0, S_OK, "BOOL:0"},
    {"yes text to bool", [] { return Text(L"yes"); }, VT_BOOL, 0, DISP_E_TYPEMISMATCH, ""},
    {"padded text to int", [] { return Text(L" 123 "); }, VT_I4, 0, S_OK, "I4:123"},
    {"bad text to int", [] { return Text(L"12abc"); }, VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
    {"empty text to int", [] { return Text(L""); }, VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
    {"comma decimal to double", [] { return Text(L"1,5"); }, VT_R8, 0, DISP_E_TYPEMISMATCH, ""},
    {"text to double", [] { return Text(L"-2.25e2"); }, VT_R8, 0, S_OK, "R8:-225"},
    {"hex text to int", [] { return Text(L"&H1F"); }, VT_I4, 0, S_OK, "I4:31"},
    {"exponent text to int", [] { return Text(L"1e3"); }, VT_I4, 0, S_OK, "I4:1000"},
    {"half text rounds to even", [] { return Text(L"2.5"); }, VT_I4, 0, S_OK, "I4:2"},
    {"half rounds to even", [] { return R8(3.5); }, VT_I4, 0, S_OK, "I4:4"},
    {"negative half", [] { return R8(-2.5); }, VT_I2, 0, S_OK, "I2:-2"},
    {"text overflows short", [] { return Text(L"70000"); }, VT_I2, 0, DISP_E_OVERFLOW, ""},
    {"int overflows byte", [] { return I4(300); }, VT_UI1, 0, DISP_E_OVERFLOW, ""},
    {"negative to unsigned", [] { return I4(-1); }, VT_UI4, 0, DISP_E_OVERFLOW, ""},
    {"long long overflows int", [] { return I8(1LL << 40); }, VT_I4, 0, DISP_E_OVERFLOW, ""},
    {"double overflows int", [] { return R8(2147483648.0); }, VT_I4, 0, DISP_E_OVERFLOW, ""},
    {"double overflows float", [] { return R8(1e300); }, VT_R4, 0, DISP_E_OVERFLOW, ""},
    {"huge text overflows double", [] { return Text(L"1e999"); }, VT_R8, 0, DISP_E_OVERFLOW, ""},
    {"max unsigned to text", [] { return UI8(18446744073709551615ull); }, VT_BSTR, 0, S_OK,
     "BSTR:18446744073709551615"},
    {"max unsigned text", [] { return Text(L"18446744073709551615"); }, VT_UI8, 0, S_OK,
     "UI8:18446744073709551615"},
    {"text beyond long long", [] { return Text(L"9223372036854775808"); }, VT_I8, 0,
     DISP_E_OVERFLOW, ""},
    {"min long long text", [] { return Text(L"-9223372036854775808"); }, VT_I8, 0, S_OK,
     "I8:-9223372036854775808"},
    {"empty to int", [] { return Empty(); }, VT_I4, 0, S_OK, "I4:0"},
    {"empty to text", [] { return Empty(); }, VT_BSTR, 0, S_OK, "BSTR:"},
    {"null to int", [] { return Null(); }, VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
    {"null to text", [] { return Null(); }, VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
    {"int to bool", [] { return I4(7); }, VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"bool to int", [] { return Bool(true); }, VT_I4, 0, S_OK, "I4:-1"},
    {"date to text", [] { return Date(37623.75); }, VT_BSTR, 0, S_OK, "BSTR:1/2/2003 6:00:00 PM"},
    {"midnight date to text", [] { return Date(37623.0); }, VT_BSTR, 0, S_OK, "BSTR:1/2/2003"},
    {"time to text", [] { return Date(0.5); }, VT_BSTR, 0, S_OK, "BSTR:12:00:00 PM"},
    {"text to date", [] { return Text(L"1/2/2003 6:00:00 PM"); }, VT_DATE, 0, S_OK,
     "DATE:37623.750000"},
    {"iso text to date", [] { return Text(L"2003-01-02 18:00:00"); }, VT_DATE, 0, S_OK,
     "DATE:37623.750000"},
    {"bad date text", [] { return Text(L"2/30/2003"); }, VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
    {"int to date", [] { return I4(2); }, VT_DATE, 0, S_OK, "DATE:2.000000"},
    // Dates run from 1/1/100 to the last second of 12/31/9999; beyond them there is no text.
    {"first day to text", [] { return Date(-657434.5); }, VT_BSTR, 0, S_OK,
     "BSTR:1/1/100 12:00:00 PM"},
    {"last second to text", [] { return Date(2958465.99999999); }, VT_BSTR, 0, S_OK,
     "BSTR:12/31/9999 11:59:59 PM"},
    {"date past 9999 to text", [] { return Date(2958466.0); }, VT_BSTR, 0, DISP_E_OVERFLOW, ""},
    {"date before 100 to text", [] { return Date(-657435.0); }, VT_BSTR, 0, DISP_E_OVERFLOW, ""},
    {"huge date to text", [] { return Date(1e300); }, VT_BSTR, 0, DISP_E_OVERFLOW, ""},
    {"huge negative date to text", [] { return Date(-1e300); }, VT_BSTR, 0, DISP_E_OVERFLOW, ""},
    {"NaN date to text", [] { return Date(std::nan("")); }, VT_BSTR, 0, DISP_E_OVERFLOW, ""},
    {"number past 9999 to date", [] { return R8(2958466.5); }, VT_DATE, 0, DISP_E_OVERFLOW, ""},
    {"text to array", [] { return Text(L"1"); }, VT_ARRAY | VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
};

TEST(ComVariantValues, ChangeTypeTable) {
  for (const ChangeCase& c : kChangeCases) {
    VARIANT source = c.source();
    VARIANT dest;
    // The conversion replaces what the destination holds, so it has to start as a valid value.
    // Starting as VT_EMPTY also lets the failure branch see that nothing was written.
    VariantInit(&dest);
    HRESULT hr = VariantChangeType(&dest, &source, c.flags, c.vt);
    // An EXPECT and not an ASSERT, so that a wrong row is still cleared and the remaining rows
    // still run.
    EXPECT_EQ(hr, c.hr) << c.label;
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(Describe(dest), c.expected) << c.label;
    } else {
      EXPECT_EQ(dest.vt, VT_EMPTY) << c.label << ": a failure leaves the destination alone";
    }
    VariantClear(&dest);
    VariantClear(&source);
  }
}

TEST(ComVariantValues, ChangeTypeInPlaceAndByReference) {
  VARIANT v = Text(L"41");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // frees the text it replaces
  EXPECT_EQ(Describe(v), "I4:41");

  LONG target = 17;
  VARIANT ref;
  VariantInit(&ref);
  // A by-reference value holds only the address of target. The conversion must follow it and give
  // "17"; ref owns nothing, so it needs no clearing.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  VARIANT text;
  VariantInit(&text);
  ASSERT_EQ(VariantChangeType(&text, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Describe(text), "BSTR:17");
  VariantClear(&text);

  // The destination already owns a string here. A conversion that cleared it before finding out
  // that "x" is no number would lose "keep".
  VARIANT unchanged = Text(L"keep");
  VARIANT bad = Text(L"x");
  EXPECT_EQ(VariantChangeType(&unchanged, &bad, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Describe(unchanged), "BSTR:keep");
  VariantClear(&unchanged);
  VariantClear(&bad);
}

TEST(ComVariantValues, CompareTable) {
  // Numbers compare by value across types: the largest unsigned value and -1 have the same 64
  // bits, yet the first is greater. A number sorts before any text, so 5 is less than "1" and no
  // conversion takes place. Without the ignore-case flag "abc" is greater than "ABC", and a NULL
  // on either side gives VARCMP_NULL, not an order.
  struct Case {
    const char* label;
    VARIANT (*left)();
    VARIANT (*right)();
    ULONG flags;
    HRESULT expected;
  } cases[] = {
      {"ints", [] { return I4(1); }, [] { return I4(2); }, 0, VARCMP_LT},
      {"int and double", [] { return I4(2); }, [] { return R8(2.0); }, 0, VARCMP_EQ},
      {"double and int", [] { return R8(2.5); }, [] { return I4(2); }, 0, VARCMP_GT},
      {"unsigned and signed", [] { return UI8(~0ull); }, [] { return I8(-1); }, 0, VARCMP_GT},
      {"bool and int", [] { return Bool(true); }, [] { return I4(-1); }, 0, VARCMP_EQ},
      {"empty and zero", [] { return Empty(); }, [] { return I4(0); }, 0, VARCMP_EQ},
      {"texts by case", [] { return Text(L"abc"); }, [] { return Text(L"ABC"); }, 0, VARCMP_GT},
      {"texts ignoring case", [] { return Text(L"abc"); }, [] { return Text(L"ABC"); },
       NORM_IGNORECASE, VARCMP_EQ},
      {"prefix", [] { return Text(L"ab"); }, [] { return Text(L"abc"); }, 0, VARCMP_LT},
      {"empty and empty text", [] { return Empty(); }, [] { return Text(L""); }, 0, VARCMP_EQ},
      {"number and text", [] { return I4(5); }, [] { return Text(L"1"); }, 0, VARCMP_LT},
      {"text and number", [] { return Text(L"1"); }, [] { return I4(5); }, 0, VARCMP_GT},
      {"null left", [] { return Null(); }, [] { return I4(1); }, 0, VARCMP_NULL},
      {"null right", [] { return Text(L"x"); }, [] { return Null(); }, 0, VARCMP_NULL},
  };
  for (const Case& c : cases) {
    // Both sides are built fresh for the row and may own strings, so both are cleared after the
    // comparison.
    VARIANT l = c.left(), r = c.right();
    EXPECT_EQ(VarCmp(&l, &r, LOCALE_USER_DEFAULT, c.flags), c.expected) << c.label;
    VariantClear(&l);
    VariantClear(&r);
  }
}

TEST(ComVariantValues, BstrCompareSeesWholeText) {
  // The length of 3 is given because a plain literal would end at the null character. The two
  // texts differ only after it, at b and c, so a comparison that stopped there would call them
  // equal.
  platform::com::ComBstr a(std::wstring_view(L"a\0b", 3)), b(std::wstring_view(L"a\0c", 3));
  platform::com::ComBstr plain(L"a");
  EXPECT_EQ(VarBstrCmp(a, b, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  // The plain text matches the start of the other and is shorter, so it sorts first.
  EXPECT_EQ(VarBstrCmp(plain, a, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  // Only the first letter differs, and the capital sorts before the small one, as in the "texts by
  // case" row.
  EXPECT_EQ(VarBstrCmp(platform::com::ComBstr(L"No error found"),
                       platform::com::ComBstr(L"no error found"), LOCALE_USER_DEFAULT, 0),
            VARCMP_LT);
}

// Counts its references, to see copies and clears take and give them.
class Counted : public IUnknown {
 public:
  // Answers IUnknown only and clears the out pointer for anything else. A successful query takes a
  // reference, as COM requires.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!IsEqualGUID(riid, IID_IUnknown)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero does not delete the object, so it can live on the stack and its count can still
  // be read afterwards.
  ULONG Release() override { return --refs; }
  // Starts at 1 for the reference held by the test itself.
  ULONG refs = 1;
};

TEST(ComVariantValues, CopyIsDeepAndClearReleases) {
  Counted object;
  {
    ComVariant original;
    original.vt = VT_UNKNOWN;
    original.punkVal = &object;
    // Writing punkVal directly takes no reference, but the destructor of original will release
    // one, so it is added by hand. The count is then 1 + 1, and the copy makes it 3; leaving the
    // block releases two and brings it back to 1.
    object.AddRef();
    ComVariant copy(original);
    EXPECT_EQ(object.refs, 3u);
  }
  EXPECT_EQ(object.refs, 1u);

  ComVariant text(L"shared?");
  ComVariant copy(text);
  // Equal pointers would mean that both values free the same string when they are destroyed.
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(platform::com::BstrView(copy.bstrVal), L"shared?");

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;  // no such type
  VARIANT dest;
  VariantInit(&dest);
  // Copying and clearing both report an unknown type as an error and do not treat the value as
  // plain data.
  EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

}  // namespace
