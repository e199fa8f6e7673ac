// "Error.log" records and the workers' single-test records.
#include "dravik/program/Records.h"

#if defined(DRAVIK_WMI_RECORDS)
#include "toolclient/CThreadInfo.h"
#endif

namespace dravik::program {

namespace {

#if defined(DRAVIK_WMI_RECORDS)

// One worker's CKwo_SingleTest and its result and error instances.
class ThreadInfoRecord final : public dravik::IMemTestRecord {
 public:
  void SetId(DWORD id) override { m_Info.SetId(id); }
  void Init(DWORD max_progress, DWORD max_subtests, DWORD max_rounds) override {
    m_Info.Init(max_progress, max_subtests, max_rounds);
  }
  void SetState(DWORD state) override { m_Info.SetState(state); }
  void SetRound(DWORD round, DWORD subtest, const std::string& action) override {
    // The pointer from c_str() is valid during this call, as the caller's string stays alive until
    // it returns.
    m_Info.SetRound(round, subtest, action.c_str());
  }
  void SetProgress(DWORD progress) override { m_Info.SetProgress(progress); }
  // The texts are finished messages: they go through "%s", never as a format of their own.
  void ReportError(DWORD severity, DWORD code, const std::string& text) override {
    // With the text "50%d" the record gets exactly those four characters; used as the format
    // itself, it would make the call read an argument that was not passed.
    m_Info.ReportError(severity, code, "%s", text.c_str());
  }
  void ReportWarning(DWORD severity, DWORD code, const std::string& text) override {
    m_Info.ReportWarning(severity, code, "%s", text.c_str());
  }
  void Finish() override { m_Info.Finish(); }

 private:
  // Held by value, so it lives exactly as long as the record a worker was given.
  CThreadInfo m_Info;
};

class ThreadInfoFactory final : public dravik::IMemTestRecordFactory {
 public:
  // Every call makes a separate record that the caller owns, so workers do not share one.
  std::unique_ptr<dravik::IMemTestRecord> CreateRecord() override {
    return std::make_unique<ThreadInfoRecord>();
  }
};

#endif

// Stands in where WMI records are not built in. Its methods accept every call and do nothing, so
// workers can report without testing for a missing record.
class NoRecord final : public dravik::IMemTestRecord {
 public:
  void SetId(DWORD) override {}
  void Init(DWORD, DWORD, DWORD) override {}
  void SetState(DWORD) override {}
  void SetRound(DWORD, DWORD, const std::string&) override {}
  void SetProgress(DWORD) override {}
  void ReportError(DWORD, DWORD, const std::string&) override {}
  void ReportWarning(DWORD, DWORD, const std::string&) override {}
  void Finish() override {}
};

class NoRecordFactory final : public dravik::IMemTestRecordFactory {
 public:
  std::unique_ptr<dravik::IMemTestRecord> CreateRecord() override {
    return std::make_unique<NoRecord>();
  }
};

}  // namespace

// The choice is made at compile time and never yields null, so DravikProgram can use the result
// directly when its environment brings no record factory.
std::unique_ptr<dravik::IMemTestRecordFactory> MakeWmiRecordFactory() {
#if defined(DRAVIK_WMI_RECORDS)
  return std::make_unique<ThreadInfoFactory>();
#else
  return std::make_unique<NoRecordFactory>();
#endif
}

// Tests the same macro as MakeWmiRecordFactory(), so true means that the factory makes real
// records and false that it makes empty ones. Keep the two conditions alike.
bool WmiRecordsAvailable() {
#if defined(DRAVIK_WMI_RECORDS)
  return true;
#else
  return false;
#endif
}

}  // namespace dravik::program
