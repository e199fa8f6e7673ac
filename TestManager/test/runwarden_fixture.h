// The fixture of the service's tests: a machine root with a Tests folder that holds the fake
// test program, a clock the test moves, an in-memory store of single-test instances, and
// helpers to read what the fake programs logged.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/testing.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/CRunwardenServer.h"
#include "runwarden/ServiceClock.h"
#include "runwarden/SingleTestStore.h"

namespace runwarden_test {

// A clock that stands still until the test moves it; pauses are recorded, not made.
class FakeClock final : public runwarden::ServiceClock {
 public:
  explicit FakeClock(std::int64_t now) : now_(now) {}
  std::int64_t NowUtc() override { return now_.load(); }
  void Sleep(DWORD milliseconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(milliseconds);
  }
  void Set(std::int64_t now) { now_.store(now); }
  void Advance(std::int64_t seconds) { now_ += seconds; }
  std::vector<DWORD> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::int64_t> now_;
  std::mutex mutex_;
  std::vector<DWORD> sleeps_;
};

// Instances by class, with the State of the CKWO_SingleTest ones.
class MemoryStore final : public runwarden::SingleTestStore {
 public:
  HRESULT MarkStale() override;
  // Fails while full; otherwise keeps `orphan` and marks as MarkStale() does.
  HRESULT MarkStale(const std::function<bool(DWORD client_id)>& orphan) override;
  HRESULT SettleEndedRun(const runwarden::RunRecord& run, runwarden::RunEnd how) override;
  HRESULT WriteUnstartedRun(const runwarden::RunRecord& run, const std::string& cause) override;
  HRESULT DeleteAllInstances(std::string_view class_name, int* deleted) override;
  HRESULT RecordedClientIds(std::set<DWORD>* ids) override;

  std::map<std::string, std::vector<int>> instances;  // class name -> states
  std::set<DWORD> recorded_ids;                        // client ids of the kept single tests
  bool full = false;  // the repository takes no record (a full disk): the writes fail
  int mark_calls = 0;
  std::function<bool(DWORD client_id)> orphan;  // the last pass's choice of client ids
  std::vector<DWORD> ended;  // the client ids SettleEndedRun was called with
  std::vector<runwarden::RunEnd> ended_how;
  std::vector<runwarden::RunRecord> ended_runs;
  std::vector<runwarden::RunRecord> unstarted;  // WriteUnstartedRun's runs
  std::vector<std::string> unstarted_causes;
};

// A process-wide time zone for one scope (TZ and tzset), put back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

 private:
  std::string previous_;
  bool had_previous_ = false;
};

// 2025-06-02 (a Monday) 00:00:00 UTC.
inline constexpr std::int64_t kMonday = 1748822400;

class RunwardenTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;

  std::filesystem::path tests_folder() const { return machine_root() / "Tests"; }
  std::filesystem::path LogPath(const std::string& name) const {
    return machine_root() / (name + ".log");
  }
  std::wstring LogArg(const std::string& name) const;

  // The server's settings for the tests: short bounds.
  CRunwardenServer::Options ServerOptions() const;
  CRunwardenModule::Environment ModuleEnvironment();

  // The log's lines; "cmd" lines reduced to their command numbers by Commands.
  std::vector<std::string> LogLines(const std::string& name) const;
  std::vector<int> Commands(const std::string& name) const;
  // Waits (bounded) until the predicate holds.
  static bool WaitFor(const std::function<bool()>& done, int milliseconds = 10000);

  // Writes HKLM ...\Services\Runwarden\Data\Tools with these tools.
  void WriteTools(const std::vector<std::pair<std::string, std::string>>& tools);

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kMonday);
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
};

// Opens HKLM's key of the instance counters, making it where there is none.
void OpenCounterKey(platform::registry::Key* param);

}  // namespace runwarden_test
