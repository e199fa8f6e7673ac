// The test information handler's dual interface ITestInfo and the identities of its class, for
// the test information subprovider that creates it in process and for the module itself.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/types.h"

// {85D1EF3D-5832-4D33-8527-8DECAFE4ADFE}
inline constexpr CLSID CLSID_TestInfo = {
    0x85D1EF3D, 0x5832, 0x4D33, {0x85, 0x27, 0x8D, 0xEC, 0xAF, 0xE4, 0xAD, 0xFE}};
// {47FBAC8F-2EAE-43D3-866A-1E26A635E225}: the type library and, with the same GUID, the AppID.
inline constexpr GUID LIBID_ZoTrop = {
    0x47FBAC8F, 0x2EAE, 0x43D3, {0x86, 0x6A, 0x1E, 0x26, 0xA6, 0x35, 0xE2, 0x25}};
inline constexpr GUID APPID_ZoTrop = LIBID_ZoTrop;
// {A8324B5A-BD59-406E-A32C-4AD338BC8C4C}
inline constexpr IID IID_ITestInfo = {
    0xA8324B5A, 0xBD59, 0x406E, {0xA3, 0x2C, 0x4A, 0xD3, 0x38, 0xBC, 0x8C, 0x4C}};

namespace zotrop {
inline constexpr const char* kProgId = "ZoTrop.TestInfo.1.01";
inline constexpr const char* kViProgId = "ZoTrop.TestInfo";
}  // namespace zotrop

// Every method answers S_OK. Booleans are VARIANT_BOOL values written as 1 (true) and 0
// (false); text outputs are new BSTRs the caller frees, written without freeing what the
// parameters held. DISPIDs follow the methods from 1.
struct ITestInfo : IDispatch {
  // Reads the single tests anew at the next GetNextTest, and restarts the device rows.
  virtual HRESULT ResetTestList() = 0;
  virtual HRESULT GetNextTest(VARIANT_BOOL* ReturnValue) = 0;
  virtual HRESULT GetTestData(ULONG* par_ulID, BSTR* par_bstrToolName, BSTR* par_bstrTestName,
                              ULONG* par_ulProgress, BSTR* par_bstrCycle, BSTR* par_bstrSubTest,
                              BSTR* par_bstrAction, BSTR* par_bstrStartTime, BSTR* par_bstrEndTime,
                              USHORT* par_usState, USHORT* par_usResult,
                              ULONG* par_ulErrorCode) = 0;
  virtual HRESULT ResetKLNList() = 0;
  // The next finding of the device manager check (test name "Krellin").
  virtual HRESULT GetNextKLNData(VARIANT_BOOL* ReturnValue) = 0;
  virtual HRESULT GetKLNData(ULONG* par_ulID, BSTR* par_bstrToolName, BSTR* par_bstrTestName,
                             ULONG* par_ulProgress, BSTR* par_bstrCycle, BSTR* par_bstrSubTest,
                             BSTR* par_bstrAction, BSTR* par_bstrStartTime, BSTR* par_bstrEndTime,
                             USHORT* par_usState, USHORT* par_usResult, ULONG* par_ulErrorCode,
                             BSTR* par_bstrKLNClassGUID, BSTR* par_bstrKLNDeviceGUID) = 0;
};

WENDREL_COM_IID(ITestInfo, IID_ITestInfo)
