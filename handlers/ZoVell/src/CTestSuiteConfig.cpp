// The test suite configuration handler's rows, numbering, selection and suite commands.
#include "CTestSuiteConfig.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>

#include "cclib/CCImpersonateClient.h"
#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"

namespace fs = std::filesystem;
using handlers::CMethodTrace;
using handlers::ComPtr;

// ---- The shared runner --------------------------------------------------------------------------

namespace {

// The one suite runner of the process and the count of the handler objects using it.
// CTestSuiteConfigShared's functions touch these fields only while they hold the mutex. The runner
// outlives a count of 0 only when a serial run was in progress as the last object went; an empty
// factory means the standard runner.
struct SharedState {
  std::mutex mutex;
  std::unique_ptr<CCKwo_TestSuite> runner;
  ULONG objects = 0;
  CTestSuiteConfigShared::Factory factory;
};

SharedState& Shared() {
  static SharedState* state = new SharedState;  // outlives the objects of any static's end
  return *state;
}

}  // namespace

// Returns a borrowed pointer: the shared state keeps ownership, and the pointer holds good until
// the object's own Detach(). The count rises even when no runner can be made and the answer is
// null, so every Attach() needs its Detach(). With the count at 0 an idle leftover runner is
// replaced; going from 1 to 2 the second object gets the first one's runner, or a new attempt if
// there is none.
CCKwo_TestSuite* CTestSuiteConfigShared::Attach() {
  SharedState& s = Shared();
  std::lock_guard lock(s.mutex);
  // A runner kept for its serial run (no object was left) goes on serving the new objects.
  if (s.objects++ == 0 && s.runner && !s.runner->SerialRunInProgress())
    s.runner.reset();
  if (!s.runner) {
    try {
      // A factory's runner is taken as it comes. Only the standard runner is given the run store
      // here, so a factory that wants one has to attach it itself.
      if (s.factory) {
        s.runner = s.factory();
      } else {
        s.runner = std::make_unique<CCKwo_TestSuite>();
        // A handler process that was killed mid-run left its run here; this one answers for it.
        s.runner->KeepRunState(handlers::MakeRegistrySuiteRunStore());
      }
    } catch (const std::bad_alloc&) {
      // The exception may come after the runner was made but before its run store was attached.
      // Dropping it gives the object a null runner instead of one that keeps no run state.
      s.runner.reset();
    }
  }
  return s.runner.get();
}

// Gives up one object's share. The count never falls below 0, and the test that does so also does
// the decrement, so its order matters. The runner is moved into a local declared outside the
// locked block, which lets the lock go before the destructor runs.
void CTestSuiteConfigShared::Detach() {
  std::unique_ptr<CCKwo_TestSuite> ended;
  {
    SharedState& s = Shared();
    std::lock_guard lock(s.mutex);
    // A serial run goes on without clients (their WMI service went away, say): the runner
    // stays until it is over, and the process with it.
    if (s.objects > 0 && --s.objects == 0 && s.runner && !s.runner->SerialRunInProgress())
      ended = std::move(s.runner);
  }
  // Ending the runner waits for a serial tick in progress; no lock of ours is held meanwhile.
  ended.reset();
}

// True only when no object is left and the kept runner's serial run still goes on. False does not
// mean that the process is idle: it is also the answer while objects exist, so ObjectCount() has
// to be asked as well. The call has an effect too, since it destroys a kept runner whose run has
// ended.
bool CTestSuiteConfigShared::KeepsARun() {
  std::unique_ptr<CCKwo_TestSuite> ended;
  {
    SharedState& s = Shared();
    std::lock_guard lock(s.mutex);
    if (s.objects != 0 || !s.runner)
      return false;
    if (s.runner->SerialRunInProgress())
      return true;
    ended = std::move(s.runner);
  }
  ended.reset();
  return false;
}

ULONG CTestSuiteConfigShared::ObjectCount() {
  SharedState& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.objects;
}

// Takes effect when Attach() next makes a runner; one that already exists stays in use. An empty
// factory brings back the standard runner.
void CTestSuiteConfigShared::SetRunnerFactory(Factory factory) {
  SharedState& s = Shared();
  std::lock_guard lock(s.mutex);
  s.factory = std::move(factory);
}

// ---- Helpers ------------------------------------------------------------------------------------

