// The machine root of a fuzz target process, made before any input runs (before main, so that
// libraries that read WENDREL_MACHINE when they load see it) and removed at its end.
#include <stdlib.h>

#include <fstream>
#include <system_error>

#include "fuzz_target.h"

namespace wendrel::fuzz {
namespace {

class TemporaryRoot {
 public:
  TemporaryRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendrel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      abort();  // no root of its own: never run on the machine's real one
    path_ = pattern;
    setenv("WENDREL_MACHINE", path_.c_str(), 1);
  }
  ~TemporaryRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TemporaryRoot& Root() {
  static TemporaryRoot root;
  return root;
}

[[maybe_unused]] const bool kRootMade = (Root(), true);

}  // namespace

const std::filesystem::path& MachineRoot() {
  return Root().path();
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    abort();
}

std::wstring WideFromBytes(std::string_view bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes)
    text.push_back(static_cast<wchar_t>(c));
  return text;
}

}  // namespace wendrel::fuzz
