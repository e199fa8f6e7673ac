// The shell's open from a window: the start at once, the opener's answer from the event loop.
#include "ostrel/ShellStart.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <utility>

#include "ostrel/Program.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace ostrel {

namespace {

// Watches one opener until it ends or its answer time is over, then goes.
class OpenerWatch : public QObject {
 public:
  OpenerWatch(platform::Process opener, QObject* context, std::function<void()> failed)
      : QObject(context),
        m_opener(std::move(opener)),
        m_failed(std::move(failed)),
        m_ended(m_opener.descriptor(), QSocketNotifier::Read, this) {
    connect(&m_ended, &QSocketNotifier::activated, this, [this] {
      m_ended.setEnabled(false);
      const bool failed = platform::shell::OpenerAnswer(m_opener) <= 32;
      std::function<void()> report = std::move(m_failed);
      deleteLater();
      if (failed && report)
        report();
    });
    QTimer::singleShot(static_cast<int>(platform::shell::kOpenerAnswerMilliseconds), this,
                       [this] {
                         m_ended.setEnabled(false);
                         deleteLater();
                       });
  }

 private:
  platform::Process m_opener;
  std::function<void()> m_failed;
  QSocketNotifier m_ended;
};

}  // namespace

int StartOpen(const QString& file, const QString& parameters, QObject* context,
              std::function<void()> failed_later) {
  platform::shell::Started started = platform::shell::Start(
      "open", file.toUtf8().constData(), parameters.toUtf8().constData());
  if (started.opener && started.opener->descriptor() >= 0)
    new OpenerWatch(std::move(*started.opener), context != nullptr ? context : qApp,
                    std::move(failed_later));
  return started.result;
}

std::function<void()> WarningOver(QWidget* owner, const QString& warning) {
  QPointer<QWidget> over(owner);
  return [over, warning] { ShowMessage(MessagePresenter::Kind::kWarning, warning, over.data()); };
}

bool StartOpenOrWarn(const QString& file, const QString& parameters, QWidget* owner,
                     const QString& warning) {
  // The page may be gone when the opener answers; the main window stays.
  const std::function<void()> warn = WarningOver(owner, warning);
  if (StartOpen(file, parameters, owner != nullptr ? owner->window() : nullptr, warn) > 32)
    return true;
  warn();
  return false;
}

}  // namespace ostrel
