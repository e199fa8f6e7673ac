// The single-test instances that the test programs write into "root\QEVV1", as far as the
// service touches them: the runs whose programs ended without finishing them, the runs whose
// programs could not be started, and deleting them all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "handlers/RunRecords.h"
#include "platform/types.h"

namespace runwarden {

// The five classes, in the order the cleanup deletes them, and the texts of the records the
// service writes.
using handlers::kSingleTestClasses;
using handlers::kEndedUnexpectedlyText;
using handlers::kNotStartedText;
// The action and finding text of a run whose program the service ended because it did not end
// after a stop (it hung, or was stopped itself).
inline constexpr const char* kEndedAfterStopText =
    "The test program did not end after the stop and was ended.";

// How a program's run ended without the program's own end.
enum class RunEnd {
  // It crashed, was killed, or ended leaving its run unfinished, without having been asked to
  // stop: the run could not test what it was to test. Its single tests read as stopped with the
  // text above as their action, and each run's result gets a warning with that text (a result
  // with errors keeps them), so that clients list it as not testable. The result's end time
  // stays empty: the run never reached its end.
  kUnexpected,
  // It had been asked to stop and ended without finishing its run: it reads as stopped, with
  // its end time, as a run the user stopped.
  kAfterStop,
  // It had been asked to stop and did not end in time: the service ended it. Its unfinished
  // single tests read as stopped with kEndedAfterStopText as their action, and each result gets
  // a warning with that text (a result with errors keeps them) and its end time. Single tests
  // the program itself had stopped read as kAfterStop's.
  kEndedAfterStop,
  // The service stopped it when nobody had asked for a stop (the service lost its service
  // manager and ended): it reads as kUnexpected, also where the program marked its single tests
  // of this run as stopped on the service's word.
  kStopUnrequested,
};

// What the service knows of a run it started.
struct RunRecord {
  DWORD client_id = 0;
  // The name its single tests go by.
  std::string test_name;
  std::string command_line;
  // When the service started its program, in UTC seconds.
  std::int64_t started = 0;
};

class SingleTestStore {
 public:
  virtual ~SingleTestStore() = default;
  // Marks every CKWO_SingleTest instance in State 1, 2 or 3 as a run that ended unexpectedly
  // (State 5 and the marks of kUnexpected), and gives a finished run without its end time its
  // end time; nothing is changed when the connection or the enumeration fails.
  virtual HRESULT MarkStale() = 0;
  // As MarkStale, for the single tests of the client ids `orphan` takes: a pass made again
  // while the service runs programs of its own, whose rows are not the earlier service's. A
  // single test such a pass marked before and whose result it could not mark then (a full disk)
  // gets its marks now, once.
  virtual HRESULT MarkStale(const std::function<bool(DWORD client_id)>& orphan) {
    (void)orphan;
    return MarkStale();
  }
  // The client ids (their low byte 0) under which CKWO_SingleTest instances are kept: a new
  // service gives none of them to a program of its own, whose records would take over those of
  // the earlier run.
  virtual HRESULT RecordedClientIds(std::set<DWORD>* ids) {
    ids->clear();
    return S_OK;
  }
  // The program of `run` has ended. Its single tests (the client id, with any worker number in
  // the low byte) still in State 1, 2 or 3 get State 5 and the marks of `how`; a result of
  // them that lacks only its end time while all its single tests read finished gets its end
  // time. A run that wrote
  // no single test of its own (none with a result that began with this run) gets one under the
  // client id that says it ended unexpectedly, with its result and its finding.
  virtual HRESULT SettleEndedRun(const RunRecord& run, RunEnd how) = 0;
  // A run whose program could not be started: a single test under the client id in State 5,
  // its action kNotStartedText followed by `cause`, a result that reads as not testable and the
  // finding with that text.
  virtual HRESULT WriteUnstartedRun(const RunRecord& run, const std::string& cause) = 0;
  // Deletes every instance of the class by its relative path. The result of the last deletion,
  // or of the enumeration when the class has no instance (WBEM_E_NOT_AVAILABLE at its end).
  // `deleted` receives the number deleted.
  virtual HRESULT DeleteAllInstances(std::string_view class_name, int* deleted) = 0;
};

// The store in WMI, through the common class library's WMI client.
std::unique_ptr<SingleTestStore> MakeWmiSingleTestStore();

// The action text of a run that could not be started for `cause`.
std::string NotStartedAction(const std::string& cause);

}  // namespace runwarden
