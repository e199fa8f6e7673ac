// The test information handler's rows.
#include "CTestInfo.h"

#include <cmath>
#include <cstdio>

#include "handlers/HandlerSupport.h"

using handlers::CMethodTrace;

namespace zotrop {

// The maximum is taken as unsigned, so -1 becomes 4294967295 and counts as a huge maximum: 3 of it
// is far below one per cent and gives 0.
ULONG ProgressPercent(LONG current, LONG maximum) {
  const ULONG max = static_cast<ULONG>(maximum);
  if (max == 0)
    return 0;
  // Divided first and then scaled, as the callers have always seen it: 29 of 100 gives 28.
  const double percent = static_cast<double>(current) / static_cast<double>(max) * 100.0;
  // A negative progress ends here: -5 of 10 is -50, and converting a negative double of that size
  // to an unsigned type is undefined.
  if (!(percent > 0.0))
    return 0;
  // The cap guards the same conversion at the upper end. 2147483647 of 1 would be 214748364700 per
  // cent, more than 32 bits hold.
  return percent >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<ULONG>(std::trunc(percent));
}

std::string CycleText(LONG current, LONG maximum) {
  // The longest text, two values of -2147483648 with the slash, takes 23 characters and the
  // terminator, so 32 bytes are enough.
  char text[32];
  if (maximum != 0) {
    std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(current), static_cast<int>(maximum));
  } else {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(current));
  }
  return text;
}

// The search for the closing mark starts behind the opening one, so an earlier closing mark does
// no harm. In "x} [ab] [cd]" with "[" and "]", start is 3, from is 4 and end is 6, which gives
// "ab".
std::string TextBetween(const std::string& text, const char* open, const char* close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos)
    return {};
  const std::size_t from = start + std::char_traits<char>::length(open);
  const std::size_t end = text.find(close, from);
  if (end == std::string::npos)
    return {};
  return text.substr(from, end - from);
}

}  // namespace zotrop

namespace {

// GetNextKLNData compares this with the group's test name exactly, including case.
constexpr const char* kDeviceCheck = "Krellin";

// A null pointer is allowed: the value is skipped and no BSTR is allocated that nobody would free.
void SetText(BSTR* out, const std::string& text) {
  if (out != nullptr)
    *out = platform::com::BstrFromUtf8(text);
}

// The value is cast to the output's type, so a LONG written to a USHORT keeps its low 16 bits.
// Null pointers are skipped as in SetText.
template <class T, class V>
void SetValue(T* out, V value) {
  if (out != nullptr)
    *out = static_cast<T>(value);
}

// Unlike CycleText this keeps the slash without a maximum: 4 of 0 gives "4/0".
std::string SubTestText(LONG current, LONG maximum) {
  char text[32];
  std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(current), static_cast<int>(maximum));
  return text;
}

}  // namespace

// Late-bound callers use these names and numbers, so an existing number must keep its method.
// VT_BOOL marks the two methods whose output parameter comes back as the call's result. The table
// is static because the returned span merely refers to it.
std::span<const platform::com::DispatchEntry> CTestInfo::DispatchTable() {
  using platform::com::DispMethod;
  static const platform::com::DispatchEntry table[] = {
      DispMethod<&ITestInfo::ResetTestList>(L"ResetTestList", 1),
      DispMethod<&ITestInfo::GetNextTest>(L"GetNextTest", 2, VT_BOOL),
      DispMethod<&ITestInfo::GetTestData>(L"GetTestData", 3),
      DispMethod<&ITestInfo::ResetKLNList>(L"ResetKLNList", 4),
      DispMethod<&ITestInfo::GetNextKLNData>(L"GetNextKLNData", 5, VT_BOOL),
      DispMethod<&ITestInfo::GetKLNData>(L"GetKLNData", 6),
  };
  return table;
}

// Nothing is read from WMI by this class yet; both flags start false, so the first GetNextTest
// loads the list.
CTestInfo::CTestInfo() : m_pTestList(std::make_unique<CCKwo_TestSuite>()) {
  gg_trace.Trace(3, "CTestInfo::CTestInfo", "Enter", "An instance of CTestInfo is being created.",
                 "");
  gg_trace.Trace(3, "CTestInfo::CTestInfo", "Leave", "An instance of CTestInfo has been created.",
                 "");
}

CTestInfo::~CTestInfo() {
  gg_trace.Trace(3, "CTestInfo::~CTestInfo", "Enter",
                 "An instance of CTestInfo is being destroyed.", "");
  // Released by hand so that the list's destruction falls between the two trace lines; left to the
  // member's own destruction, it would come after "Leave".
  m_pTestList.reset();
  gg_trace.Trace(3, "CTestInfo::~CTestInfo", "Leave",
                 "An instance of CTestInfo has been destroyed.", "");
}

