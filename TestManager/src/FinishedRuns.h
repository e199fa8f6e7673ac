// Runs whose program was ended between its last records and its end time.
#pragma once

#include <functional>

#include "platform/types.h"

namespace runwarden {

// Whether an enumeration's step ended the list (no more instances, or the last one's time ran
// out) rather than failed.
bool EndOfEnumeration(HRESULT hr);

// Gives every CKWO_SingleTestResult without an EndTime the end time now when each of its single
// tests (it has at least one) reads finished (State 6) and has an ID that `chosen` takes: its
// program wrote its verdict, its findings and its rows to their end, and was ended (a kill of
// the service ends its programs) before it wrote the end time, the last thing it writes. The run
// is counted as the finished run it is. The first failure, or S_OK.
HRESULT EndFinishedRuns(const std::function<bool(LONG id)>& chosen);

}  // namespace runwarden
