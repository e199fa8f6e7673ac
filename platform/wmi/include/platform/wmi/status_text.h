// The short description of a WMI status code, as command-line tools show it next to the code.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform::wmi {

// "Invalid class" for 0x80041010; the platform's system message for COM and Win32 codes;
// "Unknown error" for anything else. Never empty.
std::string StatusText(HRESULT hr);

}  // namespace platform::wmi
