// The frames that once broke the suite's COM servers, sent to the real ones in a suite machine
// of the test's own: the suite configuration handler (a local server started on activation) and
// the test handler service (started through the service manager). Each frame is refused, the
// server keeps answering, and the arrays of the refused calls do not stay in its memory.
#include <gtest/gtest.h>

#include "frame_client.h"
#include "platform/com.h"
#include "platform/scm.h"
#include "runwarden/RunwardenInterfaces.h"
#include "systemtest/SuiteMachine.h"
#include "zovell/ITestSuiteConfig.h"

namespace {

using com_testing::FrameClient;
using com_testing::Member;
using platform::com::ComPtr;

class ComFrames : public systemtest::SuiteMachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteMachineTest::SetUp());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com_ = true;
    platform::com::SetActivationTimeout(30000);
  }
  void TearDown() override {
    if (com_)
      CoUninitialize();
    SuiteMachineTest::TearDown();
  }

 private:
  bool com_ = false;
};

TEST_F(ComFrames, SuiteConfigurationHandler_RefusesThemAndServesOn) {
  ComPtr<IDispatch> handler;  // starts the handler and keeps it from ending while idle
  ASSERT_EQ(CoCreateInstance(CLSID_TestSuiteConfig, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&handler)),
            S_OK);
  FrameClient client(CLSID_TestSuiteConfig);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.server_pid(), systemtest::ProcessNamed(machine_root(), "ZoVell"));
  const ULONGLONG object = client.CreateObject(CLSID_TestSuiteConfig, IID_IDispatch);
  ASSERT_NE(object, 0u);
  // Select (an id and a suite file), and a member the handler does not have.
  for (const Member& member : {Member{8, DISPATCH_METHOD, 2}, com_testing::kNoMember})
    com_testing::ExpectBadFramesRefused(client, object, member);
  com_testing::ExpectFlatMemory(client, object);

  UINT count = 7;
  EXPECT_EQ(handler->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(ComFrames, TestHandlerService_RefusesThemAndKeepsRunning) {
  ASSERT_TRUE(StartService());
  RegisterRunwardenInterfaces();
  ComPtr<ICKWO_Runwarden> service;
  ASSERT_EQ(
      CoCreateInstance(CLSID_CKWO_Runwarden, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&service)),
      S_OK);
  FrameClient client(CLSID_KWO_TestManager);
  ASSERT_TRUE(client.connected());
  const ULONGLONG object = client.CreateObject(CLSID_KWO_TestManager, IID_IDispatch);
  ASSERT_NE(object, 0u);
  // A put of the test name, and a member the test manager object does not have.
  for (const Member& member : {Member{1, DISPATCH_PROPERTYPUT, 1}, com_testing::kNoMember})
    com_testing::ExpectBadFramesRefused(client, object, member);
  com_testing::ExpectFlatMemory(client, object);

  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  INT tests = -1;
  EXPECT_EQ(service->GetTestCount(&tests), S_OK);
  EXPECT_EQ(tests, 0);
}

}  // namespace
