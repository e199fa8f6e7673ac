// The service module: the list of managed tests and the list of tool programs, client ids,
// immediate and scheduled starts, stop, pause and resume through the pipe server, the tools
// around the tests, the schedules kept in the registry, the history file of the server
// management software, and the single-test instances.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/sync.h"
#include "runwarden/CRunwardenServer.h"
#include "runwarden/HistoryFile.h"
#include "runwarden/RunwardenInterfaces.h"
#include "runwarden/ServiceClock.h"
#include "runwarden/SingleTestStore.h"

namespace runwarden {
class ServiceLoop;
}

class CRunwardenModule {
 public:
  struct Environment {
    CRunwardenServer::Options pipe;
    std::shared_ptr<runwarden::ServiceClock> clock;            // null: the system clock
    std::shared_ptr<runwarden::SingleTestStore> single_tests;  // null: the one in WMI
    std::string service_name = "Runwarden";
    // Bound of the waits for the named mutexes of the last id and of the instance counters.
    DWORD mutex_timeout_ms = 10000;
  };

  static constexpr DWORD kPollPeriodMs = 5000;
  // How often the programs that have left the pipe but not yet ended are looked at.
  static constexpr DWORD kLeavingWatchMs = 250;
  static constexpr DWORD kSchedulerPeriodMs = 30000;
  static constexpr DWORD kToolStopPauseMs = 2000;
  // The longest the end of the service waits for its programs to end; the service manager
  // ends a service that takes 20 s to stop.
  static constexpr DWORD kShutdownBoundMs = 10000;
  // What callers other than root may hold (scheduled and running tests): one user, and all of
  // them together, so that root's starts and tools always find client ids.
  static constexpr int kTestsPerUser = 32;
  static constexpr int kTestsOfUsers = 128;

  CRunwardenModule();
  explicit CRunwardenModule(Environment environment);
  // The lists go without being saved: Shutdown saves them.
  ~CRunwardenModule();
  CRunwardenModule(const CRunwardenModule&) = delete;
  CRunwardenModule& operator=(const CRunwardenModule&) = delete;

  // The module of the process (the newest one alive), for the COM objects.
  static CRunwardenModule* Current();

  // ---- The operations behind ICKWO_Runwarden.

  // Gives the test a client id (in *client_id in every case). Mode 0 starts it now (its
  // AddClient result is the result); modes 1 to 4 schedule it (S_OK). E_INVALIDARG for a mode
  // above 4, a day or time the mode cannot meet, or a name outside the Tests folder. With every
  // id held, HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES) and id 0; for a calling user other
  // than root who holds kTestsPerUser tests, or when such users hold kTestsOfUsers together,
  // HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA) and id 0.
  HRESULT StartTest(const wchar_t* test_name, const wchar_t* cmd_line, DWORD mode, DWORD day,
                    DWORD time, DWORD* client_id);
  // Whether the program is a connected pipe client (STOP, PAUSE, RESUME queued). StopTest also
  // unschedules: a test that is not running, or a recurring one, leaves the list at once.
  BOOL StopTest(DWORD client_id);
  // Whether `caller` may stop, pause or resume the test of that id: one who acts for every user
  // (runwarden::ActsForEveryone) any, another user only its own tests and ids nobody holds.
  bool MayHandleTest(uid_t caller, DWORD client_id);
  BOOL PauseTest(DWORD client_id);
  BOOL ResumeTest(DWORD client_id);
  BOOL GetTestCount(int* count);
  // A copy of the test at the index, with a reference for the caller.
  BOOL GetTestInfo(int index, IKWO_TestManager** test);
  // 1 pause, 2 resume, 3 stop (from the last tool to the first), 5 start the tools.
  BOOL HandleToolsInstances(int command);
  // Deletes the single-test instances and resets the instance counters.
  BOOL Cleanup();

  // ---- Called by the pipe server and the timers.

  // A program has left the pipe.
  void stopped(DWORD client_id);
  void HandleClients();
  // Starts every scheduled test with a due time since the last check.
  void SchedulerEvent();

  // ---- Life of the service.

  // Puts back a history file that a run which did not end in order left hidden.
  void RestoreHistoryAfterCrash();
  // The scheduler and poll timers on the loop (each once), then the stale single tests.
  void GlobalInit(runwarden::ServiceLoop& loop);
  // The end of the run: the history file back, the timers off, every program stopped (and
  // ended when it does not stop in time), the schedules saved, the lists emptied. `asked`:
  // somebody asked for the stop; otherwise (the service lost its service manager) the runs it
  // stops read as ended unexpectedly, as those of a killed service do.
  void Shutdown(bool asked = true);

