// Recorders for what the optical drive engine hands to the program around it, and a fixture
// with image drives in a temporary machine root.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/optical.h"
#include "platform/testing.h"
#include "rotavo/CDriveList.h"
#include "rotavo/RotavoServices.h"

namespace rotavo::testing {

struct RecordEvents {
  DWORD id = 0;
  LONG max_subtests = -1;
  std::vector<SHORT> states;
  std::vector<LONG> rounds;
  std::vector<std::pair<LONG, std::string>> subtests;
  LONG progress = -1;
  std::vector<std::pair<DWORD, std::string>> errors;
  std::vector<std::pair<DWORD, std::string>> warnings;
  bool finished = false;
};

class RecordBook : public IRunRecordFactory {
 public:
  std::unique_ptr<IRunRecord> CreateRecord(DWORD id) override;
  std::vector<RecordEvents> Snapshot() const;
  void Reset();
  // Waits until some record has begun the named subtest (at most `limit`).
  bool WaitForSubtest(const std::string& name, std::chrono::milliseconds limit);

 private:
  friend class FakeRecord;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordEvents> records_;
};

struct ErrorEntry {
  std::optional<DWORD> system_error;
  DWORD tool_error = 0;
  std::string text;
};

class RecordingErrorLog : public IErrorLog {
 public:
  void WriteToolError(DWORD toolError, const std::string& text) override;
  void WriteSystemError(DWORD systemError, DWORD toolError, const std::string& text) override;
  std::vector<ErrorEntry> Entries() const;
  void Reset();

 private:
  mutable std::mutex mutex_;
  std::vector<ErrorEntry> entries_;
};

class FakeRunControl : public IRunControl {
 public:
  bool IsPaused() override { return paused_.load(); }
  bool IsStopped() override { return stopped_.load(); }
  void WaitWhilePaused() override;
  void Pause();
  void Resume();
  void Stop();
  void Reset();
  // Waits until a worker waits in WaitWhilePaused (at most `limit`).
  bool WaitForPausedWorker(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopped_{false};
  int waiting_ = 0;
};

class MapInfoSource : public IDriveInfoSource {
 public:
  std::optional<DriveInfo> Lookup(const std::string& device) override;
  std::map<std::string, DriveInfo> rows;
};

class EngineTest : public platform::testing::MachineRootTest {
 protected:
  EngineTest();

  // A sparse image of `bytes` (default: the smallest medium tested) with the script's faults.
  platform::optical::DriveEntry Image(const std::string& name,
                                      platform::optical::ImageScript script,
                                      std::uint64_t bytes = kMinimumMedium);
  // A list over the entries; the first drive gets the name "Wendrel Optical 1" and so on.
  std::unique_ptr<CDriveList> List(const std::vector<platform::optical::DriveEntry>& drives);
  StartParameters Parameters(Selection selection, LONG cycle_limit = 2);
  // Waits (at most 120 s) until no drive of the list runs.
  bool WaitIdle(CDriveList& list);

  RecordBook records_;
  RecordingErrorLog errors_;
  FakeRunControl control_;
  MapInfoSource info_;
  RotavoContext context_;
};

}  // namespace rotavo::testing
