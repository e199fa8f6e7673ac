// What the cclib tests share: the emulated Windows version of the test's machine root, small
// files, registry values under HKLM, and child processes started from an argv with their
// standard input and output on pipes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace cclib_test {

// The Windows version the platform shows this machine root ("6.0", "5.0", "4.0").
void SetWindowsVersion(const std::string& version);

void WriteTextFile(const std::filesystem::path& path, const std::string& text);

// HKLM\SOFTWARE\Norvane\Common values.
void SetCommonString(const char* name, const std::string& value);
void SetCommonDword(const char* name, DWORD value);

// A child process with pipes to its standard input and output. The destructor closes the input
// (the helpers end when it closes), then waits a bounded time and kills what is left.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line of the child's output without its line end; false when none came in time.
  bool ReadLine(std::string& line, int timeout_ms);
  void CloseInput();
  // The exit code, or -1 when the child did not end in time (it is killed then).
  int Wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace cclib_test
