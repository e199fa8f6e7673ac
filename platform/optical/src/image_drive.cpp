// The image backend: a medium that is a file, with the drive states and faulty blocks its
// script names. The file is read with ordinary reads (image files may live where unbuffered
// reads are not offered).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "drives.h"
#include "lock_count.h"
#include "platform/error.h"
#include "platform/owned_fd.h"

namespace platform::optical::detail {
namespace {

class ImageDrive final : public Drive {
 public:
  ImageDrive(std::shared_ptr<ImageMedium> medium, OwnedFd fd, std::string key)
      : medium_(std::move(medium)),
        fd_(std::move(fd)),
        locks_(std::move(key), [this](bool prevent) {
          medium_->SetLocked(prevent);
          return true;
        }) {}

  TrayState Tray() override { return medium_->Script().tray; }

  DiscKind Disc() override {
    ImageScript script = medium_->Script();
    if (script.tray != TrayState::kDiscOk)
      return DiscKind::kNone;
    return script.audio ? DiscKind::kAudio : DiscKind::kData;
  }

  std::uint64_t MediumSize() override {
    if (Tray() != TrayState::kDiscOk)
      return 0;
    off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }

  bool SetRemovalLock(bool prevent) override { return locks_.Set(prevent); }
  int HeldLocks() const override { return locks_.Held(); }

  bool Eject() override {
    if (medium_->Locked())
      return false;
    medium_->CountEject();
    medium_->SetTray(TrayState::kTrayOpen);
    return true;
  }

  DWORD ReadAt(std::uint64_t offset, void* buffer, DWORD bytes, DWORD* error) override {
    ImageScript script = medium_->Script();
    auto fail = [&](DWORD code) -> DWORD {
      if (error)
        *error = code;
      return 0;
    };
    if (script.tray != TrayState::kDiscOk)
      return fail(ERROR_NOT_READY);
    medium_->CountRead();
    // An audio disc has no data sectors: every read fails with the I/O error a drive gives.
    if (script.audio)
      return fail(ERROR_GEN_FAILURE);
    std::uint64_t block = offset / kBlockSize;
    if (script.protected_blocks.count(block) != 0)
      return fail(kCssScrambledSector);
    if (script.read_faults.count(block) != 0)
      return fail(ERROR_CRC);
    ssize_t got = ::pread(fd_.get(), buffer, bytes, static_cast<off_t>(offset));
    if (got < 0)
      return fail(Win32ErrorFromErrno(errno));
    if (got == 0)
      return fail(ERROR_HANDLE_EOF);
    if (script.unstable.count(block) != 0) {
      std::lock_guard guard(mutex_);
      if (reads_of_unstable_[block]++ % 2 == 1) {
        auto* bytes_read = static_cast<BYTE*>(buffer);
        for (std::uint64_t at : script.flips) {
          if (at < static_cast<std::uint64_t>(got))
            bytes_read[at] = static_cast<BYTE>(~bytes_read[at]);
        }
        if (script.short_read && static_cast<ssize_t>(*script.short_read) < got)
          got = static_cast<ssize_t>(*script.short_read);
      }
    }
    return static_cast<DWORD>(got);
  }

 private:
  std::shared_ptr<ImageMedium> medium_;
  OwnedFd fd_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, unsigned> reads_of_unstable_;
  // Last, so that its locks are given up while the medium is still there.
  HandleLocks locks_;
};

}  // namespace

std::unique_ptr<Drive> OpenImageDrive(const DriveEntry& entry, DWORD* error) {
  ImageScript script = entry.medium->Script();
  int fd = ::open(script.image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error)
      *error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  return std::make_unique<ImageDrive>(entry.medium, OwnedFd(fd), "image:" + entry.device);
}

}  // namespace platform::optical::detail
