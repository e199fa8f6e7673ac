/*
 * Holds the state of one test row and fills it from the instance a CCWMIAccess currently stands
 * on. Init and Update pass the WMI class name to SetMembersFromWMIObject, which picks the matching
 * reader; the reader converts each VARIANT and hands it to a setter. The setters trace their
 * arguments and go through Store, which writes only a changed value and can clear the shared
 * m_Synced flag. A failed read ends the copy and leaves the fields already written as they are.
 * Elapsed time is not read from WMI but added up between calls of GetElapsedTime.
 */
#include "ostrel/CTestInfo.h"

#include "cclib/CCWMIAccess.h"
#include "handlers/HandlerSupport.h"
#include "ostrel/SharedFunctions.h"
#include "platform/com/ptr.h"

namespace ostrel {

namespace {

using platform::com::ComVariant;

// Reads one property of the current instance; a failure is traced and returned.
HRESULT Read(CCWMIAccess& access, const char* name, ComVariant* value) {
  // The callers reuse one variant for all their reads, so the previous value is released before
  // the next one goes in.
  value->Clear();
  HRESULT hr = access.GetProperty(name, value);
  HRF(hr, "objAccess.GetProperty(_T(\"%s\"), &var);", name);
  return hr;
}

// The 2 and 3 are the positions of the format and of the first variable argument, counted from 1.
void TraceSetter(const char* function, const char* format, ...) VESKTRACE_PRINTF(2, 3);
void TraceSetter(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(5, function, "Enter", "", format, args);
  va_end(args);
}

// Returns true only when the field really changed. An equal value leaves synced alone, so polling
// the same data again does not mark the row as changed: progress 40 over 40 does nothing, 55 over
// 40 is stored and, with set_synced, clears synced. Nothing here ever sets synced to true.
template <class T>
bool Store(T& field, const T& value, bool set_synced, bool& synced) {
  if (field == value)
    return false;
  field = value;
  if (set_synced)
    synced = false;
  return true;
}

}  // namespace

// A property without a value arrives as VT_NULL and becomes an empty text, not an error, so it
// overwrites what the field held before.
QString VariantToText(const VARIANT& value) {
  if (value.vt == VT_BSTR && value.bstrVal != nullptr)
    return QString::fromWCharArray(value.bstrVal);
  return QString();
}

// Accepts the integer widths, booleans and numbers written as text, which is how WMI delivers
// 64-bit integers. A null, an unlisted type or a text that is not a number gives 0, so the caller
// cannot tell these from a real 0.
LONG VariantToNumber(const VARIANT& value) {
  switch (value.vt) {
    case VT_I1:
      return value.cVal;
    case VT_UI1:
      return value.bVal;
    case VT_I2:
      return value.iVal;
    case VT_UI2:
      return value.uiVal;
    case VT_I4:
    case VT_INT:
      return value.lVal;
    case VT_UI4:
    case VT_UINT:
      // Values above the LONG range keep their 32 bits and turn negative: 4294967295 becomes -1. A
      // cast back to ULONG restores them.
      return static_cast<LONG>(value.ulVal);
    case VT_BOOL:
      // VARIANT_TRUE is -1, so the value is mapped to 1 instead of being passed on.
      return value.boolVal != VARIANT_FALSE ? 1 : 0;
    case VT_BSTR:
      return VariantToText(value).toLong();
    default:
      return 0;
  }
}

// Whole hours, not hours of a day: an extended run may take longer than a day, and 25 hours
// shown as "01:00:00" would read as one hour.
QString FormatElapsed(std::int64_t seconds) {
  // A negative count would put a minus sign inside the text, such as "00:00:-5".
  if (seconds < 0)
    seconds = 0;
  // 90061 seconds give 25 hours, 1501 % 60 = 1 minute and 1 second: "25:01:01".
  return QString::asprintf("%02lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                           static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

CTestInfo::CTestInfo() = default;

// Assigns the fields directly, without the setters and their traces. Most texts get a waiting text
// until real data arrives, but m_TestArea must start out empty: GetAndSetTestAreaByToolName takes
// an empty area as the sign that it still has to be looked up.
void CTestInfo::Empty() {
  m_ListIndex = 0;
  m_TestSuiteConfigID = 0;
  m_TestInfoID = 0;
  m_Progress = 0;
  m_StartTime = 0;
  m_EndTime = 0;
  m_Result = 0;
  m_State = 0;
  m_ErrorCode = 0;
  m_ElapsedSeconds = 0;
  m_LastSampleTime = 0;
  m_Synced = false;
  m_AsyncStateChange = false;
  const QString waiting = LoadText(60001);
  m_ToolName = waiting;
  m_TestName = waiting;
  m_Description = waiting;
  m_Action = waiting;
  m_Cycle = waiting;
  m_SubTest = waiting;
  m_TestArea.clear();
  m_KLNClassGUID.clear();
  m_KLNDeviceGUID.clear();
}

// The index is set after Empty, which would reset it to 0. When the read fails, the row keeps its
// index and whatever was copied up to then.
HRESULT CTestInfo::Init(int index, const char* par_WMIClass, CCWMIAccess& access) {
  Empty();
  m_ListIndex = index;
  return SetMembersFromWMIObject(par_WMIClass, access);
}

// Reads without Empty, so the list index, the elapsed time and the fields the class does not
// supply survive the refresh.
HRESULT CTestInfo::Update(const char* par_WMIClass, CCWMIAccess& access) {
  return SetMembersFromWMIObject(par_WMIClass, access);
}

// A null or unknown class name reads nothing and still returns S_OK; success alone does not prove
// that a field was filled.
HRESULT CTestInfo::SetMembersFromWMIObject(const char* par_WMIClass, CCWMIAccess& access) {
  const QString name = QString::fromLatin1(par_WMIClass != nullptr ? par_WMIClass : "");
  if (name == QLatin1String(kClassTestSuiteConfig))
    return ReadSuiteConfig(access);
  if (name == QLatin1String(kClassTestInfo))
    return ReadTestInfo(access);
  return S_OK;
}

// Each setter runs only after its own read succeeded, so a failure never stores a cleared variant.
HRESULT CTestInfo::ReadSuiteConfig(CCWMIAccess& access) {
  ComVariant value;
  HRESULT hr = Read(access, "ID", &value);
  if (FAILED(hr))
    return hr;
  SetTestSuiteConfigID(VariantToNumber(value));
  if (FAILED(hr = Read(access, "ToolName", &value)))
    return hr;
  SetToolName(VariantToText(value));
  if (FAILED(hr = Read(access, "TestArea", &value)))
    return hr;
  SetTestArea(VariantToText(value));
  if (FAILED(hr = Read(access, "Description", &value)))
    return hr;
  SetDescription(VariantToText(value));
  return hr;
}

HRESULT CTestInfo::ReadTestInfo(CCWMIAccess& access) {
  // Each property in its order into its setter; the first failing read ends the copy.
  struct Step {
    const char* property;
    // The lambdas capture nothing and so convert to plain function pointers, which lets the table
    // be constexpr; the row has to be passed in.
    void (*store)(CTestInfo& row, const VARIANT& value);
  };
  static constexpr Step kSteps[] = {
      {"ID", [](CTestInfo& r, const VARIANT& v) { r.SetTestInfoID(VariantToNumber(v)); }},
      {"ToolName", [](CTestInfo& r, const VARIANT& v) { r.SetToolName(VariantToText(v)); }},
      {"TestName", [](CTestInfo& r, const VARIANT& v) { r.SetTestName(VariantToText(v)); }},
      {"Progress", [](CTestInfo& r, const VARIANT& v) { r.SetProgress(VariantToNumber(v)); }},
      {"Action", [](CTestInfo& r, const VARIANT& v) { r.SetAction(VariantToText(v)); }},
      {"Cycle", [](CTestInfo& r, const VARIANT& v) { r.SetCycle(VariantToText(v)); }},
      {"SubTest", [](CTestInfo& r, const VARIANT& v) { r.SetSubTest(VariantToText(v)); }},
      {"StartTime",
       [](CTestInfo& r, const VARIANT& v) { r.SetStartTime(CimDateTimeToTime(VariantToText(v))); }},
      {"EndTime",
       [](CTestInfo& r, const VARIANT& v) { r.SetEndTime(CimDateTimeToTime(VariantToText(v))); }},
      {"Result",
       [](CTestInfo& r, const VARIANT& v) { r.SetResult(static_cast<SHORT>(VariantToNumber(v))); }},
      {"State",
       [](CTestInfo& r, const VARIANT& v) {
         // This step must stay behind the Progress step. If 97 was read for a finished test, the
         // 100 set here replaces it; in the opposite order the 97 would win.
         r.SetState(static_cast<SHORT>(VariantToNumber(v)));
         // A finished test is complete, whatever its last progress report said.
         if (r.State() == kStateFinished && r.Progress() != 100)
           r.SetProgress(100);
       }},
      {"ErrorCode", [](CTestInfo& r, const VARIANT& v) { r.SetErrorCode(VariantToNumber(v)); }},
      {"KLNClassGUID", [](CTestInfo& r, const VARIANT& v) { r.SetKLNClassGUID(VariantToText(v)); }},
      {"KLNDeviceGUID",
       [](CTestInfo& r, const VARIANT& v) { r.SetKLNDeviceGUID(VariantToText(v)); }},
  };
  ComVariant value;
  HRESULT hr = S_OK;
  for (const Step& step : kSteps) {
    hr = Read(access, step.property, &value);
    if (FAILED(hr))
      return hr;
    step.store(*this, value);
  }
  return hr;
}

void CTestInfo::SetTestSuiteConfigID(LONG par_TestSuiteConfigID, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetTestSuiteConfigID", "par_TestSuiteConfigID: %ld, par_SetSynced: %d",
              static_cast<long>(par_TestSuiteConfigID), par_SetSynced ? 1 : 0);
  Store(m_TestSuiteConfigID, par_TestSuiteConfigID, par_SetSynced, m_Synced);
}

void CTestInfo::SetTestInfoID(LONG par_TestInfoID, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetTestInfoID", "par_TestInfoID: %ld, par_SetSynced: %d",
              static_cast<long>(par_TestInfoID), par_SetSynced ? 1 : 0);
  Store(m_TestInfoID, par_TestInfoID, par_SetSynced, m_Synced);
}

// Makes one setter per text field from its bare name, which must match both the member after m_
// and the declared setter. The temporary from toUtf8() lives until the trace call returns, so its
// constData() pointer stays valid for that call.
#define OSTREL_TEXT_SETTER(Name)                                                \
  void CTestInfo::Set##Name(const QString& par_##Name, bool par_SetSynced) {    \
    TraceSetter("CTestInfo::Set" #Name, "par_" #Name ": %s, par_SetSynced: %d", \
                par_##Name.toUtf8().constData(), par_SetSynced ? 1 : 0);        \
    Store(m_##Name, par_##Name, par_SetSynced, m_Synced);                       \
  }

OSTREL_TEXT_SETTER(ToolName)
OSTREL_TEXT_SETTER(TestName)
OSTREL_TEXT_SETTER(TestArea)
OSTREL_TEXT_SETTER(Description)
OSTREL_TEXT_SETTER(Action)
OSTREL_TEXT_SETTER(Cycle)
OSTREL_TEXT_SETTER(SubTest)
OSTREL_TEXT_SETTER(KLNClassGUID)
OSTREL_TEXT_SETTER(KLNDeviceGUID)
#undef OSTREL_TEXT_SETTER

void CTestInfo::SetProgress(LONG par_Progress, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetProgress", "par_Progress: %ld, par_SetSynced: %d",
              static_cast<long>(par_Progress), par_SetSynced ? 1 : 0);
  Store(m_Progress, par_Progress, par_SetSynced, m_Synced);
}

void CTestInfo::SetStartTime(std::int64_t par_StartTime, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetStartTime", "par_StartTime: %lld, par_SetSynced: %d",
              static_cast<long long>(par_StartTime), par_SetSynced ? 1 : 0);
  Store(m_StartTime, par_StartTime, par_SetSynced, m_Synced);
}

