// KiGant's parts: the one instance of CKWO_TestSuite (the result code of the last suite run and
// whether it could be made) and the bridge that asks the test suite handler, an in-process
// server reached through ITestSuite, for it on every request.
#pragma once

#include "platform/com/ptr.h"
#include "subproviders/CHandlerProvider.h"
#include "subproviders/CInstanceClass.h"
#include "zogant/ITestSuite.h"

namespace kigant {

extern const subproviders::AreaNames kNames;

// CKWO_TestSuite.Result.
inline constexpr USHORT kResultNoError = 1;
inline constexpr USHORT kResultErrors = 2;
inline constexpr USHORT kResultNoCode = 3;

class CTestSuiteClass : public subproviders::CInstanceClass {
 public:
  CTestSuiteClass();

  BOOL AddID(LONG lValue) { return AddLong("ID", lValue); }
  BOOL AddYorbCode(const char* szValue) { return AddText("YorbCode", szValue); }
  BOOL AddResult(USHORT usValue) { return AddShort("Result", static_cast<SHORT>(usValue)); }
};

class CTestSuiteProvider : public subproviders::CHandlerProvider {
 public:
  CTestSuiteProvider();
  ~CTestSuiteProvider() override;

  BOOL Init(CCAssembly* pAssembly) override;
  // Always one instance: a handler that fails gives Result 3 and no code.
  BOOL GetData() override;
  bool HasHandler() const override { return static_cast<bool>(m_pHandler); }

 private:
  platform::com::ComPtr<ITestSuite> m_pHandler;
};

}  // namespace kigant
