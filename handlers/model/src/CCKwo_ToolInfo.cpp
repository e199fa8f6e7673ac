// The tool information: tools, command lines, program names and environment rules.
#include "handlers/CCKwo_ToolInfo.h"

#include <cstdio>
#include <filesystem>

#include "cclib/CCRegistryKey.h"
#include "cclib/CCWMIAccess.h"
#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"
#include "logical_fold.h"
#include "platform/registry.h"

using handlers::CMethodTrace;
using handlers::ComPtr;
using handlers::CutText;
using handlers::GetAttribute;
using handlers::GetAttributeText;
using handlers::UpperAscii;

namespace {

// Looks up tools in ToolInfo.xml below the configuration folder and answers questions about the
// tool found last. A lookup loads the document if it has not been read yet, selects one node by an
// attribute and leaves it in m_pNodeTool, which the getters without a tool name then read, so a
// lookup has to come first. The methods that take a tool name do their own lookup and thereby
// change the current tool. Environment rules are evaluated through WMI and registry queries,
// folded into one answer and cached by tool name. Values selected by WQL queries are filled into
// later queries, so the order of the queries matters.
constexpr const char* kToolsXPath = "//ToolInfos/TestArea/ToolInfo";
// Limit for registry text before it is compared with a rule's value. With a MAX_PATH of 260 this
// leaves 259 characters and room for a terminator.
constexpr std::size_t kMaxRegistryText = MAX_PATH - 1;

// Gives empty text both when the root cannot be read and when the folder's path does not fit into
// MAX_PATH with its terminator. Initialize takes an empty folder as an invalid configuration.
std::string ConfigFolderOfRoot(const char* function) {
  std::string root;
  if (!RegReadVelkorRoot(&root)) {
    gg_trace.Trace(1, function, "Internal", "RegReadVelkorRoot(szVelkorRoot) failed", "");
    return {};
  }
  gg_trace.Trace(4, function, "Internal", "RegReadVelkorRoot(szVelkorRoot) success: ", "%s",
                 root.c_str());
  std::string folder = (std::filesystem::path(root) / "Config").string();
  return folder.size() < MAX_PATH ? folder : std::string();
}

// The key below HKEY_LOCAL_MACHINE that a rule's path names: the path after the root's name and
// its backslash. Only that root is read; the path of any other root names no key, so that the
// value is looked up in HKEY_LOCAL_MACHINE itself.
std::optional<std::string> MachineKeyOf(const std::string& path) {
  constexpr std::string_view kMachine = "HKEY_LOCAL_MACHINE";
  if (path.compare(0, kMachine.size(), kMachine) != 0)
    return std::nullopt;
  // The root's name has 18 characters, so the key starts at index 19:
  // "HKEY_LOCAL_MACHINE\SOFTWARE\X" gives "SOFTWARE\X". The bare root, with or without its
  // backslash, gives empty text and not nullopt, so it counts as supported.
  return path.size() > kMachine.size() + 1 ? path.substr(kMachine.size() + 1) : std::string();
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder
// itself is not expanded again and the loop comes to an end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // Empty text is found at every position, so the loop below would never finish.
  if (from.empty())
    return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Only the folder is determined here. ToolInfo.xml is read later by Initialize, which the first
// lookup or Reset calls while m_dwState is kNotRead.
CCKwo_ToolInfo::CCKwo_ToolInfo() {
  constexpr const char* kFn = "CCKwo_ToolInfo::CCKwo_ToolInfo";
  gg_trace.Trace(3, kFn, "Enter", "An instance of CCKwo_ToolInfo is being created.", "");
  m_szConfigFolder = ConfigFolderOfRoot(kFn);
  gg_trace.Trace(3, kFn, "Leave", "An instance of CCKwo_ToolInfo has been created.", "");
}

CCKwo_ToolInfo::~CCKwo_ToolInfo() {
  constexpr const char* kFn = "CCKwo_ToolInfo::~CCKwo_ToolInfo";
  gg_trace.Trace(3, kFn, "Enter", "An instance of CCKwo_ToolInfo is being destroyed.", "");
  // The nodes are released before the document they belong to.
  m_pNodeTool.Reset();
  m_pNodesTool.clear();
  m_pDOMToolInfo.Reset();
  gg_trace.Trace(3, kFn, "Leave", "An instance of CCKwo_ToolInfo has been destroyed.", "");
}

// Loads the document anew and sets kValid only if it holds at least one tool. Each failure sets
// kInvalid, which FindTool and Reset do not retry, because they load only in the state kNotRead; a
// direct call reads the file again. Cached restrictions and query values are not touched here.
void CCKwo_ToolInfo::Initialize() {
  CMethodTrace trace(3, "CCKwo_ToolInfo::Initialize");
  trace.Enter("");
  m_pNodeTool.Reset();
  m_pNodesTool.clear();
  m_pDOMToolInfo.Reset();
  const std::string path =
      m_szConfigFolder.empty()
          ? std::string()
          : (std::filesystem::path(m_szConfigFolder) / "ToolInfo.xml").string();
  ComPtr<IXMLDOMDocument> document;
  // The empty path is tested first, so that no document is created when the configuration folder
  // is unknown.
  if (path.empty() || FAILED(handlers::CreateDomDocument(&document)) ||
      !handlers::LoadDocument(document.Get(), path)) {
    gg_trace.Trace(4, trace.function(), "Internal", "ToolInfoFile not valid.",
                   "m_pDOMToolInfo->load failed");
    m_dwState = kInvalid;
    trace.Leave("");
    return;
  }
  gg_trace.Trace(4, trace.function(), "Internal", "m_pDOMToolInfo->load", "(%s) sucessfull",
                 path.c_str());
  // Set only after a successful load; after a failed one the member stays empty from the reset
  // above.
  m_pDOMToolInfo = document;
  // This list shows whether the file has tools at all. FindTool does not pick from it but searches
  // the document with an XPath of its own.
  m_pNodesTool =
      handlers::SelectNodes(handlers::DocumentElement(m_pDOMToolInfo.Get()).Get(), kToolsXPath);
  if (m_pNodesTool.empty()) {
    gg_trace.Trace(1, trace.function(), "Internal", "ToolInfoFile not valid.",
                   "m_pNodesTool->length == 0");
    m_dwState = kInvalid;
  } else {
    m_dwState = kValid;
  }
  trace.Leave("");
}

// Drops the current tool and the cached answers, so that the next IsEnvironmentRestricted
// evaluates the rules again. The document stays loaded, and m_mapQueryValues is kept too, so that
// rules evaluated again still see the values selected before.
void CCKwo_ToolInfo::Reset() {
  CMethodTrace trace(3, "CCKwo_ToolInfo::Reset");
  trace.Enter("");
  if (m_dwState == kNotRead) {
    Initialize();
  } else {
    m_pNodeTool.Reset();
    m_mapRestrictions.clear();
  }
  trace.Leave("");
}

// Common lookup behind GetTool and GetToolWithTestName. The old tool is dropped before anything
// can fail, so after a false result no getter reads a tool from an earlier lookup.
bool CCKwo_ToolInfo::FindTool(const char* function, const char* attribute, const char* name) {
  if (m_dwState == kNotRead)
    Initialize();
  m_pNodeTool.Reset();
  if (m_dwState != kValid) {
    gg_trace.Trace(4, function, "Internal", "initialization has failed", "");
    return false;
  }
  // For the attribute Toolname the path becomes //ToolInfos/TestArea/ToolInfo[@Toolname=...], with
  // the name quoted by XPathLiteral. A null name is searched as empty text.
  const std::string xpath = std::string(kToolsXPath) + "[@" + attribute + "=" +
                            handlers::XPathLiteral(name != nullptr ? name : "") + "]";
  m_pNodeTool =
      handlers::SelectSingleNode(handlers::DocumentElement(m_pDOMToolInfo.Get()).Get(), xpath);
  if (!m_pNodeTool) {
    gg_trace.Trace(4, function, "Internal", "Tool not found:", "m_pNodesTool->selectSingeNode(%s)",
                   xpath.c_str());
    return false;
  }
  return true;
}

bool CCKwo_ToolInfo::GetTool(const char* szToolName) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetTool");
  trace.Enter("%s", szToolName != nullptr ? szToolName : "");
  return trace.LeaveBool(FindTool(trace.function(), "Toolname", szToolName));
}

bool CCKwo_ToolInfo::GetToolWithTestName(const char* szTestName) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetToolWithTestName");
  trace.Enter("%s", szTestName != nullptr ? szTestName : "");
  return trace.LeaveBool(FindTool(trace.function(), "TestName", szTestName));
}

