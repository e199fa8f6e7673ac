// VARIANT lifetime, copies, type conversion and comparison.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <optional>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace {

// Implements copying, clearing, conversion and comparison of VARIANTs. Dereference turns a
// by-reference value into a borrowed plain one, and CopyValue makes a copy that owns its strings,
// arrays and references. Conversions to numeric types go through Number, which NumberOf or the
// text parsers fill and StoreNumber checks against the range of the target. The copying and
// converting functions build their result first and clear the destination only after that
// succeeded, so source and destination may be the same and a failure leaves the destination as it
// was.
bool IsKnownScalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_DATE:
    case VT_ERROR:
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return true;
    default:
      return false;
  }
}

// VT_VARIANT counts only together with VT_ARRAY or VT_BYREF, because a VARIANT does not hold
// another one directly. Other flag bits are refused, as are arrays of and references to VT_EMPTY
// and VT_NULL, which carry no data.
bool IsValidType(VARTYPE vt) {
  const VARTYPE base = vt & VT_TYPEMASK;
  if ((vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) != 0)
    return false;
  if ((vt & (VT_ARRAY | VT_BYREF)) == 0)
    return IsKnownScalar(vt);
  if (base == VT_VARIANT)
    return true;
  return IsKnownScalar(base) && base != VT_EMPTY && base != VT_NULL;
}

// A by-reference value as the value it refers to, without taking ownership of anything.
VARIANT Dereference(const VARIANT& v) {
  if ((v.vt & VT_BYREF) == 0)
    return v;
  // The result borrows the strings, interfaces and arrays behind the reference, so it must not be
  // cleared. Callers that keep it pass it through CopyValue.
  VARIANT out;
  VariantInit(&out);
  VARTYPE base = v.vt & ~VT_BYREF;
  // A null reference reads as VT_EMPTY.
  if (v.byref == nullptr)
    return out;
  // The VARIANT referred to may itself be a reference, so this goes on until a plain value is
  // reached.
  if (base == VT_VARIANT)
    return Dereference(*v.pvarVal);
  out.vt = base;
  // Tested before the switch, whose cases know only single values. The array pointer is borrowed
  // as well.
  if ((base & VT_ARRAY) != 0) {
    out.parray = *v.pparray;
    return out;
  }
  switch (base) {
    case VT_I1:
      out.cVal = *v.pcVal;
      break;
    case VT_UI1:
      out.bVal = *v.pbVal;
      break;
    case VT_I2:
      out.iVal = *v.piVal;
      break;
    case VT_UI2:
      out.uiVal = *v.puiVal;
      break;
    case VT_BOOL:
      out.boolVal = *v.pboolVal;
      break;
    case VT_I4:
      out.lVal = *v.plVal;
      break;
    case VT_UI4:
      out.ulVal = *v.pulVal;
      break;
    case VT_INT:
      out.intVal = *v.pintVal;
      break;
    case VT_UINT:
      out.uintVal = *v.puintVal;
      break;
    case VT_ERROR:
      out.scode = *v.pscode;
      break;
    case VT_I8:
      out.llVal = *v.pllVal;
      break;
    case VT_UI8:
      out.ullVal = *v.pullVal;
      break;
    case VT_R4:
      out.fltVal = *v.pfltVal;
      break;
    case VT_R8:
      out.dblVal = *v.pdblVal;
      break;
    case VT_DATE:
      out.date = *v.pdate;
      break;
    case VT_BSTR:
      out.bstrVal = *v.pbstrVal;
      break;
    case VT_UNKNOWN:
      out.punkVal = *v.ppunkVal;
      break;
    case VT_DISPATCH:
      out.pdispVal = *v.ppdispVal;
      break;
    default:
      out.vt = VT_EMPTY;
      break;
  }
  return out;
}

// Deep copy of a value that is not by reference.
HRESULT CopyValue(VARIANT* dest, const VARIANT& src) {
  // Starts as a bitwise copy, which is enough for plain numbers; the branches replace what must be
  // owned. `dest` is written only at the end, so a failure leaves it untouched.
  VARIANT out = src;
  if ((src.vt & VT_ARRAY) != 0) {
    // Drops the borrowed pointer before SafeArrayCopy supplies the copy's own. A null array stays
    // null.
    out.parray = nullptr;
    if (src.parray != nullptr) {
      HRESULT hr = SafeArrayCopy(src.parray, &out.parray);
      if (FAILED(hr))
        return hr;
    }
  } else if (src.vt == VT_BSTR) {
    if (src.bstrVal != nullptr) {
      // The byte length carries embedded nulls and odd lengths over.
      out.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src.bstrVal),
                                          SysStringByteLen(src.bstrVal));
      if (out.bstrVal == nullptr)
        return E_OUTOFMEMORY;
    }
  } else if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) {
    // Both interface types share the same union storage, and IDispatch derives from IUnknown, so
    // one AddRef serves either.
    if (src.punkVal != nullptr)
      src.punkVal->AddRef();
  }
  *dest = out;
  return S_OK;
}

