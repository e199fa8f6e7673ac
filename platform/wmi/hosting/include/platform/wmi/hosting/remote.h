// WMI's provider interfaces across processes: the proxies and stubs of IWbemProviderInit,
// IWbemProviderInitSink, the six asynchronous IWbemServices calls and IWbemObjectSink, with
// class objects and call contexts travelling by value, and the provider host's own interface.
// Every process on either side of a provider call (wmid, wmiprvhost, a local-server provider)
// links this library and calls RegisterRemoteInterfaces() once before its first such call.
//
// Each forwarded IWbemServices call and IWbemProviderInit::Initialize carries the identity of
// the client that wmid serves. The stub takes it over as the call's caller (so that
// CoImpersonateClient acts as that client) only when the calling process is root or runs as
// this process's own user, that is, when it is a WMI service this process may trust.
#pragma once

#include <string>

#include "platform/com/remote.h"
#include "platform/com/security.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"

// {241B3723-A4DF-48E4-A955-2926358F5BF2}: the provider host program's class.
inline constexpr CLSID CLSID_WmiProviderHost = {
    0x241B3723, 0xA4DF, 0x48E4, {0xA9, 0x55, 0x29, 0x26, 0x35, 0x8F, 0x5B, 0xF2}};
// {5EDC0B08-3FB0-4A66-B9FD-15C26100ED0E}
inline constexpr IID IID_IWmiProviderHost = {
    0x5EDC0B08, 0x3FB0, 0x4A66, {0xB9, 0xFD, 0x15, 0xC2, 0x61, 0x00, 0xED, 0x0E}};

// The provider host (wmiprvhost): loads in-process providers into its own process for wmid.
struct IWmiProviderHost : IUnknown {
  // Creates the in-process server `clsid` in the host and hands out its IWbemProviderInit.
  virtual HRESULT CreateProvider(REFCLSID clsid, IWbemProviderInit** provider) = 0;
  virtual HRESULT GetProcessId(DWORD* pid) = 0;
};
WENDREL_COM_IID(IWmiProviderHost, IID_IWmiProviderHost)

namespace platform::wmi::remote {

// Registers the marshallers of this library in the calling process (repeated calls do
// nothing more).
void RegisterRemoteInterfaces();

// A call context object over name/value pairs; a null *out on failure.
HRESULT MakeContext(const CallContext& values, IWbemContext** out);

// Class objects by value: the model's codec bytes of the class, and of the instance when the
// object is one, with its namespace. Only objects of the platform's WMI client can be written
// (WBEM_E_INVALID_OBJECT for others); a null pointer travels as null.
HRESULT WriteClassObject(platform::com::CallWriter& out, IWbemClassObject* object);
HRESULT ReadClassObject(platform::com::CallReader& in, IWbemClassObject** object);

// Call contexts by value (null stays null). Values that are interface pointers are left out.
HRESULT WriteContext(platform::com::CallWriter& out, IWbemContext* context);
HRESULT ReadContext(platform::com::CallReader& in, IWbemContext** context);

// An IWbemServices of `nameSpace` in the calling process, through the platform's locator (the
// registered one, else the client library's own class object).
HRESULT ConnectNamespace(const std::string& nameSpace, IWbemContext* context,
                         IWbemServices** services);

}  // namespace platform::wmi::remote
