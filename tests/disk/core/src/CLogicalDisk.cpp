// The drive list: root\cimv2's partition-to-logical-disk links, then the volume list.
#include "platvo/CLogicalDisk.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cclib/CCStringConversion.h"
#include "platform/com/ptr.h"
#include "toolclient/ToolPaths.h"

namespace platvo {
namespace {

// Builds the drive list in two passes. CLogicalDiskFactory walks the WMI links from partitions to
// logical disks and has a CLogicalDisk fill itself through ReadAll for each link;
// volumePointLookup then adds writable volumes that are not listed yet. Both passes use the same
// volume snapshot and size limit. The read helpers are layered: ReadValue fetches a VARIANT, and
// the others turn it into text or a number. With logging on, a first-pass drive is written to the
// log just before it joins the list, so its index is the list size at that moment.
std::string VariantText(const VARIANT& v) {
  if (v.vt == VT_BSTR && v.bstrVal) {
    CCStringConversion text(v.bstrVal);
    return text.Convert2A();
  }
  return {};
}

// Widens the integer types to one signed 64-bit value. On false, `*out` is untouched, which is how
// callers keep their old value for a null or unsuitable property.
bool VariantNumber(const VARIANT& v, LONGLONG* out) {
  switch (v.vt) {
    case VT_I4:
      *out = v.lVal;
      return true;
    case VT_UI4:
      *out = v.ulVal;
      return true;
    case VT_I2:
      *out = v.iVal;
      return true;
    case VT_UI2:
      *out = v.uiVal;
      return true;
    case VT_UI1:
      *out = v.bVal;
      return true;
    case VT_I8:
      *out = v.llVal;
      return true;
    // Values above the signed range keep their bits here, and ReadBytes casts them back to the
    // same unsigned number.
    case VT_UI8:
      *out = static_cast<LONGLONG>(v.ullVal);
      return true;
    case VT_BSTR: {
      // 64-bit numbers come as text.
      std::string text = VariantText(v).substr(0, 64);
      char* end = nullptr;
      unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      // The whole text has to be a number: "1024" is taken, while "" and "1024 KB" are refused.
      if (text.empty() || *end != '\0')
        return false;
      *out = static_cast<LONGLONG>(n);
      return true;
    }
    default:
      return false;
  }
}

// The number after `marker` in a text such as "Disk #12, Partition #1".
LONG NumberAfter(const std::string& text, const char* marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos)
    return -1;
  return std::atol(text.c_str() + at + std::char_traits<char>::length(marker));
}

}  // namespace

CLogicalDisk::CLogicalDisk(bool no_connection) {
  if (!no_connection) {
    m_pWmi = std::make_unique<CCWMIAccess>();
    m_pWmi->ConnectToNamespace("root\\cimv2", -1, nullptr);
  }
}

CLogicalDisk::~CLogicalDisk() = default;

// GetObject selects the object that GetProperty then reads, so the two calls must stay in this
// order. A disk built without a connection fails here before any WMI call.
HRESULT CLogicalDisk::ReadValue(const std::string& path, const char* name, VARIANT* out) {
  if (!m_pWmi)
    return WBEM_E_NOT_AVAILABLE;
  HRESULT hr = m_pWmi->GetObject(path.c_str());
  if (FAILED(hr))
    return hr;
  return m_pWmi->GetProperty(name, out);
}

// A null value leaves the field as it is.
HRESULT CLogicalDisk::ReadText(const std::string& path, const char* name, std::string* out) {
  platform::com::ComVariant v;
  HRESULT hr = ReadValue(path, name, &v);
  if (SUCCEEDED(hr) && v.vt == VT_BSTR)
    *out = VariantText(v);
  return hr;
}

HRESULT CLogicalDisk::ReadNumber(const std::string& path, const char* name, LONG* out) {
  // The current value goes in first, so a failed or null read writes the same number back. A field
  // of -1 widens to all one bits and narrows to -1 again.
  ULONGLONG value = static_cast<ULONGLONG>(static_cast<LONGLONG>(*out));
  HRESULT hr = ReadBytes(path, name, &value);
  *out = static_cast<LONG>(value);
  return hr;
}

HRESULT CLogicalDisk::ReadBytes(const std::string& path, const char* name, ULONGLONG* out) {
  platform::com::ComVariant v;
  HRESULT hr = ReadValue(path, name, &v);
  LONGLONG value = 0;
  // Success with a null value still returns the WMI result, so a caller cannot tell from `hr` that
  // the field was left alone.
  if (SUCCEEDED(hr) && VariantNumber(v, &value))
    *out = static_cast<ULONGLONG>(value);
  return hr;
}

