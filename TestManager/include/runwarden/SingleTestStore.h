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

class SingleTestStore {
 public:
  virtual ~SingleTestStore() = default;
  // Gives every CKWO_SingleTest instance in State 2 or 3 the State 5; nothing is changed when
  // the connection or the enumeration fails.
  virtual HRESULT MarkStale() = 0;
  // The same for the instances of one program (the client id, with any worker number in the
  // low byte), when it has ended without saying so.
  virtual HRESULT MarkEnded(DWORD client_id) = 0;
  // Deletes every instance of the class by its relative path. The result of the last deletion,
  // or of the enumeration when the class has no instance (WBEM_E_NOT_AVAILABLE at its end).
  // `deleted` receives the number deleted.
  virtual HRESULT DeleteAllInstances(std::string_view class_name, int* deleted) = 0;
};

// The store in WMI, through the common class library's WMI client.
std::unique_ptr<SingleTestStore> MakeWmiSingleTestStore();

}  // namespace runwarden
