/*
 * Gives a GoogleTest program its QApplication: SetUp chooses the offscreen platform, unless told
 * to keep the present one, and runs an optional hook before creating the application; TearDown
 * destroys it unless it is to be kept.
 */
#include "platform/qt_testing.h"

#include <QApplication>

#include <cstdlib>

namespace platform::testing {

OffscreenQtEnvironment::OffscreenQtEnvironment(std::string program_name,
                                               std::function<void()> before_application,
                                               bool keep_application)
    : m_name(std::move(program_name)),
      m_before(std::move(before_application)),
      m_keep(keep_application) {}

OffscreenQtEnvironment::~OffscreenQtEnvironment() {
  if (m_keep)
    (void)m_application.release();
}

void OffscreenQtEnvironment::SetUp() {
  if (std::getenv("WENDREL_TEST_KEEP_QPA") == nullptr)
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (m_before)
    m_before();
  // Static because QApplication keeps referring to argc and argv for as long as it lives.
  static int argc = 1;
  static char* argv[] = {m_name.data(), nullptr};
  m_application = std::make_unique<QApplication>(argc, argv);
}

void OffscreenQtEnvironment::TearDown() {
  if (!m_keep)
    m_application.reset();
}

}  // namespace platform::testing
