// What the Direct3D adapters need of the displays: which card drives each desktop display.
#pragma once

#include <string>
#include <vector>

namespace platform::d3d8 {

// The card (its sysfs device, resolved) of each display attached to the desktop, in display
// order; empty for the virtual display of a machine without a monitor.
std::vector<std::string> DesktopDisplayCards();

// The sysfs device (resolved) of a DRM render node such as /dev/dri/renderD128; empty when
// sysfs does not know it.
std::string RenderNodeDevice(const std::string& node);

}  // namespace platform::d3d8
