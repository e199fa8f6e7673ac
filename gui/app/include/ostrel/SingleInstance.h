// One Ostrel per user: a lock file in a folder only the user owns and writes says that one runs,
// and a local socket beside it lets a second start ask the first to raise its window before it
// ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include "platform/owned_fd.h"

namespace ostrel {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `folder` empty: the first private folder of the user's own among XDG_RUNTIME_DIR,
  // "wendrel-<uid>" under the temporary folder and the user's folder of the run tree.
  explicit SingleInstance(QString folder = {});
  ~SingleInstance() override;

  // True when this process is the first, or when no lock can be had safely (no private folder):
  // it then listens for later starts. False only when another instance holds the lock.
  bool Acquire();
  // A later start: asks the first instance to raise its window; false when none answered.
  bool AskFirstToRaise(int timeout_ms = 2000) const;

  QString Folder() const { return m_folder; }
  QString LockPath() const;
  QString SocketPath() const;

 Q_SIGNALS:
  void RaiseRequested();

 private:
  QString m_folder;
  platform::OwnedFd m_lock;
  QLocalServer m_server;
};

}  // namespace ostrel
