// The two backends behind OpenDrive.
#pragma once

#include <memory>

#include "platform/optical.h"

namespace platform::optical::detail {

std::unique_ptr<Drive> OpenImageDrive(const DriveEntry& entry, DWORD* error);
std::unique_ptr<Drive> OpenDeviceDrive(const DriveEntry& entry, DWORD* error);

}  // namespace platform::optical::detail
