// What the card test workers use of the program, over the tool client framework: their
// single-test records (CThreadInfo), "Error.log" shared by all workers, the test handler's pause
// and stop, the Media folder and the dialog's message queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lumbro/WorkerServices.h"
#include "testprog/HandlerLink.h"
#include "testprog/SharedErrorLog.h"

namespace lumbro::program {

// A worker's record as single-test WMI instances.
std::unique_ptr<IWorkerRecord> MakeThreadInfoRecord(DWORD id);

class LumbroServices final : public WorkerServices {
 public:
  using RecordFactory = std::function<std::unique_ptr<IWorkerRecord>(DWORD id)>;
  using PostFunction = std::function<void(UINT message, DWORD row, DWORD value)>;

  // `quit` (a manual-reset event) ends a pause when the program ends; null waits for the
  // service alone. A null `records` gives CThreadInfo records.
  LumbroServices(testprog::IHandlerLink& link, testprog::SharedErrorLog& errors, DWORD test_id,
                 RecordFactory records, PostFunction post, HANDLE quit);

  std::unique_ptr<IWorkerRecord> CreateRecord(DWORD id) override;
  void WriteToolError(DWORD tool_error, const std::string& text) override;
  void WriteSystemError(DWORD system_error, DWORD tool_error, const std::string& text) override;
  bool IsPaused() override { return m_Link.IsPaused(); }
  bool IsStopped() override { return m_Link.IsStopped(); }
  void WaitWhilePaused() override { m_Link.WaitWhilePaused(m_hQuit); }
  std::string MediaDir() override;
  void Post(UINT message, DWORD row, DWORD value) override { m_Post(message, row, value); }
  DWORD TestId() override { return m_dwTestId; }

 private:
  testprog::IHandlerLink& m_Link;
  testprog::SharedErrorLog& m_Errors;
  DWORD m_dwTestId;
  RecordFactory m_Records;
  PostFunction m_Post;
  HANDLE m_hQuit;
};

}  // namespace lumbro::program
