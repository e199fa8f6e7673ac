// The recording stand-in for the test manager class.
#include "handlers_testing/FakeTestManager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/wmi/status.h"

namespace handlers::testing {

// Copies the vector while the lock is held, so a test can walk the result while the client goes on
// recording starts. The other getters that hand out containers work the same way.
std::vector<StartCall> FakeTestManagerState::Starts() {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<std::pair<TestCommand, DWORD>> FakeTestManagerState::Commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

int FakeTestManagerState::Cleanups() {
  std::lock_guard lock(mutex_);
  return cleanups_;
}

std::set<DWORD> FakeTestManagerState::Managed() {
  std::lock_guard lock(mutex_);
  return managed_;
}

DWORD FakeTestManagerState::IdOfStart(std::size_t n) {
  std::lock_guard lock(mutex_);
  // Start appends to starts_ and start_ids_ once per call under one lock, so entry n of both
  // belongs to the same call. An n past the end gives 0, as a failed start does.
  return n < start_ids_.size() ? start_ids_[n] : 0;
}

// Takes the id out of managed_ alone. Its entries in started_ and recorded_ stay, so HasRecord
// still answers true afterwards, and whatever ListAlso put under the id goes on being listed.
void FakeTestManagerState::Leave(DWORD id) {
  std::lock_guard lock(mutex_);
  managed_.erase(id);
  changed_.notify_all();
}

// The names pile up in sets that nothing empties, so every later start of the name fails.
// `recorded` has an effect only together with `reached`, because Start consults unrecorded_names_
// only for names that reached the service.
void FakeTestManagerState::FailStartsOf(const std::string& test_name, bool reached, bool recorded) {
  std::lock_guard lock(mutex_);
  failing_names_.insert(test_name);
  if (reached)
    reached_names_.insert(test_name);
  if (!recorded)
    unrecorded_names_.insert(test_name);
}

void FakeTestManagerState::SetRunFinished(DWORD id, bool finished) {
  std::lock_guard lock(mutex_);
  if (finished)
    finished_.insert(id);
  else
    finished_.erase(id);
}

void FakeTestManagerState::ListAlso(DWORD id, ListedTest test) {
  std::lock_guard lock(mutex_);
  // The multimap keeps several tests under one id, and adding the same one twice lists it twice.
  also_listed_.emplace(id, std::move(test));
}

int FakeTestManagerState::Clears() {
  std::lock_guard lock(mutex_);
  return clears_;
}

std::vector<RunRecordValues> FakeTestManagerState::Records() {
  std::lock_guard lock(mutex_);
  return records_;
}

void FakeTestManagerState::HoldQueries(bool hold) {
  std::lock_guard lock(mutex_);
  hold_queries_ = hold;
  // Wakes the queries sleeping in TakeQueryTurn, which would otherwise not notice that the hold
  // was lifted.
  changed_.notify_all();
}

bool FakeTestManagerState::WaitForHeldQuery(int milliseconds) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait, so a query already held when this is called is
  // found at once.
  return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [&] { return held_queries_ > 0; });
}

void FakeTestManagerState::StopLeavesAtOnce(bool at_once) {
  std::lock_guard lock(mutex_);
  // Affects later stops only. A test stopped while this was false stays managed until Leave, even
  // if the flag is set back.
  stop_leaves_ = at_once;
}

void FakeTestManagerState::FailQueries(bool fail) {
  std::lock_guard lock(mutex_);
  fail_queries_ = fail;
}

bool FakeTestManagerState::WaitForStarts(std::size_t count, int milliseconds) {
  std::unique_lock lock(mutex_);
  // Refused starts count too, because Start records the call before it decides the outcome.
  return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [&] { return starts_.size() >= count; });
}

HRESULT FakeTestManager::Start(const std::string&, const std::string& test_name,
                               const std::string& command_line,
                               const std::string& mode, DWORD* id) {
  std::lock_guard lock(state_->mutex_);
  state_->starts_.push_back({test_name, command_line, mode});
  *id = 0;
  // A start that never reached the service fails as the call; one it answered without starting
  // the test fails as the service's FALSE.
  HRESULT hr = state_->reached_names_.count(test_name) != 0 ? WBEM_E_FAILED
                                                             : WBEM_E_TRANSPORT_FAILURE;
  if (state_->failing_names_.count(test_name) == 0) {
    *id = state_->next_id_;
    // A start that fails after reaching the service uses up an id as well. A success, such a
    // failure and another success get 0x100, 0x200 and 0x300, while IdOfStart gives 0x100, 0 and
    // 0x300.
    state_->next_id_ += 0x100;
    state_->managed_.insert(*id);
    // The mode text is kept as a number; atol gives 0 for text that does not begin with one.
    state_->started_[*id] =
        ListedTest{test_name, command_line, static_cast<LONG>(std::atol(mode.c_str()))};
    state_->recorded_.insert(*id);
    hr = WBEM_S_NO_ERROR;
  } else if (state_->reached_names_.count(test_name) != 0) {
    // The service gave it an id, and did not start it.
    *id = state_->next_id_;
    state_->next_id_ += 0x100;
    if (state_->unrecorded_names_.count(test_name) == 0)
      state_->recorded_.insert(*id);
  }
  // The caller may hold a nonzero id of a failed start, but the log keeps 0 for it, so IdOfStart
  // names only tests that really started.
  state_->start_ids_.push_back(SUCCEEDED(hr) ? *id : 0);
  state_->changed_.notify_all();
  return hr;
}

