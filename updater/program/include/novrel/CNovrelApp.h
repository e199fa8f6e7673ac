// The updater program: tracing, the single-instance test, the command line, the one action it
// asks for, and the exit code.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace novrel {

inline constexpr int kExitCurrent = 0;
inline constexpr int kExitNewer = 10;
inline constexpr int kExitError = 20;
inline constexpr int kExitNotOpened = 100;

class CNovrelApp {
 public:
  CNovrelApp() = default;
  ~CNovrelApp();
  CNovrelApp(const CNovrelApp&) = delete;
  CNovrelApp& operator=(const CNovrelApp&) = delete;

  // `arguments` without the program name; the program folder must be set (Program().folder).
  bool InitInstance(const std::vector<std::string>& arguments);
  int ExitInstance() const { return m_nExitCode; }
  bool IsAlreadyRunning(const char* par_Application);

 private:
  // Says once, on standard error and in the trace, why the action was refused.
  static void SayRefusal();

  int m_nExitCode = 0;
  HANDLE m_hMutex = nullptr;
};

}  // namespace novrel
