// The record of a run: its three instances written at Init, progress and state as the run goes,
// one error or warning instance per finding, the final values at Finish.
#include "toolclient/CThreadInfo.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "framework_trace.h"
#include "platform/wmi/status.h"
#include "text_util.h"
#include "toolclient/CEcsLookup.h"
#include "toolclient/InstanceCounter.h"
#include "toolclient/RecordBacklog.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace {

// Publishes a test run as three instances: the test, its result and the link between them. Init
// creates them, the progress and state calls change the test instance and put it again, and Finish
// releases them. The report calls all lead to WriteFinding, which writes a finding with the
// current round and subtest and then updates the run's result. If the id counter has no room, the
// finding is handed to the backlog and written later. Without Init, progress calls return
// E_UNEXPECTED, and findings are written without a link to a result.
constexpr const char* kInitFn = "CThreadInfo::Init";

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

bool StandardRecords() {
  return toolclient::ToolProgram::Instance().Profile().records ==
         toolclient::RecordRevision::kStandard;
}

void InitFailed(const char* text, HRESULT hr) {
  if (StandardRecords())
    toolclient::detail::Trace(1, kInitFn, "Exit", text, "hRet 0x%X", static_cast<unsigned>(hr));
}

// Keeps the earliest failure of a chain. The next call is an argument and so runs even after a
// failure, which lets an instance still receive its other values. For example, success, E_FAIL,
// success gives E_FAIL.
HRESULT FirstFailure(HRESULT so_far, HRESULT next) {
  return FAILED(so_far) ? so_far : next;
}

std::string VFormatText(LPCSTR format, va_list args) {
  return toolclient::detail::VFormatCut(format, args, CThreadInfo::kMaxErrorText);
}

}  // namespace

// Each constructor makes sure the program object outlives a record made as a global.
CThreadInfo::CThreadInfo() {
  toolclient::ToolProgram::Instance();
}

CThreadInfo::CThreadInfo(DWORD test_id) : m_dwTestId(test_id) {
  toolclient::ToolProgram::Instance();
}

CThreadInfo::~CThreadInfo() {
  Finish();
}

// Unlike Finish, this disowns the wrappers before it releases them, and also sets the round,
// subtest, result id and error flag back to zero.
void CThreadInfo::Clear() {
  // The casts give the three different pointer types one common type, which the list needs. An
  // entry is null if Init has not made that wrapper.
  for (CWMIInterface* wrapper : {static_cast<CWMIInterface*>(m_pSingleTest.get()),
                                 static_cast<CWMIInterface*>(m_pResult.get()),
                                 static_cast<CWMIInterface*>(m_pManagedResult.get())}) {
    if (wrapper != nullptr)
      wrapper->Disown();
  }
  m_pSingleTest.reset();
  m_pResult.reset();
  m_pManagedResult.reset();
  m_lRound = 0;
  m_lSubTest = 0;
  m_dwResultId = 0;
  m_bError = FALSE;
}

BOOL CThreadInfo::Init(LONG max_progress, LONG max_subtests, LONG max_rounds) {
  return Init(max_progress, max_subtests, max_rounds, 0, 0, 0);
}

