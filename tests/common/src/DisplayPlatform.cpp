// Choosing the offscreen platform when there is no display, and Qt's messages in the trace.
#include "testprog/DisplayPlatform.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include "trace/CCVeskTrace.h"

namespace testprog {

namespace {

// Picks Qt's offscreen platform when the environment names neither a display nor a platform, and
// sends Qt's messages to the trace. The platform choice has to come before the application object
// is created, because Qt reads the variable then.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void TraceQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray text = message.toUtf8();
  DWORD level = TRACE_LEVEL_VERBOSE;
  const char* kind = "Internal";
  switch (type) {
    case QtWarningMsg:
      level = TRACE_LEVEL_WARNING;
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      level = TRACE_LEVEL_ERROR;
      kind = "Exit";
      break;
    default:
      break;
  }
  // The text goes in as an argument of "%s", so percent signs in a Qt message are not taken as
  // conversions.
  gg_trace.Trace(level, "Qt", kind, "", "%s", text.constData());
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
  }
}

}  // namespace

bool PrepareDisplayPlatform() {
  if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"))
    return false;
  // Overwriting is needed: an empty QT_QPA_PLATFORM counts as not set above, yet it exists.
  return ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;
}

void RouteQtMessagesToTrace() {
  qInstallMessageHandler(TraceQtMessage);
}

}  // namespace testprog
