// One Ostrel per user: a lock file in the user's runtime folder says that one runs, and a local
// socket beside it lets a second start ask the first to raise its window before it ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include "platform/owned_fd.h"

namespace ostrel {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `folder` empty: XDG_RUNTIME_DIR, else a folder of the user's own under the temporary folder.
  explicit SingleInstance(QString folder = {});
  ~SingleInstance() override;

  // True when this process is the first; it then listens for later starts.
  bool Acquire();
  // A later start: asks the first instance to raise its window; false when none answered.
  bool AskFirstToRaise(int timeout_ms = 2000) const;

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
