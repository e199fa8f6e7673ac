// Finished runs left without their end time.
#include "FinishedRuns.h"

#include <ctime>
#include <string>
#include <vector>

#include "cclib/CCWMIAccess.h"
#include "handlers/InstanceView.h"
#include "handlers/RunRecords.h"
#include "platform/wmi/status.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {

// Gives finished runs that lack an EndTime the current time as their end. EndFinishedRuns first
// walks the CKWO_SingleTestResult instances and keeps the number and relative path of those
// without an end time, then lets AllFinished check the tests linked to each, and only after that
// fetches the instance again and writes it. EndOfEnumeration tells the normal end of the walk from
// a failure, which returns before anything is written.
bool EndOfEnumeration(HRESULT hr) {
  return hr == WBEM_E_NOT_AVAILABLE || hr == WBEM_E_TIMED_OUT;
}

namespace {

constexpr const char* kNamespace = "root\\qevv1";
constexpr const char* kName = "CRunwardenModule::EndFinishedRuns";
constexpr LONG kStateFinished = 6;

// Holds plain values only, so a run can be fetched again by its relative path once the
// enumeration's connection is gone.
struct Unended {
  LONG id = 0;
  std::string path;
};

// Whether every single test that the system's own links give the result `id` reads finished and
// is chosen; false for a result without one, and when they cannot be read.
bool AllFinished(LONG id, const std::function<bool(LONG)>& chosen) {
  CCWMIAccess wmi;
  if (FAILED(wmi.ConnectToNamespace(kNamespace, 0)))
    return false;
  std::vector<CCKwo_InstanceView> tests;
  if (FAILED(OpenLinked(wmi, "CKWO_SingleTestResult.ID=\"" + std::to_string(id) + "\"",
                        "CKWO_ManagedSingleTestResult", "Dependent", &tests)))
    return false;
  for (const CCKwo_InstanceView& test : tests) {
    // One test in another state, or one that `chosen` turns down, is enough to leave the whole run
    // as it is.
    if (test.GetInt("State") != kStateFinished || !chosen(test.GetInt("ID")))
      return false;
  }
  return true;
}

}  // namespace

HRESULT EndFinishedRuns(const std::function<bool(LONG id)>& chosen) {
  // Collected first and written later, so no instance changes while the enumeration still goes
  // over its class.
  std::vector<Unended> unended;
  {
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (FAILED(hr))
      return hr;
    for (hr = wmi.GetClassInstances("CKWO_SingleTestResult"); SUCCEEDED(hr);
         hr = wmi.GetNextWMIInstanceInEnumerator()) {
      if (CurrentStoredByTheSystem(wmi) && handlers::InstanceText(wmi, "EndTime").empty())
        unended.push_back({handlers::InstanceNumber(wmi, "ID"),
                           handlers::InstanceText(wmi, "__RELPATH")});
    }
    if (!EndOfEnumeration(hr))
      return hr;
  }
  HRESULT result = S_OK;
  for (const Unended& run : unended) {
    if (!AllFinished(run.id, chosen))
      continue;
    gg_trace.Trace(2, kName, "Internal", "finished run without its end time: ", "%d",
                   static_cast<int>(run.id));
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (SUCCEEDED(hr))
      hr = wmi.GetObject(run.path.c_str());
    if (SUCCEEDED(hr))
      hr = handlers::PutInstanceText(wmi, "EndTime",
                                     ::CimDateTimeText(static_cast<long long>(std::time(nullptr))));
    if (SUCCEEDED(hr))
      hr = wmi.PutInstance(0);
    // A failed write is traced and kept for the result, and the loop goes on, so one bad run does
    // not hold up the others.
    if (FAILED(hr)) {
      gg_trace.Trace(1, kName, "Internal", "end time not written: ", "%d 0x%08X",
                     static_cast<int>(run.id), static_cast<unsigned>(hr));
      result = hr;
    }
  }
  return result;
}

}  // namespace runwarden