std::string CCKwo_ToolInfo::GetTestName() {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetTestName");
  trace.Enter("");
  return trace.LeaveText(GetAttributeText(m_pNodeTool.Get(), "TestName"));
}

std::string CCKwo_ToolInfo::GetToolname() {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetToolname");
  trace.Enter("");
  return trace.LeaveText(GetAttributeText(m_pNodeTool.Get(), "Toolname"));
}

std::string CCKwo_ToolInfo::GetTestAreaTransID() {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetTestAreaTransID");
  trace.Enter("");
  ComPtr<IXMLDOMNode> area;
  // kToolsXPath selects ToolInfo elements directly below a TestArea, so the parent carries the
  // area's TransID. The test is against S_OK because MSXML reports a missing parent with S_FALSE,
  // which FAILED would let pass.
  if (m_pNodeTool && m_pNodeTool->get_parentNode(&area) != S_OK)
    area.Reset();
  return trace.LeaveText(GetAttributeText(area.Get(), "TransID"));
}

std::string CCKwo_ToolInfo::GetDescription() {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetDescription");
  trace.Enter("");
  ComPtr<IXMLDOMNode> description = handlers::SelectSingleNode(m_pNodeTool.Get(), "Description");
  return trace.LeaveText(description ? handlers::GetNodeText(description.Get()) : std::string());
}

