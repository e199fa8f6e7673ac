// The dialog timers on Qt: one QTimer per id, owned by the dialog (its QObject parent) and so
// firing on its thread. Intervals beyond what one QTimer can hold are covered in steps, and the
// message comes once the whole interval has passed.
#pragma once

#include <QObject>

#include <map>
#include <memory>

#include "testprog/Clock.h"

class QTimer;

namespace testprog {

class QtTimerHost final : public QObject, public ITimerHost {
  Q_OBJECT

 public:
  explicit QtTimerHost(QObject* parent = nullptr);
  ~QtTimerHost() override;

  void Attach(ITimerSink* sink) override;
  bool SetTimer(UINT id, ULONGLONG milliseconds) override;
  void KillTimer(UINT id) override;

 private:
  struct Entry;
  void Arm(Entry& entry);
  void Expired(UINT id);

  ITimerSink* m_pSink = nullptr;
  std::map<UINT, std::unique_ptr<Entry>> m_Timers;
};

}  // namespace testprog
