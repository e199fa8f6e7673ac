// Optical drives: the list of drives of the machine, and one opened drive with its tray and
// medium state, disc kind, medium size, media removal lock, eject and unbuffered reads. Two
// backends: the drive itself through the Linux CD-ROM and block ioctls, and an image file whose
// drive states are scripted (no medium, tray open, not ready, audio disc, faulty blocks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::optical {

inline constexpr DWORD kBlockSize = 65536;

// Read errors the storage stack reports for protected content (the copy-protection range).
inline constexpr DWORD kCopyProtectionFailure = 0x80030305;
inline constexpr DWORD kCssAuthenticationFailure = 0x80030306;
inline constexpr DWORD kCssKeyNotPresent = 0x80030307;
inline constexpr DWORD kCssKeyNotEstablished = 0x80030308;
inline constexpr DWORD kCssScrambledSector = 0x80030309;
inline constexpr DWORD kCssRegionMismatch = 0x8003030A;
inline constexpr DWORD kResetsExhausted = 0x8003030B;
inline bool IsCopyProtectionError(DWORD error) {
  return error >= kCopyProtectionFailure && error <= kResetsExhausted;
}
// The copy-protection error of a SCSI sense (key, additional code, qualifier); 0 for any other.
DWORD CopyProtectionErrorOfSense(BYTE sense_key, BYTE asc, BYTE ascq);

enum class TrayState { kNoInfo, kNoDisc, kTrayOpen, kNotReady, kDiscOk };
enum class DiscKind { kNoInfo, kNone, kAudio, kData, kMixed };

// One opened drive. Every call is safe from any thread.
class Drive {
 public:
  virtual ~Drive() = default;
  virtual TrayState Tray() = 0;
  virtual DiscKind Disc() = 0;
  // Bytes of the medium; 0 when there is none or the drive is not ready.
  virtual std::uint64_t MediumSize() = 0;
  // One media removal lock held by this handle more (true) or fewer (false). The drive is
  // locked while any handle of the process holds a lock, so users never undo each other's.
  // False when the drive refuses, or when unlocking a handle that holds no lock.
  virtual bool SetRemovalLock(bool prevent) = 0;
  virtual bool Eject() = 0;
  // Reads up to `bytes` from `offset` into `buffer` (aligned to kReadAlignment): the bytes read,
  // 0 at the end of the medium or on failure, with `error` (Win32 code, or one of the
  // copy-protection codes above) set on failure.
  virtual DWORD ReadAt(std::uint64_t offset, void* buffer, DWORD bytes, DWORD* error) = 0;
  // The locks this handle holds.
  virtual int HeldLocks() const = 0;
};

inline constexpr std::size_t kReadAlignment = 4096;

// A buffer for unbuffered reads.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::size_t bytes);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  BYTE* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  BYTE* data_;
  std::size_t size_;
};

// What an image drive does: its medium and the states a test scripts. Shared between the test
// that changes it and the drives opened on it.
struct ImageScript {
  std::filesystem::path image;
  TrayState tray = TrayState::kDiscOk;
  bool audio = false;
  // Block numbers (of kBlockSize bytes) whose reads fail.
  std::set<std::uint64_t> read_faults;
  // Blocks that read differently every second time: the bytes of the block at the flip
  // offsets come back inverted, and with a short read set only that many bytes come back.
  std::set<std::uint64_t> unstable;
  std::set<std::uint64_t> flips = {0, 1024, 2048};
  std::optional<DWORD> short_read;
  // Blocks whose reads fail with a copy-protection error.
  std::set<std::uint64_t> protected_blocks;
};

class ImageMedium {
 public:
  explicit ImageMedium(ImageScript script) : script_(std::move(script)) {}
  ImageScript Script() const;
  void SetTray(TrayState tray);
  void SetScript(ImageScript script);

  // What the drives did to the medium: whether it is locked now, how often it was ejected.
  bool Locked() const;
  int Ejects() const;
  // Reads that reached the medium.
  std::uint64_t Reads() const;
  void SetLocked(bool locked);
  void CountEject();
  void CountRead();

 private:
  mutable std::mutex mutex_;
  ImageScript script_;
  bool locked_ = false;
  int ejects_ = 0;
  std::uint64_t reads_ = 0;
};

// A drive of the machine: the letter the system knows it by and its device path.
struct DriveEntry {
  char letter = ' ';
  std::string device;
  std::shared_ptr<ImageMedium> medium;  // set for an image drive
};

// The real optical drives, /sys/block/sr* (below WENDREL_SYSFS_ROOT when set) in their number
// order; sr<N> gets the letter 'D' + N (drives beyond 'Z' are not listed).
std::vector<DriveEntry> ListMachineDrives();

// One image drive per spec, separated by ';': "path[,tray=open|nodisc|notready][,audio]
// [,readfault=N:N...][,unstable=N:N...][,flip=N:N...][,shortread=N][,protected=N:N...]"
// (flip: byte offsets in an unstable block, below 65536; shortread: 1 to 65535 bytes); letters
// from 'D' on. Nullopt, with
// `error` set, for a spec it cannot read.
std::optional<std::vector<DriveEntry>> ParseImageDrives(std::string_view specs, std::string* error);

// Opens the entry's drive (its image, or the device read-only, non-blocking, unbuffered);
// null with `error` set when that fails.
std::unique_ptr<Drive> OpenDrive(const DriveEntry& entry, DWORD* error);

// The volume name of an ISO 9660 medium (its primary volume descriptor, trailing blanks
// removed); empty when the medium carries none.
std::string ReadVolumeName(Drive& drive);

}  // namespace platform::optical
