/*
 * Reads an XML update description and steps through its entries for the code that downloads and
 * installs them. Loading parses the text, records the result of its signature check and selects
 * the entry nodes. GetNextFile then moves a current node on, and the entry getters read the
 * attributes of that node, so they need a GetNextFile that has returned true. Paths are composed
 * from a folder, in which variables are expanded, and the entry's name. A second reader steps in
 * the same way through the PreJobs or PostJobs list of one named entry.
 */
#include "updater/CCKwo_UpdateConfigFile.h"

#include "trace/CCVeskTrace.h"
#include "updater/CCKwo_UpdateFile.h"
#include "updater/Program.h"
#include "updater/StagedFile.h"
#include "updater/signature.h"
#include "updater/variables.h"

namespace novrel {

namespace {

constexpr const char* kUpdateFiles = "//OnlineUpdateConfig/UpdateFiles/UpdateFile";

// Moves a node list on: the next node, or none at its end.
bool NextNode(const ComPtr<IXMLDOMNodeList>& list, ComPtr<IXMLDOMNode>& current, const char* fn) {
  current = nullptr;
  if (list && list->nextNode(&current) == S_OK && current) {
    gg_trace.Trace(4, fn, "Internal", "more nodes found", "");
    return true;
  }
  // The caller's node is null at the end of the list, so its getters do not go on reading the last
  // entry.
  current = nullptr;
  gg_trace.Trace(4, fn, "Internal", "-- finished", "no more nodes found");
  return false;
}

}  // namespace

// Accepts a name that stays one path component when it is appended to a folder: setup.dll passes,
// while "..", a/b and a\b do not. The length 3 brings the NUL into the set, because without it the
// literal would end there.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// An empty file_name keeps the name set before, which is how GetNextFile loads on demand. A
// description that cannot be read becomes an empty text, which Load answers with state 2. A
// signature that cannot be read becomes an empty one and is left to CheckSignature.
int CCKwo_UpdateConfigFile::Initialize(const std::string& file_name) {
  static constexpr const char* kFn = "CCKwo_UpdateConfigFile::Initialize";
  gg_trace.Trace(3, kFn, "Enter", "", "filename: %s", file_name.c_str());
  if (!file_name.empty())
    m_Filename = file_name;
  std::string path = LocateDescription(m_Filename);
  std::string text, signature;
  if (m_Filename.empty() || !ReadWholeFile(path, text))
    text.clear();
  if (!ReadWholeFile(path + kSignatureSuffix, signature, 4096))
    signature.clear();
  return Load(text, signature);
}

// Takes the description from memory, so that CCKwo_UpdateFile::CheckDescription can judge
// downloaded bytes before they replace the kept copy. The file named here is not opened: its name
// serves GetFileVersion and the traces.
int CCKwo_UpdateConfigFile::InitializeText(const std::string& file_name, const std::string& text,
                                           const std::string& signature) {
  static constexpr const char* kFn = "CCKwo_UpdateConfigFile::Initialize";
  gg_trace.Trace(3, kFn, "Enter", "", "filename: %s (%zu bytes)", file_name.c_str(), text.size());
  m_Filename = file_name;
  return Load(text, signature);
}

int CCKwo_UpdateConfigFile::Load(const std::string& text, const std::string& signature) {
  static constexpr const char* kFn = "CCKwo_UpdateConfigFile::Initialize";
  m_pNodeUpdate = nullptr;
  m_pNodesUpdate = nullptr;
  m_pDOMUpdateInfo = nullptr;
  // State 2 is set first, so a return before the entries are found leaves a reader whose
  // GetNextFile refuses. Only a description with at least one UpdateFile reaches state 1.
  m_nState = 2;
  if (text.empty() || m_Variables.Initialize(DescriptionDocument::Parse(text)) == 2) {
    gg_trace.Trace(1, kFn, "Internal", "m_Variables.Initialize(m_Filename) failed", "%s",
                   m_Filename.c_str());
    gg_trace.Trace(3, kFn, "Leave", "", "%d", m_nState);
    return m_nState;
  }
  // The check runs over the same string that was parsed. A bad result does not fail the load: it
  // is kept in m_Trust, and CCKwo_UpdateFile::MayInstall acts on it.
  m_Trust = CheckSignature(text, signature);
  m_pDOMUpdateInfo = m_Variables.GetDocument();
  gg_trace.Trace(4, kFn, "Internal", "m_pDOMUpdateInfo->load", "(%s) sucessfull",
                 m_Filename.c_str());
  m_pNodesUpdate = m_pDOMUpdateInfo->SelectNodes(kUpdateFiles);
  LONG length = 0;
  if (!m_pNodesUpdate || m_pNodesUpdate->get_length(&length) != S_OK || length == 0) {
    gg_trace.Trace(4, kFn, "Internal", "UpdateInfoFile not valid.", "m_pNodesUpdate->length == 0");
    m_pNodesUpdate = nullptr;
  } else {
    m_nState = 1;
  }
  gg_trace.Trace(3, kFn, "Leave", "", "%d", m_nState);
  return m_nState;
}

bool CCKwo_UpdateConfigFile::GetNextFile() {
  static constexpr const char* kFn = "CCKwo_UpdateConfigFile::GetNextFile";
  // State 0 means that nothing has been loaded yet, so the first call loads m_Filename. A failed
  // load leaves state 2, and later calls return false without trying again.
  if (m_nState == 0)
    Initialize("");
  if (m_nState != 1) {
    gg_trace.Trace(4, kFn, "Internal", "initialization has failed", "");
    return false;
  }
  return NextNode(m_pNodesUpdate, m_pNodeUpdate, kFn);
}

// The description lists itself as an entry, and that entry's Version is the version of the whole.
// With m_Filename conf/Novrel.xml the entry looked up is Novrel.xml.
std::string CCKwo_UpdateConfigFile::GetFileVersion() const {
  if (!m_pDOMUpdateInfo)
    return {};
  std::size_t cut = m_Filename.find_last_of("/\\");
  std::string bare = cut == std::string::npos ? m_Filename : m_Filename.substr(cut + 1);
  return m_pDOMUpdateInfo->SelectText("//UpdateFiles/UpdateFile[@Name=" + XPathLiteral(bare) +
                                      "]/@Version");
}

std::string CCKwo_UpdateConfigFile::GetName() const {
  return AttributeText(m_pNodeUpdate.Get(), "Name");
}

std::string CCKwo_UpdateConfigFile::GetType() const {
  return AttributeText(m_pNodeUpdate.Get(), "Type");
}

std::string CCKwo_UpdateConfigFile::GetVersion() const {
  return AttributeText(m_pNodeUpdate.Get(), "Version");
}

std::string CCKwo_UpdateConfigFile::GetSize() const {
  return AttributeText(m_pNodeUpdate.Get(), kSizeAttribute);
}

std::string CCKwo_UpdateConfigFile::GetDigest() const {
  return AttributeText(m_pNodeUpdate.Get(), kDigestAttribute);
}

bool CCKwo_UpdateConfigFile::GetClientPath(std::string& out) const {
  return m_Variables.ExpandVariables(AttributeText(m_pNodeUpdate.Get(), "ClientPath"), out);
}

// The entry's own ServerPath wins. The one on UpdateFiles applies where the entry's is missing or
// empty.
bool CCKwo_UpdateConfigFile::GetServerPath(std::string& out) const {
  std::string own = AttributeText(m_pNodeUpdate.Get(), "ServerPath");
  if (own.empty())
    return GetGlobalServerPath(out);
  return m_Variables.ExpandVariables(own, out);
}

bool CCKwo_UpdateConfigFile::GetGlobalServerPath(std::string& out) const {
  std::string text =
      m_pDOMUpdateInfo ? m_pDOMUpdateInfo->SelectText("//UpdateFiles/@ServerPath") : "";
  return m_Variables.ExpandVariables(text, out);
}

// This folder comes from PrivateDownloadFolder and not from the description, so an entry cannot
// choose where its download is stored.
bool CCKwo_UpdateConfigFile::GetTempPathW(std::string& out) const {
  std::string error;
  if (!PrivateDownloadFolder(out, error)) {
    gg_trace.Trace(1, "CCKwo_UpdateConfigFile::GetTempPathW", "Internal", "", "%s", error.c_str());
    NoteRefusal(error);
    return false;
  }
  return true;
}

bool CCKwo_UpdateConfigFile::GetClientFileName(std::string& out) const {
  std::string folder, name = GetName();
  if (!IsPlainFileName(name) || !GetClientPath(folder))
    return false;
  out = ReplaceAll(folder + "\\" + name, "\\\\", "\\");
  return true;
}

bool CCKwo_UpdateConfigFile::GetServerFileName(std::string& out) const {
  std::string folder, name = GetName();
  if (!IsPlainFileName(name) || !GetServerPath(folder))
    return false;
  // A folder that ends in a slash would give files//a.dll. The replacement also hits the slashes
  // after the scheme, which the next two steps restore. "http:/" does not occur inside "https:/",
  // so the second step leaves the result of the first alone.
  out = ReplaceAll(folder + "/" + name, "//", "/");
  // Only the scheme's "//" is put back, for both schemes.
  out = ReplaceAll(std::move(out), "https:/", "https://");
  out = ReplaceAll(std::move(out), "http:/", "http://");
  return true;
}

bool CCKwo_UpdateConfigFile::GetTempFileNameW(std::string& out) const {
  std::string folder, name = GetName();
  if (!IsPlainFileName(name) || !GetTempPathW(folder))
    return false;
  out = folder + "/" + name;
  return true;
}

// Fetches the first entry only: the CCKwo_UpdateFile loads m_Filename again and takes its first
// node, wherever this reader stands. Its older flag is copied because the object ends with this
// call.
bool CCKwo_UpdateConfigFile::Download() {
  static constexpr const char* kFn = "CCKwo_UpdateConfigFile::Download";
  gg_trace.Trace(3, kFn, "Enter", "", "");
  CCKwo_UpdateFile file;
  bool result = file.Initialize(m_Filename) && file.Download();
  m_bOlder = file.RefusedAsOlder();
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result ? 1 : 0);
  return result;
}

