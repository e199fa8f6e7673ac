// The graphics test's start and end.
#include "lumbro/program/CLumbroApp.h"

#include <cstdio>
#include <memory>

#include "lumbro/program/CCmdLineOptions.h"
#include "lumbro/program/CLumbroDlg.h"
#include "platform/shell.h"
#include "testprog/ProgramStart.h"
#include "testprog/SharedErrorLog.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace lumbro::program {

int CLumbroApp::InitInstance() {
  std::printf("Graphics Card Test - Version %s\n------------------------\n",
              GetFileVersionString());
  std::fflush(stdout);
  testprog::ComApartment com;
  com.Enter();
  testprog::EnableProgramTracing("Lumbro.exe");
  toolclient::ToolProgram& program = toolclient::ToolProgram::Instance();
  program.SetTestName("Lumbro");
  toolclient::ToolProfile profile = program.Profile();
  profile.final_action = "stopped ( LastAction: ";
  // This program's copy of the framework looks up no extended codes; its findings are
  // warnings, which carry none.
  profile.extended_codes = false;
  // The workers of a serial run share one record, each under the same id: the one that ends the
  // run finishes the instance the first one made.
  profile.finish_found_instances = true;
  program.SetProfile(profile);

  if (CConfigFile().Lumbro() == 0)
    return 0;

  CommandLine line = ParseCommandLine(m_env.arguments);
  testprog::MessagePresenter messages(m_env.message_sink);
  messages.SetUnattended(line.started_by_handler);
  messages.InstallForFramework();
  if (line.help) {
    const bool opened =
        m_env.open_file ? m_env.open_file("Lumbro.chm")
                        : reinterpret_cast<INT_PTR>(ShellExecuteA(
                              nullptr, "open", "Lumbro.chm", nullptr, nullptr, SW_SHOWNORMAL)) > 32;
    if (!opened)
      messages.Information("Help", "Error opening help file... you may need to reinstal", false);
  }

  CErrorLog error_log;
  error_log.Init("Lumbro", TRUE);
  testprog::SharedErrorLog errors(error_log);
  std::unique_ptr<testprog::RunwardenLink> own_link;
  testprog::IHandlerLink* link = m_env.handler;
  if (link == nullptr) {
    own_link = std::make_unique<testprog::RunwardenLink>();
    link = own_link.get();
  }
  {
    CLumbroDlg dialog(m_env, *link, errors, messages, line.test_id, line.command_line_mode,
                      line.options.visibility);
    program.SetMainWindow(dialog.CloseRequest());
    if (line.command_line_mode) {
      dialog.SetOptions(std::make_unique<CCmdLineOptions>(line.options));
      dialog.SetStartedByHandler(line.started_by_handler);
      char folder[4096] = {};
      if (GetLogfilesDir(folder, sizeof folder))
        WriteComLog(folder, line.options);
    }
    link->Start(line.test_id);
    dialog.RunModal();
    program.SetMainWindow(nullptr);
  }
  if (!link->IsStopped())
    link->WaitForEnd();
  program.Quit();
  messages.RemoveFromFramework();
  return 0;
}

}  // namespace lumbro::program
