// The client of the outside status server on "\\.\pipe\PYXAPipe": a thread that answers every
// request with the program's tool id and status (running, an error was recorded, finished) and
// ends the program when the server asks it to quit. Without a server the thread ends at once.
#pragma once

#include <functional>

#include "platform/types.h"

// The record in both directions: three little-endian 32-bit words, one pipe message.
struct PyxaPipeMsg {
  DWORD ProgID;    // answer: the program's tool id
  DWORD lParam;    // request: 15 quit, else a status request; answer: 13, 14 or 17
  DWORD Reserved;  // answer: 0
};
static_assert(sizeof(PyxaPipeMsg) == 12);

inline constexpr DWORD PYXA_QUIT = 15;
inline constexpr DWORD PYXA_RUNNING = 13;
inline constexpr DWORD PYXA_ERROR_RECORDED = 14;
inline constexpr DWORD PYXA_FINISHED = 17;

inline constexpr DWORD PYXA_TOOL_ID_MEMORY = 793;
inline constexpr DWORD PYXA_TOOL_ID_PROCESSOR = 794;
inline constexpr DWORD PYXA_TOOL_ID_SERVER_MANAGEMENT = 795;

inline constexpr const char* PYXA_PIPE_NAME = "\\\\.\\pipe\\PYXAPipe";

// What the programs' copies of the client do differently.
struct PyxaClientOptions {
  // Called after the answer to a quit request. Empty: the program's end reason becomes 3 and
  // its main window gets the close request (ToolProgram).
  std::function<void()> on_quit;
  // The third word of the answer to a quit request (the server management test writes 15).
  DWORD quit_answer_reserved = 0;
  // Whether the thread looks at the quit event before it connects.
  bool check_quit_before_connect = true;
  // When set, gets a line for every message read and written.
  std::function<void(const char* line)> debug_log;
};

// Clears the error-seen and finished flags, stores the tool id and starts the client thread.
// When the thread cannot be started, shows "CreateThread failed !! \nLastError = %d "
// captioned "Client.exe" and returns FALSE. A client already running is left as it is (FALSE).
BOOL StartPyxaPipeClient(DWORD tool_id);
BOOL StartPyxaPipeClient(DWORD tool_id, const PyxaClientOptions& options);

// Waits up to `milliseconds` for the thread to end (it ends soon after the program's quit event
// is set). TRUE when it has ended; a thread still running is left to end by itself.
BOOL StopPyxaPipeClient(DWORD milliseconds);

// The thread: connect, answer, end. 0 on a normal end, 255 when it could not connect.
DWORD ConnectAndCommunicateWithPipe(const PyxaClientOptions& options);
