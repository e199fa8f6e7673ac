// The whole chain of one class on a machine of its own: a real wmid with the schema of
// root\QEVV1 and its provider hosting, the four providers, the four subprovider modules, the
// handlers and the result code encoder registered from the build tree, the shipped feature
// list and configuration files, an installation folder with the suite's Config files, the test
// handler service and the fake test program in the place of the test programs. Every process
// the chain starts for the machine is ended when the test ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/com/variant.h"
#include "platform/testing.h"
#include "platform/wmi/wbemcli.h"

namespace providers_test {

// The feature context of the diagnostics program, also in the providers' configuration files.
inline constexpr const char* kFeature = "QEV.WinYORB";
inline constexpr const char* kFeatureVersion = "1.00";
inline constexpr const char* kContext = "WinYORB";

class ProviderChainTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& install() const { return install_; }

  // A call context with the three feature values, or an empty one.
  platform::com::ComPtr<IWbemContext> Context(const char* feature = kFeature,
                                              const char* version = kFeatureVersion,
                                              const char* context = kContext);
  platform::com::ComPtr<IWbemContext> EmptyContext();

  // The client's calls, through the real locator.
  HRESULT Instances(const char* cls, IWbemContext* ctx,
                    std::vector<platform::com::ComPtr<IWbemClassObject>>* out);
  HRESULT Call(const char* path, const char* method,
               const std::vector<std::pair<const char*, platform::com::ComVariant>>& in,
               IWbemContext* ctx, IWbemClassObject** out);
  platform::com::ComPtr<IWbemServices> Services();

  // Static instances through the service's own interface.
  void PutSingleTest(int id, const char* name, int state);
  void PutResult(int id, int test, const char* name, int result);
  void PutError(int id, int result, const char* ecs);
  int StateOf(int id);

  // A second feature list with the same entries under another feature name.
  void CopyFeatureList(const char* feature);
  // The lines of a module's trace file (switched on through the registry).
  void TraceModule(const char* sub_key, const std::filesystem::path& file);
  static int CountLines(const std::filesystem::path& file, const std::string& text);

  // Runs a program of the build to its end (bounded); its exit code.
  int Run(const std::vector<std::string>& args);
  // Waits, bounded, until `done` holds.
  static bool WaitFor(const std::function<bool()>& done, int milliseconds = 20000);

 private:
  void StopProcesses();

  std::filesystem::path install_;
  std::filesystem::path tables_;
  bool com_entered_ = false;
};

}  // namespace providers_test
