// The run log "RezeZiro.log" (a start line, a [Threads] section rewritten every 60 seconds, end
// lines) and the result file "NumbrelOk.log" (private-profile sections [RezeZiro] and
// [Threads]), both in the Logfiles folder.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "testprog/Clock.h"

namespace numbrel::program {

// ";RezeZiro started - <stamp> \r\n", replacing any earlier file.
bool WriteRunLogStart(const std::string& path, const testprog::LocalTime& now);
// The worker's [Threads] key: "%1d" = "<stamp> - Loop-Nr. %lu on CPU %d".
bool WriteRunLogThread(const std::string& path, int index, const testprog::LocalTime& now,
                       DWORD passes, DWORD processor);
// ";RezeZiro ended - <stamp> \r\n" (`comment`) or "RezeZiro ended - <stamp> \r\n", appended.
bool AppendRunLogEnd(const std::string& path, const testprog::LocalTime& now, bool comment);

struct ResultFileData {
  std::string start;  // the start time text
  testprog::LocalTime end;
  int workers = 0;
};
// [RezeZiro] Start, End, NrofThreads; [Threads] one key per worker copied from the run log (empty
// when it has none).
bool WriteNumbrelResult(const std::string& path, const std::string& run_log,
                        const ResultFileData& data);

}  // namespace numbrel::program
