// A property declaration for the classes the tests define.
#pragma once

#include "platform/wmi/model.h"

namespace platform::wmi::testing {

// A property of `type`, a key when `key`.
inline PropertyDef Prop(const char* name, CimType type, bool key = false) {
  PropertyDef p;
  p.name = name;
  p.type = type;
  if (key)
    p.qualifiers.Set({"key", Value::Boolean(true), kDefaultFlavor});
  return p;
}

}  // namespace platform::wmi::testing