HRESULT FakeTestManager::Command(TestCommand command, DWORD id) {
  std::lock_guard lock(state_->mutex_);
  // Logged before the id is checked, so commands sent to unknown or ended tests show up in
  // Commands as well.
  state_->commands_.emplace_back(command, id);
  if (state_->managed_.count(id) == 0)
    return WBEM_E_NOT_FOUND;
  // Other commands are recorded and succeed without changing the managed tests.
  if (command == TestCommand::kStop && state_->stop_leaves_)
    state_->managed_.erase(id);
  return WBEM_S_NO_ERROR;
}

HRESULT FakeTestManager::FindTests(const std::string& test_name, std::vector<DWORD>* ids) {
  std::lock_guard lock(state_->mutex_);
  ids->clear();
  if (state_->fail_queries_)
    return WBEM_E_FAILED;
  // started_ keeps tests that have left, hence the second check against managed_. The map's order
  // makes the ids come out ascending.
  for (const auto& [id, test] : state_->started_) {
    if (test.test_name == test_name && state_->managed_.count(id) != 0)
      ids->push_back(id);
  }
  return WBEM_S_NO_ERROR;
}

void FakeTestManagerState::SetService(ServiceCondition condition) {
  std::lock_guard lock(mutex_);
  service_ = condition;
}

int FakeTestManagerState::Queries() {
  std::lock_guard lock(mutex_);
  return queries_;
}

ServiceCondition FakeTestManager::Service() {
  std::lock_guard lock(state_->mutex_);
  return state_->service_;
}

// The caller must hold `lock`. The wait releases it, so the test can change the state meanwhile,
// and the query then answers from the state after the hold: a test that left during it is no
// longer managed.
void FakeTestManager::TakeQueryTurn(std::unique_lock<std::mutex>& lock) {
  ++state_->queries_;
  if (state_->hold_queries_) {
    ++state_->held_queries_;
    state_->changed_.notify_all();
    // changed_ also signals starts and departures; the predicate sends the query back to sleep
    // after those.
    state_->changed_.wait(lock, [&] { return !state_->hold_queries_; });
    --state_->held_queries_;
  }
}

HRESULT FakeTestManager::IsManaged(DWORD id, bool* managed) {
  std::unique_lock lock(state_->mutex_);
  TakeQueryTurn(lock);
  *managed = false;
  // Checked after the turn, so a failure switched on during the hold still hits the held query.
  if (state_->fail_queries_)
    return WBEM_E_FAILED;
  *managed = state_->managed_.count(id) != 0 || state_->also_listed_.count(id) != 0;
  return WBEM_S_NO_ERROR;
}

HRESULT FakeTestManager::Listed(DWORD id, std::vector<ListedTest>* tests) {
  std::unique_lock lock(state_->mutex_);
  TakeQueryTurn(lock);
  tests->clear();
  if (state_->fail_queries_)
    return WBEM_E_FAILED;
  // The started test comes first, then those added by ListAlso. Once the started test has left
  // only the added ones remain, and an id with neither gives an empty list and success.
  if (state_->managed_.count(id) != 0) {
    auto started = state_->started_.find(id);
    tests->push_back(started != state_->started_.end() ? started->second : ListedTest{});
  }
  for (auto [it, end] = state_->also_listed_.equal_range(id); it != end; ++it)
    tests->push_back(it->second);
  return WBEM_S_NO_ERROR;
}

HRESULT FakeTestManager::HasRecord(DWORD id, bool* recorded) {
  // Takes no query turn and ignores fail_queries_, so it is neither held, counted nor failed.
  // RunFinished behaves alike.
  std::lock_guard lock(state_->mutex_);
  *recorded = state_->recorded_.count(id) != 0;
  return WBEM_S_NO_ERROR;
}

HRESULT FakeTestManager::RunFinished(DWORD id, bool* finished) {
  std::lock_guard lock(state_->mutex_);
  *finished = state_->finished_.count(id) != 0;
  return WBEM_S_NO_ERROR;
}

HRESULT FakeTestManager::Cleanup() {
  std::lock_guard lock(state_->mutex_);
  ++state_->cleanups_;
  return WBEM_S_NO_ERROR;
}

HRESULT FakeTestManager::ClearSingleTests() {
  std::lock_guard lock(state_->mutex_);
  ++state_->clears_;
  return WBEM_S_NO_ERROR;
}

HRESULT FakeTestManager::WriteRunRecord(const RunRecordValues& run) {
  std::lock_guard lock(state_->mutex_);
  state_->records_.push_back(run);
  return WBEM_S_NO_ERROR;
}

}  // namespace handlers::testing
