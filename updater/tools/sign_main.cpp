// novrel-sign keygen SECRET_FILE    writes a new secret key (mode 0600), prints the public key
// novrel-sign sign SECRET_FILE FILE writes FILE.sig, the signature the updater checks
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/signature.h"

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  // Binary mode keeps the bytes as they are, since the signature covers them exactly.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Created new, never over an existing file or through a link.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  // A short write counts as failure. The close comes first in the return so that the descriptor is
  // released either way, and its own error is reported too.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

int Usage() {
  std::fputs("usage: novrel-sign keygen SECRET_FILE\n       novrel-sign sign SECRET_FILE FILE\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "keygen") {
    novrel::KeyPair pair;
    // An existing SECRET_FILE makes this fail, so a key already there is not overwritten. The 0600
    // mode applies from creation on.
    if (!novrel::MakeKeyPair(pair) || !WriteNewFile(argv[2], pair.secret_hex + "\n", 0600)) {
      std::fprintf(stderr, "novrel-sign: cannot write the new key to %s\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", pair.public_hex.c_str());
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "sign") {
    std::string secret, message;
    if (!ReadFile(argv[2], secret) || !ReadFile(argv[3], message)) {
      std::fprintf(stderr, "novrel-sign: cannot read %s or %s\n", argv[2], argv[3]);
      return 1;
    }
    // The newline that keygen puts after the key is trimmed when the hex is decoded.
    std::string signature = novrel::Sign(message, secret);
    std::string target = std::string(argv[3]) + novrel::kSignatureSuffix;
    // WriteNewFile refuses a path that exists, so the earlier signature must go first for a file
    // to be signed again. If signing then fails, no old signature is left beside the file.
    unlink(target.c_str());
    if (signature.empty() || !WriteNewFile(target, signature + "\n", 0644)) {
      std::fprintf(stderr, "novrel-sign: cannot sign %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  return Usage();
}
