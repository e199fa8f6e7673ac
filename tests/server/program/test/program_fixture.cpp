// The fixture of the program's tests.
#include "program_fixture.h"

#include <signal.h>

#include <chrono>
#include <fstream>

#include "platform/com/runtime.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"
#include "toolclient/ToolProgram.h"

namespace quenzo::testing {

using testprog::testing::ReadFile;
using testprog::testing::RunProcess;

// Gives the program's tests a handler link they can pause and resume, and surroundings in which
// the real program can run. The wait ends on a resume, a stop or the program's quit, after 60
// seconds at the latest, and returns false if the run was stopped. SetUp compiles the WMI classes
// and copies the program; RunQuenzo then runs it as a process, and Rows and RunLog read back what
// it left.
bool SteeredHandler::WaitWhilePaused(HANDLE) {
  std::unique_lock lock(m_Mutex);
  m_Resumed.wait_for(lock, std::chrono::seconds(60), [this] {
    return !paused.load() || stopped.load() || toolclient::ToolProgram::Instance().IsQuitting();
  });
  return !stopped.load();
}

void SteeredHandler::Resume() {
  // Changing the flag under the lock keeps the wake-up from falling between the waiter's test and
  // its sleep.
  std::lock_guard lock(m_Mutex);
  paused = false;
  m_Resumed.notify_all();
}

void QuenzoProgramTest::SetUp() {
  KeelwatchTest::SetUp();
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  platform::wmi::ResetConnections();
  ASSERT_EQ(RunProcess({WENDREL_HELPER_MOFCOMP, QUENZO_QEVV1_MOF}, 60000, {},
                       machine_root() / "mofcomp.out"),
            0)
      << ReadFile(machine_root() / "mofcomp.out");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // TearDown also runs after a failed SetUp, so the flag records whether there is an
  // initialization to undo.
  m_bCom = true;
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  std::filesystem::copy_file(WENDREL_HELPER_QUENZO, program_folder() / "Quenzo");
}

void QuenzoProgramTest::TearDown() {
  if (m_bCom)
    CoUninitialize();
  platform::wmi::ResetConnections();
  std::ifstream file(platform::wmi::protocol::PidPath());
  long pid = 0;
  // Without a readable pid nothing is signalled; a pid of 0 would reach the test's own process
  // group.
  if (file >> pid && pid > 0) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ProgramTest::WaitFor([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 15000);
  }
  platform::wmi::ResetConnections();
  KeelwatchTest::TearDown();
}

int QuenzoProgramTest::RunQuenzo(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {(program_folder() / "Quenzo").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return RunProcess(argv, 120000, {"DISPLAY", "WAYLAND_DISPLAY"}, output());
}

// A session that cannot be opened fails the test and gives no rows.
std::vector<Row> QuenzoProgramTest::Rows(const char* class_name) {
  std::unique_ptr<platform::wmi::Session> session;
  EXPECT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  std::vector<Row> rows;
  if (!session)
    return rows;
  std::vector<platform::wmi::Object> objects;
  session->EnumInstances(class_name, 0, &objects);
  for (const platform::wmi::Object& object : objects) {
    Row row;
    for (const platform::wmi::PropertyValue& value : object.instance->values)
      row[value.name] = platform::wmi::ValueToText(value.value);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string QuenzoProgramTest::RunLog() const {
  return ReadFile(logfiles() / "Quenzo.log");
}

}  // namespace quenzo::testing
