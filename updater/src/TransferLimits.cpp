/*
 * Reads the file size limit and the two timeouts from the machine's registry, over built-in
 * defaults. A key that cannot be opened, or a value that is absent, leaves the defaults in place.
 * A value that is present but not a number in its range fails the whole read, with a message
 * naming it.
 */
#include "updater/TransferLimits.h"

#include "platform/registry.h"
#include "updater/signature.h"

namespace novrel {

namespace {

// False only for a value that is there and cannot be taken; a missing one keeps the default.
bool ReadBounded(const platform::registry::Key& key, const char* name, DWORD low, DWORD high,
                 DWORD& value, std::string& error) {
  DWORD type = 0, size = 0;
  if (key.QueryValueType(name, type, size) != ERROR_SUCCESS)
    return true;
  DWORD read = 0;
  if (key.GetDword(name, read) != ERROR_SUCCESS || read < low || read > high) {
    error = std::string("the setting ") + name + " must be a number from " + std::to_string(low) +
            " to " + std::to_string(high);
    return false;
  }
  value = read;
  return true;
}

}  // namespace

bool ReadTransferLimits(TransferLimits& out, std::string& error) {
  using platform::registry::Key;
  out = TransferLimits();
  Key root, key;
  if (Key::OpenRoot(platform::registry::Root::LocalMachine, root) != ERROR_SUCCESS ||
      root.Open(kKeyRegistryPath, KEY_READ, key) != ERROR_SUCCESS) {
    return true;
  }
  // The defaults are turned into the registry's units first, so a setting that is absent passes
  // through the same conversion back as one that was read.
  DWORD megabytes = static_cast<DWORD>(out.max_file_bytes >> 20);
  DWORD check = static_cast<DWORD>(out.check_timeout_ms / 1000);
  DWORD download = static_cast<DWORD>(out.download_timeout_ms / 1000);
  if (!ReadBounded(key, kMaxFileMegabytesValue, 1, 2047, megabytes, error) ||
      !ReadBounded(key, kCheckTimeoutValue, 1, 3600, check, error) ||
      !ReadBounded(key, kDownloadTimeoutValue, 1, 86400, download, error)) {
    return false;
  }
  out.max_file_bytes = std::uint64_t{megabytes} << 20;
  // A size within the accepted range but above this ceiling is lowered to it, not refused.
  if (out.max_file_bytes > kMaxFileBytes)
    out.max_file_bytes = kMaxFileBytes;
  out.check_timeout_ms = static_cast<long>(check) * 1000;
  out.download_timeout_ms = static_cast<long>(download) * 1000;
  return true;
}

}  // namespace novrel
