// CCStringConversion: 8-bit text is UTF-8; a wide text converts strictly first and, when it holds
// a value that is no character, through the system's conversion, which puts the replacement
// character in its place.
#include "cclib/CCStringConversion.h"

#include <cinttypes>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace {

// The cast makes a negative wchar_t a huge unsigned value, so the upper bound refuses it as well.
// The range 0xD800 to 0xDFFF holds the surrogates, which are no characters by themselves; a text
// that spells one character as a surrogate pair therefore fails here too.
bool IsCharacter(wchar_t c) {
  auto value = static_cast<std::uint32_t>(c);
  return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// UTF-8 bytes of a wide text without its terminator, or npos when it holds a non-character.
std::size_t StrictUtf8Size(const wchar_t* text) {
  // For the four characters U+0061, U+00E9, U+20AC and U+1F600 the sum is 1 + 2 + 3 + 4 = 10
  // bytes. An empty text gives 0, which differs from npos, so it still counts as convertible.
  std::size_t size = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // One bad value decides the whole text, and the sum so far is thrown away. Convert2A takes
    // npos as the sign to use the system's conversion.
    if (!IsCharacter(*p))
      return std::string::npos;
    auto value = static_cast<std::uint32_t>(*p);
    size += value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
  }
  return size;
}

// The nothrow form gives a null pointer instead of an exception, so callers must test the result.
// The empty parentheses fill the array with zeros; both conversions count on that, because they
// copy text without a terminator and let the last zero end it.
template <class Char>
std::unique_ptr<Char[]> Allocate(std::size_t count) {
  return std::unique_ptr<Char[]>(new (std::nothrow) Char[count]());
}

}  // namespace

// Sets neither buffer, so both conversions return null, whichever form m_bWide names.
CCStringConversion::CCStringConversion() {
  gg_trace.Trace(5, "CCStringConversion::CCStringConversion", "Enter",
                 "An instance of CCStringConversion has been created.", "");
  gg_trace.Trace(5, "CCStringConversion::CCStringConversion", "Leave",
                 "An instance of CCStringConversion has been created.", "");
}

// Keeps its own copy, so the caller may free szwSrc afterwards. m_bWide is true even for a null
// source or a failed allocation; m_pWide is then empty and both conversions return null, which is
// how a caller learns of the failure.
CCStringConversion::CCStringConversion(const wchar_t* szwSrc) : m_bWide(true) {
  gg_trace.Trace(5, "CCStringConversion::CCStringConversion", "Enter",
                 "An instance of CCStringConversion has been created.", "szwSrc: 0x%08" PRIXPTR,
                 reinterpret_cast<std::uintptr_t>(szwSrc));
  if (szwSrc != nullptr) {
    // The added one counts the terminator, which is copied along with the text: L"abc" gives 4.
    std::size_t size = std::wcslen(szwSrc) + 1;
    m_pWide = Allocate<wchar_t>(size);
    if (m_pWide) {
      std::wmemcpy(m_pWide.get(), szwSrc, size);
    } else {
      gg_trace.Trace(1, "CCStringConversion::CCStringConversion", "Internal",
                     "Memory allocation error", "nSize=%d", static_cast<int>(size));
    }
  }
  gg_trace.Trace(5, "CCStringConversion::CCStringConversion", "Leave",
                 "An instance of CCStringConversion has been created.", "szwSrc: 0x%08" PRIXPTR,
                 reinterpret_cast<std::uintptr_t>(szwSrc));
}

// Copies the bytes as they are. Whether they are valid UTF-8 is checked no earlier than in
// Convert2W, so Convert2A hands back even malformed text unchanged.
CCStringConversion::CCStringConversion(const char* szSrc) {
  gg_trace.Trace(5, "CCStringConversion::CCStringConversion", "Enter",
                 "An instance of CCStringConversion has been created.", "szSrc: %s",
                 szSrc != nullptr ? szSrc : "(null)");
  if (szSrc != nullptr) {
    std::size_t size = std::strlen(szSrc) + 1;
    m_pNarrow = Allocate<char>(size);
    if (m_pNarrow) {
      std::memcpy(m_pNarrow.get(), szSrc, size);
    } else {
      gg_trace.Trace(1, "CCStringConversion::CCStringConversion", "Internal",
                     "Memory allocation error", "nSize=%d", static_cast<int>(size));
    }
  }
  gg_trace.Trace(5, "CCStringConversion::CCStringConversion", "Leave",
                 "An instance of CCStringConversion has been created.", "szSrc: %s",
                 szSrc != nullptr ? szSrc : "(null)");
}

// The buffers go with their owning members, so a pointer obtained from a conversion must not be
// used after this.
CCStringConversion::~CCStringConversion() {
  gg_trace.Trace(5, "CCStringConversion::~CCStringConversion", "Enter",
                 "An instance of CCStringConversion has been destroyed.", "");
  gg_trace.Trace(5, "CCStringConversion::~CCStringConversion", "Leave",
                 "An instance of CCStringConversion has been destroyed.", "");
}

// The flag has to travel with the buffers, since it tells which of them holds the text. The source
// keeps its flag but has no buffer left, so its conversions return null.
CCStringConversion::CCStringConversion(CCStringConversion&& other) noexcept
    : m_pNarrow(std::move(other.m_pNarrow)),
      m_pWide(std::move(other.m_pWide)),
      m_bWide(other.m_bWide) {}

// The text held before is freed, and with it the pointers that earlier conversions of this object
// returned.
CCStringConversion& CCStringConversion::operator=(CCStringConversion&& other) noexcept {
  m_pNarrow = std::move(other.m_pNarrow);
  m_pWide = std::move(other.m_pWide);
  m_bWide = other.m_bWide;
  return *this;
}

