// Copies of the victim program under a name of their own for one test, installed in `folder`
// (the updater's folder, where the process jobs look for the programs they may end), started
// and watched.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/test_user.h"

namespace novrel::testing {

// Gives a test its own copy of the victim executable, named with the test's process id and a
// counter, so that a process of that name belongs to this object. Start hands the program its log
// path, and a test follows it through the lines appended there or through the process list. The
// second class runs commands under another user's ids and keeps their handles. Both destructors
// terminate what is left.
class Victims {
 public:
  // copy_file throws when the target exists; the counter avoids that for a second object in the
  // same folder ("...x0", then "...x1").
  explicit Victims(const std::filesystem::path& folder)
      : m_folder(folder),
        m_name("victim" + std::to_string(::getpid()) + "x" + std::to_string(s_count++)) {
    std::filesystem::create_directories(m_folder);
    std::filesystem::copy_file(WENDREL_HELPER_NOVREL_TEST_VICTIM, Program());
  }
  ~Victims() {
    // Goes by the process list, not by the handles Start returned, so copies that a job started
    // again are ended too.
    for (const platform::ProcessEntry& entry : Running()) {
      if (std::optional<platform::Process> process = platform::Process::Open(entry.pid)) {
        process->Terminate(0);
        process->Wait(5000);
      }
    }
  }

  const std::string& Name() const { return m_name; }
  std::filesystem::path Program() const { return m_folder / m_name; }
  const std::filesystem::path& Folder() const { return m_folder; }
  std::filesystem::path Log() const { return m_folder / (m_name + ".log"); }

  platform::Process Start(const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.program = Program();
    // The log path comes first, so arguments {"stubborn"} reach the program as its second
    // argument, where it looks for that word.
    options.argv = {Program().string(), Log().string()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = m_folder;
    std::optional<platform::Process> process = platform::Spawn(options);
    EXPECT_TRUE(process.has_value());
    // EXPECT does not leave the function, so a failed start still has to return something: an
    // empty Process.
    return process ? *process : platform::Process();
  }

  std::vector<std::string> Lines() const {
    // A log that does not exist yet reads as no lines, so polling may begin before the program has
    // written.
    std::ifstream in(Log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  bool WaitForLines(std::size_t count) const {
    // 3000 polls with 10 ms between them: gives up after about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      if (Lines().size() >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<platform::ProcessEntry> Running() const {
    std::vector<platform::ProcessEntry> found;
    for (const platform::ProcessEntry& entry : platform::ListProcesses())
      if (entry.name == m_name)
        found.push_back(entry);
    return found;
  }

 private:
  static inline int s_count = 0;
  std::filesystem::path m_folder;
  std::string m_name;
};

// Processes started as another user, ended when the test ends.
class UserProcesses {
 public:
  explicit UserProcesses(const platform::testing::ScopedTestUser& user) : m_user(user) {}
  ~UserProcesses() {
    for (platform::Process& process : m_processes) {
      process.Terminate(0);
      process.Wait(5000);
    }
  }
  void Start(const std::vector<std::string>& argv) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/setpriv";
    // setpriv replaces itself with the command, so the stored handle is the command's own; "--"
    // keeps the command's options from being read as setpriv's.
    options.argv = {"setpriv", "--reuid=" + std::to_string(m_user.uid()),
                    "--regid=" + std::to_string(m_user.gid()), "--clear-groups", "--"};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.working_directory = "/";
    std::optional<platform::Process> process = platform::Spawn(options);
    ASSERT_TRUE(process.has_value());
    m_processes.push_back(*process);
  }

 private:
  // Held by reference: the user object must outlive this one.
  const platform::testing::ScopedTestUser& m_user;
  std::vector<platform::Process> m_processes;
};

}  // namespace novrel::testing
