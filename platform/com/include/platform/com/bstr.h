// BSTR: wide text with a length prefix. The 32-bit byte length sits just before the characters
// and a NUL follows them, so a BSTR may hold embedded NULs and still reads as a C string. A
// null BSTR is an empty text everywhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/unknown.h"
#include "platform/types.h"

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

BSTR SysAllocString(const OLECHAR* text);
// `length` characters; a null `text` gives that many NULs.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `bytes` bytes copied as they are (a null `text` gives zero bytes), with a NUL character after.
BSTR SysAllocStringByteLen(const char* text, UINT bytes);
// Replace *bstr by a new copy of `text` and free the old one; FALSE when out of memory, and
// *bstr stays as it was. `text` may point into *bstr.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

namespace platform::com {

// The whole text of a BSTR, embedded NULs included.
inline std::wstring_view BstrView(BSTR bstr) {
  return bstr == nullptr ? std::wstring_view() : std::wstring_view(bstr, SysStringLen(bstr));
}

// Conversions for the 8-bit (UTF-8) builds. A null result means out of memory.
BSTR BstrFromUtf8(std::string_view text);
BSTR BstrFromWide(std::wstring_view text);
std::string Utf8FromBstr(BSTR bstr);

}  // namespace platform::com
