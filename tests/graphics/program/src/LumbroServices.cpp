// The workers' services over the tool client framework.
#include "lumbro/program/LumbroServices.h"

#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolPaths.h"

namespace lumbro::program {

namespace {

// Adapts the DWORD-based IWorkerRecord interface to CThreadInfo, which takes signed LONG and SHORT
// arguments. Each call goes straight through to m_Info.
class ThreadInfoRecord final : public IWorkerRecord {
 public:
  explicit ThreadInfoRecord(DWORD id) : m_Info(id) {}
  void Init(DWORD max_progress, DWORD max_subtests, DWORD max_rounds,
            DWORD current_progress) override {
    // CThreadInfo takes two more values than the interface offers; both are passed as 0.
    m_Info.Init(static_cast<LONG>(max_progress), static_cast<LONG>(max_subtests),
                static_cast<LONG>(max_rounds), static_cast<LONG>(current_progress), 0, 0);
  }
  // The cast to SHORT keeps the low 16 bits, so a state must fit in them: 0x10001 would arrive as
  // 1.
  void SetState(DWORD state) override { m_Info.SetState(static_cast<SHORT>(state)); }
  void SetRound(DWORD round, DWORD subtest, const std::string& action) override {
    m_Info.SetRound(static_cast<LONG>(round), static_cast<LONG>(subtest), action.c_str());
  }
  void SetProgress(DWORD progress) override { m_Info.SetProgress(static_cast<LONG>(progress)); }
  // The texts are finished messages: they go through "%s", never as a format of their own.
  void ReportWarning(DWORD severity, DWORD code, const std::string& text) override {
    m_Info.ReportWarning(static_cast<SHORT>(severity), code, "%s", text.c_str());
  }

 private:
  CThreadInfo m_Info;
};

}  // namespace

std::unique_ptr<IWorkerRecord> MakeThreadInfoRecord(DWORD id) {
  return std::make_unique<ThreadInfoRecord>(id);
}

// An empty factory is replaced by MakeThreadInfoRecord, which is why CreateRecord can call
// m_Records without a check. m_Post gets no such default.
LumbroServices::LumbroServices(testprog::IHandlerLink& link, testprog::SharedErrorLog& errors,
                               DWORD test_id, RecordFactory records, PostFunction post, HANDLE quit)
    : m_Link(link),
      m_Errors(errors),
      m_dwTestId(test_id),
      m_Records(records ? std::move(records) : RecordFactory(&MakeThreadInfoRecord)),
      m_Post(std::move(post)),
      m_hQuit(quit) {}

// Runs the factory on each call; the caller owns the new record.
std::unique_ptr<IWorkerRecord> LumbroServices::CreateRecord(DWORD id) {
  return m_Records(id);
}

void LumbroServices::WriteToolError(DWORD tool_error, const std::string& text) {
  m_Errors.WriteToolError(tool_error, text);
}

void LumbroServices::WriteSystemError(DWORD system_error, DWORD tool_error,
                                      const std::string& text) {
  m_Errors.WriteSystemError(system_error, tool_error, text);
}

// An empty string tells the caller that GetMediaDir failed. A folder that was found is copied out
// of the local buffer into the returned string.
std::string LumbroServices::MediaDir() {
  char folder[4096] = {};
  if (!GetMediaDir(folder, sizeof folder))
    return {};
  return folder;
}

}  // namespace lumbro::program
