// The single-test wrappers: what their destructors write and the setters with a conversion.
#include "toolclient/SingleTestClasses.h"

#include <ctime>
#include <string>

#include "framework_trace.h"
#include "text_util.h"
#include "toolclient/CEcsLookup.h"
#include "toolclient/ToolProgram.h"
#include "toolclient/UTCOffset.h"

namespace {

// Whole seconds, the unit the time setters below pass to CimDateTime.
std::int64_t NowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

CC_KwoSingleTest::CC_KwoSingleTest(DWORD id) : CWMIInterface(CLASS_SINGLE_TEST, id) {}

CC_KwoSingleTest::~CC_KwoSingleTest() {
  // An instance the constructor found rather than made is not valid in this sense, so its action
  // text is left as it was.
  if (!IsValid())
    return;
  // The profile's text goes in front and a parenthesis closes it: with "Done (" and the action
  // "Copy", "Done (Copy)" is stored. If this Put finds no room, the base destructor, which runs
  // next, keeps the write.
  std::string action =
      toolclient::ToolProgram::Instance().Profile().final_action + GetCurrentAction() + ")";
  if (SUCCEEDED(SetCurrentAction(action.c_str())))
    Put();
}

// Stops at the first failure, with the values before it already set in the instance. Nothing is
// stored until the caller calls Put.
HRESULT CC_KwoSingleTest::SetMaxima(LONG max_progress, LONG max_subtests, LONG max_rounds) {
  HRESULT hr = SetMaxProgress(max_progress);
  if (SUCCEEDED(hr))
    hr = SetMaxSubTests(max_subtests);
  if (SUCCEEDED(hr))
    hr = SetMaxRounds(max_rounds);
  return hr;
}

// The round comes before the subtest here, while SetMaxima takes the subtests before the rounds;
// all are LONG, so the compiler does not notice a swap.
HRESULT CC_KwoSingleTest::SetCurrent(LONG progress, LONG round, LONG subtest) {
  HRESULT hr = SetCurrentProgress(progress);
  if (SUCCEEDED(hr))
    hr = SetCurrentRound(round);
  if (SUCCEEDED(hr))
    hr = SetCurrentSubTest(subtest);
  return hr;
}

CCKwo_SingleTestResult::CCKwo_SingleTestResult(DWORD id)
    : CWMIInterface(CLASS_SINGLE_TEST_RESULT, id) {
  // Both lines are written after the base constructor has done its work, which is why the second
  // can already show the path.
  if (Tracing()) {
    toolclient::detail::Trace(5, "CCKwo_SingleTestResult::CCKwo_SingleTestResult", "Internal",
                              "An instance of CCKwo_SingleTestResult is being created.", "ID %lu",
                              static_cast<unsigned long>(id));
    toolclient::detail::Trace(5, "CCKwo_SingleTestResult::CCKwo_SingleTestResult", "Internal",
                              "An instance of CCKwo_SingleTestResult has been created.", "%s",
                              GetPath());
  }
}

CCKwo_SingleTestResult::~CCKwo_SingleTestResult() {
  if (Tracing()) {
    toolclient::detail::Trace(5, "CCKwo_SingleTestResult::~CCKwo_SingleTestResult", "Internal",
                              "An instance of CCKwo_SingleTestResult is being destroyed.", "%s",
                              GetPath());
  }
  // The end time goes only into a result this object made, and a failed set skips the Put.
  if (IsValid() && SUCCEEDED(SetEndTime(NowSeconds())))
    Put();
}

HRESULT CCKwo_SingleTestResult::SetStartTime(std::int64_t time) {
  // WMI takes date and time values as text in the CIM format, hence the string overload.
  return SetProperty("StartTime", toolclient::CimDateTime(time).c_str());
}

HRESULT CCKwo_SingleTestResult::SetEndTime(std::int64_t time) {
  return SetProperty("EndTime", toolclient::CimDateTime(time).c_str());
}

CCKwo_SingleTestError::CCKwo_SingleTestError(DWORD id)
    : CWMIInterface(CLASS_SINGLE_TEST_ERROR, id) {}

HRESULT CCKwo_SingleTestError::SetErrorText(LPCSTR text) {
  // A null text becomes an empty one, and a long one is cut to kMaxErrorText before it is set.
  std::string cut = toolclient::detail::CutUtf8(text != nullptr ? text : "", kMaxErrorText);
  return SetProperty("ErrorText", cut.c_str());
}

HRESULT CCKwo_SingleTestError::SetTimeStamp(std::int64_t time) {
  return SetProperty("TimeStamp", toolclient::CimDateTime(time).c_str());
}

HRESULT CCKwo_SingleTestError::SetECSExt(DWORD code, DWORD sub_code) {
  // The cast chooses the SHORT overload, so the value travels as a 16-bit VT_I2.
  return SetProperty("ECSExt", static_cast<SHORT>(toolclient::EcsExtension(code, sub_code)));
}

// Without an ID there is no lookup and no first Put: the caller sets the properties and stores the
// instance.
CCKwo_ManagedSingleTestResult::CCKwo_ManagedSingleTestResult()
    : CWMIInterface(CLASS_MANAGED_SINGLE_TEST_RESULT) {}

CCKwo_ManagedSingleTestError::CCKwo_ManagedSingleTestError()
    : CWMIInterface(CLASS_MANAGED_SINGLE_TEST_ERROR) {}
