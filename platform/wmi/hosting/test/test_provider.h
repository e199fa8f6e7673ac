// The test provider: serves any class it is asked for with three fixed items (Name key, Size),
// plus those put into it, and the methods the hosting tests need. Each instance also tells
// what the provider saw of the call: the context value "Probe", the caller's pid and the user
// CoImpersonateClient made the thread, the provider's own process and which provider object
// of that process (numbered from 1) answered.
//
//   Scale(Name, Factor) -> Result = Size * Factor     WhoAmI() -> Result = impersonated uid
//   Hang(): never completes                           Block(): completes after 4 s
//   Crash(): ends the provider's process              Initialize fails for a context with
//   "FailInit"
#pragma once

#include "platform/com/guid.h"

// {332347A3-84F0-415E-9C43-D9236F95F970}: the in-process module.
inline constexpr CLSID CLSID_TestInprocProvider = {
    0x332347A3, 0x84F0, 0x415E, {0x9C, 0x43, 0xD9, 0x23, 0x6F, 0x95, 0xF9, 0x70}};
// {2508A2D0-4591-41BD-AED0-F7333C68B00B}: the local-server program.
inline constexpr CLSID CLSID_TestLocalProvider = {
    0x2508A2D0, 0x4591, 0x41BD, {0xAE, 0xD0, 0xF7, 0x33, 0x3C, 0x68, 0xB0, 0x0B}};

struct IUnknown;

namespace wmi_test {

// Makes a provider object and asks it for `riid`.
long CreateTestProvider(const GUID& riid, void** out);

}  // namespace wmi_test