HRESULT CTestInfo::ResetTestList() {
  CMethodTrace trace(3, "CTestInfo::ResetTestList");
  trace.Enter("");
  // Only the flags change. The old groups stay in place until the next GetNextTest loads, so
  // GetTestData still answers from them in between.
  m_fListLoaded = false;
  m_fKLNPositioned = false;
  return trace.LeaveHr(S_OK);
}

HRESULT CTestInfo::ResetKLNList() {
  CMethodTrace trace(3, "CTestInfo::ResetKLNList");
  trace.Enter("");
  // The loaded list is kept, so the device rows start over on the same data; fresh data needs
  // ResetTestList.
  m_fKLNPositioned = false;
  return trace.LeaveHr(S_OK);
}

// Loads the list if needed, moves to the next group and answers 1, or answers 0 at the end or when
// loading finds nothing. GetTestData then reads the group this call stopped at.
HRESULT CTestInfo::GetNextTest(VARIANT_BOOL* ReturnValue) {
  CMethodTrace trace(3, "CTestInfo::GetNextTest");
  trace.Enter("");
  VARIANT_BOOL more = 0;
  bool listed = true;
  if (!m_fListLoaded) {
    gg_trace.Trace(4, trace.function(), "Internal", "further GetNextTest",
                   "now checking if there are more nodes");
    if (m_pTestList->LoadTests()) {
      gg_trace.Trace(4, trace.function(), "Internal", "testsuiteinfos found", "");
      // Puts the walk in front of the first group, which the NextGroup below then steps onto.
      m_pTestList->ResetGroupWalk();
    } else {
      gg_trace.Trace(4, trace.function(), "Internal", "no testsuiteinfos found!!!", "-- finished");
      listed = false;
    }
    // Set after a failed load too, so later calls do not query again until ResetTestList clears
    // it.
    m_fListLoaded = true;
  }
  if (listed) {
    if (m_pTestList->NextGroup()) {
      gg_trace.Trace(4, trace.function(), "Internal", "more tests in the list", "");
      // The group's record walk starts afresh, so the error search in GetTestData does not begin
      // at a position left by earlier calls.
      m_pTestList->CurrentGroup()->ResetRecords();
      more = 1;
    } else {
      gg_trace.Trace(4, trace.function(), "Internal", "no more tests in the list!!!", "");
    }
  }
  SetValue(ReturnValue, more);
  return trace.LeaveHr(S_OK);
}

HRESULT CTestInfo::GetTestData(ULONG* par_ulID, BSTR* par_bstrToolName, BSTR* par_bstrTestName,
                               ULONG* par_ulProgress, BSTR* par_bstrCycle, BSTR* par_bstrSubTest,
                               BSTR* par_bstrAction, BSTR* par_bstrStartTime, BSTR* par_bstrEndTime,
                               USHORT* par_usState, USHORT* par_usResult, ULONG* par_ulErrorCode) {
  CMethodTrace trace(3, "CTestInfo::GetTestData");
  trace.Enter("");
  CCKwo_TestGroup* group = m_pTestList->CurrentGroup();
  // Without a current group the outputs stay untouched although the answer is S_OK. Callers must
  // go by the value from GetNextTest, not by the HRESULT.
  if (group == nullptr)
    return trace.LeaveHr(S_OK);
  const LONG result = group->GetResult();
  // Stays 0 for a result of 3 even when errors are recorded, and for a result of 2 when FindError
  // finds none. FindError also moves the group to the record it found, which is why CurrentRecord
  // is read after it.
  ULONG error_code = 0;
  // Only a result of 2 reports the code of its first error.
  if (result == 2 && group->FindError())
    error_code = static_cast<ULONG>(group->CurrentRecord()->CurrentError().GetInt("ErrorCode"));
  SetValue(par_ulID, group->GetID());
  SetText(par_bstrToolName, m_pTestList->GetToolName());
  SetText(par_bstrTestName, group->GetTestName());
  SetValue(par_ulProgress,
           zotrop::ProgressPercent(group->GetCurrentProgress(), group->GetMaxProgress()));
  SetText(par_bstrCycle, zotrop::CycleText(group->GetCurrentRound(), group->GetMaxRounds()));
  SetText(par_bstrSubTest, SubTestText(group->GetCurrentSubTest(), group->GetMaxSubTests()));
  SetText(par_bstrAction, group->GetAction());
  SetText(par_bstrStartTime, group->GetStartTime());
  SetText(par_bstrEndTime, group->GetEndTime());
  SetValue(par_usState, group->GetState());
  SetValue(par_usResult, result);
  SetValue(par_ulErrorCode, error_code);
  return trace.LeaveHr(S_OK);
}

