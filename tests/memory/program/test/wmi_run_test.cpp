// Real runs against a real wmid with the schema of root\QEVV1: every worker leaves its
// CKwo_SingleTest finished, with its result and the association between them; a run whose time
// ends when it has tested part of its memory passes and says in its log how much it tested, one
// whose time ends before it tested anything leaves a warning, never "no finding".
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "platform/affinity.h"
#include "platform/com/runtime.h"
#include "platform/memory.h"
#include "platform/wmi.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"
#include "dravik/MemTestFormat.h"
#include "dravik/MemTestTypes.h"
#include "dravik/program/Records.h"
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

// The workers' real WMI records; the record made `i`th is held at its hold[i]th subtest run
// (before it, 0 for never) until the program's stop event is set, so that the test decides how
// far each worker gets before its time ends.
class HeldWmiRecords final : public dravik::IMemTestRecordFactory {
 public:
  explicit HeldWmiRecords(std::vector<int> hold) : m_Hold(std::move(hold)) {}
  void SetStopEvent(const dravik::CStopEvent* stop) { m_pStop = stop; }
  int Held() const { return m_nHeld.load(); }

  std::unique_ptr<dravik::IMemTestRecord> CreateRecord() override {
    const std::size_t i = m_nMade++;
    return std::make_unique<Record>(*this, m_pReal->CreateRecord(),
                                    i < m_Hold.size() ? m_Hold[i] : 0);
  }

 private:
  class Record final : public dravik::IMemTestRecord {
   public:
    Record(HeldWmiRecords& owner, std::unique_ptr<dravik::IMemTestRecord> real, int hold_at)
        : m_Owner(owner), m_pReal(std::move(real)), m_nHoldAt(hold_at) {}
    void SetId(DWORD id) override { m_pReal->SetId(id); }
    void Init(DWORD p, DWORD s, DWORD r) override { m_pReal->Init(p, s, r); }
    void SetState(DWORD state) override { m_pReal->SetState(state); }
    void SetRound(DWORD round, DWORD subtest, const std::string& action) override {
      m_pReal->SetRound(round, subtest, action);
      if (++m_nRounds != m_nHoldAt || m_Owner.m_pStop == nullptr)
        return;
      ++m_Owner.m_nHeld;
      // Bounded: a run that never ends fails the test instead of hanging it.
      m_Owner.m_pStop->Wait(120000);
    }
    void SetProgress(DWORD progress) override { m_pReal->SetProgress(progress); }
    void ReportError(DWORD severity, DWORD code, const std::string& text) override {
      m_pReal->ReportError(severity, code, text);
    }
    void ReportWarning(DWORD severity, DWORD code, const std::string& text) override {
      m_pReal->ReportWarning(severity, code, text);
    }
    void Finish() override { m_pReal->Finish(); }

   private:
    HeldWmiRecords& m_Owner;
    std::unique_ptr<dravik::IMemTestRecord> m_pReal;
    int m_nHoldAt;
    int m_nRounds = 0;
  };

  std::unique_ptr<dravik::IMemTestRecordFactory> m_pReal = MakeWmiRecordFactory();
  std::vector<int> m_Hold;
  std::atomic<std::size_t> m_nMade{0};
  std::atomic<int> m_nHeld{0};
  const dravik::CStopEvent* m_pStop = nullptr;
};

