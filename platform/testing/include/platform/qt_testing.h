// One Qt application per test program, on the offscreen platform: register it with
//   ::testing::AddGlobalTestEnvironment(new platform::testing::OffscreenQtEnvironment("name"));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

class QApplication;

namespace platform::testing {

class OffscreenQtEnvironment final : public ::testing::Environment {
 public:
  // `before_application` runs first (process-wide settings that must precede the application).
  // `keep_application`: the application is never destroyed (a library that cannot end before
  // it, such as the web engine, would crash in its destructor).
  explicit OffscreenQtEnvironment(std::string program_name,
                                  std::function<void()> before_application = {},
                                  bool keep_application = false);
  ~OffscreenQtEnvironment() override;
  void SetUp() override;
  void TearDown() override;

 private:
  std::string m_name;
  std::function<void()> m_before;
  bool m_keep = false;
  std::unique_ptr<QApplication> m_application;
};

}  // namespace platform::testing
