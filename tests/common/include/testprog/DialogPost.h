// What every test program's dialog needs of Qt beyond its widgets: the object names that carry
// the resource control ids (so that tests find a control by its id), posting events to the
// dialog from other threads (workers, pipe clients) that may outlive it, and the end event of
// the Windows event log that the dialog writes at the end of a run.
#pragma once

#include <QObject>
#include <QString>

#include <mutex>

class CReportEvent;

namespace testprog {

// "ctl" and the id, such as "ctl1022".
QString ControlName(int id);

// Where other threads post to the dialog. It outlives the dialog (the framework keeps a close
// request as a copy): once the dialog is gone, posts are dropped.
class PostTarget {
 public:
  explicit PostTarget(QObject* receiver) : m_pReceiver(receiver) {}
  // Posts a plain QEvent of `event_type` (from QEvent::registerEventType).
  void Post(int event_type);
  void Detach();

 private:
  std::mutex m_Mutex;
  QObject* m_pReceiver;
};

// The end of a run in the event log: ReportEndWithErrors when the program's error-seen flag is
// set (a record reached "Error.log"), else ReportEnd.
void ReportEndEvent(CReportEvent& events);

}  // namespace testprog
