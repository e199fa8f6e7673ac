// GUIDs: the identities of interfaces, classes, application ids and type libraries, and their
// registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <compare>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};

using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

inline constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
    return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i])
      return false;
  }
  return true;
}
inline constexpr bool IsEqualIID(REFIID a, REFIID b) {
  return IsEqualGUID(a, b);
}
inline constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
  return IsEqualGUID(a, b);
}
inline constexpr bool operator==(REFGUID a, REFGUID b) {
  return IsEqualGUID(a, b);
}

// Writes the braced form and its NUL into `text`; returns the characters written including the
// NUL (39), or 0 when `size` is smaller than that.
int StringFromGUID2(REFGUID guid, wchar_t* text, int size);

// The braced form in memory from CoTaskMemAlloc.
HRESULT StringFromCLSID(REFCLSID clsid, wchar_t** text);
HRESULT StringFromIID(REFIID iid, wchar_t** text);

// Parse the braced form; CLSIDFromString also takes a registered ProgID. Bad text gives
// CO_E_CLASSSTRING (CLSID) or E_INVALIDARG (IID) and leaves a zero GUID.
HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid);
HRESULT IIDFromString(const wchar_t* text, IID* iid);

// A new random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);

namespace platform::com {

// Upper-case hexadecimal, braced: "{00000000-0000-0000-C000-000000000046}".
std::string GuidToString(const GUID& guid);
std::wstring GuidToWide(const GUID& guid);

// Accepts exactly the braced form (hexadecimal digits of either case).
std::optional<GUID> ParseGuid(std::string_view text);
std::optional<GUID> ParseGuid(std::wstring_view text);

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct GuidHash {
  size_t operator()(const GUID& g) const {
    size_t h = g.Data1;
    h = h * 31 + g.Data2;
    h = h * 31 + g.Data3;
    for (BYTE b : g.Data4)
      h = h * 131 + b;
    return h;
  }
};

}  // namespace platform::com
