// The test list: reading the single tests, their results and errors, and combining each group.
#include "handlers/CCKwo_TestList.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cclib/CCWMIAccess.h"
#include "handlers/CCKwo_SuiteRunner.h"
#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"

namespace {

constexpr const char* kNamespace = "root\\QEVV1";

bool Connect(CCWMIAccess& access) {
  return SUCCEEDED(access.ConnectToNamespace(kNamespace, -1, nullptr));
}

// For class CKWO_SingleTest and id 7 this gives CKWO_SingleTest.ID="7". The id is written in
// decimal, so nothing in it needs escaping.
std::string KeyPath(const char* class_name, LONG id) {
  return std::string(class_name) + ".ID=\"" + std::to_string(id) + "\"";
}

// A single static empty view lets CurrentError return a reference even when there is no error to
// refer to.
const CCKwo_InstanceView& NoInstance() {
  static const CCKwo_InstanceView none;
  return none;
}

}  // namespace

// ---- Record -------------------------------------------------------------------------------------

bool CCKwo_TestRecord::Read(LONG id) {
  m_Errors.clear();
  ResetErrors();
  // Only what the system recorded and linked is the record: a single test, result, finding or
  // link that another user stored, also under the ids of the run, is none of it.
  CCWMIAccess access;
  // The order matters: Open needs the connection, and the check of who stored the test looks at
  // the instance just opened.
  if (!Connect(access) || !m_SingleTest.Open(access, "CKwo_SingleTest", id) ||
      !m_SingleTest.StoredByTheSystem())
    return false;
  std::vector<CCKwo_InstanceView> results;
  // Failing to list the results fails the whole record, whereas a failed error query further down
  // only leaves out the errors of that one result.
  if (FAILED(OpenLinked(access, KeyPath("CKWO_SingleTest", id), "CKWO_ManagedSingleTestResult",
                        "Antecedent", &results)))
    return false;
  for (CCKwo_InstanceView& result : results) {
    // A reused client id gives a test several results: the last one is the record's result,
    // the errors of all of them are its errors.
    std::vector<CCKwo_InstanceView> errors;
    if (SUCCEEDED(OpenLinked(access, KeyPath("CKWO_SingleTestResult", result.GetInt("ID")),
                             "CKWO_ManagedSingleTestError", "Antecedent", &errors))) {
      for (CCKwo_InstanceView& error : errors)
        m_Errors.push_back(std::move(error));
    }
    // Moving comes last because the ID is still needed for the error query above. Each pass
    // overwrites the previous result, so the last one enumerated stays.
    m_Result = std::move(result);
  }
  // Moving from the elements did not change the vector's size, so this still tells whether there
  // was a result. A test without one is not a record.
  return !results.empty();
}

void CCKwo_TestRecord::ResetErrors() {
  m_errorPosition = 0;
  m_currentError = kNoError;
}

// Steps to the next error and makes it current. With two errors the calls after a reset return
// true, true, false, and the last leaves no error current.
bool CCKwo_TestRecord::NextError() {
  if (m_errorPosition >= m_Errors.size()) {
    m_currentError = kNoError;
    return false;
  }
  m_currentError = m_errorPosition++;
  return true;
}

// Relies on kNoError never being a valid index: the bounds check then covers both the state before
// the first NextError and the end of the walk.
const CCKwo_InstanceView& CCKwo_TestRecord::CurrentError() const {
  return m_currentError < m_Errors.size() ? m_Errors[m_currentError] : NoInstance();
}

// ---- Group --------------------------------------------------------------------------------------

bool CCKwo_TestGroup::Read(const std::string& test_name) {
  m_Records.clear();
  m_recordPosition = 0;
  m_currentRecord = 0;
  CCWMIAccess access;
  if (!Connect(access))
    return false;
  // The name goes into a quoted literal, so it must be escaped or a quote in it would end the
  // literal early.
  const std::string query =
      "SELECT ID FROM CKwo_SingleTest WHERE TestName='" + handlers::WqlEscape(test_name) + "'";
  for (HRESULT hr = access.ExecuteQuery(query.c_str()); SUCCEEDED(hr);
       hr = access.GetNextWMIInstanceInEnumerator()) {
    std::optional<LONG> id = CurrentInstanceId(access);
    if (!id || !CurrentStoredByTheSystem(access))
      continue;
    // The record reads over its own connection, so the enumeration running here keeps its place.
    auto record = std::make_unique<CCKwo_TestRecord>();
    if (record->Read(*id))
      m_Records.push_back(std::move(record));
  }
  return !m_Records.empty();
}

