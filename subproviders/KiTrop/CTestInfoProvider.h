// KiTrop's parts: one instance of CKWO_TestInfo (one single test, or one entry of the device
// manager check) and the bridge that reads them anew from the test information handler, an
// in-process server reached through ITestInfo, on every request.
#pragma once

#include "platform/com/ptr.h"
#include "subproviders/CHandlerProvider.h"
#include "subproviders/CInstanceClass.h"
#include "zotrop/ITestInfo.h"

namespace kitrop {

extern const subproviders::AreaNames kNames;

class CTestInfoClass : public subproviders::CInstanceClass {
 public:
  CTestInfoClass();

  BOOL AddAction(const char* szValue) { return AddText("Action", szValue); }
  BOOL AddCycle(const char* szValue) { return AddText("Cycle", szValue); }
  BOOL AddKLNClassGUID(const char* szValue) { return AddText("KLNClassGUID", szValue); }
  BOOL AddKLNDeviceGUID(const char* szValue) { return AddText("KLNDeviceGUID", szValue); }
  BOOL AddEndTime(const char* szValue) { return AddText("EndTime", szValue); }
  BOOL AddStartTime(const char* szValue) { return AddText("StartTime", szValue); }
  BOOL AddSubTest(const char* szValue) { return AddText("SubTest", szValue); }
  BOOL AddTestName(const char* szValue) { return AddText("TestName", szValue); }
  BOOL AddToolName(const char* szValue) { return AddText("ToolName", szValue); }
  BOOL AddErrorCode(ULONG ulValue) { return AddLong("ErrorCode", static_cast<LONG>(ulValue)); }
  BOOL AddID(ULONG ulValue) { return AddLong("ID", static_cast<LONG>(ulValue)); }
  BOOL AddProgress(ULONG ulValue) { return AddLong("Progress", static_cast<LONG>(ulValue)); }
  BOOL AddResult(USHORT usValue) { return AddShort("Result", static_cast<SHORT>(usValue)); }
  BOOL AddState(USHORT usValue) { return AddShort("State", static_cast<SHORT>(usValue)); }
};

class CTestInfoProvider : public subproviders::CHandlerProvider {
 public:
  CTestInfoProvider();
  ~CTestInfoProvider() override;

  BOOL Init(CCAssembly* pAssembly) override;
  // The single tests in the handler's order, then the device entries; FALSE when a call of the
  // handler failed.
  BOOL GetData() override;
  bool HasHandler() const override { return static_cast<bool>(m_pHandler); }

 private:
  platform::com::ComPtr<ITestInfo> m_pHandler;
};

}  // namespace kitrop
