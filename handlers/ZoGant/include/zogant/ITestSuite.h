// The test suite handler's dual interface ITestSuite and the identities of its class, for the
// test suite subprovider that creates it in process and for the module itself.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/types.h"

// {91EB6656-28BD-4E25-A5A9-1FA3C152889A}
inline constexpr CLSID CLSID_TestSuite = {
    0x91EB6656, 0x28BD, 0x4E25, {0xA5, 0xA9, 0x1F, 0xA3, 0xC1, 0x52, 0x88, 0x9A}};
// {808A1580-F523-4EC6-BDCB-8C844B96DA2A}: the type library and, with the same GUID, the AppID.
inline constexpr GUID LIBID_ZoGant = {
    0x808A1580, 0xF523, 0x4EC6, {0xBD, 0xCB, 0x8C, 0x84, 0x4B, 0x96, 0xDA, 0x2A}};
inline constexpr GUID APPID_ZoGant = LIBID_ZoGant;
// {7C50BBB3-46C6-4FEC-A319-87FC3FC04961}
inline constexpr IID IID_ITestSuite = {
    0x7C50BBB3, 0x46C6, 0x4FEC, {0xA3, 0x19, 0x87, 0xFC, 0x3F, 0xC0, 0x49, 0x61}};

namespace zogant {
inline constexpr const char* kProgId = "ZoGant.TestSuite.1.01";
inline constexpr const char* kViProgId = "ZoGant.TestSuite";
inline constexpr const wchar_t* kNoErrorFound = L"No error found";
inline constexpr const wchar_t* kErrorOnEncoding = L"Error on encoding";
// GetYorbCode's failure when no error was found and the run is not whole: the suite still runs,
// one of its tests did not finish (it runs, was stopped, ended unexpectedly or was never
// started), a result lacks its end, or a tool says it could not test (its warning of
// severity 1).
inline constexpr HRESULT kRunUnfinished = E_FAIL;
// GetYorbCode's failure when the last start of a suite started nothing, or is under way and has
// started nothing yet: there is no run to give a result of, and the results in WMI are an
// earlier run's.
inline constexpr HRESULT kRunNotStarted = E_ABORT;
}  // namespace zogant

struct ITestSuite : IDispatch {
  // DISPID 1. S_OK with the result code of the failed results of the last run, with "No error
  // found" when there are none, or with "Error on encoding" when the encoder could not make the
  // code. A failure HRESULT (and no text) when the results could not be read, or found no error
  // and are not whole (kRunUnfinished), or when the last suite's start started nothing
  // (kRunNotStarted).
  virtual HRESULT GetYorbCode(BSTR* bstrYorbCode) = 0;
};

WENDREL_COM_IID(ITestSuite, IID_ITestSuite)
