// Files that arrive (downloads, copies into place) are written under a fresh name in their
// target folder, created exclusively and never through a link, and renamed over the final
// name only once they are complete and checked; until then the old file stays as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/owned_fd.h"

struct crypto_hash_sha256_state;

namespace novrel {

// The updater's private download folder in the temporary folder (%TEMP%, else /tmp; a folder of
// the caller's or root's that others write in only under the sticky bit): the newest folder
// "Novrel-<uid>" or "Novrel-<uid>-<random>" that belongs to the caller and is closed to
// everyone else, or else one made now with mode 0700 ("Novrel-<uid>", or a random name where
// that one is taken). An entry of such a name that someone else made is never used and never
// stops the update.
bool PrivateDownloadFolder(std::string& folder, std::string& error);

// Removes what transfers that were ended or killed left in `folder`: the staged files (".NAME.part-N")
// of this program, which no other transfer uses while the single-instance lock is held.
void RemoveStaleParts(const std::string& folder);

// The folder `folder` below `root`, opened component by component without following a link,
// made (mode 0755) where missing. Invalid, with `error`, when `folder` lies outside `root` once
// its ".." are taken, or a component is a link or no folder.
platform::OwnedFd OpenFolderBelow(const std::string& root, const std::string& folder,
                                  std::string& error);
// The same test without making anything: true when `folder` lies below `root` and no component
// that exists is a link or no folder (`opened` then holds it, unless a part is still missing).
bool IsFolderBelow(const std::string& root, const std::string& folder, platform::OwnedFd& opened,
                   std::string& error);

// SHA-256 of the bytes written, as lower-case hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void Update(const char* data, std::size_t size);
  std::string FinishHex();

 private:
  std::unique_ptr<crypto_hash_sha256_state> m_state;
};

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // A new file beside `final_path` (in the same folder), mode `mode`.
  bool Create(const std::string& final_path, mode_t mode, std::string& error);
  // A new file in the open folder `folder` that becomes `name` there.
  bool Create(platform::OwnedFd folder, const std::string& name, mode_t mode, std::string& error);
  bool Write(const char* data, std::size_t size);
  std::uint64_t written() const { return m_written; }
  // The digest of everything written so far (once, before Commit).
  std::string DigestHex() { return m_hash.FinishHex(); }
  // Flushes, closes and renames over the final path.
  bool Commit(std::string& error);
  // Removes the staged file; the final path is untouched.
  void Discard();

 private:
  platform::OwnedFd m_folder;
  platform::OwnedFd m_fd;
  std::string m_staged;
  std::string m_final;
  std::uint64_t m_written = 0;
  Sha256 m_hash;
};

}  // namespace novrel
