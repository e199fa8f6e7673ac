// A test's unprivileged process: drops from root to the user "nobody" (65534) and prints the
// result of each thing it tries on the service named by its argument, one "what code" line
// each; "supervisor-stop" goes to the supervisor's socket directly, past the client's checks.
#include <unistd.h>

#include <cstdio>

#include "platform/scm.h"
#include "run_files.h"
#include "wire.h"

namespace {

void Report(const char* what, DWORD code) {
  std::printf("%s %u\n", what, code);
}

// Closes a handle that did open, since the probe wants just the result; the error is read before
// another call can replace it.
DWORD OpenResult(SC_HANDLE handle) {
  if (handle == nullptr)
    return GetLastError();
  CloseServiceHandle(handle);
  return 0;
}

}  // namespace

// The group goes first: once the uid is no longer root's, setgid would be refused. Exit status 3
// means wrong arguments or a failed drop, before a single result line is printed.
int main(int argc, char** argv) {
  if (argc != 2 || setgid(65534) != 0 || setuid(65534) != 0)
    return 3;
  const char* name = argv[1];
  Report("manager-all", OpenResult(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)));
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  Report("manager-connect", manager ? 0 : GetLastError());
  Report("open-query", OpenResult(OpenServiceA(manager, name, SERVICE_QUERY_STATUS)));
  Report("open-start", OpenResult(OpenServiceA(manager, name, SERVICE_START)));
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
  // Zeroed so that a refused query prints state 0 rather than stray memory.
  SERVICE_STATUS status{};
  BOOL queried = QueryServiceStatus(service, &status);
  std::printf("query %u %u\n", queried ? 0 : GetLastError(), status.dwCurrentState);
  platform::scm::ServiceStatus current;
  // These go through the library by service name, without the handles opened above.
  Report("control-stop", platform::scm::Control(name, SERVICE_CONTROL_STOP, current));
  Report("control-interrogate", platform::scm::Control(name, SERVICE_CONTROL_INTERROGATE, current));

  // Speaks the wire protocol itself, so the answer is the supervisor's own decision about this
  // peer.
  platform::OwnedFd socket =
      platform::scm::detail::ConnectTo(platform::scm::detail::FilesOf(name).socket, 5000);
  platform::scm::detail::Message request;
  request.kind = platform::scm::detail::Kind::kControl;
  request.code = SERVICE_CONTROL_STOP;
  platform::scm::detail::Message reply;
  // Stands when connecting, sending or receiving fails; a reply replaces it with the supervisor's
  // code.
  DWORD code = ERROR_BROKEN_PIPE;
  if (socket.valid() && platform::scm::detail::SendMessage(socket.get(), request) &&
      platform::scm::detail::ReceiveMessage(socket.get(), reply, 10000) ==
          platform::scm::detail::Received::kMessage)
    code = reply.code;
  Report("supervisor-stop", code);

  platform::scm::ServiceConfig config;
  config.name = "Intruder";
  config.image_path = "/bin/true";
  Report("create", platform::scm::ServiceDatabase::Create(config));
  // Deletion comes last, since one that succeeded would change what the other probes find.
  Report("delete", platform::scm::ServiceDatabase::Delete(name));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
