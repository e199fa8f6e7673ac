// The server management evaluation: the scan (cabinets, information values, cabinet model,
// fan test, error logs), the live events, clearing the logs and resetting the configuration
// space. Findings go to the run log, the dialog (through IEngineView), "Error.log" and the
// run's WMI record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quenzo/CErrMsgFile.h"
#include "quenzo/CEventFilter.h"
#include "quenzo/CSwitchClient.h"
#include "testprog/Clock.h"
#include "testprog/TextLogFile.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CThreadInfo.h"

namespace quenzo {

// printf into a text (at most 4095 bytes); the format is always the program's own.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tool error codes.
inline constexpr DWORD kErrNoCabinet = 0x500;
inline constexpr DWORD kErrRequest = 0x501;
inline constexpr DWORD kErrFanEvent = 0x502;
inline constexpr DWORD kErrTemperatureEvent = 0x503;
inline constexpr DWORD kErrSupplyEvent = 0x504;
inline constexpr DWORD kErrConfigSpace = 0x505;
inline constexpr DWORD kErrClear = 0x50D;
// The server's events (0x0000 to 0x3FFF) are written with their own event codes, which share
// their numbers with the tool codes (0500 "Temperature critical" and the tool error 0x500):
// "Error.log" tells them apart by the source "SEL", the run's record by their extended codes,
// which "ExtEcs.xml" holds for an event under this base plus its code.
inline constexpr DWORD kEventCodeBase = 0x10000;

// Dialog controls the engine fills.
enum Field : int {
  kFieldSerial = 1011,
  kFieldModel = 1012,
  kFieldController = 1013,
  kFieldBoard = 1014,
  kFieldStorage = 1015,
  kFieldChassis = 1016,
  kFieldFirmware = 1017,
  kFieldBios = 1018,
  kFieldStatus = 1022,
  kFieldVersion = 1027,
  kFieldProduct = 1029,
};

// What the engine shows. Called from any thread, also under the event lock: an implementation
// must hand the texts on without waiting for the dialog's thread.
class IEngineView {
 public:
  virtual ~IEngineView() = default;
  virtual void AddAll(const std::string& line) = 0;       // list of all errors and events
  virtual void AddFiltered(const std::string& line) = 0;  // filtered list
  virtual void SetField(int id, const std::string& text) = 0;
  virtual void Repaint() = 0;
};

struct EngineFiles {
  std::string ini_path;  // "Quenzo.ini"
  std::string chk_path;  // "Quenzo.chk"
};

class CServerEngine {
 public:
  CServerEngine(CSwitchClient& client, CEventFilter& filter, const CErrMsgFile& messages,
                testprog::TextLogFile& run_log, CErrorLog& error_log, EngineFiles files);

  void SetView(IEngineView* view);
  void SetRecord(CThreadInfo* record);
  // The record's state, written between the findings of other threads.
  void SetRecordState(SHORT state);
  void SetRecordSubTest(LONG subtest, const char* action);
  void SetClock(testprog::IWallClock* clock) { m_pClock = clock; }

  // False when the server's cabinet number could not be had (0x500 written); the scan ends.
  bool ScanServer(bool report_errors, bool show_results);
  // The cabinet number and the storage-extension cabinets alone, for the batch actions that
  // run without a scan; false without a cabinet number.
  bool FindCabinets();
  std::string ReadSystemInfoValue(DWORD value_id, DWORD cabinet);
  void CheckCabinetModel(const std::string& model);
  int FanTest();
  void ReadErrorLog(DWORD cabinet, bool critical, bool show, bool report);
  void ReadAllErrorLogs(bool report, bool show);
  // 0, or 255 when the server did not clear the log.
  int ClearErrorLog(DWORD cabinet, bool critical);
  int ClearAllErrorLogs();
  bool ReadConfigurationSpace();
  int WriteConfigurationSpace();
  int DumpConfigurationSpace();

  void OnEvent(const SwitchRecord& header, const std::string& data);
  void OnFanEvent(const SwitchRecord& header, const std::string& data);
  void OnTemperatureEvent(const SwitchRecord& header, const std::string& data);
  void OnPowerSupplyEvent(const SwitchRecord& header, const std::string& data);
  void HandleEntries(const SwitchRecord& header, const std::string& data, bool report, bool show,
                     bool wmi);
  static std::string FormatReplyData(const std::string& data, std::size_t& position,
                                     std::size_t& remaining);
  // The digest "Quenzo.chk" keeps of a log's bytes.
  static std::uint64_t LogDigest(const std::string& data);

  DWORD MainCabinet() const { return m_nMainCabinet; }
  std::vector<DWORD> StorageExtensions() const;
  bool NewEntries() const { return m_bNewEntries.load(); }
  // Whether a finding reached "Error.log" or the WMI record.
  bool ErrorsReported() const { return m_bErrors.load(); }
  // Whether a request failed or was refused (a tool error, in "Error.log" and the WMI record).
  bool ToolErrorsReported() const { return m_bToolErrors.load(); }
  // The log entries a scan reports go into the WMI record as well (the batch scan of a suite,
  // which has no live events to fail it).
  void SetFindingsToRecord(bool on) { m_bFindingsToRecord.store(on); }

 private:
  struct SensorRow {
    int state;
    DWORD code;
    const char* text;
    bool with_object;  // the text names the object before the cabinet
    // A fault the run's record keeps as an error; a state that is well again (a normal
    // temperature, a power supply present and OK) is reported but fails nothing.
    bool failure = true;
  };
  void OnSensorEvent(const SwitchRecord& header, const std::string& data, const SensorRow* rows,
                     std::size_t count, DWORD default_code, const std::vector<int>& quiet_states);
  bool ReadCabinetNumber();
  // Fills the list; the text of the dialog's field.
  std::string FindStorageExtensions();
  void Log(const std::string& text);
  void ToolError(DWORD code, const std::string& text);
  void EventError(DWORD code, const std::string& source, const std::string* date,
                  const std::string& text);
  // A finding into the run's record, with the extended code of `ecs_code`.
  void Wmi(SHORT severity, std::int64_t time, DWORD code, DWORD ecs_code, const std::string& text);
  void Show(const std::string& line);
  void Status(const std::string& text);
  void Field(int id, const std::string& text);
  std::string NowText();
  std::string LastErrorText() const;

  CSwitchClient& m_Client;
  CEventFilter& m_Filter;
  const CErrMsgFile& m_Messages;
  testprog::TextLogFile& m_RunLog;
  CErrorLog& m_ErrorLog;
  EngineFiles m_Files;
  testprog::SystemWallClock m_SystemClock;
  testprog::IWallClock* m_pClock = &m_SystemClock;

  std::mutex m_ViewMutex;
  IEngineView* m_pView = nullptr;
  std::mutex m_ReportMutex;  // "Error.log" and the WMI record, one finding at a time
  CThreadInfo* m_pRecord = nullptr;
  std::recursive_mutex m_EventLock;
  mutable std::mutex m_CabinetMutex;
  DWORD m_nMainCabinet = 0;
  std::vector<DWORD> m_StorageExtensions;
  std::atomic<bool> m_bNewEntries{false};
  std::atomic<bool> m_bErrors{false};
  std::atomic<bool> m_bToolErrors{false};
  std::atomic<bool> m_bFindingsToRecord{false};
};

// The client whose events go to the engine.
class CMySwitchClient final : public CSwitchClient {
 public:
  void SetEngine(CServerEngine* engine);
  void OnEvent(const SwitchRecord& header, const std::string& data) override;

 private:
  std::mutex m_Mutex;
  CServerEngine* m_pEngine = nullptr;
};

}  // namespace quenzo