HRESULT CLogicalDisk::SetDriveAndPartition() {
  std::string id;
  HRESULT hr = ReadText(m_szPartitionPath, "DeviceID", &id);
  if (FAILED(hr))
    return hr;
  // "Disk #12, Partition #1" gives 12 and 1; a marker that is not in the text gives -1.
  m_lPhysicalDisk = NumberAfter(id, "Disk #");
  m_lPartition = NumberAfter(id, "Partition #");
  return S_OK;
}

HRESULT CLogicalDisk::ReadAll() {
  HRESULT hr;
  // The chain stops at the first failure, and fields read before it keep their new values.
  // SetDriveAndPartition has to come before the drive key below, which is built from the disk
  // number it sets.
  if (FAILED(hr = ReadBytes(m_szLogicalDiskPath, "Size", &m_qwSize)) ||
      FAILED(hr = ReadBytes(m_szLogicalDiskPath, "FreeSpace", &m_qwFreeSpace)) ||
      FAILED(hr = ReadNumber(m_szLogicalDiskPath, "MediaType", &m_lMediaType)) ||
      FAILED(hr = ReadNumber(m_szLogicalDiskPath, "DriveType", &m_lDriveType)) ||
      FAILED(hr = ReadText(m_szLogicalDiskPath, "DeviceID", &m_szDeviceID)) ||
      FAILED(hr = SetDriveAndPartition()))
    return hr;
  m_szMedia = m_lMediaType == 11 ? "Removable" : m_lMediaType == 12 ? "Fixed" : "Unknown";
  // The physical drive's key, with its backslashes doubled inside the quotes.
  std::string drive = "Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE" +
                      std::to_string(m_lPhysicalDisk) + "\"";
  // ReadText leaves its target alone on a null value, so the old model is cleared first; otherwise
  // the "unknown" fallback below would not apply.
  m_szModel.clear();
  if (FAILED(hr = ReadText(drive, "Model", &m_szModel)) ||
      FAILED(hr = ReadNumber(drive, "SCSIBus", &m_lSCSIBus)) ||
      FAILED(hr = ReadNumber(drive, "SCSILogicalUnit", &m_lSCSILogicalUnit)) ||
      FAILED(hr = ReadNumber(drive, "SCSIPort", &m_lSCSIPort)) ||
      FAILED(hr = ReadNumber(drive, "SCSITargetId", &m_lSCSITargetID)))
    return hr;
  if (m_szModel.empty())
    m_szModel = "unknown";
  m_szModel = m_szModel.substr(0, 49);
  return S_OK;
}

CLogicalDiskFactory::CLogicalDiskFactory(bool write_log, platform::volumes::Roots roots)
    : m_bWriteLog(write_log), m_roots(std::move(roots)) {
  // Success reflects only the connection and the start of the enumeration. The list can hold
  // volumes even when this is false.
  m_bSuccess = ReadInformation() == 0;
}

HRESULT CLogicalDiskFactory::ReadInformation() {
  m_drives.clear();
  // Taken once, before WMI is asked, because it serves both the letter match in the loop and the
  // second pass after it.
  std::vector<platform::volumes::Volume> volumes = platform::volumes::LocalVolumes(m_roots);
  CCWMIAccess wmi;
  HRESULT hr = wmi.ConnectToNamespace("root\\cimv2", -1, nullptr);
  if (SUCCEEDED(hr))
    hr = wmi.GetClassInstances("Win32_LogicalDiskToPartition");
  // Fixed before the loop, since the loop itself ends on a failed `hr` when the links run out, and
  // that is not an error of the listing.
  HRESULT result = FAILED(hr) ? hr : S_OK;
  while (SUCCEEDED(hr) && m_drives.size() < kMaxDrives) {
    // The disk has its own WMI connection, so the objects it looks up do not go through the
    // accessor that is walking the links.
    auto disk = std::make_unique<CLogicalDisk>();
    platform::com::ComVariant dependent, antecedent;
    wmi.GetProperty("Dependent", &dependent);
    wmi.GetProperty("Antecedent", &antecedent);
    disk->m_szLogicalDiskPath = VariantText(dependent).substr(0, 127);
    disk->m_szPartitionPath = VariantText(antecedent).substr(0, 127);
    HRESULT read = disk->ReadAll();
    // Moves on before the checks below, so that their `continue` cannot meet the same link again.
    // Both paths have to be copied out of the current link by then.
    hr = wmi.GetNextWMIInstanceInEnumerator();
    // Only readable drives of type 3, the local fixed disks, are kept from this pass. A failed
    // read drops that one drive and the walk goes on.
    if (FAILED(read) || disk->m_lDriveType != 3)
      continue;
    if (const platform::volumes::Volume* v =
            platform::volumes::FindVolume(volumes, disk->m_szDeviceID))
      disk->m_cLetter = v->letter;
    if (m_bWriteLog)
      WriteDriveSection(static_cast<int>(m_drives.size()), *disk);
    m_drives.push_back(std::move(disk));
  }
  // Runs even when WMI failed, so that the mounted volumes are still listed.
  volumePointLookup(m_drives, kMaxDrives, volumes);
  return result;
}