// ---- Numbers -------------------------------------------------------------------------------

struct Number {
  // Tells which of the three fields holds the value. The other two stay zero, which lets truth
  // tests look at `s` and `u` together.
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  LONGLONG s = 0;
  ULONGLONG u = 0;
  double d = 0;

  double AsDouble() const {
    switch (kind) {
      case kSigned:
        return static_cast<double>(s);
      case kUnsigned:
        return static_cast<double>(u);
      default:
        return d;
    }
  }
};

Number Signed(LONGLONG v) {
  return {Number::kSigned, v, 0, 0};
}
Number Unsigned(ULONGLONG v) {
  return {Number::kUnsigned, 0, v, 0};
}
Number Real(double v) {
  return {Number::kReal, 0, 0, v};
}

// The number a plain value stands for; nullopt for types that are not numbers.
std::optional<Number> NumberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      // Empty counts as zero here. Strings are absent from this switch because Convert parses them
      // separately.
      return Signed(0);
    case VT_I1:
      return Signed(v.cVal);
    case VT_UI1:
      return Unsigned(v.bVal);
    case VT_I2:
      return Signed(v.iVal);
    case VT_UI2:
      return Unsigned(v.uiVal);
    case VT_I4:
      return Signed(v.lVal);
    case VT_UI4:
      return Unsigned(v.ulVal);
    case VT_INT:
      return Signed(v.intVal);
    case VT_UINT:
      return Unsigned(v.uintVal);
    case VT_I8:
      return Signed(v.llVal);
    case VT_UI8:
      return Unsigned(v.ullVal);
    case VT_BOOL:
      // Any nonzero boolVal becomes -1, the numeric value of VARIANT_TRUE, so a stored 5 still
      // converts to -1.
      return Signed(v.boolVal != 0 ? -1 : 0);
    case VT_R4:
      return Real(v.fltVal);
    case VT_R8:
      return Real(v.dblVal);
    case VT_DATE:
      return Real(v.date);
    default:
      return std::nullopt;
  }
}

// Reals become integers by rounding half to even.
HRESULT ToSigned(const Number& n, LONGLONG lo, LONGLONG hi, LONGLONG* out) {
  switch (n.kind) {
    case Number::kSigned:
      if (n.s < lo || n.s > hi)
        return DISP_E_OVERFLOW;
      *out = n.s;
      return S_OK;
    case Number::kUnsigned:
      // The callers pass a `hi` that is not negative, so the cast keeps its value. The lower limit
      // needs no test for an unsigned number.
      if (n.u > static_cast<ULONGLONG>(hi))
        return DISP_E_OVERFLOW;
      *out = static_cast<LONGLONG>(n.u);
      return S_OK;
    default: {
      // For the range of VT_I1, 126.5 rounds to 126 and fits, while 127.5 rounds to 128 and
      // overflows.
      double r = std::nearbyint(n.d);
      // The upper test uses -lo because for 64 bits hi is 2^63 - 1, which a double cannot hold,
      // while 2^63 is exact. It must come before the cast, which is undefined for values out of
      // range.
      if (std::isnan(r) || r < static_cast<double>(lo) || r >= -static_cast<double>(lo)) {
        return DISP_E_OVERFLOW;
      }
      LONGLONG v = static_cast<LONGLONG>(r);
      if (v > hi)
        return DISP_E_OVERFLOW;
      *out = v;
      return S_OK;
    }
  }
}

HRESULT ToUnsigned(const Number& n, ULONGLONG hi, ULONGLONG* out) {
  switch (n.kind) {
    case Number::kSigned:
      // The sign is tested first, since a negative value cast to unsigned would look like a huge
      // one.
      if (n.s < 0 || static_cast<ULONGLONG>(n.s) > hi)
        return DISP_E_OVERFLOW;
      *out = static_cast<ULONGLONG>(n.s);
      return S_OK;
    case Number::kUnsigned:
      if (n.u > hi)
        return DISP_E_OVERFLOW;
      *out = n.u;
      return S_OK;
    default: {
      double r = std::nearbyint(n.d);
      // The constant is 2^64, the first value too large for the cast. -0.5 rounds to negative
      // zero, which is not below 0, and so becomes 0.
      if (std::isnan(r) || r < 0 || r >= 18446744073709551616.0)
        return DISP_E_OVERFLOW;
      ULONGLONG v = static_cast<ULONGLONG>(r);
      if (v > hi)
        return DISP_E_OVERFLOW;
      *out = v;
      return S_OK;
    }
  }
}

