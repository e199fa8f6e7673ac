// The suite runner: reads a suite from its working copy, takes its selected tools in file order
// and has them started through the test manager class, all at once for a "PARALLEL" suite and
// one after the other for a "SERIAL" suite, where a periodic timer starts the next tool once the
// previous test has left the test manager's list. It also stops, pauses and resumes the suite
// last started and says whether it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handlers/CCKwo_ToolInfo.h"
#include "handlers/CCMMTimer.h"
#include "handlers/SuiteFolders.h"
#include "handlers/SuiteRunStore.h"
#include "handlers/TestManagerClient.h"
#include "platform/types.h"

class CCKwo_SuiteRunner {
 public:
  enum class RunMode : DWORD { kNone = 0, kParallel = 1, kSerial = 2 };

  static constexpr UINT kTickMilliseconds = 1000;
  // A serial suite's start answers once its first tool has started, or none could be; at most
  // this long (below the WMI service's bound of a provider call).
  static constexpr DWORD kFirstStartBoundMs = 50000;
  // Texts of a tool record and of the suite type are cut to this many bytes.
  static constexpr std::size_t kMaxText = 255;
  // The IDs of the records the runner writes for tools whose start never reached the service:
  // this base and the tool's place in the suite, outside every client id and worker number.
  static constexpr DWORD kRunnerRecordIdBase = 0x10000;
  static constexpr bool IsRunnerRecordId(LONG id) {
    return id > static_cast<LONG>(kRunnerRecordIdBase);
  }
  // A service stopped on request during a serial run ends the test it ran before it reports
  // stopped; the run waits that long at most (the service manager's own bound for a stop, and
  // room) before it ends without marking that test.
  static constexpr DWORD kServiceStopBoundMs = 60000;
  // A stopped run waits for its stopped test to leave the test manager's list for at most this
  // many ticks (a minute): the service ends a program that does not answer a stop within 10 s
  // (3 s more for a kill), and one that answered has its last records to write, which the run
  // does not wait for beyond that.
  static constexpr UINT kStoppedTestTicks = 60;
  // A stop waits this long for a tick at work before it leaves the stop to that tick.
  static constexpr DWORD kStopWaitMs = 2000;

  // Without a client, the test manager class is reached through WMI. The serial run ticks every
  // `tick_milliseconds`.
  explicit CCKwo_SuiteRunner(std::unique_ptr<handlers::ITestManagerClient> client = nullptr,
                             UINT tick_milliseconds = kTickMilliseconds);
  // Ends a serial run's timer; tests already started go on.
  virtual ~CCKwo_SuiteRunner();
  CCKwo_SuiteRunner(const CCKwo_SuiteRunner&) = delete;
  CCKwo_SuiteRunner& operator=(const CCKwo_SuiteRunner&) = delete;

  // The working folder of the suite files (its first call in the object makes the copies).
  std::string GetConfigRoot();
  std::vector<std::string> GetConfigFiles();
  // Working copies of the suite files that cannot be read (a file repaired since it was copied
  // cut short) are made anew from the installation; the others are kept.
  void RefreshUnreadableConfigFiles();
  // A plain file name of one of the suite files of the working folder.
  bool IsConfigFile(const char* szConfigFile);

  // True when the suite was found with at least one selected tool and a known type, and its run
  // was started: at least one tool started (for a serial suite: its first tick that could start
  // one did, which the call waits for, serving the calls of its apartment meanwhile). A start
  // of which nothing started stops the run. Every start, whatever becomes of it, first removes
  // the single-test records of earlier runs; a start while another one waits, or while the run
  // before it is still in progress, is refused and changes nothing.
  bool RunSuite(const char* szConfigFile, const char* szSuiteName);
  // The selected tools of the suite into the record list; true when one was read.
  bool ReadSuite(const std::string& path, const char* szSuiteName, std::string* type);

  // The ID of the started test, 0 on failure; `failed_id` gets the ID the service gave a start
  // it tried and could not make (0 when it gave none), `result` the start's answer.
  DWORD StartSoloTest(const std::string& test_name, const std::string& command_line,
                      const std::string& mode, DWORD* failed_id = nullptr,
                      HRESULT* result = nullptr);
  // By test name: every managed test of that name, the last call's result (false when none is
  // found). By ID: that test.
  bool StopSoloTest(const char* szTestName);
  bool StopSoloTest(DWORD dwTestId);
  bool PauseSoloTest(const char* szTestName);
  bool PauseSoloTest(DWORD dwTestId);
  bool ResumeSoloTest(const char* szTestName);
  bool ResumeSoloTest(DWORD dwTestId);
  bool IsTestManaged(const char* szTestName);

  // On the suite last started. A stop of a serial run ends it: no further tool starts, and the
  // tools not yet run get their records (stopped before they ran), at once when there is no
  // test to stop, else once the stopped test has left (within a bound) and the run is over; the
  // running test is stopped unless it has finished;
  // a stop that comes while a tick is at work is carried out by that tick, without waiting for
  // it. A stop of a run whose tools have all finished changes none of their records.
  bool StopTests();
  bool PauseTests();
  bool ResumeTests();
  bool IsRunning();

