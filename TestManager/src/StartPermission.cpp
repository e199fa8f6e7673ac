// The starts a caller other than root may ask for.
#include "runwarden/StartPermission.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "handlers/CCKwo_ToolInfo.h"
#include "handlers/SuiteFolders.h"
#include "handlers/XmlDom.h"
#include "platform/private_files.h"
#include "platform/trust.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {

// Decides whether a user may start a test with a given command line. Root, the user this process
// runs as and the owners the platform layer accepts may start anything; for others MayStart asks
// IsDescribedStart, which looks for the same start in ToolInfo.xml. The Caller variants do this
// for the user of the current call. A file that cannot be found, loaded or matched means no, so a
// broken installation narrows the starts to the first group.
bool ActsForEveryone(uid_t user) {
  return user == 0 || user == ::geteuid() || platform::TrustedOwner(user);
}

bool CallerActsForEveryone() {
  return ActsForEveryone(handlers::CallingUser());
}

bool MayStart(uid_t user, const std::string& test_name, const std::string& command_line) {
  if (ActsForEveryone(user))
    return true;
  if (IsDescribedStart(test_name, command_line))
    return true;
  gg_trace.Trace(1, "runwarden::MayStart", "Internal",
                 "A start that ToolInfo.xml does not describe is root's alone: ", "uid %u: %s %s",
                 static_cast<unsigned>(user), test_name.c_str(), command_line.c_str());
  return false;
}

bool CallerMayStart(const std::string& test_name, const std::string& command_line) {
  return MayStart(handlers::CallingUser(), test_name, command_line);
}

bool IsDescribedStart(const std::string& test_name, const std::string& command_line) {
  // The reader that the suite runner builds its command lines with, so that a suite's starts
  // are described exactly as it makes them.
  CCKwo_ToolInfo tools;
  // Without a folder the path below would be a bare ToolInfo.xml, looked up in the working
  // directory.
  if (tools.GetConfigFolder().empty())
    return false;
  const std::filesystem::path file = std::filesystem::path(tools.GetConfigFolder()) / "ToolInfo.xml";
  // A file that someone else could change would describe whatever they wrote into it.
  if (!platform::WritableOnlyBy(file, platform::MachineOwner())) {
    gg_trace.Trace(1, "runwarden::IsDescribedStart", "Internal",
                   "ToolInfo.xml is not the installation's own: ", "%s", file.c_str());
    return false;
  }
  handlers::ComPtr<IXMLDOMDocument> document;
  if (FAILED(handlers::CreateDomDocument(&document)) ||
      !handlers::LoadDocument(document.Get(), file.string()))
    return false;
  handlers::ComPtr<IXMLDOMNode> root = handlers::DocumentElement(document.Get());
  for (const handlers::ComPtr<IXMLDOMNode>& tool :
       handlers::SelectNodes(root.Get(), "//ToolInfos/TestArea/ToolInfo")) {
    const std::string name = handlers::GetAttributeText(tool.Get(), "Toolname");
    std::string exe;
    // The test name has to be the program's: the tool's exe where GetExe finds one, else its
    // Toolname. Several tools may share a program, so the search goes on after a tool without a
    // matching call.
    if ((tools.GetExe(name.c_str(), &exe) ? exe : name) != test_name)
      continue;
    for (const handlers::ComPtr<IXMLDOMNode>& call :
         handlers::SelectNodes(tool.Get(), "CallInfo/Call")) {
      const std::optional<std::string> level = handlers::GetAttribute(call.Get(), "Level");
      // Calls without a Level or with the level Global describe no start of their own and are
      // passed over.
      if (!level || *level == "Global")
        continue;
      std::string line, mode;
      tools.GetCommandLine(name.c_str(), level->c_str(), &line, &mode);
      // The whole text has to be equal; one extra space or a different order of arguments is
      // already another start.
      if (line == command_line)
        return true;
    }
  }
  return false;
}

}  // namespace runwarden