// Dates run from 100-01-01 to 9999-12-31: the whole days of their value lie between these.
constexpr double kFirstDay = -657434.0;
constexpr double kLastDay = 2958465.0;

// Within the range also takes the time of the first and the last day; NaN is not.
bool IsDateInRange(double date) {
  // The fraction of a negative date points away from zero: -657434.75 is 18:00 on the first day.
  // Both ends are therefore open and lie one day outside the range.
  return date > kFirstDay - 1 && date < kLastDay + 1;
}

HRESULT StoreNumber(const Number& n, VARTYPE vt, VARIANT* out) {
  LONGLONG s = 0;
  ULONGLONG u = 0;
  HRESULT hr = S_OK;
  // The type is set before the range is checked, so on failure `out` is not a usable value and
  // Convert resets it.
  out->vt = vt;
  switch (vt) {
    case VT_I1:
      // On overflow `s` keeps its 0, so the narrowing cast below has a defined value whatever the
      // result.
      hr = ToSigned(n, -128, 127, &s);
      out->cVal = static_cast<CHAR>(s);
      break;
    case VT_I2:
      hr = ToSigned(n, -32768, 32767, &s);
      out->iVal = static_cast<SHORT>(s);
      break;
    case VT_I4:
      hr = ToSigned(n, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), &s);
      out->lVal = static_cast<LONG>(s);
      break;
    case VT_INT:
      hr = ToSigned(n, std::numeric_limits<INT>::min(), std::numeric_limits<INT>::max(), &s);
      out->intVal = static_cast<INT>(s);
      break;
    case VT_I8:
      hr = ToSigned(n, std::numeric_limits<LONGLONG>::min(), std::numeric_limits<LONGLONG>::max(),
                    &s);
      out->llVal = s;
      break;
    case VT_UI1:
      hr = ToUnsigned(n, 0xFF, &u);
      out->bVal = static_cast<BYTE>(u);
      break;
    case VT_UI2:
      hr = ToUnsigned(n, 0xFFFF, &u);
      out->uiVal = static_cast<USHORT>(u);
      break;
    case VT_UI4:
      hr = ToUnsigned(n, 0xFFFFFFFFu, &u);
      out->ulVal = static_cast<ULONG>(u);
      break;
    case VT_UINT:
      hr = ToUnsigned(n, 0xFFFFFFFFu, &u);
      out->uintVal = static_cast<UINT>(u);
      break;
    case VT_UI8:
      hr = ToUnsigned(n, std::numeric_limits<ULONGLONG>::max(), &u);
      out->ullVal = u;
      break;
    case VT_R4: {
      double d = n.AsDouble();
      // NaN passes through as NaN, while infinity and anything beyond FLT_MAX overflow in the next
      // test.
      if (std::isnan(d)) {
        out->fltVal = std::numeric_limits<float>::quiet_NaN();
      } else if (std::fabs(d) > FLT_MAX) {
        hr = DISP_E_OVERFLOW;
      } else {
        out->fltVal = static_cast<float>(d);
      }
      break;
    }
    case VT_R8:
      out->dblVal = n.AsDouble();
      // An infinite value, such as text beyond the range of a double yields, is refused; NaN is
      // kept.
      if (std::isinf(out->dblVal))
        hr = DISP_E_OVERFLOW;
      break;
    case VT_BOOL:
      // An integer is tested through both fields, as the one not in use is zero. For a real, 0.1
      // is already true because nothing is rounded.
      out->boolVal = (n.kind == Number::kReal ? n.d != 0 : (n.s != 0 || n.u != 0)) ? VARIANT_TRUE
                                                                                   : VARIANT_FALSE;
      break;
    case VT_DATE: {
      double d = n.AsDouble();
      // NaN fails both comparisons in IsDateInRange and ends here too.
      if (!IsDateInRange(d))
        return DISP_E_OVERFLOW;
      out->date = d;
      break;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
  return hr;
}

// ---- Dates ---------------------------------------------------------------------------------

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day comes last in a year and January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, after which the calendar repeats. The correction by 399 makes the
  // division round down for negative years as well.
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from 1 March. The fraction reproduces the pattern of 31- and 30-day months:
  // April gives (153 * 1 + 2) / 5 = 31, May (153 * 2 + 2) / 5 = 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days. 1970-01-01 falls in era 4 on day 135080, and 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG* y, unsigned* m, unsigned* d) {
  // Undoes the steps of DaysFromCivil: shift to the start of an era, then split off era, year,
  // month and day.
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days passed so far out of the day count before dividing by 365. Day 135080
  // gives 134991 / 365 = 369, and with era 4 that is 1969, counted from March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<LONGLONG>(yoe) + era * 400 + (*m <= 2);
}

