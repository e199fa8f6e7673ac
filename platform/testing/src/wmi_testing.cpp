// Fixtures for tests with a real wmid.
#include "platform/wmi_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/com.h"
#include "platform/text.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"

namespace platform::testing {

HRESULT CompileMof(const std::string& mof_path) {
  platform::com::ComPtr<IMofCompiler> compiler;
  HRESULT result =
      platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler, reinterpret_cast<void**>(&compiler));
  if (FAILED(result))
    return result;
  WBEM_COMPILE_STATUS_INFO info{};
  std::wstring mof = platform::Utf8ToWide(mof_path);
  return compiler->CompileFile(mof.data(), nullptr, nullptr, nullptr, nullptr,
                               WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info);
}

std::vector<InstanceRow> InstanceRows(const char* name_space, const char* class_name) {
  std::unique_ptr<platform::wmi::Session> session;
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
  // cannot be used in this function; hence the separate test for a null session.
  EXPECT_EQ(platform::wmi::Session::Open(name_space, {}, &session), WBEM_S_NO_ERROR);
  std::vector<InstanceRow> rows;
  if (!session)
    return rows;
  std::vector<platform::wmi::Object> objects;
  EXPECT_EQ(session->EnumInstances(class_name, 0, &objects), WBEM_S_NO_ERROR);
  for (const platform::wmi::Object& object : objects) {
    InstanceRow row;
    for (const platform::wmi::PropertyValue& value : object.instance->values)
      row[value.name] = platform::wmi::ValueToText(value.value);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// A file of /proc/<pid>, read with plain calls: a process that ends meanwhile fails the read
// (ESRCH), which a stream would throw for. Empty when it cannot be read.
std::string ProcFile(pid_t pid, const char* name) {
  std::string text;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char chunk[4096];
  // Read in chunks to the end, because files in /proc do not report their real size. An error
  // midway keeps what was read so far.
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

}  // namespace

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0)
    return true;
  // A zombie still answers signal 0 until its parent collects it, so its state decides. The state
  // letter stands two places after the last ')', searched from the end because the program's name
  // may itself contain one: "12 (a) b) Z 1" gives 'Z'. An unreadable stat counts as still running.
  std::string stat = ProcFile(pid, "stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<pid_t> ProcessesOfMachine(const std::filesystem::path& root) {
  std::vector<pid_t> pids;
  // Whole entries are compared, so /tmp/a does not match a process of /tmp/ab, and root must be
  // spelled as in the variable. /proc shows the environment a process was started with, so one
  // that set the variable later is not found by it.
  const std::string marker = "WENDREL_MACHINE=" + root.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Entries that are not processes, such as "self", give 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0 || pid == ::getpid() || ProcessGone(pid))
      continue;
    // Read with plain calls: a process that ends meanwhile fails the read (ESRCH), which a
    // stream would throw for.
    std::stringstream items(ProcFile(pid, "environ"));
    for (std::string item; std::getline(items, item, '\0');) {
      if (item == marker) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

void StopWmid() {
  platform::wmi::ResetConnections();
  std::ifstream pid_file(platform::wmi::protocol::PidPath());
  long pid = 0;
  // No readable process id, or a process already gone, means there is nothing to stop.
  if (!(pid_file >> pid) || pid <= 0 || ProcessGone(static_cast<pid_t>(pid)))
    return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  // Waits up to 15 seconds, looking every 50 ms, and does not go on to SIGKILL;
  // EndProcessesOfMachine does that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!ProcessGone(static_cast<pid_t>(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform::wmi::ResetConnections();
}

bool EndProcessesOfMachine(const std::filesystem::path& root, int grace_ms) {
  // A client that dies may have started a new wmid on its way out: a few rounds catch that.
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> pids = ProcessesOfMachine(root);
    if (pids.empty())
      return true;
    for (pid_t pid : pids)
      ::kill(pid, SIGTERM);
    // One deadline serves the whole round, not each process: once it has passed, those still
    // running get SIGKILL without further waiting. With the default grace, three rounds wait about
    // 30 seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    for (pid_t pid : pids) {
      while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!ProcessGone(pid))
        ::kill(pid, SIGKILL);
    }
  }
  // A fresh search, since the last round's kills may have worked or a new process may have
  // appeared.
  return ProcessesOfMachine(root).empty();
}

}  // namespace platform::testing
