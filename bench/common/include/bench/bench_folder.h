// A temporary folder of the benchmark's own for the whole run, removed at exit; as the machine
// root, it keeps what the benchmark makes out of the system's.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wendrel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder named as the process's machine root from its making on.
class BenchMachineRoot : public BenchFolder {
 public:
  BenchMachineRoot() { setenv("WENDREL_MACHINE", path().c_str(), 1); }
};

}  // namespace bench