// Day 0 of a DATE, which is -25569 when counted from 1970-01-01.
const LONGLONG kDateEpoch = DaysFromCivil(1899, 12, 30);

// The date part counts whole days; the time part is the fraction's magnitude, also for dates
// before the epoch. Nothing for a date outside the range.
std::optional<std::wstring> FormatDate(DATE date) {
  if (!IsDateInRange(date))
    return std::nullopt;
  // Truncating toward zero keeps the day of a negative date: -1.25 is day -1 at 6:00, not day -2.
  double whole = std::trunc(date);
  double fraction = std::fabs(date - whole);
  LONGLONG seconds = std::llround(fraction * 86400.0);
  if (seconds >= 86400) {
    // Rounded into the next day, but not past the last second of the range.
    const double next = whole + (date < 0 ? -1 : 1);
    if (IsDateInRange(next)) {
      seconds -= 86400;
      whole = next;
    } else {
      // A time that rounds to midnight at either end of the range stays at 23:59:59, as the
      // neighbouring day cannot be shown.
      seconds = 86399;
    }
  }
  LONGLONG y;
  unsigned m, d;
  CivilFromDays(kDateEpoch + static_cast<LONGLONG>(whole), &y, &m, &d);
  wchar_t text[64];
  std::wstring out;
  // Day 0 prints as a time alone and a date at midnight without its time: 0.75 gives "6:00:00 PM",
  // 1.0 gives "12/31/1899". The value 0 prints "12:00:00 AM", so the text is not empty.
  if (whole != 0) {
    std::swprintf(text, 64, L"%u/%u/%lld", m, d, static_cast<long long>(y));
    out = text;
  }
  if (seconds != 0 || whole == 0) {
    int hour = static_cast<int>(seconds / 3600);
    // Hours 0 and 12 both show as 12; 13 shows as 1.
    int h12 = hour % 12 == 0 ? 12 : hour % 12;
    std::swprintf(text, 64, L"%d:%02d:%02d %ls", h12, static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60), hour < 12 ? L"AM" : L"PM");
    if (!out.empty())
      out += L' ';
    out += text;
  }
  return out;
}

std::optional<DATE> DateFromParts(LONGLONG y, unsigned m, unsigned d, int hh, int mm, int ss) {
  if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31)
    return std::nullopt;
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59)
    return std::nullopt;
  LONGLONG days = DaysFromCivil(y, m, d);
  // Converts the day number back and compares, because the checks above let through days that a
  // month lacks. 2/30 comes back as a day in March.
  LONGLONG back_y;
  unsigned back_m, back_d;
  CivilFromDays(days, &back_y, &back_m, &back_d);
  if (back_m != m || back_d != d)
    return std::nullopt;  // such as 2/30
  double whole = static_cast<double>(days - kDateEpoch);
  double fraction = (hh * 3600 + mm * 60 + ss) / 86400.0;
  // Before the epoch the time is subtracted, to match FormatDate: 1899-12-29 at 6:00 is -1.25.
  return whole >= 0 ? whole + fraction : whole - fraction;
}

