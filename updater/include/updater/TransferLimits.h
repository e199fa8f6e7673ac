// The bounds of every transfer from the update server, so that no server (nor anyone between it
// and us) can fill the disk or keep the updater, and with it its single-instance lock, for ever.
// Each may be set as a REG_DWORD beside the public key.
#pragma once

#include <cstdint>
#include <string>

namespace novrel {

// Value names under kKeyRegistryPath.
inline constexpr const char* kMaxFileMegabytesValue = "MaxFileMegabytes";
inline constexpr const char* kCheckTimeoutValue = "CheckTimeoutSeconds";
inline constexpr const char* kDownloadTimeoutValue = "DownloadTimeoutSeconds";

// A file must stay below 2 GiB.
inline constexpr std::uint64_t kMaxFileBytes = (std::uint64_t{1} << 31) - 1;

struct TransferLimits {
  // An entry without its own Size may bring this many bytes.
  std::uint64_t max_file_bytes = std::uint64_t{256} << 20;
  // The description and its signature together, from the first byte asked to the last received.
  long check_timeout_ms = 30 * 1000;
  // One entry's file.
  long download_timeout_ms = 900 * 1000;
};

// The limits as set; false, with `error`, when a value is set that cannot be taken (of another
// type, or out of its range: 1 to 2047 MiB, 1 to 3600 and 1 to 86400 seconds).
bool ReadTransferLimits(TransferLimits& out, std::string& error);

}  // namespace novrel