// Makes the first record current at once, so NextRecord continues with the second: of three
// records it yields indexes 1 and 2, then false. Straight after Read the position is 0 instead,
// and NextRecord begins with the first.
void CCKwo_TestGroup::ResetRecords() {
  for (auto& record : m_Records)
    record->ResetErrors();
  m_currentRecord = 0;
  m_recordPosition = 1;
}

bool CCKwo_TestGroup::NextRecord() {
  if (m_recordPosition >= m_Records.size())
    return false;
  m_currentRecord = m_recordPosition++;
  return true;
}

// Starts at the first record on every call, yet does not repeat errors, because each record
// remembers its own position. With 2, 0 and 1 errors, four calls give both errors of the first
// record, the one of the third, then false. ResetRecords rewinds all of them. The search moves the
// current record but not NextRecord's position.
bool CCKwo_TestGroup::FindError() {
  for (std::size_t i = 0; i < m_Records.size(); ++i) {
    m_currentRecord = i;
    if (m_Records[i]->NextError())
      return true;
  }
  return false;
}

const CCKwo_TestRecord* CCKwo_TestGroup::CurrentRecord() const {
  return m_currentRecord < m_Records.size() ? m_Records[m_currentRecord].get() : nullptr;
}

CCKwo_TestRecord* CCKwo_TestGroup::CurrentRecord() {
  return m_currentRecord < m_Records.size() ? m_Records[m_currentRecord].get() : nullptr;
}

// The group is only as far as its furthest-behind record: progress values 70, 40 and 100 give 40.
// An empty group gives 0.
template <class Getter>
LONG CCKwo_TestGroup::Smallest(Getter getter) const {
  if (m_Records.empty())
    return 0;
  LONG smallest = getter(*m_Records.front());
  for (const auto& record : m_Records)
    smallest = std::min(smallest, getter(*record));
  return smallest;
}

LONG CCKwo_TestGroup::GetID() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetID(); });
}

// Read selected the records by this very name, so the first can speak for all.
std::string CCKwo_TestGroup::GetTestName() const {
  return m_Records.empty() ? std::string() : m_Records.front()->GetTestName();
}

LONG CCKwo_TestGroup::GetMaxProgress() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetMaxProgress(); });
}

LONG CCKwo_TestGroup::GetMaxRounds() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetMaxRounds(); });
}

LONG CCKwo_TestGroup::GetMaxSubTests() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetMaxSubTests(); });
}

LONG CCKwo_TestGroup::GetCurrentProgress() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetCurrentProgress(); });
}

LONG CCKwo_TestGroup::GetCurrentRound() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetCurrentRound(); });
}

LONG CCKwo_TestGroup::GetCurrentSubTest() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetCurrentSubTest(); });
}

LONG CCKwo_TestGroup::GetState() const {
  return Smallest([](const CCKwo_TestRecord& r) { return r.GetState(); });
}

// With several running records one is drawn at random, so repeated calls may return different
// actions. Drawing advances m_random, which is why the method is not const.
std::string CCKwo_TestGroup::GetAction() {
  if (m_Records.empty())
    return {};
  constexpr LONG kRunning = 2;
  std::vector<const CCKwo_TestRecord*> running;
  for (const auto& record : m_Records) {
    if (record->GetState() == kRunning)
      running.push_back(record.get());
  }
  if (running.empty())
    return m_Records.front()->GetCurrentAction();
  std::size_t chosen = 0;
  if (running.size() > 1) {
    // Both bounds are inclusive, hence size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, running.size() - 1);
    chosen = pick(m_random);
  }
  return running[chosen]->GetCurrentAction();
}