  CRunwardenServer& server() { return server_; }
  DWORD LastId() const { return m_dwLastId; }

 private:
  struct Test {
    std::wstring name;
    std::wstring cmd_line;
    std::wstring start_time;
    DWORD mode = 0;
    DWORD day = 0;
    DWORD time = 0;
    DWORD client_id = 0;
    // Who holds it (0: root); kept for the saved schedules.
    DWORD owner = 0;
    bool operator==(const Test&) const = default;
  };

  // The record of a run the service writes: an ended run, or one that could not start.
  struct PendingRecord {
    runwarden::RunRecord run;
    bool unstarted = false;
    runwarden::RunEnd how = runwarden::RunEnd::kUnexpected;
    std::string cause;
  };

  static Environment WithDefaults(Environment environment);
  // The service's own environment: its settings from the registry.
  static Environment WithSettings(Environment environment);
  void Init();
  // The next client id that nothing holds; 0 when every one is held.
  DWORD AllocateClientId();
  // S_OK when `user` may hold one test more.
  HRESULT CheckUserBound(uid_t user);
  void RaiseLastId(DWORD client_id);
  bool IdInUse(DWORD client_id);

  void loadTestManagerInstances();
  void saveTestManagerInstances();
  void loadToolsInstances();
  void markStaleSingleTests();
  // The client ids of the single tests an earlier service left: none is given out again.
  void loadRecordedClientIds();
  // The single tests of a test program that has ended: what it left unfinished, or a record of
  // its run when it wrote none.
  void markEndedSingleTests(const CRunwardenServer::DepartureInfo& departure);
  // A test's program was started (or its start failed): its run is remembered for the records.
  runwarden::RunRecord MakeRunRecord(const std::wstring& name, const std::wstring& cmd_line,
                                     DWORD client_id);
  // Writes one pending record; false when it still cannot be written (it is then kept).
  bool WriteRecord(const PendingRecord& record);
  void WritePendingRecords();
  // AddClient for a test, with the record of a start that failed.
  HRESULT StartProgram(const std::wstring& name, const std::wstring& cmd_line, DWORD client_id);
  BOOL resetInstanceCounters();
  HRESULT DeleteAllInstances(const char* class_name);
  BOOL CleanupWMI();

  using List = std::vector<platform::com::ComPtr<IKWO_TestManager>>;
  static std::optional<Test> Read(IKWO_TestManager* object);
  static HRESULT Make(const Test& test, IKWO_TestManager** out);
  List::iterator GetClientIteratorByClientId(List& list, DWORD client_id);
  // Removes a managed test, with its owner.
  void EraseTest(List::iterator test);
  bool IsTool(DWORD client_id);
  // Whether a program other than a tool is a pipe client.
  bool TestProgramRunning();
  void HideHistoryFile();
  void RestoreHistoryFile();
  void TraceTestList();

  std::string ServiceKey() const;

  Environment environment_;
  CRunwardenServer server_;
  List m_TestManagerList;
  // Who holds each managed test, by client id (0: root).
  std::map<DWORD, uid_t> m_Owners;
  List m_ToolsList;
  std::shared_ptr<platform::sync::Mutex> m_hMutexForLastId;
  DWORD m_dwLastId = 0;
  UINT m_uiPollTimer = 0;
  UINT m_uiSchedulerTimer = 0;
  UINT m_uiLeavingTimer = 0;
  // The runs of the test programs the service started that have not ended yet, by client id.
  std::map<DWORD, runwarden::RunRecord> m_Runs;
  // Client ids of single tests kept in WMI from before this service's start, until a cleanup.
  std::set<DWORD> m_RecordedIds;
  // Records of ended or unstarted runs that could not be written (a full disk): written at the
  // polls that follow, until they are.
  std::vector<PendingRecord> m_PendingRecords;
  // The pass over the rows an earlier service left did not get through: made again at the polls.
  bool stale_pending_ = false;
  runwarden::ServiceLoop* loop_ = nullptr;
  runwarden::HistoryFile history_;
  bool tests_loaded_ = false;
  // The schedules as they were saved last; unknown before the first save, and after a save
  // that failed, when the next one writes them all.
  std::vector<Test> saved_;
  bool saved_known_ = false;
  bool stopping_all_ = false;
  bool stop_unrequested_ = false;
  std::int64_t last_check_ = 0;
  CRunwardenModule* previous_ = nullptr;
};
