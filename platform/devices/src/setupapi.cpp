// The setup and configuration manager entry points: a device information set is a snapshot of
// the present devices behind a kernel handle; a device instance number names one device of the
// process's devnode table, so that it stays valid after its set is released.
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/devices.h"
#include "platform/error.h"
#include "platform/handle.h"

namespace {

using platform::devices::Device;

constexpr DWORD kRegSz = 1;
constexpr DWORD kRegMultiSz = 7;
const std::string kNoText;

// Holds only instance numbers, in enumeration order; the device records live in DevnodeTable.
// Closing a set therefore leaves the numbers it gave out usable.
class DeviceInfoSet : public platform::KernelObject {
 public:
  std::vector<DEVINST> members;
};

// Every device a set has shown, by instance number (index + 1; 0 is no device).
class DevnodeTable {
 public:
  static DevnodeTable& Instance() {
    static DevnodeTable table;
    return table;
  }

  // A device already known by instance id and path keeps its number and gets a fresh record; any
  // other is appended. Entries are not removed, so a number stays valid for the life of the
  // process. The first device gets 1, the second 2.
  DEVINST Insert(Device device) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (devices_[i]->instance_id == device.instance_id && devices_[i]->path == device.path) {
        // Replaces the pointer and leaves the old record untouched, so a caller still holding that
        // one from Find can go on reading it without the lock.
        devices_[i] = std::make_shared<const Device>(std::move(device));
        return static_cast<DEVINST>(i + 1);
      }
    }
    devices_.push_back(std::make_shared<const Device>(std::move(device)));
    return static_cast<DEVINST>(devices_.size());
  }

  std::shared_ptr<const Device> Find(DEVINST number) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers start at 1, so 0 has to be refused before the subtraction below.
    if (number == 0 || number > devices_.size())
      return nullptr;
    return devices_[number - 1];
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Device>> devices_;
};

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Copies a text with its terminator, or tells the size it needs.
BOOL CopyText(const std::string& text, LPSTR buffer, DWORD size, PDWORD required_size) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  // Reported on success as well as on failure, so a call with a null buffer serves as a size
  // query. "USB\1-1" has 7 characters and needs 8 bytes. Nothing is copied when the buffer is too
  // small.
  if (required_size != nullptr)
    *required_size = needed;
  if (buffer == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), needed);
  return TRUE;
}

