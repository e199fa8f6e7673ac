// The handler bridge of CKWO_TestSuiteConfig: the test suite configuration handler (a local
// server) reached through ITestSuiteConfig. The rows are read once, numbered and kept; the
// methods pass on to the handler.
#pragma once

#include <atomic>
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
  BOOL ReadRows();
  // The last fill read every suite file; a fill that passed over one is read again.
  bool m_fComplete = true;
  BOOL ChangeSelection(subproviders::CInstanceClass* pInstance, bool bSelect);
  BOOL Simple(const char* method, HRESULT (ITestSuiteConfig::*call)());
  HRESULT CreateHandler(platform::com::ComPtr<ITestSuiteConfig>* out);

  subproviders::CHandlerConnection<ITestSuiteConfig> m_spTestSuiteConfigHandler;
  std::atomic<bool> m_bHandlerMade{false};
};

}  // namespace kivell