// The first call looks for the device check's group; each call then steps to the next error in
// that group's records. The group walk is shared with GetNextTest, so finish one kind of row
// before asking for the other: a GetNextTest in between moves the group this method continues in.
HRESULT CTestInfo::GetNextKLNData(VARIANT_BOOL* ReturnValue) {
  SetValue(ReturnValue, 0);
  if (!m_fKLNPositioned) {
    // With a loaded list GetNextTest would go on from wherever the walk stands and could miss the
    // group. Without one it loads the list and rewinds by itself.
    if (m_fListLoaded)
      m_pTestList->ResetGroupWalk();
    VARIANT_BOOL more = 0;
    GetNextTest(&more);
    bool found = more != 0;
    // GetNextTest has already stepped onto the first group, so the name is checked before moving
    // on.
    while (found && m_pTestList->CurrentGroup()->GetTestName() != kDeviceCheck)
      found = m_pTestList->NextGroup();
    if (!found)
      return S_OK;
    // GetNextTest rewound the records of the first group alone, and the match may be a later one.
    m_pTestList->CurrentGroup()->ResetRecords();
    // Not reached when the group is missing, so the next call searches again from the first group.
    // Once set it stays set at the end of the errors, and further calls answer 0 instead of
    // starting over.
    m_fKLNPositioned = true;
  }
  CCKwo_TestGroup* group = m_pTestList->CurrentGroup();
  CCKwo_TestRecord* record = group->CurrentRecord();
  // The current record's remaining errors come first: a record with three errors gives three rows
  // before NextRecord is called. Records without errors give no row.
  bool found = record != nullptr && record->NextError();
  while (!found && group->NextRecord())
    found = group->CurrentRecord()->NextError();
  SetValue(ReturnValue, found ? 1 : 0);
  return S_OK;
}

HRESULT CTestInfo::GetKLNData(ULONG* par_ulID, BSTR* par_bstrToolName, BSTR* par_bstrTestName,
                              ULONG* par_ulProgress, BSTR* par_bstrCycle, BSTR* par_bstrSubTest,
                              BSTR* par_bstrAction, BSTR* par_bstrStartTime, BSTR* par_bstrEndTime,
                              USHORT* par_usState, USHORT* par_usResult, ULONG* par_ulErrorCode,
                              BSTR* par_bstrKLNClassGUID, BSTR* par_bstrKLNDeviceGUID) {
  // Before a device row has been found the outputs stay untouched and the answer is still S_OK, as
  // in GetTestData.
  CCKwo_TestGroup* group = m_fKLNPositioned ? m_pTestList->CurrentGroup() : nullptr;
  const CCKwo_TestRecord* record = group != nullptr ? group->CurrentRecord() : nullptr;
  if (record == nullptr)
    return S_OK;
  const CCKwo_InstanceView& error = record->CurrentError();
  const bool passed = record->Result().GetInt("TestResult") == 1;
  const std::string action = record->GetCurrentAction();
  const std::string error_text = error.GetText("ErrorText");
  USHORT result = 1;
  // Severity 2 gives a result of 3 and any other severity gives 2, so an error of severity 3 is
  // reported as 2. A passed record keeps 1 whatever its error says.
  if (!passed)
    result = error.GetInt("Severity") == 2 ? 3 : 2;
  SetValue(par_ulID, record->GetID());
  SetText(par_bstrToolName, m_pTestList->GetToolName());
  SetText(par_bstrTestName, "KrellinResult");
  SetValue(par_ulProgress,
           zotrop::ProgressPercent(record->GetCurrentProgress(), record->GetMaxProgress()));
  SetText(par_bstrCycle, zotrop::CycleText(record->GetCurrentRound(), record->GetMaxRounds()));
  SetText(par_bstrSubTest, SubTestText(record->GetCurrentSubTest(), record->GetMaxSubTests()));
  SetText(par_bstrAction, action);
  SetText(par_bstrStartTime, record->Result().GetText("StartTime"));
  SetText(par_bstrEndTime, record->Result().GetText("EndTime"));
  SetValue(par_usState, record->GetState());
  SetValue(par_usResult, result);
  SetValue(par_ulErrorCode, passed ? 0 : error.GetInt("ErrorCode"));
  // The class comes from the record's action and is given for passed records too; the braces are
  // part of the marks and so are cut off. The device comes from the error text and is given only
  // for a record that did not pass.
  SetText(par_bstrKLNClassGUID, zotrop::TextBetween(action, ", GUID: {", "}"));
  SetText(par_bstrKLNDeviceGUID, !passed && !error_text.empty()
                                     ? zotrop::TextBetween(error_text, ", DeviceID: [", "]")
                                     : std::string());
  return S_OK;
}