// Sets the last error itself, so callers only have to return FALSE on a null result.
std::shared_ptr<DeviceInfoSet> SetOf(HDEVINFO set) {
  auto object = platform::LookupHandleAs<DeviceInfoSet>(set);
  if (!object)
    SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Checks the handle, then the caller's structure, then the number, and sets the last error for
// whichever fails first. The record comes from the process-wide table by DevInst.
std::shared_ptr<const Device> DeviceOf(HDEVINFO set, PSP_DEVINFO_DATA data) {
  auto object = SetOf(set);
  if (!object)
    return nullptr;
  // The caller must fill in cbSize before the call; a structure that was never initialised is
  // turned away here.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto device = DevnodeTable::Instance().Find(data->DevInst);
  if (!device)
    SetLastError(ERROR_INVALID_PARAMETER);
  return device;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR enumerator, HANDLE /*window*/,
                              DWORD flags) {
  // A class filter is refused instead of ignored, so that a caller never takes the full list for a
  // filtered one.
  if (class_guid != nullptr || (flags & DIGCF_PRESENT) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A null enumerator and an empty one both mean no filter. Both sides are upper-cased, so "usb"
  // selects "USB\1-1" by the part before the backslash.
  const std::string wanted = enumerator != nullptr ? Upper(enumerator) : std::string();
  auto set = std::make_shared<DeviceInfoSet>();
  for (Device& device : platform::devices::EnumeratePresentDevices()) {
    if (!wanted.empty() &&
        Upper(device.instance_id.substr(0, device.instance_id.find('\\'))) != wanted)
      continue;
    set->members.push_back(DevnodeTable::Instance().Insert(std::move(device)));
  }
  // InsertHandle reports failure as null, while callers of this function test for
  // INVALID_HANDLE_VALUE.
  HANDLE handle = platform::InsertHandle(set);
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // Makes sure the handle really is a device information set, so that this call cannot close a
  // handle of another kind.
  if (!SetOf(set))
    return FALSE;
  return CloseHandle(set);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
  auto object = SetOf(set);
  if (!object)
    return FALSE;
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Callers count up from 0 until this error ends the loop.
  if (index >= object->members.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->DevInst = object->members[index];
  // Find cannot return null here: each member came from Insert, and the table drops no entries.
  data->ClassGuid = DevnodeTable::Instance().Find(data->DevInst)->class_guid;
  data->Reserved = 0;
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property,
                                       PDWORD value_type, BYTE* buffer, DWORD size,
                                       PDWORD required_size) {
  auto device = DeviceOf(set, data);
  if (!device)
    return FALSE;
  const std::string* text = nullptr;
  DWORD type = kRegSz;
  switch (property) {
    case SPDRP_DEVICEDESC:
      text = &device->description;
      break;
    case SPDRP_HARDWAREID:
      text = &device->hardware_id;
      type = kRegMultiSz;
      break;
    case SPDRP_CLASS:
      text = &device->class_name;
      break;
    case SPDRP_MFG:
      text = &device->manufacturer;
      break;
    case SPDRP_FRIENDLYNAME:  // sysfs names no device by a friendly name of its own
      text = &kNoText;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // A property the device lacks fails before the size and type are written, so those outputs keep
  // their old values.
  if (text->empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // A multi-string ends with a second terminator.
  const DWORD needed = static_cast<DWORD>(text->size() + (type == kRegMultiSz ? 2 : 1));
  // Size and type are written before the buffer is checked, so a first call without a buffer
  // learns both. A hardware id of 10 characters needs 12 bytes, a plain text of that length 11.
  if (required_size != nullptr)
    *required_size = needed;
  if (value_type != nullptr)
    *value_type = type;
  if (buffer == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text->data(), text->size());
  // Writes the one or two terminators, since the copy above leaves them out.
  std::memset(buffer + text->size(), 0, needed - text->size());
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA data, LPSTR buffer, DWORD size,
                                 PDWORD required_size) {
  auto device = DeviceOf(set, data);
  if (!device)
    return FALSE;
  return CopyText(device->instance_id, buffer, size, required_size);
}

BOOL SetupDiGetClassDescriptionA(const GUID* class_guid, LPSTR buffer, DWORD size,
                                 PDWORD required_size) {
  const platform::devices::ClassInfo* info =
      class_guid != nullptr ? platform::devices::ClassOfGuid(*class_guid) : nullptr;
  // A null GUID pointer ends here too, with the same error as an unknown class.
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_CLASS);
    return FALSE;
  }
  return CopyText(info->description, buffer, size, required_size);
}

// Reads the state from sysfs at each call, while the device record stays as it was listed. The
// outputs are written only on success, and errors come back as the result, not through the last
// error.
CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST number, ULONG /*flags*/) {
  if (status == nullptr || problem == nullptr)
    return CR_INVALID_POINTER;
  auto device = DevnodeTable::Instance().Find(number);
  if (!device)
    return CR_INVALID_DEVNODE;
  platform::devices::DeviceState state;
  CONFIGRET result =
      platform::devices::QueryState(*device, platform::devices::ModuleAliases::Installed(), state);
  if (result != CR_SUCCESS)
    return result;
  *status = state.status;
  *problem = state.problem;
  return CR_SUCCESS;
}

// Excludes the terminator, so a caller must add 1 before passing the length to CM_Get_Device_IDA.
CONFIGRET CM_Get_Device_ID_Size(ULONG* length, DEVINST number, ULONG /*flags*/) {
  if (length == nullptr)
    return CR_INVALID_POINTER;
  auto device = DevnodeTable::Instance().Find(number);
  if (!device)
    return CR_INVALID_DEVNODE;
  *length = static_cast<ULONG>(device->instance_id.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST number, LPSTR buffer, ULONG length, ULONG /*flags*/) {
  if (buffer == nullptr)
    return CR_INVALID_POINTER;
  auto device = DevnodeTable::Instance().Find(number);
  if (!device)
    return CR_INVALID_DEVNODE;
  // Here the length includes the terminator: an id of 7 characters needs 8. Nothing is written
  // when it is too small.
  if (length < device->instance_id.size() + 1)
    return CR_BUFFER_SMALL;
  std::memcpy(buffer, device->instance_id.c_str(), device->instance_id.size() + 1);
  return CR_SUCCESS;
}
