// Control names, posts from other threads, the end event.
#include "testprog/DialogPost.h"

#include <QCoreApplication>
#include <QEvent>

#include "toolclient/CReportEvent.h"
#include "toolclient/ToolProgram.h"

namespace testprog {

// Lets other threads reach a dialog by posted events, with one mutex guarding the receiver
// pointer, and derives widget names from numeric ids.
QString ControlName(int id) {
  return QStringLiteral("ctl%1").arg(id);
}

void PostTarget::Post(int event_type) {
  std::lock_guard lock(m_Mutex);
  // Posting under the lock means that once Detach() has returned, no later event goes to the
  // receiver. Qt owns the posted event.
  if (m_pReceiver != nullptr)
    QCoreApplication::postEvent(m_pReceiver, new QEvent(static_cast<QEvent::Type>(event_type)));
}

void PostTarget::Detach() {
  std::lock_guard lock(m_Mutex);
  m_pReceiver = nullptr;
}

void ReportEndEvent(CReportEvent& events) {
  if (toolclient::ToolProgram::Instance().ErrorSeen())
    events.ReportEndWithErrors();
  else
    events.ReportEnd();
}

}  // namespace testprog
