// The graphics test program: start-up, the dialog, the end.
#pragma once

#include "lumbro/program/LumbroEnvironment.h"

namespace lumbro::program {

class CLumbroApp {
 public:
  explicit CLumbroApp(LumbroEnvironment environment) : m_env(std::move(environment)) {}
  // Runs the program to its end (a QApplication must exist); the exit code.
  int InitInstance();

 private:
  LumbroEnvironment m_env;
};

}  // namespace lumbro::program