// "M/D/YYYY", "YYYY-MM-DD", either followed by a time, or a time alone: "h:mm[:ss][ AM|PM]".
std::optional<DATE> ParseDate(std::wstring_view text) {
  // swscanf needs a terminated string, which a view does not promise.
  std::wstring s(text);
  int a = 0, b = 0, c = 0, used = 0;
  // The defaults are the epoch, so a time alone gives day 0 plus its fraction: "18:00" is 0.75.
  LONGLONG y = 1899;
  unsigned mo = 12, d = 30;
  size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < s.size() && std::iswspace(s[pos]))
      ++pos;
  };
  skip_blanks();
  if (std::swscanf(s.c_str() + pos, L"%d/%d/%d%n", &a, &b, &c, &used) == 3) {
    mo = static_cast<unsigned>(a), d = static_cast<unsigned>(b), y = c;
    pos += static_cast<size_t>(used);
  } else if (std::swscanf(s.c_str() + pos, L"%d-%d-%d%n", &a, &b, &c, &used) == 3) {
    y = a, mo = static_cast<unsigned>(b), d = static_cast<unsigned>(c);
    pos += static_cast<size_t>(used);
  } else {
    // Marks that no date was read. A failed scan may have changed `a`, but the defaults for year,
    // month and day are still in place.
    used = -1;
  }
  bool have_date = used >= 0;
  skip_blanks();
  int hh = 0, mm = 0, ss = 0;
  if (pos < s.size()) {
    // The first %n records the end of the minutes and the second overwrites it only if seconds
    // were read. `used` therefore fits both "6:30" and "6:30:15".
    int n = std::swscanf(s.c_str() + pos, L"%d:%d%n:%d%n", &hh, &mm, &used, &ss, &used);
    if (n < 2)
      return std::nullopt;
    pos += static_cast<size_t>(used);
    skip_blanks();
    std::wstring rest = s.substr(pos);
    for (auto& ch : rest)
      ch = static_cast<wchar_t>(std::towupper(ch));
    if (rest == L"AM" || rest == L"PM") {
      if (hh < 1 || hh > 12)
        return std::nullopt;
      // 12 AM becomes hour 0 and 12 PM stays 12; 6 PM becomes 18.
      hh = hh % 12 + (rest == L"PM" ? 12 : 0);
    } else if (!rest.empty()) {
      return std::nullopt;
    }
  } else if (!have_date) {
    return std::nullopt;
  }
  return DateFromParts(y, mo, d, hh, mm, ss);
}

// ---- Text ----------------------------------------------------------------------------------

std::wstring Trim(std::wstring_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::iswspace(text[b]))
    ++b;
  while (e > b && std::iswspace(text[e - 1]))
    --e;
  return std::wstring(text.substr(b, e - b));
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i]))
      return false;
  }
  return true;
}

// A number in C-locale text: decimal with optional fraction and exponent, or "&H" hexadecimal.
std::optional<Number> ParseNumber(std::wstring_view raw) {
  std::wstring text = Trim(raw);
  if (text.empty())
    return std::nullopt;
  // The conversion functions stop at a null character, so the hexadecimal branch would otherwise
  // accept text that goes on behind it.
  if (text.find(L'\0') != std::wstring::npos)
    return std::nullopt;
  if (text.size() > 2 && text[0] == L'&' && (text[1] == L'H' || text[1] == L'h')) {
    wchar_t* end = nullptr;
    errno = 0;
    ULONGLONG v = std::wcstoull(text.c_str() + 2, &end, 16);
    if (*end != L'\0' || errno == ERANGE || end == text.c_str() + 2)
      return std::nullopt;
    return Unsigned(v);
  }
  size_t i = 0;
  if (text[i] == L'+' || text[i] == L'-')
    ++i;
  // Counts digits on both sides of the point, so "5." and ".5" are numbers and "." is not.
  size_t digits = 0;
  bool integral = true;
  while (i < text.size() && std::iswdigit(text[i]))
    ++i, ++digits;
  if (i < text.size() && text[i] == L'.') {
    integral = false;
    ++i;
    while (i < text.size() && std::iswdigit(text[i]))
      ++i, ++digits;
  }
  if (digits == 0)
    return std::nullopt;
  if (i < text.size() && (text[i] == L'e' || text[i] == L'E')) {
    // An exponent makes the number real even when its value is whole, as in "1e3".
    integral = false;
    ++i;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
      ++i;
    size_t exp_digits = 0;
    while (i < text.size() && std::iswdigit(text[i]))
      ++i, ++exp_digits;
    if (exp_digits == 0)
      return std::nullopt;
  }
  if (i != text.size())
    return std::nullopt;
  errno = 0;
  if (integral) {
    wchar_t* end = nullptr;
    // Integers are read exactly, without passing through a double. Negative ones use the signed
    // function, since wcstoull would wrap them to large positive values.
    if (text[0] == L'-') {
      LONGLONG v = std::wcstoll(text.c_str(), &end, 10);
      if (errno != ERANGE)
        return Signed(v);
    } else {
      ULONGLONG v = std::wcstoull(text.c_str(), &end, 10);
      // Values up to 2^63 - 1 become signed and larger ones unsigned, so 9223372036854775808 still
      // keeps all its digits.
      if (errno != ERANGE)
        return v <= static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max())
                   ? Signed(static_cast<LONGLONG>(v))
                   : Unsigned(v);
    }
    // An integer too long for 64 bits falls through and is read as a double.
    errno = 0;
  }
  wchar_t* end = nullptr;
  // Beyond the range of a double the result is infinite and every target overflows.
  return Real(std::wcstod(text.c_str(), &end));
}