// Returns TRUE only if all three instances were written. A failure undoes nothing: the test and
// result wrappers stay, so later calls still work on them.
BOOL CThreadInfo::Init(LONG max_progress, LONG max_subtests, LONG max_rounds, LONG current_progress,
                       LONG current_subtest, LONG current_round) {
  // A second Init starts a new record.
  Finish();
  std::string test_name = toolclient::ToolProgram::Instance().TestName();

  m_pSingleTest = std::make_unique<CC_KwoSingleTest>(m_dwTestId);
  HRESULT hr = m_pSingleTest->SetTestName(test_name.c_str());
  hr = FirstFailure(hr, m_pSingleTest->SetMaxima(max_progress, max_subtests, max_rounds));
  // The round is passed before the subtest here, the reverse of the order in this method's own
  // parameters.
  hr =
      FirstFailure(hr, m_pSingleTest->SetCurrent(current_progress, current_round, current_subtest));
  hr = FirstFailure(hr, m_pSingleTest->SetState(SINGLE_TEST_RUNNING));
  hr = FirstFailure(hr, m_pSingleTest->SetCurrentAction("initializing"));
  hr = FirstFailure(hr, m_pSingleTest->Put());
  // An instance found under a recurring id is updated, but only one this run made gets its
  // final action at the end (unless the program's copy finishes found ones too).
  const bool finish_found = toolclient::ToolProgram::Instance().Profile().finish_found_instances;
  bool single_ok = SUCCEEDED(hr);
  if (!single_ok)
    InitFailed("Preparation of CC_KwoSingleTest has failed.", hr);
  else if (finish_found)
    m_pSingleTest->Claim();
  // Kept in the object as well, because each finding records the round and subtest it was reported
  // in.
  m_lRound = current_round;
  m_lSubTest = current_subtest;

  // Without a counter the id is kNoFreeId: the result is written under it all the same.
  m_dwResultId = toolclient::TakeNextFreeId(toolclient::kResultCounter);
  m_pResult = std::make_unique<CCKwo_SingleTestResult>(m_dwResultId);
  hr = m_pResult->SetStartTime(Now());
  hr = FirstFailure(hr, m_pResult->SetTestName(test_name.c_str()));
  hr = FirstFailure(hr, m_pResult->SetCommandLine(toolclient::ProcessCommandLine().c_str()));
  hr = FirstFailure(hr, m_pResult->SetTestVersion(GetFileVersionString()));
  // The starting value; WriteFinding changes it to warning or error when something is reported.
  hr = FirstFailure(hr, m_pResult->SetTestResult(TEST_RESULT_NO_FINDING));
  hr = FirstFailure(hr, m_pResult->Put());
  const bool result_ok = SUCCEEDED(hr);
  if (!result_ok)
    InitFailed("Preparation of CCKwo_SingleTestResult has failed.", hr);
  else if (finish_found)
    m_pResult->Claim();

  bool link_ok = false;
  // The link is built from the paths of both instances, so it is tried only when both were
  // written.
  if (single_ok && result_ok) {
    m_pManagedResult = std::make_unique<CCKwo_ManagedSingleTestResult>();
    hr = m_pManagedResult->SetAntecedent(m_pSingleTest->GetPath());
    hr = FirstFailure(hr, m_pManagedResult->SetDependent(m_pResult->GetPath()));
    hr = FirstFailure(hr, m_pManagedResult->Put());
    link_ok = SUCCEEDED(hr);
  } else {
    // No call failed here; the code only gives the trace below something to show.
    hr = E_UNEXPECTED;
  }
  if (!link_ok)
    InitFailed("Preparation of CCKwo_ManagedSingleTestResult has failed.", hr);
  return single_ok && result_ok && link_ok ? TRUE : FALSE;
}

HRESULT CThreadInfo::SetProgress(LONG progress) {
  if (!m_pSingleTest)
    return E_UNEXPECTED;
  HRESULT hr = m_pSingleTest->SetCurrentProgress(progress);
  if (SUCCEEDED(hr))
    hr = m_pSingleTest->Put();
  return hr;
}

HRESULT CThreadInfo::SetSubTest(LONG subtest, LPCSTR action) {
  // Stored before the check, so findings carry the right subtest even when there is no test
  // instance.
  m_lSubTest = subtest;
  if (!m_pSingleTest)
    return E_UNEXPECTED;
  HRESULT hr = m_pSingleTest->SetCurrentSubTest(subtest);
  if (SUCCEEDED(hr))
    hr = m_pSingleTest->SetCurrentAction(action);
  if (SUCCEEDED(hr))
    hr = m_pSingleTest->Put();
  return hr;
}

// Sets the round without a Put of its own: SetSubTest puts the instance once, with round, subtest
// and action together. The early returns store the subtest themselves because they do not reach
// SetSubTest.
HRESULT CThreadInfo::SetRound(LONG round, LONG subtest, LPCSTR action) {
  m_lRound = round;
  if (!m_pSingleTest) {
    m_lSubTest = subtest;
    return E_UNEXPECTED;
  }
  HRESULT hr = m_pSingleTest->SetCurrentRound(round);
  if (FAILED(hr)) {
    m_lSubTest = subtest;
    return hr;
  }
  return SetSubTest(subtest, action);
}

HRESULT CThreadInfo::SetState(SHORT state) {
  if (!m_pSingleTest)
    return E_UNEXPECTED;
  HRESULT hr = m_pSingleTest->SetState(state);
  if (SUCCEEDED(hr))
    hr = m_pSingleTest->Put();
  return hr;
}

// Without a record this returns S_OK, unlike the other setters, and it makes no Put, so writing
// the new maxima is left to a later call that does.
HRESULT CThreadInfo::SetMaxima(LONG max_progress, LONG max_subtests, LONG max_rounds) {
  if (!m_pSingleTest)
    return S_OK;
  return m_pSingleTest->SetMaxima(max_progress, max_subtests, max_rounds);
}

