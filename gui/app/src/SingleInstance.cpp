#include "ostrel/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

constexpr const char* kName = "Ostrel.exe";
constexpr const char* kRaise = "raise\n";

QString DefaultFolder() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists())
    return runtime;
  QString own = QDir(QDir::tempPath()).filePath(QStringLiteral("wendrel-%1").arg(::getuid()));
  ::mkdir(own.toLocal8Bit().constData(), 0700);
  return own;
}

}  // namespace

SingleInstance::SingleInstance(QString folder)
    : m_folder(folder.isEmpty() ? DefaultFolder() : std::move(folder)) {
  connect(&m_server, &QLocalServer::newConnection, this, [this]() {
    while (QLocalSocket* peer = m_server.nextPendingConnection()) {
      connect(peer, &QLocalSocket::readyRead, this, [this, peer]() {
        if (peer->readAll().startsWith("raise"))
          Q_EMIT RaiseRequested();
        peer->disconnectFromServer();
      });
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    }
  });
}

SingleInstance::~SingleInstance() {
  m_server.close();
}

QString SingleInstance::LockPath() const {
  return QDir(m_folder).filePath(QStringLiteral("%1.lock").arg(QLatin1String(kName)));
}

QString SingleInstance::SocketPath() const {
  return QDir(m_folder).filePath(QStringLiteral("%1.socket").arg(QLatin1String(kName)));
}

bool SingleInstance::Acquire() {
  platform::OwnedFd lock(
      ::open(LockPath().toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    gg_trace.Trace(1, "CWinYORBApp::InitInstance", "Internal", "", "");
    return false;
  }
  m_lock = std::move(lock);
  // A socket left by an instance that ended without removing it is ours to replace: we hold
  // the lock.
  QLocalServer::removeServer(SocketPath());
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server.listen(SocketPath()))
    gg_trace.Trace(2, "SingleInstance::Acquire", "Internal", "No raise socket", "%s",
                   m_server.errorString().toUtf8().constData());
  return true;
}

bool SingleInstance::AskFirstToRaise(int timeout_ms) const {
  QLocalSocket socket;
  socket.connectToServer(SocketPath());
  if (!socket.waitForConnected(timeout_ms))
    return false;
  socket.write(kRaise);
  bool sent = socket.waitForBytesWritten(timeout_ms);
  socket.waitForDisconnected(timeout_ms);
  return sent;
}

}  // namespace ostrel
