// The test suite configuration handler: the configuration rows of all suite files (one per file,
// tool and language), the numbering of the rows inside the files, selecting and unselecting, and
// starting, stopping, pausing and resuming a suite through the process's suite runner.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cclib/CCComponentT.h"
#include "handlers/CCKwo_LangInfo.h"
#include "handlers/CCKwo_TestSuite.h"
#include "handlers/CCKwo_ToolInfo.h"
#include "handlers/XmlDom.h"
#include "platform/com/server.h"
#include "zovell/ITestSuiteConfig.h"

// The suite runner that all handler objects of the process share: made with the first object,
// destroyed with the last.
class CTestSuiteConfigShared {
 public:
  using Factory = std::function<std::unique_ptr<CCKwo_TestSuite>()>;

  // Counts an object; the first one gets a new runner.
  static CCKwo_TestSuite* Attach();
  // The last object's end destroys the runner, unless a serial run is in progress.
  static void Detach();
  // Whether a runner without objects is kept for its serial run; one whose run is over is
  // destroyed.
  static bool KeepsARun();
  static ULONG ObjectCount();
  // How the runner is made; the system's runner reaches the test manager class through WMI.
  static void SetRunnerFactory(Factory factory);
};

class CTestSuiteConfig : public platform::com::DispatchImpl<CTestSuiteConfig, ITestSuiteConfig>,
                         public CCComponentT<CCAssembly> {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestSuiteConfig>,
                                                 platform::com::Entry<IDispatch, ITestSuiteConfig>,
                                                 platform::com::Entry<IComponentInit>>;
  static std::span<const platform::com::DispatchEntry> DispatchTable() {
    return zovell::TestSuiteConfigDispatchTable();
  }

  CTestSuiteConfig();
  ~CTestSuiteConfig();
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT ResetConfigFileList() override;
  HRESULT GetNextConfigFile(VARIANT_BOOL* ReturnValue) override;
  HRESULT ResetToolList() override;
  HRESULT GetNextTool(VARIANT_BOOL* ReturnValue) override;
  HRESULT ResetLangData() override;
  HRESULT GetNextLangData(BSTR* bstrConfigFile, BSTR* bstrTestSuite, BSTR* bstrType,
                          BSTR* bstrToolName, BSTR* bstrLevel, ULONG* ulCycles,
                          VARIANT_BOOL* fSelected, BSTR* bstrToolArea, BSTR* bstrDescription,
                          BSTR* bstrLang, VARIANT_BOOL* ReturnValue) override;
  HRESULT SetID(ULONG ulID, VARIANT_BOOL* ReturnValue) override;
  HRESULT Select(ULONG ulID, BSTR bstrConfigFile) override;
  HRESULT Unselect(ULONG ulID, BSTR bstrConfigFile) override;
  HRESULT SaveConfigFile() override;
  HRESULT Start(BSTR ConfigFile, BSTR TestSuite) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Resume() override;
  HRESULT IsRunning(VARIANT_BOOL* ReturnValue) override;

 private:
  CCKwo_TestSuite* CheckTestSuite();
  // The COM reference count of the object, while the caller holds a reference.
  LONG ReferenceCount();
  // Loads the file at the walk's position; false when it does not load or has no tools.
  bool LoadConfigFile(const std::string& folder);
  // The tool after the current one becomes current; false at the end.
  bool NextToolNode();
  std::string GetFromToolNode(const char* name);
  HRESULT SetFromToolNode(const char* name, const std::string& value);
  std::string GetFromParentOfToolNode(const char* name);
  HRESULT GetFromToolInfos(const std::string& tool, std::string* area_trans_id,
                           std::string* description, std::string* description_trans_id);
  bool IsEnvironmentRestricted();
  void DeleteIDNodes(IXMLDOMDocument* document);
  // In the calling user's working copy; a copy that lacks the row's number is numbered first.
  HRESULT SetSelected(ULONG ulID, BSTR bstrConfigFile, const char* value);
  HRESULT SetSelectedInCopy(ULONG ulID, BSTR bstrConfigFile, const char* value);
  HRESULT SaveConfigFile(IXMLDOMDocument* document, const std::string& path);
  HRESULT RunnerCommand(const char* function, bool (CCKwo_SuiteRunner::*command)(),
                        const char* failure);

  CCKwo_TestSuite* m_pTestSuite = nullptr;
  bool m_fFindStarted = false;
  // The current GetNextConfigFile passed over a suite file that could not be read.
  bool m_fSkippedUnreadable = false;
  bool m_fToolStarted = false;
  bool m_fLangStarted = false;
  std::unique_ptr<CCKwo_LangInfo> m_pLangInfo;
  std::unique_ptr<CCKwo_ToolInfo> m_pToolInfo;
  std::vector<std::string> m_FoundFiles;
  std::size_t m_nextFile = 0;
  std::string m_sConfigFileName;
  std::string m_sConfigFile;
  handlers::ComPtr<IXMLDOMDocument> m_pDOMConfigFile;
  std::vector<handlers::ComPtr<IXMLDOMNode>> m_pNodesTool;
  std::size_t m_nextTool = 0;
  handlers::ComPtr<IXMLDOMNode> m_pNodeTool;
  // The current row.
  std::string m_sToolname, m_sSuiteName, m_sSuiteType, m_sLevel;
  ULONG m_ulCycles = 0;
  bool m_bSelected = false;
  std::string m_sTestAreaTransID, m_sDescription, m_sDescriptionTransID;
};
