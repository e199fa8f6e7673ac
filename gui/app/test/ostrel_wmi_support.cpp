/*
 * Runs each test against a real wmid that stores the instances the test writes. SetUp enters COM
 * before it registers the classes, compiles the MOF and opens the session that Put and Delete work
 * through. TearDown releases that session before it stops wmid and leaves COM.
 */
#include "ostrel_wmi_support.h"

#include <cstdlib>

#include "platform/com/runtime.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"

namespace ostrel::testing {

void StoredQevv1Test::SetUp() {
  OstrelTest::SetUp();
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  platform::wmi::ResetConnections();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  m_comEntered = true;
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  ASSERT_EQ(platform::testing::CompileMof(OSTREL_STORED_QEVV1_MOF), WBEM_S_NO_ERROR);
  ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &m_session), WBEM_S_NO_ERROR);
}

void StoredQevv1Test::TearDown() {
  m_session.reset();
  platform::testing::StopWmid();
  platform::wmi::ResetConnections();
  // TearDown also runs after a SetUp that failed part way, so the flag makes sure only a
  // successful CoInitializeEx is balanced here.
  if (m_comEntered)
    CoUninitialize();
  OstrelTest::TearDown();
}

void StoredQevv1Test::Put(const char* class_name,
                          const std::map<std::string, platform::wmi::Value>& values) {
  ASSERT_TRUE(m_session);
  platform::wmi::Instance instance;
  instance.className = class_name;
  for (const auto& [name, value] : values)
    instance.Set(name, value);
  std::string path;
  ASSERT_EQ(m_session->PutInstance(instance, 0, &path), WBEM_S_NO_ERROR) << class_name;
}

void StoredQevv1Test::Delete(const char* path) {
  ASSERT_TRUE(m_session);
  ASSERT_EQ(m_session->DeleteInstance(path, 0), WBEM_S_NO_ERROR) << path;
}

}  // namespace ostrel::testing
