// A short real run against a real wmid with the schema of root\QEVV1: every worker leaves its
// CKwo_SingleTest finished, with its result and the association between them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "platform/affinity.h"
#include "platform/com/runtime.h"
#include "platform/wmi.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"
#include "program_test_support.h"

namespace {

using namespace dravik::program;
using dravik::program::testing::AffinityArgument;
using dravik::program::testing::DravikTest;
using dravik::program::testing::FixedMemory;

constexpr DWORD kTestId = 0x0300;

using Row = std::map<std::string, std::string, platform::wmi::NameLess>;

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0)
    return true;
  // A daemon whose parent does not reap it stays a zombie: it has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class DravikWmiRun : public DravikTest {
 protected:
  void SetUp() override {
    DravikTest::SetUp();
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    platform::wmi::ResetConnections();
    ASSERT_EQ(dravik::program::testing::RunProcess({WENDREL_HELPER_MOFCOMP, DRAVIK_QEVV1_MOF},
                                                   60000, {}, machine_root() / "mofcomp.out"),
              0)
        << dravik::program::testing::ReadFile(machine_root() / "mofcomp.out");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    m_bCom = true;
    std::string module = platform::xml::DocumentModulePath();
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(module), S_OK);
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  }

  void TearDown() override {
    FinishProgram();
    if (m_bCom)
      CoUninitialize();
    platform::wmi::ResetConnections();
    std::ifstream file(platform::wmi::protocol::PidPath());
    long pid = 0;
    if (file >> pid && pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      WaitFor([pid] { return Gone(static_cast<pid_t>(pid)); }, 15000);
    }
    platform::wmi::ResetConnections();
    DravikTest::TearDown();
  }

  std::vector<Row> Rows(const char* class_name) {
    std::unique_ptr<platform::wmi::Session> session;
    EXPECT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
    std::vector<Row> rows;
    if (!session)
      return rows;
    std::vector<platform::wmi::Object> objects;
    EXPECT_EQ(session->EnumInstances(class_name, 0, &objects), WBEM_S_NO_ERROR);
    for (const platform::wmi::Object& object : objects) {
      Row row;
      for (const platform::wmi::PropertyValue& value : object.instance->values)
        row[value.name] = platform::wmi::ValueToText(value.value);
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  bool m_bCom = false;
};

TEST_F(DravikWmiRun, ShortRun_LeavesOneFinishedSingleTestPerWorker) {
  DWORD affinity = static_cast<DWORD>(platform::ProcessAffinity());
  DWORD first = affinity & (~affinity + 1);
  DWORD rest = affinity & ~first;
  DWORD mask = first | (rest & (~rest + 1));
  const int workers = __builtin_popcount(mask);

  WriteIni("[MemTest]\nMemTest=1\n");
  DravikEnvironment environment;
  environment.arguments = {"Dravik",     "-subtests=0x01",       "-duration=4",
                           "-maxmem=50", AffinityArgument(mask), "-id=0x0300"};
  environment.memory_figures = FixedMemory(16 * 1048576);
  app = std::make_unique<CViewApp>(environment);
  ASSERT_EQ(app->Run(), 0);
  app.reset();

  std::vector<Row> tests = Rows("CKwo_SingleTest");
  ASSERT_EQ(tests.size(), static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    SCOPED_TRACE(i);
    const Row* row = nullptr;
    for (const Row& candidate : tests) {
      if (candidate.at("ID") == std::to_string(kTestId + i))
        row = &candidate;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->at("TestName"), "MemTest");
    EXPECT_EQ(row->at("State"), "6");
    // A test time under 10 s still has one progress step, complete at its end.
    EXPECT_EQ(row->at("MaxProgress"), "1");
    EXPECT_EQ(row->at("CurrentProgress"), "1");
    EXPECT_EQ(row->at("MaxSubTests"), std::to_string(workers));
    EXPECT_EQ(row->at("CurrentAction").rfind("finished (LastAction: ", 0), 0u)
        << row->at("CurrentAction");
  }
  std::vector<Row> results = Rows("CKwo_SingleTestResult");
  ASSERT_EQ(results.size(), static_cast<std::size_t>(workers));
  for (const Row& result : results) {
    EXPECT_EQ(result.at("TestName"), "MemTest");
    EXPECT_EQ(result.at("TestResult"), "1");
    EXPECT_FALSE(result.at("EndTime").empty());
  }
  EXPECT_EQ(Rows("CKWO_ManagedSingleTestResult").size(), static_cast<std::size_t>(workers));
  EXPECT_NE(MemTestLog().find("MemTest ended, because ApplicationTimerHandler occurred !!\n"),
            std::string::npos);
}

}  // namespace
