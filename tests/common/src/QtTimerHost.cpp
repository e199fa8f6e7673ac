// Dialog timers over QTimer.
#include "testprog/QtTimerHost.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace testprog {

namespace {

// The longest interval one QTimer holds.
constexpr ULONGLONG kLongestStep = static_cast<ULONGLONG>(std::numeric_limits<int>::max());

}  // namespace

struct QtTimerHost::Entry {
  QTimer timer;
  ULONGLONG interval = 0;
  ULONGLONG remaining = 0;  // of the current interval, after the running step
};

QtTimerHost::QtTimerHost(QObject* parent) : QObject(parent) {}

QtTimerHost::~QtTimerHost() = default;

void QtTimerHost::Attach(ITimerSink* sink) {
  m_pSink = sink;
}

bool QtTimerHost::SetTimer(UINT id, ULONGLONG milliseconds) {
  std::unique_ptr<Entry>& entry = m_Timers[id];
  if (!entry) {
    entry = std::make_unique<Entry>();
    entry->timer.setSingleShot(true);
    entry->timer.setTimerType(Qt::CoarseTimer);
    QObject::connect(&entry->timer, &QTimer::timeout, this, [this, id] { Expired(id); });
  }
  entry->interval = std::max<ULONGLONG>(milliseconds, 1);
  entry->remaining = entry->interval;
  Arm(*entry);
  return entry->timer.isActive();
}

void QtTimerHost::KillTimer(UINT id) {
  auto it = m_Timers.find(id);
  if (it != m_Timers.end())
    it->second->timer.stop();
}

void QtTimerHost::Arm(Entry& entry) {
  ULONGLONG step = std::min(entry.remaining, kLongestStep);
  entry.remaining -= step;
  entry.timer.start(static_cast<int>(step));
}

void QtTimerHost::Expired(UINT id) {
  auto it = m_Timers.find(id);
  if (it == m_Timers.end())
    return;
  Entry& entry = *it->second;
  if (entry.remaining > 0) {
    Arm(entry);
    return;
  }
  // Periodic: the next interval starts now, before the message, which may set or kill the
  // timer again.
  entry.remaining = entry.interval;
  Arm(entry);
  if (m_pSink != nullptr)
    m_pSink->OnTimer(id);
}

}  // namespace testprog
