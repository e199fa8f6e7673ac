// The single-test instances in WMI, reached through the common class library's WMI client.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "FinishedRuns.h"
#include "cclib/CCWMIAccess.h"
#include "handlers/InstanceView.h"
#include "handlers/RunRecords.h"
#include "platform/com/variant.h"
#include "platform/wmi/status.h"
#include "runwarden/SingleTestStore.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {

std::string NotStartedAction(const std::string& cause) {
  return cause.empty() ? std::string(kNotStartedText) : std::string(kNotStartedText) + " " + cause;
}

namespace {

using handlers::InstanceNumber;
using handlers::InstanceText;
using platform::com::ComVariant;

constexpr const char* kNamespace = "root\\qevv1";
constexpr const char* kSettleName = "CRunwardenModule::markEndedSingleTests";
constexpr SHORT kStateStopped = 5;
constexpr SHORT kTestResultWarning = 2;
constexpr SHORT kTestResultError = 3;
// A program's own start time is read back at whole seconds.
constexpr long long kStartSlackSeconds = 1;

// Ready, running or paused. A row left ready (State 1) by a program that is gone is settled as
// well: it would otherwise read for good as a test about to run.
bool IsUnfinishedState(LONG state) {
  return state == 1 || state == 2 || state == 3;
}

bool OfClient(LONG id, DWORD client_id) {
  return (static_cast<DWORD>(id) & ~DWORD{0xFF}) == client_id;
}

// The relative paths of the results the system's own links give a single test, in the order
// WMI gives them: what another user stored, a link or what it names, is no record of a run.
HRESULT ResultsOf(LONG test_id, std::vector<std::string>* paths) {
  paths->clear();
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (FAILED(hr))
    return hr;
  std::vector<CCKwo_InstanceView> results;
  hr = OpenLinked(wmi, "CKWO_SingleTest.ID=\"" + std::to_string(test_id) + "\"",
                  "CKWO_ManagedSingleTestResult", "Antecedent", &results);
  for (const CCKwo_InstanceView& result : results)
    paths->push_back(result.GetText("__RELPATH"));
  return SUCCEEDED(hr) || EndOfEnumeration(hr) ? S_OK : hr;
}

// Whether the result at `result_path` (its relative path) holds a finding with `text`.
HRESULT HoldsFinding(const std::string& result_path, const std::string& text, bool* holds) {
  *holds = false;
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (FAILED(hr))
    return hr;
  std::vector<CCKwo_InstanceView> findings;
  hr = OpenLinked(wmi, result_path, "CKwo_ManagedSingleTestError", "Antecedent", &findings);
  for (const CCKwo_InstanceView& finding : findings) {
    if (finding.GetText("ErrorText") == text)
      *holds = true;
  }
  return SUCCEEDED(hr) || EndOfEnumeration(hr) ? S_OK : hr;
}

// The action and finding text that a single test marked for `how` gets; none for a run that
// was stopped as asked.
const char* MarkText(RunEnd how) {
  switch (how) {
    case RunEnd::kAfterStop:
      return nullptr;
    case RunEnd::kEndedAfterStop:
      return kEndedAfterStopText;
    case RunEnd::kUnexpected:
    case RunEnd::kStopUnrequested:
      break;
  }
  return kEndedUnexpectedlyText;
}

// One single test that has to be marked, with what its finding needs.
struct Marked {
  LONG id = 0;
  LONG round = 0;
  LONG subtest = 0;
  RunEnd how = RunEnd::kUnexpected;
};

// The result of a single test that the service marks (the last one associated, as its clients
// read it): a stopped run gets its end time; one that ended unexpectedly reads as not testable
// with the finding that says so; one the service ended after a stop gets both.
HRESULT MarkResult(const Marked& test) {
  std::vector<std::string> results;
  HRESULT hr = ResultsOf(test.id, &results);
  if (FAILED(hr))
    return hr;
  if (results.empty()) {
    gg_trace.Trace(2, kSettleName, "Internal", "no result to mark: ", "%d",
                   static_cast<int>(test.id));
    return S_OK;
  }
  CCWMIAccess wmi;
  hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (SUCCEEDED(hr))
    hr = wmi.GetObject(results.back().c_str());
  if (FAILED(hr))
    return hr;
  const char* text = MarkText(test.how);
  const bool stopped = test.how == RunEnd::kAfterStop || test.how == RunEnd::kEndedAfterStop;
  bool changed = false;
  if (stopped && InstanceText(wmi, "EndTime").empty()) {
    hr = handlers::PutInstanceText(
        wmi, "EndTime", ::CimDateTimeText(static_cast<long long>(std::time(nullptr))));
    changed = true;
  }
  // A finding of the run's own stays its result; otherwise the run reads as not testable.
  if (SUCCEEDED(hr) && text != nullptr) {
    const LONG test_result = InstanceNumber(wmi, "TestResult");
    if (test_result != kTestResultError && test_result != kTestResultWarning) {
      hr = handlers::PutInstanceShort(wmi, "TestResult", kTestResultWarning);
      changed = true;
    }
  }
  if (SUCCEEDED(hr) && changed)
    hr = wmi.PutInstance(0);
  if (FAILED(hr) || text == nullptr)
    return hr;
  const std::string full_result_path = InstanceText(wmi, "__PATH");
  // Marked again after a pass that could not write it all (a full disk): one finding only.
  bool written = false;
  hr = HoldsFinding(results.back(), text, &written);
  if (FAILED(hr) || written)
    return hr;
  return handlers::WriteRunFinding(full_result_path, text, test.round, test.subtest);
}

// Gives the CKWO_SingleTest instances in State 1, 2 or 3 whose ID `chosen` takes the State 5,
// and the marks of `how` on them and their results.
template <class Chosen>
HRESULT MarkUnfinishedAsStopped(const char* trace_name, Chosen chosen, RunEnd how) {
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (FAILED(hr)) {
    gg_trace.Trace(1, trace_name, "Internal", "ConnectToNamespace failed: ", "0x%08X",
                   static_cast<unsigned>(hr));
    return hr;
  }
  const char* text = MarkText(how);
  // The enumeration starts on its first instance.
  HRESULT result = S_OK;
  std::vector<Marked> marked;
  for (hr = wmi.GetClassInstances("CKWO_SingleTest"); SUCCEEDED(hr);
       hr = wmi.GetNextWMIInstanceInEnumerator()) {
    ComVariant id, state;
    if (!CurrentStoredByTheSystem(wmi) || FAILED(wmi.GetProperty("ID", &id)) ||
        FAILED(wmi.GetProperty("State", &state)))
      continue;
    ComVariant id_number, state_number;
    if (FAILED(VariantChangeType(&id_number, &id, 0, VT_I4)) || !chosen(id_number.lVal) ||
        FAILED(VariantChangeType(&state_number, &state, 0, VT_I4))) {
      continue;
    }
    const Marked row{id_number.lVal, InstanceNumber(wmi, "CurrentRound"),
                     InstanceNumber(wmi, "CurrentSubTest"), how};
    if (state_number.lVal == kStateStopped) {
      const bool marked_before = text != nullptr && InstanceText(wmi, "CurrentAction") == text;
      // Marked by an earlier pass that could not write its result's marks (a full disk): they
      // are written now, once. A single test the program stopped itself is a stopped run's.
      if (marked_before || how == RunEnd::kAfterStop) {
        marked.push_back(row);
        continue;
      }
      if (how == RunEnd::kEndedAfterStop) {
        marked.push_back({row.id, row.round, row.subtest, RunEnd::kAfterStop});
        continue;
      }
    }
    if (!(IsUnfinishedState(state_number.lVal) ||
          (how == RunEnd::kStopUnrequested && state_number.lVal == kStateStopped))) {
      continue;
    }
    ComVariant stopped(LONG{kStateStopped});
    HRESULT written = wmi.SetProperty("State", &stopped);
    if (SUCCEEDED(written) && text != nullptr)
      written = handlers::PutInstanceText(wmi, "CurrentAction", text);
    if (SUCCEEDED(written))
      written = wmi.PutInstance(0);
    if (FAILED(written)) {
      gg_trace.Trace(1, trace_name, "Internal", "State not written: ", "0x%08X",
                     static_cast<unsigned>(written));
      result = written;
      continue;
    }
    marked.push_back(row);
  }
  if (!EndOfEnumeration(hr))
    return hr;
  for (const Marked& test : marked) {
    HRESULT written = MarkResult(test);
    if (FAILED(written))
      result = written;
  }
  return result;
}

// Whether a single test holds a result of the run that began at `started`: one whose start is
// not known to lie before it.
bool HoldsResultSince(LONG test_id, long long started) {
  std::vector<std::string> results;
  if (FAILED(ResultsOf(test_id, &results)))
    return true;  // what cannot be read is not taken for a missing run
  for (const std::string& path : results) {
    CCWMIAccess wmi;
    if (FAILED(wmi.ConnectToNamespace(kNamespace, 0)) || FAILED(wmi.GetObject(path.c_str())))
      return true;
    std::optional<long long> start = ::CimDateTimeToUtc(InstanceText(wmi, "StartTime"));
    if (!start || *start + kStartSlackSeconds >= started)
      return true;
  }
  return false;
}

// The IDs of the CKWO_SingleTest instances the system stored.
HRESULT SingleTestIds(std::vector<LONG>* ids) {
  ids->clear();
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (FAILED(hr))
    return hr;
  for (hr = wmi.GetClassInstances("CKWO_SingleTest"); SUCCEEDED(hr);
       hr = wmi.GetNextWMIInstanceInEnumerator()) {
    if (CurrentStoredByTheSystem(wmi))
      ids->push_back(InstanceNumber(wmi, "ID"));
  }
  return EndOfEnumeration(hr) ? S_OK : hr;
}

// Whether the run wrote a single test of its own; S_FALSE when it did not.
HRESULT FindOwnSingleTest(const RunRecord& run) {
  std::vector<LONG> ids;
  if (HRESULT hr = SingleTestIds(&ids); FAILED(hr))
    return hr;
  for (LONG id : ids) {
    if (!OfClient(id, run.client_id))
      continue;
    if (HoldsResultSince(id, run.started))
      return S_OK;
  }
  return S_FALSE;
}

HRESULT WriteServiceRecord(const RunRecord& run, const std::string& action) {
  handlers::RunRecordValues values;
  values.id = static_cast<LONG>(run.client_id);
  values.test_name = run.test_name;
  values.command_line = run.command_line;
  values.action = action;
  values.started = run.started;
  return handlers::WriteRunRecord(values);
}

// The record of `run` with `action` that an earlier try wrote up to its result: its finding
// is written when it is missing. S_FALSE when there is no such record.
HRESULT FinishServiceRecord(const RunRecord& run, const std::string& action) {
  const LONG test_id = static_cast<LONG>(run.client_id);
  std::vector<std::string> results;
  {
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (FAILED(hr))
      return hr;
    const std::string path = "CKwo_SingleTest.ID=" + std::to_string(test_id);
    if (FAILED(wmi.GetObject(path.c_str())) || InstanceNumber(wmi, "State") != kStateStopped ||
        InstanceText(wmi, "CurrentAction") != action)
      return S_FALSE;
  }
  if (HRESULT hr = ResultsOf(test_id, &results); FAILED(hr))
    return hr;
  if (results.empty())
    return S_FALSE;
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
  if (SUCCEEDED(hr))
    hr = wmi.GetObject(results.back().c_str());
  if (FAILED(hr))
    return hr;
  std::optional<long long> start = ::CimDateTimeToUtc(InstanceText(wmi, "StartTime"));
  if (!start || *start + kStartSlackSeconds < run.started)
    return S_FALSE;  // an earlier run's
  bool written = false;
  hr = HoldsFinding(results.back(), action, &written);
  if (FAILED(hr) || written)
    return hr;
  return handlers::WriteRunFinding(InstanceText(wmi, "__PATH"), action, 0, 0);
}

class WmiStore final : public SingleTestStore {
 public:
  HRESULT MarkStale() override {
    return MarkStale([](DWORD) { return true; });
  }

