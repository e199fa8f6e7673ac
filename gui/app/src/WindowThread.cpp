/*
 * Runs long work on a worker thread while the window thread keeps serving events other than user
 * input. g_waiting counts the waits in progress, which can nest, and actions handed to
 * WhenWindowThreadFree meanwhile are held until the last one ends.
 */
#include "ostrel/WindowThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel {

namespace {

// Touched by the window thread only.
int g_waiting = 0;
std::vector<std::function<void()>> g_afterWait;

bool OnWindowThread() {
  QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

void RunLater(std::function<void()> action) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(action),
                            Qt::QueuedConnection);
}

}  // namespace

bool WindowThreadWaiting() {
  return OnWindowThread() && g_waiting > 0;
}

void WhenWindowThreadFree(std::function<void()> action) {
  if (!OnWindowThread())
    return;
  if (g_waiting > 0)
    g_afterWait.push_back(std::move(action));
  else
    RunLater(std::move(action));
}

void RunBesideWindowThread(const std::function<void()>& work) {
  if (!OnWindowThread()) {
    work();
    return;
  }
  ++g_waiting;
  QEventLoop loop;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
    // Served by the loop below; a quit posted before the loop runs is served when it does.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  // exec() clears an earlier quit, so the worker posts its quit instead of calling it directly.
  if (!done.load())
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  // A nested wait takes the count from 2 to 1 and releases nothing; the outermost one posts the
  // held actions in their order.
  if (--g_waiting == 0) {
    std::vector<std::function<void()>> actions;
    actions.swap(g_afterWait);
    for (auto& action : actions)
      RunLater(std::move(action));
  }
}

}  // namespace ostrel
