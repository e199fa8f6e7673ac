// Starting the test child through CreateProcess and collecting what it prints, for the tests of
// the process area.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "platform/process.h"

namespace process_test {

inline std::string ChildPath() {
  return WENDREL_HELPER_PROCESS_TEST_CHILD;
}

// The child's path quoted as a command line's first token, followed by `arguments`.
inline std::string ChildCommand(const std::string& arguments) {
  return "\"" + ChildPath() + "\" " + arguments;
}

// Everything written to `fd` until its writers are gone, waiting at most `milliseconds` in all.
inline std::string ReadUntilEnd(int fd, DWORD milliseconds = 20000) {
  std::string text;
  ULONGLONG start = GetTickCount64();
  for (;;) {
    ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= milliseconds)
      break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(milliseconds - elapsed)) <= 0)
      break;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct RunResult {
  bool started = false;
  DWORD error = 0;
  DWORD exit_code = 0;
  std::string output;
};

struct RunRequest {
  const char* application = nullptr;
  std::string command_line;
  BOOL inherit_handles = FALSE;
  DWORD flags = 0;
  const void* environment = nullptr;
  const char* current_directory = nullptr;
};

// Starts the request with its standard output and error on one pipe (input: the null device),
// reads the pipe to its end and waits for the exit code.
inline RunResult RunProcess(const RunRequest& request) {
  RunResult result;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    ADD_FAILURE() << "CreatePipe failed";
    return result;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION info{};
  std::string command = request.command_line;
  result.started =
      CreateProcessA(request.application, request.command_line.empty() ? nullptr : command.data(),
                     nullptr, nullptr, request.inherit_handles, request.flags,
                     const_cast<void*>(request.environment), request.current_directory, &startup,
                     &info) != FALSE;
  result.error = GetLastError();
  CloseHandle(write_end);
  if (result.started) {
    auto pipe = platform::LookupHandleAs<platform::DescriptorObject>(read_end);
    result.output = ReadUntilEnd(pipe->descriptor());
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &result.exit_code));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  CloseHandle(read_end);
  return result;
}

inline RunResult RunChild(const std::string& arguments) {
  RunRequest request;
  request.command_line = ChildCommand(arguments);
  return RunProcess(request);
}

// Starts the child without capturing it; the caller closes both handles.
inline PROCESS_INFORMATION StartChild(const std::string& arguments) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::string command = ChildCommand(arguments);
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info));
  return info;
}

// Starts the child in "ready" mode and returns once it has loaded and said so.
inline PROCESS_INFORMATION StartReadyChild(int sleep_ms) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  PROCESS_INFORMATION info{};
  std::string command = ChildCommand("ready " + std::to_string(sleep_ms));
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info));
  CloseHandle(write_end);
  int fd = platform::LookupHandleAs<platform::DescriptorObject>(read_end)->descriptor();
  pollfd ready{fd, POLLIN, 0};
  char text[6] = {};
  EXPECT_EQ(::poll(&ready, 1, 20000), 1);
  EXPECT_EQ(::read(fd, text, 6), 6);
  CloseHandle(read_end);
  return info;
}

inline void CloseProcess(const PROCESS_INFORMATION& info) {
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace process_test
