// One opened optical drive, as the test worker uses it: open by letter, lock, eject, size, disc
// kind and reads from a current position.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/optical.h"

namespace rotavo {

class CODrive {
 public:
  CODrive() = default;
  virtual ~CODrive() = default;
  CODrive(const CODrive&) = delete;
  CODrive& operator=(const CODrive&) = delete;

  // Opens the drive of the entry; true when it could be opened. The device number is the
  // number of its device node ("/dev/sr<N>"), 255 when it has none.
  bool Open(const platform::optical::DriveEntry& entry);
  void Close();
  bool IsOpen() const { return m_pDrive != nullptr; }

  // One media removal lock more (prevent) or fewer; the lock count follows the successes.
  bool Lock(bool prevent);
  bool Eject();
  // 0 when there is no medium or the drive is not ready.
  std::uint64_t GetSize();
  bool IsAudioDisc();
  // From the current position, which advances by the bytes read; 0 on failure with the error
  // in *error.
  DWORD Read(void* buffer, DWORD bytes, DWORD* error);
  bool Seek(std::uint64_t position);

  LONG LockCount() const { return m_lLockCount; }
  DWORD DeviceNumber() const { return m_dwDeviceNumber; }
  platform::optical::Drive* Device() { return m_pDrive.get(); }

 private:
  std::unique_ptr<platform::optical::Drive> m_pDrive;
  LONG m_lLockCount = 0;
  DWORD m_dwDeviceNumber = 255;
  std::uint64_t m_qwPosition = 0;
};

}  // namespace rotavo