namespace {

// The leading // makes the search start at the document's root, so the path finds the Suites
// elements although the document element is passed as the context node.
constexpr const char* kToolsXPath = "//Suites/TestSuite/Tool";

// A null out pointer means that the caller does not want this text. Otherwise the old value is
// overwritten without being freed, so callers pass empty BSTRs.
void SetText(BSTR* out, const std::string& text) {
  if (out != nullptr)
    *out = platform::com::BstrFromUtf8(text);
}

std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

// "name  date  size" of a found suite file, as the walk traces it.
void TraceFound(const char* function, const char* text, const fs::path& path) {
  // The error_code overloads report failure without throwing, so a file that vanishes between
  // listing and tracing cannot break the walk. If its time cannot be read, the line shows
  // "unknown" and size 0.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string when = "unknown";
  const auto written = fs::last_write_time(path, ec);
  if (!ec) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(written)));
    // ctime_r needs 26 bytes: 24 characters of date and time, a newline and the terminator. The
    // %.24s below cuts the newline off.
    char buffer[32];
    if (ctime_r(&t, buffer) != nullptr)
      when = buffer;
  }
  gg_trace.Trace(4, function, "Internal", text, "%-12s %.24s  %9ld", path.filename().c_str(),
                 when.c_str(), static_cast<long>(ec ? 0 : size));
}

// Takes the text only if the number reaches to its end and fits a ULONG. "12" gives 12, while
// "12x", "abc" and an empty text give 0; where unsigned long has 64 bits, "4294967296" gives 0 as
// well. A caller cannot tell a real 0 from a bad text.
ULONG DecimalOrZero(const std::string& text) {
  if (text.empty())
    return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return (end != nullptr && *end == '\0' && value <= 0xFFFFFFFFul) ? static_cast<ULONG>(value) : 0;
}

}  // namespace

// ---- The object ---------------------------------------------------------------------------------

CTestSuiteConfig::CTestSuiteConfig()
    : m_pLangInfo(std::make_unique<CCKwo_LangInfo>()),
      m_pToolInfo(std::make_unique<CCKwo_ToolInfo>()) {
  gg_trace.Trace(3, "CTestSuiteConfig::CTestSuiteConfig", "Enter",
                 "An instance of CTestSuiteConfig is being created.", "");
  // May be null when no runner could be made; the object is still usable for walking what needs no
  // runner. Later uses go through CheckTestSuite() for that reason.
  m_pTestSuite = CTestSuiteConfigShared::Attach();
  gg_trace.Trace(3, "CTestSuiteConfig::CTestSuiteConfig", "Leave",
                 "An instance of CTestSuiteConfig has been created.", "");
}

CTestSuiteConfig::~CTestSuiteConfig() {
  gg_trace.Trace(3, "CTestSuiteConfig::~CTestSuiteConfig", "Enter",
                 "An instance of CTestSuiteConfig is being destroyed.", "");
  m_pNodeTool.Reset();
  m_pNodesTool.clear();
  m_pDOMConfigFile.Reset();
  m_pLangInfo.reset();
  m_pToolInfo.reset();
  // Cleared before Detach(), which may destroy the runner this pointer refers to.
  m_pTestSuite = nullptr;
  CTestSuiteConfigShared::Detach();
  gg_trace.Trace(3, "CTestSuiteConfig::~CTestSuiteConfig", "Leave",
                 "An instance of CTestSuiteConfig has been destroyed.", "");
}

LONG CTestSuiteConfig::ReferenceCount() {
  // The count lives in the COM object around this class: one reference taken and given back
  // reads it. Only while a reference is held, so that giving it back never ends the object.
  ITestSuiteConfig* self = this;
  // AddRef() answers the count with the new reference included: with 2 held it returns 3, and 3 -
  // 1 gives the 2 that were there before.
  const ULONG taken = self->AddRef();
  self->Release();
  return static_cast<LONG>(taken) - 1;
}

HRESULT CTestSuiteConfig::FinalConstruct() {
  gg_trace.Trace(4, "CTestSuiteConfig::FinalConstruct", "Internal", "m_dwRef:", "%ld",
                 static_cast<long>(ReferenceCount()));
  return S_OK;
}

void CTestSuiteConfig::FinalRelease() {
  // The last reference has gone: that is what brings the object here.
  gg_trace.Trace(4, "CTestSuiteConfig::FinalRelease", "Internal", "m_dwRef:", "%ld", 0L);
}

// The way the methods reach the shared runner. A null runner is traced but not treated as an error
// here, so each caller tests the result and chooses its own answer.
CCKwo_TestSuite* CTestSuiteConfig::CheckTestSuite() {
  CMethodTrace trace(5, "CTestSuiteConfig::CheckTestSuite");
  trace.Enter("");
  if (m_pTestSuite == nullptr)
    gg_trace.Trace(1, trace.function(), "Internal", "m_pTestSuite is NULL", "");
  trace.Leave("%d", m_pTestSuite != nullptr ? 1 : 0);
  return m_pTestSuite;
}

// ---- The walk over the suite files --------------------------------------------------------------

