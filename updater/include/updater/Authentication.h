// Whether a description comes from the update's publisher: its detached signature checked with
// the public key set at installation.
#pragma once

#include <string>

namespace novrel {

enum class Trust {
  kNoKey,      // no key is set: nothing can be trusted, so no update is applied
  kAuthentic,  // the signature matches
  kRejected,   // a key is set and the signature is missing or does not match
};

// The key under HKEY_LOCAL_MACHINE (kKeyRegistryPath, kKeyRegistryValue); empty when none is set.
std::string InstalledPublicKey();

// `bytes` against the signature text in `signature` (empty when there was none).
Trust CheckSignature(const std::string& bytes, const std::string& signature);

}  // namespace novrel
