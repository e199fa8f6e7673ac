// What the framework shares with the test program that links it: the program's settings (its
// test name, the revision of the framework it was built with, its folder) and the program-wide
// status the pipe clients, the error log and the program's end read and change.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "cclib/CCHandle.h"
#include "platform/types.h"

namespace toolclient {

// How the single-test records behave. The older revision (carried by the server management
// test, the processor stress test and the event log tool) has no valid flag, writes no trace
// lines, and always makes and writes a new instance for a given ID.
enum class RecordRevision { kStandard, kOlder };

// The differences between the programs' copies of the framework.
struct ToolProfile {
  RecordRevision records = RecordRevision::kStandard;
  // The pipe client writes its console lines ("received server command: ..."); the quiet
  // copies write none.
  bool pipe_console_lines = true;
  // The event source name may come from the registry; the older reporter always uses the
  // built-in name.
  bool event_source_from_registry = true;
  // Errors get their extended code from "ExtEcs.xml"; without it every error gets "GXX".
  bool extended_codes = true;
  // The start of the final CurrentAction of a single test, before its last action and ")".
  std::string final_action = "finished (LastAction: ";
  // A record's instances that Init found under their ids get the final values all the same:
  // for the copy of a program whose workers take over one record one after the other (each a
  // record of its own under the same id), so that the last one finishes it. Otherwise only an
  // instance the record made is finished.
  bool finish_found_instances = false;
};

class ToolProgram {
 public:
  // The one object of the program.
  static ToolProgram& Instance();

  ToolProgram(const ToolProgram&) = delete;
  ToolProgram& operator=(const ToolProgram&) = delete;

  // ---- Settings, made at program start before any thread of the framework runs.

  void SetProfile(const ToolProfile& profile);
  ToolProfile Profile() const;

  // The program's fixed test name (TestName of its single-test records), such as "MemTest".
  void SetTestName(const std::string& name);
  std::string TestName() const;

  // The folder of the program file. By default the running executable's folder; a test (or a
  // program started from somewhere else) names another one here, and every path of the
  // framework follows it.
  void SetProgramFolder(const std::filesystem::path& folder);
  std::filesystem::path ProgramFolder() const;

  // The program's end request: called by the status pipe client when its server asks the
  // program to quit, as a close message to the main window would be. A request that comes
  // before the window is set is kept and delivered when it is, so a quit sent while the
  // program still starts up is never lost; a new status client forgets it.
  using CloseRequest = std::function<void()>;
  void SetMainWindow(CloseRequest close);
  bool PostCloseToMainWindow();
  void ForgetPendingClose();

  // Where message boxes of the framework go; the default writes "caption: text" to stderr.
  using MessagePresenter = void (*)(const char* caption, const char* text);
  void SetMessagePresenter(MessagePresenter presenter);
  void ShowMessage(const char* caption, const char* text);

  // ---- Status, read and written from any thread.

  // Set by every record that reaches "Error.log"; the status pipe client consumes it.
  void SetErrorSeen() { error_seen_.store(true); }
  bool ErrorSeen() const { return error_seen_.load(); }
  void ClearErrorSeen() { error_seen_.store(false); }
  // The flag's value, cleared in the same step.
  bool TakeErrorSeen() { return error_seen_.exchange(false); }

  // Set by the program when its run has ended.
  void SetFinished(bool finished) { finished_.store(finished); }
  bool Finished() const { return finished_.load(); }

  // The program's quit event: manual-reset, set once when the program is ending. Every wait of
  // the framework ends when it is set.
  HANDLE QuitEvent() const { return quit_event_.Get(); }
  void Quit();
  bool IsQuitting() const;

  // A number the program evaluates when it closes (3: the status server asked it to quit).
  void SetEndReason(int reason) { end_reason_.store(reason); }
  int EndReason() const { return end_reason_.load(); }

  // The program's id towards the status server.
  void SetToolId(DWORD id) { tool_id_.store(id); }
  DWORD ToolId() const { return tool_id_.load(); }

  // Back to the state of a program that has just started: default settings, flags cleared, a
  // new quit event. For tests, which run many programs' worth of cases in one process.
  void Reset();

 private:
  ToolProgram();

  mutable std::mutex mutex_;
  ToolProfile profile_;
  std::string test_name_;
  std::filesystem::path program_folder_;
  CloseRequest close_;
  bool close_pending_ = false;
  MessagePresenter presenter_ = nullptr;

  std::atomic<bool> error_seen_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> end_reason_{0};
  std::atomic<DWORD> tool_id_{0};
  CCHandle quit_event_;
};

}  // namespace toolclient
