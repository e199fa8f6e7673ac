// The language information: languages in file order and translations.
#include "handlers/CCKwo_LangInfo.h"

#include <filesystem>

#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"

using handlers::CMethodTrace;
using handlers::ComPtr;

// Only works out the folder. LangInfo.xml is read later, by Initialize, which Reset and
// GetNextLang call while the state is kNotRead.
CCKwo_LangInfo::CCKwo_LangInfo() {
  constexpr const char* kFn = "CCKwo_LangInfo::CCKwo_LangInfo";
  gg_trace.Trace(3, kFn, "Enter", "An instance of CCKwo_LangInfo is being created.", "");
  std::string root;
  if (RegReadVelkorRoot(&root)) {
    gg_trace.Trace(4, kFn, "Internal", "RegReadVelkorRoot(szVelkorRoot) success: ", "%s",
                   root.c_str());
    std::string folder = (std::filesystem::path(root) / "Config").string();
    // A folder of MAX_PATH or more characters is not taken over. Initialize treats an empty
    // m_szConfigFolder as a file that cannot be loaded.
    if (folder.size() < MAX_PATH)
      m_szConfigFolder = std::move(folder);
  } else {
    gg_trace.Trace(1, kFn, "Internal", "RegReadVelkorRoot(szVelkorRoot) failed", "");
  }
  gg_trace.Trace(3, kFn, "Leave", "An instance of CCKwo_LangInfo has been created.", "");
}

CCKwo_LangInfo::~CCKwo_LangInfo() {
  constexpr const char* kFn = "CCKwo_LangInfo::~CCKwo_LangInfo";
  gg_trace.Trace(3, kFn, "Enter", "An instance of CCKwo_LangInfo is being destroyed.", "");
  m_pNodeLang.Reset();
  m_pNodesLang.clear();
  m_pDOMLangInfo.Reset();
  gg_trace.Trace(3, kFn, "Leave", "An instance of CCKwo_LangInfo has been destroyed.", "");
}

// Drops what an earlier read left and ends in kValid or kInvalid, never in kNotRead. Since Reset
// and GetNextLang call it only in kNotRead, a failed read is not repeated by them.
void CCKwo_LangInfo::Initialize() {
  CMethodTrace trace(3, "CCKwo_LangInfo::Initialize");
  trace.Enter("");
  m_pNodeLang.Reset();
  m_pNodesLang.clear();
  m_pDOMLangInfo.Reset();
  m_nextLang = 0;
  const std::string path =
      m_szConfigFolder.empty()
          ? std::string()
          : (std::filesystem::path(m_szConfigFolder) / "LangInfo.xml").string();
  ComPtr<IXMLDOMDocument> document;
  if (path.empty() || FAILED(handlers::CreateDomDocument(&document)) ||
      !handlers::LoadDocument(document.Get(), path)) {
    gg_trace.Trace(4, trace.function(), "Internal", "LangInfoFile not valid.",
                   "m_pDOMLangInfo->load failed");
    m_dwState = kInvalid;
    trace.Leave("");
    return;
  }
  gg_trace.Trace(4, trace.function(), "Internal", "m_pDOMLangInfo->load", "(%s) sucessfull",
                 path.c_str());
  m_pDOMLangInfo = document;
  // The nodes are collected once, in document order, and m_nextLang indexes this list. The leading
  // // searches from the document's root, whatever the context node is.
  m_pNodesLang = handlers::SelectNodes(handlers::DocumentElement(m_pDOMLangInfo.Get()).Get(),
                                       "//Languages/Language");
  if (m_pNodesLang.empty()) {
    gg_trace.Trace(1, trace.function(), "Internal", "LangInfoFile not valid.",
                   "m_pNodesLang->length == 0");
    m_dwState = kInvalid;
  } else {
    m_dwState = kValid;
  }
  trace.Leave("");
}

// Rewinds to before the first language without reading the file again, so no language is current
// until GetNextLang returns true.
void CCKwo_LangInfo::Reset() {
  CMethodTrace trace(3, "CCKwo_LangInfo::Reset");
  trace.Enter("");
  if (m_dwState == kNotRead) {
    Initialize();
  } else {
    m_nextLang = 0;
    m_pNodeLang.Reset();
  }
  trace.Leave("");
}

// Moves to the next language and makes it the one that GetLang and Translate use. With two
// languages, calls after a Reset give true, true, false while m_nextLang goes 0, 1, 2. The call
// that gives false also clears the current node.
bool CCKwo_LangInfo::GetNextLang() {
  CMethodTrace trace(3, "CCKwo_LangInfo::GetNextLang");
  trace.Enter("");
  if (m_dwState == kNotRead)
    Initialize();
  if (m_dwState != kValid) {
    gg_trace.Trace(4, trace.function(), "Internal", "initialization has failed", "");
    return trace.LeaveBool(false);
  }
  if (m_nextLang >= m_pNodesLang.size()) {
    m_pNodeLang.Reset();
    gg_trace.Trace(4, trace.function(), "Internal", "no more nodes found", "-- finished");
    return trace.LeaveBool(false);
  }
  m_pNodeLang = m_pNodesLang[m_nextLang++];
  gg_trace.Trace(4, trace.function(), "Internal", "more nodes found", "");
  return trace.LeaveBool(true);
}

std::string CCKwo_LangInfo::GetLang() {
  CMethodTrace trace(3, "CCKwo_LangInfo::GetLang");
  trace.Enter("");
  return trace.LeaveText(handlers::GetAttributeText(m_pNodeLang.Get(), "lang"));
}

// Looks up the text in the current language, so GetNextLang must have returned true before. It
// does not read the file itself: in any state but kValid the caller gets the fallback.
std::string CCKwo_LangInfo::Translate(const char* szID, const char* szDefault) {
  CMethodTrace trace(3, "CCKwo_LangInfo::Translate");
  const std::string id = szID != nullptr ? szID : "";
  trace.Enter("%s", id.c_str());
  std::string text;
  if (m_dwState == kValid) {
    // For language de and ID 42 this gives //Languages/Language[@lang='de']/Text[@ID='42'].
    const std::string xpath = "//Languages/Language[@lang=" + handlers::XPathLiteral(GetLang()) +
                              "]/Text[@ID=" + handlers::XPathLiteral(id) + "]";
    ComPtr<IXMLDOMNode> node =
        handlers::SelectSingleNode(handlers::DocumentElement(m_pDOMLangInfo.Get()).Get(), xpath);
    text = handlers::GetNodeText(node.Get());
  }
  // A missing entry and an empty one are treated alike. An empty szDefault is returned as it is;
  // only a null one falls back to the ID.
  if (text.empty())
    text = szDefault != nullptr ? szDefault : id;
  return trace.LeaveText(text);
}
