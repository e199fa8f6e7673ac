// Message boxes, or their texts in the trace and on the standard error output when nobody can
// answer them.
#include "testprog/MessagePresenter.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <cstdio>

#include "toolclient/ToolProgram.h"
#include "trace/CCVeskTrace.h"

namespace testprog {

namespace {

// Routes a message to the sink if one is set, else to a message box, else to the trace and
// standard error. The framework takes a plain function pointer, so this pointer tells the static
// FromFramework which object to use. Atomic access lets it be read and changed from different
// threads.
std::atomic<MessagePresenter*> g_pFrameworkPresenter{nullptr};

void LogMessage(const std::string& caption, const std::string& text) {
  gg_trace.Trace(TRACE_LEVEL_ERROR, "MessagePresenter::Information", "Exit", caption.c_str(), "%s",
                 text.c_str());
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

// The checks build on each other: the cast also fails for a null application, so the thread
// comparison can use the pointer. Widgets may be used only on the application's thread.
bool MessagePresenter::CanShow() const {
  if (m_bUnattended)
    return false;
  QCoreApplication* application = QCoreApplication::instance();
  if (qobject_cast<QApplication*>(application) == nullptr)
    return false;
  if (QThread::currentThread() != application->thread())
    return false;
  return QGuiApplication::platformName() != QLatin1String("offscreen") &&
         QGuiApplication::platformName() != QLatin1String("minimal");
}

void MessagePresenter::Information(const std::string& caption, const std::string& text,
                                   bool system_modal) {
  // The sink comes before CanShow(), so it gets the messages of an unattended program too.
  if (m_Sink) {
    m_Sink(caption, text);
    return;
  }
  if (!CanShow()) {
    LogMessage(caption, text);
    return;
  }
  QMessageBox box(QMessageBox::Information, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::Ok);
  if (system_modal)
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
  box.setWindowModality(Qt::ApplicationModal);
  // Blocks in a nested event loop until the box is answered, so the caller's other events still
  // run meanwhile.
  box.exec();
}

void MessagePresenter::InstallForFramework() {
  // Stored before the callback is registered, so that a message arriving at once already finds the
  // presenter.
  g_pFrameworkPresenter.store(this);
  toolclient::ToolProgram::Instance().SetMessagePresenter(&MessagePresenter::FromFramework);
}

void MessagePresenter::RemoveFromFramework() {
  MessagePresenter* self = this;
  // Clears the callback only if this object is still the installed one; a presenter installed
  // later stays in place.
  if (g_pFrameworkPresenter.compare_exchange_strong(self, nullptr))
    toolclient::ToolProgram::Instance().SetMessagePresenter(nullptr);
}

void MessagePresenter::FromFramework(const char* caption, const char* text) {
  // A null caption or text becomes an empty string, as std::string must not be built from null.
  std::string c = caption != nullptr ? caption : "";
  std::string t = text != nullptr ? text : "";
  if (MessagePresenter* presenter = g_pFrameworkPresenter.load())
    presenter->Information(c, t, false);
  else
    LogMessage(c, t);
}

}  // namespace testprog
