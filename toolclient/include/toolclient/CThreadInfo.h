// The WMI record of one run (or of one worker of a run): its CKwo_SingleTest with progress and
// state, its CKwo_SingleTestResult, the association between them, and one CKwo_SingleTestError
// with its association per reported error or warning. Used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"
#include "toolclient/SingleTestClasses.h"

#define THREADINFO_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

class CThreadInfo {
 public:
  static constexpr std::size_t kMaxErrorText = 4095;
  static constexpr DWORD kMaxSubCode = 15;

  CThreadInfo();
  explicit CThreadInfo(DWORD test_id);
  // Finishes the record (see Finish).
  ~CThreadInfo();
  CThreadInfo(const CThreadInfo&) = delete;
  CThreadInfo& operator=(const CThreadInfo&) = delete;

  void SetId(DWORD test_id) { m_dwTestId = test_id; }
  DWORD GetId() const { return m_dwTestId; }
  DWORD GetResultId() const { return m_dwResultId; }
  // Zeroes round, subtest, result id and the error flag and drops the wrappers unwritten.
  void Clear();

  // Writes the CKwo_SingleTest (State 2, CurrentAction "initializing", TestName the program's
  // test name), a new CKwo_SingleTestResult (TestResult 1) and their association; TRUE when
  // all three were written.
  BOOL Init(LONG max_progress, LONG max_subtests, LONG max_rounds);
  BOOL Init(LONG max_progress, LONG max_subtests, LONG max_rounds, LONG current_progress,
            LONG current_subtest, LONG current_round);

  // Each returns the first failing HRESULT or that of the write; E_UNEXPECTED before Init.
  HRESULT SetProgress(LONG progress);
  HRESULT SetSubTest(LONG subtest, LPCSTR action);
  HRESULT SetRound(LONG round, LONG subtest, LPCSTR action);
  HRESULT SetState(SHORT state);
  // Sets the totals without writing; S_OK when there is no instance yet.
  HRESULT SetMaxima(LONG max_progress, LONG max_subtests, LONG max_rounds);

  // An error: the text (at most 4095 bytes) with the current time; sub code 0 for ReportError.
  HRESULT ReportError(SHORT severity, DWORD code, LPCSTR format, ...) THREADINFO_PRINTF(4, 5);
  HRESULT ReportErrorEx(SHORT severity, DWORD code, DWORD sub_code, LPCSTR format, ...)
      THREADINFO_PRINTF(5, 6);
  // A warning: no extended code, no error flag, TestResult 2 unless an error was reported.
  HRESULT ReportWarning(SHORT severity, DWORD code, LPCSTR format, ...) THREADINFO_PRINTF(4, 5);
  HRESULT ReportWarning(DWORD code, LPCSTR format, ...) THREADINFO_PRINTF(3, 4);
  // The form that gives the code before the severity (C++ cannot tell it from the first form
  // by its arguments, so it has a name of its own).
  HRESULT ReportWarningCodeFirst(DWORD code, SHORT severity, LPCSTR format, ...)
      THREADINFO_PRINTF(4, 5);

  // Writes one error instance with its association and sets TestResult 3 (also when a step
  // failed). `text` is stored as it is, never read as a format. The HRESULT of the error
  // instance and its association.
  HRESULT WriteError(SHORT severity, std::int64_t time, DWORD code, DWORD sub_code, LPCSTR text);
  // WriteError with the extended code of `ecs_code` in place of that of `code`, for a program
  // whose codes of two kinds share their numbers (the server's event codes beside the server
  // management test's own): ErrorCode stays `code`.
  HRESULT WriteErrorWithEcsOf(SHORT severity, std::int64_t time, DWORD code, DWORD ecs_code,
                              DWORD sub_code, LPCSTR text);
  HRESULT WriteWarning(SHORT severity, std::int64_t time, DWORD code, LPCSTR text);

  BOOL HasErrors() const { return m_bError; }

  // Deletes the three wrappers: the single test gets its final CurrentAction, the result its
  // EndTime, both written; an instance that Init found under its id (a recurring id) is left as
  // the run last wrote it, unless the profile's finish_found_instances is set.
  void Finish();

  // The next id of an instance counter; 0xFFFF when none can be had.
  static DWORD GetNextFreeId(LPCSTR value_name);

  // The wrappers, for reading (null before Init and after Finish).
  CC_KwoSingleTest* SingleTest() const { return m_pSingleTest.get(); }
  CCKwo_SingleTestResult* Result() const { return m_pResult.get(); }

 private:
  enum class Finding { kError, kWarning };
  // What one finding writes, apart from its id.
  struct FindingRecord {
    bool error = false;
    SHORT severity = 0;
    std::int64_t time = 0;
    DWORD code = 0;
    DWORD ecs_code = 0;
    DWORD sub_code = 0;
    std::string text;
    LONG round = 0;
    LONG subtest = 0;
    std::string result_path;  // empty: no result to link it to
  };
  HRESULT WriteFinding(Finding kind, SHORT severity, std::int64_t time, DWORD code, DWORD ecs_code,
                       DWORD sub_code, const char* text);
  // The error instance and its link to the result; the HRESULT of the first step that failed.
  static HRESULT WriteFindingUnder(DWORD id, const FindingRecord& finding);
  // A finding whose id could not be taken for want of room: taken, and the finding written,
  // once there is room.
  static void KeepFinding(const FindingRecord& finding);
  HRESULT VReportWarning(SHORT severity, DWORD code, LPCSTR format, va_list args);

  DWORD m_dwTestId = 0;
  LONG m_lRound = 0;
  LONG m_lSubTest = 0;
  DWORD m_dwResultId = 0;
  BOOL m_bError = FALSE;
  std::unique_ptr<CC_KwoSingleTest> m_pSingleTest;
  std::unique_ptr<CCKwo_SingleTestResult> m_pResult;
  std::unique_ptr<CCKwo_ManagedSingleTestResult> m_pManagedResult;
};