std::string CCKwo_TestGroup::TimeOf(const char* property, bool latest) const {
  if (m_Records.empty())
    return {};
  // Stays the answer when no record's time can be parsed.
  std::string best_text = m_Records.front()->Result().GetText(property);
  std::optional<long long> best;
  for (const auto& record : m_Records) {
    std::string text = record->Result().GetText(property);
    // Compared in UTC because the texts carry offsets: 12:00 at +060 minutes is 11:00 UTC, earlier
    // than 11:30 at +000, although its text sorts later.
    std::optional<long long> when = CimDateTimeToUtc(text);
    if (!when)
      continue;
    // Strictly earlier or later only: among equal times the first record's stays.
    if (!best || (latest ? *when > *best : *when < *best)) {
      best = when;
      best_text = std::move(text);
    }
  }
  return best_text;
}

std::string CCKwo_TestGroup::GetStartTime() const {
  return TimeOf("StartTime", false);
}

std::string CCKwo_TestGroup::GetEndTime() const {
  return TimeOf("EndTime", true);
}

LONG CCKwo_TestGroup::GetResult() const {
  if (m_Records.empty())
    return 0;
  // The order sets the precedence: results 1, 3 and 2 give 3. If no record has any of these
  // values, the first record's own value is returned.
  for (LONG wanted : {3, 2, 1}) {
    for (const auto& record : m_Records) {
      if (record->Result().GetInt("TestResult") == wanted)
        return wanted;
    }
  }
  return m_Records.front()->Result().GetInt("TestResult");
}

// ---- List ---------------------------------------------------------------------------------------

bool CCKwo_TestList::LoadTests() {
  handlers::CMethodTrace trace(3, "CCKwo_TestSuite::LoadTests");
  trace.Enter("");
  m_Groups.clear();
  m_Names.clear();
  m_groupPosition = 0;
  // Clearing the groups destroyed the one this pointed to.
  m_pCurrentGroup = nullptr;
  CCWMIAccess access;
  if (!Connect(access))
    return trace.LeaveBool(false);
  for (HRESULT hr = access.ExecuteQuery("SELECT TestName FROM CKwo_SingleTest"); SUCCEEDED(hr);
       hr = access.GetNextWMIInstanceInEnumerator()) {
    platform::com::ComVariant value;
    // The type is checked before bstrVal is read, as a null name arrives as a different variant
    // type.
    if (FAILED(access.GetProperty("TestName", &value)) || value.vt != VT_BSTR ||
        !CurrentStoredByTheSystem(access))
      continue;
    std::string name = platform::com::Utf8FromBstr(value.bstrVal);
    if (name.size() > kMaxTestName)
      continue;
    // Several tests can share a name; each name is kept once, in order of first appearance.
    if (std::find(m_Names.begin(), m_Names.end(), name) == m_Names.end())
      m_Names.push_back(std::move(name));
  }
  for (const std::string& name : m_Names) {
    auto group = std::make_unique<CCKwo_TestGroup>();
    // A name whose tests yield no complete record gets no group, so m_Names can be longer than
    // m_Groups.
    if (group->Read(name))
      m_Groups.push_back(std::move(group));
  }
  return trace.LeaveBool(!m_Groups.empty());
}

// Only the position is rewound; the current group stays until NextGroup is called.
void CCKwo_TestList::ResetGroupWalk() {
  m_groupPosition = 0;
}

// Must succeed once after loading before CurrentGroup returns anything but null. At the end it
// returns false and leaves the last group current.
bool CCKwo_TestList::NextGroup() {
  if (m_groupPosition >= m_Groups.size())
    return false;
  m_pCurrentGroup = m_Groups[m_groupPosition++].get();
  return true;
}

CCKwo_TestGroup* CCKwo_TestList::CurrentGroup() {
  return m_pCurrentGroup;
}

std::string CCKwo_TestList::GetToolName() {
  if (m_pCurrentGroup == nullptr)
    return {};
  const std::string test_name = m_pCurrentGroup->GetTestName();
  // The lookup must come first and succeed, since GetToolname takes no argument and answers for
  // the tool just found.
  if (m_ListToolInfo.GetToolWithTestName(test_name.c_str()))
    return m_ListToolInfo.GetToolname();
  // The suite runner's record of a tool that "ToolInfo.xml" does not describe carries the
  // suite's name of the tool as its test name: the row keeps the name the suite gave it.
  if (CCKwo_SuiteRunner::IsRunnerRecordId(m_pCurrentGroup->GetID()))
    return test_name;
  return {};
}