HRESULT CTestSuiteConfig::ResetConfigFileList() {
  CMethodTrace trace(3, "CTestSuiteConfig::ResetConfigFileList", "");
  trace.Enter("");
  // Only the position among the files is reset. A document already loaded stays current until the
  // next GetNextConfigFile(), which also takes the new list of files; the refresh below therefore
  // comes before that listing.
  m_FoundFiles.clear();
  m_nextFile = 0;
  m_fFindStarted = false;
  // The environment rules are evaluated anew for each enumeration, and a working copy that
  // cannot be read is made anew from the installation (which may have been repaired).
  m_pToolInfo->Reset();
  if (CCKwo_TestSuite* runner = CheckTestSuite())
    runner->RefreshUnreadableConfigFiles();
  return trace.LeaveHr(S_OK);
}

// Makes the file at m_nextFile current; the index must lie inside m_FoundFiles. The name and path
// are set before loading, so they name the file even if it fails. An unreadable file sets
// m_fSkippedUnreadable, whereas one without tools is passed over without that mark. In both cases
// no document stays loaded.
bool CTestSuiteConfig::LoadConfigFile(const std::string& folder) {
  constexpr const char* kFn = "CTestSuiteConfig::GetNextConfigFile";
  m_sConfigFileName = m_FoundFiles[m_nextFile];
  m_sConfigFile = (fs::path(folder) / m_sConfigFileName).string();
  m_pNodeTool.Reset();
  m_pNodesTool.clear();
  m_pDOMConfigFile.Reset();
  // Loaded into a local first, so m_pDOMConfigFile never holds a document whose load failed.
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(handlers::CreateDomDocument(&document)) ||
      !handlers::LoadDocument(document.Get(), m_sConfigFile)) {
    gg_trace.Trace(4, kFn, "Internal", "m_pDOMConfigFile->load failed", "jump to next file");
    gg_trace.Trace(1, kFn, "Internal", "suite file cannot be read: ", "%s", m_sConfigFile.c_str());
    m_fSkippedUnreadable = true;
    return false;
  }
  gg_trace.Trace(4, kFn, "Internal", "m_pDOMConfigFile->load", "(%s) sucessfull",
                 m_sConfigFile.c_str());
  m_pDOMConfigFile = document;
  m_pNodesTool =
      handlers::SelectNodes(handlers::DocumentElement(m_pDOMConfigFile.Get()).Get(), kToolsXPath);
  if (m_pNodesTool.empty()) {
    gg_trace.Trace(4, kFn, "Internal", "m_pNodesTool->length == 0", "jump to next file");
    m_pDOMConfigFile.Reset();
    return false;
  }
  return true;
}

HRESULT CTestSuiteConfig::GetNextConfigFile(VARIANT_BOOL* ReturnValue) {
  CMethodTrace trace(3, "CTestSuiteConfig::GetNextConfigFile", "");
  trace.Enter("");
  // The first call lists the files and tries index 0; later calls step on until a file loads. With
  // files a, b, c and b unreadable, the first call loads a and returns S_OK, the second passes b,
  // loads c and returns S_FALSE, and the third finds nothing and returns S_OK. Callers therefore
  // read the end of the walk from ReturnValue and must count S_FALSE as success.
  VARIANT_BOOL found = 0;
  m_fSkippedUnreadable = false;
  CCKwo_TestSuite* runner = CheckTestSuite();
  const std::string folder = runner != nullptr ? runner->GetConfigRoot() : std::string();
  // Says whether the loop below has to step on: yes on later calls, and on the first call only if
  // file 0 gave nothing.
  bool next = m_fFindStarted;
  if (!m_fFindStarted) {
    m_FoundFiles = runner != nullptr && !folder.empty() ? runner->GetConfigFiles()
                                                        : std::vector<std::string>();
    m_nextFile = 0;
    // With an empty list m_fFindStarted stays false, so the next call asks the runner for the
    // files again, even without a ResetConfigFileList().
    if (m_FoundFiles.empty()) {
      gg_trace.Trace(4, trace.function(), "Internal", "no configfiles found in ", "%s",
                     (fs::path(folder) / "*.xml").c_str());
    } else {
      TraceFound(trace.function(), "first file found:", fs::path(folder) / m_FoundFiles[0]);
      m_fFindStarted = true;
      found = LoadConfigFile(folder) ? 1 : 0;
      next = found == 0;
    }
  }
  while (next) {
    // The previous file is let go before the step. Numbers and selections that were not saved by
    // then are lost, and past the last file nothing is loaded, so SetID() answers kNotFound and
    // SaveConfigFile() writes nothing.
    m_pNodeTool.Reset();
    m_pNodesTool.clear();
    m_pDOMConfigFile.Reset();
    // The index stops at the size of the list, so further calls after the end keep answering that
    // there are no more files.
    if (m_nextFile < m_FoundFiles.size())
      ++m_nextFile;
    if (m_nextFile >= m_FoundFiles.size()) {
      gg_trace.Trace(4, trace.function(), "Internal", "no more files", "");
      break;
    }
    TraceFound(trace.function(), "next file found:", fs::path(folder) / m_FoundFiles[m_nextFile]);
    if (LoadConfigFile(folder)) {
      found = 1;
      break;
    }
  }
  // Puts the tool walk at the start of the new file. Otherwise m_nextTool and m_fToolStarted would
  // carry over from the previous file and its tool count would hide tools of this one.
  if (found != 0)
    ResetToolList();
  if (ReturnValue != nullptr)
    *ReturnValue = found;
  trace.Leave("ReturnValue: %d", found);
  // S_FALSE tells the caller that a suite file on the way could not be read: its rows are
  // missing from this walk, and a later walk may find it repaired.
  return m_fSkippedUnreadable ? S_FALSE : S_OK;
}