  HRESULT MarkStale(const std::function<bool(DWORD client_id)>& orphan) override {
    auto chosen = [&orphan](LONG id) { return orphan(static_cast<DWORD>(id) & ~DWORD{0xFF}); };
    HRESULT hr = MarkUnfinishedAsStopped("CRunwardenModule::markStaleSingleTests", chosen,
                                         RunEnd::kUnexpected);
    HRESULT ended = EndFinishedRuns(chosen);
    return FAILED(hr) ? hr : ended;
  }

  HRESULT RecordedClientIds(std::set<DWORD>* ids) override {
    ids->clear();
    std::vector<LONG> tests;
    HRESULT hr = SingleTestIds(&tests);
    for (LONG id : tests) {
      const DWORD client_id = static_cast<DWORD>(id) & ~DWORD{0xFF};
      if (client_id >= 0x100 && client_id <= 0xFF00)
        ids->insert(client_id);
    }
    return hr;
  }

  HRESULT SettleEndedRun(const RunRecord& run, RunEnd how) override {
    HRESULT own = FindOwnSingleTest(run);
    if (FAILED(own)) {
      gg_trace.Trace(1, kSettleName, "Internal", "single tests not read: ", "0x%08X",
                     static_cast<unsigned>(own));
    }
    // Rows the program marked as stopped on a stop nobody asked for are this run's alone.
    HRESULT hr = MarkUnfinishedAsStopped(
        kSettleName,
        [&run, how](LONG id) {
          return OfClient(id, run.client_id) &&
                 (how != RunEnd::kStopUnrequested || HoldsResultSince(id, run.started));
        },
        how);
    if (HRESULT ended = EndFinishedRuns([&run](LONG id) { return OfClient(id, run.client_id); });
        FAILED(ended) && SUCCEEDED(hr))
      hr = ended;
    // A run the service knows no name of gets no record: its clients could not tell whose it is.
    if (own == S_FALSE && !run.test_name.empty()) {
      gg_trace.Trace(2, kSettleName, "Internal", "program left before its first record: ",
                     "0x%08X", static_cast<unsigned>(run.client_id));
      HRESULT written = WriteServiceRecord(run, kEndedUnexpectedlyText);
      if (FAILED(written))
        hr = written;
    }
    return hr;
  }

  HRESULT WriteUnstartedRun(const RunRecord& run, const std::string& cause) override {
    const std::string action = NotStartedAction(cause);
    // Written up to its finding by an earlier try (a full disk stopped it): only that follows.
    if (HRESULT finished = FinishServiceRecord(run, action); finished != S_FALSE)
      return finished;
    return WriteServiceRecord(run, action);
  }

  HRESULT DeleteAllInstances(std::string_view class_name, int* deleted) override {
    return handlers::DeleteInstancesOf(class_name, deleted);
  }
};

}  // namespace

std::unique_ptr<SingleTestStore> MakeWmiSingleTestStore() {
  return std::make_unique<WmiStore>();
}

}  // namespace runwarden
