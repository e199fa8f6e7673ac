// Ostrel's tests with a real wmid: the fixture of the program's tests, COM entered as a
// multithreaded apartment, and the two classes of the program's rows as stored classes whose
// instances the test writes itself.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ostrel_test_support.h"
#include "platform/wmi.h"

namespace ostrel::testing {

class StoredQevv1Test : public OstrelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An instance of the class with the values (strings, or numbers given as Value).
  void Put(const char* class_name, const std::map<std::string, platform::wmi::Value>& values);
  // Deletes the instance at the path ("CKWO_TestInfo.ID=1").
  void Delete(const char* path);

 private:
  std::unique_ptr<platform::wmi::Session> m_session;
  bool m_comEntered = false;
};

}  // namespace ostrel::testing