HRESULT CThreadInfo::ReportError(SHORT severity, DWORD code, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  // The text is complete before va_end, so nothing further down needs the argument list.
  std::string text = VFormatText(format, args);
  va_end(args);
  return WriteError(severity, Now(), code, 0, text.c_str());
}

HRESULT CThreadInfo::ReportErrorEx(SHORT severity, DWORD code, DWORD sub_code, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormatText(format, args);
  va_end(args);
  return WriteError(severity, Now(), code, sub_code, text.c_str());
}

HRESULT CThreadInfo::VReportWarning(SHORT severity, DWORD code, LPCSTR format, va_list args) {
  std::string text = VFormatText(format, args);
  return WriteWarning(severity, Now(), code, text.c_str());
}

HRESULT CThreadInfo::ReportWarning(SHORT severity, DWORD code, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = VReportWarning(severity, code, format, args);
  va_end(args);
  return hr;
}

// The short form, with severity 1.
HRESULT CThreadInfo::ReportWarning(DWORD code, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = VReportWarning(1, code, format, args);
  va_end(args);
  return hr;
}

// Same as ReportWarning with a severity, but with code and severity swapped. Both are integers, so
// mixing up the two orders compiles without an error.
HRESULT CThreadInfo::ReportWarningCodeFirst(DWORD code, SHORT severity, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = VReportWarning(severity, code, format, args);
  va_end(args);
  return hr;
}

HRESULT CThreadInfo::WriteError(SHORT severity, std::int64_t time, DWORD code, DWORD sub_code,
                                LPCSTR text) {
  return WriteErrorWithEcsOf(severity, time, code, code, sub_code, text);
}

// Lets the caller have the ECS code looked up under another code than the one recorded as
// ErrorCode; WriteError passes the same code for both.
HRESULT CThreadInfo::WriteErrorWithEcsOf(SHORT severity, std::int64_t time, DWORD code,
                                         DWORD ecs_code, DWORD sub_code, LPCSTR text) {
  // Remembered for the run, so that a later warning leaves the result at error.
  m_bError = TRUE;
  return WriteFinding(Finding::kError, severity, time, code, ecs_code, sub_code, text);
}

HRESULT CThreadInfo::WriteWarning(SHORT severity, std::int64_t time, DWORD code, LPCSTR text) {
  return WriteFinding(Finding::kWarning, severity, time, code, code, 0, text);
}

// Returns the outcome of writing the finding; a failure to update the result instance is not
// reported. The result is updated even if the finding was not written.
HRESULT CThreadInfo::WriteFinding(Finding kind, SHORT severity, std::int64_t time, DWORD code,
                                  DWORD ecs_code, DWORD sub_code, const char* text) {
  // Gathers all values now, because a kept finding may be written after the run has moved to
  // another round or subtest.
  FindingRecord finding;
  finding.error = kind == Finding::kError;
  finding.severity = severity;
  finding.time = time;
  finding.code = code;
  finding.ecs_code = ecs_code;
  finding.sub_code = sub_code;
  finding.text = text != nullptr ? text : "";
  finding.round = m_lRound;
  finding.subtest = m_lSubTest;
  if (m_pResult)
    finding.result_path = m_pResult->GetPath();
  // Without a counter the id is kNoFreeId: the finding is written under it all the same. A
  // counter that finds no room gives the finding its id, and writes it, once there is room.
  LONG counter = ERROR_SUCCESS;
  const DWORD id = toolclient::TakeNextFreeId(toolclient::kErrorCounter, &counter);
  HRESULT hr = S_OK;
  // Both conditions are needed: a missing id for another reason than a full disk is not deferred
  // but written under kNoFreeId.
  if (id == toolclient::kNoFreeId && counter == static_cast<LONG>(ERROR_DISK_FULL)) {
    KeepFinding(finding);
    hr = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  } else {
    hr = WriteFindingUnder(id, finding);
  }
  if (m_pResult) {
    // A warning does not hide an error reported before it: the suite's verdict finds a run's
    // errors by its TestResult 3, so a warning that turned it to 2 would drop the error, and its
    // code, from the verdict.
    SHORT result = kind == Finding::kError || m_bError ? TEST_RESULT_ERROR : TEST_RESULT_WARNING;
    if (SUCCEEDED(m_pResult->SetTestResult(result)))
      m_pResult->Put();
  }
  return hr;
}