void CTestSuiteConfig::DeleteIDNodes(IXMLDOMDocument* document) {
  CMethodTrace trace(3, "CTestSuiteConfig::DeleteIDNodes");
  trace.Enter("");
  // The nodes are collected in a vector before the first is removed, so removing them does not
  // disturb the loop. An old number left behind could match a new row's number and lead a
  // selection to the wrong tool. The removal reaches the file only with a later save.
  for (const ComPtr<IXMLDOMNode>& id : handlers::SelectNodes(
           handlers::DocumentElement(document).Get(), "//Suites/TestSuite/Tool/ID")) {
    ComPtr<IXMLDOMNode> parent, removed;
    if (id->get_parentNode(&parent) == S_OK && parent)
      parent->removeChild(id.Get(), &removed);
  }
  trace.Leave("");
}

HRESULT CTestSuiteConfig::ResetToolList() {
  CMethodTrace trace(3, "CTestSuiteConfig::ResetToolList");
  trace.Enter("");
  // Calling this in the middle of a file drops the numbers SetID() has given there so far. Without
  // loaded tools only the start flag is cleared.
  if (!m_pNodesTool.empty()) {
    m_nextTool = 0;
    m_pNodeTool.Reset();
    // This enumeration's numbers replace those of the last one.
    DeleteIDNodes(m_pDOMConfigFile.Get());
  }
  m_fToolStarted = false;
  return trace.LeaveHr(S_OK);
}

// m_nextTool is the index of the tool after the current one. At the end the current tool is
// cleared, which makes GetNextLangData() give no row.
bool CTestSuiteConfig::NextToolNode() {
  if (m_nextTool >= m_pNodesTool.size()) {
    m_pNodeTool.Reset();
    return false;
  }
  m_pNodeTool = m_pNodesTool[m_nextTool++];
  return true;
}

HRESULT CTestSuiteConfig::GetNextTool(VARIANT_BOOL* ReturnValue) {
  CMethodTrace trace(3, "CTestSuiteConfig::GetNextTool");
  trace.Enter("");
  // Steps to the next tool that the environment allows. If the tools are A, B and C and B is
  // restricted, the call after A marks B unselected and makes C current. If only restricted tools
  // remain, they are all marked and ReturnValue is 0.
  VARIANT_BOOL found = 0;
  bool current = false;
  if (!m_fToolStarted) {
    gg_trace.Trace(4, trace.function(), "Internal", "First GetNextTool", "do nothing");
    m_fToolStarted = true;
    m_nextTool = 0;
    current = NextToolNode();
    if (!current)
      gg_trace.Trace(4, trace.function(), "Internal", "m_pNodeTool is empty",
                     "should never happen!!!");
  } else {
    gg_trace.Trace(4, trace.function(), "Internal", "further GetNextTool",
                   "now checking if there are more nodes");
    current = NextToolNode();
    gg_trace.Trace(4, trace.function(), "Internal",
                   current ? "more nodes found" : "no more nodes found",
                   current ? "" : "-- finished");
  }
  // Restricted tools give no row; their working copy marks them unselected once saved.
  while (current && IsEnvironmentRestricted()) {
    SetFromToolNode("Selected", "False");
    current = NextToolNode();
    gg_trace.Trace(4, trace.function(), "Internal",
                   current ? "more nodes found" : "no more nodes found",
                   current ? "" : "-- finished");
  }
  found = current ? 1 : 0;
  if (ReturnValue != nullptr)
    *ReturnValue = found;
  return trace.LeaveHr(S_OK);
}

bool CTestSuiteConfig::IsEnvironmentRestricted() {
  CMethodTrace trace(3, "CTestSuiteConfig::IsEnvironmentRestricted");
  trace.Enter("");
  // Also leaves the name in m_sToolname; GetNextLangData() reads it afresh for the first row.
  m_sToolname = GetFromToolNode("Toolname");
  return trace.LeaveBool(m_pToolInfo->IsEnvironmentRestricted(m_sToolname.c_str()));
}

// ---- Rows ---------------------------------------------------------------------------------------

HRESULT CTestSuiteConfig::ResetLangData() {
  CMethodTrace trace(3, "CTestSuiteConfig::ResetLangData");
  trace.Enter("");
  // Needed after each GetNextTool(), which does not touch this flag. Without it the next row would
  // go on with the languages and cached texts of the previous tool.
  m_fLangStarted = false;
  return trace.LeaveHr(S_OK);
}

