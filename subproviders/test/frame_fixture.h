// The machine the subprovider tests run on: a temporary machine root with a real wmid holding
// the schema of root\QEVV1, COM entered as a multithreaded apartment, the WMI classes (the
// path parser among them) registered; and sinks that record what a provider sends them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/com/server.h"
#include "platform/testing.h"
#include "platform/wmi/wbemcli.h"

namespace subproviders_test {

// Records the objects and the statuses of one call.
class RecordingSink : public IWbemObjectSink {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemObjectSink>>;

  HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override;
  HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                    IWbemClassObject* pObjParam) override;

  std::vector<platform::com::ComPtr<IWbemClassObject>> Objects();
  std::vector<HRESULT> Statuses();
  // The one status sent, or 1 (S_FALSE) when none or several came.
  HRESULT Status();

 private:
  std::mutex mutex_;
  std::vector<platform::com::ComPtr<IWbemClassObject>> objects_;
  std::vector<HRESULT> statuses_;
};

class RecordingInitSink : public IWbemProviderInitSink {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemProviderInitSink>>;

  HRESULT SetStatus(LONG lStatus, LONG lFlags) override;
  std::vector<LONG> Statuses();

 private:
  std::mutex mutex_;
  std::vector<LONG> statuses_;
};

platform::com::ComPtr<RecordingSink> NewSink();
platform::com::ComPtr<RecordingInitSink> NewInitSink();

// A property of a WMI object as a number (VT_I4, VT_I2, VT_BOOL, VT_UI1), a text, or whether it
// is null.
LONG IntOf(IWbemClassObject* object, const char* name);
std::string TextOf(IWbemClassObject* object, const char* name);
bool IsNull(IWbemClassObject* object, const char* name);

// COM entered and the WMI classes registered, without a WMI service.
class ComMachineTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  bool com_entered_ = false;
};

class WmiMachineTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The real services of the namespace, through the real locator.
  platform::com::ComPtr<IWbemServices> Services(const char* ns = "root\\QEVV1");
  // "GlobalMutex.ini" in the machine's Windows folder: how long the suite's mutexes wait.
  void SetMutexTimeout(int milliseconds);

 private:
  bool com_entered_ = false;
};

// Stops the machine root's wmid (SIGTERM, a bounded wait); false when it did not end.
bool StopWmid();

}  // namespace subproviders_test