HRESULT volumePointLookup(std::vector<std::unique_ptr<CLogicalDisk>>& drives, std::size_t capacity,
                          const std::vector<platform::volumes::Volume>& volumes) {
  // A volume is skipped when its path is already listed, when it is read-only, when the list is
  // full, or when its space cannot be queried. The path comparison covers the first 128
  // characters.
  for (const platform::volumes::Volume& v : volumes) {
    std::string path = v.mount_point.substr(0, 259);
    bool found = false;
    for (const auto& d : drives)
      found = found || d->m_szDeviceID.compare(0, 128, path, 0, 128) == 0;
    if (found || v.read_only || drives.size() >= capacity)
      continue;
    std::optional<platform::volumes::Space> space = platform::volumes::QuerySpace(v.mount_point);
    if (!space)
      continue;
    // Built without a WMI connection, since its fields come from the volume data and the space
    // query.
    auto disk = std::make_unique<CLogicalDisk>(true);
    disk->m_szDeviceID = path;
    disk->m_qwSize = space->total;
    disk->m_qwFreeSpace = space->total_free;
    disk->m_lDriveType = v.device.removable ? 2 : 3;
    // The cut to 24 characters stores "Special MountPoint Locat".
    disk->m_szMedia = std::string("Special MountPoint Location").substr(0, 24);
    // The list names every drive with its model: the system's, "unknown" as for a drive whose
    // model WMI does not give.
    disk->m_szModel = v.device.model.empty() ? "unknown" : v.device.model.substr(0, 49);
    disk->m_cLetter = v.letter;
    drives.push_back(std::move(disk));
  }
  return 0;
}

std::string ComLineLogPath() {
  char folder[4096] = {};
  GetLogfilesDir(folder, sizeof folder);
  return std::string(folder) + "/ComLineLog.log";
}

std::string DriveSection(int index, const CLogicalDisk& d) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  // The title block belongs to index 0 alone, the same index at which WriteDriveSection starts the
  // file anew.
  if (index == 0) {
    line(kComLineLogStars);
    line("\tCommand Line Log and System Hard Drive Information");
    line(kComLineLogStars);
  }
  line(kComLineLogStars);
  line(std::to_string(index) + "\tDrive Properties: " + "   Drive: " + d.m_szDeviceID);
  line(kComLineLogStars);
  line("\tModel: " + d.m_szModel);
  line("\tDrive Letter: " + d.m_szDeviceID);
  // Both divisions round down: 1,610,612,736 bytes print as 1536 MB, and anything below 1,048,576
  // bytes prints as 0 MB.
  line("\tDrive Size: " + std::to_string(d.m_qwSize / 1024 / 1024) + " MB");
  line("\tFree Space: " + std::to_string(d.m_qwFreeSpace / 1024 / 1024) + " MB");
  line("\tDrive Type: " + std::to_string(d.m_lDriveType) +
       (d.m_lDriveType == 3 ? "\tLocal Disk" : "\t!!REMOVABLE DRIVE"));
  line("\tPartition: " + std::to_string(d.m_lPartition));
  line("\tMedia Type: " + std::to_string(d.m_lMediaType));
  line("\tCharacteristic: " + d.m_szMedia);
  line("\tPhysical Drive: " + std::to_string(d.m_lPhysicalDisk));
  line("\tSCSIBus: " + std::to_string(d.m_lSCSIBus));
  line("\tSCSILogicalUnit: " + std::to_string(d.m_lSCSILogicalUnit));
  line("\tSCSIPort: " + std::to_string(d.m_lSCSIPort));
  line("\tSCSITargetID: " + std::to_string(d.m_lSCSITargetID));
  line("");
  return out;
}

void WriteDriveSection(int index, const CLogicalDisk& disk) {
  // Index 0 empties the log and later indexes append, so the sections have to be written in order,
  // beginning with 0.
  std::ofstream out(ComLineLogPath(), index == 0 ? std::ios::trunc : std::ios::app);
  out << DriveSection(index, disk);
}

}  // namespace platvo
