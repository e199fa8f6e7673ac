// The handler bridge of CKWO_TestManager: no handler of the data model but the test handler
// service itself, reached through ICKWO_Runwarden. It lists the managed tests, starts, stops,
// pauses and resumes them, and clears the single-test data of earlier runs before a new suite.
#pragma once

#include <atomic>
#include <string>

#include "CTestManagerClass.h"
#include "platform/com/ptr.h"
#include "runwarden/RunwardenInterfaces.h"
#include "subproviders/CHandlerProvider.h"
#include "subproviders/HandlerConnection.h"

namespace kiborq {

// The state a single test has while it is paused (CKwo_SingleTest.State).
inline constexpr SHORT kStatePaused = 3;
// Start without a schedule; HandleTools commands.
inline constexpr USHORT kModeImmediately = 0;
inline constexpr INT kToolsPause = 1;
inline constexpr INT kToolsResume = 2;
inline constexpr INT kToolsStart = 5;

class CTestManagerProvider : public subproviders::CHandlerProvider {
 public:
  CTestManagerProvider();
  ~CTestManagerProvider() override;

  BOOL Init(CCAssembly* pAssembly) override;
  BOOL GetData() override;
  // A registered service is reached at each call, activated again when it has gone.
  bool HasHandler() const override { return m_bServiceRegistered; }
  std::span<const subproviders::MethodSpec> Methods() const override;
  HRESULT RunMethod(std::size_t index, subproviders::MethodCall& call) override;

  // Each is TRUE exactly when the service did what was asked. `bSuiteTool`: a tool of a running
  // suite, which never cleans up the results of the suite's earlier tools.
  BOOL Start(const char* szTestName, const char* szCommandLine, USHORT usMode, USHORT usDay,
             DWORD dwTime, DWORD* pdwClientId, bool bSuiteTool = false);
  BOOL Stop(subproviders::CInstanceClass* pInstance);
  BOOL Pause(subproviders::CInstanceClass* pInstance);
  BOOL Resume(subproviders::CInstanceClass* pInstance);
  BOOL Cleanup(subproviders::CInstanceClass* pInstance);
  // TRUE when every managed test but `dwClientId` has its single test in `sState`, or has none
  // yet because it waits for its schedule.
  BOOL CheckTestStates(DWORD dwClientId, SHORT sState);
  BOOL DeleteAllInstances(const char* szClassName);
  BOOL CleanUpWMI(const char* szClassName, const char* szPropertyName, SHORT sValue);
  void ResetInstanceCounters();

 private:
  // The number of tests the service manages; -1 when it cannot tell.
  int TestCount(const char* fn);
  // Activates the service object afresh (under the connection's lock).
  HRESULT ConnectService(platform::com::ComPtr<ICKWO_Runwarden>* out);
  // One call on the service; a call that finds the service gone (stopped and started again, or
  // crashed) is made once more on a new activation.
  template <class Call>
  HRESULT CallService(Call call);
  BOOL PauseOrResume(subproviders::CInstanceClass* pInstance, bool bPause);

  platform::com::ComPtr<IUnknown> m_pUnknown;
  // Holds the service's ICKWO_Runwarden.
  subproviders::CHandlerConnection<ICKWO_Runwarden> m_Service;
  std::atomic<bool> m_bServiceRegistered{false};
};

// Whether the caller of the call this thread serves may start, stop, pause and resume tests
// and clean up: root or a member of the suite's admin group. Outside a call, this process.
bool CallerIsTestAdministrator();

// Whether the caller of the call this thread serves may delete and change every record of the
// single tests, as this process does: root or the service's own user. A member of the admin
// group owns only the records it wrote itself. Outside a call, this process.
bool CallerOwnsEveryRecord();

// Keeps the module loaded once it has registered the service's marshallers (they live in it).
void PinModule();

}  // namespace kiborq