std::string CTestSuiteConfig::GetFromToolNode(const char* name) {
  CMethodTrace trace(3, "CTestSuiteConfig::GetFromToolNode");
  trace.Enter("%s", name);
  return trace.LeaveText(handlers::GetAttributeText(m_pNodeTool.Get(), name));
}

HRESULT CTestSuiteConfig::SetFromToolNode(const char* name, const std::string& value) {
  CMethodTrace trace(3, "CTestSuiteConfig::SetFromToolNode");
  trace.Enter("%s, %s", name, value.c_str());
  return trace.LeaveHr(handlers::SetAttribute(m_pNodeTool.Get(), name, value));
}

std::string CTestSuiteConfig::GetFromParentOfToolNode(const char* name) {
  CMethodTrace trace(3, "CTestSuiteConfig::GetFromParentOfToolNode");
  trace.Enter("%s", name);
  ComPtr<IXMLDOMNode> parent;
  // The parent of a Tool is its TestSuite element, whose Name and Type go into the rows of its
  // tools. Without a current tool the E_POINTER leads to an empty text.
  HRESULT hr = m_pNodeTool ? m_pNodeTool->get_parentNode(&parent) : E_POINTER;
  if (HRF(hr, "m_pNodeTool->get_parentNode(&pNodeParent)"))
    return trace.LeaveText("");
  return trace.LeaveText(handlers::GetAttributeText(parent.Get(), name));
}

HRESULT CTestSuiteConfig::GetFromToolInfos(const std::string& tool, std::string* area_trans_id,
                                           std::string* description,
                                           std::string* description_trans_id) {
  CMethodTrace trace(3, "CTestSuiteConfig::GetFromToolInfos");
  trace.Enter("%s", tool.c_str());
  // For an unknown tool the outputs are cleared, so that the texts of the tool before it do not
  // slip into its row. GetNextLangData() ignores the result and still gives that row, with empty
  // area and description.
  if (!m_pToolInfo->GetTool(tool.c_str())) {
    gg_trace.Trace(1, trace.function(), "Internal", "tool not found: ", "%s", tool.c_str());
    area_trans_id->clear();
    description->clear();
    description_trans_id->clear();
    return trace.LeaveHr(zovell::kNotFound);
  }
  *area_trans_id = m_pToolInfo->GetTestAreaTransID();
  *description = m_pToolInfo->GetDescription();
  *description_trans_id = m_pToolInfo->GetDescriptionTransID();
  return trace.LeaveHr(S_OK);
}

HRESULT CTestSuiteConfig::GetNextLangData(BSTR* bstrConfigFile, BSTR* bstrTestSuite, BSTR* bstrType,
                                          BSTR* bstrToolName, BSTR* bstrLevel, ULONG* ulCycles,
                                          VARIANT_BOOL* fSelected, BSTR* bstrToolArea,
                                          BSTR* bstrDescription, BSTR* bstrLang,
                                          VARIANT_BOOL* ReturnValue) {
  CMethodTrace trace(3, "CTestSuiteConfig::GetNextLangData");
  trace.Enter("ulCycles: 0x%08" PRIXPTR, Address(ulCycles));
  // The first row of a tool is read from the document and the tool information; later rows reuse
  // those members and change only area, description and language. If m_pLangInfo yields two
  // languages, the tool gives three rows and the fourth call sets ReturnValue to 0.
  std::string area, description, language;
  bool row = false;
  if (!m_pNodeTool) {
    // Called out of order: the outputs stay as they are.
  } else if (!m_fLangStarted) {
    m_sToolname = GetFromToolNode("Toolname");
    m_sSuiteName = GetFromParentOfToolNode("Name");
    m_sSuiteType = GetFromParentOfToolNode("Type");
    m_sLevel = GetFromToolNode("Level");
    m_ulCycles = DecimalOrZero(GetFromToolNode("Cycles"));
    // Compared in upper case, so "True" as written by Select() and "TRUE" both count; a missing
    // attribute reads as not selected.
    m_bSelected = handlers::UpperAscii(GetFromToolNode("Selected")) == "TRUE";
    GetFromToolInfos(m_sToolname, &m_sTestAreaTransID, &m_sDescription, &m_sDescriptionTransID);
    // The first row carries the area's translation ID itself; only the later rows pass it through
    // Translate().
    area = m_sTestAreaTransID;
    description = m_sDescription;
    language = "ENU";
    m_pLangInfo->Reset();
    m_fLangStarted = true;
    row = true;
  } else if (m_pLangInfo->GetNextLang()) {
    language = m_pLangInfo->GetLang();
    area = m_pLangInfo->Translate(m_sTestAreaTransID.c_str());
    description = m_pLangInfo->Translate(m_sDescriptionTransID.c_str(), m_sDescription.c_str());
    row = true;
  }
  // Without a row none of the outputs but ReturnValue is written, so a caller that frees the texts
  // must have set them to null beforehand.
  if (row) {
    SetText(bstrConfigFile, m_sConfigFileName);
    SetText(bstrTestSuite, m_sSuiteName);
    SetText(bstrType, m_sSuiteType);
    SetText(bstrToolName, m_sToolname);
    SetText(bstrLevel, m_sLevel);
    if (ulCycles != nullptr)
      *ulCycles = m_ulCycles;
    if (fSelected != nullptr)
      *fSelected = m_bSelected ? 1 : 0;
    SetText(bstrToolArea, area);
    SetText(bstrDescription, description);
    SetText(bstrLang, language);
  }
  if (ReturnValue != nullptr)
    *ReturnValue = row ? 1 : 0;
  return trace.LeaveHr(S_OK);
}