std::optional<bool> ParseBool(std::wstring_view raw) {
  std::wstring text = Trim(raw);
  if (EqualsNoCase(text, L"True") || EqualsNoCase(text, L"#TRUE#"))
    return true;
  if (EqualsNoCase(text, L"False") || EqualsNoCase(text, L"#FALSE#"))
    return false;
  // Other text counts by its number: "0.0" is false and "2" is true.
  auto n = ParseNumber(text);
  if (!n)
    return std::nullopt;
  return n->kind == Number::kReal ? n->d != 0 : (n->s != 0 || n->u != 0);
}

// Nothing for a date outside the range.
std::optional<std::wstring> NumberText(const VARIANT& v, USHORT flags) {
  wchar_t text[64];
  switch (v.vt) {
    case VT_EMPTY:
      return L"";
    case VT_BOOL:
      // Without one of these flags a boolean prints as its number.
      if ((flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0) {
        return v.boolVal != 0 ? L"True" : L"False";
      }
      return v.boolVal != 0 ? L"-1" : L"0";
    case VT_R4:
      // Seven digits hide the noise of widening a float: 0.1f prints as "0.1".
      std::swprintf(text, 64, L"%.7G", static_cast<double>(v.fltVal));
      return text;
    case VT_R8:
      // Fifteen digits drop the last bits of a double, so the sum of 0.1 and 0.2 prints as "0.3".
      std::swprintf(text, 64, L"%.15G", v.dblVal);
      return text;
    case VT_DATE:
      return FormatDate(v.date);
    default:
      break;
  }
  auto n = NumberOf(v);
  if (!n)
    return L"";
  if (n->kind == Number::kUnsigned) {
    std::swprintf(text, 64, L"%llu", static_cast<unsigned long long>(n->u));
  } else {
    std::swprintf(text, 64, L"%lld", static_cast<long long>(n->s));
  }
  return text;
}

// Declared ahead because Convert and ConvertDispatchValue call each other.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out, int depth);

// The value of an object's default property, for conversions of VT_DISPATCH to a plain type.
HRESULT ConvertDispatchValue(IDispatch* object, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  // The depth limit ends a chain of objects whose default values are again objects: Convert starts
  // at 0, so at most three are asked in a row.
  if (object == nullptr || (flags & VARIANT_NOVALUEPROP) != 0 || depth > 2) {
    return DISP_E_TYPEMISMATCH;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                              &none, &value, nullptr, nullptr);
  // A failed call is reported as a type mismatch, whatever the object's own error was.
  if (FAILED(hr))
    return DISP_E_TYPEMISMATCH;
  // The converted value owns its data, so the object's value can be cleared right after, also when
  // the conversion failed.
  hr = Convert(value, flags, vt, out, depth + 1);
  VariantClear(&value);
  return hr;
}

// Converts a plain value into a new one that owns its own data.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  VariantInit(out);
  // Tested first, so that arrays, nulls and error codes still copy to their own type, although the
  // checks below refuse to convert them.
  if (src.vt == vt)
    return CopyValue(out, src);
  if ((src.vt & VT_ARRAY) != 0 || (vt & VT_ARRAY) != 0)
    return DISP_E_TYPEMISMATCH;
  if (!IsKnownScalar(vt))
    return DISP_E_BADVARTYPE;
  // Null converts to no other type, unlike VT_EMPTY, which counts as 0 or as empty text.
  if (src.vt == VT_NULL)
    return DISP_E_TYPEMISMATCH;

  switch (vt) {
    case VT_EMPTY:
      return DISP_E_TYPEMISMATCH;
    case VT_NULL:
      if (src.vt != VT_EMPTY)
        return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
      // A null interface converts to a null one of the other type, as there is no object to ask.
      if (src.punkVal == nullptr) {
        out->vt = vt;
        out->punkVal = nullptr;
        return S_OK;
      }
      // QueryInterface returns a counted reference, which `out` takes over without a further
      // AddRef.
      void* pointer = nullptr;
      HRESULT hr =
          src.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &pointer);
      if (FAILED(hr))
        return DISP_E_TYPEMISMATCH;
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(pointer);
      return S_OK;
    }
    case VT_BSTR: {
      if (src.vt == VT_DISPATCH)
        return ConvertDispatchValue(src.pdispVal, flags, vt, out, depth);
      // Stops the sources without a number, such as VT_UNKNOWN and VT_ERROR, for which NumberText
      // would return empty text.
      if (!NumberOf(src).has_value() && src.vt != VT_EMPTY)
        return DISP_E_TYPEMISMATCH;
      std::optional<std::wstring> text = NumberText(src, flags);
      // Only a date outside its range has no text.
      if (!text)
        return DISP_E_OVERFLOW;
      BSTR bstr = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
      if (bstr == nullptr)
        return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = bstr;
      return S_OK;
    }
    default:
      break;
  }

  // Numeric targets.
  if (src.vt == VT_DISPATCH)
    return ConvertDispatchValue(src.pdispVal, flags, vt, out, depth);
  std::optional<Number> n;
  if (src.vt == VT_BSTR) {
    std::wstring_view text = platform::com::BstrView(src.bstrVal);
    // Handled before the number parser, which does not know words such as "True".
    if (vt == VT_BOOL) {
      auto b = ParseBool(text);
      if (!b)
        return DISP_E_TYPEMISMATCH;
      out->vt = VT_BOOL;
      out->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    n = ParseNumber(text);
    // A plain number is taken first, so "1.5" is the date with that value and only other text is
    // read as a calendar date or a time.
    if (!n && vt == VT_DATE) {
      auto date = ParseDate(text);
      if (!date)
        return DISP_E_TYPEMISMATCH;
      n = Real(*date);
    }
    if (!n)
      return DISP_E_TYPEMISMATCH;
  } else {
    n = NumberOf(src);
    if (!n)
      return DISP_E_TYPEMISMATCH;
  }
  HRESULT hr = StoreNumber(*n, vt, out);
  // Clears the type that StoreNumber has set before it found the value unfit.
  if (FAILED(hr))
    VariantInit(out);
  return hr;
}

