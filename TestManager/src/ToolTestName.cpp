// The test name of a program from the installation's tool information.
#include "runwarden/ToolTestName.h"

#include "handlers/XmlDom.h"

namespace runwarden {

std::string TestNameOfProgram(const std::filesystem::path& tests_folder,
                              const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string();
  handlers::ComPtr<IXMLDOMDocument> document;
  // Config lies beside the tests folder: /a/Tests gives /a/Config/ToolInfo.xml. A trailing slash
  // would make parent_path return /a/Tests itself.
  const std::filesystem::path file = tests_folder.parent_path() / "Config" / "ToolInfo.xml";
  if (FAILED(handlers::CreateDomDocument(&document)) ||
      !handlers::LoadDocument(document.Get(), file.string())) {
    return name;
  }
  handlers::ComPtr<IXMLDOMNode> root = handlers::DocumentElement(document.Get());
  for (const handlers::ComPtr<IXMLDOMNode>& tool :
       handlers::SelectNodes(root.Get(), "//ToolInfos/TestArea/ToolInfo")) {
    std::optional<std::string> exe = handlers::GetAttribute(tool.Get(), "Exe");
    // Toolname stands in only when the Exe attribute is absent, not when it is empty.
    const std::string started_as =
        exe ? *exe : handlers::GetAttributeText(tool.Get(), "Toolname");
    if (started_as != name)
      continue;
    const std::string test_name = handlers::GetAttributeText(tool.Get(), "TestName");
    return test_name.empty() ? name : test_name;
  }
  return name;
}

}  // namespace runwarden
