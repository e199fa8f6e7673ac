// The path parser's class factory, for this library's DllGetClassObject (wbem_objects.cpp); the
// objects themselves live in wbem_path.cpp.
#pragma once

#include "platform/com/unknown.h"

namespace platform::wmi {

// An IClassFactory (or what riid asks of it) that makes IWbemPath objects.
HRESULT CreateWbemPathFactory(REFIID riid, void** out);

}  // namespace platform::wmi
