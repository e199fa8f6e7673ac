// GUID text forms and random GUIDs.
#include <sys/random.h>

#include <cstdio>
#include <cwchar>

#include "platform/com/guid.h"
#include "platform/com/runtime.h"
#include "platform/text.h"

namespace platform::com {
namespace {

// Converts GUIDs between their binary form and braced text, and makes random ones. Narrow and wide
// parsing share one template, and GuidToString is the single formatter behind the wide and
// exported forms. The exported functions add HRESULTs and caller-owned buffers, and the parsing
// ones set their output to the null GUID before they look at the text. CLSIDFromString also takes
// a ProgID, through the registry lookup, while IIDFromString takes only the braced form.
constexpr size_t kBracedLength = 38;

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9')
    return c - L'0';
  if (c >= L'a' && c <= L'f')
    return c - L'a' + 10;
  if (c >= L'A' && c <= L'F')
    return c - L'A' + 10;
  return -1;
}

template <class Char>
std::optional<GUID> Parse(std::basic_string_view<Char> text) {
  if (text.size() != kBracedLength || text.front() != '{' || text.back() != '}')
    return std::nullopt;
  // Positions of the dashes inside the braces; every other character is a hex digit.
  auto is_dash = [](size_t i) { return i == 9 || i == 14 || i == 19 || i == 24; };
  // Indexes 1 to 36 less the four dashes leave exactly 32 digits, so n cannot run past the array,
  // and a loop that completes has filled it.
  BYTE nibbles[32];
  size_t n = 0;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (is_dash(i)) {
      if (text[i] != '-')
        return std::nullopt;
      continue;
    }
    int d = HexDigit(static_cast<wchar_t>(text[i]));
    if (d < 0)
      return std::nullopt;
    nibbles[n++] = static_cast<BYTE>(d);
  }
  // Joins nibbles with the highest first: 1, A, 2, F become 0x1A2F.
  auto take = [&](size_t from, size_t count) {
    ULONGLONG v = 0;
    for (size_t i = 0; i < count; ++i)
      v = (v << 4) | nibbles[from + i];
    return v;
  };
  GUID g{};
  g.Data1 = static_cast<DWORD>(take(0, 8));
  g.Data2 = static_cast<WORD>(take(8, 4));
  g.Data3 = static_cast<WORD>(take(12, 4));
  // Data4 holds single bytes in text order, from nibble 16 on. For i = 2 it takes nibbles 20 and
  // 21, the first pair after the last dash.
  for (int i = 0; i < 8; ++i)
    g.Data4[i] = static_cast<BYTE>(take(16 + 2 * i, 2));
  return g;
}

}  // namespace

std::string GuidToString(const GUID& g) {
  char text[kBracedLength + 1];
  // Upper case and zero padding give equal GUIDs equal text, which the map keys and socket names
  // in localserver.cpp depend on.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::wstring GuidToWide(const GUID& guid) {
  std::string text = GuidToString(guid);
  // Widening character by character is enough because the text is pure ASCII.
  return std::wstring(text.begin(), text.end());
}

std::optional<GUID> ParseGuid(std::string_view text) {
  return Parse(text);
}
std::optional<GUID> ParseGuid(std::wstring_view text) {
  return Parse(text);
}

}  // namespace platform::com

int StringFromGUID2(REFGUID guid, wchar_t* text, int size) {
  // The count includes the terminator: 39 on success, or 0 with nothing written when the buffer is
  // too small.
  constexpr int kNeeded = static_cast<int>(platform::com::kBracedLength + 1);
  if (text == nullptr || size < kNeeded)
    return 0;
  std::wstring wide = platform::com::GuidToWide(guid);
  std::wmemcpy(text, wide.c_str(), kNeeded);
  return kNeeded;
}

namespace {

// On success the caller owns the text and releases it with CoTaskMemFree.
HRESULT AllocGuidText(REFGUID guid, wchar_t** text) {
  if (text == nullptr)
    return E_INVALIDARG;
  *text = static_cast<wchar_t*>(CoTaskMemAlloc(39 * sizeof(wchar_t)));
  if (*text == nullptr)
    return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, 39);
  return S_OK;
}

}  // namespace

HRESULT StringFromCLSID(REFCLSID clsid, wchar_t** text) {
  return AllocGuidText(clsid, text);
}
HRESULT StringFromIID(REFIID iid, wchar_t** text) {
  return AllocGuidText(iid, text);
}

HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid) {
  if (clsid == nullptr)
    return E_INVALIDARG;
  *clsid = CLSID_NULL;
  if (text == nullptr)
    return S_OK;  // a null text is the null CLSID
  std::wstring_view view(text);
  if (auto parsed = platform::com::ParseGuid(view)) {
    *clsid = *parsed;
    return S_OK;
  }
  // Text that opens with a brace but did not parse is a bad GUID and is not looked up as a ProgID.
  if (!view.empty() && view.front() != L'{') {
    if (auto found = platform::com::ClsidFromProgId(platform::WideToUtf8(view))) {
      *clsid = *found;
      return S_OK;
    }
  }
  return CO_E_CLASSSTRING;
}

HRESULT IIDFromString(const wchar_t* text, IID* iid) {
  if (iid == nullptr)
    return E_INVALIDARG;
  *iid = IID_NULL;
  if (text == nullptr)
    return S_OK;
  auto parsed = platform::com::ParseGuid(std::wstring_view(text));
  if (!parsed)
    return E_INVALIDARG;
  *iid = *parsed;
  return S_OK;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr)
    return E_INVALIDARG;
  BYTE bytes[16];
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what is filled. The caller's GUID is written only once all 16 bytes are there.
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
    }
    filled += static_cast<size_t>(got);
  }
  // Byte 6 becomes the high byte of Data3, so the third text group starts with 4: 0xAB turns into
  // 0x4B.
  bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Byte 8 becomes Data4[0], so the fourth group starts with 8, 9, A or B: 0xFF turns into 0xBF.
  bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Widening to DWORD before the shift keeps a top byte of 0x80 or more out of the sign bit of an
  // int.
  guid->Data1 =
      (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
  guid->Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i)
    guid->Data4[i] = bytes[8 + i];
  return S_OK;
}
