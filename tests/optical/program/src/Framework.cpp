/*
 * Implements the program's run interfaces on top of the tool client and WMI. The factory makes a
 * new record for each request, and a record passes its calls on to the CThreadInfo it owns. A
 * paused run waits in the handler, which is given the program's quit event. Drive descriptions
 * come from a table that the first lookup fills and later lookups only search.
 */
#include "rotavo/program/Framework.h"

#include "cclib/CCWMIAccess.h"
#include "platform/com/bstr.h"
#include "platform/com/ptr.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace rotavo::program {

void HandlerRunControl::WaitWhilePaused() {
  m_pHandler->WaitWhilePaused(toolclient::ToolProgram::Instance().QuitEvent());
}

namespace {

class ThreadInfoRecord final : public IRunRecord {
 public:
  explicit ThreadInfoRecord(DWORD id) : m_Info(id) {}
  void Init(LONG maxProgress, LONG maxSubTests, LONG maxRounds) override {
    m_Info.Init(maxProgress, maxSubTests, maxRounds);
  }
  void SetState(SHORT state) override { m_Info.SetState(state); }
  void SetRound(LONG round, LONG subtest, const std::string& action) override {
    m_Info.SetRound(round, subtest, action.c_str());
  }
  void SetSubTest(LONG subtest, const std::string& action) override {
    m_Info.SetSubTest(subtest, action.c_str());
  }
  void SetProgress(LONG progress) override { m_Info.SetProgress(progress); }
  // Finished messages: through "%s", never read as a format.
  void ReportError(SHORT severity, DWORD code, const std::string& text) override {
    m_Info.ReportError(severity, code, "%s", text.c_str());
  }
  void ReportWarning(DWORD code, const std::string& text) override {
    m_Info.ReportWarning(code, "%s", text.c_str());
  }
  void Finish() override { m_Info.Finish(); }

 private:
  CThreadInfo m_Info;
};

class ThreadInfoRecords final : public IRunRecordFactory {
 public:
  std::unique_ptr<IRunRecord> CreateRecord(DWORD id) override {
    return std::make_unique<ThreadInfoRecord>(id);
  }
};

std::string TextProperty(CCWMIAccess& wmi, const char* name) {
  platform::com::ComVariant value;
  // A failed read, a value that is not a string and a null string all become empty text, so a
  // property that is absent empties one field and the row is still kept.
  if (FAILED(wmi.GetProperty(name, &value)) || value.vt != VT_BSTR || value.bstrVal == nullptr)
    return {};
  return platform::com::Utf8FromBstr(value.bstrVal);
}

}  // namespace

std::unique_ptr<IRunRecordFactory> MakeThreadInfoRecords() {
  return std::make_unique<ThreadInfoRecords>();
}

std::optional<DriveInfo> WmiDriveInfo::Lookup(const std::string& device) {
  if (!m_bRead) {
    // Set before the query, so a failed connection is not tried again: the table stays empty and
    // later lookups give nullopt. Drives added after the first lookup are not seen either.
    m_bRead = true;
    CCWMIAccess wmi;
    if (SUCCEEDED(wmi.ConnectToNamespace("root\\cimv2")) &&
        wmi.GetClassInstances("Win32_CDROMDrive") == S_OK) {
      // After S_OK the first instance is already current, so it is read before the enumerator
      // moves on.
      do {
        DriveInfo info;
        info.caption = TextProperty(wmi, "Caption");
        info.media_type = TextProperty(wmi, "MediaType");
        info.volume_name = TextProperty(wmi, "VolumeName");
        info.volume_serial = TextProperty(wmi, "VolumeSerialNumber");
        info.relpath = TextProperty(wmi, "__RELPATH");
        m_Rows.emplace_back(TextProperty(wmi, "DeviceID"), info);
      } while (wmi.GetNextWMIInstanceInEnumerator() == S_OK);
    }
  }
  for (const auto& [id, info] : m_Rows) {
    // The device must equal DeviceID exactly, case included; among equal ids the first row wins.
    if (id == device)
      return info;
  }
  return std::nullopt;
}

}  // namespace rotavo::program
