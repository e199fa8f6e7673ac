// The application object of the optical drive test: start-up (tracing, COM, the test id, the
// link to the test handler), the dialog, and the end handshake with the test handler.
#pragma once

#include <string>
#include <vector>

#include "rotavo/program/CRotavoController.h"

namespace rotavo::program {

class CRotavoApp {
 public:
  // The program's test name in WMI and its "Error.log" section.
  static constexpr const char* kTestName = "CdTest";

  // `environment` with what a test puts in; the rest is the real thing.
  explicit CRotavoApp(RotavoEnvironment environment);
  // Runs the dialog modally; the program's exit code.
  int Run();

 private:
  RotavoEnvironment m_Env;
};

// The window title: "%s %s" of the program's FileDescription and ProductVersion; empty when
// its version record has none.
std::string WindowTitle();

}  // namespace rotavo::program