// The key a path ends with ("...ID=768" or "...ID=\"768\"").
std::string KeyOf(const std::string& path) {
  std::size_t at = path.rfind("ID=");
  if (at == std::string::npos)
    return "";
  std::string key;
  for (char c : path.substr(at + 3)) {
    if (c >= '0' && c <= '9')
      key += c;
  }
  return key;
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

  // The row of `class_name` whose ID is `key`, empty when there is none.
  Row RowWithKey(const char* class_name, const std::string& key) {
    for (Row& row : Rows(class_name)) {
      if (row["ID"] == key)
        return row;
    }
    return {};
  }
  // The keys the association `class_name` links to the instance with `key`.
  std::vector<std::string> Linked(const char* class_name, const std::string& key) {
    std::vector<std::string> keys;
    for (Row& row : Rows(class_name)) {
      if (KeyOf(row["Antecedent"]) == key)
        keys.push_back(KeyOf(row["Dependent"]));
    }
    return keys;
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
  // The test time leaves the workers far more than they take to test their buffer once.
  environment.arguments = {"Dravik",     "-subtests=0x01",       "-duration=6",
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

// A run on the manual clock whose workers are held where the case says until the time is over.
// Each worker's buffer here is two windows (32 MB and 8 MB); house numbers always finish the
// window they are in, random patterns stop at the end of the test and leave it untested.
struct TimeOverCase {
  const char* name;
  const char* subtests;
  std::vector<int> hold;  // per worker, the subtest run it waits before (see HeldWmiRecords)
  std::vector<std::string> results;  // TestResult per worker
  std::vector<int> tested_mb;        // MB of each buffer tested
};
void PrintTo(const TimeOverCase& c, std::ostream* os) {
  *os << c.name;
}

class DravikTimeOver : public DravikWmiRun, public ::testing::WithParamInterface<TimeOverCase> {};

TEST_P(DravikTimeOver, ATimedRunWarnsOnlyWhereItTestedNothing) {
  const TimeOverCase& c = GetParam();
  const int workers = static_cast<int>(c.hold.size());
  std::vector<int> cpus;
  for (DWORD_PTR mask = platform::ProcessAffinity(); mask != 0; mask &= mask - 1)
    cpus.push_back(__builtin_ctzll(mask));
  if (static_cast<int>(cpus.size()) < workers)
    GTEST_SKIP() << "needs " << workers << " processors";
  DWORD affinity = 0;
  for (int i = 0; i < workers; ++i)
    affinity |= DWORD{1} << cpus[static_cast<std::size_t>(i)];

  WriteIni("[MemTest]\nMemTest=1\n");
  HeldWmiRecords held(c.hold);
  DravikEnvironment environment =
      Environment({"Dravik", "-full", c.subtests, "-duration=4", AffinityArgument(affinity),
                   "-id=0x0300"});
  environment.records = &held;
  environment.memory_figures = FixedMemory(static_cast<ULONGLONG>(workers) * 40 * 1048576);
  app = std::make_unique<CViewApp>(environment);
  held.SetStopEvent(&app->Program().StopEvent());
  ASSERT_TRUE(app->StartUp());
  dialog = app->CreateDialog();
  // Its test time (4 - 2 s) comes due while the workers are where the case holds them.
  Controller().OnInitDialog();
  clock.between = [] { ProcessEvents(); };
  ASSERT_TRUE(WaitFor([&] { return held.Held() == workers; }, 60000)) << held.Held();
  Advance(2000);
  ASSERT_TRUE(Controller().Ended());
  FinishProgram();

  const std::string log = MemTestLog();
  EXPECT_NE(log.find("MemTest ended, because ApplicationTimerHandler occurred !!\n"),
            std::string::npos);
  const unsigned long page = static_cast<unsigned long>(platform::memory::PageSize());
  for (int i = 0; i < workers; ++i) {
    SCOPED_TRACE(i);
    const unsigned long mb = static_cast<unsigned long>(c.tested_mb[static_cast<std::size_t>(i)]);
    EXPECT_NE(log.find(dravik::Format("BufferNumber: %d ; tested: %lu of %lu pages (%lu of 40 MB) "
                                      "\n",
                                      i, mb * 1048576 / page, 40 * 1048576 / page, mb)),
              std::string::npos)
        << log;
    const std::string test_key = std::to_string(kTestId + i);
    EXPECT_EQ(RowWithKey("CKwo_SingleTest", test_key)["State"], "6");
    std::vector<std::string> results = Linked("CKWO_ManagedSingleTestResult", test_key);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(RowWithKey("CKwo_SingleTestResult", results[0])["TestResult"],
              c.results[static_cast<std::size_t>(i)]);
    std::vector<std::string> texts;
    for (const std::string& error : Linked("CKwo_ManagedSingleTestError", results[0])) {
      Row row = RowWithKey("CKwo_SingleTestError", error);
      EXPECT_EQ(row["ErrorCode"], std::to_string(0x600));
      EXPECT_EQ(row["Severity"], "1");
      texts.push_back(row["ErrorText"]);
    }
    if (c.results[static_cast<std::size_t>(i)] == "1")
      EXPECT_TRUE(texts.empty());
    else
      EXPECT_EQ(texts, (std::vector<std::string>{dravik::kNothingTestedWarning}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    DravikWmiRun, DravikTimeOver,
    ::testing::Values(
        // The time is over before the first window: house numbers test it, not the second.
        TimeOverCase{"PartOfTheBufferTested", "-subtests=0x09", {1}, {"1"}, {32}},
        // House numbers ran over both windows before the time was over.
        TimeOverCase{"TheBufferTestedWhole", "-subtests=0x09", {3}, {"1"}, {40}},
        TimeOverCase{"TwoBuffersTestedAsFarAsTheyGot", "-subtests=0x09", {3, 1}, {"1", "1"},
                     {40, 32}},
        // Random patterns stop at the end of the test: the worker tested nothing.
        TimeOverCase{"NothingTested", "-subtests=0x08", {1}, {"2"}, {0}},
        TimeOverCase{"OneWorkerTestedNothing", "-subtests=0x08", {2, 1}, {"1", "2"}, {32, 0}}),
    [](const ::testing::TestParamInfo<TimeOverCase>& info) { return info.param.name; });

}  // namespace
