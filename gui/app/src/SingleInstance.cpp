#include "ostrel/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QDir>
#include <QLocalSocket>

#include "platform/machine.h"
#include "platform/private_files.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

constexpr const char* kName = "Ostrel.exe";
constexpr const char* kRaise = "raise\n";

// A folder of the user's own that nobody else can write or replace, so that no other local user
// can hold the lock (making every start end at once) or plant a link where the lock is made.
// The first that checks out: the runtime folder, a folder of the user's under the temporary
// folder, the user's folder of the machine's run tree. Empty when none does.
QString DefaultFolder() {
  const uid_t uid = ::geteuid();
  std::vector<std::filesystem::path> candidates;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty())
    candidates.emplace_back(runtime.toStdString());
  candidates.emplace_back(QDir(QDir::tempPath())
                              .filePath(QStringLiteral("wendrel-%1").arg(uid))
                              .toStdString());
  if (platform::TrustedOwner(uid))
    platform::EnsurePrivateDir(platform::MachineRunDir() / "users", 01777);
  candidates.push_back(platform::MachineRunDir() / "users" / std::to_string(uid));
  for (const std::filesystem::path& folder : candidates) {
    if (platform::EnsurePrivateDir(folder, 0700, uid))
      return QString::fromStdString(folder.string());
    gg_trace.Trace(2, "SingleInstance::SingleInstance", "Internal", "Folder not private", "%s",
                   folder.c_str());
  }
  return {};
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
  if (m_folder.isEmpty()) {
    // Without a private folder a lock could be held or redirected by someone else: this start
    // runs without the guard rather than not at all.
    gg_trace.Trace(1, "SingleInstance::Acquire", "Internal", "No private folder for the lock",
                   "");
    return true;
  }
  platform::OwnedFd lock = platform::OpenOwnerLock(LockPath().toStdString());
  if (!lock.valid()) {
    gg_trace.Trace(1, "SingleInstance::Acquire", "Internal", "The lock cannot be opened", "%s",
                   std::strerror(errno));
    return true;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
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
  if (m_folder.isEmpty())
    return false;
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