HRESULT CTestSuiteConfig::SetID(ULONG ulID, VARIANT_BOOL*) {
  CMethodTrace trace(3, "CTestSuiteConfig::SetID");
  trace.Enter("ulID: %d", static_cast<int>(ulID));
  // Adds one ID element to the current tool in the loaded document; SaveConfigFile() has to follow
  // to put it in the file. Numbers add up: a tool whose three rows are numbered 5, 6 and 7 gets
  // three ID children, and each of them leads back to that tool. The ReturnValue parameter is
  // unnamed and never written.
  if (!m_pDOMConfigFile) {
    gg_trace.Trace(1, trace.function(), "Internal", "m_pDOMConfigFile is null",
                   "please call GetNextConfigFile() first!");
    return trace.LeaveHr(zovell::kNotFound);
  }
  ComPtr<IXMLDOMElement> element;
  HRESULT hr = m_pDOMConfigFile->createElement(platform::com::ComBstr(L"ID"), &element);
  if (HRF(hr, "m_pDOMConfigFile->createElement(ID)"))
    return trace.LeaveHr(hr);
  ComPtr<IXMLDOMNode> node;
  element.As(&node);
  hr = handlers::SetAttribute(node.Get(), "Value", std::to_string(ulID));
  if (HRF(hr, "pElement->setAttribute(Value)"))
    return trace.LeaveHr(hr);
  if (!m_pNodeTool) {
    gg_trace.Trace(1, trace.function(), "Internal", "m_pNodeTool is null",
                   "please call GetNextTool() first!!!");
    return trace.LeaveHr(zovell::kNotLoadable);
  }
  ComPtr<IXMLDOMNode> appended;
  hr = m_pNodeTool->appendChild(node.Get(), &appended);
  if (HRF(hr, "m_pNodeTool->appendChild(pElement)"))
    return trace.LeaveHr(hr);
  return trace.LeaveHr(S_OK);
}

// ---- Saving and selecting -----------------------------------------------------------------------

HRESULT CTestSuiteConfig::SaveConfigFile(IXMLDOMDocument* document, const std::string& path) {
  gg_trace.Trace(3, "CTestSuiteConfig::SaveConfigFile", "Enter", "Try to save: ", "%s",
                 path.c_str());
  // The file is written between ImpersonateClient() and RevertToSelf(), that is, with the calling
  // client's rights. The result is kept in hr so that the process returns to its own identity
  // before a failure is traced.
  CCImpersonateClient impersonation;
  impersonation.ImpersonateClient();
  HRESULT hr = handlers::SaveDocument(document, path);
  impersonation.RevertToSelf();
  HRF(hr, "par_pDOMConfigFile->save((LPCSTR)par_sConfigFile);");
  return hr;
}

HRESULT CTestSuiteConfig::SaveConfigFile() {
  CMethodTrace trace(3, "CTestSuiteConfig::SaveConfigFile");
  trace.Enter("");
  // Without a loaded file there is nothing to save: the walk's rows stay good for the caller.
  if (!m_pDOMConfigFile) {
    gg_trace.Trace(1, trace.function(), "Internal", "m_pDOMConfigFile is null",
                   "please call GetNextConfigFile() first!");
    return trace.LeaveHr(S_OK);
  }
  // A failed save is traced and answered S_OK: the rows of the walk stay good for the caller,
  // whose numbering only the working copy would have kept.
  HRESULT hr = SaveConfigFile(m_pDOMConfigFile.Get(), m_sConfigFile);
  if (FAILED(hr)) {
    gg_trace.Trace(1, trace.function(), "Internal", "suite file not saved: ", "%s 0x%08X",
                   m_sConfigFile.c_str(), static_cast<unsigned>(hr));
  }
  return trace.LeaveHr(S_OK);
}

