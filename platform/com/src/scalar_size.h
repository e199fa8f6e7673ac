// The width of the plain scalar VARIANT types, shared by the SAFEARRAY element layout, the wire
// form of values and by-reference arguments.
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

}  // namespace platform::com::internal