std::string CCKwo_ToolInfo::GetDescriptionTransID() {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetDescriptionTransID");
  trace.Enter("");
  ComPtr<IXMLDOMNode> description = handlers::SelectSingleNode(m_pNodeTool.Get(), "Description");
  // This TransID belongs to the Description child, while GetTestAreaTransID reads the one of the
  // parent element.
  return trace.LeaveText(GetAttributeText(description.Get(), "TransID"));
}

// Joins the arguments of the Global call with those of the call for the given level: "-log" and
// "-quick" give "-log -quick". The mode comes from the Global call alone and is handed out even
// when the line stays empty. Both outputs may be null; for an unknown tool they are set to empty
// text.
void CCKwo_ToolInfo::GetCommandLine(const char* szToolName, const char* szLevel,
                                    std::string* command_line, std::string* mode) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetCommandLine");
  trace.Enter("%s, %s", szToolName != nullptr ? szToolName : "", szLevel != nullptr ? szLevel : "");
  std::string line, start_mode;
  if (GetTool(szToolName)) {
    ComPtr<IXMLDOMNode> global =
        handlers::SelectSingleNode(m_pNodeTool.Get(), "CallInfo/Call[@Level='Global']");
    // Each part is cut by itself and the joined line once more, because two parts of up to
    // kMaxValue characters and a blank can exceed the limit together.
    const std::string global_args = CutText(GetAttributeText(global.Get(), "CmdArgs"), kMaxValue);
    start_mode = CutText(GetAttributeText(global.Get(), "Mode"), kMaxValue);
    ComPtr<IXMLDOMNode> level = handlers::SelectSingleNode(
        m_pNodeTool.Get(),
        "CallInfo/Call[@Level=" + handlers::XPathLiteral(szLevel != nullptr ? szLevel : "") + "]");
    const std::string level_args = CutText(GetAttributeText(level.Get(), "CmdArgs"), kMaxValue);
    // Either part alone is not a command line the tool was meant to run with.
    if (!global_args.empty() && !level_args.empty())
      line = CutText(global_args + " " + level_args, kMaxValue);
  }
  if (command_line != nullptr)
    *command_line = line;
  if (mode != nullptr)
    *mode = start_mode;
  trace.Leave("%s, %s", line.c_str(), start_mode.c_str());
}

// The result tells whether the attribute exists, not whether it has text: an empty Exe attribute
// gives true with empty text, a missing tool or attribute gives false with empty text.
bool CCKwo_ToolInfo::GetExe(const char* szToolName, std::string* exe) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::GetExe");
  trace.Enter("%s", szToolName != nullptr ? szToolName : "");
  std::optional<std::string> value;
  if (GetTool(szToolName))
    value = GetAttribute(m_pNodeTool.Get(), "Exe");
  if (exe != nullptr)
    *exe = value ? CutText(*value, kMaxValue) : std::string();
  return trace.LeaveBool(value.has_value());
}