// Compares character by character, and when one text is the start of the other the shorter is
// less: "ab" comes before "abc".
int CompareText(std::wstring_view a, std::wstring_view b, bool ignore_case) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    wint_t ca = a[i], cb = b[i];
    if (ignore_case) {
      ca = std::towlower(ca);
      cb = std::towlower(cb);
    }
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

HRESULT CompareNumbers(const Number& a, const Number& b) {
  auto result = [](bool lt, bool gt) { return lt ? VARCMP_LT : (gt ? VARCMP_GT : VARCMP_EQ); };
  if (a.kind != Number::kReal && b.kind != Number::kReal) {
    // Exact integer comparison, minding signed against unsigned.
    bool a_neg = a.kind == Number::kSigned && a.s < 0;
    bool b_neg = b.kind == Number::kSigned && b.s < 0;
    // Settles differing signs before any cast: -1 turned into unsigned would equal the largest
    // VT_UI8 value.
    if (a_neg != b_neg)
      return a_neg ? VARCMP_LT : VARCMP_GT;
    if (a_neg)
      return result(a.s<b.s, a.s> b.s);
    // Neither value is negative here, so the cast to unsigned changes nothing.
    ULONGLONG ua = a.kind == Number::kSigned ? static_cast<ULONGLONG>(a.s) : a.u;
    ULONGLONG ub = b.kind == Number::kSigned ? static_cast<ULONGLONG>(b.s) : b.u;
    return result(ua<ub, ua> ub);
  }
  // With a real on either side both become doubles, so integers above 2^53 may lose their last
  // digits.
  double da = a.AsDouble(), db = b.AsDouble();
  return result(da<db, da> db);
}

}  // namespace

void VariantInit(VARIANTARG* variant) {
  if (variant == nullptr)
    return;
  // Frees nothing and does not look at the old content, so it suits raw memory. A VARIANT that
  // owns data must go through VariantClear instead.
  variant->vt = VT_EMPTY;
  variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
  variant->record.pvRecord = nullptr;
  variant->record.pRecInfo = nullptr;
}

