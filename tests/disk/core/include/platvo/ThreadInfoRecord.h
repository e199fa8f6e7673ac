// The worker's record as the tool client framework writes it into "root\QEVV1".
#pragma once

#include "platvo/CHDTestThread.h"
#include "toolclient/CThreadInfo.h"

namespace platvo {

// Passes the worker's calls on to the CThreadInfo it owns; CHDTestThread calls Init before the
// first state and Finish after the last.
class ThreadInfoRecord : public IDiskTestRecord {
 public:
  explicit ThreadInfoRecord(DWORD id) : m_info(id) {}
  // The worker passes 100 as `max_progress`, so progress counts in percent, and 0 rounds when its
  // loops are unlimited.
  void Init(LONG max_progress, LONG max_subtests, LONG max_rounds) override {
    m_info.Init(max_progress, max_subtests, max_rounds);
  }
  void SetState(SHORT state) override { m_info.SetState(state); }
  void SetRound(LONG round, LONG subtest, const std::string& action) override {
    m_info.SetRound(round, subtest, action.c_str());
  }
  void SetProgress(LONG progress) override { m_info.SetProgress(progress); }
  // The text carries file names and drive models, so it goes in as an argument: a percent sign
  // there must not act as a format.
  void ReportErrorEx(SHORT severity, DWORD code, DWORD sub_code, const std::string& text) override {
    m_info.ReportErrorEx(severity, code, sub_code, "%s", text.c_str());
  }
  void ReportWarning(DWORD code, const std::string& text) override {
    m_info.ReportWarning(code, "%s", text.c_str());
  }
  void Finish() override { m_info.Finish(); }

 private:
  CThreadInfo m_info;
};

}  // namespace platvo
