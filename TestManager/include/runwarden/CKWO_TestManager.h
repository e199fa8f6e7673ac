// KWO_TestManager: the property object that describes one managed test or tool of the service
// (IKWO_TestManager, with IDispatch for automation clients), and CCKWO_Runwarden, the service's
// COM object, which holds no state and forwards every call to the service module.
#pragma once

#include <span>
#include <string>

#include "runwarden/RunwardenInterfaces.h"

class CKWO_TestManager : public IKWO_TestManager,
                         public platform::com::DispatchImpl<CKWO_TestManager, IDispatch> {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IKWO_TestManager>,
                                                 platform::com::Entry<IDispatch>>;
  static std::span<const platform::com::DispatchEntry> DispatchTable();

  // A new object with empty texts and zero numbers.
  static HRESULT Create(IKWO_TestManager** out);

  HRESULT get_bsTestName(BSTR* pVal) override;
  HRESULT put_bsTestName(BSTR newVal) override;
  HRESULT get_bsCmdLine(BSTR* pVal) override;
  HRESULT put_bsCmdLine(BSTR newVal) override;
  HRESULT get_ulMode(ULONG* pVal) override;
  HRESULT put_ulMode(ULONG newVal) override;
  HRESULT get_ulDay(ULONG* pVal) override;
  HRESULT put_ulDay(ULONG newVal) override;
  HRESULT get_ulTime(ULONG* pVal) override;
  HRESULT put_ulTime(ULONG newVal) override;
  HRESULT get_dwClientId(DWORD* pVal) override;
  HRESULT put_dwClientId(DWORD newVal) override;
  HRESULT get_bsStarttime(BSTR* pVal) override;
  HRESULT put_bsStarttime(BSTR newVal) override;

 private:
  std::wstring m_bsTestName;
  std::wstring m_bsCmdLine;
  std::wstring m_bsStarttime;
  ULONG m_ulMode = 0;
  ULONG m_ulDay = 0;
  ULONG m_ulTime = 0;
  DWORD m_dwClientId = 0;
};

class CCKWO_Runwarden : public ICKWO_Runwarden {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ICKWO_Runwarden>>;

  HRESULT StartTest(BSTR par_lpszTestname, BSTR par_lpszCmdLine, UINT par_uiMode, UINT par_uiDay,
                    UINT par_uiTime, DWORD* par_dwClientID) override;
  HRESULT StopTest(DWORD par_dwClientID) override;
  HRESULT PauseTest(DWORD par_dwClientID) override;
  HRESULT ResumeTest(DWORD par_dwClientID) override;
  HRESULT GetTestCount(INT* par_piTestCount) override;
  HRESULT GetTestInfo(INT par_iIndex, IKWO_TestManager** par_pUnknown) override;
  HRESULT HandleTools(INT iCmd) override;
  HRESULT Cleanup() override;
};
