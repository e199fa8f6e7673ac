// Sets or removes an environment variable for one test and puts the old value back.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace platform::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str()))
      previous_ = old;
    Set(value);
  }
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Restore() { Set(previous_ ? previous_->c_str() : nullptr); }

  void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace platform::testing
