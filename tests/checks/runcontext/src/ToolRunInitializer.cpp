// The run context of one console tool run.
#include "checks/Helper.h"

#include "platform/com/runtime.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/RecordBacklog.h"

namespace Helper {

_COMInitializer::_COMInitializer() {
  HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  m_bInitialized = result == S_OK || result == S_FALSE;
}

_COMInitializer::~_COMInitializer() {
  // The records the tool could not write for want of room go before it leaves WMI.
  toolclient::WriteKeptRecords();
  if (m_bInitialized)
    CoUninitialize();
}

RunConfiguration RunConfiguration::NetworkAdapterTest() {
  RunConfiguration configuration;
  configuration.client_needs_com = false;
  configuration.log_section = "Cablor";
  return configuration;
}

RunConfiguration RunConfiguration::DeviceManagerCheck() {
  RunConfiguration configuration;
  configuration.client_needs_com = true;
  configuration.log_section = "Krellin";
  return configuration;
}

RunConfiguration RunConfiguration::RecoveryMediaCheck() {
  RunConfiguration configuration;
  configuration.client_needs_com = true;
  configuration.own_record = true;
  configuration.action = "Checking Recovery Media creation program";
  return configuration;
}

_ToolRunInitializer::_ToolRunInitializer(const RunConfiguration& configuration, bool createlog,
                                         DWORD test_id)
    : m_bCreateLog(createlog) {
  const bool com = m_Com.IsInitialized();
  if (com || !configuration.client_needs_com)
    m_pClient = std::make_unique<CRunwardenClient>();
  if (createlog && !configuration.log_section.empty() && (com || !configuration.client_needs_com)) {
    m_pErrorLog = std::make_unique<CErrorLog>();
    m_pErrorLog->Init(configuration.log_section.c_str(), TRUE);
  }
  // A client whose thread cannot start leaves the run without pipe; WaitForEnd then returns at
  // once.
  if (m_pClient)
    m_pClient->StartThread(test_id);
  if (configuration.own_record && com) {
    m_pThreadInfo = std::make_unique<CThreadInfo>(test_id);
    m_pThreadInfo->Init(1, 1, 1, 0, 1, 1);
    m_pThreadInfo->SetState(2);
    m_pThreadInfo->SetSubTest(1, configuration.action.c_str());
  }
}

_ToolRunInitializer::~_ToolRunInitializer() {
  if (m_pThreadInfo) {
    m_pThreadInfo->SetProgress(1);
    m_pThreadInfo->SetState(6);
    // Finish writes the final action and the result's end time.
    m_pThreadInfo.reset();
  }
  if (m_pClient) {
    m_pClient->WaitForEnd();
    m_pClient.reset();
  }
  m_pErrorLog.reset();
  // m_Com leaves COM as the last member to go.
}

}  // namespace Helper
