// The device backend: a real optical drive through the Linux CD-ROM and block ioctls. Reads go
// to the device unbuffered; a failed read is asked again through SG_IO for its sense data, which
// tells copy-protection refusals from other read errors.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "drives.h"
#include "lock_count.h"
#include "platform/error.h"
#include "platform/owned_fd.h"

namespace platform::optical::detail {
namespace {

// Serves one open descriptor of an optical drive. State queries ask the kernel on each call and
// cache nothing, so a disc change shows at the next call. Reads go through pread, and only an EIO
// leads to the extra SCSI command that looks for a copy-protection cause. Removal locks pass
// through HandleLocks, which calls back into the descriptor only for the first and last lock of
// the process on that device. OpenDrive chooses between this backend and the image one.
constexpr unsigned kSectorSize = 2048;
constexpr unsigned kSenseTimeoutMs = 20000;

// One READ(10) of a single sector; the copy-protection error its sense data names, else 0.
DWORD CopyProtectionOfRead(int fd, std::uint64_t offset) {
  // Rounds down to the sector that holds the offset: 65536 / 2048 gives sector 32.
  std::uint32_t lba = static_cast<std::uint32_t>(offset / kSectorSize);
  // The sector number goes in big-endian order, so sector 32 becomes 0, 0, 0, 32. The 1 near the
  // end is the count of sectors to transfer.
  unsigned char cdb[10] = {0x28,
                           0,
                           static_cast<unsigned char>(lba >> 24),
                           static_cast<unsigned char>(lba >> 16),
                           static_cast<unsigned char>(lba >> 8),
                           static_cast<unsigned char>(lba),
                           0,
                           0,
                           1,
                           0};
  unsigned char data[kSectorSize];
  unsigned char sense[32] = {};
  sg_io_hdr_t io;
  std::memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cdb;
  io.cmdp = cdb;
  io.dxfer_len = sizeof data;
  io.dxferp = data;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = kSenseTimeoutMs;
  // Fewer than three sense bytes cannot hold a key in either format. Returning 0 lets the caller
  // keep the error it already has.
  if (::ioctl(fd, SG_IO, &io) != 0 || io.sb_len_wr < 3)
    return 0;
  BYTE key = 0, asc = 0, ascq = 0;
  // The mask removes the top bit, which is not part of the response code. Fixed format has its
  // last needed byte at index 13, hence the 14 below; a shorter one leaves the key at 0 and yields
  // no protection error.
  if ((sense[0] & 0x7F) >= 0x72) {  // descriptor format
    key = sense[1] & 0x0F;
    asc = sense[2];
    ascq = io.sb_len_wr > 3 ? sense[3] : 0;
  } else if (io.sb_len_wr >= 14) {  // fixed format
    key = sense[2] & 0x0F;
    asc = sense[12];
    ascq = sense[13];
  }
  return CopyProtectionErrorOfSense(key, asc, ascq);
}

class DeviceDrive final : public Drive {
 public:
  // The callback captures this, so the object must stay where it was built. The device path is the
  // key under which handles of the same drive share a count.
  DeviceDrive(OwnedFd fd, std::string device)
      : fd_(std::move(fd)), locks_(std::move(device), [this](bool prevent) {
          return ::ioctl(fd_.get(), CDROM_LOCKDOOR, prevent ? 1 : 0) == 0;
        }) {}

  TrayState Tray() override {
    switch (::ioctl(fd_.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT)) {
      case CDS_NO_DISC:
        return TrayState::kNoDisc;
      case CDS_TRAY_OPEN:
        return TrayState::kTrayOpen;
      case CDS_DRIVE_NOT_READY:
        return TrayState::kNotReady;
      case CDS_DISC_OK:
        return TrayState::kDiscOk;
      // Also taken when the ioctl fails and returns -1.
      default:
        return TrayState::kNoInfo;
    }
  }

  DiscKind Disc() override {
    switch (::ioctl(fd_.get(), CDROM_DISC_STATUS, 0)) {
      case CDS_AUDIO:
        return DiscKind::kAudio;
      case CDS_DATA_1:
      case CDS_DATA_2:
      case CDS_XA_2_1:
      case CDS_XA_2_2:
        return DiscKind::kData;
      case CDS_MIXED:
        return DiscKind::kMixed;
      case CDS_NO_DISC:
        return DiscKind::kNone;
      default:
        return DiscKind::kNoInfo;
    }
  }

  std::uint64_t MediumSize() override {
    // The block layer keeps the size of the last medium; only a drive with a disc has one.
    if (Tray() != TrayState::kDiscOk)
      return 0;
    std::uint64_t bytes = 0;
    if (::ioctl(fd_.get(), BLKGETSIZE64, &bytes) != 0)
      return 0;
    return bytes;
  }

  bool SetRemovalLock(bool prevent) override { return locks_.Set(prevent); }
  int HeldLocks() const override { return locks_.Held(); }

  bool Eject() override { return ::ioctl(fd_.get(), CDROMEJECT, 0) == 0; }

  DWORD ReadAt(std::uint64_t offset, void* buffer, DWORD bytes, DWORD* error) override {
    ssize_t got = ::pread(fd_.get(), buffer, bytes, static_cast<off_t>(offset));
    if (got > 0)
      return static_cast<DWORD>(got);
    // errno is saved first because the SG_IO request below may overwrite it. Zero bytes read is
    // the end of the medium and leaves err at 0.
    int err = got < 0 ? errno : 0;
    DWORD code = got == 0 ? ERROR_HANDLE_EOF : Win32ErrorFromErrno(err);
    if (err == EIO) {
      if (DWORD protection = CopyProtectionOfRead(fd_.get(), offset); protection != 0)
        code = protection;
    }
    if (error)
      *error = code;
    return 0;
  }

 private:
  // Declared before locks_ and so destroyed after it: the destructor of locks_ may still need the
  // open descriptor to unlock the door.
  OwnedFd fd_;
  HandleLocks locks_;
};

}  // namespace

std::unique_ptr<Drive> OpenDeviceDrive(const DriveEntry& entry, DWORD* error) {
  // O_NONBLOCK lets the open succeed without a disc in the drive. O_DIRECT is why callers must
  // pass aligned buffers, offsets and sizes.
  int fd = ::open(entry.device.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    if (error)
      *error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  return std::make_unique<DeviceDrive>(OwnedFd(fd), entry.device);
}

}  // namespace platform::optical::detail

namespace platform::optical {

// A medium in the entry marks an image drive; without one, the entry's device path is opened.
std::unique_ptr<Drive> OpenDrive(const DriveEntry& entry, DWORD* error) {
  return entry.medium ? detail::OpenImageDrive(entry, error)
                      : detail::OpenDeviceDrive(entry, error);
}

}  // namespace platform::optical
