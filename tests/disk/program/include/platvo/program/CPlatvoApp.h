// The disk test program: settings switch, dialog, command line, the test handler's pipe.
#pragma once

#include "platvo/program/Environment.h"

namespace platvo::program {

class CPlatvoApp {
 public:
  explicit CPlatvoApp(PlatvoEnvironment environment) : m_env(std::move(environment)) {}
  // Runs the program to its end (a QApplication must exist); the exit code.
  int InitInstance();

 private:
  PlatvoEnvironment m_env;
};

}  // namespace platvo::program
