/*
 * Makes key pairs, signs messages and checks detached signatures with libsodium, with keys and
 * signatures passed as hex text. Making keys, signing and verifying first need the library to be
 * ready; keys and signatures that come in are decoded to an exact length before use. Failure shows
 * as false or as an empty signature.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <vector>

namespace novrel {
namespace {

bool Ready() {
  // The static runs the initialisation once, even with several threads. sodium_init gives 1 when
  // the library was already set up, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' ||
                           text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Exactly `size` bytes from hex text, else false.
bool FromHex(std::string_view hex, std::vector<unsigned char>& out, std::size_t size) {
  // Keys and signatures kept in files end in a newline, which must not count towards the length.
  hex = Trim(hex);
  if (hex.size() != size * 2)
    return false;
  out.assign(size, 0);
  std::size_t written = 0;
  return sodium_hex2bin(out.data(), size, hex.data(), hex.size(), nullptr, &written, nullptr) ==
             0 &&
         written == size;
}

std::string ToHex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex also writes a terminating zero, so the buffer has one byte more, dropped again
  // below.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

}  // namespace

bool MakeKeyPair(KeyPair& out) {
  if (!Ready())
    return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_keypair(pk, sk) != 0)
    return false;
  out.public_hex = ToHex(pk, sizeof pk);
  out.secret_hex = ToHex(sk, sizeof sk);
  sodium_memzero(sk, sizeof sk);
  return true;
}

std::string Sign(std::string_view message, std::string_view secret_hex) {
  std::vector<unsigned char> sk;
  if (!Ready() || !FromHex(secret_hex, sk, crypto_sign_SECRETKEYBYTES))
    return {};
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return ToHex(sig, sizeof sig);
}

// Checks the form only: 64 hex digits, with whitespace allowed around them.
bool IsPublicKey(std::string_view public_hex) {
  std::vector<unsigned char> pk;
  return FromHex(public_hex, pk, crypto_sign_PUBLICKEYBYTES);
}

bool Verify(std::string_view message, std::string_view signature_hex, std::string_view public_hex) {
  std::vector<unsigned char> pk, sig;
  if (!Ready() || !FromHex(public_hex, pk, crypto_sign_PUBLICKEYBYTES) ||
      !FromHex(signature_hex, sig, crypto_sign_BYTES))
    return false;
  return crypto_sign_verify_detached(sig.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), pk.data()) == 0;
}

}  // namespace novrel