// Each step runs only if the ones before it succeeded, so the instance is not put with a value
// missing.
HRESULT CThreadInfo::WriteFindingUnder(DWORD id, const FindingRecord& finding) {
  // The link goes after the finding: one that finds no room is kept after it.
  std::optional<CCKwo_ManagedSingleTestError> link;
  // Locals are destroyed in reverse order, so error goes first and link after it. The optional
  // lets link be declared up here although it is built only once the finding has been put;
  // swapping the declarations would reverse the order.
  CCKwo_SingleTestError error(id);
  // The cast keeps the bits, so codes from 0x80000000 up are stored as negative numbers:
  // 0x80070005 becomes -2147024891.
  HRESULT hr = error.SetErrorCode(static_cast<LONG>(finding.code));
  if (SUCCEEDED(hr))
    hr = error.SetErrorText(finding.text.c_str());
  if (SUCCEEDED(hr))
    hr = error.SetRound(finding.round);
  if (SUCCEEDED(hr))
    hr = error.SetSubTest(finding.subtest);
  if (SUCCEEDED(hr))
    hr = error.SetTimeStamp(finding.time);
  if (SUCCEEDED(hr))
    hr = error.SetSeverity(finding.severity);
  if (SUCCEEDED(hr) && finding.error) {
    // Padded to at least four digits, as the lookup key: code 0x1F is looked up as 0x001F.
    std::string code_text =
        toolclient::detail::Format("0x%04X", static_cast<unsigned>(finding.ecs_code));
    std::optional<std::string> mapped;
    if (toolclient::ToolProgram::Instance().Profile().extended_codes)
      mapped = CEcsLookup().FindCode(CEcsLookup::kFileName, code_text,
                                     toolclient::ToolProgram::Instance().TestName());
    // Without a mapping the default code is used, and the number below is 0.
    std::string ecs =
        mapped ? toolclient::detail::CutUtf8(*mapped, 9) : std::string(CEcsLookup::kDefaultCode);
    // Base 0 follows the prefix of the text: 0x1F gives 31, 31 gives 31, and 031 is read as octal
    // and gives 25. The number is taken from the full text, not from the one cut to 9.
    DWORD number = mapped ? static_cast<DWORD>(std::strtoul(mapped->c_str(), nullptr, 0)) : 0;
    hr = error.SetECS(ecs.c_str());
    // A sub code above kMaxSubCode is stored as kMaxSubCode.
    if (SUCCEEDED(hr))
      hr = error.SetECSExt(number, std::min(finding.sub_code, kMaxSubCode));
  }
  if (SUCCEEDED(hr))
    hr = error.Put();
  // A finding that found no room is linked all the same: both are written once there is room.
  if (SUCCEEDED(hr) || toolclient::IsOutOfRoom(hr)) {
    // Saved because the link calls overwrite hr. If the link succeeds the finding's own outcome is
    // returned, so a finding without room still shows as such; if the link fails, its failure is
    // returned.
    const HRESULT written = hr;
    if (finding.result_path.empty()) {
      // The finding has been put, but without a result there is nothing to link it to.
      hr = E_UNEXPECTED;
    } else {
      link.emplace();
      hr = link->SetAntecedent(finding.result_path.c_str());
      if (SUCCEEDED(hr))
        hr = link->SetDependent(error.GetPath());
      if (SUCCEEDED(hr))
        hr = link->Put();
      if (SUCCEEDED(hr))
        hr = written;
    }
  }
  return hr;
}

void CThreadInfo::KeepFinding(const FindingRecord& finding) {
  // The finding is captured by value and this is not captured, so the retry works after the
  // caller's finding and the run's CThreadInfo object are gone.
  toolclient::RecordBacklog::Instance().Keep([finding] {
    LONG counter = ERROR_SUCCESS;
    const DWORD id = toolclient::TakeNextFreeId(toolclient::kErrorCounter, &counter);
    // Still no room for the counter: the failure is handed back to the backlog and nothing is
    // written.
    if (id == toolclient::kNoFreeId && counter == static_cast<LONG>(ERROR_DISK_FULL))
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    // The instances it makes keep themselves when they find no room.
    WriteFindingUnder(id, finding);
    // Success even if an instance failed, or a retry would take a new id and write the finding
    // twice.
    return S_OK;
  });
}

// May be called repeatedly, as resetting an empty pointer does nothing; the destructor and Init
// rely on this. The round, subtest and error flag are left as they are.
void CThreadInfo::Finish() {
  m_pSingleTest.reset();
  m_pResult.reset();
  m_pManagedResult.reset();
}

// Can return kNoFreeId when there is no counter to take an id from.
DWORD CThreadInfo::GetNextFreeId(LPCSTR value_name) {
  return toolclient::TakeNextFreeId(value_name);
}
