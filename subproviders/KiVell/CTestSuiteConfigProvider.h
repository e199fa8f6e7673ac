// The handler bridge of CKWO_TestSuiteConfig: the test suite configuration handler (a local
// server) reached through ITestSuiteConfig. The rows are read once for each caller, numbered and
// kept (each caller's selection is that caller's own); the methods pass on to the handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "CTestSuiteConfigClass.h"
#include "platform/com/ptr.h"
#include "subproviders/CHandlerProvider.h"
#include "subproviders/HandlerConnection.h"
#include "zovell/ITestSuiteConfig.h"

namespace kivell {

class CTestSuiteConfigProvider : public subproviders::CHandlerProvider {
 public:
  CTestSuiteConfigProvider();
  ~CTestSuiteConfigProvider() override;

  BOOL Init(CCAssembly* pAssembly) override;
  BOOL GetData() override;
  // Once made, the handler is made again when its process has gone.
  bool HasHandler() const override { return m_bHandlerMade; }
  std::span<const subproviders::MethodSpec> Methods() const override;
  HRESULT RunMethod(std::size_t index, subproviders::MethodCall& call) override;

  // Each is TRUE exactly when the handler answered S_OK.
  BOOL IsRunning(LONG* plRunning, subproviders::CInstanceClass* pInstance);
  BOOL Pause(subproviders::CInstanceClass* pInstance);
  BOOL Resume(subproviders::CInstanceClass* pInstance);
  BOOL Stop(subproviders::CInstanceClass* pInstance);
  BOOL Select(subproviders::CInstanceClass* pInstance);
  BOOL Unselect(subproviders::CInstanceClass* pInstance);
  BOOL Start(const char* szConfigFile, const char* szTestSuite);

 private:
  // The rows of every suite file, numbered from 1; FALSE at the first failing handler call.
  // *pbReadAll is cleared when the handler passed over a file it could not read.
  BOOL ReadRows(bool* pbReadAll);
  // The callers whose last fill passed over a suite file: theirs is read again.
  std::mutex m_IncompleteMutex;
  std::set<uid_t> m_Incomplete;
  BOOL ChangeSelection(subproviders::CInstanceClass* pInstance, bool bSelect);
  BOOL Simple(const char* method, HRESULT (ITestSuiteConfig::*call)());
  HRESULT CreateHandler(platform::com::ComPtr<ITestSuiteConfig>* out);

  subproviders::CHandlerConnection<ITestSuiteConfig> m_spTestSuiteConfigHandler;
  std::atomic<bool> m_bHandlerMade{false};
};

}  // namespace kivell
