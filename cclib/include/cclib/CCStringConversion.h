// One text handed out as 8-bit (UTF-8) or as wide text, converted in place on demand; the WMI
// client passes names to WMI and takes WMI strings back through it.
#pragma once

#include <memory>

#include "platform/types.h"

class CCStringConversion {
 public:
  // Empty, 8-bit.
  CCStringConversion();
  // A copy of the wide text; a null text leaves the object empty but marked wide.
  explicit CCStringConversion(const wchar_t* szwSrc);
  // A copy of the 8-bit text; a null text leaves the object empty.
  explicit CCStringConversion(const char* szSrc);
  virtual ~CCStringConversion();

  CCStringConversion(CCStringConversion&& other) noexcept;
  CCStringConversion& operator=(CCStringConversion&& other) noexcept;
  CCStringConversion(const CCStringConversion&) = delete;
  CCStringConversion& operator=(const CCStringConversion&) = delete;

  // The text in the asked form, or null when the object is empty or the conversion failed (the
  // object then keeps its text). A pointer stays valid until the next conversion to the other
  // form or the object's end; the caller does not free it.
  const char* Convert2A();
  const wchar_t* Convert2W();
  operator const char*();
  operator const wchar_t*();

  bool IsWide() const { return m_bWide; }
  bool IsEmpty() const { return !m_pNarrow && !m_pWide; }

 private:
  std::unique_ptr<char[]> m_pNarrow;
  std::unique_ptr<wchar_t[]> m_pWide;
  bool m_bWide = false;
};