HRESULT VariantClear(VARIANTARG* variant) {
  if (variant == nullptr)
    return E_INVALIDARG;
  VARTYPE vt = variant->vt;
  // An unknown type is left as it is, since there is no telling what it owns.
  if (!IsValidType(vt))
    return DISP_E_BADVARTYPE;
  // A by-reference value owns nothing; just the reference itself is dropped.
  if ((vt & VT_BYREF) == 0) {
    if ((vt & VT_ARRAY) != 0) {
      if (variant->parray != nullptr) {
        // A locked array cannot be destroyed. The VARIANT then keeps it, and the functions that
        // clear a destination pass the error on.
        HRESULT hr = SafeArrayDestroy(variant->parray);
        if (FAILED(hr))
          return hr;
      }
    } else if (vt == VT_BSTR) {
      SysFreeString(variant->bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      if (variant->punkVal != nullptr)
        variant->punkVal->Release();
    }
  }
  VariantInit(variant);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source) {
  if (dest == nullptr || source == nullptr)
    return E_INVALIDARG;
  if (dest == source)
    return S_OK;
  if (!IsValidType(source->vt))
    return DISP_E_BADVARTYPE;
  VARIANT copy = *source;  // a by-reference value copies as the reference
  HRESULT hr = (source->vt & VT_BYREF) != 0 ? S_OK : CopyValue(&copy, *source);
  // `copy` still holds the source's own pointers at this point, so it must not be cleared.
  if (FAILED(hr))
    return hr;
  // `dest` must be initialized, as its old content is freed here. The copy already exists, so this
  // works even when `source` is an element of an array that `dest` owns.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* source) {
  if (dest == nullptr || source == nullptr)
    return E_INVALIDARG;
  if (!IsValidType(source->vt))
    return DISP_E_BADVARTYPE;
  VARIANT copy;
  // Copies before `dest` is cleared, since the reference may lead into data that `dest` owns.
  HRESULT hr = CopyValue(&copy, Dereference(*source));
  if (FAILED(hr))
    return hr;
  // A plain value copied onto itself is already in place, so the extra copy is thrown away.
  if (dest == source && (source->vt & VT_BYREF) == 0) {
    VariantClear(&copy);
    return S_OK;
  }
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* source, LCID, USHORT flags,
                            VARTYPE vt) {
  if (dest == nullptr || source == nullptr)
    return E_INVALIDARG;
  // The result is a plain value: neither a reference nor a bare VT_VARIANT can be a target.
  if ((vt & VT_BYREF) != 0 || vt == VT_VARIANT)
    return DISP_E_BADVARTYPE;
  if (!IsValidType(source->vt))
    return DISP_E_BADVARTYPE;
  VARIANT converted;
  HRESULT hr = Convert(Dereference(*source), flags, vt, &converted, 0);
  if (FAILED(hr))
    return hr;
  // The value stays in place and the duplicate is freed. Any other conversion in place goes on
  // below, which works because `converted` shares nothing with the source.
  if (dest == source && (source->vt == vt)) {
    VariantClear(&converted);  // already of that type
    return S_OK;
  }
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&converted);
    return hr;
  }
  *dest = converted;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* source, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, source, LOCALE_USER_DEFAULT, flags, vt);
}

HRESULT VarBstrCmp(BSTR left, BSTR right, LCID, ULONG flags) {
  int c = CompareText(platform::com::BstrView(left), platform::com::BstrView(right),
                      (flags & NORM_IGNORECASE) != 0);
  return c < 0 ? VARCMP_LT : (c > 0 ? VARCMP_GT : VARCMP_EQ);
}

HRESULT VarCmp(VARIANT* left, VARIANT* right, LCID lcid, ULONG flags) {
  if (left == nullptr || right == nullptr)
    return E_INVALIDARG;
  // Both are borrowed views, so nothing needs to be freed on the way out.
  VARIANT l = Dereference(*left), r = Dereference(*right);
  // Null has no order, not even against another null.
  if (l.vt == VT_NULL || r.vt == VT_NULL)
    return VARCMP_NULL;
  bool l_text = l.vt == VT_BSTR, r_text = r.vt == VT_BSTR;
  if (l_text || r_text) {
    if (l_text && r_text)
      return VarBstrCmp(l.bstrVal, r.bstrVal, lcid, flags);
    // Empty compares as the empty text; a number is less than any text.
    if (l.vt == VT_EMPTY)
      return VarBstrCmp(nullptr, r.bstrVal, lcid, flags);
    if (r.vt == VT_EMPTY)
      return VarBstrCmp(l.bstrVal, nullptr, lcid, flags);
    // Picks the side that is not text and makes sure it is a number before the fixed order
    // applies.
    if (!NumberOf(l_text ? r : l))
      return DISP_E_BADVARTYPE;
    return l_text ? VARCMP_GT : VARCMP_LT;
  }
  auto a = NumberOf(l), b = NumberOf(r);
  if (!a || !b)
    return DISP_E_BADVARTYPE;
  return CompareNumbers(*a, *b);
}

namespace platform::com::dispatch_detail {

HRESULT ConvertIn(VARIANT* arg, VARIANT* holder, VARTYPE vt) {
  // `holder` must be initialized, because its old content is cleared, and afterwards it owns the
  // converted value until the caller clears it. Every failure, overflow included, is reported as a
  // type mismatch.
  HRESULT hr = VariantChangeType(holder, arg, 0, vt);
  return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
}

}  // namespace platform::com::dispatch_detail