// Converts in place and returns a pointer into the object, not a copy. Success frees the wide
// form, so a pointer from Convert2W is dead afterwards. On failure the result is null, but the
// wide text stays and a later call can try again.
const char* CCStringConversion::Convert2A() {
  static constexpr const char* kName = "CCStringConversion::Convert2A";
  gg_trace.Trace(5, kName, "Enter", "Method Convert2A has been entered.", "");
  const char* result = nullptr;
  if (!m_bWide) {
    result = m_pNarrow.get();
  } else if (m_pWide) {
    // Sized for the UTF-8 form: one byte per character is not enough for most of them.
    std::size_t size = StrictUtf8Size(m_pWide.get());
    if (size != std::string::npos) {
      // One byte more than the text needs; zero-filled by Allocate, it serves as the terminator.
      auto narrow = Allocate<char>(size + 1);
      if (!narrow) {
        gg_trace.Trace(1, kName, "Internal", "Memory allocation failed!", "");
      } else {
        // The copy fits only as long as WideToUtf8 writes no more bytes than StrictUtf8Size
        // counted. Change the two together.
        std::string text = platform::WideToUtf8(m_pWide.get());
        std::memcpy(narrow.get(), text.data(), text.size());
        m_pNarrow = std::move(narrow);
      }
    } else {
      gg_trace.Trace(6, kName, "Internal",
                     "Could not convert unicode to ansi string because of unrecognized "
                     "character, using different api",
                     "");
      // With -1 as the length, the call reads up to the terminator and counts it too, so needed is
      // the full buffer size and no byte is added.
      int needed = WideCharToMultiByte(CP_ACP, 0, m_pWide.get(), -1, nullptr, 0, nullptr, nullptr);
      auto narrow = needed > 0 ? Allocate<char>(static_cast<std::size_t>(needed)) : nullptr;
      // Tests the allocation first, so that the second conversion call never gets a null buffer.
      // When needed is 0 or less, the next condition is true before that call is reached.
      if (needed > 0 && !narrow) {
        gg_trace.Trace(1, kName, "Internal", "Memory allocation failed!", "");
      } else if (needed <= 0 || WideCharToMultiByte(CP_ACP, 0, m_pWide.get(), -1, narrow.get(),
                                                    needed, nullptr, nullptr) <= 0) {
        gg_trace.Trace(1, kName, "Internal",
                       "Error converting WCHARs to CHARs, even with WideCharToMultiByte API",
                       "GetLastError: %d", static_cast<int>(GetLastError()));
      } else {
        m_pNarrow = std::move(narrow);
      }
    }
    // In the wide state m_pNarrow is empty, so a set pointer here means that one of the two paths
    // succeeded. Only then is the wide text given up, which keeps a single form alive at a time.
    if (m_pNarrow) {
      m_pWide.reset();
      m_bWide = false;
      result = m_pNarrow.get();
    }
  }
  gg_trace.Trace(5, kName, "Leave", "Method Convert2A has been left.", "");
  return result;
}

// The mirror of Convert2A, but without a second way: malformed UTF-8 gives null and leaves the
// narrow text in place. Success frees the narrow form and ends the life of pointers that Convert2A
// returned.
const wchar_t* CCStringConversion::Convert2W() {
  static constexpr const char* kName = "CCStringConversion::Convert2W";
  gg_trace.Trace(5, kName, "Enter", "Method Convert2W has been entered.", "");
  const wchar_t* result = nullptr;
  if (m_bWide) {
    result = m_pWide.get();
  } else if (m_pNarrow) {
    std::string_view text(m_pNarrow.get());
    // Never more characters than bytes.
    auto wide = Allocate<wchar_t>(text.size() + 1);
    if (!wide) {
      gg_trace.Trace(1, kName, "Internal", "Memory allocation failed", "");
    } else if (!platform::IsValidUtf8(text)) {
      gg_trace.Trace(1, kName, "Internal", "Failure converting CHARs to WCHARs", "");
    } else {
      // A text of U+00E9 and U+20AC has 2 + 3 = 5 bytes, so the buffer holds 6 elements. Two are
      // written and the zeros behind them end the text.
      std::wstring converted = platform::Utf8ToWide(text);
      std::wmemcpy(wide.get(), converted.data(), converted.size());
      // The view named text points into m_pNarrow, so the narrow buffer may be freed only after
      // the conversion is done.
      m_pWide = std::move(wide);
      m_pNarrow.reset();
      m_bWide = true;
      result = m_pWide.get();
    }
  }
  gg_trace.Trace(5, kName, "Leave", "Method Convert2W has been left.", "");
  return result;
}

// Looks like a plain read but may change the object: it goes through Convert2A, so a wide pointer
// taken earlier from the same object can become invalid.
CCStringConversion::operator const char*() {
  gg_trace.Trace(5, "CCStringConversion::operator LPCSTR", "Enter",
                 "Method operator LPCSTR has been entered.", "");
  const char* result = Convert2A();
  gg_trace.Trace(5, "CCStringConversion::operator LPCSTR", "Leave",
                 "Method operator LPCSTR has been left.", "");
  return result;
}

// The same holds the other way round: Convert2W may free the narrow text, so don't use both
// operators of one object in a single call.
CCStringConversion::operator const wchar_t*() {
  gg_trace.Trace(5, "CCStringConversion::operator LPCWSTR", "Enter",
                 "Method operator LPCWSTR has been entered.", "");
  const wchar_t* result = Convert2W();
  gg_trace.Trace(5, "CCStringConversion::operator LPCWSTR", "Leave",
                 "Method operator LPCWSTR has been left.", "");
  return result;
}