// A tool is restricted when its rules together do not release it; an unknown tool, a missing info
// node or an empty rule list means not restricted. Every evaluated answer is cached until Reset,
// the one for an unknown tool included. A cached answer returns before GetTool and leaves the
// current tool as it is, whereas the first call for a name changes it.
bool CCKwo_ToolInfo::IsEnvironmentRestricted(const char* szToolName) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::IsEnvironmentRestricted");
  const std::string name = szToolName != nullptr ? szToolName : "";
  trace.Enter("%s", name.c_str());
  if (auto cached = m_mapRestrictions.find(name); cached != m_mapRestrictions.end())
    return trace.LeaveBool(cached->second);
  bool restricted = false;
  if (!GetTool(name.c_str())) {
    gg_trace.Trace(4, trace.function(), "Internal", "Tool not found: ", "%s", name.c_str());
  } else {
    ComPtr<IXMLDOMNode> tool = m_pNodeTool;
    ComPtr<IXMLDOMNode> info = handlers::SelectSingleNode(tool.Get(), "EnvironmentRestrictionInfo");
    if (!info) {
      gg_trace.Trace(4, trace.function(), "Internal", "no EnvironmentRestrictionInfo-node found",
                     "");
    } else {
      auto rules = handlers::SelectNodes(info.Get(), "EnvironmentRestriction");
      if (rules.empty()) {
        gg_trace.Trace(4, trace.function(), "Internal", "no EnvironmentRestriction-nodes found",
                       "");
      } else {
        // The fold combines what IsReleased says for the rules. A combined true means released,
        // hence the negation.
        restricted = !handlers::detail::FoldLogical(
            rules, [this](IXMLDOMNode* rule) { return IsReleased(rule); });
      }
    }
  }
  m_mapRestrictions[name] = restricted;
  return trace.LeaveBool(restricted);
}

// Folds the queries of one rule into found and reads it by the Released attribute, ignoring case.
// TRUE releases when the queries hold, other text releases when they do not: with Released="false"
// and found false, the rule releases. A rule without queries does not release, whatever its
// attribute says.
bool CCKwo_ToolInfo::IsReleased(IXMLDOMNode* rule) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::IsReleased");
  trace.Enter("");
  auto queries = handlers::SelectNodes(rule, "Query");
  if (queries.empty()) {
    gg_trace.Trace(4, trace.function(), "Internal", "no query-nodes found", "");
    return trace.LeaveBool(false);
  }
  const bool found = handlers::detail::FoldLogical(
      queries, [this](IXMLDOMNode* query) { return QueryHasValues(query); });
  const bool released_when_found = UpperAscii(GetAttributeText(rule, "Released")) == "TRUE";
  return trace.LeaveBool(released_when_found ? found : !found);
}

// Checks the query's text and type, fills in the values selected earlier and passes the result to
// QueryWMI or QueryRegistry. Empty text, a missing type and an unknown type count as not found,
// which IsReleased still turns into a release if Released is not TRUE.
bool CCKwo_ToolInfo::QueryHasValues(IXMLDOMNode* query) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::QueryHasValues");
  trace.Enter("");
  std::string text = handlers::TrimBlanks(handlers::GetNodeText(query));
  if (text.empty()) {
    gg_trace.Trace(4, trace.function(), "Internal", "query has no text", "");
    return trace.LeaveBool(false);
  }
  const std::string select = GetAttributeText(query, "Select");
  std::optional<std::string> type = GetAttribute(query, "Type");
  if (!type) {
    gg_trace.Trace(4, trace.function(), "Internal", "missing type-attribute", "");
    return trace.LeaveBool(false);
  }
  const std::string kind = UpperAscii(*type);
  // Values that earlier WQL queries selected, quoted for a WQL string literal when stored.
  for (const auto& [key, value] : m_mapQueryValues)
    ReplaceAll(text, "$" + key + "$", value);
  if (kind == "WQL")
    return trace.LeaveBool(QueryWMI(query, text, select));
  if (kind == "REGISTRY")
    return trace.LeaveBool(QueryRegistry(query, text, select));
  gg_trace.Trace(4, trace.function(), "Internal", "unknown query-type:", "%s", kind.c_str());
  return trace.LeaveBool(false);
}

