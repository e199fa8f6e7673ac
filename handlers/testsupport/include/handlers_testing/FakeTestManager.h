// A stand-in for the test manager class: it records every start and command, keeps the started
// tests managed until the test lets them leave, and fails starts or queries when told.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "handlers/TestManagerClient.h"

namespace handlers::testing {

struct StartCall {
  std::string test_name;
  std::string command_line;
  std::string mode;
};

// What the test and the client share; the runner owns the client.
class FakeTestManagerState {
 public:
  std::vector<StartCall> Starts();
  std::vector<std::pair<TestCommand, DWORD>> Commands();
  int Cleanups();
  std::set<DWORD> Managed();
  // The ID of the n-th start (from 0), 0 when it failed or did not happen.
  DWORD IdOfStart(std::size_t n);

  // The test ends: it leaves the list.
  void Leave(DWORD id);
  // The next starts of that test name fail; `reached` as starts the service tried (they get an
  // id, and the service's record of the failure unless not `recorded`), else as starts that
  // never reached it (id 0).
  void FailStartsOf(const std::string& test_name, bool reached = false, bool recorded = true);
  // The single tests of the run of that id have all finished (or not, the default).
  void SetRunFinished(DWORD id, bool finished);
  // Another test is listed under the id beside (or, once the id's test has left, instead of)
  // the one started under it, as a service that gave the id twice lists them.
  void ListAlso(DWORD id, ListedTest test);
  // How often the leftovers of earlier runs were cleared, and the records the runner wrote.
  int Clears();
  std::vector<RunRecordValues> Records();
  void FailQueries(bool fail);
  // A stopped test leaves the list at once (the default), or only when the test lets it leave,
  // as a program that writes its last records after its stop.
  void StopLeavesAtOnce(bool at_once);
  // Queries of IsManaged wait, once they have begun, until the hold is lifted, so that a tick
  // is caught in its middle.
  void HoldQueries(bool hold);
  // Blocks until a query is waiting in the hold or the limit passed; true when one is.
  bool WaitForHeldQuery(int milliseconds = 10000);

  // What the service manager says of the service (kUnknown unless told), and how often the
  // test manager was queried.
  void SetService(ServiceCondition condition);
  int Queries();

  // Blocks until `count` starts happened or the limit passed; true when they did.
  bool WaitForStarts(std::size_t count, int milliseconds = 10000);

 private:
  friend class FakeTestManager;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StartCall> starts_;
  std::vector<DWORD> start_ids_;
  std::vector<std::pair<TestCommand, DWORD>> commands_;
  std::set<DWORD> managed_;
  // The started tests by id, and what else is listed under an id.
  std::map<DWORD, ListedTest> started_;
  std::multimap<DWORD, ListedTest> also_listed_;
  std::set<std::string> failing_names_;
  std::set<std::string> reached_names_;
  std::set<std::string> unrecorded_names_;
  std::set<DWORD> recorded_;
  std::set<DWORD> finished_;
  std::vector<RunRecordValues> records_;
  int clears_ = 0;
  bool fail_queries_ = false;
  bool stop_leaves_ = true;
  bool hold_queries_ = false;
  int held_queries_ = 0;
  int cleanups_ = 0;
  int queries_ = 0;
  ServiceCondition service_ = ServiceCondition::kUnknown;
  DWORD next_id_ = 0x100;
};

class FakeTestManager : public ITestManagerClient {
 public:
  explicit FakeTestManager(std::shared_ptr<FakeTestManagerState> state)
      : state_(std::move(state)) {}

  HRESULT Start(const std::string& suite_name, const std::string& test_name,
                const std::string& command_line, const std::string& mode, DWORD* id) override;
  HRESULT Command(TestCommand command, DWORD id) override;
  HRESULT FindTests(const std::string& test_name, std::vector<DWORD>* ids) override;
  HRESULT IsManaged(DWORD id, bool* managed) override;
  HRESULT Listed(DWORD id, std::vector<ListedTest>* tests) override;
  HRESULT HasRecord(DWORD id, bool* recorded) override;
  HRESULT RunFinished(DWORD id, bool* finished) override;
  HRESULT Cleanup() override;
  HRESULT ClearSingleTests() override;
  HRESULT WriteRunRecord(const RunRecordValues& run) override;
  ServiceCondition Service() override;

 private:
  // Counts a query and, while queries are held, waits until the hold is lifted.
  void TakeQueryTurn(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<FakeTestManagerState> state_;
};

}  // namespace handlers::testing
