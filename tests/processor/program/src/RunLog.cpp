// "RezeZiro.log" and "NumbrelOk.log".
#include "numbrel/program/RunLog.h"

#include <cstdio>
#include <fstream>

#include "numbrel/Text.h"
#include "platform/ini.h"
#include "testprog/ResultFile.h"

namespace numbrel::program {

namespace {

// Writes the run log and, from it, the result file. The start line truncates the log, the workers'
// lines go into its [Threads] section through the INI functions, and the end line is appended. The
// binary mode keeps "\r\n" as written, and the flush makes a failed write show in the return
// value.
bool WriteLine(const std::string& path, const std::string& line, std::ios::openmode mode) {
  std::ofstream file(path, std::ios::binary | mode);
  if (!file)
    return false;
  file << line;
  return static_cast<bool>(file.flush());
}

}  // namespace

bool WriteRunLogStart(const std::string& path, const testprog::LocalTime& now) {
  return WriteLine(path, ";RezeZiro started - " + testprog::StampText(now) + " \r\n",
                   std::ios::trunc);
}

// The worker's index is the key, so a later call replaces the worker's earlier line instead of
// adding one.
bool WriteRunLogThread(const std::string& path, int index, const testprog::LocalTime& now,
                       DWORD passes, DWORD processor) {
  const std::string key = Text("%1d", index);
  const std::string value = Text("%s - Loop-Nr. %lu on CPU %d", testprog::StampText(now).c_str(),
                                 static_cast<unsigned long>(passes), static_cast<int>(processor));
  return WritePrivateProfileStringA("Threads", key.c_str(), value.c_str(), path.c_str()) != FALSE;
}

bool AppendRunLogEnd(const std::string& path, const testprog::LocalTime& now, bool comment) {
  // The semicolon makes the line an INI comment.
  return WriteLine(
      path,
      std::string(comment ? ";" : "") + "RezeZiro ended - " + testprog::StampText(now) + " \r\n",
      std::ios::app);
}

// Copies the workers' lines out of the run log, which therefore has to hold them by now.
bool WriteNumbrelResult(const std::string& path, const std::string& run_log,
                        const ResultFileData& data) {
  bool written = testprog::WriteProfileKeys(path, "RezeZiro",
                                            {{"Start", data.start},
                                             {"End", testprog::ResultEndText(data.end)},
                                             {"NrofThreads", Text("%d", data.workers)}});
  testprog::ProfileKeys threads;
  for (int t = 0; t < data.workers; ++t) {
    const std::string key = Text("%1d", t);
    // A worker without a line yet (a run shorter than the first minute) keeps its key with an
    // empty value: the line feed of old, which reads back as empty, is no value an INI line holds.
    char value[512] = {};
    GetPrivateProfileStringA("Threads", key.c_str(), "", value, sizeof value, run_log.c_str());
    threads.emplace_back(key, value);
  }
  // The call stands before "&& written" so that the threads are written even when the first
  // section failed.
  return testprog::WriteProfileKeys(path, "Threads", threads) && written;
}

}  // namespace numbrel::program
