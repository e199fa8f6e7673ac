/*
 * Runs at most one action per start and turns its outcome into the process exit code. InitInstance
 * tests the mutex before it parses the arguments, then follows a single branch: the check wins
 * over the dialog, which wins over opening the package. The cause of a failure collects in
 * Program().refusal, from which SayRefusal prints it, and the result waits in m_nExitCode for
 * ExitInstance. InitInstance has to run first, because the code reads 0 until then.
 */
#include "novrel/CNovrelApp.h"

#include <QGuiApplication>

#include <cstdio>
#include <string>

#include "novrel/CCommandLine.h"
#include "novrel/TabDownload.h"
#include "platform/com/runtime.h"
#include "platform/error.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "trace/CCVeskTrace.h"
#include "updater/CCKwo_UpdateInfo.h"
#include "updater/Program.h"

namespace novrel {

namespace {

constexpr const char* kDescription = "Novrel.xml";

// COM for this thread in the multithreaded apartment, left again at the end of the scope.
class ComApartment {
 public:
  ComApartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    // S_FALSE, for COM already initialised on this thread, also counts as a success here and needs
    // its matching CoUninitialize, although ok() accepts S_OK alone.
    if (SUCCEEDED(m_hr))
      CoUninitialize();
  }
  bool ok() const { return m_hr == S_OK; }

 private:
  HRESULT m_hr;
};

bool CanShowWindows() {
  QString platform = QGuiApplication::platformName();
  return !platform.isEmpty() && platform != QLatin1String("offscreen") &&
         platform != QLatin1String("minimal");
}

}  // namespace

CNovrelApp::~CNovrelApp() {
  if (m_hMutex != nullptr)
    CloseHandle(m_hMutex);
}

bool CNovrelApp::IsAlreadyRunning(const char* par_Application) {
  m_hMutex = CreateMutexA(nullptr, TRUE, par_Application);
  // An existing mutex yields a valid handle too, so the error code tells the cases apart; it must
  // be read before another call changes it.
  bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  // Ownership is not needed: the name lives as long as the open handle, which the destructor
  // closes.
  if (m_hMutex != nullptr && !exists)
    ReleaseMutex(m_hMutex);
  // Without a mutex nobody can tell whether another instance runs: take it as running.
  return m_hMutex == nullptr || exists;
}

bool CNovrelApp::InitInstance(const std::vector<std::string>& arguments) {
  static constexpr const char* kFn = "CNovrelApp::InitInstance";
  gg_trace.Enable_By_RegKey("Novrel.exe\\1.01", 0x24, "Software\\Norvane\\Common\\Tracing\\");
  // Preset so that a return before an action sets its own code, as for a second instance, ends
  // with 20.
  m_nExitCode = kExitError;
  gg_trace.Trace(3, kFn, "Enter", "", "");
  Program().refusal.clear();
  CCommandLine command_line;
  if (IsAlreadyRunning("Novrel.exe")) {
    gg_trace.Trace(1, kFn, "Internal", "", "");
    NoteRefusal("another Novrel is running");
    SayRefusal();
    return false;
  }
  command_line.Parse(arguments);
  if (command_line.check) {
    ComApartment com;
    if (!com.ok()) {
      NoteRefusal("COM cannot be initialised");
    } else {
      CCKwo_UpdateInfo info;
      info.Initialize(kDescription);
      int state = info.IsUpToDate();
      // A newer version is offered only when its package can be opened: a user who agrees to
      // update must get it.
      if (state == 0 && info.GetEntireDownloadPath().empty())
        state = 2;
      // State 1 exits with 0 and state 0 with 10; a newer version without a package path became 2
      // above and exits with 20.
      m_nExitCode = state == 1 ? kExitCurrent : state == 0 ? kExitNewer : kExitError;
    }
    if (m_nExitCode == kExitError)
      SayRefusal();
  } else if (command_line.update) {
    // Where nobody can close it (no display), the dialog is not shown at all.
    if (CanShowWindows()) {
      TabDownload dialog;
      dialog.exec();
    }
  } else if (command_line.entire_download) {
    // Declared outside the block so that the path outlives the COM apartment, which is left before
    // the shell is called.
    std::string location;
    {
      ComApartment com;
      if (!com.ok()) {
        NoteRefusal("COM cannot be initialised");
      } else {
        CCKwo_UpdateInfo info;
        info.Initialize(kDescription);
        location = info.GetEntireDownloadPath();
      }
    }
    m_nExitCode = kExitNotOpened;
    if (!location.empty()) {
      auto result = reinterpret_cast<std::intptr_t>(
          ShellExecuteA(nullptr, "open", location.c_str(), nullptr, nullptr, SW_SHOWDEFAULT));
      // ShellExecute reports success by a value above 32; smaller ones are error codes.
      if (result > 32) {
        m_nExitCode = kExitCurrent;
      } else {
        const DWORD error = GetLastError();
        gg_trace.Trace(1, kFn, "Internal", "ShellExecute failed", "%lu",
                       static_cast<unsigned long>(error));
        NoteRefusal("the package " + location + " could not be opened (system error " +
                    std::to_string(error) + ")");
      }
    }
    if (m_nExitCode == kExitNotOpened)
      SayRefusal();
  }
  gg_trace.Trace(3, kFn, "Leave", "", "FALSE");
  return false;
}

void CNovrelApp::SayRefusal() {
  const std::string& cause =
      Program().refusal.empty() ? std::string("the cause is not known") : Program().refusal;
  gg_trace.Trace(1, "CNovrelApp::InitInstance", "Internal", "refused", "%s", cause.c_str());
  std::fprintf(stderr, "Novrel: %s\n", cause.c_str());
}

}  // namespace novrel
