// The fixture of the handlers' tests: a machine root of its own with an installation folder
// (Config/ToolInfo.xml, LangInfo.xml, TestSuites), the registry value WendrelRoot, the XML
// document classes, and on request a real wmid with the schema of "root\QEVV1" and seeded
// single-test instances.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing.h"
#include "platform/types.h"
#include "platform/wmi.h"

namespace handlers::testing {

// One seeded run: a CKwo_SingleTest with its result and the result's errors.
struct SeedError {
  LONG error_code = 0;
  LONG severity = 1;
  std::string ecs = "GXX";
  LONG ecs_ext = 0;
  std::string text = {};
};

struct SeedTest {
  LONG id = 0;
  std::string test_name = "MemTest";
  LONG max_progress = 100, max_sub_tests = 7, max_rounds = 1;
  LONG current_progress = 0, current_round = 0, current_sub_test = 0;
  LONG state = 2;
  std::string action = "running";
  // Results with their ids, start and end texts and TestResult; none for a test without one.
  struct Result {
    LONG id = 0;
    LONG test_result = 1;
    std::string start = "20260101100000.000000+060";
    std::string end = "20260101110000.000000+060";
    std::vector<SeedError> errors = {};
  };
  std::vector<Result> results = {};
};

class HandlerTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& install_root() const { return install_root_; }
  std::filesystem::path config_folder() const { return install_root_ / "Config"; }
  std::filesystem::path suite_folder() const { return config_folder() / "TestSuites"; }

  static void WriteFile(const std::filesystem::path& path, std::string_view text);
  static std::string ReadFile(const std::filesystem::path& path);
  // Under the installation's Config folder.
  void WriteConfig(const std::string& relative, std::string_view text) const;

  // HKEY_LOCAL_MACHINE values.
  static void SetString(const std::string& key, const std::string& name, const std::string& value);
  static void SetDword(const std::string& key, const std::string& name, DWORD value);

  // Starts wmid, with the schema of root\QEVV1 compiled into it unless told otherwise.
  void StartWmi(bool with_schema = true);
  std::unique_ptr<platform::wmi::Session> Open(const char* name_space = "root\\QEVV1");
  // Registers the stand-in provider of CKWO_TestManager (FakeTestManagerProvider.h) under the
  // class the schema names; call before StartWmi.
  static void RegisterFakeTestManagerProvider();

  // Writes the instances of one run; IDs of errors count from `next_error_id_`.
  void Seed(const SeedTest& test);
  void DeleteInstance(const std::string& path);

  // Waits up to `limit` for the condition, polling.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::filesystem::path install_root_;
  bool com_ = false;
  LONG next_error_id_ = 1000;
};

}  // namespace handlers::testing
