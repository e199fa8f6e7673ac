// The processes a supervisor adopts: it is its service's subreaper, so that what the service
// started and left behind (a test program whose service was killed) becomes the supervisor's
// child rather than init's. Adopted processes that end are reaped; what is left when the
// service has ended is ended with it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform::scm::detail {

// Makes the calling process the subreaper of its descendants; false when the kernel refuses.
bool BecomeSubreaper();
// Reaps the adopted children that have ended, leaving `keep` (the service) to its own waiter.
void ReapAdopted(pid_t keep);
// The children of the calling process other than `keep`.
std::vector<pid_t> AdoptedChildren(pid_t keep);
// Ends every adopted child with SIGKILL and reaps it, at most `bound_ms` in all; how many were
// ended.
int EndAdopted(pid_t keep, unsigned bound_ms);

}  // namespace platform::scm::detail