namespace {

// Numbers the calling user's working copies as a walk of the configuration rows numbers them:
// file by file, tool by tool, one number for each row of a tool (one per language). The class
// keeps the rows of its first walk for every user, so the copies of a user whom that walk did
// not number get the same numbers here, and the row IDs of that walk find the user's own tools.
void NumberLikeTheWalk(ITestSuiteConfig* walker) {
  // The count runs on across files: if the first file has two tools with three rows each, they get
  // 1 to 6 and the second file starts at 7. Any change in the order of the steps here shifts the
  // numbers against those of the walk being repeated.
  USHORT row = 1;
  if (FAILED(walker->ResetConfigFileList()))
    return;
  for (;;) {
    VARIANT_BOOL more_files = 0;
    // Only a failure or the end stops the walk; S_FALSE for a skipped file passes.
    if (FAILED(walker->GetNextConfigFile(&more_files)) || more_files == 0)
      return;
    for (;;) {
      VARIANT_BOOL more_tools = 0;
      if (FAILED(walker->GetNextTool(&more_tools)) || more_tools == 0)
        break;
      walker->ResetLangData();
      for (;;) {
        // Fresh strings on each pass, because GetNextLangData() overwrites them without freeing;
        // they free themselves as the pass ends.
        platform::com::ComBstr file, suite, type, tool, level, area, description, lang;
        ULONG cycles = 0;
        VARIANT_BOOL selected = 0, more_rows = 0;
        if (FAILED(walker->GetNextLangData(&file, &suite, &type, &tool, &level, &cycles,
                                           &selected, &area, &description, &lang, &more_rows)) ||
            more_rows == 0) {
          break;
        }
        // The number is used up even if SetID() fails, which keeps the later rows in step.
        walker->SetID(row++, nullptr);
      }
    }
    // Has to come before the next GetNextConfigFile(), which drops this document with its new
    // numbers.
    walker->SaveConfigFile();
  }
}

}  // namespace

HRESULT CTestSuiteConfig::SetSelected(ULONG ulID, BSTR bstrConfigFile, const char* value) {
  // Only kNotFound leads on to numbering; a file that cannot be loaded or saved is answered at
  // once. After numbering there is a single second try, so a number that no row has ends in
  // kNotFound.
  HRESULT hr = SetSelectedInCopy(ulID, bstrConfigFile, value);
  if (hr != zovell::kNotFound)
    return hr;
  // The row came from a walk that numbered another user's copies.
  ComPtr<ITestSuiteConfig> walker;
  // A separate object does the numbering walk, so the position, document and current tool of this
  // object's own walk stay as they are. It attaches to the same shared runner for as long as it
  // lives.
  if (FAILED(platform::com::ComObject<CTestSuiteConfig>::Create(IID_PPV_ARGS(&walker))))
    return hr;
  NumberLikeTheWalk(walker.Get());
  return SetSelectedInCopy(ulID, bstrConfigFile, value);
}

HRESULT CTestSuiteConfig::SetSelectedInCopy(ULONG ulID, BSTR bstrConfigFile, const char* value) {
  CMethodTrace trace(3, "CTestSuiteConfig::SetSelected");
  const std::string file = platform::com::Utf8FromBstr(bstrConfigFile);
  trace.Enter("%lu, %s, %s", static_cast<unsigned long>(ulID), file.c_str(), value);
  CCKwo_TestSuite* runner = CheckTestSuite();
  // The name comes from a client: only the suite files of the working folder may be changed.
  if (runner == nullptr || !runner->IsConfigFile(file.c_str())) {
    gg_trace.Trace(1, trace.function(), "Internal", "pDOMConfigFile->load failed: ", "%s",
                   file.c_str());
    return trace.LeaveHr(zovell::kNotLoadable);
  }
  const std::string path = (fs::path(runner->GetConfigRoot()) / file).string();
  // The file is read into its own document and m_pDOMConfigFile is left alone, so selecting needs
  // no walk to be under way.
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(handlers::CreateDomDocument(&document)) ||
      !handlers::LoadDocument(document.Get(), path)) {
    gg_trace.Trace(1, trace.function(), "Internal", "pDOMConfigFile->load failed: ", "%s",
                   path.c_str());
    return trace.LeaveHr(zovell::kNotLoadable);
  }
  // The attribute is compared as text. Number 7 becomes ID[@Value='7'], which matches because
  // SetID() writes its values with the same std::to_string.
  const std::string xpath = "//Suites/TestSuite/Tool/ID[@Value='" + std::to_string(ulID) + "']";
  ComPtr<IXMLDOMNode> id =
      handlers::SelectSingleNode(handlers::DocumentElement(document.Get()).Get(), xpath);
  ComPtr<IXMLDOMNode> tool;
  // The selection belongs to the tool, the parent of the ID. Selecting one language's row
  // therefore selects the tool for all its rows.
  if (!id || id->get_parentNode(&tool) != S_OK || !tool) {
    gg_trace.Trace(1, trace.function(), "Internal", "ID not found in configfile: ", "%ld, %s",
                   static_cast<long>(ulID), path.c_str());
    return trace.LeaveHr(zovell::kNotFound);
  }
  HRESULT hr = handlers::SetAttribute(tool.Get(), "Selected", value);
  if (HRF(hr, "pNodeTool->setAttribute(Selected)"))
    return trace.LeaveHr(hr);
  return trace.LeaveHr(SaveConfigFile(document.Get(), path));
}

