// The test suite handler: the result code of the last suite run, made by the result code encoder
// from the failed single-test results, their errors and the machine's serial number.
#pragma once

#include <span>
#include <string>

#include "cclib/CCComponentT.h"
#include "platform/com/server.h"
#include "zogant/ITestSuite.h"

class CTestSuite : public platform::com::DispatchImpl<CTestSuite, ITestSuite>,
                   public CCComponentT<CCAssembly> {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestSuite>,
                                                 platform::com::Entry<IDispatch, ITestSuite>,
                                                 platform::com::Entry<IComponentInit>>;
  static std::span<const platform::com::DispatchEntry> DispatchTable();

  CTestSuite();
  ~CTestSuite();

  HRESULT GetYorbCode(BSTR* bstrYorbCode) override;

  // The SerialNumber of the first Win32_SystemEnclosure in "root\cimv2"; empty when any step
  // fails.
  static std::string GetSerialNumber();
  // Whether the suite run that the suite configuration handler keeps is still in progress, as
  // its IsRunning tells it.
  static bool SuiteRunInProgress();
};
