// Detached Ed25519 signatures of update descriptions. Keys and signatures travel as
// hexadecimal text: the public key in the updater's registry value, the signature in the
// description's ".sig" file beside it on the server.
#pragma once

#include <string>
#include <string_view>

namespace novrel {

// The registry key and value that hold the public key set at installation.
inline constexpr const char* kKeyRegistryPath = "SOFTWARE\\Norvane\\Novrel";
inline constexpr const char* kKeyRegistryValue = "UpdatePublicKey";
inline constexpr const char* kSignatureSuffix = ".sig";

struct KeyPair {
  std::string public_hex;
  std::string secret_hex;
};

bool MakeKeyPair(KeyPair& out);
// The signature of `message` as hex text; empty when the secret key is not valid.
std::string Sign(std::string_view message, std::string_view secret_hex);
// Whether the hex text is a public key at all (surrounding white space ignored).
bool IsPublicKey(std::string_view public_hex);
// True only for a well-formed key and signature that match the message. Surrounding white
// space of the hex texts is ignored.
bool Verify(std::string_view message, std::string_view signature_hex, std::string_view public_hex);

}  // namespace novrel