HRESULT CTestSuiteConfig::Select(ULONG ulID, BSTR bstrConfigFile) {
  CMethodTrace trace(3, "CTestSuiteConfig::Select");
  trace.Enter("ulID: %d, bstrConfigFile: %s", static_cast<int>(ulID),
              platform::com::Utf8FromBstr(bstrConfigFile).c_str());
  return trace.LeaveHr(SetSelected(ulID, bstrConfigFile, "True"));
}

HRESULT CTestSuiteConfig::Unselect(ULONG ulID, BSTR bstrConfigFile) {
  CMethodTrace trace(3, "CTestSuiteConfig::Unselect");
  trace.Enter("ulID: %d, bstrConfigFile: %s", static_cast<int>(ulID),
              platform::com::Utf8FromBstr(bstrConfigFile).c_str());
  return trace.LeaveHr(SetSelected(ulID, bstrConfigFile, "False"));
}

// ---- The suite ----------------------------------------------------------------------------------

HRESULT CTestSuiteConfig::Start(BSTR ConfigFile, BSTR TestSuite) {
  CMethodTrace trace(3, "CTestSuiteConfig::Start");
  trace.Enter("ConfigFile: 0x%08" PRIXPTR ", TestSuite: 0x%08" PRIXPTR, Address(ConfigFile),
              Address(TestSuite));
  const std::string file = platform::com::Utf8FromBstr(ConfigFile);
  const std::string suite = platform::com::Utf8FromBstr(TestSuite);
  CCKwo_TestSuite* runner = CheckTestSuite();
  // A missing runner and a refused start both end in kNotFound; only the trace names the file and
  // suite.
  if (runner == nullptr || !runner->RunSuite(file.c_str(), suite.c_str())) {
    gg_trace.Trace(1, trace.function(), "Internal", "pTestSuite->RunSuite", "(%s, %s) failed",
                   file.c_str(), suite.c_str());
    return trace.LeaveHr(zovell::kNotFound);
  }
  return trace.LeaveHr(S_OK);
}

HRESULT CTestSuiteConfig::RunnerCommand(const char* function, bool (CCKwo_SuiteRunner::*command)(),
                                        const char* failure) {
  // Shared body of Stop(), Pause() and Resume(): the command is a member function that returns
  // true on success, and function is the name under which the call is traced. Since the runner
  // belongs to the whole process, a command also reaches a suite that another handler object
  // started.
  CMethodTrace trace(3, function);
  trace.Enter("");
  CCKwo_TestSuite* runner = CheckTestSuite();
  if (runner == nullptr || !(runner->*command)()) {
    gg_trace.Trace(1, function, "Internal", failure, "");
    return trace.LeaveHr(zovell::kNotFound);
  }
  return trace.LeaveHr(S_OK);
}

HRESULT CTestSuiteConfig::Stop() {
  return RunnerCommand("CTestSuiteConfig::Stop", &CCKwo_SuiteRunner::StopTests,
                       "pTestSuite->StopTests failed");
}

HRESULT CTestSuiteConfig::Pause() {
  return RunnerCommand("CTestSuiteConfig::Pause", &CCKwo_SuiteRunner::PauseTests,
                       "pTestSuite->PauseTests failed");
}

HRESULT CTestSuiteConfig::Resume() {
  return RunnerCommand("CTestSuiteConfig::Resume", &CCKwo_SuiteRunner::ResumeTests,
                       "pTestSuite->ResumeTests failed");
}

HRESULT CTestSuiteConfig::IsRunning(VARIANT_BOOL* ReturnValue) {
  CMethodTrace trace(3, "CTestSuiteConfig::IsRunning");
  trace.Enter("");
  // A missing runner reads as not running, and the method returns S_OK in either case.
  bool running = false;
  {
    CMethodTrace inner(3, "CTestSuiteConfig::IsRunning", nullptr, "Static Method ");
    inner.Enter("");
    CCKwo_TestSuite* runner = CheckTestSuite();
    running = runner != nullptr && runner->IsRunning();
    inner.Leave("0x%x", running ? 1u : 0u);
  }
  if (ReturnValue != nullptr)
    *ReturnValue = running ? 1 : 0;
  // The two counts differ in scope: the first is the number of handler objects in the process, the
  // second the references held on this object alone.
  trace.Leave("0x%x, m_ulRefCntInt: %ld, m_dwRef: %ld", static_cast<unsigned>(S_OK),
              static_cast<long>(CTestSuiteConfigShared::ObjectCount()),
              static_cast<long>(ReferenceCount()));
  return S_OK;
}
