// The fixture of the service's tests.
#include "runwarden_fixture.h"

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/registry.h"
#include "platform/wmi/status.h"
#include "platform/text.h"

namespace runwarden_test {

// Keeps the service's records in memory and prepares the folders, registry keys and settings its
// tests run with. The store's methods note each run for the test to inspect, and `full` makes the
// ones that check it fail before they change anything. ModuleEnvironment passes on the fixture's
// own clock_ and store_, so a test steers the module through them. The fake program's log comes
// back through LogLines and Commands.
HRESULT MemoryStore::MarkStale() {
  ++mark_calls;
  // Indexing creates an empty list for a class not yet present. States 1, 2 and 3 become 5 and the
  // others stay: {0, 2, 5} turns into {0, 5, 5}.
  for (int& state : instances["CKWO_SingleTest"]) {
    if (state == 1 || state == 2 || state == 3)
      state = 5;
  }
  return S_OK;
}

HRESULT MemoryStore::MarkStale(const std::function<bool(DWORD client_id)>& chosen) {
  if (full)
    return WBEM_E_OUT_OF_DISK_SPACE;
  // The predicate is only stored for the test to call; it has no say in which states change.
  orphan = chosen;
  return MarkStale();
}

HRESULT MemoryStore::SettleEndedRun(const runwarden::RunRecord& run, runwarden::RunEnd how) {
  if (full)
    return WBEM_E_PROVIDER_FAILURE;
  // The three vectors grow together, so the same index in each belongs to the same call.
  ended.push_back(run.client_id);
  ended_how.push_back(how);
  ended_runs.push_back(run);
  return S_OK;
}

HRESULT MemoryStore::WriteUnstartedRun(const runwarden::RunRecord& run, const std::string& cause) {
  if (full)
    return WBEM_E_PROVIDER_FAILURE;
  unstarted.push_back(run);
  unstarted_causes.push_back(cause);
  return S_OK;
}

HRESULT MemoryStore::RecordedClientIds(std::set<DWORD>* ids) {
  *ids = recorded_ids;
  return S_OK;
}

HRESULT MemoryStore::DeleteAllInstances(std::string_view class_name, int* deleted) {
  std::vector<int>& list = instances[std::string(class_name)];
  *deleted = static_cast<int>(list.size());
  // Must be read before the clear. With two instances the first call gives 2 and S_OK, the next
  // one 0 and the error code.
  bool any = !list.empty();
  list.clear();
  // WBEM_E_NOT_AVAILABLE: the end of an empty enumeration.
  return any ? S_OK : static_cast<HRESULT>(0x80041009u);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // The text is copied because setenv may invalidate getenv's pointer. The flag tells an unset TZ
  // from an empty one, which the destructor restores differently.
  if (const char* old = std::getenv("TZ")) {
    previous_ = old;
    had_previous_ = true;
  }
  ::setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_previous_)
    ::setenv("TZ", previous_.c_str(), 1);
  else
    ::unsetenv("TZ");
  tzset();
}

void RunwardenTest::SetUp() {
  std::filesystem::create_directories(tests_folder());
  // Throws if the link already exists, so each test needs a fresh machine root.
  std::filesystem::create_symlink(WENDREL_HELPER_RUNWARDEN_FAKE_TEST, tests_folder() / "Fake");
}

std::wstring RunwardenTest::LogArg(const std::string& name) const {
  return platform::Utf8ToWide("--log=" + LogPath(name).string());
}

CRunwardenServer::Options RunwardenTest::ServerOptions() const {
  CRunwardenServer::Options options;
  options.tests_folder = tests_folder();
  options.connect_timeout_ms = 10000;
  options.exchange_timeout_ms = 2000;
  options.mutex_timeout_ms = 2000;
  return options;
}

CRunwardenModule::Environment RunwardenTest::ModuleEnvironment() {
  CRunwardenModule::Environment environment;
  environment.pipe = ServerOptions();
  environment.clock = clock_;
  environment.single_tests = store_;
  environment.mutex_timeout_ms = 2000;
  return environment;
}

std::vector<std::string> RunwardenTest::LogLines(const std::string& name) const {
  std::vector<std::string> lines;
  std::ifstream in(LogPath(name));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<int> RunwardenTest::Commands(const std::string& name) const {
  std::vector<int> commands;
  for (const std::string& line : LogLines(name)) {
    // Searching backwards from position 0 can match only at the line's start: "cmd 12" gives 12,
    // and other lines are skipped.
    if (line.rfind("cmd ", 0) == 0)
      commands.push_back(std::atoi(line.c_str() + 4));
  }
  return commands;
}

// Polls in real time, not by clock_. The predicate is tried before the deadline is checked, so a
// condition that already holds succeeds even with 0 milliseconds.
bool RunwardenTest::WaitFor(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void RunwardenTest::WriteTools(const std::vector<std::pair<std::string, std::string>>& tools) {
  platform::registry::Key machine, key;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  ASSERT_EQ(machine.Create("SYSTEM\\CurrentControlSet\\Services\\Runwarden\\Data\\Tools",
                           KEY_ALL_ACCESS, key),
            ERROR_SUCCESS);
  for (size_t i = 0; i < tools.size(); ++i) {
    platform::registry::Key tool;
    ASSERT_EQ(key.Create(std::to_string(i), KEY_ALL_ACCESS, tool), ERROR_SUCCESS);
    tool.SetString("Name", tools[i].first);
    tool.SetString("CmdLine", tools[i].second);
  }
  // A shorter list leaves earlier higher-numbered keys in place; Count then holds only the new
  // number.
  key.SetDword("Count", static_cast<DWORD>(tools.size()));
}

// ASSERT_EQ needs a void function, hence the out parameter. A failure returns from here only, and
// the caller runs on.
void OpenCounterKey(platform::registry::Key* param) {
  platform::registry::Key machine;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  ASSERT_EQ(machine.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, *param),
            ERROR_SUCCESS);
}

}  // namespace runwarden_test
