// The MOF text of a class declaration or an instance, as IWbemClassObject::GetObjectText gives
// it: the MOF compiler reads it back to the same class or instance.
#pragma once

#include <string>

#include "platform/wmi/model.h"

namespace platform::wmi {

// `declaration` holds the class's own members (and its local changes to inherited ones).
std::string ClassMofText(const ClassDef& declaration);
// The values set on the instance, in the order of its class's properties.
std::string InstanceMofText(const ClassDef& cls, const Instance& instance);

}  // namespace platform::wmi
