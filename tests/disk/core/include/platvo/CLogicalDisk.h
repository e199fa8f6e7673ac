// The drives the disk test can test: the local disks root\cimv2 links to partitions, then the
// other local file systems of the volume list as "special" entries. At most 32 drives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cclib/CCWMIAccess.h"
#include "platform/types.h"
#include "platform/volumes.h"

namespace platvo {

class CLogicalDisk {
 public:
  // Without `no_connection` the entry connects its own CCWMIAccess to root\cimv2.
  explicit CLogicalDisk(bool no_connection = false);
  virtual ~CLogicalDisk();

  // Reads the properties in order and stops at the first failing call with its HRESULT.
  HRESULT ReadAll();
  HRESULT SetDriveAndPartition();

  std::string m_szPartitionPath;    // Antecedent of the link
  std::string m_szLogicalDiskPath;  // Dependent of the link
  std::string m_szDeviceID;         // the mount folder
  std::string m_szModel;
  std::string m_szMedia = "Unknown";
  ULONGLONG m_qwSize = ~0ull;
  ULONGLONG m_qwFreeSpace = ~0ull;
  LONG m_lPhysicalDisk = -1, m_lPartition = -1, m_lMediaType = -1, m_lDriveType = -1;
  LONG m_lSCSIBus = -1, m_lSCSILogicalUnit = -1, m_lSCSIPort = -1, m_lSCSITargetID = -1;
  char m_cLetter = 0;  // of the machine's drive letter map, 0 when it has none

 private:
  HRESULT ReadValue(const std::string& path, const char* name, VARIANT* out);
  HRESULT ReadText(const std::string& path, const char* name, std::string* out);
  HRESULT ReadNumber(const std::string& path, const char* name, LONG* out);
  HRESULT ReadBytes(const std::string& path, const char* name, ULONGLONG* out);
  std::unique_ptr<CCWMIAccess> m_pWmi;
};

class CLogicalDiskFactory {
 public:
  static constexpr std::size_t kMaxDrives = 32;

  // Reads the list at once (ReadInformation); `write_log` writes the drive section of
  // "ComLineLog.log".
  explicit CLogicalDiskFactory(
      bool write_log = true,
      platform::volumes::Roots roots = platform::volumes::Roots::FromEnvironment());
  virtual ~CLogicalDiskFactory() = default;

  // 0, or the first failing WMI HRESULT (the list then holds the special entries only).
  HRESULT ReadInformation();
  bool Succeeded() const { return m_bSuccess; }
  int Count() const { return static_cast<int>(m_drives.size()); }
  CLogicalDisk* Disk(int index) const { return m_drives.at(static_cast<std::size_t>(index)).get(); }

 private:
  bool m_bWriteLog;
  platform::volumes::Roots m_roots;
  bool m_bSuccess = false;
  std::vector<std::unique_ptr<CLogicalDisk>> m_drives;
};

// Adds the local file systems not in `drives` yet (by mount folder) as special entries, up to
// `capacity`; read-only file systems cannot be tested and are left out. 0.
HRESULT volumePointLookup(std::vector<std::unique_ptr<CLogicalDisk>>& drives, std::size_t capacity,
                          const std::vector<platform::volumes::Volume>& volumes);

// The drive section of "ComLineLog.log" for drive `index` (from 0): the file is begun anew for
// drive 0, appended to for the others.
std::string DriveSection(int index, const CLogicalDisk& disk);
void WriteDriveSection(int index, const CLogicalDisk& disk);

// The line that frames the sections of "ComLineLog.log".
inline constexpr const char* kComLineLogStars =
    "******************************************************************";

// The path of "ComLineLog.log" in the log folder.
std::string ComLineLogPath();

}  // namespace platvo
