// The WMI client tests' machine: a temporary machine root with a real wmid (started on first
// use, stopped at the end), COM entered as a multithreaded apartment, the WMI classes
// registered, and on request the schema of root\QEVV1 and a small schema of the tests' own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"

namespace cclib_wmi_test {

inline constexpr const char* kQevv1 = "root\\QEVV1";
inline constexpr const char* kTestNamespace = "root\\CCTest";

class CCWMIAccessTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Compiles the installation's MOF of root\QEVV1 and the tests' schema in root\CCTest:
  // CCTest_Item (key ID; Name; Level with ValueMap 1,2,3 and Values a,b,c; Short with ValueMap
  // 1,2 and the one Values entry "one"; Enabled; Count; Big (uint64) with the ValueMap entry
  // 5000000000 "huge"), its static methods Echo([in] Text, [out] Copy) and Ping(), and the
  // class qualifier version "2.00".
  void CompileSchemas();

  std::unique_ptr<platform::wmi::Session> Open(const char* ns);
  // Static instances through the service's own interface, so that the class under test only
  // reads them.
  void PutSingleTest(int id, const char* name, int state);
  void PutSingleTestResult(int id, const char* name, int result);
  void LinkTestToResult(int test, int result);
  void PutItem(int id, const char* name, const platform::wmi::Value& level,
               const platform::wmi::Value& enabled = platform::wmi::Value::Null());
  // A property of a stored instance, read through the service's own interface.
  platform::wmi::Value StoredValue(const char* ns, const std::string& path, const char* property);

  // Real services of the namespace, through the real locator.
  platform::com::ComPtr<IWbemServices> RealServices(const char* ns);

  // Runs the helper program under `name` (copied into the machine root) with the arguments;
  // its output lines, and its exit code in *code.
  std::vector<std::string> RunChild(const std::string& name, const std::vector<std::string>& args,
                                    int* code);

  // Any instance, through the service's own interface.
  void PutObject(const char* ns, const platform::wmi::Instance& instance);

 private:
  bool com_entered_ = false;
};

// A string value's text; "<none>" for any other.
std::string Text(const VARIANT& value);

}  // namespace cclib_wmi_test
