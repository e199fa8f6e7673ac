/*
 * Reads the public key from the machine's registry and checks signatures against it, telling a
 * missing key from a signature that does not match.
 */
#include "updater/Authentication.h"

#include "platform/registry.h"
#include "updater/signature.h"

namespace novrel {

std::string InstalledPublicKey() {
  using platform::registry::Key;
  Key root, key;
  std::string text;
  // Stops at the first failing step; each failure gives the empty text that CheckSignature reports
  // as kNoKey.
  if (Key::OpenRoot(platform::registry::Root::LocalMachine, root) != ERROR_SUCCESS ||
      root.Open(kKeyRegistryPath, KEY_READ, key) != ERROR_SUCCESS ||
      key.GetString(kKeyRegistryValue, text) != ERROR_SUCCESS) {
    return {};
  }
  return text;
}

Trust CheckSignature(const std::string& bytes, const std::string& signature) {
  std::string key = InstalledPublicKey();
  if (key.empty())
    return Trust::kNoKey;
  return Verify(bytes, signature, key) ? Trust::kAuthentic : Trust::kRejected;
}

}  // namespace novrel
