// The width of the plain scalar VARIANT types, shared by the SAFEARRAY element layout, the wire
// form of values and by-reference arguments; and the types of values that travel between
// processes.
#pragma once

#include <cstddef>

#include "platform/com/variant.h"

namespace platform::com::internal {

// Bytes of a value of `vt`; 0 for the types that are not plain scalars (texts, interfaces,
// variants, records).
inline std::size_t ScalarSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

// The element types of the arrays the layer makes, holds and frees.
inline bool IsArrayElementType(VARTYPE vt) {
  return ScalarSize(vt) != 0 || vt == VT_BSTR || vt == VT_VARIANT || vt == VT_UNKNOWN ||
         vt == VT_DISPATCH;
}

// The types of VARIANTs that cross between processes: values their receiver owns and
// VariantClear frees. Never a reference (to memory of the other process), nor a type the layer
// does not know.
inline bool IsTravellingType(VARTYPE vt) {
  if ((vt & VT_ARRAY) != 0)
    return IsArrayElementType(static_cast<VARTYPE>(vt & ~VT_ARRAY));
  return vt == VT_EMPTY || vt == VT_NULL || vt == VT_BSTR || vt == VT_UNKNOWN ||
         vt == VT_DISPATCH || ScalarSize(vt) != 0;
}

}  // namespace platform::com::internal
