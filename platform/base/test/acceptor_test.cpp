// The acceptor with the process out of descriptors: run in a child process whose descriptor
// limit is lowered and used up, so nothing else of the test runs short.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/acceptor.h"

namespace {

using platform::Acceptor;

int Connect(int fd, const sockaddr_un& address, socklen_t length) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
}

// Each step that goes wrong ends the child with its own code.
int Exhausted() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "wendrel-acceptor-test-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 8) != 0)
    return 10;
  Acceptor acceptor;
  int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int second = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (first < 0 || second < 0)
    return 11;

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 12;
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);
  if (errno != EMFILE)
    return 13;

  // The pending connection is taken and closed: its client sees the end, not a hang.
  if (Connect(first, address, length) != 0)
    return 14;
  platform::OwnedFd client;
  if (acceptor.Accept(listener, SOCK_CLOEXEC, &client) != Acceptor::Result::kExhausted)
    return 15;
  char byte = 0;
  if (::recv(first, &byte, 1, MSG_DONTWAIT) != 0)
    return 16;
  // Descriptors back, connections are accepted again.
  ::close(fillers.back());
  fillers.pop_back();
  if (Connect(second, address, length) != 0)
    return 18;
  if (acceptor.Accept(listener, SOCK_CLOEXEC, &client) != Acceptor::Result::kAccepted ||
      !client.valid())
    return 19;
  return 0;
}

TEST(AcceptorTest, OutOfDescriptors_DropsThePendingConnectionAndRecovers) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    ::_exit(Exhausted());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
