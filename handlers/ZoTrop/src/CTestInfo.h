// The test information handler: one row per test name of the single tests in WMI, combined by
// the test list, and one row per finding of the device manager check.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "cclib/CCComponentT.h"
#include "handlers/CCKwo_TestSuite.h"
#include "platform/com/server.h"
#include "zotrop/ITestInfo.h"

class CTestInfo : public platform::com::DispatchImpl<CTestInfo, ITestInfo>,
                  public CCComponentT<CCAssembly> {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestInfo>,
                                                 platform::com::Entry<IDispatch, ITestInfo>,
                                                 platform::com::Entry<IComponentInit>>;
  static std::span<const platform::com::DispatchEntry> DispatchTable();

  CTestInfo();
  ~CTestInfo();

  HRESULT ResetTestList() override;
  HRESULT GetNextTest(VARIANT_BOOL* ReturnValue) override;
  HRESULT GetTestData(ULONG* par_ulID, BSTR* par_bstrToolName, BSTR* par_bstrTestName,
                      ULONG* par_ulProgress, BSTR* par_bstrCycle, BSTR* par_bstrSubTest,
                      BSTR* par_bstrAction, BSTR* par_bstrStartTime, BSTR* par_bstrEndTime,
                      USHORT* par_usState, USHORT* par_usResult, ULONG* par_ulErrorCode) override;
  HRESULT ResetKLNList() override;
  HRESULT GetNextKLNData(VARIANT_BOOL* ReturnValue) override;
  HRESULT GetKLNData(ULONG* par_ulID, BSTR* par_bstrToolName, BSTR* par_bstrTestName,
                     ULONG* par_ulProgress, BSTR* par_bstrCycle, BSTR* par_bstrSubTest,
                     BSTR* par_bstrAction, BSTR* par_bstrStartTime, BSTR* par_bstrEndTime,
                     USHORT* par_usState, USHORT* par_usResult, ULONG* par_ulErrorCode,
                     BSTR* par_bstrKLNClassGUID, BSTR* par_bstrKLNDeviceGUID) override;

 private:
  bool m_fListLoaded = false;
  bool m_fKLNPositioned = false;
  std::unique_ptr<CCKwo_TestSuite> m_pTestList;
};

namespace zotrop {

// CurrentProgress of MaxProgress in per cent, cut toward zero; 0 without a maximum.
ULONG ProgressPercent(LONG current, LONG maximum);
// "%d/%d", or "%d" of the current round alone when there are no rounds.
std::string CycleText(LONG current, LONG maximum);
// The text between the first `open` and the next `close` after it; empty when either is missing.
std::string TextBetween(const std::string& text, const char* open, const char* close);

}  // namespace zotrop
