// Recorders for what the memory engine hands to the program around it: the workers' records,
// "Error.log", the text log and the dialog; and a subtest host that counts what subtests ask.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravik/CStopEvent.h"
#include "dravik/ManualRunControl.h"
#include "dravik/MemTestServices.h"
#include "dravik/MemTestSubtests.h"

namespace dravik::testing {

struct RecordEvents {
  DWORD id = 0;
  DWORD max_progress = 0;
  DWORD max_subtests = 0;
  DWORD max_rounds = 0;
  std::vector<DWORD> states;
  std::vector<std::string> rounds;  // the action texts of SetRound
  std::vector<std::pair<DWORD, std::string>> errors;
  std::vector<std::pair<DWORD, std::string>> warnings;
  DWORD progress = 0;
  bool finished = false;
};

class RecordBook : public IMemTestRecordFactory {
 public:
  std::unique_ptr<IMemTestRecord> CreateRecord() override;
  std::vector<RecordEvents> Snapshot() const;
  std::optional<DWORD> LastState(std::size_t record) const;

  // Called on the worker's thread whenever it starts a subtest on a mapped window.
  std::function<void(std::size_t record)> on_round;

 private:
  friend class FakeRecord;
  mutable std::mutex m_Mutex;
  std::vector<RecordEvents> m_Records;
};

struct ErrorEntry {
  std::optional<DWORD> system_error;  // none for a tool error alone
  std::optional<DWORD> tool_error;    // none for a message with the codes as they stand
  std::string text;
};

class RecordingErrorLog : public IMemTestErrorLog {
 public:
  void WriteToolError(DWORD toolError, const std::string& text) override;
  void WriteSystemError(DWORD systemError, DWORD toolError, const std::string& text) override;
  void WriteMessage(const std::string& text) override;
  std::vector<ErrorEntry> Entries() const;
  bool Contains(DWORD toolError, const std::string& text_part) const;

 private:
  mutable std::mutex m_Mutex;
  std::vector<ErrorEntry> m_Entries;
};

class RecordingLog : public ITextLog {
 public:
  void Write(bool flush, std::string_view text) override;
  std::vector<std::string> Lines() const;
  int Count(const std::string& text_part) const;
  // Every text written, joined (for failure messages).
  std::string Text() const;

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Lines;
};

class RecordingOwner : public IMemTestOwner {
 public:
  void SetEndReason(DWORD reason) override { end_reason = reason; }
  void PostClose() override { ++closes; }
  void StartStatusTimer() override { timer_started = true; }
  bool CloseRequested() override { return close_requested; }

  std::atomic<DWORD> end_reason{kEndCloseButton};
  std::atomic<int> closes{0};
  std::atomic<bool> timer_started{false};
  std::atomic<bool> close_requested{false};
};

// Everything a worker or the engine needs, in one place for a test.
struct FakeProgram {
  RecordBook records;
  RecordingErrorLog errors;
  RecordingLog log;
  RecordingOwner owner;
  ManualRunControl control;
  CStopEvent stop;
  MemTestContext context{log, errors, control, owner, records, stop};
};

// A subtest host that records failures and warnings and checks that every fill and check goes
// back to the standard priority.
class FakeHost : public SubtestHost {
 public:
  bool StopRequested() override;
  void PauseCheck() override { ++pause_checks; }
  void SetTestThreadPriority() override {
    ++priority_depth;
    ++priority_scopes;
  }
  void SetStandardThreadPriority() override { --priority_depth; }
  void ReportFailure(DWORD toolError, const std::string& text) override {
    failures.push_back({toolError, text});
  }
  void ReportWarning(DWORD systemError, DWORD toolError, const std::string& text) override {
    warnings.push_back({toolError, text});
    warning_system_errors.push_back(systemError);
  }
  DWORD TickCount() override { return tick; }
  void Rest(DWORD milliseconds) override { rests.push_back(milliseconds); }
  std::span<const std::byte> LoadStressPattern() override;

  // StopRequested answers true from its (stop_after + 1)th call on; never when negative.
  int stop_after = -1;
  int stop_calls = 0;
  bool pattern_missing = false;
  DWORD tick = 0x12345678;
  int pause_checks = 0;
  int priority_depth = 0;
  int priority_scopes = 0;
  std::vector<std::pair<DWORD, std::string>> failures;
  std::vector<std::pair<DWORD, std::string>> warnings;
  std::vector<DWORD> warning_system_errors;
  std::vector<DWORD> rests;
};

}  // namespace dravik::testing
