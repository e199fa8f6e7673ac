// The reader of "ToolInfo.xml" in the installation's Config folder: per tool its test area and
// description with their translation IDs, its command line and start mode for a test level, its
// program name, the tool of a test name, and whether the machine's environment rules it out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "handlers/XmlDom.h"
#include "platform/types.h"

class CCKwo_ToolInfo {
 public:
  enum State : DWORD { kNotRead = 0, kValid = 1, kInvalid = 2 };

  // Command lines, modes and program names are cut to this many bytes.
  static constexpr std::size_t kMaxValue = 255;

  CCKwo_ToolInfo();
  ~CCKwo_ToolInfo();
  CCKwo_ToolInfo(const CCKwo_ToolInfo&) = delete;
  CCKwo_ToolInfo& operator=(const CCKwo_ToolInfo&) = delete;

  // Loads the file and selects its tools; the state says whether that worked.
  void Initialize();
  // Initialize when not yet read; otherwise forgets the restriction results (the values earlier
  // WMI queries selected stay).
  void Reset();

  // Make the tool of that name (or test name) current; false when there is none.
  bool GetTool(const char* szToolName);
  bool GetToolWithTestName(const char* szTestName);

  // Of the current tool; empty when absent or when no tool is current.
  std::string GetToolname();
  // The name the tool's single tests go by (`TestName` of the current node).
  std::string GetTestName();
  std::string GetTestAreaTransID();
  std::string GetDescription();
  std::string GetDescriptionTransID();

  // The Global and the level arguments joined by a blank (empty unless both are there), and the
  // Global call's Mode. Both empty for a tool that is not in the file.
  void GetCommandLine(const char* szToolName, const char* szLevel, std::string* command_line,
                      std::string* mode);
  // The tool's `Exe`; true when it has one.
  bool GetExe(const char* szToolName, std::string* exe);

  // True when the tool's environment rules, combined, are not satisfied. Kept per tool until
  // the next Reset.
  bool IsEnvironmentRestricted(const char* szToolName);
  // One rule (`EnvironmentRestriction`) and one query (`Query`) of it.
  bool IsReleased(IXMLDOMNode* rule);
  bool QueryHasValues(IXMLDOMNode* query);
  bool QueryWMI(IXMLDOMNode* query, const std::string& text, const std::string& select);
  bool QueryRegistry(IXMLDOMNode* query, const std::string& key_path,
                     const std::string& value_name);

  State GetState() const { return m_dwState; }
  const std::string& GetConfigFolder() const { return m_szConfigFolder; }

 private:
  bool FindTool(const char* function, const char* attribute, const char* name);

  std::string m_szConfigFolder;
  State m_dwState = kNotRead;
  handlers::ComPtr<IXMLDOMDocument> m_pDOMToolInfo;
  std::vector<handlers::ComPtr<IXMLDOMNode>> m_pNodesTool;
  handlers::ComPtr<IXMLDOMNode> m_pNodeTool;
  std::map<std::string, std::string> m_mapQueryValues;
  std::map<std::string, bool> m_mapRestrictions;
};