void CCKwo_JobConfigFile::Initialize(const std::string& file_name,
                                     const std::string& update_file_name,
                                     const std::string& job_list_name) {
  std::string text;
  std::shared_ptr<DescriptionDocument> document;
  if (!file_name.empty() && ReadWholeFile(LocateDescription(file_name), text))
    document = DescriptionDocument::Parse(text);
  if (!document) {
    gg_trace.Trace(4, "CCKwo_JobConfigFile::Initialize", "Internal", "UpdateInfoFile not valid.",
                   "m_pDOMUpdateInfo->load failed");
    m_State = State::kNoJobs;
    return;
  }
  Initialize(std::move(document), update_file_name, job_list_name);
}

// Selects the jobs of one list under the entry with the given name. A missing or empty list is no
// error: the state stays kNoJobs and GetNextFile returns false at once.
void CCKwo_JobConfigFile::Initialize(std::shared_ptr<DescriptionDocument> document,
                                     const std::string& update_file_name,
                                     const std::string& job_list_name) {
  static constexpr const char* kFn = "CCKwo_JobConfigFile::Initialize";
  m_pDocument = std::move(document);
  m_pNodeJob = nullptr;
  m_pNodesJob = nullptr;
  m_State = State::kNoJobs;
  // The list name goes into the XPath query as it is, so only these two words pass. The entry's
  // name can hold any characters and goes through XPathLiteral instead.
  if (!m_pDocument || (job_list_name != "PreJobs" && job_list_name != "PostJobs"))
    return;
  std::string query = "//UpdateFiles/UpdateFile[@Name=" + XPathLiteral(update_file_name) + "]/" +
                      job_list_name + "/Job";
  m_pNodesJob = m_pDocument->SelectNodes(query);
  LONG length = 0;
  if (!m_pNodesJob || m_pNodesJob->get_length(&length) != S_OK || length == 0) {
    gg_trace.Trace(4, kFn, "Internal", "m_pNodesUpdate->length == 0", "%s", query.c_str());
    m_pNodesJob = nullptr;
    return;
  }
  m_State = State::kJobs;
}

bool CCKwo_JobConfigFile::GetNextFile() {
  static constexpr const char* kFn = "CCKwo_JobConfigFile::GetNextFile";
  if (m_State != State::kJobs) {
    gg_trace.Trace(4, kFn, "Internal", "initialization has failed", "");
    return false;
  }
  return NextNode(m_pNodesJob, m_pNodeJob, kFn);
}

std::string CCKwo_JobConfigFile::GetName() const {
  return AttributeText(m_pNodeJob.Get(), "Name");
}
std::string CCKwo_JobConfigFile::GetType() const {
  return AttributeText(m_pNodeJob.Get(), "Type");
}
std::string CCKwo_JobConfigFile::GetCondition() const {
  return AttributeText(m_pNodeJob.Get(), "Condition");
}

}  // namespace novrel
