// The installation's configuration files as the handlers read them: the first byte picks
// ToolInfo.xml (the tools, their texts, command lines and programs) or LangInfo.xml (the
// languages and their texts). After a NUL come the names looked up in it, one a line, as the
// suite files and the GUI name them. The installation lies in the target's own machine root;
// the tools' environment rules, which ask WMI, are not evaluated.
#include <sstream>
#include <string>

#include "fuzz_target.h"
#include "handlers/CCKwo_LangInfo.h"
#include "handlers/CCKwo_ToolInfo.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/xml.h"

namespace {

// The installation folder, its registry value and the document classes, once.
std::filesystem::path ConfigFolder() {
  static const std::filesystem::path folder = [] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) ||
        FAILED(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()))) {
      std::abort();
    }
    const std::filesystem::path root = wendrel::fuzz::MachineRoot() / "Wendrel";
    std::filesystem::create_directories(root / "Config");
    platform::registry::Key machine, key;
    if (platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine) !=
            ERROR_SUCCESS ||
        machine.Create("SOFTWARE\\Norvane\\Wendrel", KEY_ALL_ACCESS, key) != ERROR_SUCCESS ||
        key.SetString("WendrelRoot", root.string()) != ERROR_SUCCESS) {
      std::abort();
    }
    return root / "Config";
  }();
  return folder;
}

void LookUpTools(const std::vector<std::string>& names) {
  CCKwo_ToolInfo info;
  for (const std::string& name : names) {
    if (info.GetTool(name.c_str()) || info.GetToolWithTestName(name.c_str())) {
      (void)info.GetToolname();
      (void)info.GetTestName();
      (void)info.GetTestAreaTransID();
      (void)info.GetDescription();
      (void)info.GetDescriptionTransID();
    }
    std::string line, mode, exe;
    for (const char* level : {"Quick", "Extended", name.c_str()})
      info.GetCommandLine(name.c_str(), level, &line, &mode);
    info.GetExe(name.c_str(), &exe);
  }
}

void LookUpTexts(const std::vector<std::string>& names) {
  CCKwo_LangInfo info;
  info.Initialize();
  for (int n = 0; n < 64 && info.GetNextLang(); ++n) {
    (void)info.GetLang();
    for (const std::string& name : names)
      (void)info.Translate(name.c_str(), n % 2 == 0 ? nullptr : "default");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path folder = ConfigFolder();
  wendrel::fuzz::Input input(data, size);
  const bool languages = (input.Byte() & 1) != 0;
  const std::string rest = input.RestText();
  const size_t end = rest.find('\0');
  wendrel::fuzz::WriteFile(folder / (languages ? "LangInfo.xml" : "ToolInfo.xml"),
                           std::string_view(rest).substr(0, end));
  std::vector<std::string> names;
  if (end != std::string::npos) {
    std::istringstream lines(rest.substr(end + 1));
    for (std::string line; names.size() < 16 && std::getline(lines, line);)
      names.push_back(line);
  }
  if (languages) {
    LookUpTexts(names);
  } else {
    LookUpTools(names);
  }
  return 0;
}
