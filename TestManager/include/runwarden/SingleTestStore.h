// The single-test instances that the test programs write into "root\QEVV1", as far as the
// service touches them: marking runs that a crash left running, and deleting them all.
#pragma once

#include <memory>
#include <string_view>

#include "platform/types.h"

namespace runwarden {

// The five classes, in the order the cleanup deletes them.
inline constexpr const char* kSingleTestClasses[] = {
    "CKWO_SingleTest", "CKWO_ManagedSingleTestResult", "CKWO_SingleTestResult",
    "CKWO_ManagedSingleTestError", "CKWO_SingleTestError"};

// The action and finding text of a run whose program ended without finishing it.
inline constexpr const char* kEndedUnexpectedlyText = "The test program ended unexpectedly.";

// How a program's run ended without the program's own end.
enum class RunEnd {
  // It crashed or was killed: the run could not test what it was to test. Its single tests
  // read as stopped with the text above as their action, and each run's result gets a warning
  // with that text (a result with errors keeps them), so that clients list it as not testable.
  // The result's end time stays empty: the run never reached its end.
  kUnexpected,
  // The service ended it after it had been asked to stop: it reads as stopped, with its end
  // time, as a run the user stopped.
  kAfterStop,
};

class SingleTestStore {
 public:
  virtual ~SingleTestStore() = default;
  // Marks every CKWO_SingleTest instance in State 2 or 3 as a run that ended unexpectedly (State
  // 5 and the marks of kUnexpected); nothing is changed when the connection or the enumeration
  // fails.
  virtual HRESULT MarkStale() = 0;
  // The same for the instances of one program (the client id, with any worker number in the
  // low byte), when it has ended without saying so.
  virtual HRESULT MarkEnded(DWORD client_id, RunEnd how) = 0;
  // Deletes every instance of the class by its relative path. The result of the last deletion,
  // or of the enumeration when the class has no instance (WBEM_E_NOT_AVAILABLE at its end).
  // `deleted` receives the number deleted.
  virtual HRESULT DeleteAllInstances(std::string_view class_name, int* deleted) = 0;
};

// The store in WMI, through the common class library's WMI client.
std::unique_ptr<SingleTestStore> MakeWmiSingleTestStore();

}  // namespace runwarden