  bool CleanupViaTestManager();

  RunMode GetRunMode();
  // A serial run's timer goes (answered without waiting for a tick).
  bool SerialRunInProgress() const { return m_aSerialRunning.load(); }
  std::vector<CCKwo_ToolRecord> GetSelectedTools();

  // Keeps the run state in `store` from now on, and takes up the run it holds, which a handler
  // process that ended without its orderly end left there: the commands and IsRunning act on
  // it, and a serial run in progress goes on. The runner's orderly end clears the store.
  void KeepRunState(std::unique_ptr<handlers::ISuiteRunStore> store);

 private:
  static void SerialTick(UINT timer_id, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
  void Tick(UINT timer_id);
  // Starts the tool at `index` of the selected tools; a start that never reached the service
  // gets the runner's own record.
  DWORD StartTool(std::size_t index);
  // The runner's record of the tool at `index`: it could not be started, for `cause`.
  void WriteUnstartedRecord(std::size_t index, const std::string& command_line,
                            const std::string& cause);
  // The service was stopped during a serial run: the tools not yet started get their record,
  // and no further tool starts.
  void EndRunWithoutService();
  // The tools after the serial position get their records, with `cause`; no further one starts.
  void RecordToolsNotRun(const char* cause);
  // The stop of a serial run, under the lock.
  bool StopSerialRun();
  // A stop that came while a tick held the lock.
  void TakeStopRequest();
  // What the start of the tool at `index` asks the test manager for.
  handlers::ListedTest StartOf(std::size_t index);
  // How the test manager lists `dwTestId`, the test started for the tool at `index`: as that
  // test (one test under the id, with the tool's test name, command line and mode), not at all,
  // as another test or as two (the service cannot tell them apart: none the run waits for or
  // commands), or it cannot be asked.
  enum class Listing { kStarted, kGone, kNotTellable, kUnknown };
  Listing ListingOf(std::size_t index, DWORD dwTestId);
  // That of the serial run's current test.
  Listing CurrentListing();
  // Whether the system recorded the run of `dwTestId` as finished in every single test.
  bool RunHasFinished(DWORD dwTestId);
  // In a tick of a run that has reached the service: whether the service was stopped on
  // request, in which case the tick's work is done here (the run ends, or waits for the
  // service's end). Never asks the test manager.
  bool EndedByServiceStop(std::unique_ptr<CCMMTimer>* ended);
  // Once the run has reached the service, whether the service was stopped on request since.
  bool ServiceStoppedDuringTheRun();
  // Removes what earlier runs left of the single-test records.
  void ClearEarlierRuns();
  // Mirrors the run state that IsRunning reads without the lock.
  void PublishRunState();
  bool CommandSoloTest(handlers::TestCommand command, const char* szTestName);
  bool CommandSoloTest(handlers::TestCommand command, DWORD dwTestId);
  bool CommandTests(handlers::TestCommand command);
  // Under the lock, after every change of the run state.
  void SaveRunState();
  bool StartSerialTimer();
  // A serial run just started: waits until a tick has started a tool, or none could be.
  bool WaitForFirstStart(const std::string& file, const std::string& suite);

  // Covers the whole run state; the serial tick holds it for its whole work. A timer is stopped
  // only after it was taken out from under this lock, because stopping waits for the tick.
  std::recursive_timed_mutex m_csLock;
  RunMode m_dwMode = RunMode::kNone;
  std::vector<CCKwo_ToolRecord> m_listSelectedTools;
  std::size_t m_serialPosition = 0;
  std::size_t m_currentRecord = 0;
  bool m_bHasCurrentRecord = false;
  DWORD m_dwCurrentTestId = 0;
  bool m_bFinished = false;
  // A tool of the run last started has started; the ticks tell the start's waiter.
  bool m_bStartedAny = false;
  // The service was seen stopped on request during the serial run, at that time: the run ends
  // once the service has ended the test it ran.
  bool m_bServiceStopped = false;
  std::chrono::steady_clock::time_point m_ServiceStopSeen;
  // Ticks since the run was stopped, while it waits for its stopped test.
  UINT m_uTicksSinceStop = 0;
  // A stop came while a tick held the lock; the tick carries it out.
  std::atomic<bool> m_aStopRequested{false};
  std::condition_variable_any m_cvToolStarted;
  std::unique_ptr<CCMMTimer> m_pTimer;
  CCKwo_ToolInfo m_ToolInfo;
  CSuiteFolders m_Folders;
  std::unique_ptr<handlers::ITestManagerClient> m_pClient;
  UINT m_uTickMilliseconds;
  std::string m_ConfigFile;
  std::string m_SuiteName;
  std::unique_ptr<handlers::ISuiteRunStore> m_pRunStore;
  // A start is waiting for its first tool; another start meanwhile is refused.
  bool m_bStarting = false;
  // What IsRunning answers for a serial run, kept beside the state under the lock: a serial
  // run's IsRunning does not wait for a tick that is starting a tool.
  std::atomic<DWORD> m_aMode{0};
  std::atomic<bool> m_aSerialRunning{false};
};