void CTestInfo::SetEndTime(std::int64_t par_EndTime, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetEndTime", "par_EndTime: %lld, par_SetSynced: %d",
              static_cast<long long>(par_EndTime), par_SetSynced ? 1 : 0);
  Store(m_EndTime, par_EndTime, par_SetSynced, m_Synced);
}

void CTestInfo::SetResult(int par_Result, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetResult", "par_Result: %d, par_SetSynced: %d", par_Result,
              par_SetSynced ? 1 : 0);
  Store(m_Result, par_Result, par_SetSynced, m_Synced);
}

// A real change of state also withdraws m_AsyncStateChange, whatever par_SetSynced says; setting
// the same state again leaves the flag as it is.
void CTestInfo::SetState(int par_State, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetState", "par_State: %d, par_SetSynced: %d", par_State,
              par_SetSynced ? 1 : 0);
  if (Store(m_State, par_State, par_SetSynced, m_Synced))
    m_AsyncStateChange = false;
}

void CTestInfo::SetErrorCode(LONG par_ErrorCode, bool par_SetSynced) {
  TraceSetter("CTestInfo::SetErrorCode", "par_ErrorCode: %ld, par_SetSynced: %d",
              static_cast<long>(par_ErrorCode), par_SetSynced ? 1 : 0);
  Store(m_ErrorCode, par_ErrorCode, par_SetSynced, m_Synced);
}

QString CTestInfo::GetElapsedTime() {
  return GetElapsedTime(std::time(nullptr));
}

// Adds the time since the previous call, but only if the row is running at this call. With a start
// time of 1000, calls at 1010 and 1015 add 10 and 5 and the second returns "00:00:15". The result
// therefore depends on regular calls, not just on the start time.
QString CTestInfo::GetElapsedTime(std::time_t now) {
  // Zero means not sampled yet, so the first call counts from the start time. If that is unknown
  // too, the first call adds nothing and only sets the base for the next one.
  if (m_LastSampleTime == 0)
    m_LastSampleTime = m_StartTime;
  // A clock that was set back adds nothing instead of shortening the total.
  if (m_LastSampleTime != 0 && m_State == kStateRunning && now > m_LastSampleTime)
    m_ElapsedSeconds += now - m_LastSampleTime;
  // Moved on even when the test is not running, so that a stretch spent in another state is not
  // added once it runs again.
  m_LastSampleTime = now;
  return FormatElapsed(m_ElapsedSeconds);
}

}  // namespace ostrel
