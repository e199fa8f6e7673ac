// Single instance: a second start of the program asks the first to raise its window and ends;
// the main dialog comes to the front, restored when it was minimised.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cstdlib>

#include "ostrel/CWinYORBApp.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/SingleInstance.h"
#include "ostrel/TabHome.h"
#include "ostrel_test_support.h"
#include "platform/process.h"

namespace ostrel::testing {
namespace {

class InstanceTest : public OstrelTest {};

TEST_F(InstanceTest, SecondProcessRaisesTheFirst) {
  const QString folder = QString::fromStdString(machine_root().string());
  SingleInstance first(folder);
  ASSERT_TRUE(first.Acquire());
  SingleInstance again(folder);
  EXPECT_FALSE(again.Acquire());

  QSignalSpy raised(&first, &SingleInstance::RaiseRequested);
  platform::SpawnOptions options;
  options.program = OSTREL_PROGRAM;
  options.argv = {"Ostrel", "/START=Quick"};
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0)
      environment.emplace_back(*e);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + machine_root().string());
  environment.push_back("QT_QPA_PLATFORM=offscreen");
  options.environment = environment;
  std::optional<platform::Process> second = platform::Spawn(options);
  ASSERT_TRUE(second);
  ASSERT_TRUE(raised.wait(30000));
  ASSERT_TRUE(second->Wait(30000));
  EXPECT_EQ(second->ExitCode(), 0u);
}

TEST_F(InstanceTest, RaisingRestoresAMinimisedWindow) {
  TabHome::SetBrowserFactory([](QWidget*) -> std::unique_ptr<BrowserHost> {
    struct Blank : BrowserHost {
      QWidget w;
      QWidget* Widget() override { return &w; }
      void Navigate(const QUrl&) override {}
      QUrl CurrentUrl() const override { return {}; }
    };
    return std::make_unique<Blank>();
  });
  CWinYORBDlg dialog;
  dialog.OnInitDialog();
  dialog.showMinimized();
  dialog.BringToFront();
  EXPECT_FALSE(dialog.isMinimized());
  EXPECT_TRUE(dialog.isVisible());
  TabHome::SetBrowserFactory({});
}

}  // namespace
}  // namespace ostrel::testing
