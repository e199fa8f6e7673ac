/*
 * Takes the program from its first checks to its exit code. InitInstance calls StartUp, which
 * settles the single instance, the command line, the folders and the language; only if that
 * succeeds does it create the dialog and run an event loop until the dialog finishes. The options
 * and the language are kept in program-wide objects that the dialog reads later, so StartUp has to
 * come first.
 */
#include "ostrel/CWinYORBApp.h"

#include <QApplication>
#include <QEventLoop>

#include "cclib/CCAssembly.h"
#include "gui/controls/Resources.h"
#include "ostrel/CCKovoLang.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Program.h"
#include "ostrel/SharedFunctions.h"
#include "platform/com/runtime.h"
#include "trace/CCVeskTrace.h"

// Q_INIT_RESOURCE must be used outside any namespace, hence this global function.
static void InitOstrelResources() {
  Q_INIT_RESOURCE(Ostrel);
}

namespace ostrel {

namespace {

constexpr const char* kFn = "CWinYORBApp::InitInstance";

// Called before and after the language selection, so that the trace shows what it changed.
void TraceLanguages() {
  gg_trace.Trace(4, kFn, "Internal", "CCKovoLang::CurLangGet:", "%s",
                 CCKovoLang::CurLangGet().toUtf8().constData());
  gg_trace.Trace(4, kFn, "Internal", "CCKovoLang::BuiltInLangGet:", "%s",
                 CCKovoLang::BuiltInLangGet().toUtf8().constData());
  gg_trace.Trace(4, kFn, "Internal", "IDS_DUMMY", "%d: %s", 60000,
                 LoadText(60000).toUtf8().constData());
}

}  // namespace

void InitProgramResources() {
  InitOstrelResources();
  gui::controls::SetOwnResourceRoot(QStringLiteral(":/ostrel"));
}

CWinYORBApp::CWinYORBApp() {
  InitProgramResources();
}

CWinYORBApp::~CWinYORBApp() = default;

bool CWinYORBApp::StartUp() {
  gg_trace.Enable_By_RegKey("Ostrel.exe\\2.04", 0x24);
  // A second start only asks the running instance to show itself and then ends.
  if (!m_instance.Acquire()) {
    m_instance.AskFirstToRaise();
    return false;
  }
  CCommandLine& options = CommandLine();
  options.Parse();
  if (options.m_bShowUsage) {
    options.ShowUsage();
    return false;
  }
  if (Program().module_folder.isEmpty())
    SetFoldersFromExecutable(QCoreApplication::applicationFilePath());
  TraceLanguages();

  // Only a COM of this thread's own makes the assembly and the language selection; otherwise the
  // program runs in its built-in language. Only an initialisation that succeeded is undone.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE means COM was already initialised on this thread and so skips the selection as well.
  // It still counts as a success that needs its own CoUninitialize, which is why the check below
  // uses SUCCEEDED.
  if (hr == S_OK) {
    m_assembly = std::make_unique<CCAssembly>(CCLibRevision::kNewer);
    m_assembly->Initialize("QEV.WinYORB", "1.00", "WinYORB");
    CCKovoLang::FavouriteLanguageSetAssembly(m_assembly.get(), "Ostrel.*", "ENU", nullptr);
    // With no current language, the program's language keeps its earlier value; otherwise at most
    // ten characters are taken.
    if (!CCKovoLang::CurLangGet().isEmpty())
      Program().language = CCKovoLang::CurLangGet().left(10);
  } else {
    gg_trace.Trace(1, "CWinYORBApp::InitInstance", "Internal",
                   "COM not initialised for this thread: no language selection", "0x%08x",
                   static_cast<unsigned>(hr));
  }
  if (SUCCEEDED(hr))
    CoUninitialize();

  TraceLanguages();
  return true;
}

std::unique_ptr<CWinYORBDlg> CWinYORBApp::CreateDialog() {
  auto dialog = std::make_unique<CWinYORBDlg>();
  CWinYORBDlg* raw = dialog.get();
  // With the dialog as context object, Qt drops the connection when the dialog is destroyed, so
  // the lambda never sees a dead pointer.
  QObject::connect(&m_instance, &SingleInstance::RaiseRequested, raw,
                   [raw] { raw->BringToFront(); });
  return dialog;
}

int CWinYORBApp::InitInstance() {
  if (StartUp()) {
    std::unique_ptr<CWinYORBDlg> dialog = CreateDialog();
    dialog->OnInitDialog();
    // Not exec(): an unattended run never shows the window.
    QEventLoop loop;
    // Connected after OnInitDialog, yet no finish is lost: an unattended run that did not start
    // queues its close, which is delivered only once the loop runs.
    QObject::connect(dialog.get(), &QDialog::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }
  // Also reached when StartUp refused to go on, so the exit code has to be set in Program() by
  // then.
  return Program().exit_code;
}

}  // namespace ostrel