// The result depends only on whether connecting and executing succeed. A failed reset or an
// unreadable property stores no value but still gives true. Without a Namespace attribute the
// query runs in root\CIMV2.
bool CCKwo_ToolInfo::QueryWMI(IXMLDOMNode* query, const std::string& text,
                              const std::string& select) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::QueryWMI");
  trace.Enter("%s, %s", text.c_str(), select.c_str());
  const std::string name_space = GetAttribute(query, "Namespace").value_or("root\\CIMV2");
  CCWMIAccess access;
  char line[1024];
  if (FAILED(access.ConnectToNamespace(name_space.c_str(), -1, nullptr))) {
    std::snprintf(line, sizeof line, "oAccess->ConnectToNamespace(%s) failed", name_space.c_str());
    gg_trace.Trace(4, trace.function(), "Internal", line, "");
    return trace.LeaveBool(false);
  }
  if (FAILED(access.ExecuteQuery(text.c_str()))) {
    std::snprintf(line, sizeof line, "oAccess->ExecuteQuery(%s) failed", text.c_str());
    gg_trace.Trace(4, trace.function(), "Internal", line, "");
    return trace.LeaveBool(false);
  }
  if (!select.empty()) {
    if (FAILED(access.ResetInstanceEnumerator())) {
      gg_trace.Trace(4, trace.function(), "Internal", "oAccess->ResetInstanceEnumerator() failed",
                     "");
    } else {
      // The body runs before the first step forward, so that the instance that is current after
      // the reset is read as well.
      do {
        platform::com::ComVariant value;
        // Only strings are stored, under the property's name. If Select is DeviceID and the value
        // is Disk0, then $DeviceID$ in the text of later queries, registry paths included, becomes
        // Disk0.
        if (SUCCEEDED(access.GetProperty(select.c_str(), &value)) && value.vt == VT_BSTR) {
          // The first value under a name is kept for the life of the object.
          m_mapQueryValues.emplace(select,
                                   handlers::WqlEscape(platform::com::Utf8FromBstr(value.bstrVal)));
        }
      } while (SUCCEEDED(access.GetNextWMIInstanceInEnumerator()));
    }
  }
  return trace.LeaveBool(true);
}

// Compares one registry value, as text, with the rule's Value attribute. A missing key or value is
// no early exit: actual stays empty, so neq holds for a non-empty Value and eq holds for an empty
// one. A missing Comparison or Value attribute and an unknown comparison give false.
bool CCKwo_ToolInfo::QueryRegistry(IXMLDOMNode* query, const std::string& key_path,
                                   const std::string& value_name) {
  CMethodTrace trace(3, "CCKwo_ToolInfo::QueryRegistry");
  trace.Enter("%s, %s", key_path.c_str(), value_name.c_str());
  std::optional<std::string> comparison = GetAttribute(query, "Comparison");
  if (!comparison) {
    gg_trace.Trace(4, trace.function(), "Internal", "Comparison-Attribute is missing", "");
    return trace.LeaveBool(false);
  }
  const std::string reg_type = GetAttribute(query, "RegType").value_or("REG_SZ");
  std::optional<std::string> expected = GetAttribute(query, "Value");
  if (!expected) {
    gg_trace.Trace(4, trace.function(), "Internal", "Value-Attribute is missing", "");
    return trace.LeaveBool(false);
  }
  std::optional<std::string> sub_key = MachineKeyOf(key_path);
  if (!sub_key) {
    gg_trace.Trace(4, trace.function(), "Internal", "Given Regroot not supported: ", "%s",
                   key_path.c_str());
    sub_key.emplace();
  }
  std::string actual;
  CCRegistryKey key(HKEY_LOCAL_MACHINE, sub_key->c_str(), KEY_READ);
  if (key.IsOpen()) {
    // RegType and Comparison must match exactly in case, unlike the query's Type. An unknown
    // RegType leaves actual empty, and the comparison still takes place.
    if (reg_type == "REG_SZ") {
      std::string text;
      if (key.QueryString(value_name.c_str(), text) == ERROR_SUCCESS)
        actual = CutText(text, kMaxRegistryText);
    } else if (reg_type == "REG_DWORD") {
      // The number is written as signed decimal, so 0xFFFFFFFF compares as "-1" and not as
      // "4294967295". Rules have to give their Value in this form.
      DWORD number = 0;
      if (key.QueryDword(value_name.c_str(), &number) == ERROR_SUCCESS)
        actual = std::to_string(static_cast<long>(static_cast<LONG>(number)));
    } else {
      gg_trace.Trace(4, trace.function(), "Internal", "RegType not implemented yet: ", "%s",
                     reg_type.c_str());
    }
    key.Close();
  }
  if (*comparison == "neq")
    return trace.LeaveBool(*expected != actual);
  if (*comparison == "eq")
    return trace.LeaveBool(*expected == actual);
  gg_trace.Trace(4, trace.function(), "Internal", "comparison not implemented yet: ", "%s",
                 comparison->c_str());
  return trace.LeaveBool(false);
}
