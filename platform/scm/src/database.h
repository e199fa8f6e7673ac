// Service database internals shared by the supervisor.
#pragma once

#include <optional>
#include <string_view>

#include "platform/types.h"
#include "run_files.h"

namespace platform::scm::detail {

// A supervisor's last step: under the database lock, removes its service when it was deleted
// while it ran, then lets go of the service's lock. Delete takes the same two locks in the same
// order, so that one of the two removes a service deleted at any moment.
void ReleaseService(std::string_view name, std::optional<FileLock>& service_lock);

// The registry path of the service keys below HKLM.
inline constexpr const char* kServicesPath = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr const char* kControlPath = "SYSTEM\\CurrentControlSet\\Control";

}  // namespace platform::scm::detail
