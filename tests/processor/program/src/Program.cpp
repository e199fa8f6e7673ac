// The program-wide state and the workers' WMI records.
#include "numbrel/program/Program.h"

#include <unistd.h>

#include "platform/affinity.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace numbrel::program {

namespace {

// Holds the services a run shares and fills in those the environment leaves out: a null handler,
// record factory or clock is replaced by one the program owns, and a zero mask or processor count
// by what the system reports. Here the replacement link is stored in own, so the returned pointer
// lives as long as that owner. Worker records are adapters that pass their calls on to a
// CThreadInfo. An end request may come from another thread and is kept behind a mutex.
testprog::IHandlerLink* Chosen(testprog::IHandlerLink* given,
                               std::unique_ptr<testprog::IHandlerLink>& own) {
  if (given != nullptr)
    return given;
  own = std::make_unique<testprog::RunwardenLink>();
  return own.get();
}

// One worker's CKwo_SingleTest and its result and error instances.
class ThreadInfoRecord final : public numbrel::IWorkerRecord {
 public:
  void SetId(DWORD id) override { m_Info.SetId(id); }
  void Init(DWORD max_progress, DWORD max_subtests, DWORD max_rounds) override {
    m_Info.Init(max_progress, max_subtests, max_rounds);
  }
  void SetState(DWORD state) override { m_Info.SetState(static_cast<SHORT>(state)); }
  void SetRound(DWORD round, DWORD subtest, const std::string& action) override {
    m_Info.SetRound(round, subtest, action.c_str());
  }
  void SetSubTest(DWORD subtest, const std::string& action) override {
    m_Info.SetSubTest(subtest, action.c_str());
  }
  void SetProgress(DWORD progress) override { m_Info.SetProgress(progress); }
  // The texts are finished messages: they go through "%s", never as a format of their own.
  void ReportErrorEx(DWORD severity, DWORD code, DWORD sub_code, const std::string& text) override {
    m_Info.ReportErrorEx(static_cast<SHORT>(severity), code, sub_code, "%s", text.c_str());
  }
  void ReportWarning(DWORD severity, DWORD code, const std::string& text) override {
    m_Info.ReportWarning(static_cast<SHORT>(severity), code, "%s", text.c_str());
  }

 private:
  CThreadInfo m_Info;
};

class ThreadInfoFactory final : public numbrel::IWorkerRecordFactory {
 public:
  std::unique_ptr<numbrel::IWorkerRecord> CreateRecord() override {
    return std::make_unique<ThreadInfoRecord>();
  }
};

}  // namespace

std::unique_ptr<numbrel::IWorkerRecordFactory> MakeWmiRecordFactory() {
  return std::make_unique<ThreadInfoFactory>();
}

// The member order matters: m_pOwnHandler must be declared before m_pHandler, whose initializer
// fills it, and m_pHandler before m_RunControl, which dereferences it.
NumbrelProgram::NumbrelProgram(const NumbrelEnvironment& environment)
    : m_Arguments(environment.arguments),
      m_pHandler(Chosen(environment.handler, m_pOwnHandler)),
      m_RunControl(*m_pHandler),
      m_pTimers(environment.timers),
      m_Messages(environment.message_sink),
      m_dwProcessMask(environment.process_mask),
      m_nProcessors(environment.processors) {
  toolclient::ToolProgram::Instance().SetTestName(kTestName);
  m_ErrorLog.Init(kErrorSection, TRUE);
  m_Events.SetText(kEventText);
  // A factory from the environment stays the caller's and has to outlive its use here.
  if (environment.records != nullptr) {
    m_pRecords = environment.records;
  } else {
    m_pOwnRecords = MakeWmiRecordFactory();
    m_pRecords = m_pOwnRecords.get();
  }
  m_pClock = environment.clock != nullptr ? environment.clock : &m_SystemClock;
}

NumbrelProgram::~NumbrelProgram() {
  m_Quit.Set();
  toolclient::ToolProgram::Instance().Quit();
}

DWORD NumbrelProgram::ProcessMask() const {
  if (m_dwProcessMask != 0)
    return m_dwProcessMask;
  // The cast keeps the lowest 32 processors, the width of the mask.
  return static_cast<DWORD>(platform::ProcessAffinity());
}

// RequestEnd calls the request under the same lock, so once this returns the previous request is
// no longer running. An empty function switches requests off.
void NumbrelProgram::SetEndRequest(std::function<void()> request) {
  std::lock_guard lock(m_EndRequestMutex);
  m_EndRequest = std::move(request);
}

void NumbrelProgram::RequestEnd() {
  std::lock_guard lock(m_EndRequestMutex);
  // Before a request is set, or after it is withdrawn, the call does nothing.
  if (m_EndRequest)
    m_EndRequest();
}

int NumbrelProgram::Processors() const {
  if (m_nProcessors != 0)
    return m_nProcessors;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which counts as one processor.
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace numbrel::program
