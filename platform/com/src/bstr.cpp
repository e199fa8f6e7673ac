// BSTR allocation. Layout: an 8-byte header whose second word is the byte length, the
// characters, then one NUL character; the BSTR points at the characters.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

#include "platform/com/bstr.h"
#include "platform/text.h"

namespace {

struct Header {
  std::uint32_t reserved;
  std::uint32_t bytes;
};
static_assert(sizeof(Header) == 8);

Header* HeaderOf(BSTR bstr) {
  return reinterpret_cast<Header*>(reinterpret_cast<char*>(bstr) - sizeof(Header));
}

// Room for `bytes` of data and a NUL character, the data zeroed past what is copied.
BSTR Allocate(const void* data, size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max() - sizeof(Header) - 2 * sizeof(wchar_t)) {
    return nullptr;
  }
  size_t total = sizeof(Header) + bytes + 2 * sizeof(wchar_t);  // NUL, plus an odd tail
  auto* raw = static_cast<char*>(std::calloc(1, total));
  if (raw == nullptr)
    return nullptr;
  auto* header = reinterpret_cast<Header*>(raw);
  header->bytes = static_cast<std::uint32_t>(bytes);
  if (data != nullptr && bytes > 0)
    std::memcpy(raw + sizeof(Header), data, bytes);
  return reinterpret_cast<BSTR>(raw + sizeof(Header));
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr)
    return nullptr;
  return Allocate(text, std::wcslen(text) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > std::numeric_limits<std::uint32_t>::max() / sizeof(OLECHAR))
    return nullptr;
  return Allocate(text, size_t{length} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* text, UINT bytes) {
  return Allocate(text, bytes);
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
  if (bstr == nullptr)
    return FALSE;
  // Allocate before freeing: `text` may point into the old string.
  BSTR copy = SysAllocStringLen(text, length);
  if (copy == nullptr)
    return FALSE;
  SysFreeString(*bstr);
  *bstr = copy;
  return TRUE;
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (bstr == nullptr)
    return FALSE;
  return SysReAllocStringLen(bstr, text,
                             text == nullptr ? 0 : static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR bstr) {
  if (bstr != nullptr)
    std::free(HeaderOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  return bstr == nullptr ? 0 : HeaderOf(bstr)->bytes;
}

UINT SysStringLen(BSTR bstr) {
  return static_cast<UINT>(SysStringByteLen(bstr) / sizeof(OLECHAR));
}

namespace platform::com {

BSTR BstrFromWide(std::wstring_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR BstrFromUtf8(std::string_view text) {
  return BstrFromWide(platform::Utf8ToWide(text));
}

std::string Utf8FromBstr(BSTR bstr) {
  return platform::WideToUtf8(BstrView(bstr));
}

}  // namespace platform::com
