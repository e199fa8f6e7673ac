// The status server stand-in: serves "\\.\pipe\PYXAPipe", sends each connected program the
// 12-byte requests of a schedule, one per interval, and prints every answer.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/types.h"

namespace pyxa {

// The record in both directions: a request carries lParam (15: quit, else a status request);
// an answer carries the program's tool id and its status (13, 14 or 17), the third word 0.
struct PyxaPipeMsg {
  DWORD ProgID;
  DWORD lParam;
  DWORD Reserved;
};
static_assert(sizeof(PyxaPipeMsg) == 12);

inline constexpr DWORD kStatusRequest = 0;
inline constexpr DWORD kQuitRequest = 15;
inline constexpr DWORD kRunning = 13;
inline constexpr DWORD kErrorRecorded = 14;
inline constexpr DWORD kFinished = 17;

inline constexpr const char* kPipeName = "PYXAPipe";

struct Options {
  DWORD interval_ms = 1000;                     // between two requests to a program
  std::vector<DWORD> schedule{kStatusRequest};  // lParam of each request; the last repeats
  std::optional<unsigned> clients;              // end after this many sessions
  std::optional<DWORD> run_for_ms;              // end after this long
  DWORD reply_timeout_ms = 5000;                // wait for an answer
  // When set, a request is sent only once this returns true for it (asked again every 20 ms
  // until then): a test lets the requests follow what the program has done.
  std::function<bool(DWORD request)> ready;
};

// Reads the command line (without the program name); nothing, with `error` set, for a bad one.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

// The name printed for a status code.
const char* StatusName(DWORD status);

// Serves until `stop` is set, the run time has passed or the sessions are done. A session ends
// after the answer to a quit request, when the program goes, or when it does not answer in
// time. Only this user (and root) may connect. The exit code: 0, or 1 when the pipe cannot be
// served.
int Serve(const Options& options, std::ostream& out, const std::atomic<bool>& stop);

}  // namespace pyxa
