// Reading MOF files and resolving namespace pragmas, shared by the compiler and the programs
// that scan MOF files for names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "mof_parser.h"
#include "platform/owned_fd.h"
#include "platform/wmi/lang/mof_tokens.h"

namespace platform::wmi::lang {

// Reads MOF files within a size bound, keeps the running totals of a compile that reads several
// files, and turns include names and namespace texts into full ones. ReadMofFile hands over the
// bytes of one file; MofInputBudget::Tokenize then charges that file to limits on files, repeated
// files, bytes and tokens that are shared by all files given to the same budget. A failed read
// leaves the buffer empty.
MofFileError ReadMofFile(const std::filesystem::path& path, std::string& bytes) {
  bytes.clear();
  // Non-blocking, so that opening a fifo does not wait for a writer.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid())
    return MofFileError::kOpen;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return MofFileError::kRead;
  if (!S_ISREG(st.st_mode))
    return MofFileError::kNotRegular;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxMofFileBytes)
    return MofFileError::kTooLarge;
  // The file may grow while it is read: never more than the bound.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    // The buffer starts one byte larger than the reported size, so a 10-byte file leaves one byte
    // free and the next read returns 0 without growing it. A full buffer means the file grew: it
    // doubles, up to one byte past the bound, and that byte proves the file too large.
    if (have == bytes.size()) {
      if (bytes.size() > kMaxMofFileBytes) {
        bytes.clear();
        return MofFileError::kTooLarge;
      }
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxMofFileBytes + 1));
    }
    ssize_t got = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      bytes.clear();
      return MofFileError::kRead;
    }
    if (got == 0)
      break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kMaxMofFileBytes) {
    bytes.clear();
    return MofFileError::kTooLarge;
  }
  bytes.resize(have);
  return MofFileError::kNone;
}

bool MofInputBudget::Tokenize(const std::string& file, std::uintmax_t fileBytes,
                              std::string_view text, std::vector<MofToken>& out,
                              MofLexError& error) {
  out.clear();
  error = MofLexError{};
  const std::string counted = " (includes counted)";
  if (files_ >= kMaxMofFilesRead) {
    error.beyondBound = true;
    error.reason = "more than " + std::to_string(kMaxMofFilesRead) + " files are read" + counted;
    return false;
  }
  const bool again = !read_.insert(file).second;
  if (again && readAgain_ >= kMaxMofFilesReadAgain) {
    error.beyondBound = true;
    error.reason = "more than " + std::to_string(kMaxMofFilesReadAgain) +
                   " files are read again (each inclusion of a file read before counted)";
    return false;
  }
  readAgain_ += again ? 1 : 0;
  // Written as a subtraction because bytes_ never exceeds the bound, whereas adding a huge
  // fileBytes to it could wrap round.
  if (fileBytes > kMaxMofInputBytes - bytes_) {
    error.beyondBound = true;
    error.reason = "the files read hold more than " + std::to_string(kMaxMofInputBytes) +
                   " bytes" + counted;
    return false;
  }
  ++files_;
  bytes_ += fileBytes;
  // The scanner gets what is left of the token allowance, so its own message would name that
  // remainder; the reason is rewritten below with the full bound.
  if (!TokenizeMof(text, out, error, kMaxMofTokens - tokens_)) {
    if (error.beyondBound) {
      error.reason = "the files read hold more than " + std::to_string(kMaxMofTokens) +
                     " tokens" + counted;
    }
    return false;
  }
  tokens_ += out.size();
  return true;
}

// An absolute name is taken as it is. A relative one is looked for beside the including file first
// and otherwise placed under the current directory, where its existence is not checked.
std::filesystem::path MofIncludePath(const std::filesystem::path& includerFolder,
                                     const std::string& name) {
  std::filesystem::path path(name);
  if (!path.is_relative())
    return path;
  std::error_code ec;
  const std::filesystem::path beside = includerFolder / path;
  return std::filesystem::exists(beside, ec) ? beside : std::filesystem::current_path(ec) / path;
}

bool ResolveMofNamespace(std::string_view current, std::string_view text, std::string& out,
                         std::string* reason) {
  return detail::ResolveNamespace(current, text, out, reason);
}

}  // namespace platform::wmi::lang
