// SIGTERM carried to the Qt thread through a pipe.
#include "testprog/TerminationSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

namespace testprog {
namespace {

// Only the handler and the one living object use these.
int g_pipe[2] = {-1, -1};
struct sigaction g_previous {};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignal::TerminationSignal(std::function<void()> on_signal)
    : m_OnSignal(std::move(on_signal)) {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &g_previous) != 0) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  m_bInstalled = true;
  m_pNotifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, [this] {
    char bytes[16];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    if (m_OnSignal)
      m_OnSignal();
  });
}

TerminationSignal::~TerminationSignal() {
  if (!m_bInstalled)
    return;
  m_pNotifier.reset();
  ::sigaction(SIGTERM, &g_previous, nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace testprog
