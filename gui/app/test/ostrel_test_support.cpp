#include "ostrel_test_support.h"

#include "ostrel/CCKovoLang.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CWinYORBApp.h"
#include "ostrel/ServiceStop.h"
#include "platform/qt_testing.h"

namespace ostrel::testing {

namespace {
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("ostrel_program_test"));
}  // namespace

void OstrelTest::SetUp() {
  std::filesystem::create_directories(Bin());
  std::filesystem::create_directories(Root() / "HTML");
  Program().module_folder = QString::fromStdString(Bin().string());
  Program().install_root = QString::fromStdString(Root().string());
  Program().language = QStringLiteral("ENU");
  Program().messages = boxes;
  CommandLine().Reset();
  RunwardenStop() = ServiceStop();
  InitProgramResources();
  ::setenv("WENDREL_SHELL_RECORD", (machine_root() / "shell.log").c_str(), 1);
  // The program's working folder goes below the machine root, and no wmid starts unless a
  // test names one.
  std::filesystem::create_directories(machine_root() / "tmp");
  ::setenv("TMPDIR", (machine_root() / "tmp").c_str(), 1);
  ::setenv("WENDREL_POWER_RECORD", (machine_root() / "power.log").c_str(), 1);
  // No WMI unless a test starts its own wmid: every connection fails at once.
  ::setenv("WENDREL_WMID", (machine_root() / "no-wmid").c_str(), 1);
}

void OstrelTest::TearDown() {
  CCKovoLang::Reset();
  Program().messages = std::make_shared<MessagePresenter>();
  ::unsetenv("WENDREL_SHELL_RECORD");
  ::unsetenv("TMPDIR");
  ::unsetenv("WENDREL_POWER_RECORD");
  ::unsetenv("WENDREL_WMID");
}

void OstrelTest::InstallIntoBin(const char* built, const char* name) const {
  std::filesystem::copy_file(built, Bin() / name,
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace ostrel::testing
