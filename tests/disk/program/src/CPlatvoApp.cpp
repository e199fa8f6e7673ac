// The disk test's start and end.
#include "platvo/program/CPlatvoApp.h"

#include <cstdio>

#include "platform/com/runtime.h"
#include "platvo/CommandLine.h"
#include "platvo/program/CConfigFile.h"
#include "platvo/program/CPlatvoDlg.h"
#include "testprog/HandlerLink.h"
#include "testprog/MessagePresenter.h"
#include "testprog/TerminationSignal.h"
#include "toolclient/RecordBacklog.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"
#include "trace/CCVeskTrace.h"

namespace platvo::program {
namespace {

constexpr const char* kTraceInit = "CPlatvoApp::InitInstance";

}  // namespace

int CPlatvoApp::InitInstance() {
  std::printf("Disk Test - Version %s\n------------------------\n", GetFileVersionString());
  std::fflush(stdout);
  // Kept because only S_OK and S_FALSE, which means already initialized, ask for a matching
  // CoUninitialize(); after another result that call would undo somebody else's.
  HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  gg_trace.Enable_By_RegKey("Platvo", 0x24);
  toolclient::ToolProgram& program = toolclient::ToolProgram::Instance();
  program.SetTestName("HdTest");

  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceInit, "Internal", "before CConfigFile", "");
  // A missing key reads as 0 too, so without the setting the program ends here with exit code 0,
  // before the link or the dialog exists.
  if (CConfigFile().HdTest() == 0) {
    if (com == S_OK || com == S_FALSE)
      CoUninitialize();
    return 0;
  }

  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceInit, "Internal", "before processCmdLine", "");
  std::string line;
  for (const std::string& a : m_env.arguments)
    line += (line.empty() ? "" : " ") + a;
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, "CPlatvoApp::ProcessCmdLine", "Internal",
                 "Commandline is:", "%s", line.c_str());
  ParsedCommandLine parsed = ParseCommandLine(m_env.arguments);
  // Started by the service, nobody is there to answer a message box.
  testprog::MessagePresenter messages(m_env.message);
  messages.SetUnattended(parsed.has_id);
  messages.InstallForFramework();

  {
    // The order in this block matters: the signal's callback refers to the dialog and the dialog
    // holds a pointer to the link. They go in reverse order, so neither outlives what it uses, and
    // all three are gone before COM is closed below.
    testprog::RunwardenLink link;
    CPlatvoDlg dialog(m_env, &link, parsed.client_id);
    dialog.SetStartedByHandler(parsed.has_id);
    testprog::TerminationSignal terminate([&dialog] { dialog.OnTerminate(); });
    if (parsed.has_record) {
      dialog.SetCommandLine(parsed.record);
      AppendCommandSection(parsed.record);
    }
    if (parsed.help && !OpenFile(m_env, "Varnel.chm"))
      program.ShowMessage("Help", "Error opening help file... you may need to reinstal");
    link.Start(parsed.client_id);
    gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kTraceInit, "Internal", "before doModal:", "");
    // Starts the command line's tests too, so workers may already run when the window appears.
    dialog.OnInitDialog();
    dialog.show();
    // exec() would show a closed dialog again and wait for an end that has already come.
    if (dialog.isVisible())
      dialog.exec();
    if (!link.IsStopped())
      link.WaitForEnd();
  }
  messages.RemoveFromFramework();
  // The records it could not write for want of room go before it leaves WMI.
  toolclient::WriteKeptRecords();
  if (com == S_OK || com == S_FALSE)
    CoUninitialize();
  return 0;
}

}  // namespace platvo::program
