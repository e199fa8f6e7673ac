// The other process of the pipe tests. Modes:
//   answer NAME ID       a client of the 20-byte record protocol, until it answers stopped (4)
//   hello-and-exit NAME  connects, writes "hello" and ends without reading
//   serve NAME           serves one client: reads one message and writes back "echo:" + it
//   open-as UID NAME     switches to the user UID and tries to open the pipe
// The exit code is 0 on success, else the Win32 code of the failure (as far as it fits).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pipe.h"

namespace {

int Code(DWORD error) {
  return error <= 254 ? static_cast<int>(error) : 254;
}

HANDLE OpenClient(const std::string& path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE)
      return pipe;
    if (GetLastError() != ERROR_PIPE_BUSY)
      return INVALID_HANDLE_VALUE;
    if (!WaitNamedPipeA(path.c_str(), 20000))
      return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

int Answer(const std::string& path, DWORD id) {
  HANDLE pipe = OpenClient(path);
  if (pipe == INVALID_HANDLE_VALUE)
    return Code(GetLastError());
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr))
    return Code(GetLastError());
  DWORD state = 0;
  for (;;) {
    DWORD record[5] = {};
    DWORD got = 0;
    if (!ReadFile(pipe, record, sizeof record, &got, nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
      return Code(GetLastError());
    }
    switch (record[3]) {
      case 0:  // PROGIDREQUEST
        record[2] = id;
        state = 1;
        break;
      case 1:  // PAUSE
        state = 2;
        break;
      case 2:  // RESUME
        state = 1;
        break;
      case 3:  // STOP
        state = 4;
        break;
      default:
        break;
    }
    record[4] = state;
    DWORD put = 0;
    if (!WriteFile(pipe, record, sizeof record, &put, nullptr))
      return Code(GetLastError());
    if (state == 4) {
      CloseHandle(pipe);
      return 0;
    }
  }
}

int HelloAndExit(const std::string& path) {
  HANDLE pipe = OpenClient(path);
  if (pipe == INVALID_HANDLE_VALUE)
    return Code(GetLastError());
  DWORD put = 0;
  if (!WriteFile(pipe, "hello", 5, &put, nullptr))
    return Code(GetLastError());
  return 0;  // ends with the handle open: the process's end closes it
}

int Serve(const std::string& path) {
  HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 512, 512,
                                 20, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    return Code(GetLastError());
  auto server = platform::LookupHandleAs<platform::pipe::ServerPipe>(pipe);
  DWORD connected = server->Connect(10000);
  if (connected != ERROR_SUCCESS && connected != ERROR_PIPE_CONNECTED)
    return Code(connected);
  char buffer[256];
  DWORD got = 0;
  if (server->ReadFor(buffer, sizeof buffer, got, 10000) != ERROR_SUCCESS)
    return 1;
  std::string answer = "echo:" + std::string(buffer, got);
  DWORD put = 0;
  if (!WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &put, nullptr)) {
    return Code(GetLastError());
  }
  server->FlushFor(10000);
  CloseHandle(pipe);
  return 0;
}

int OpenAs(uid_t uid, const std::string& path) {
  if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
    return 100;
  HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    return Code(GetLastError());
  CloseHandle(pipe);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 99;
  std::string mode = argv[1];
  std::string path = argv[2];
  if (mode == "answer" && argc == 4)
    return Answer(path, std::stoul(argv[3], nullptr, 0));
  if (mode == "hello-and-exit")
    return HelloAndExit(path);
  if (mode == "serve")
    return Serve(path);
  if (mode == "open-as" && argc == 4)
    return OpenAs(std::stoul(argv[2]), argv[3]);
  return 99;
}
