// The typed wrappers of the five single-test classes of "root\QEVV1": a setter and a getter per
// property, with the variant type each property is written with.
#pragma once

#include <cstdint>

#include "toolclient/CWMIInterface.h"

inline constexpr const char* CLASS_SINGLE_TEST = "CKwo_SingleTest";
inline constexpr const char* CLASS_SINGLE_TEST_RESULT = "CKwo_SingleTestResult";
inline constexpr const char* CLASS_SINGLE_TEST_ERROR = "CKwo_SingleTestError";
inline constexpr const char* CLASS_MANAGED_SINGLE_TEST_RESULT = "CKWO_ManagedSingleTestResult";
inline constexpr const char* CLASS_MANAGED_SINGLE_TEST_ERROR = "CKwo_ManagedSingleTestError";

// States of CKwo_SingleTest.
inline constexpr SHORT SINGLE_TEST_PREPARED = 1;
inline constexpr SHORT SINGLE_TEST_RUNNING = 2;
inline constexpr SHORT SINGLE_TEST_PAUSED = 3;
inline constexpr SHORT SINGLE_TEST_STOPPED = 5;
inline constexpr SHORT SINGLE_TEST_FINISHED = 6;

// TestResult of CKwo_SingleTestResult.
inline constexpr SHORT TEST_RESULT_NO_FINDING = 1;
inline constexpr SHORT TEST_RESULT_WARNING = 2;
inline constexpr SHORT TEST_RESULT_ERROR = 3;

// The live progress and state of a run (or of one worker), keyed by the client id.
class CC_KwoSingleTest : public CWMIInterface {
 public:
  explicit CC_KwoSingleTest(DWORD id);
  // When valid: CurrentAction becomes "finished (LastAction: " + the current action + ")" and
  // the instance is written.
  ~CC_KwoSingleTest() override;

  HRESULT SetTestName(LPCSTR name) { return SetProperty("TestName", name); }
  HRESULT SetMaxProgress(LONG value) { return SetProperty("MaxProgress", value); }
  HRESULT SetMaxSubTests(LONG value) { return SetProperty("MaxSubTests", value); }
  HRESULT SetMaxRounds(LONG value) { return SetProperty("MaxRounds", value); }
  HRESULT SetCurrentProgress(LONG value) { return SetProperty("CurrentProgress", value); }
  HRESULT SetCurrentRound(LONG value) { return SetProperty("CurrentRound", value); }
  HRESULT SetCurrentSubTest(LONG value) { return SetProperty("CurrentSubTest", value); }
  HRESULT SetState(SHORT state) { return SetProperty("State", state); }
  HRESULT SetCurrentAction(LPCSTR action) { return SetProperty("CurrentAction", action); }
  // Each stops at the first failure.
  HRESULT SetMaxima(LONG max_progress, LONG max_subtests, LONG max_rounds);
  HRESULT SetCurrent(LONG progress, LONG round, LONG subtest);

  LPCSTR GetTestName() { return GetProperty("TestName"); }
  LONG GetMaxProgress() { return GetIntProperty("MaxProgress"); }
  LONG GetMaxSubTests() { return GetIntProperty("MaxSubTests"); }
  LONG GetMaxRounds() { return GetIntProperty("MaxRounds"); }
  LONG GetCurrentProgress() { return GetIntProperty("CurrentProgress"); }
  LONG GetCurrentRound() { return GetIntProperty("CurrentRound"); }
  LONG GetCurrentSubTest() { return GetIntProperty("CurrentSubTest"); }
  SHORT GetState() { return static_cast<SHORT>(GetIntProperty("State")); }
  LPCSTR GetCurrentAction() { return GetProperty("CurrentAction"); }
};

// Start, end and overall result of a run.
class CCKwo_SingleTestResult : public CWMIInterface {
 public:
  explicit CCKwo_SingleTestResult(DWORD id);
  // When valid: EndTime becomes now and the instance is written.
  ~CCKwo_SingleTestResult() override;

  HRESULT SetTestName(LPCSTR name) { return SetProperty("TestName", name); }
  HRESULT SetCommandLine(LPCSTR line) { return SetProperty("CommandLine", line); }
  HRESULT SetTestVersion(LPCSTR version) { return SetProperty("TestVersion", version); }
  // From a time in seconds since 1970, as CIM datetime text.
  HRESULT SetStartTime(std::int64_t time);
  HRESULT SetEndTime(std::int64_t time);
  HRESULT SetTestResult(SHORT result) { return SetProperty("TestResult", result); }

  LPCSTR GetTestName() { return GetProperty("TestName"); }
  LPCSTR GetCommandLine() { return GetProperty("CommandLine"); }
  LPCSTR GetTestVersion() { return GetProperty("TestVersion"); }
  LPCSTR GetStartTime() { return GetProperty("StartTime"); }
  LPCSTR GetEndTime() { return GetProperty("EndTime"); }
  SHORT GetTestResult() { return static_cast<SHORT>(GetIntProperty("TestResult")); }
};

// One finding of a run.
class CCKwo_SingleTestError : public CWMIInterface {
 public:
  static constexpr std::size_t kMaxErrorText = 4095;

  explicit CCKwo_SingleTestError(DWORD id);

  HRESULT SetErrorCode(LONG code) { return SetProperty("ErrorCode", code); }
  // At most kMaxErrorText bytes of the text, stored as it is.
  HRESULT SetErrorText(LPCSTR text);
  HRESULT SetRound(LONG round) { return SetProperty("Round", round); }
  HRESULT SetSubTest(LONG subtest) { return SetProperty("SubTest", subtest); }
  HRESULT SetTimeStamp(std::int64_t time);
  HRESULT SetSeverity(SHORT severity) { return SetProperty("Severity", severity); }
  HRESULT SetECS(LPCSTR code) { return SetProperty("ECS", code); }
  // toolclient::EcsExtension of the two, as a 16-bit value.
  HRESULT SetECSExt(DWORD code, DWORD sub_code);

  LONG GetErrorCode() { return GetIntProperty("ErrorCode"); }
  LPCSTR GetErrorText() { return GetProperty("ErrorText"); }
  LONG GetRound() { return GetIntProperty("Round"); }
  LONG GetSubTest() { return GetIntProperty("SubTest"); }
  LPCSTR GetTimeStamp() { return GetProperty("TimeStamp"); }
  SHORT GetSeverity() { return static_cast<SHORT>(GetIntProperty("Severity")); }
  LPCSTR GetECS() { return GetProperty("ECS"); }
  SHORT GetECSExt() { return static_cast<SHORT>(GetIntProperty("ECSExt")); }
};

// The association of a single test and its result.
class CCKwo_ManagedSingleTestResult : public CWMIInterface {
 public:
  CCKwo_ManagedSingleTestResult();
  HRESULT SetAntecedent(LPCSTR path) { return SetProperty("Antecedent", path); }
  HRESULT SetDependent(LPCSTR path) { return SetProperty("Dependent", path); }
  LPCSTR GetAntecedent() { return GetProperty("Antecedent"); }
  LPCSTR GetDependent() { return GetProperty("Dependent"); }
};

// The association of a result and one of its findings.
class CCKwo_ManagedSingleTestError : public CWMIInterface {
 public:
  CCKwo_ManagedSingleTestError();
  HRESULT SetAntecedent(LPCSTR path) { return SetProperty("Antecedent", path); }
  HRESULT SetDependent(LPCSTR path) { return SetProperty("Dependent", path); }
  LPCSTR GetAntecedent() { return GetProperty("Antecedent"); }
  LPCSTR GetDependent() { return GetProperty("Dependent"); }
};
