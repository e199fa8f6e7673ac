// A WMI client in a process of its own, for the tests: writes, reads and deletes through the
// client library, or hangs in the middle of a request until it is killed.
//
//   wmi_probe put NS CLASS FIRST_ID COUNT
//   wmi_probe get NS PATH PROPERTY
//   wmi_probe deletens NS CHILD [UID]
//   wmi_probe hang
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/wmi.h"
#include "platform/wmi/protocol.h"

using namespace platform::wmi;

namespace {

int Fail(HRESULT hr) {
  std::printf("0x%08X\n", static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  std::string command = argv[1];
  if (command == "put" && argc == 6) {
    std::unique_ptr<Session> s;
    HRESULT hr = Session::Open(argv[2], {}, &s);
    if (FAILED(hr))
      return Fail(hr);
    unsigned long first = std::stoul(argv[4]);
    unsigned long count = std::stoul(argv[5]);
    for (unsigned long id = first; id < first + count; ++id) {
      Instance inst;
      inst.className = argv[3];
      inst.Set("ID", Value::String(std::to_string(id)));
      inst.Set("TestName", Value::String("MemTest"));
      inst.Set("State", Value::Signed(2));
      hr = s->PutInstance(inst, 0, nullptr);
      if (FAILED(hr))
        return Fail(hr);
    }
    std::printf("ok\n");
    return 0;
  }
  if (command == "get" && argc == 5) {
    std::unique_ptr<Session> s;
    HRESULT hr = Session::Open(argv[2], {}, &s);
    if (FAILED(hr))
      return Fail(hr);
    Object o;
    hr = s->GetObject(argv[3], 0, &o);
    if (FAILED(hr))
      return Fail(hr);
    const Value* v = o.instance ? o.instance->Find(argv[4]) : nullptr;
    std::printf("%s\n", v ? ValueToText(*v).c_str() : "");
    return 0;
  }
  if (command == "deletens" && (argc == 4 || argc == 5)) {
    if (argc == 5) {
      uid_t uid = static_cast<uid_t>(std::stoul(argv[4]));
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
        std::printf("setuid failed\n");
        return 3;
      }
    }
    std::unique_ptr<Session> s;
    HRESULT hr = Session::Open(argv[2], {}, &s);
    if (FAILED(hr))
      return Fail(hr);
    std::string path = std::string("__NAMESPACE.Name=\"") + argv[3] + "\"";
    hr = s->DeleteInstance(path, 0);
    std::printf("0x%08X\n", static_cast<unsigned>(hr));
    return 0;
  }
  if (command == "hang") {
    // Half a frame: the header promises more than is sent.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = protocol::SocketPath().string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return 1;
    const unsigned char header[] = {'W', 'M', 'I', '1', protocol::kVersion & 0xFF,
                                    protocol::kVersion >> 8, 2, 0, 0, 1, 0, 0, 9, 9};
    if (::write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header))
      return 1;
    std::printf("hanging\n");
    std::fflush(stdout);
    ::pause();
    return 0;
  }
  return 2;
}
