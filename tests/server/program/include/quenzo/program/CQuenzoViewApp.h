// The server management test program: start (record, options, run log, the server's client,
// the event filter), one batch action or the main dialog, and the end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quenzo/CErrMsgFile.h"
#include "quenzo/CEventFilter.h"
#include "quenzo/CServerEngine.h"
#include "quenzo/program/Environment.h"
#include "testprog/HandlerLink.h"
#include "testprog/ProgramStart.h"
#include "testprog/TextLogFile.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CThreadInfo.h"

namespace quenzo::program {

inline constexpr DWORD kDefaultTestId = 0x700;
inline constexpr DWORD kStatusToolId = 795;

// Tool error codes of the start.
inline constexpr DWORD kErrThreadInfo = 0x50C;
inline constexpr DWORD kErrCommandLine = 0x506;
inline constexpr DWORD kErrLogFile = 0x508;
inline constexpr DWORD kErrConnect = 0x509;

// Batch exit codes: 0 done, 1 an action failed, 255 the program could not start.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitFatal = 255;

struct QuenzoOptions {
  DWORD test_id = kDefaultTestId;
  bool started_by_handler = false;
  std::string log_file;  // "-F="
  bool scan = false;
  bool clear = false;
  bool panel_reset = false;
  bool debug = false;
  // "-REPORT" with "-SCAN": the scan reports the new log entries as the dialog's scan does, and
  // into the run's WMI record too, so that a suite's batch scan can fail.
  bool report = false;
  bool no_qev = false;
  bool Batch() const { return scan || clear || panel_reset; }
};

// The options of an upper-cased argument list (the program path first); the argument that
// could not be converted, when there is one.
struct ParsedOptions {
  QuenzoOptions options;
  std::optional<std::string> failed;
};
ParsedOptions ParseQuenzoOptions(const std::vector<std::string>& raw_arguments);

class CQuenzoViewDlg;

class CQuenzoViewApp {
 public:
  explicit CQuenzoViewApp(QuenzoEnvironment environment);
  ~CQuenzoViewApp();

  // Runs the whole program; its exit code.
  int InitInstance();

  // For the dialog.
  CServerEngine& Engine() { return *m_pEngine; }
  CMySwitchClient& Client() { return m_Client; }
  CThreadInfo* Record() { return m_pRecord.get(); }
  testprog::IHandlerLink& Link() { return *m_pLink; }
  testprog::TextLogFile& RunLog() { return m_RunLog; }
  const EngineFiles& Files() const { return m_Files; }
  QuenzoEnvironment& Environment() { return m_env; }

 private:
  int Fatal(DWORD code, const std::string& text, DWORD system_error);
  int RunBatch();
  void RunDialog();
  void EndRecord();
  void WriteDateLine();

  QuenzoEnvironment m_env;
  testprog::ComApartment m_Com;
  testprog::RunwardenLink m_OwnLink;
  testprog::IHandlerLink* m_pLink;
  CErrorLog m_ErrorLog;
  QuenzoOptions m_Options;
  std::unique_ptr<CThreadInfo> m_pRecord;
  testprog::TextLogFile m_RunLog;
  EngineFiles m_Files;
  CMySwitchClient m_Client;
  CEventFilter m_Filter;
  std::unique_ptr<CErrMsgFile> m_pMessages;
  std::unique_ptr<CServerEngine> m_pEngine;
};

}  // namespace quenzo::program
