/*
 * Starts the updater program from the module folder and turns its exit code into an answer about
 * updates. IsUpToDate and EntireDownload both go through Run; the first waits for the process to
 * end, the second only starts it. While waiting, Run keeps handling Qt events and gives up when
 * the stop callback says so or the time bound is reached.
 */
#include "ostrel/COnlineUpdate.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdint>
#include <vector>

#include "ostrel/Program.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

constexpr const char* kUpdater = "Novrel.exe";
constexpr DWORD kSliceMs = 20;

// Closes the process handle on each way out of the scope that owns it. Copying is deleted because
// two owners would close the same handle twice.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : m_handle(handle) {}
  ~OwnedHandle() {
    if (m_handle != nullptr)
      CloseHandle(m_handle);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace

// With bWait, true means that the process ended by itself and its exit code was read; without it,
// true means only that the process was started.
bool COnlineUpdate::Run(const QString& par_CmdLine, const QString& par_OnlyArgs, DWORD* pnExitCode,
                        bool bWait) {
  static constexpr const char* kFn = "COnlineUpdate::Run";
  const QByteArray command = par_CmdLine.toUtf8();
  const QByteArray only_args = par_OnlyArgs.toUtf8();
  gg_trace.Trace(
      3, kFn, "Enter", "", "par_CmdLine: %s, par_OnlyArgs: 0x%08lx", command.constData(),
      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(only_args.constData())));
  const QByteArray application = QDir(Program().module_folder).filePath(par_CmdLine).toUtf8();
  // The program name is repeated in front of the arguments because a started program expects its
  // own name as the first argument.
  QByteArray line = command + ' ' + only_args;
  gg_trace.Trace(4, kFn, "Internal", "", "CreateProcess: par_CmdLine=%s, par_OnlyArgs=%s",
                 application.constData(), line.constData());
  // CreateProcessA takes a non-const pointer, so it gets a writable copy; the range leaves out the
  // terminating zero, which is added by hand.
  std::vector<char> command_line(line.begin(), line.end());
  command_line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  DWORD exit_code = 0;
  bool result = CreateProcessA(application.constData(), command_line.data(), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &info) != FALSE;
  if (result && bWait) {
    CloseHandle(info.hThread);
    OwnedHandle process(info.hProcess);
    QElapsedTimer waited;
    waited.start();
    // The user interface runs on while the updater works.
    for (;;) {
      // Handlers of clicks and timers can run inside this call, before Run has returned.
      QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(kSliceMs));
      if (WaitForSingleObject(process.get(), kSliceMs) == WAIT_OBJECT_0) {
        result = GetExitCodeProcess(process.get(), &exit_code) != FALSE;
        break;
      }
      if (m_stop && m_stop()) {
        // Nobody is left to hear the answer.
        gg_trace.Trace(3, kFn, "Internal", "Program closing: no longer waiting for the updater",
                       "");
        TerminateProcess(process.get(), 20);
        // Termination is only requested above, so the process gets up to five seconds to be gone.
        WaitForSingleObject(process.get(), 5000);
        result = false;
        break;
      }
      if (waited.elapsed() >= static_cast<qint64>(m_waitBoundMs)) {
        gg_trace.Trace(1, kFn, "Internal", "The updater did not end in time and is ended", "%u ms",
                       static_cast<unsigned>(m_waitBoundMs));
        TerminateProcess(process.get(), 20);
        WaitForSingleObject(process.get(), 5000);
        result = false;
        break;
      }
    }
  } else if (result) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  // A failure also stores 0, so the return value must be looked at before the code.
  if (pnExitCode != nullptr)
    *pnExitCode = result && bWait ? exit_code : 0;
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result ? 1 : 0);
  return result;
}

int COnlineUpdate::IsUpToDate() {
  static constexpr const char* kFn = "COnlineUpdate::IsUpToDate";
  gg_trace.Trace(3, kFn, "Enter", "", "");
  DWORD code = 0;
  int result = 2;
  if (!Run(QLatin1String(kUpdater), QStringLiteral("/check"), &code, true)) {
    gg_trace.Trace(1, kFn, "Internal", "Run return false", "%s %s", kUpdater, "/check");
  } else {
    // Exit code 10 gives 0, exit code 0 gives 1 and others give 2, the same answer as when Run
    // fails.
    result = code == 10 ? 0 : code == 0 ? 1 : 2;
  }
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result);
  return result;
}

bool COnlineUpdate::EntireDownload() {
  static constexpr const char* kFn = "COnlineUpdate::EntireDownload";
  gg_trace.Trace(3, kFn, "Enter", "", "");
  bool result = Run(QLatin1String(kUpdater), QStringLiteral("/EntireDownload"), nullptr, false);
  if (!result)
    gg_trace.Trace(1, kFn, "Internal", "Run return false", "%s %s", kUpdater, "/EntireDownload");
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result ? 1 : 0);
  return result;
}

}  // namespace ostrel
