// The COM interfaces of the test handler service and the identities of its classes:
// ICKWO_Runwarden, the service's own interface, and IKWO_TestManager, one managed test or tool.
// A process that calls the service from outside registers their proxies and stubs, and the
// start of the service on activation, with RegisterRunwardenInterfaces.
#pragma once

#include "platform/com.h"

// {75F17E61-4D56-4442-B99F-AC9E678E26ED}
inline constexpr IID IID_ICKWO_Runwarden = {
    0x75F17E61, 0x4D56, 0x4442, {0xB9, 0x9F, 0xAC, 0x9E, 0x67, 0x8E, 0x26, 0xED}};
// {07C5FBDD-3FC3-47E5-9686-1226C3D63581}
inline constexpr IID IID_IKWO_TestManager = {
    0x07C5FBDD, 0x3FC3, 0x47E5, {0x96, 0x86, 0x12, 0x26, 0xC3, 0xD6, 0x35, 0x81}};
// {46B0974B-FBE4-4C51-BE18-BB94B87CA6C7}
inline constexpr CLSID CLSID_CKWO_Runwarden = {
    0x46B0974B, 0xFBE4, 0x4C51, {0xBE, 0x18, 0xBB, 0x94, 0xB8, 0x7C, 0xA6, 0xC7}};
// {DA284E34-5744-41CB-918A-09682DD0B27F}
inline constexpr CLSID CLSID_KWO_TestManager = {
    0xDA284E34, 0x5744, 0x41CB, {0x91, 0x8A, 0x09, 0x68, 0x2D, 0xD0, 0xB2, 0x7F}};
// {35FF5746-BB6D-4D61-882E-6D385DA35263}: the type library RunwardenLib 1.0
inline constexpr GUID LIBID_RunwardenLib = {
    0x35FF5746, 0xBB6D, 0x4D61, {0x88, 0x2E, 0x6D, 0x38, 0x5D, 0xA3, 0x52, 0x63}};
// {0CE9C691-0F2C-402A-B352-22148992CCDE}
inline constexpr GUID APPID_Runwarden = {
    0x0CE9C691, 0x0F2C, 0x402A, {0xB3, 0x52, 0x22, 0x14, 0x89, 0x92, 0xCC, 0xDE}};

inline constexpr const char* kRunwardenProgId = "Runwarden.CKWO_Runwarden.1";
inline constexpr const char* kRunwardenViProgId = "Runwarden.CKWO_Runwarden";
inline constexpr const char* kTestManagerProgId = "Runwarden.KWO_TestManager.1";
inline constexpr const char* kTestManagerViProgId = "Runwarden.KWO_TestManager";

// One managed test or tool: a get and a put method per property (DISPIDs 1 to 7 in this order).
struct IKWO_TestManager : IUnknown {
  virtual HRESULT get_bsTestName(BSTR* pVal) = 0;
  virtual HRESULT put_bsTestName(BSTR newVal) = 0;
  virtual HRESULT get_bsCmdLine(BSTR* pVal) = 0;
  virtual HRESULT put_bsCmdLine(BSTR newVal) = 0;
  virtual HRESULT get_ulMode(ULONG* pVal) = 0;
  virtual HRESULT put_ulMode(ULONG newVal) = 0;
  virtual HRESULT get_ulDay(ULONG* pVal) = 0;
  virtual HRESULT put_ulDay(ULONG newVal) = 0;
  virtual HRESULT get_ulTime(ULONG* pVal) = 0;
  virtual HRESULT put_ulTime(ULONG newVal) = 0;
  virtual HRESULT get_dwClientId(DWORD* pVal) = 0;
  virtual HRESULT put_dwClientId(DWORD newVal) = 0;
  virtual HRESULT get_bsStarttime(BSTR* pVal) = 0;
  virtual HRESULT put_bsStarttime(BSTR newVal) = 0;
};

// The service: every method forwards to the service module; a false of the module comes back
// as E_INVALIDARG.
struct ICKWO_Runwarden : IUnknown {
  // "Start a Testclient"
  virtual HRESULT StartTest(BSTR par_lpszTestname, BSTR par_lpszCmdLine, UINT par_uiMode,
                            UINT par_uiDay, UINT par_uiTime, DWORD* par_dwClientID) = 0;
  // "Stopt a Testclient"
  virtual HRESULT StopTest(DWORD par_dwClientID) = 0;
  // "Pause a Testclient"
  virtual HRESULT PauseTest(DWORD par_dwClientID) = 0;
  // "Resume a Testclient"
  virtual HRESULT ResumeTest(DWORD par_dwClientID) = 0;
  // "Get count of currently managed Tests"
  virtual HRESULT GetTestCount(INT* par_piTestCount) = 0;
  // "Get info of managed Test with index iIndex"
  virtual HRESULT GetTestInfo(INT par_iIndex, IKWO_TestManager** par_pUnknown) = 0;
  // "Handle Tools": 1 pause, 2 resume, 3 stop, 5 start
  virtual HRESULT HandleTools(INT iCmd) = 0;
  // "method Cleanup"
  virtual HRESULT Cleanup() = 0;
};

WENDREL_COM_IID(IKWO_TestManager, IID_IKWO_TestManager)
WENDREL_COM_IID(ICKWO_Runwarden, IID_ICKWO_Runwarden)

// Registers the proxies and stubs of both interfaces in this process, and has an activation of
// a class whose AppID names a service start that service through the service control manager.
// Call it once, from a program or a library that stays loaded, before the first activation.
void RegisterRunwardenInterfaces();
