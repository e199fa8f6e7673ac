/*
 * Wraps one platform drive and keeps the read position itself: Seek() only stores it, and Read()
 * passes it on and advances it by the bytes received. Without an open drive, calls fail or return
 * 0.
 */
#include "rotavo/CODrive.h"

#include <cstdio>

#include "platform/error.h"

namespace rotavo {

bool CODrive::Open(const platform::optical::DriveEntry& entry) {
  Close();
  unsigned number = 0;
  char rest = 0;
  // The extra %c catches trailing characters: "/dev/sr0" converts one item and is accepted,
  // "/dev/sr0x" converts two and leaves the device number unchanged.
  if (std::sscanf(entry.device.c_str(), "/dev/sr%u%c", &number, &rest) == 1)
    m_dwDeviceNumber = number;
  DWORD error = 0;
  m_pDrive = platform::optical::OpenDrive(entry, &error);
  if (!m_pDrive)
    SetLastError(error);
  m_qwPosition = 0;
  return m_pDrive != nullptr;
}

void CODrive::Close() {
  m_pDrive.reset();
  m_lLockCount = 0;
}

bool CODrive::Lock(bool prevent) {
  if (!m_pDrive || !m_pDrive->SetRemovalLock(prevent))
    return false;
  m_lLockCount += prevent ? 1 : -1;
  return true;
}

bool CODrive::Eject() {
  return m_pDrive && m_pDrive->Eject();
}

std::uint64_t CODrive::GetSize() {
  return m_pDrive ? m_pDrive->MediumSize() : 0;
}

bool CODrive::IsAudioDisc() {
  return m_pDrive && m_pDrive->Disc() == platform::optical::DiscKind::kAudio;
}

DWORD CODrive::Read(void* buffer, DWORD bytes, DWORD* error) {
  if (!m_pDrive) {
    *error = ERROR_INVALID_HANDLE;
    return 0;
  }
  DWORD got = m_pDrive->ReadAt(m_qwPosition, buffer, bytes, error);
  m_qwPosition += got;
  return got;
}

bool CODrive::Seek(std::uint64_t position) {
  if (!m_pDrive)
    return false;
  m_qwPosition = position;
  return true;
}

}  // namespace rotavo
